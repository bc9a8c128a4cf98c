// The whole update, end to end: the built client copied into a folder whose
// name holds a blank and a quote, serving on a chosen port with its own
// configuration and database; the test server as the update service,
// offering a copy with bytes appended (an ELF runs unchanged) under a
// manifest signed with a key made here.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "app/api_call.h"
#include "app/client_process.h"
#include "update_fixtures.h"
#include "test_util/free_port.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"
#include "test_util/update_signer.h"
#include "update/file_digest.h"
#include "update/relauncher.h"

namespace fenndb::update {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::verb;
using nlohmann::json;

// Every process whose executable lies in `folder` (the old, the relauncher,
// the new one).
std::vector<pid_t> processes_in(const fs::path& folder) {
  // Walks /proc and compares the target of each process's exe link with the folder. If /proc
  // cannot be opened, the error code ends the loop at once and the result is empty.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names: "1234" passes, "self" and "meminfo" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read, and the links of some others are not
    // readable. Either way the entry is skipped rather than failing the test.
    std::error_code gone;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", gone);
    // The added slash keeps out a sibling folder whose name merely begins the same way. A prefix
    // is compared, not one file name, so a process still counts after its executable was renamed
    // within the folder; Linux then shows the new path.
    if (!gone && exe.string().starts_with(folder.string() + "/")) out.push_back(std::stoi(name));
  }
  return out;
}

class UpdateCycle : public ::testing::Test {
 protected:
  void TearDown() override {
    // Nothing started here outlives the test.
    for (pid_t pid : processes_in(folder_)) ::kill(pid, SIGKILL);
    // SIGKILL takes effect asynchronously, and the temporary folder is removed after TearDown, so
    // the processes should be gone from it first.
    testing::eventually([&] { return processes_in(folder_).empty(); }, std::chrono::seconds(10));
  }

  fenndb::test::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  const fs::path folder_ = dir_.path() / "Fenn client's folder";
};

