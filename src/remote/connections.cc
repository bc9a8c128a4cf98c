/*
 * Reads connection records from a configuration snapshot and sends test requests to the servers
 * they name. The lookups normalise each url on the way out, and test_connection hands such a
 * record to test_connection_record, which appends its routes to the url as it stands. The https
 * probe normalises the url itself, so it also takes a record straight from the configuration. A
 * configuration that cannot be read or an unknown id is an error, while network failures end up as
 * values in the result.
 */
#include "remote/connections.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "remote/redirects.h"
#include "remote/remote_client.h"
#include "remote/url.h"

namespace fenndb::remote {

ConfigSource config_source(std::shared_ptr<const client::ConfigStore> store) {
  // The lambda shares ownership of the store, which therefore lives as long as a copy of the
  // ConfigSource does. Each call takes a new snapshot.
  return [store = std::move(store)] { return client::config_snapshot(*store); };
}

client::ClientResult<std::optional<records::RemoteConnection>> get_connection(const ConfigSource& config,
                                                                              std::string_view id) {
  auto snapshot = config();
  if (!snapshot) return snapshot.error();
  for (auto& c : snapshot->connections) {
    if (c.id != id) continue;
    // The snapshot belongs to this call and the loop ends here, so the record can be moved out of
    // it.
    records::RemoteConnection found = std::move(c);
    found.url = normalize_base_url(found.url);
    return std::optional<records::RemoteConnection>(std::move(found));
  }
  return std::optional<records::RemoteConnection>();
}

client::ClientResult<std::vector<records::RemoteConnection>> list_connections(const ConfigSource& config) {
  auto snapshot = config();
  if (!snapshot) return snapshot.error();
  auto list = std::move(snapshot->connections);
  for (auto& c : list) c.url = normalize_base_url(c.url);
  // Byte order puts capitals first, "Zeta" before "alpha". Equal names keep their configuration
  // order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return list;
}

namespace {

// The health route needs no key, so a wrong key answers it too: the key is
// exchanged for a token as every other request does. None when it was taken.
std::optional<records::ConnectionTestResult> key_refusal(const HttpClient& client,
                                                         const records::RemoteConnection& connection,
                                                         std::chrono::milliseconds limit, uint64_t latency) {
  // `api_key` is dereferenced without a check, so callers must have seen that it is set.
  nlohmann::json body = {{"api_key", *connection.api_key}, {"include_refresh", false}};
  HttpRequest req;
  req.method = "POST";
  req.url = connection.url + "/auth/token";
  req.head_timeout = limit;
  // By default dump throws on invalid UTF-8. With `replace`, bad bytes in a key become U+FFFD and
  // the exchange goes on with the changed key.
  req.body = std::make_shared<const std::string>(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  req.set_header("Content-Type", "application/json");
  auto answer = follow_redirects(client, std::move(req), 10, PastLimit::kError);
  if (!answer) {
    if (answer.error().is_timeout()) return records::ConnectionTestResult{false, "connection timed out (10s)", std::nullopt};
    return records::ConnectionTestResult{false, fmt::format("connection failed: {}", answer.error().description()),
                                         std::nullopt};
  }
  // Any 2xx counts as taken; the token in the body is not looked at.
  if (answer->status >= 200 && answer->status <= 299) return std::nullopt;
  if (answer->status == 401 || answer->status == 403)
    return records::ConnectionTestResult{false, fmt::format("API key rejected (HTTP {})", answer->status), latency};
  return records::ConnectionTestResult{false, fmt::format("token exchange returned HTTP {}", answer->status),
                                       latency};
}

}  // namespace

records::ConnectionTestResult test_connection_record(const records::RemoteConnection& connection,
                                                     ConnectionTestOptions options) {
  HttpClient client(HttpClientOptions{.timeout = options.head_limit});
  auto start = std::chrono::steady_clock::now();
  HttpRequest req;
  req.url = connection.url + "/system/health";
  req.head_only = true;
  req.head_timeout = options.head_limit;
  if (connection.auth_type == records::AuthType::kApiKey && connection.api_key) {
    warn_if_key_over_plain_http(connection.url);
    req.set_header("Authorization", "Bearer " + *connection.api_key);
  }
  auto answer = follow_redirects(client, std::move(req), 10, PastLimit::kError);
  // Covers the redirect hops as well, and is taken before the key exchange, so the latency
  // reported later is that of the health request alone.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!answer) {
    if (answer.error().is_timeout()) return {false, "connection timed out (10s)", std::nullopt};
    return {false, fmt::format("connection failed: {}", answer.error().description()), std::nullopt};
  }
  auto latency = static_cast<uint64_t>(elapsed.count());
  if (answer->status >= 200 && answer->status <= 299) {
    if (connection.auth_type == records::AuthType::kApiKey && connection.api_key) {
      if (auto refused = key_refusal(client, connection, options.head_limit, latency)) return *refused;
    }
    return {true, fmt::format("connected (HTTP {})", answer->status), latency};
  }
  return {false, fmt::format("server returned HTTP {}", answer->status), latency};
}

namespace {

// A port equal to the scheme's default is left unset, so http on 80 and https on 443 both come out
// without one, while 8443 is kept. A url without a readable origin gives empty parts.
records::UrlParts url_parts(std::string_view url) {
  records::UrlParts p;
  auto o = origin_of(url);
  if (!o) return p;
  p.scheme = o->scheme;
  p.host = o->host;
  uint16_t default_port = o->scheme == "https" ? 443 : 80;
  if (o->port != default_port) p.port = o->port;
  return p;
}

}  // namespace

HttpsProbe probe_https_redirect(const records::RemoteConnection& connection, std::chrono::milliseconds limit) {
  HttpsProbe out;
  out.base = normalize_base_url(connection.url);
  const std::string& base = out.base;
  if (base.starts_with("https://")) {
    out.kind = HttpsProbe::Kind::kSkipped;
    return out;
  }
  HttpClient client(HttpClientOptions{.timeout = limit});
  HttpRequest req;
  req.url = base + "/system/health";
  req.head_only = true;
  // Sent directly and not through follow_redirects, because the redirect answer itself is what
  // gets examined.
  auto answer = client.send(req);
  if (!answer) {
    out.kind = HttpsProbe::Kind::kOffline;
    out.detail = answer.error().description();
    return out;
  }
  out.status = answer->status;
  // 301 and 308 are the permanent redirects. A 302, a 307 or a plain 200 leaves `kind` at its
  // initial kIgnored, with `status` filled in.
  if (answer->status != 301 && answer->status != 308) return out;
  auto location = answer->header("location");
  if (!location || !is_visible_ascii(*location)) return out;
  // A relative Location is resolved against the URL that answered, or against the request's own
  // when the answer carries none.
  auto target = resolve_location(answer->url.empty() ? req.url : answer->url, *location);
  if (!target) {
    out.kind = HttpsProbe::Kind::kUnparseable;
    out.location = std::string(*location);
    return out;
  }
  out.target = *target;
  // The two origin tests must pass before the upgrade test, and they are also what allows `o` to
  // be dereferenced unchecked below.
  if (!origin_of(base) || !origin_of(*target) || !records::is_https_upgrade(url_parts(base), url_parts(*target))) {
    out.kind = HttpsProbe::Kind::kNotUpgrade;
    return out;
  }
  // The https form of the stored base: the target's host and port, the
  // stored path kept (a server under a path prefix stays reachable).
  auto o = origin_of(*target);
  std::string upgraded = "https://" + o->host + (o->port != 443 ? ":" + std::to_string(o->port) : "");
  // The search starts behind "://", or it would find the scheme's own slashes. With a base path of
  // /fenn and a target on host h, port 8443, the result is https, h:8443 and /fenn; the target's
  // own path is dropped. A base without a path adds nothing.
  auto after_authority = base.find('/', base.find("://") + 3);
  if (after_authority != std::string::npos) upgraded += base.substr(after_authority);
  out.kind = HttpsProbe::Kind::kUpgrade;
  out.upgraded = std::move(upgraded);
  return out;
}

std::optional<std::string> probe_https_upgrade(const records::RemoteConnection& connection,
                                               std::chrono::milliseconds limit) {
  auto probe = probe_https_redirect(connection, limit);
  if (probe.kind != HttpsProbe::Kind::kUpgrade) return std::nullopt;
  return std::move(probe.upgraded);
}

client::ClientResult<records::ConnectionTestResult> test_connection(const ConfigSource& config, std::string_view id,
                                                                    ConnectionTestOptions options) {
  auto found = get_connection(config, id);
  if (!found) return found.error();
  // Two layers: the outer result fails when the configuration cannot be read, the inner optional
  // is empty when no connection has the id.
  if (!*found) return client::ClientError::not_found(fmt::format("connection not found: {}", id));
  return test_connection_record(**found, options);
}

}  // namespace fenndb::remote
