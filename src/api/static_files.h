// The web interface, served from tables compiled into the executable: `/`
// answers the entry page, `/static/{*path}` any file of the interface's
// table or, by the same rules, of the component library's. Nothing is read
// from disk; a file that is in neither table does not exist.
//
// Both tables are generated at build time from web/ and web-lib/, sorted by
// path in byte order.
//
// Every answer of these routes forbids framing and content sniffing, so a
// foreign page cannot put the interface in a frame and lure clicks or holds.
//
// Thread safety: the tables are immutable; every function may run on many
// threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/response.h"
#include "api/router.h"

namespace fenndb::api {

struct UiFile {
  std::string_view path;  // relative, "/" as separator, no leading "/"
  std::string_view data;  // the file's bytes as stored
};

// The generated tables.
std::span<const UiFile> ui_table();
std::span<const UiFile> library_table();

// The content of `path` in `table`, after turning every "\" into "/"; an
// exact byte match, with no other normalisation. None when absent.
std::optional<std::string> find_ui_file(std::span<const UiFile> table, std::string_view path);
// The same in the interface's table.
std::optional<std::string> find_ui_file(std::string_view path);

// The content type from the suffix of `path` as requested, case-sensitive;
// "application/octet-stream" for anything not listed.
std::string_view ui_content_type(std::string_view path);

// GET /: "index.html" as text/html, without Cache-Control; 404 "index.html
// not found" (no Content-Type) when the table has none.
Response serve_ui_index(std::span<const UiFile> ui = ui_table());
// GET /static/{*path} with the decoded wildcard: the interface's file, else
// the library's, with its type and "Cache-Control: no-cache"; else 404
// "not found" without Content-Type.
Response serve_ui_file(std::string_view path, std::span<const UiFile> ui = ui_table(),
                       std::span<const UiFile> library = library_table());

// The two routes, GET (and so HEAD); no fallback.
Router ui_router();

}  // namespace fenndb::api
