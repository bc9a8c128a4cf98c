/*
 * Opens a folder on the desktop, lets the user pick one, and signals the process to shut down. The
 * two desktop calls can block, so they run on a pool while the coroutine waits, and their failures
 * are logged and answered as error bodies. Shutdown only wakes the waiters and answers without
 * waiting for them.
 */
#include "api/routes/system.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/blocking.h"
#include "api/error_response.h"
#include "api/rejections.h"
#include "platform/absolute_path.h"
#include "platform/io_error.h"
#include "platform/log.h"
#include "records/api_requests.h"
#include "records/utf8.h"

namespace fenndb::api::routes {
namespace {

std::shared_ptr<spdlog::logger> system_log() { return log::get("fenndb_client_lib::api::routes::system"); }

// A path may hold bytes that are not UTF-8. They are replaced here, since a plain dump would throw
// on them.
std::string message_json(std::string_view message) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = std::string(message);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why the folder cannot be opened, or none when it can.
std::optional<Response> check_folder(const std::string& path) {
  // Tested before stat, which would resolve a relative path against the working directory of this
  // process.
  if (!is_absolute_path(path)) {
    return bare_error_response(http::status::bad_request,
                               "path must be absolute; got: " + cap_text(path));
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the directory test below.
  if (::stat(path.c_str(), &st) != 0) {
    return bare_error_response(http::status::not_found,
                               fmt::format("cannot access path '{}': {}", cap_text(path),
                                           IoError::from_errno(errno).message));
  }
  if (!S_ISDIR(st.st_mode)) {
    return bare_error_response(http::status::bad_request, "path is not a directory: " + cap_text(path));
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Response> open_folder(AppState state, Request& request) {
  auto body = read_json_body<records::OpenFolderRequest>(request);
  if (!body) co_return std::move(body).error();
  const std::string path = std::move(body->path);
  auto desktop = state.desktop;
  // Named, not a temporary inside the co_await: GCC 12 destroys such
  // temporaries twice.
  auto work = [path, desktop]() -> Result<std::optional<Response>, std::string> {
    // The result has three outcomes: an error when the desktop call failed (500), a response when
    // check_folder refused the path (400 or 404), and an empty optional when the folder was
    // opened. The desktop is not called for a refused path.
    if (auto refusal = check_folder(path)) return std::optional<Response>(std::move(*refusal));
    auto opened = desktop->open_path(path);
    if (!opened) return std::move(opened).error();
    return std::optional<Response>();
  };
  auto outcome = co_await run_blocking(request.blocking, std::move(work));
  if (!outcome) {
    system_log()->error("failed to open folder {}: {}", path, outcome.error());
    co_return bare_error_response(http::status::internal_server_error,
                                  "failed to open folder: " + outcome.error());
  }
  if (*outcome) co_return std::move(**outcome);
  system_log()->info("opened folder: {}", path);
  co_return json_response(message_json("opened " + path));
}

boost::asio::awaitable<Response> pick_directory(AppState state, Request& request) {
  auto desktop = state.desktop;
  Result<std::optional<std::string>, std::string> picked = std::optional<std::string>();
  try {
    auto work = [desktop] { return desktop->pick_directory(); };
    // The dialog can stay open as long as the user likes, so it takes the waiting pool, not the
    // blocking one.
    picked = co_await run_blocking(request.waiting_pool(), std::move(work));
  } catch (const std::exception& e) {
    // An exception joins the ordinary error path, so both kinds of failure get the same log line
    // and 500 answer.
    picked = std::string(e.what());
  }
  if (!picked) {
    system_log()->error("directory picker failed: {}", picked.error());
    co_return bare_error_response(http::status::internal_server_error, "dialog failed: " + picked.error());
  }
  nlohmann::json j = nlohmann::json::object();
  if (*picked) {
    // Made valid UTF-8 before it enters the JSON, because the dump at the end uses the strict
    // default and would throw on bad bytes.
    const std::string folder = records::to_utf8_lossy(**picked);
    system_log()->info("directory picked: {}", folder);
    j["path"] = folder;
  } else {
    // No folder picked is a success: the key stays present with a null value.
    j["path"] = nullptr;
  }
  co_return json_response(j.dump());
}

boost::asio::awaitable<Response> shutdown_route(AppState state, Request&) {
  system_log()->info("shutdown requested via API");
  // With no shutdown signal set, nothing is woken and the answer is the same.
  if (state.api_shutdown) state.api_shutdown->notify_waiters();
  co_return json_response(message_json("shutdown initiated"));
}

}  // namespace fenndb::api::routes
