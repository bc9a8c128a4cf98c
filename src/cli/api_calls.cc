/*
 * Turns each API call into one blocking HTTP exchange and folds every way it can fail into a
 * CliError. A call builds a request, sends it through a new client, and then judges the status
 * before it looks at the body. GET and POST go on to parse the body as JSON, while DELETE stops at
 * the status. No state is kept between calls.
 */
#include "cli/api_calls.h"

#include <chrono>

#include <fmt/format.h>

#include "remote/http_client.h"
#include "remote/url.h"

namespace fenndb::cli {
namespace {

using nlohmann::json;

remote::HttpClient fresh_client() {
  return remote::HttpClient(remote::HttpClientOptions{
      .timeout = std::chrono::seconds(30),
      .connect_timeout = std::chrono::seconds(5),
      .max_redirects = 0,
      .direct_to_loopback = true,
  });
}

CliError from_http(const remote::HttpError& e) {
  CliError out{e.headline()};
  if (!e.detail.empty()) out.causes.push_back(e.detail);
  return out;
}

CliError from_status(const remote::HttpResponse& r) {
  // With exceptions off, a body that is not JSON gives a discarded value. That fails is_object(),
  // so the error still carries the status and "unknown error".
  json body = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  std::string message = "unknown error";
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) message = it->get<std::string>();
  }
  return CliError{fmt::format("HTTP {} \u2014 {}", remote::status_text(r.status), message)};
}

bool is_success(const remote::HttpResponse& r) { return r.status >= 200 && r.status <= 299; }

CliResult<json> json_answer(const remote::HttpResponse& r) {
  // The status comes first, so an error page that is not JSON is reported by its HTTP status and
  // not as a decoding failure. A 3xx answer is an error too.
  if (!is_success(r)) return from_status(r);
  try {
    return json::parse(r.body);
  } catch (const json::parse_error& e) {
    remote::HttpError err = remote::HttpError::decode();
    err.detail = fmt::format("not JSON at byte {}", e.byte);
    return from_http(err);
  }
}

CliResult<remote::HttpResponse> send(remote::HttpRequest request, RequestLimit limit) {
  // Zero stands for no overall limit here; the connect timeout set on the client is left alone.
  if (limit == RequestLimit::kUnbounded) request.timeout = std::chrono::milliseconds(0);
  auto client = fresh_client();
  auto answer = client.send(request);
  if (!answer) return from_http(answer.error());
  return std::move(*answer);
}

remote::HttpRequest request(std::string method, std::string_view host, std::string_view path) {
  remote::HttpRequest r;
  r.method = std::move(method);
  r.url = std::string(host) + std::string(path);
  return r;
}

}  // namespace

std::string error_report(const CliError& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) return out + "    " + error.causes.front() + "\n";
  // Numbering starts at 0, so two causes print as "0: ..." and "1: ...". A single cause has
  // already returned above, without a number.
  for (size_t i = 0; i < error.causes.size(); ++i) out += fmt::format("    {}: {}\n", i, error.causes[i]);
  return out;
}

CliResult<json> api_get(std::string_view host, std::string_view path) {
  auto answer = FENNDB_TRY(send(request("GET", host, path), RequestLimit::kBounded));
  return json_answer(answer);
}

CliResult<json> api_post(std::string_view host, std::string_view path, const json& body, RequestLimit limit) {
  remote::HttpRequest r = request("POST", host, path);
  try {
    // dump() throws type_error on invalid UTF-8, which command-line text can contain; catching it
    // here means nothing is sent.
    r.set_json_body(body.dump());
  } catch (const json::type_error&) {
    return CliError{"the request holds text that is not valid UTF-8"};
  }
  auto answer = FENNDB_TRY(send(std::move(r), limit));
  return json_answer(answer);
}

CliResult<void> api_delete(std::string_view host, std::string_view path) {
  auto answer = FENNDB_TRY(send(request("DELETE", host, path), RequestLimit::kBounded));
  if (!is_success(answer)) return from_status(answer);
  return {};
}

CliResult<std::string> id_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return CliError{fmt::format("invalid ID '{}' \u2014 an ID cannot be empty, \".\" or \"..\"", id)};
  return remote::encode_path_segment(id);
}

}  // namespace fenndb::cli
