// The file routes end to end: the real local API on a free port in front of
// a real test server process, with a real local folder and state database.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes/files_content.h"
#include "api_fixture.h"
#include "client/file_metadata.h"
#include "platform/log.h"
#include "remote/url.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::api::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests call the browse, search, content, upload, delete, rename and open routes over HTTP and
// check both ends: the answer the caller gets and the requests the upstream recorded. A test seeds
// the upstream with put_remote and the local folder with write_local, clears the request log where
// it will count targets, calls a route, then compares status, body and server_targets. Faults
// added to the upstream produce refusals, rejected tokens and malformed answers. The fixture's two
// relationships share one local folder, so the relationship id in the URL decides which server
// path a local file belongs to.
std::string hundred_bytes() {
  std::string s;
  // The letters repeat after 26 bytes, so a slice that starts a few bytes off does not match:
  // offset 90 holds 'A' + 90 % 26 = 'A' + 12, an 'M'.
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
    auto started = start_api_server(dir_.path() / "config.yaml", dir_.path() / "state.fenndb");
    ASSERT_TRUE(started) << started.error().display();
    state_ = std::move(*started);
    auto d = std::make_shared<Desktop>();
    // Notes the path and returns a preset result in place of starting a real launcher. The lambda
    // holds its own shared pointer, so the fake lives as long as the desktop does.
    d->open_path = [fake = fake_](const std::string& p) {
      fake->opened.push_back(p);
      return fake->open_result;
    };
    state_.desktop = d;
    local_ = dir_.path() / "local";
    fs::create_directories(local_);
    ASSERT_TRUE(client::update_config(*state_.config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
      records::RemoteConnection conn;
      conn.id = "c1";
      conn.name = "test server";
      conn.url = upstream_.base_url();
      conn.auth_type = records::AuthType::kApiKey;
      conn.api_key = upstream_.api_key();
      c.connections.push_back(conn);
      // Both map to the same folder: the server's /docs/a.txt is a.txt locally under "r1" but
      // docs/a.txt under "root". The root "/docs" is stored without its trailing slash, yet
      // answers show "/docs/".
      for (auto [id, root] : {std::pair{"r1", "/docs"}, std::pair{"root", "/"}}) {
        records::SyncRelationship r;
        r.id = id;
        r.name = std::string("rel ") + id;
        r.remote_connection_id = "c1";
        r.remote_path = root;
        r.local_path = local_.string();
        c.relationships.push_back(r);
      }
      return {};
    }));
    // Built last, when the config and the fake desktop are already in the state it is given.
    api_ = std::make_unique<TestServer>(build_api_router(state_));
  }
  void TearDown() override {
    // The API stops first, so no request is still being served while the database shuts down.
    api_.reset();
    // The pointer is null if SetUp failed before the state was there.
    if (state_.state_db) (void)client::shutdown_state_db(*state_.state_db);
  }

  // Writes to the upstream directly, not through the API under test. The path is given unencoded,
  // and tests that compare exact targets clear the log after seeding.
  void put_remote(const std::string& path, const std::string& body) {
    auto r = upstream_.authed("PUT", "/files" + remote::encode_url_path(path), body,
                              {{"Content-Type", "application/octet-stream"}});
    ASSERT_LT(r.status, 300) << path << ": " << r.body;
  }
  void write_local(const fs::path& rel, const std::string& body) {
    // An ofstream does not create missing folders. The temporary stream closes at the end of its
    // statement, so the file is complete when this helper returns.
    fs::create_directories((local_ / rel).parent_path());
    std::ofstream(local_ / rel, std::ios::binary) << body;
  }
  // The targets the test server saw, minus token exchanges.
  std::vector<std::string> server_targets(std::string_view method = {}) {
    std::vector<std::string> out;
    for (const auto& r : upstream_.requests()) {
      if (r["target"] == "/auth/token") continue;
      if (!method.empty() && r["method"] != method) continue;
      out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    }
    return out;
  }
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             const std::vector<std::string>& headers = {}) {
    return api_->call(method, target, body, headers);
  }
  Reply call_json(std::string_view method, std::string_view target, const json& body) {
    return api_->call(method, target, body.dump(), {"Content-Type: application/json"});
  }
  // The raw answer head, for header order: "name: value" lines in order.
  std::vector<std::string> raw_head(std::string_view target, const std::vector<std::string>& headers = {}) {
    Connection c(api_->port());
    auto h = headers;
    // Asks the API to close after this one answer, which is why "connection" turns up among the
    // headers.
    h.push_back("Connection: close");
    c.send(raw_request("GET", target, api_->host(), {}, h));
    const std::string text = c.read_stream_until("\r\n\r\n");
    std::vector<std::string> lines;
    // Starts after the status line. The loop stops at the blank line, where the next line end is
    // found at pos itself.
    size_t pos = text.find("\r\n") + 2;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string line = text.substr(pos, end - pos);
      // Lowers the name up to the colon; the value keeps its case.
      std::transform(line.begin(), line.begin() + line.find(':'), line.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      lines.push_back(line);
      pos = end + 2;
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the upstream and the temporary folder outlive the
  // state and the API that use them.
  fenndb::testing::TestServer upstream_;
  fenndb::test::TempDir dir_;
  AppState state_;
  std::shared_ptr<FakeDesktop> fake_ = std::make_shared<FakeDesktop>();
  fs::path local_;
  std::unique_ptr<TestServer> api_;
};

// ---- browse ----

TEST_F(FileRoutes, BrowseAsksForTheEncodedFolderAndAnnotatesEntries) {
  put_remote("/docs/a.txt", "aaa");
  put_remote("/docs/My Files/x.txt", "x");
  put_remote("/docs/a/in.txt", "i");
  put_remote("/docs/ab/in.txt", "i");
  write_local("a.txt", "aaa");
  // "a" gets a local folder and "ab" does not. The names share a prefix, so a status looked up by
  // bare text prefix would leak from one to the other.
  fs::create_directories(local_ / "a");
  std::vector<records::FileSyncMeta> metas(2);
  // Records are keyed by the full server path, not by the path within the relationship.
  metas[0].path = "/docs/ab/in.txt";
  metas[0].sync_status = records::SyncStatus::kError;
  metas[1].path = "/docs/My Files/x.txt";
  metas[1].sync_status = records::SyncStatus::kPendingPull;
  ASSERT_TRUE(client::save_file_metas(*state_.state_db, "r1", metas));
  upstream_.clear_requests();

  auto root = call("GET", "/api/v1/browse/r1");
  ASSERT_EQ(root.status, 200u) << root.body;
  // One request, with a trailing slash for the root and no query when the caller gave no window.
  EXPECT_EQ(server_targets(), std::vector<std::string>{"GET /files/docs/"});
  auto j = json::parse(root.body);
  // Checked as text at position 0, since parsing would lose the order of the keys.
  EXPECT_EQ(root.body.find("{\"relationship_id\":\"r1\",\"relationship_name\":\"rel r1\",\"remote_path\":\"/docs/\""), 0u)
      << root.body;
  EXPECT_EQ(j["local_path"], local_.string() + "/");
  std::map<std::string, json> by_name;
  for (const auto& e : j["entries"]) {
    // These two keys belong to search hits; a listing leaves them out.
    EXPECT_FALSE(e.contains("path"));
    EXPECT_FALSE(e.contains("display_path"));
    by_name[e["name"]] = e;
  }
  ASSERT_EQ(by_name.size(), 4u) << root.body;
  EXPECT_EQ(by_name["a.txt"]["sync_status"], "synced");  // local, no record
  EXPECT_EQ(by_name["a.txt"]["has_local"], true);
  // Records under /docs/ab do not count for /docs/a.
  EXPECT_EQ(by_name["a"]["sync_status"], "synced");
  EXPECT_EQ(by_name["ab"]["sync_status"], "error");
  EXPECT_EQ(by_name["ab"]["has_local"], false);
  // A folder has no record of its own here; it takes the status of the file recorded beneath it.
  EXPECT_EQ(by_name["My Files"]["sync_status"], "pending_pull");

  upstream_.clear_requests();
  auto sub = call("GET", "/api/v1/browse/r1/My%20Files?offset=100&limit=50");
  ASSERT_EQ(sub.status, 200u) << sub.body;
  // The window is passed on with the limit first, whatever order the caller used, and the space
  // stays encoded.
  EXPECT_EQ(server_targets(), std::vector<std::string>{"GET /files/docs/My%20Files?limit=50&offset=100"});
  EXPECT_EQ(json::parse(sub.body)["remote_path"], "/docs/My Files");
  // Asked again without a window, because an offset of 100 would skip the folder's single file.
  sub = call("GET", "/api/v1/browse/r1/My%20Files");
  j = json::parse(sub.body);
  ASSERT_EQ(j["entries"].size(), 1u) << sub.body;
  EXPECT_EQ(j["entries"][0]["sync_status"], "pending_pull");
  EXPECT_EQ(j["entries"][0]["has_local"], false);
}

TEST_F(FileRoutes, BrowseRefusalsReachNoServer) {
  upstream_.clear_requests();
  // Refused although a/../b would still end up inside the root: the ".." itself is enough.
  auto up = call("GET", "/api/v1/browse/r1/a/../b");
  EXPECT_EQ(up.status, 403u);
  EXPECT_EQ(up.body, R"({"category":"forbidden","error":"forbidden: path traversal denied"})");
  auto nul = call("GET", "/api/v1/browse/r1/a%00b");
  EXPECT_EQ(nul.status, 400u) << nul.body;
  auto missing = call("GET", "/api/v1/browse/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"category":"not_found","error":"not found: relationship not found: nope"})");
  // None of the three refusals cost a request, so the checks run before the upstream is asked.
  EXPECT_TRUE(server_targets().empty());
}

TEST_F(FileRoutes, BrowseNeverLooksUpUnsafeServerNames) {
  // A hostile server lists "..", "." and a name with a slash; the local
  // folder's parent holds a file called like the first.
  std::ofstream(dir_.path() / "secret") << "s";
  upstream_.add_fault({{"method", "GET"},
                       {"path", "/files/docs/"},
                       {"exact", true},
                       {"status", 200},
                       {"body", json{{"items", json::array({{{"name", ".."}, {"entry_type", 3}},
                                                            {{"name", "."}, {"entry_type", 3}},
                                                            {{"name", "../secret"}, {"entry_type", 2}},
                                                            {{"name", ""}, {"entry_type", 2}}})}}
                                    .dump()}});
  auto r = call("GET", "/api/v1/browse/r1");
  ASSERT_EQ(r.status, 200u) << r.body;
  const json listing = json::parse(r.body);
  ASSERT_EQ(listing["entries"].size(), 4u);
  // Joined to the local folder, each of these names would lead to something that exists: ".." to
  // its parent, "." and the empty name to the folder itself, "../secret" to the file written
  // above. A true here would mean the name had been looked up. The entries themselves stay in the
  // listing.
  for (const auto& e : listing["entries"]) EXPECT_EQ(e["has_local"], false) << e.dump();
}

TEST_F(FileRoutes, BrowseOfNonJsonAnswerIsAnUpstreamProtocolError) {
  // The status is a plain 200, so the error can come from the body alone; it must not pass for an
  // empty folder.
  upstream_.add_fault({{"path", "/files/docs/"}, {"exact", true}, {"status", 200}, {"body", "not json"}});
  auto r = call("GET", "/api/v1/browse/r1");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(json::parse(r.body)["category"], "upstream_protocol");
}

// ---- search ----

TEST_F(FileRoutes, SearchKeepsHitsInsideTheRootAsRelationshipPaths) {
  // Five hits: a file inside the root, the root itself, a sibling sharing its prefix, a path that
  // is not a string, and one whose other fields have wrong types or values. The third and fourth
  // are dropped.
  upstream_.add_fault({{"path", "/files/search"},
                       {"status", 200},
                       {"body", json{{"items", json::array({{{"path", "/docs/a/b.txt"}, {"size", 5}, {"entry_type", 2}},
                                                        {{"path", "/docs"}, {"entry_type", 3}},
                                                        {{"path", "/docs2/x"}},
                                                        {{"path", 7}},
                                                        {{"path", "/docs/q"}, {"size", -1}, {"created_at", 1.5},
                                                         {"content_type", 5}, {"entry_type", "x"}}})},
                                 {"total_count", 250}}
                                    .dump()}});
  write_local("a/b.txt", "hello");
  auto r = call_json("POST", "/api/v1/search/r1", {{"query", " report "}, {"limit", 5000}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto sent = json::parse(upstream_.requests().back()["body"].get<std::string>());
  // The upstream gets the trimmed query, the limit capped from 5000 to 1000 and an offset of 0,
  // while the answer below echoes the caller's own 5000 and a null offset.
  EXPECT_EQ(sent, json({{"limit", 1000}, {"offset", 0}, {"path", "/docs/"}, {"query", "report"}}));
  auto j = json::parse(r.body);
  EXPECT_EQ(j["limit"], 5000);
  EXPECT_EQ(j["offset"], nullptr);
  EXPECT_EQ(j["remote_path"], "/docs/");
  ASSERT_EQ(j["entries"].size(), 3u) << r.body;
  // The upstream claimed 250, but that count includes hits outside the root, so the number of kept
  // hits takes its place: 5 - 2 = 3.
  EXPECT_EQ(j["total"], 3);  // a hit was dropped
  const auto& first = j["entries"][0];
  EXPECT_EQ(first["name"], "b.txt");
  // Keys in the listing's own order, not sorted.
  EXPECT_NE(r.body.find(R"({"name":"b.txt","path":"/a/b.txt","display_path":"/a/","entry_type":2,"size":5,)"
                        R"("content_type":null,"created_at":0,"updated_at":0,"sync_status":"synced",)"
                        R"("has_local":true,"effective_permissions":null})"),
            std::string::npos)
      << r.body;
  // The root's own hit has no last path segment, so both its path and its name are "/".
  EXPECT_EQ(j["entries"][1]["path"], "/");
  EXPECT_EQ(j["entries"][1]["name"], "/");
  EXPECT_EQ(j["entries"][1]["sync_status"], "synced");  // the folder itself exists locally
  // Unusable fields fall back to defaults and the hit is kept: type "x" becomes 2 and size -1
  // becomes 0.
  EXPECT_EQ(j["entries"][2]["entry_type"], 2);
  EXPECT_EQ(j["entries"][2]["size"], 0);
  // Neither a local file nor a record exists for /docs/q.
  EXPECT_EQ(j["entries"][2]["sync_status"], "not_synced");
}

TEST_F(FileRoutes, SearchOfBlanksAsksNothingAndRealSearchFindsFiles) {
  put_remote("/docs/report 1.txt", "r");
  put_remote("/other/report 2.txt", "r");
  upstream_.clear_requests();
  auto blank = call_json("POST", "/api/v1/search/r1", {{"query", "  \t"}});
  ASSERT_EQ(blank.status, 200u);
  // A query of blanks gets an ordinary empty answer, not an error.
  EXPECT_EQ(json::parse(blank.body)["total"], 0);
  EXPECT_TRUE(server_targets().empty());
  auto found = call_json("POST", "/api/v1/search/r1", {{"query", "report"}});
  ASSERT_EQ(found.status, 200u) << found.body;
  auto j = json::parse(found.body);
  // The file under /other matches the query too but lies outside the relationship's root.
  ASSERT_EQ(j["entries"].size(), 1u) << found.body;
  EXPECT_EQ(j["entries"][0]["path"], "/report 1.txt");
}

TEST_F(FileRoutes, SearchTwice401IsUpstreamRejected) {
  // The first 401 leads to one retry; the second is final. Hence two POSTs, and a 401 for the
  // caller, where a rename that fails the same way answers 502.
  upstream_.add_fault({{"path", "/files/search"}, {"unauthorized_next", 2}});
  auto r = call_json("POST", "/api/v1/search/r1", {{"query", "x"}});
  EXPECT_EQ(r.status, 401u) << r.body;
  EXPECT_EQ(json::parse(r.body)["category"], "upstream_rejected");
  EXPECT_EQ(server_targets("POST").size(), 2u);
}

// ---- content ----

TEST_F(FileRoutes, LocalRangeTableWithHeadersInOrder) {
  // Read through "root", whose server root is "/", so "docs" is part of the local path as well.
  write_local("docs/a.txt", hundred_bytes());
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    // An empty content_range stands for an answer without that header.
    std::string content_range, length, body;
  };
  const std::string all = hundred_bytes();
  // Of 100 bytes, "90-" and "-10" both mean 90 to 99. An end past the file is cut to 99, and a
  // suffix longer than the file covers all of it, still as a 206. A start at 100, a reversed pair,
  // a missing dash and a list of ranges give 416. Another unit, or "BYTES" in capitals, is ignored
  // and the whole file is sent.
  const Case cases[] = {
      {std::nullopt, 200, "", "100", all},
      {"bytes=0-0", 206, "bytes 0-0/100", "1", all.substr(0, 1)},
      {"bytes=90-", 206, "bytes 90-99/100", "10", all.substr(90)},
      {"bytes=-10", 206, "bytes 90-99/100", "10", all.substr(90)},
      {"bytes=-500", 206, "bytes 0-99/100", "100", all},
      {"bytes=0-999", 206, "bytes 0-99/100", "100", all},
      {"bytes=100-", 416, "bytes */100", "0", ""},
      {"bytes=5-2", 416, "bytes */100", "0", ""},
      {"bytes=5", 416, "bytes */100", "0", ""},
      {"bytes=0-5,10-15", 416, "bytes */100", "0", ""},
      {"items=0-5", 200, "", "100", all},
      {"BYTES=0-5", 200, "", "100", all},
  };
  upstream_.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("<none>"));
    std::vector<std::string> h;
    if (c.range) h.push_back("Range: " + *c.range);
    auto r = call("GET", "/api/v1/files/root/docs/a.txt", {}, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("content-length"), c.length);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-security-policy"), "sandbox");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r.header("x-fenndb-updated").empty());
    if (c.status == 416) {
      EXPECT_EQ(r.header("content-type"), "");
      EXPECT_EQ(r.header("x-fenndb-size"), "");
    } else {
      EXPECT_EQ(r.header("content-type"), "text/plain");
      EXPECT_EQ(r.header("x-fenndb-size"), "100");
    }
  }
  // With the file present locally, not one of the requests above went upstream.
  EXPECT_TRUE(server_targets().empty());

  auto names = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      std::string n = l.substr(0, l.find(':'));
      // Leaves out the connection header and the two whose values were checked above, so that the
      // lists below pin the order of the rest.
      if (n != "connection" && n != "content-security-policy" && n != "x-content-type-options") out.push_back(n);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(raw_head("/api/v1/files/root/docs/a.txt", {"Range: bytes=-500"})),
            (V{"content-type", "accept-ranges", "x-fenndb-size", "x-fenndb-updated", "content-range",
               "content-length"}));
  // A refused range has an order of its own: the update time comes last here, but before the range
  // in a 206.
  EXPECT_EQ(names(raw_head("/api/v1/files/root/docs/a.txt", {"Range: bytes=100-"})),
            (V{"accept-ranges", "content-range", "content-length", "x-fenndb-updated"}));
  EXPECT_EQ(names(raw_head("/api/v1/files/root/docs/a.txt")),
            (V{"content-type", "accept-ranges", "x-fenndb-size", "x-fenndb-updated", "content-length"}));
}

