/*
 * Serves the conflict records of the state database as JSON. Handlers check what the request
 * carries, then hand run_blocking() a closure that calls the engine and builds the whole answer
 * text, so the JSON work for a long list is done there too. Engine errors become ClientError
 * values inside the closure, and conflict_answer_or_error() turns either outcome into the
 * response. Dismiss and resolve refuse a bad path before the closure is made.
 */
#include "api/routes/conflicts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "engine/conflict_store.h"
#include "records/api_requests.h"

namespace fenndb::api::routes {
namespace {

using client::ClientError;
using client::ClientResult;

// nlohmann::json keeps object keys sorted, which is the order these answers use.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

nlohmann::json version_json(const engine::ConflictVersionInfo& v) {
  nlohmann::json j = nlohmann::json::object();
  // The key is present even without a type, with the value null.
  j["content_type"] = v.content_type ? nlohmann::json(*v.content_type) : nlohmann::json(nullptr);
  j["hash"] = v.hash;
  j["node_id"] = v.node_id;
  j["size"] = v.size;
  j["virtual_time"] = v.virtual_time;
  return j;
}

nlohmann::json record_json(const engine::ConflictRecord& r) {
  nlohmann::json j = nlohmann::json::object();
  j["auto_winner"] = r.auto_winner;
  j["conflict_type"] = r.conflict_type;
  j["created_at"] = r.created_at;
  j["loser"] = version_json(r.loser);
  j["path"] = r.path;
  j["winner"] = version_json(r.winner);
  return j;
}

// A record path is built from the file path; one that is not a plain
// absolute path could name a record outside the conflicts folder.
std::optional<ClientError> check_conflict_path(std::string_view path) {
  bool bad = path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos;
  // The scan starts after the leading slash and compares whole pieces, so "/a/../b" is refused at
  // its second piece while "/a/..b" passes. The bound lets a trailing slash yield one last empty
  // piece, which is accepted.
  for (size_t start = 1; !bad && start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    bad = piece == "." || piece == "..";
    start = end + 1;
  }
  if (!bad) return std::nullopt;
  return ClientError::bad_request(fmt::format("invalid conflict path: {}", cap_text(path)));
}

// The kind of error is read from the engine's wording, so a change to those messages can turn a
// NotFound into a Server error. "not found" matches in any ASCII case, "No conflict" only as
// written.
ClientError from_engine(const engine::EngineError& e) {
  std::string text = e.to_string();
  std::string lower = text;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.find("not found") != std::string::npos || text.find("No conflict") != std::string::npos)
    return ClientError::not_found(std::move(text));
  return ClientError::server(std::move(text));
}

Response conflict_answer_or_error(ClientResult<std::string> answer) {
  if (!answer) return client_error_response(std::move(answer).error());
  return json_response(std::move(*answer));
}

}  // namespace

boost::asio::awaitable<Response> list_conflicts_route(AppState state, Request& request) {
  auto work = [db = state.state_db]() -> ClientResult<std::string> {
    auto records = engine::list_conflicts(db->engine());
    if (!records) return ClientError::server(records.error().to_string());
    // An explicit array makes an empty list print as [], where a default json value would print
    // null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : *records) list.push_back(record_json(r));
    return dump(list);
  };
  co_return conflict_answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> dismiss_conflict_route(AppState state, Request& request) {
  auto body = read_json_body<records::DismissRequest>(request);
  // The error here is already a Response, so it is returned as it is.
  if (!body) co_return std::move(body).error();
  if (auto bad = check_conflict_path(body->path)) co_return client_error_response(std::move(*bad));
  // The path moves into the closure, which uses it for both the engine call and the echo;
  // body->path must not be read after this.
  auto work = [db = state.state_db, path = std::move(body->path)]() -> ClientResult<std::string> {
    auto done = engine::dismiss_conflict(db->engine(), engine::RequestContext::system(), path);
    if (!done) return from_engine(done.error());
    nlohmann::json j = nlohmann::json::object();
    j["dismissed"] = true;
    j["path"] = path;
    return dump(j);
  };
  co_return conflict_answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

boost::asio::awaitable<Response> resolve_conflict_route(AppState state, Request& request) {
  auto body = read_json_body<records::ResolveRequest>(request);
  if (!body) co_return std::move(body).error();
  // The pick is checked before the path, so a request wrong in both gets the pick error. Matching
  // is exact: "Winner" is refused.
  if (body->pick != "winner" && body->pick != "loser") {
    co_return client_error_response(ClientError::bad_request(
        fmt::format("invalid pick value '{}': must be 'winner' or 'loser'", cap_text(body->pick))));
  }
  if (auto bad = check_conflict_path(body->path)) co_return client_error_response(std::move(*bad));
  auto work = [db = state.state_db, req = std::move(*body)]() -> ClientResult<std::string> {
    auto done = engine::resolve_conflict(db->engine(), engine::RequestContext::system(), req.path, req.pick);
    if (!done) return from_engine(done.error());
    nlohmann::json j = nlohmann::json::object();
    j["path"] = req.path;
    j["pick"] = req.pick;
    j["resolved"] = true;
    return dump(j);
  };
  co_return conflict_answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

// Lists once, then dismisses record by record. There is no rollback, so earlier dismissals stand
// when a later one fails: with five listed and one failing the count is 4. A failed listing is the
// one error the closure returns.
boost::asio::awaitable<Response> dismiss_all_conflicts_route(AppState state, Request& request) {
  auto work = [db = state.state_db]() -> ClientResult<std::string> {
    const auto context = engine::RequestContext::system();
    auto records = engine::list_conflicts(db->engine());
    if (!records) return ClientError::server(records.error().to_string());
    int32_t dismissed = 0;
    for (const auto& r : *records) {
      // A record that went meanwhile, or one that cannot be removed, is
      // simply not counted.
      if (engine::dismiss_conflict(db->engine(), context, r.path)) ++dismissed;
    }
    nlohmann::json j = nlohmann::json::object();
    j["dismissed_count"] = dismissed;
    return dump(j);
  };
  co_return conflict_answer_or_error(co_await run_blocking(request.blocking, std::move(work)));
}

}  // namespace fenndb::api::routes
