// The test server as an update service (--update-dir): the version answer,
// downloads, their refusals, the chunked switch, and fault rules on them.
#include <gtest/gtest.h>

#include <fstream>

#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb {
namespace {

using testing::HttpReply;
using testing::TestServer;

// Only the extra arguments are set; every other option keeps its default.
testing::TestServerOptions update_dir_options(std::vector<std::string> args) {
  testing::TestServerOptions o;
  o.extra_args = std::move(args);
  return o;
}

void put_update_file(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a request can ask for it.
  std::ofstream(path, std::ios::binary) << bytes;
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // Must stay declared before server_: the server's arguments read its path, and reverse
  // destruction ends the server before the directory.
  fenndb::test::TempDir dir_;
  TestServer server_{update_dir_options({"--update-dir", dir_.path().string()})};
};

TEST_F(UpdateServiceTest, VersionAndDownloadsWithoutCredentials) {
  // No version.json exists yet. This request is also entry 0 of the request log, so the one
  // checked below is entry 1.
  EXPECT_EQ(server_.request("GET", "/api/version?os=linux&arch=x86_64").status, 404);
  put_update_file(dir_.path() / "version.json", R"({"version":"0.2.0"})");
  put_update_file(dir_.path() / "client-0.2.0", "binary bytes");
  HttpReply v = server_.request("GET", "/api/version?os=linux&arch=x86_64");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.header("Content-Type"), "application/json");
  EXPECT_EQ(v.body, R"({"version":"0.2.0"})");
  HttpReply d = server_.request("GET", "/downloads/client-0.2.0");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "binary bytes");
  // "binary bytes" is 6 + 1 + 5 = 12 bytes.
  EXPECT_EQ(d.header("Content-Length"), "12");
  // An empty name, a nested one, the parent, an escaped "../version.json" that shows its slash
  // only after decoding, and a plain absent file.
  for (const char* bad : {"/downloads/", "/downloads/a/b", "/downloads/..", "/downloads/%2e%2e%2fversion.json",
                          "/downloads/missing"}) {
    EXPECT_EQ(server_.request("GET", bad).status, 404) << bad;
  }
  // The query stays in the request log; fault rules apply as anywhere.
  EXPECT_EQ(server_.requests()[1]["target"], "/api/version?os=linux&arch=x86_64");
  // The single use is spent on the next request, so the one after it gets version.json again.
  server_.add_fault({{"path", "/api/version"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(server_.request("GET", "/api/version").status, 500);
  EXPECT_EQ(server_.request("GET", "/api/version").status, 200);
}

TEST(UpdateServiceChunked, DownloadsWithoutALength) {
  fenndb::test::TempDir dir;
  put_update_file(dir.path() / "f", "chunked bytes");
  TestServer server(update_dir_options({"--update-dir", dir.path().string(), "--update-chunked"}));
  HttpReply d = server.request("GET", "/downloads/f");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "chunked bytes");
  // nullopt means the header is absent, not empty; HTTP does not allow a length beside chunked
  // encoding.
  EXPECT_EQ(d.header("Content-Length"), std::nullopt);
  EXPECT_EQ(d.header("Transfer-Encoding"), "chunked");
}

}  // namespace
}  // namespace fenndb