TEST_F(FileRoutes, SourceDecidesTheSideAndGuardsEveryMode) {
  // The same name on both sides with different text, so the body alone tells which side answered.
  write_local("a.txt", "local copy");
  put_remote("/docs/a.txt", "remote copy");
  put_remote("/docs/only-remote.txt", "remote only");
  upstream_.clear_requests();
  EXPECT_EQ(call("GET", "/api/v1/files/r1/a.txt").body, "local copy");
  // The value of source is matched without regard to case.
  EXPECT_EQ(call("GET", "/api/v1/files/r1/a.txt?source=Local").body, "local copy");
  EXPECT_TRUE(server_targets().empty());
  auto remote = call("GET", "/api/v1/files/r1/a.txt?source=remote");
  EXPECT_EQ(remote.body, "remote copy");
  // "remote copy" is 11 bytes long.
  EXPECT_EQ(remote.header("x-fenndb-size"), "11");
  EXPECT_EQ(remote.header("content-security-policy"), "sandbox");
  // Without a source, a file missing locally is fetched from the server; with source=local the
  // same file is a 404 instead.
  EXPECT_EQ(call("GET", "/api/v1/files/r1/only-remote.txt").body, "remote only");
  auto local_only = call("GET", "/api/v1/files/r1/only-remote.txt?source=local");
  EXPECT_EQ(local_only.status, 404u);
  EXPECT_EQ(local_only.body, R"({"category":"not_found","error":"not found: file not found locally"})");
  // The path check also covers the remote mode, where no local file is touched.
  EXPECT_EQ(call("GET", "/api/v1/files/r1/x/../../a.txt?source=remote").status, 403u);
  // Giving the parameter twice is an error; neither value wins.
  auto twice = call("GET", "/api/v1/files/r1/a.txt?source=local&source=remote");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;
}

