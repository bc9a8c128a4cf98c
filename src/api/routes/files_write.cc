#include "api/routes/files_write.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "api/error_response.h"
#include "platform/log_text.h"
#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "records/api_requests.h"
#include "remote/url.h"

namespace fenndb::api::routes {
namespace {

// The remote operation's outcome, as the routes answer a failure of it.
template <class Fn>
boost::asio::awaitable<ClientResult<void>> run_remote(Request& request, Fn fn) {
  auto outcome = co_await run_blocking(request.waiting_pool(), std::move(fn));
  if (!outcome) co_return bad_gateway_around(outcome.error());
  co_return outcome;
}

// The relationship, its client and the server path of a route's two path
// parameters, or the answer that refuses them.
struct FileTarget {
  RelationshipFrame frame;
  std::string server_path;
};
Result<FileTarget, Response> resolve_file_target(const AppState& state, const Request& request) {
  auto params = deserialize_path_param(request);
  if (!params) return std::move(params).error();
  auto frame = resolve_relationship_client(state, params->first);
  if (!frame) return client_error_response(frame.error());
  auto server_path = join_remote_path(frame->relationship, params->second);
  if (!server_path) return client_error_response(server_path.error());
  return FileTarget{std::move(*frame), std::move(*server_path)};
}

}  // namespace

boost::asio::awaitable<Response> upload_file_route(AppState state, Request& request) {
  auto target = resolve_file_target(state, request);
  if (!target) co_return std::move(target).error();
  const std::string& server_path = target->server_path;
  std::optional<std::string> content_type;
  if (auto h = request.header("Content-Type"); h && remote::is_visible_ascii(*h)) content_type = std::string(*h);
  files_logger()->info("uploading to remote: {}", quoted_text(server_path));
  auto body = std::make_shared<const std::string>(std::move(request.message.body()));
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto upload = [client = target->frame.client, path = server_path, body, content_type] {
    std::optional<std::string_view> type;
    if (content_type) type = *content_type;
    return client.upload_file_stream(path, remote::UploadBody{.bytes = body}, type);
  };
  auto done = co_await run_remote(request, std::move(upload));
  if (!done) co_return client_error_response(done.error());
  co_return message_response("uploaded " + server_path);
}

boost::asio::awaitable<Response> delete_file_route(AppState state, Request& request) {
  auto target = resolve_file_target(state, request);
  if (!target) co_return std::move(target).error();
  const std::string& server_path = target->server_path;
  files_logger()->info("deleting from remote: {}", quoted_text(server_path));
  auto remove = [client = target->frame.client, path = server_path] { return client.delete_remote_file(path); };
  auto done = co_await run_remote(request, std::move(remove));
  if (!done) co_return client_error_response(done.error());
  co_return message_response("deleted " + server_path);
}

boost::asio::awaitable<Response> rename_file_route(AppState state, Request& request) {
  const std::string relationship_id(request.param("relationship_id"));
  auto body = read_json_body<records::RenameRequest>(request);
  if (!body) co_return std::move(body).error();
  auto frame = resolve_relationship_client(state, relationship_id);
  if (!frame) co_return client_error_response(frame.error());
  if (auto ok = check_relationship_path(body->from); !ok) co_return client_error_response(ok.error());
  // The target is a path too: a ".." in it would move the entry out of where
  // the browser may name.
  if (auto ok = check_relationship_path(body->to); !ok) co_return client_error_response(ok.error());
  // The shared rename keeps "\" as a name byte (the push scan's legacy
  // paths); from the file browser it is a separator.
  std::string from_path = body->from;
  std::replace(from_path.begin(), from_path.end(), '\\', '/');
  auto rename = [client = frame->client, from_path, from = body->from, to = body->to] {
    return client.rename_remote_path(from_path, to, from);
  };
  auto done = co_await run_remote(request, std::move(rename));
  if (!done) co_return client_error_response(done.error());
  files_logger()->info("renamed {} to {}", quoted_text(body->from), quoted_text(body->to));
  nlohmann::json j = nlohmann::json::object();
  j["from"] = body->from;
  j["renamed"] = true;
  j["to"] = body->to;
  co_return json_response(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace fenndb::api::routes