TEST_F(UpdateCycle, ChecksAppliesRelaunchesOnTheSamePortAndCleansUp) {
  fs::create_directories(folder_);
  const fs::path exe = folder_ / "fenndb-client";
  testing::install_client(exe);
  const fs::path service_dir = dir_.path() / "service";
  fs::create_directories(service_dir);
  const fs::path offered = service_dir / "fenndb-client-0.1.4";
  // A real copy, not a hard link: the append below would otherwise write into the installed client
  // as well, and perhaps into the built one behind it.
  fs::copy_file(exe, offered);
  // The temporary stream closes at the end of this statement, so the 21 added bytes are on disk
  // before the size and digest are taken.
  std::ofstream(offered, std::ios::binary | std::ios::app) << "\nfenndb-client 0.1.4\n";
  const uint64_t new_size = fs::file_size(offered);
  const std::string new_sha = *file_sha256_hex(offered);
  testing::UpdateSigner signer;
  json manifest = testing::UpdateSigner::manifest("0.1.4", "fenndb-client-0.1.4", new_sha, new_size);
  // A digest in upper case matches too.
  auto& digest = manifest["platforms"][std::string(records::kPlatformKey)]["sha256"].get_ref<std::string&>();
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testing::write_file(service_dir / "version.json", signer.version_answer("0.1.4", manifest).dump());
  auto service_server = testing::update_service(service_dir);
  const fenndb::testing::TestServer& service = *service_server;

  const fs::path home = dir_.path() / "home";
  fs::create_directories(home / "data");
  fs::create_directories(dir_.path() / "synced");
  // A fixed port rather than 0, because the calls below must reach the old process and later its
  // successor at the same address.
  const uint16_t port = fenndb::test::free_port();
  app::testing::ClientProcess old(
      home, "old",
      {"start", "--headless", "--port", std::to_string(port), "--config", (home / "config.yaml").string(),
       "--database", (home / "data" / "state.fenndb").string()},
      {"FENNDB_UPDATE_ENDPOINT=" + service.base_url(), "FENNDB_TEST_PUBLIC_KEY=" + signer.env_value()}, exe.string());
  ASSERT_EQ(old.listening_port(), port) << old.out();

  auto call = [port](verb method, const std::string& target, const std::string& body = {}) {
    return app::testing::api_call(port, method, "/api/v1" + target, body);
  };
  // The connection and the sync entry exist only to be found again later: they are stored by the
  // old process and looked up in the new one.
  auto connection = call(verb::post, "/connections",
                         R"({"name":"home","url":"http://127.0.0.1:1","auth_type":"none","api_key":null,)"
                         R"("share_base_url":null})");
  ASSERT_EQ(connection.status / 100, 2) << connection.body;
  const json rel = {{"name", "docs"},
                    {"remote_connection_id", json::parse(connection.body)["id"]},
                    {"remote_path", "/docs/"},
                    {"local_path", (dir_.path() / "synced").string()},
                    {"direction", "pull_only"},
                    {"filter", nullptr},
                    {"delete_propagation", nullptr}};
  auto created = call(verb::post, "/sync", rel.dump());
  ASSERT_EQ(created.status / 100, 2) << created.body;

  auto checked = call(verb::post, "/update/check");
  ASSERT_EQ(checked.status, 200);
  const json status = json::parse(checked.body);
  ASSERT_EQ(status["available"], true) << checked.body;
  EXPECT_EQ(status["latest_version"], "0.1.4");

  auto applied = call(verb::post, "/update/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  std::vector<json> events;
  for (const std::string& line : app::testing::lines(applied.body)) events.push_back(json::parse(line));
  // Five is the least that holds the first download event and the four final ones without overlap:
  // with n = 5, events[n - 4] is events[1].
  ASSERT_GE(events.size(), 5u) << applied.body;
  EXPECT_EQ(events.front(), (json{{"phase", "downloading"}, {"bytes", 0}, {"total", new_size}}));
  const size_t n = events.size();
  EXPECT_EQ(events[n - 4], (json{{"phase", "downloading"}, {"bytes", new_size}, {"total", new_size}}));
  EXPECT_EQ(events[n - 3], (json{{"phase", "verifying"}}));
  EXPECT_EQ(events[n - 2], (json{{"phase", "staging"}}));
  EXPECT_EQ(events[n - 1], (json{{"phase", "complete"}}));

  // The old process goes through its shutdown sequence.
  EXPECT_EQ(old.wait(std::chrono::seconds(30)), 0) << old.out();
  const std::string log = old.out();
  // Each line is looked for on its own; their order in the log is not checked.
  for (const char* line : {"update applied — exiting to let relauncher swap in new binary",
                           "stopping all sync runners...", "shutting down local state database..."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // A new process from the same path, on the same port, with the same state.
  ASSERT_TRUE(testing::eventually([&] { return call(verb::get, "/status").status == 200; }, std::chrono::seconds(60)));
  auto listed = call(verb::get, "/sync");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"docs\""), std::string::npos) << listed.body;
  // The installed path now holds the offered bytes. The digest is compared in its original form,
  // not the upper-case one from the manifest.
  EXPECT_EQ(file_sha256_hex(exe).value_or(""), new_sha);
  // Looked at once, without polling: both leftovers must be gone by the time the new process has
  // answered the calls above.
  EXPECT_FALSE(fs::exists(replaced_path(exe)));
  EXPECT_FALSE(fs::exists(folder_ / std::string(kStagedExeName)));
  // The relauncher ends once it started the new process.
  ASSERT_TRUE(testing::eventually([&] { return processes_in(folder_).size() == 1; }, std::chrono::seconds(10)));
  EXPECT_NE(processes_in(folder_).at(0), old.pid());

  // The new process is not a child held by `old`, so it is asked to stop through its own API.
  EXPECT_EQ(call(verb::post, "/shutdown", "{}").status, 200);
  EXPECT_TRUE(testing::eventually([&] { return processes_in(folder_).empty(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace fenndb::update