TEST_F(FileRoutes, LocalDirectoryIsA500BeforeAnyHeader) {
  // On Linux a directory can be opened for reading and fails at the first read. That failure must
  // be found before a 200 head has gone out, since the status cannot be changed afterwards.
  fs::create_directories(local_ / "folder");
  auto r = call("GET", "/api/v1/files/r1/folder");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["error"], "server error: Is a directory (os error 21)");
}

TEST_F(FileRoutes, LocalFifoIsRefusedAtOnceAndTheApiStaysFree) {
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0600), 0);
  // More GETs than the blocking pool has threads: none may hold one.
  for (int i = 0; i < 6; ++i) {
    auto r = call("GET", "/api/v1/files/r1/pipe");
    ASSERT_EQ(r.status, 500u);
    EXPECT_EQ(json::parse(r.body)["error"], "server error: not a regular file");
  }
  // If the GETs above had left threads waiting on the pipe, this simple call could hang; it has to
  // answer within a second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/api/v1/status").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(FileRoutes, RemoteRangeAndErrorsPassThrough) {
  put_remote("/docs/a.txt", hundred_bytes());
  auto part = call("GET", "/api/v1/files/r1/a.txt?source=remote", {}, {"Range: bytes=10-19"});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.header("content-range"), "bytes 10-19/100");
  // The size header gives the whole file's 100 bytes, not the 10 of the part.
  EXPECT_EQ(part.header("x-fenndb-size"), "100");
  EXPECT_EQ(part.body, hundred_bytes().substr(10, 10));
  // The range goes to the server as the caller wrote it, so the API does not fetch the whole file
  // and cut it.
  auto forwarded = upstream_.requests().back()["headers"];
  EXPECT_NE(forwarded.dump().find("bytes=10-19"), std::string::npos);

  // Missing on both sides: the lookup falls through to the server, and its 404 becomes a 502 that
  // names the full server path.
  auto missing = call("GET", "/api/v1/files/r1/missing.txt");
  EXPECT_EQ(missing.status, 502u);
  EXPECT_EQ(missing.body, R"({"category":"bad_gateway","error":"bad gateway: server error: remote returned HTTP 404 )"
                          R"(Not Found for /docs/missing.txt"})");
  // A single 401 stays invisible to the caller, because the download is tried again.
  upstream_.add_fault({{"path", "/files/docs/a.txt"}, {"unauthorized_next", 1}});
  EXPECT_EQ(call("GET", "/api/v1/files/r1/a.txt?source=remote").body, hundred_bytes());
}

