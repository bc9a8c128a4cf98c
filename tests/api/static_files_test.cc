/*
 * Checks the web interface's files at three levels: the built-in tables against the source
 * folders, the lookup and answer functions on small hand-made tables, and the merged router over a
 * real listener. The expected bytes of the built-in files are read from the source tree at run
 * time, so the tests need that tree and fail when a table no longer matches it. Two tables are in
 * play, the interface's own and the shared library's, and a request is looked up in the first
 * before the second.
 */
#include "api/static_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "api/route_table.h"
#include "api_fixture.h"

namespace fenndb::api::test {
namespace {

namespace fs = std::filesystem;

// The environment variable wins over the path compiled in, so the tests can run against a source
// tree that lies elsewhere.
fs::path source_dir() {
  const char* env = std::getenv("FENNDB_SOURCE_DIR");
  return env ? fs::path(env) : fs::path(FENNDB_SOURCE_DIR_FALLBACK);
}

// Opened in binary mode so that no platform translates line ends and the comparison is byte for
// byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file under `root`, relative, "/" as separator.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  }
  return out;
}

// Compares in both directions: each entry's bytes with its file, then the set of paths with the
// folder's. A file added to the folder but not to the table fails the second check.
void expect_table_is_folder(std::span<const UiFile> table, const fs::path& root) {
  std::set<std::string> paths;
  for (size_t i = 0; i < table.size(); ++i) {
    // Strictly less, so a path listed twice fails as well as one out of order.
    if (i > 0) EXPECT_LT(table[i - 1].path, table[i].path) << "not in byte order at " << table[i].path;
    paths.insert(std::string(table[i].path));
    EXPECT_EQ(table[i].data, read_file(root / std::string(table[i].path))) << table[i].path;
  }
  EXPECT_EQ(paths, files_under(root));
}

TEST(StaticFiles, TablesHoldEveryFileOfTheirFolderSortedWithItsBytes) {
  expect_table_is_folder(ui_table(), source_dir() / "web");
  expect_table_is_folder(library_table(), source_dir() / "web-lib");
}

TEST(StaticFiles, LookupIsExactApartFromBackslashes) {
  // Kept in byte order, as the real tables are.
  const UiFile table[] = {{"a/b.js", "AB"}, {"a/c.js", "AC"}, {"index.html", "IX"}, {"z", "Z"}};
  struct Case {
    const char* path;
    const char* want;  // nullptr: absent
  };
  // The backslash case finds "a/c.js". Letter case, a leading or doubled slash and a "." segment
  // are not evened out, and near misses such as "a/b.j" and "a/b.jsx" must not match "a/b.js".
  // "zz" sorts after the last entry and "" before the first.
  const Case cases[] = {
      {"a/b.js", "AB"},      {"a\\c.js", "AC"},  {"index.html", "IX"}, {"z", "Z"},
      {"Index.html", nullptr}, {"/index.html", nullptr}, {"a//b.js", nullptr}, {"a/./b.js", nullptr},
      {"a/b.j", nullptr},    {"a/b.jsx", nullptr}, {"", nullptr},      {"zz", nullptr},
  };
  for (const auto& c : cases) {
    auto got = find_ui_file(table, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path;
    }
  }
}

// Only the last suffix counts, so "a.js.map" is not a script, and its case matters, so "APP.JS"
// falls back to the general binary type. A name that is nothing but a suffix, ".css", still counts
// as having one.
TEST(StaticFiles, ContentTypeFromTheSuffixAsRequested) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"components/fenn-app.js", "application/javascript; charset=utf-8"},
      {"x.mjs", "application/javascript; charset=utf-8"},
      {"styles/main.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"favicon.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.ico", "image/x-icon"},
      {"f.woff2", "font/woff2"},
      {"f.woff", "font/woff"},
      {".css", "text/css; charset=utf-8"},
      {"page.htm", "application/octet-stream"},
      {"APP.JS", "application/octet-stream"},
      {"a.Css", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.js.map", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ui_content_type(path), type) << path;
}

TEST(StaticFiles, AnswersOfIndexAndFiles) {
  const UiFile with_index[] = {{"app.js", "js"}, {"index.html", "<p>hi</p>"}};
  const UiFile without_index[] = {{"app.js", "js"}};
  // Has an index.html of its own, so that a lookup in the wrong order would show up as the wrong
  // body.
  const UiFile library[] = {{"fenn/x.js", "lib"}, {"index.html", "library's"}};

  Response index = serve_ui_index(with_index);
  EXPECT_EQ(index.status, http::status::ok);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>hi</p>");
  // The entry page goes out without the header that serve_ui_file adds to the files it finds.
  for (const auto& [name, value] : index.headers) EXPECT_NE(name, "Cache-Control");

  Response missing = serve_ui_index(without_index);
  EXPECT_EQ(missing.status, http::status::not_found);
  // An empty type stands for an answer that sends no Content-Type.
  EXPECT_EQ(missing.content_type, "");
  EXPECT_EQ(missing.body, "index.html not found");

  // The interface's own file wins over the library's of the same path.
  Response own = serve_ui_file("index.html", with_index, library);
  EXPECT_EQ(own.body, "<p>hi</p>");
  Response lib = serve_ui_file("fenn/x.js", with_index, library);
  EXPECT_EQ(lib.status, http::status::ok);
  EXPECT_EQ(lib.body, "lib");
  EXPECT_EQ(lib.content_type, "application/javascript; charset=utf-8");
  // front() on an empty list is undefined, so the test must stop here if there are no headers.
  ASSERT_FALSE(lib.headers.empty());
  EXPECT_EQ(lib.headers.front(), (std::pair<std::string, std::string>("Cache-Control", "no-cache")));

  Response none = serve_ui_file("fenn/y.js", with_index, library);
  EXPECT_EQ(none.status, http::status::not_found);
  EXPECT_EQ(none.content_type, "");
  EXPECT_EQ(none.body, "not found");
}

// The interface as the client serves it: the API's router with the UI's
// merged in, on a real listener.
class UiServer : public ::testing::Test {
 protected:
  UiServer() : server_(merged()) {}
  // Static because it runs in the constructor's initializer list, before server_ exists.
  static Router merged() {
    Router r = build_api_router(test_state());
    r.merge(ui_router());
    return r;
  }
  Reply get(std::string_view target) { return server_.call("GET", target); }
  TestServer server_;
};

// The interface's answers must carry all three headers, the 404s under /static/ included.
void expect_frame_guard(const Reply& r, std::string_view what) {
  EXPECT_EQ(r.header("x-frame-options"), "DENY") << what;
  EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'") << what;
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << what;
}

TEST_F(UiServer, ServesPagesAndLibraryBesideTheApi) {
  const fs::path web = source_dir() / "web";
  const fs::path lib = source_dir() / "web-lib";
  struct Case {
    const char* target;
    unsigned status;
    const char* type;   // "" : no Content-Type
    fs::path file;      // empty: the body below
    const char* body;
  };
  // The query is no part of the lookup, so versioned links find their file. %5C decodes to a
  // backslash, which the lookup takes as a slash. The last three show that case, a doubled slash
  // and ".." are not resolved: "components/../index.html" is a 404 although index.html exists.
  const Case cases[] = {
      {"/static/components/fenn-app.js?v=0.1.1", 200, "application/javascript; charset=utf-8",
       web / "components/fenn-app.js", ""},
      {"/static/components%5Cfenn-nav.js", 200, "application/javascript; charset=utf-8",
       web / "components/fenn-nav.js", ""},
      {"/static/styles/main.css?v=0.1.4", 200, "text/css; charset=utf-8", web / "styles/main.css", ""},
      {"/static/favicon.svg", 200, "image/svg+xml", web / "favicon.svg", ""},
      {"/static/fenn/reactive-state.js", 200, "application/javascript; charset=utf-8",
       lib / "fenn/reactive-state.js", ""},
      {"/static/shared/styles/components.css", 200, "text/css; charset=utf-8", lib / "shared/styles/components.css", ""},
      {"/static/Index.html", 404, "", {}, "not found"},
      {"/static//index.html", 404, "", {}, "not found"},
      {"/static/components/../index.html", 404, "", {}, "not found"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    // Where a file is named, the body must equal it as it stands in the source tree; the fixed
    // text serves the refused paths.
    EXPECT_EQ(r.body, c.file.empty() ? std::string(c.body) : read_file(c.file)) << c.target;
    if (c.status == 200) EXPECT_EQ(r.header("cache-control"), "no-cache") << c.target;
    expect_frame_guard(r, c.target);
  }
}

TEST_F(UiServer, RootIsTheEntryPageWithoutCacheControl) {
  Reply root = get("/");
  Reply file = get("/static/index.html");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body, read_file(source_dir() / "web/index.html"));
  EXPECT_EQ(root.body, file.body);
  // Counted rather than compared with "", so that a header sent with an empty value would fail
  // too.
  EXPECT_FALSE(root.headers.count("cache-control"));
  EXPECT_EQ(file.header("cache-control"), "no-cache");
  expect_frame_guard(root, "/");

  Reply head = server_.call("HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  // HEAD must announce the length GET would send while its own body stays empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(root.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(UiServer, OtherMethodsAndApiPathsKeepTheirAnswers) {
  Reply post = server_.call("POST", "/");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");

  Reply nope = get("/api/v1/nope");
  EXPECT_EQ(nope.status, 404u);
  // An unknown API path keeps the API's empty 404 and does not fall through to the interface's
  // "not found" text.
  EXPECT_EQ(nope.body, "");
  EXPECT_EQ(nope.header("content-type"), "");

  Reply status = get("/api/v1/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.header("content-type"), "application/json");
  // The frame headers belong to the interface's routes alone; merging the routers must not spread
  // them to the API's answers.
  EXPECT_EQ(status.header("x-frame-options"), "");
}

}  // namespace
}  // namespace fenndb::api::test
