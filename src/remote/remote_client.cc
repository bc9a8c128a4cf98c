/*
 * Gives a connection's requests their token, sends them and retries after a 401. A request passes
 * from send_with_retry through send_authorized to build, which asks get_jwt for the header value,
 * and then to a client picked by time limit. get_jwt reads the token slot shared by the
 * connection's clients and runs exchange_token when the slot is empty. The exchange carries the
 * key in its body, so it has its own redirect loop instead of follow_redirects.
 */
#include "remote/remote_client.h"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/blake3.h"
#include "platform/log.h"
#include "remote/redirects.h"
#include "remote/url.h"

namespace fenndb::remote {
namespace {

constexpr std::string_view kLogTarget = "fenndb_client_lib::remote";

// Negative means no override; zero counts as a set limit.
std::atomic<int64_t> g_test_limit_ms{-1};

std::optional<std::chrono::milliseconds> test_limit() {
  int64_t v = g_test_limit_ms.load();
  if (v < 0) return std::nullopt;
  return std::chrono::milliseconds(v);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i) out += " \xE2\x86\x92 ";
    out += chain[i];
  }
  return out;
}

}  // namespace

bool is_usable_token(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

void TEST_set_request_limit(std::optional<std::chrono::milliseconds> limit) {
  g_test_limit_ms = limit ? limit->count() : -1;
}
std::optional<std::chrono::milliseconds> TEST_request_limit() { return test_limit(); }

const HttpClient& redirect_client_for_timeout(std::chrono::milliseconds limit) {
  // Never destroyed: detached stream readers can still be inside a request
  // while the process runs its exit handlers.
  static HttpClient& transfer = *new HttpClient(HttpClientOptions{.timeout = kTransferLimit});
  static HttpClient& long_class = *new HttpClient(HttpClientOptions{.timeout = kLongLimit});
  static HttpClient& default_class = *new HttpClient(HttpClientOptions{.timeout = kDefaultLimit});
  if (limit == kTransferLimit) return transfer;
  if (limit == kLongLimit) return long_class;
  return default_class;
}

std::string chunk_hash_hex(ByteView prefix, ByteView data) { return to_hex(blake3({prefix, data})); }

// The key is kept only for auth type kApiKey. A key left in a record of another type is ignored:
// get_jwt then gives nullopt and requests go out without Authorization.
RemoteClient::RemoteClient(const records::RemoteConnection& connection, std::shared_ptr<HttpClient> http,
                           TokenSlotHandle token_slot)
    : base_url_(normalize_base_url(connection.url)),
      api_key_(connection.auth_type == records::AuthType::kApiKey ? connection.api_key : std::nullopt),
      http_(std::move(http)),
      token_slot_(std::move(token_slot)) {}

void warn_if_key_over_plain_http(const std::string& base_url) {
  auto origin = origin_of(base_url);
  if (!origin || origin->scheme != "http" || is_loopback_host(origin->host)) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard g(mu);
  // insert reports false for a URL already in the set, so of several threads arriving together
  // just one logs.
  if (!warned.insert(base_url).second) return;
  log::get(kLogTarget)->warn("sending the API key of {} over plain http; use https for this server", base_url);
}

std::string listener_events_url(std::string_view base_url, std::optional<std::string_view> path_prefix) {
  std::string url = fmt::format("{}/system/events?events=entries_created,entries_deleted", base_url);
  if (path_prefix) url += "&path_prefix=" + encode_query_path(*path_prefix);
  return url;
}

void RemoteClient::warn_plain_http_once() const {
  if (api_key_) warn_if_key_over_plain_http(base_url_);
}

// Leaves the generation alone, so an exchange already running in another thread can still store
// its token. Only a bumped generation voids it.
void RemoteClient::invalidate_jwt() const {
  std::lock_guard g(token_slot_->mu);
  token_slot_->token.reset();
}

// The slot's lock is dropped during the exchange, so callers that find the slot empty at the same
// time each run their own exchange, and the last one to finish leaves its token there.
std::optional<std::string> RemoteClient::get_jwt() const {
  if (!api_key_) return std::nullopt;
  uint64_t generation;
  {
    std::lock_guard g(token_slot_->mu);
    if (token_slot_->token) return "Bearer " + *token_slot_->token;
    generation = token_slot_->generation;
  }
  auto token = exchange_token(*api_key_);
  if (!token) {
    log::get(kLogTarget)->warn("JWT token exchange failed: {}", token.error().display());
    // The key is not put in the slot, so the next request finds it empty and tries the exchange
    // again.
    return "Bearer " + *api_key_;
  }
  {
    std::lock_guard g(token_slot_->mu);
    // A forget() meanwhile (the connection changed) voids this token.
    if (token_slot_->generation == generation) token_slot_->token = *token;
  }
  // Returned even when the generation moved on and the token was not stored: this client still has
  // the base URL and key the token was made for.
  return "Bearer " + *token;
}

ClientResult<std::string> RemoteClient::exchange_token(std::string_view api_key) const {
  warn_plain_http_once();
  const std::string token_url = base_url_ + "/auth/token";
  nlohmann::json body = {{"api_key", std::string(api_key)}, {"include_refresh", false}};
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw. The buffer is shared so that each hop can send it again.
  auto bytes = std::make_shared<const std::string>(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  HttpClient client(HttpClientOptions{.timeout = test_limit().value_or(kDefaultLimit)});
  std::vector<std::string> chain{token_url};
  std::string current = token_url;
  auto token_origin = origin_of(token_url);
  for (;;) {
    HttpRequest req;
    req.method = "POST";
    req.url = current;
    req.body = bytes;
    req.set_header("Content-Type", "application/json");
    req.max_body = kSmallAnswerCap;
    auto answer = client.send(req);
    if (!answer)
      return ClientError::server(
          fmt::format("token exchange POST to {} failed: {}", current, answer.error().description()));
    uint16_t status = answer->status;
    if (is_followed_redirect(status)) {
      auto location = answer->header("location");
      if (!location || !is_visible_ascii(*location))
        return ClientError::server(fmt::format("token exchange returned HTTP {} with no Location header (chain: {})",
                                               status_text(status), join_chain(chain)));
      auto target = resolve_location(current, *location);
      if (!target)
        return ClientError::server(fmt::format("token exchange got HTTP {} with unparseable Location '{}': {}",
                                               status_text(status), *location, target.error()));
      auto to = origin_of(*target);
      auto from = origin_of(current);
      if (!to || !token_origin || !from || to->host != token_origin->host ||
          (to->scheme == "http" && from->scheme == "https"))
        return ClientError::server(fmt::format("token exchange refused the HTTP {} redirect to {} (chain: {})",
                                               status_text(status), *target, join_chain(chain)));
      if (chain.size() >= 5)
        return ClientError::server(
            fmt::format("token exchange exceeded 5 redirects (chain: {} \xE2\x86\x92 {})", join_chain(chain), *target));
      chain.push_back(*target);
      current = *target;
      continue;
    }
    if (is_success(status)) {
      std::string why;
      auto value = parse_json(answer->body, &why);
      if (!value) return ClientError::server(fmt::format("token exchange response parse failed: {}", why));
      if (!value->is_object() || !value->contains("token") || !(*value)["token"].is_string())
        return ClientError::server("token exchange response missing 'token' field");
      std::string token = (*value)["token"].get<std::string>();
      // It goes into a header of every later request: one that could not be
      // sent must never be cached.
      if (!is_usable_token(token))
        return ClientError::server("token exchange returned a token that is empty or not visible ASCII");
      return token;
    }
    std::string suffix = chain.size() > 1 ? fmt::format(" (after redirect: {})", join_chain(chain)) : "";
    return ClientError::server(fmt::format(
        "token exchange returned HTTP {} for {}{} \xE2\x80\x94 check that the connection URL is correct and that "
        "the engine is reachable",
        status_text(status), base_url_, suffix));
  }
}

// Neither reads nor fills the slot, and unlike get_jwt it reports a failed exchange instead of
// falling back to the key.
ClientResult<std::string> RemoteClient::mint_portal_token() const {
  if (!api_key_) return ClientError::not_found("connection has no API key; cannot mint a portal token");
  return exchange_token(*api_key_);
}

HttpRequest RemoteClient::build(const RequestSpec& spec, std::chrono::milliseconds limit) const {
  HttpRequest req;
  req.method = spec.method;
  req.url = spec.url;
  // Any other limit leaves the timeout unset, so the limit of the default-class client applies.
  if (limit == kLongLimit || limit == kTransferLimit) req.timeout = limit;
  if (spec.json)
    req.set_json_body(spec.json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else if (spec.raw)
    req.body = spec.raw;
  for (const auto& [k, v] : spec.extra) req.headers.emplace_back(k, v);
  req.body_sink = spec.body_sink;
  req.max_body = spec.max_body;
  req.reserve_max_body = spec.reserve_max_body;
  // This can block on a token exchange, so building a request may itself use the network.
  if (auto auth = get_jwt()) req.set_header("Authorization", *auth);
  return req;
}

Result<HttpResponse, HttpError> send_following_redirects(HttpRequest request, std::chrono::milliseconds limit) {
  const HttpClient& client = redirect_client_for_timeout(limit);
  // A timeout of zero marks a request without a limit; the test override must not put one on it.
  bool unlimited = request.timeout && request.timeout->count() == 0;
  if (auto t = test_limit(); t && !unlimited) request.timeout = *t;
  return follow_redirects(client, std::move(request), 5, PastLimit::kSendOnce);
}

Result<HttpResponse, HttpError> RemoteClient::send_authorized(const RequestSpec& spec,
                                                              std::chrono::milliseconds limit) const {
  return send_following_redirects(build(spec, limit), limit);
}

// The spec stays const and the request is built anew for each attempt, which is what makes the
// second one pick up a fresh token: with the slot emptied, get_jwt has to exchange again. A second
// 401 goes back to the caller, and a transport failure is not retried.
Result<HttpResponse, HttpError> RemoteClient::send_with_retry(const RequestSpec& spec,
                                                              std::chrono::milliseconds limit) const {
  auto first = send_authorized(spec, limit);
  if (!first || first->status != 401) return first;
  log::get(kLogTarget)->debug("RemoteClient: 401 from engine, invalidating JWT and retrying once");
  invalidate_jwt();
  return send_authorized(spec, limit);
}

}  // namespace fenndb::remote
