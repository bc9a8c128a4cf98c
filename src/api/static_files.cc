/*
 * Answers interface requests from in-memory tables: a path is looked up by binary search, its
 * suffix picks the content type, and the bytes are copied into a response. Hits and misses alike
 * pass through the same header guard, so a 404 carries those headers too. The router's handlers
 * use the default tables, while the serving functions accept others as arguments.
 */
#include "api/static_files.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fenndb::api {
namespace {

void add_frame_guard(Response& r) {
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

Response not_found(std::string text) {
  Response r = empty_response(http::status::not_found);
  r.body = std::move(text);
  add_frame_guard(r);
  return r;
}

}  // namespace

// Needs `table` sorted by path in byte order; otherwise the binary search can miss an entry that
// is present. "css\app.css" finds "css/app.css", but "./app.css" matches only an entry spelled
// that way.
std::optional<std::string> find_ui_file(std::span<const UiFile> table, std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  // string_view's ordering is the byte order the tables are sorted by.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const UiFile& f, const std::string& k) { return f.path < std::string_view(k); });
  // lower_bound yields the first path not less than the key, so "app.j" can land on "app.js"; the
  // equality test makes that a miss.
  if (it == table.end() || it->path != key) return std::nullopt;
  return std::string(it->data);
}

std::optional<std::string> find_ui_file(std::string_view path) { return find_ui_file(ui_table(), path); }

std::string_view ui_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  // No listed suffix is the ending of another ("a.mjs" does not end in ".js"), so the order of the
  // table does not affect the result.
  for (const auto& [suffix, type] : kTypes) {
    if (path.ends_with(suffix)) return type;
  }
  return "application/octet-stream";
}

Response serve_ui_index(std::span<const UiFile> ui) {
  auto data = find_ui_file(ui, "index.html");
  if (!data) return not_found("index.html not found");
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(*data);
  add_frame_guard(r);
  return r;
}

Response serve_ui_file(std::string_view path, std::span<const UiFile> ui, std::span<const UiFile> library) {
  auto data = find_ui_file(ui, path);
  // The interface's table is asked first, so its file hides a library file of the same path.
  if (!data) data = find_ui_file(library, path);
  if (!data) return not_found("not found");
  Response r;
  r.content_type = std::string(ui_content_type(path));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.body = std::move(*data);
  add_frame_guard(r);
  return r;
}

Router ui_router() {
  Router r;
  r.add(http::verb::get, "/", [](Request&) -> boost::asio::awaitable<Response> { co_return serve_ui_index(); });
  r.add(http::verb::get, "/static/{*path}",
        [](Request& request) -> boost::asio::awaitable<Response> { co_return serve_ui_file(request.param("path")); });
  return r;
}

}  // namespace fenndb::api
