/*
 * Tests how a starting client gets the lock file beside its database, either freely or by taking
 * it over from a holder through the HTTP shutdown route. Each test works in its own temporary
 * folder and compares the lock result with the exact text written to a message stream. Port 1
 * stands for a holder with no API to answer. For a holder that does answer, FakeInstance takes the
 * lock and serves the route itself, so takeover runs inside one process.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/server.h"
#include "test_util/temp_dir.h"

namespace fenndb::app {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// The 300 ms is the length of one phase. The delays in the takeover cases depend on it: 50 ms must
// fall inside the first phase and 450 ms between the first and the end of the second, at 600 ms.
const TakeoverTiming kFast{std::chrono::milliseconds(1000), std::chrono::milliseconds(300),
                           std::chrono::milliseconds(20)};

// A final newline adds no entry, so "a\nb\n" gives two lines, while an empty line in the middle
// would show up as an entry of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(InstanceLock, LockFileLiesBesideTheDatabase) {
  EXPECT_EQ(lock_file_path("/a/b/state.fenndb"), std::filesystem::path("/a/b/fenndb-client.lock"));
  // A bare file name has no parent, so the lock path stays relative too.
  EXPECT_EQ(lock_file_path("state.fenndb"), std::filesystem::path("fenndb-client.lock"));
  EXPECT_EQ(std::string(kLockFileName).size(), 18u);
}

// A wildcard address is for binding, so the request goes to loopback of the same family. IPv6
// needs brackets to keep its colons apart from the one before the port.
TEST(InstanceLock, TakeoverAsksLoopbackForWildcardsAndBracketsIpv6) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "http://127.0.0.1:9400/api/v1/shutdown"},
      {"0.0.0.0", "http://127.0.0.1:9400/api/v1/shutdown"},
      {"::", "http://[::1]:9400/api/v1/shutdown"},
      {"::1", "http://[::1]:9400/api/v1/shutdown"},
      {"fe80::2", "http://[fe80::2]:9400/api/v1/shutdown"},
      {"localhost", "http://localhost:9400/api/v1/shutdown"},
  };
  for (const auto& [bind, url] : cases) EXPECT_EQ(takeover_url(bind, 9400), url) << bind;
}

TEST(InstanceLock, FirstStartCreatesFolderAndEmptyFileSilently) {
  fenndb::test::TempDir dir;
  const auto db = dir.path() / "new" / "deeper" / "state.fenndb";
  std::ostringstream messages;
  auto lock = acquire_instance_lock(db, "127.0.0.1", 1, messages, kFast);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(messages.str(), "");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "new" / "deeper" / "fenndb-client.lock"), 0u);
}

TEST(InstanceLock, LeftoverFileIsCutAndLockedAndReleasedOnClose) {
  fenndb::test::TempDir dir;
  const auto db = dir.path() / "state.fenndb";
  std::ofstream(dir.path() / "fenndb-client.lock") << "stale pid 1234";
  std::ostringstream messages;
  {
    auto lock = acquire_instance_lock(db, "127.0.0.1", 1, messages, kFast);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "fenndb-client.lock"), 0u);
    // Another open of the file (here or in another process) cannot lock it.
    const int other = ::open((dir.path() / "fenndb-client.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock ties a lock to the open file description, so a second open conflicts even within one
    // process. LOCK_NB makes the call fail instead of hanging the test.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  // Closed: free again, and the file stays.
  auto again = acquire_instance_lock(db, "127.0.0.1", 1, messages, kFast);
  EXPECT_TRUE(again.ok());
  // Both acquisitions wrote to this stream, so neither the leftover file nor the reacquisition may
  // print anything.
  EXPECT_EQ(messages.str(), "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "fenndb-client.lock"));
}

TEST(InstanceLock, UnopenableFileIsAnError) {
  fenndb::test::TempDir dir;
  // A regular file stands where a folder is needed, which fails with ENOTDIR even for root, unlike
  // a permission test.
  std::ofstream(dir.path() / "plain") << "x";
  std::ostringstream messages;
  auto lock = acquire_instance_lock(dir.path() / "plain" / "state.fenndb", "127.0.0.1", 1, messages, kFast);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().kind, LockFailure::Kind::kOpen);
  EXPECT_EQ(lock.error().message, "failed to create lock file: Not a directory");
  EXPECT_EQ(messages.str(), "");
}

TEST(InstanceLock, HeldLockWithoutAnApiGivesUpAfterBothPhases) {
  fenndb::test::TempDir dir;
  const auto db = dir.path() / "state.fenndb";
  std::ostringstream first_messages;
  auto first = acquire_instance_lock(db, "127.0.0.1", 1, first_messages, kFast);
  ASSERT_TRUE(first.ok());

  std::ostringstream messages;
  const auto start = std::chrono::steady_clock::now();
  auto second = acquire_instance_lock(db, "127.0.0.1", 1, messages, kFast);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, LockFailure::Kind::kTakeover);
  EXPECT_EQ(lines_of(messages.str()),
            (std::vector<std::string>{
                "fenndb-client is already running \u2014 requesting shutdown for takeover...",
                "API unresponsive \u2014 finding and killing the old process...",
                "graceful shutdown failed \u2014 force-killing old instance...",
                "error: could not acquire lock. Kill the old instance manually.",
            }));
  // Two phases of 300 ms give at least 600 ms. There is no upper bound, since a busy machine may
  // take longer.
  EXPECT_GE(took, 2 * kFast.phase);
  EXPECT_TRUE(first->held());
}

// A local API whose shutdown route lets the holder go after `delay`.
struct FakeInstance {
  std::optional<InstanceLock> lock;
  std::unique_ptr<api::ApiServer> server;
  std::thread releaser;
  std::atomic<int> shutdowns{0};

  FakeInstance(const std::filesystem::path& db, std::chrono::milliseconds delay, http::status answer) {
    std::ostringstream ignored;
    // The result is dereferenced unchecked, so the lock must be free when an instance is built.
    lock.emplace(std::move(*acquire_instance_lock(db, "127.0.0.1", 1, ignored, kFast)));
    api::Router router;
    router.add(http::verb::post, "/api/v1/shutdown", [this, delay, answer](api::Request&) -> boost::asio::awaitable<api::Response> {
      ++shutdowns;
      // The delay runs on its own thread so that the answer need not wait for the release. One
      // request per instance is the limit, because assigning over a joinable thread ends the
      // program.
      releaser = std::thread([this, delay] {
        std::this_thread::sleep_for(delay);
        lock->close();
      });
      api::Response r;
      r.status = answer;
      co_return r;
    });
    api::ServerOptions options;
    options.port = 0;
    server = std::move(*api::ApiServer::start(std::move(router), options));
  }
  // The releaser uses the lock, so it is joined before the members are destroyed.
  ~FakeInstance() {
    server.reset();
    if (releaser.joinable()) releaser.join();
  }
};

TEST(InstanceLock, RunningInstanceThatStopsIsTakenOver) {
  fenndb::test::TempDir dir;
  const auto db = dir.path() / "state.fenndb";
  // Any answer counts as delivered, a 404 of some other program too; an
  // instance slower than the first phase is still taken over in the second.
  struct Case {
    http::status answer;
    std::chrono::milliseconds delay;
    bool second_phase;
  } cases[] = {{http::status::ok, 50ms, false}, {http::status::not_found, 50ms, false}, {http::status::ok, 450ms, true}};
  for (const auto& c : cases) {
    // Declared before the new lock and so destroyed after it; both are gone at the end of a round,
    // which leaves the file free for the next case.
    FakeInstance running(db, c.delay, c.answer);
    std::ostringstream messages;
    auto lock = acquire_instance_lock(db, "127.0.0.1", running.server->port(), messages, kFast);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(running.shutdowns, 1);
    std::vector<std::string> expected{"fenndb-client is already running \u2014 requesting shutdown for takeover..."};
    if (c.second_phase) expected.push_back("graceful shutdown failed \u2014 force-killing old instance...");
    expected.push_back("takeover complete \u2014 starting new instance.");
    EXPECT_EQ(lines_of(messages.str()), expected) << static_cast<int>(c.answer);
  }
}

}  // namespace
}  // namespace fenndb::app
