/*
 * Turns a relationship id and the path from the JSON body into a local path, checks that something
 * exists there and hands it to the desktop launcher. A step that fails ends the coroutine with its
 * own error answer, so the launcher only gets a path that resolve_local_path accepted.
 */
#include "api/routes/files_open.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "api/blocking.h"
#include "api/error_response.h"
#include "platform/log_text.h"
#include "api/rejections.h"
#include "api/routes/file_common.h"
#include "records/api_requests.h"

namespace fenndb::api::routes {

boost::asio::awaitable<Response> open_locally_route(AppState state, Request& request) {
  const std::string relationship_id(request.param("relationship_id"));
  auto body = read_json_body<records::OpenLocallyRequest>(request);
  if (!body) co_return std::move(body).error();
  auto relationship = find_relationship(state, relationship_id);
  if (!relationship) co_return client_error_response(relationship.error());
  auto local = resolve_local_path(*relationship, body->path);
  if (!local) co_return client_error_response(local.error());
  const std::string local_text = local->string();
  // The work owns copies of what it uses. The stat and the launcher get the resolved path, while a
  // 404 quotes the path as the caller sent it.
  auto work = [desktop = state.desktop, local_text, path = body->path]() -> ClientResult<void> {
    // stat follows symbolic links, so a link whose target is gone also answers 404.
    struct stat st {};
    if (::stat(local_text.c_str(), &st) != 0)
      return ClientError::not_found(fmt::format("file not found locally: {}", path));
    auto opened = desktop->open_path(local_text);
    if (!opened) return ClientError::server(fmt::format("failed to open: {}", opened.error()));
    return {};
  };
  auto done = co_await run_blocking(request.blocking, std::move(work));
  if (!done) co_return client_error_response(done.error());
  files_logger()->info("opened locally: {}", quoted_text(local_text));
  co_return message_response("opened " + local_text);
}

}  // namespace fenndb::api::routes
