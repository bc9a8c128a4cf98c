// The update routes of the real executable, copied into a folder of its own
// (a download is staged beside the running executable), against the test
// server as the update service. Every apply here fails, so the client runs
// on; the successful one is the whole cycle (update_cycle_test.cc).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/client_process.h"
#include "update_fixtures.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"
#include "test_util/update_signer.h"
#include "update/relauncher.h"

namespace fenndb::update {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string content_type, cache_control, accel_buffering;
  std::string body;
};

// One request on a fresh connection, read to its end (a stream included).
Answer send_request(uint16_t port, http::verb method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Each call has its own io_context and socket and uses blocking calls, so several threads can
  // send requests at the same time.
  boost::asio::io_context io;
  boost::beast::tcp_stream s(io);
  s.expires_after(std::chrono::seconds(60));
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  // Sets the Content-Length of the empty body, which a POST needs so the server knows that nothing
  // follows.
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default size cap, since the length of a progress stream is not known in
  // advance.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  http::read(s, buf, parser, ec);
  const auto& res = parser.get();
  auto field = [&](http::field f) { return std::string(res[f]); };
  return {static_cast<int>(res.result_int()), field(http::field::content_type), field(http::field::cache_control),
          std::string(res["X-Accel-Buffering"]), res.body()};
}

std::vector<json> progress_lines(const std::string& body) {
  std::vector<json> out;
  // `start` sits just past the last line feed seen. For "{}\n{}\n" it goes 0, 3, 6 and ends at the
  // body's size; text after the final line feed would leave it short of that, which the check
  // below reports.
  size_t start = 0;
  for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(json::parse(body.substr(start, end - start)));
  }
  EXPECT_EQ(start, body.size()) << "a last line without its line feed";
  return out;
}

// One client for the suite: plain service A, and B sending chunked answers
// (reached through a redirect from A).
struct Rig {
  // Later members are built from earlier ones, and destruction runs in reverse: the client stops
  // first, then the two services, and the folder they all use goes last.
  fenndb::test::TempDir dir;
  fs::path folder = dir.path() / "bin folder 'x'";
  fs::path exe = folder / "fenndb-client";
  fs::path staged = folder / std::string(kStagedExeName);
  fs::path service_dir = dir.path() / "service";
  testing::UpdateSigner signer;
  std::unique_ptr<fenndb::testing::TestServer> plain, chunked;
  std::unique_ptr<app::testing::ClientProcess> client;
  // Stays 0 when the client never reported a port; SetUp relies on that.
  uint16_t port = 0;
};

// Shares one running client among the tests, because starting it is costly. SetUp resets what the
// services hold, but the result of the client's last check carries over from test to test, so a
// test that depends on an offer, or on there being none, runs a check of its own.
class UpdateRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig();
    fs::create_directories(rig_->folder);
    fs::create_directories(rig_->service_dir);
    testing::install_client(rig_->exe);
    // Both services must be up before the client starts, as the address of the plain one goes into
    // its environment. They serve the same folder and differ only in how downloads are sent.
    rig_->plain = testing::update_service(rig_->service_dir);
    rig_->chunked = testing::update_service(rig_->service_dir, /*chunked=*/true);
    fs::create_directories(rig_->dir.path() / "home");
    rig_->client = std::make_unique<app::testing::ClientProcess>(
        rig_->dir.path() / "home", "client",
        std::vector<std::string>{"start", "--headless", "--port", "0", "--config",
                                 (rig_->dir.path() / "home" / "config.yaml").string(), "--database",
                                 (rig_->dir.path() / "home" / "state.fenndb").string()},
        std::vector<std::string>{"FENNDB_UPDATE_ENDPOINT=" + rig_->plain->base_url(),
                                 "FENNDB_TEST_PUBLIC_KEY=" + rig_->signer.env_value()},
        rig_->exe.string());
    // Port 0 lets the system choose, and the client reports the result. A failed start is only
    // noted here; each test then fails in SetUp with the client's output.
    auto port = rig_->client->listening_port();
    if (port) rig_->port = *port;
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(rig_->port, 0) << rig_->client->out();
    std::filesystem::remove(rig_->service_dir / "version.json");
    rig_->plain->clear_faults();
    rig_->plain->clear_requests();
  }

  static Answer call(http::verb method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send_request(rig_->port, method, "/api/v1" + target, std::move(headers));
  }
  // Offers `manifest` (signed) and lets the client's check find it.
  static void offer(const json& manifest) {
    // 0.1.4 is above the running 0.1.3, so the check reports it as available whatever the manifest
    // says about the file. That is how a manifest meant to fail gets as far as apply.
    testing::write_file(rig_->service_dir / "version.json", rig_->signer.version_answer("0.1.4", manifest).dump());
    // A failed assertion in here returns from offer alone, not from the calling test.
    Answer checked = call(http::verb::post, "/update/check");
    ASSERT_EQ(checked.status, 200);
    ASSERT_EQ(json::parse(checked.body)["available"], true) << checked.body;
  }
  static json manifest_for(std::string_view file, std::string_view bytes) {
    return testing::UpdateSigner::manifest("0.1.4", file, bytes);
  }

  static Rig* rig_;
};
Rig* UpdateRoutes::rig_ = nullptr;