TEST_F(FileRoutes, StalledReaderPausesTheUpstreamTransferAndDisconnectEndsIt) {
  std::string big(48 << 20, 'z');
  put_remote("/docs/big.bin", big);
  // The counter is not tied to this fixture, so the test works with differences from its value at
  // the start.
  const uint64_t before = routes::TEST_remote_bytes_received();
  {
    Connection c(api_->port());
    // Set before the request, so that the kernel does not take in a large part of the body on the
    // reader's behalf.
    c.set_receive_buffer(16 * 1024);
    c.send(raw_request("GET", "/api/v1/files/r1/big.bin?source=remote", api_->host()));
    const std::string head = c.read_stream_until("\r\n\r\n");
    EXPECT_NE(head.find("\r\ncontent-length: " + std::to_string(big.size()) + "\r\n"), std::string::npos)
        << head.substr(0, 400);
    // Nobody reads: the transfer fills the small buffers and stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // Two samples 500 ms apart must be equal. The 800 ms before the first give the buffers time to
    // fill.
    const uint64_t a = routes::TEST_remote_bytes_received() - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t b = routes::TEST_remote_bytes_received() - before;
    EXPECT_EQ(a, b) << "the upstream transfer went on";
    // A quarter of 48 MiB is 12 MiB, room for buffers along the way but far less than the whole
    // body.
    EXPECT_LT(b, big.size() / 4);
    // Still counted as running: the transfer is paused, not finished or given up. Leaving this
    // block destroys the connection and so hangs up.
    EXPECT_EQ(routes::TEST_remote_transfers_running(), 1u);
  }
  // The reader went away: the transfer aborts instead of finishing.
  for (int i = 0; i < 500 && routes::TEST_remote_transfers_running() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(routes::TEST_remote_transfers_running(), 0u);
  // The count would equal the full size had the transfer run to its end after the reader left.
  EXPECT_LT(routes::TEST_remote_bytes_received() - before, big.size());
}

TEST_F(FileRoutes, LargeLocalAndRemoteBodiesArriveWhole) {
  std::string big;
  // Each round adds two characters, so 449,389 rounds make 898,778 bytes. The pattern repeats
  // after 70 rounds, or 140 bytes, so a lost or doubled block shows unless its length is a
  // multiple of 140.
  for (int i = 0; i < (3 << 20) / 7; ++i) big += "0123456"[i % 7] + std::to_string(i % 10);
  write_local("big.bin", big);
  put_remote("/docs/big.bin", big);
  auto local = call("GET", "/api/v1/files/r1/big.bin");
  EXPECT_EQ(local.body.size(), big.size());
  // Compared with == inside EXPECT_TRUE so that a failure does not print two bodies of this size.
  EXPECT_TRUE(local.body == big);
  auto remote = call("GET", "/api/v1/files/r1/big.bin?source=remote");
  EXPECT_TRUE(remote.body == big);
  // The suffix starts at 898,778 - 70,000 = 828,778, well inside the file.
  auto tail = call("GET", "/api/v1/files/r1/big.bin", {}, {"Range: bytes=-70000"});
  EXPECT_TRUE(tail.body == big.substr(big.size() - 70000));
}

// ---- upload, delete, rename ----

TEST_F(FileRoutes, UploadSendsTheBodyAndWrapsServerRefusals) {
  // Looks at the last request the upstream logged, so it has to be called straight after the
  // upload, before anything else is sent there.
  auto has_type = [&] {
    const json log = upstream_.requests();
    for (const auto& h : log.back()["headers"])
      if (remote::ascii_lower(h[0].get<std::string>()) == "content-type") return true;
    return false;
  };
  // The encoded backslash is decoded and then treated as a folder separator, so the file lands in
  // /docs/a.
  auto ok = call("PUT", "/api/v1/files/r1/a%5Cb.txt", "hello", {"Content-Type: text/plain"});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.body, R"({"message":"uploaded /docs/a/b.txt"})");
  EXPECT_TRUE(has_type());
  EXPECT_EQ(upstream_.authed("GET", "/files/docs/a/b.txt").body, "hello");
  EXPECT_FALSE(fs::exists(local_ / "a"));  // nothing local
  // Without a Content-Type (or with one that is not ASCII) none is sent.
  ASSERT_EQ(call("PUT", "/api/v1/files/r1/c.txt", "c").status, 200u);
  EXPECT_FALSE(has_type());
  ASSERT_EQ(call("PUT", "/api/v1/files/r1/d.txt", "d", {"Content-Type: text/\xC3\xBC"}).status, 200u);
  EXPECT_FALSE(has_type());

  // The upstream's 413 comes back as a 502 with its status and message in the text, unlike the
  // API's own 413 further down.
  upstream_.add_fault({{"method", "PUT"}, {"path", "/files/docs/a.txt"}, {"status", 413},
                       {"body", R"({"error":"too large"})"}});
  auto refused = call("PUT", "/api/v1/files/r1/a.txt", "x");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(refused.body, R"({"category":"bad_gateway","error":"bad gateway: upstream rejected (HTTP 413): )"
                          R"(engine refused /docs/a.txt: too large"})");
  upstream_.clear_requests();
  // One byte over 2 MiB is refused by the API itself, and no PUT reaches the upstream. Exactly
  // 2,097,152 bytes still pass, as the last upload shows.
  auto too_big = call("PUT", "/api/v1/files/r1/big.bin", std::string(2'097'153, 'x'));
  EXPECT_EQ(too_big.status, 413u);
  EXPECT_TRUE(server_targets("PUT").empty());
  EXPECT_EQ(call("PUT", "/api/v1/files/r1/a/../b", "x").status, 403u);
  EXPECT_TRUE(server_targets("PUT").empty());
  EXPECT_EQ(call("PUT", "/api/v1/files/r1/max.bin", std::string(2'097'152, 'y')).status, 200u);
}

TEST_F(FileRoutes, UploadIsSentOnceAfterA401) {
  upstream_.add_fault({{"method", "PUT"}, {"path", "/files/docs/a.txt"}, {"unauthorized_next", 1}});
  upstream_.clear_requests();
  auto r = call("PUT", "/api/v1/files/r1/a.txt", "x");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(json::parse(r.body)["category"], "bad_gateway");
  // Unlike downloads, searches and renames, an upload is not repeated after a 401: one PUT, then
  // the error.
  EXPECT_EQ(server_targets("PUT").size(), 1u);
}

TEST_F(FileRoutes, DeleteAndRenameReachTheEncodedServerPaths) {
  // A bare "#" would start a fragment and cut the URL short, so it must travel as %23, while
  // messages show the name decoded.
  put_remote("/docs/Invoice #12.pdf", "pdf");
  auto del = call("DELETE", "/api/v1/files/r1/Invoice%20%2312.pdf");
  ASSERT_EQ(del.status, 200u) << del.body;
  EXPECT_EQ(del.body, R"({"message":"deleted /docs/Invoice #12.pdf"})");
  EXPECT_EQ(server_targets("DELETE").back(), "DELETE /files/docs/Invoice%20%2312.pdf");
  // Deleting again is not treated as success: the server's 404 is reported as a 502.
  auto gone = call("DELETE", "/api/v1/files/r1/Invoice%20%2312.pdf");
  EXPECT_EQ(gone.status, 502u);
  EXPECT_EQ(json::parse(gone.body)["error"],
            "bad gateway: server error: remote returned HTTP 404 Not Found for DELETE /docs/Invoice #12.pdf");

  put_remote("/a/b c.txt", "bc");
  // Rename takes paths from the server's root, not the relationship's: under "r1" this still means
  // /a/b c.txt, not a file in /docs. Backslashes become slashes and a missing leading slash is
  // added, yet the answer echoes both names as they were sent.
  auto ren = call_json("POST", "/api/v1/files/r1/rename", {{"from", "a\\b c.txt"}, {"to", "/a/d.txt"}});
  ASSERT_EQ(ren.status, 200u) << ren.body;
  EXPECT_EQ(ren.body, R"({"from":"a\\b c.txt","renamed":true,"to":"/a/d.txt"})");
  EXPECT_EQ(server_targets("PATCH").back(), "PATCH /files/a/b%20c.txt");
  EXPECT_EQ(upstream_.authed("GET", "/files/a/d.txt").body, "bc");
  upstream_.clear_requests();
  // The ".." is tried in the source, in the target, and in the target behind a backslash; each
  // must be refused before a request goes out.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"docs/../auth", "x"}, {"/a/d.txt", "/docs/../../etc/x"}, {"/a/d.txt", "..\\up.txt"}}) {
    SCOPED_TRACE(from + " -> " + to);
    auto r = call_json("POST", "/api/v1/files/r1/rename", {{"from", from}, {"to", to}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, R"({"category":"forbidden","error":"forbidden: path traversal denied"})");
  }
  EXPECT_TRUE(server_targets().empty());
  // No path is given, so the fault is not tied to one file. The rename is tried twice and then
  // fails with a message naming both paths.
  upstream_.add_fault({{"method", "PATCH"}, {"unauthorized_next", 2}});
  auto twice = call_json("POST", "/api/v1/files/r1/rename", {{"from", "/docs/a.txt"}, {"to", "/docs/b.txt"}});
  EXPECT_EQ(twice.status, 502u);
  EXPECT_EQ(json::parse(twice.body)["error"], "bad gateway: server error: remote returned HTTP 401 Unauthorized "
                                              "for rename /docs/a.txt to /docs/b.txt");
  EXPECT_EQ(server_targets("PATCH").size(), 2u);
}

TEST_F(FileRoutes, RootFilesNamedLikeActionsAndOddNamesRoundTrip) {
  // "open" and "rename" are also the last segments of POST routes. PUT, GET and DELETE on files
  // with those names in the root must still reach the files.
  for (std::string name : {"open", "copy", "rename", "a b#c%d\xC3\xBC.txt"}) {
    SCOPED_TRACE(name);
    std::string encoded;
    // Works byte by byte, so the two-byte "ü" becomes %C3%BC. The unsigned type matters: a
    // negative char must not be passed to isalnum.
    for (unsigned char ch : name) {
      if (std::isalnum(ch) || ch == '.' || ch == '-') encoded += static_cast<char>(ch);
      else encoded += fmt::format("%{:02X}", ch);
    }
    const std::string target = "/api/v1/files/r1/" + encoded;
    auto put = call("PUT", target, "content of " + name);
    ASSERT_EQ(put.status, 200u) << put.body;
    EXPECT_EQ(upstream_.authed("GET", "/files/docs/" + remote::encode_url_path(name)).body, "content of " + name);
    auto get = call("GET", target + "?source=remote");
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, "content of " + name);
    auto del = call("DELETE", target);
    EXPECT_EQ(del.status, 200u) << del.body;
    // The upload left no local copy, so this GET falls through to the server, where the file is
    // now gone.
    EXPECT_EQ(call("GET", target).status, 502u);
  }
}