TEST_F(UpdateRoutes, StatusAsksTheServiceNothing) {
  Answer a = call(http::verb::get, "/update/status");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  const json s = json::parse(a.body);
  EXPECT_EQ(s["current_version"], "0.1.3");
  EXPECT_EQ(s["platform"], std::string(records::kPlatformKey));
  EXPECT_TRUE(rig_->plain->requests().empty());
}

TEST_F(UpdateRoutes, ApplyWithoutAnOfferIsRefused) {
  // Replaces whatever an earlier test's check found, since SetUp removed version.json.
  ASSERT_EQ(call(http::verb::post, "/update/check").status, 200);  // 404: no update
  Answer a = call(http::verb::post, "/update/apply");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "no update available");
}

TEST_F(UpdateRoutes, AFailedApplyEndsItsStreamWithTheErrorAndTheClientRunsOn) {
  const std::string bytes = "the new client";
  testing::write_file(rig_->service_dir / "served", bytes);
  json wrong_digest = manifest_for("served", bytes);
  // Name and size are right and only the digest is wrong, so the download completes and the
  // failure comes at verification.
  wrong_digest["platforms"][std::string(records::kPlatformKey)]["sha256"] = testing::sha256_hex("other bytes");
  json other_platform = manifest_for("served", bytes);
  // Moves the entry to another platform's key: the manifest is validly signed but has nothing for
  // this client.
  other_platform["platforms"] = {{"plan9-mips", other_platform["platforms"][std::string(records::kPlatformKey)]}};
  const std::string key(records::kPlatformKey);
  const std::string download = rig_->plain->base_url() + "/downloads/";
  struct Case {
    const char* name;
    json manifest;
    std::vector<std::string> phases;  // before the error, repeats as one
    std::string error;
    bool chunked = false;
    bool planted = false;  // a link stands at the staged path
  };
  // The rows fail at different depths. The two about the signed envelope stop before any request,
  // "404" and "planted link" stop before the first progress event, and the digest rows go through
  // downloading and verifying.
  const Case cases[] = {
      {"404", manifest_for("missing", bytes), {}, "download " + download + "missing -> " + rig_->staged.string()},
      {"wrong digest", wrong_digest, {"downloading", "verifying"},
       "sha256 verify failed for " + rig_->staged.string()},
      {"no Content-Length", wrong_digest, {"downloading", "verifying"},
       "sha256 verify failed for " + rig_->staged.string(), true},
      {"unsafe name", manifest_for("../x", bytes), {}, "signed envelope has an unsafe file name for platform " + key},
      {"planted link", wrong_digest, {}, "download " + download + "served -> " + rig_->staged.string(), false, true},
      {"no entry", other_platform, {}, "signed envelope has no entry for platform " + key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A digest row leaves its file here for the next one. For a link this removes the link itself,
    // not its target.
    std::filesystem::remove(rig_->staged);
    const fs::path victim = rig_->dir.path() / "victim";
    testing::write_file(victim, "kept");
    // If the download were written through the link, it would replace the victim's "kept" with the
    // 14 bytes served.
    if (c.planted) fs::create_symlink(victim, rig_->staged);
    rig_->plain->clear_faults();
    // The client's endpoint is fixed at its start, so the second service can only be reached by
    // sending it on from the first.
    if (c.chunked) {
      // Through a redirect to the chunked service.
      rig_->plain->add_fault({{"path", "/downloads/served"},
                              {"redirect", "location"},
                              {"location", rig_->chunked->base_url() + "/downloads/served"}});
    }
    offer(c.manifest);
    // The offer itself caused a version request. Clearing it leaves only what apply asks for,
    // which the check for an empty list below depends on.
    rig_->plain->clear_requests();
    Answer a = call(http::verb::post, "/update/apply");
    // The status is 200 even though the update fails: it goes out with the stream's headers, and
    // the failure follows as the last line.
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/x-ndjson");
    EXPECT_EQ(a.cache_control, "no-cache");
    EXPECT_EQ(a.accel_buffering, "no");
    const std::vector<json> lines = progress_lines(a.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (json{{"phase", "error"}, {"message", c.error}}));
    std::vector<std::string> phases;
    // Leaves out the final error line and folds repeats: downloading, downloading, verifying,
    // error becomes downloading, verifying.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (phases.empty() || phases.back() != lines[i]["phase"]) phases.push_back(lines[i]["phase"]);
      if (lines[i]["phase"] == "downloading") {
        // Without a Content-Length the size is unknown and reported as 0; otherwise it is the 14
        // bytes of the file.
        EXPECT_EQ(lines[i]["total"], c.chunked ? 0 : bytes.size()) << lines[i];
      }
    }
    EXPECT_EQ(phases, c.phases);
    if (!c.phases.empty()) {
      EXPECT_EQ(lines.front()["bytes"], 0);
      // Counted from the end: error is last, verifying before it, and third from last is the final
      // download event, which must have reached all 14 bytes.
      EXPECT_EQ(lines[lines.size() - 3]["bytes"], bytes.size());
      // Left behind, never executable.
      struct stat st {};
      ASSERT_EQ(::stat(rig_->staged.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else if (c.planted) {
      EXPECT_EQ(app::testing::slurp(victim), "kept");
    } else {
      EXPECT_FALSE(fs::exists(rig_->staged));
    }
    // An envelope that is refused must not lead to any download.
    if (c.error.starts_with("signed envelope")) EXPECT_TRUE(rig_->plain->requests().empty());
    EXPECT_EQ(call(http::verb::get, "/status").status, 200);
  }
  // The running executable is as it was.
  const fs::path built = app::testing::client_binary();
  // Installing made a hard link or a copy. A link is still the same file as the built one unless
  // something was renamed over it; a copy is compared by content.
  EXPECT_TRUE(fs::equivalent(rig_->exe, built) || app::testing::slurp(rig_->exe) == app::testing::slurp(built));
}

TEST_F(UpdateRoutes, ASecondApplyWhileOneRunsIsRefused) {
  offer(manifest_for("slow", "x"));
  // Holds the first apply open for two seconds, time enough for the second to arrive while it
  // runs.
  rig_->plain->add_fault({{"path", "/downloads/slow"}, {"delay_ms", 2000}});
  // After this, the first request logged must be the download, so a non-empty list shows that
  // apply is under way.
  rig_->plain->clear_requests();
  // If an assertion below returns early, the future's destructor still waits for this call, so it
  // cannot run on into the next test.
  auto first = std::async(std::launch::async, [] { return call(http::verb::post, "/update/apply"); });
  // Under way once the service has its download request.
  ASSERT_TRUE(testing::eventually([] { return !rig_->plain->requests().empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(rig_->plain->requests()[0]["target"], "/downloads/slow");
  Answer second = call(http::verb::post, "/update/apply");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "update already in progress");
  const std::vector<json> lines = progress_lines(first.get().body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["phase"], "error");  // "slow" is not served
}

TEST_F(UpdateRoutes, ACrossSitePostIsForbidden) {
  // With a valid offer in place, the refusal cannot be the 409 given when there is no update.
  offer(manifest_for("served", "x"));
  rig_->plain->clear_requests();
  Answer a = call(http::verb::post, "/update/apply", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(rig_->plain->requests().empty());
}

// A shutdown does not wait for the update service: the check under way is
// abandoned (it would run to its 10 s limit).
TEST(UpdateShutdown, DoesNotWaitForACheckUnderWay) {
  // Has its own client and service, since it shuts the client down and the shared one must keep
  // running.
  fenndb::test::TempDir dir;
  auto service = testing::update_service(dir.path());
  service->add_fault({{"path", "/api/version"}, {"delay_ms", 12000}});
  app::testing::ClientProcess client(
      dir.path(), "client",
      {"start", "--headless", "--port", "0", "--config", (dir.path() / "config.yaml").string(), "--database",
       (dir.path() / "state.fenndb").string()},
      {"FENNDB_UPDATE_ENDPOINT=" + service->base_url()});
  auto port = client.listening_port();
  ASSERT_TRUE(port) << client.out();
  // Nothing here requests a check: the client makes one by itself after starting, and its arrival
  // at the service shows that it is under way.
  ASSERT_TRUE(testing::eventually([&] { return !service->requests().empty(); }, std::chrono::seconds(20)));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(send_request(*port, http::verb::post, "/api/v1/shutdown").status, 200);
  EXPECT_EQ(client.wait(std::chrono::seconds(30)), 0) << client.out();
  // The check began shortly before `asked`, so waiting it out would take close to 10 s. Six
  // seconds tells the two apart and leaves room for an ordinary shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6)) << client.out();
}

}  // namespace
}  // namespace fenndb::update