// ---- open locally ----

TEST_F(FileRoutes, OpenLocallyGuardsAndNeedsTheLocalFileOnly) {
  write_local("docs/here.txt", "h");
  auto bad = call_json("POST", "/api/v1/files/r1/open", {{"path", "docs/../../x"}});
  EXPECT_EQ(bad.status, 403u);
  EXPECT_EQ(bad.body, R"({"category":"forbidden","error":"forbidden: path traversal denied"})");
  auto missing = call_json("POST", "/api/v1/files/r1/open", {{"path", "docs/missing.txt"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body,
            R"({"category":"not_found","error":"not found: file not found locally: docs/missing.txt"})");
  // Neither refusal got as far as the launcher.
  EXPECT_TRUE(fake_->opened.empty());

  // The connection goes; local files still open.
  ASSERT_TRUE(client::update_config(*state_.config, [](records::ClientConfig& c) -> client::ClientResult<void> {
    c.connections.clear();
    return {};
  }));
  auto ok = call_json("POST", "/api/v1/files/r1/open", {{"path", "docs/here.txt"}});
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // The launcher gets the resolved path, so the expected value is resolved as well; it would
  // differ if the temporary folder lay behind a symbolic link.
  const std::string want = fs::canonical(local_ / "docs" / "here.txt").string();
  EXPECT_EQ(ok.body, json({{"message", "opened " + want}}).dump());
  EXPECT_EQ(fake_->opened, std::vector<std::string>{want});
  EXPECT_EQ(call_json("POST", "/api/v1/files/r1/open", {{"path", "docs/missing.txt"}}).status, 404u);
  // Confirms that the connection is really gone: browsing needs it and fails, while opening a
  // local file worked.
  EXPECT_EQ(call("GET", "/api/v1/browse/r1").body,
            R"({"category":"not_found","error":"not found: connection not found: c1"})");

  fake_->open_result = std::string("Launcher xdg-open failed with exit status 1");
  // A folder passes the existence check as well, so this call gets to the launcher and meets its
  // failure.
  auto failed = call_json("POST", "/api/v1/files/r1/open", {{"path", "docs"}});
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(json::parse(failed.body)["error"],
            "server error: failed to open: Launcher xdg-open failed with exit status 1");
}

TEST_F(FileRoutes, RoutesLogTheirEventsAndNoKeyOrToken) {
  // Lowered before the capture starts, so that debug messages are also collected for the search
  // for secrets below.
  ASSERT_TRUE(log::set_filter("debug"));
  log::TEST_Capture capture;
  put_remote("/docs/a.txt", "a");
  write_local("l.txt", "l");
  // One 401 during the browse makes the token be dropped and fetched again, which produces the
  // invalidation message checked below.
  upstream_.add_fault({{"path", "/files/docs/"}, {"exact", true}, {"unauthorized_next", 1}});
  (void)call("GET", "/api/v1/browse/r1");
  (void)call("GET", "/api/v1/files/r1/a.txt");
  (void)call("GET", "/api/v1/files/r1/l.txt");
  (void)call("PUT", "/api/v1/files/r1/b.txt", "b");
  (void)call("DELETE", "/api/v1/files/r1/b.txt");
  ASSERT_TRUE(log::set_filter("info"));
  constexpr std::string_view kTarget = "fenndb_client_lib::api::routes::files";
  // Exactly one match each: the retry inside the browse must not log the event a second time.
  EXPECT_EQ(capture.matching(R"(browsing "r1" (remote: "/docs/"))", kTarget).size(), 1u);
  EXPECT_EQ(capture.matching(R"(serving remote file: "/docs/a.txt")", kTarget).size(), 1u);
  // Local files are logged under their resolved path, remote ones under their server path.
  EXPECT_EQ(capture.matching("serving local file: \"" + fs::canonical(local_ / "l.txt").string() + "\"", kTarget).size(), 1u);
  EXPECT_EQ(capture.matching(R"(uploading to remote: "/docs/b.txt")", kTarget).size(), 1u);
  EXPECT_EQ(capture.matching(R"(deleting from remote: "/docs/b.txt")", kTarget).size(), 1u);
  EXPECT_EQ(capture.matching("401 from engine, invalidating JWT").size(), 1u);
  // A name holding a line break and an escape stays on its own line.
  (void)call("GET", "/api/v1/files/r1/x%0Ainfo%20forged%1B%5B2J");
  EXPECT_EQ(capture.matching(R"(serving remote file: "/docs/x\ninfo forged\u{1b}[2J")", kTarget).size(), 1u);
  std::vector<std::string> tokens;
  // Each header is a name and value pair; dropping the 7 characters of "Bearer " leaves the bare
  // token.
  for (const auto& t : upstream_.requests())
    for (const auto& h : t["headers"])
      if (h[0] == "Authorization" || h[0] == "authorization") tokens.push_back(h[1].get<std::string>().substr(7));
  // With no tokens collected, the loop below would pass without checking any.
  ASSERT_FALSE(tokens.empty());
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.message.find(upstream_.api_key()), std::string::npos) << rec.message;
    for (const auto& t : tokens) EXPECT_EQ(rec.message.find(t), std::string::npos) << rec.message;
  }
}

}  // namespace
}  // namespace fenndb::api::test
