// A configuration with one connection, the activity log on a fresh state
// database, a clock moved by hand, scripted passes and hand-fed change
// feeds: what the loop and runner tests drive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/config_store.h"
#include "client/state_db.h"
#include "sync/replication_remote.h"
#include "sync/runner/runner.h"
#include "sync/runner/sse_listener.h"
#include "test_util/temp_dir.h"
#include "test_util/test_server.h"

namespace fenndb::sync::testing {

// Stands still until advance() is called, so a loop's deadlines pass when the test says so and
// long retry delays cost no real time.
class ManualClock final : public LoopClock {
 public:
  time_point now() const override { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void wait(LoopSignal& signal, uint64_t seen, time_point deadline) override {
    std::unique_lock lock(signal.mu);
    // Returns after about 2 ms of real time even if neither a signal nor the deadline came, so the
    // caller must check again. advance() notifies nobody; this short slice is how a waiting loop
    // notices that the time has moved.
    signal.cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return signal.generation != seen || now() >= deadline; });
  }
  void advance(std::chrono::steady_clock::duration d) {
    offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
  // Atomic, so a test can advance the clock while a loop's thread reads it without a lock.
  std::atomic<int64_t> offset_ns_{0};
};

// Passes that answer from a script (success when it is empty) and record
// every call as "pull:<name>" or "push:<name>:<mode>".
class ScriptedPasses final : public ReplicationPasses {
 public:
  client::ClientResult<PullResult> run_pull(const records::SyncRelationship& rel, const records::RemoteConnection&,
                                            const std::vector<records::SyncRelationship>&,
                                            const std::atomic<bool>*) override {
    auto next = take("pull:" + rel.name);
    if (next) return *next;
    PullResult r;
    r.files_pulled = 1;
    return r;
  }
  client::ClientResult<PushResult> run_push(const records::SyncRelationship& rel, const records::RemoteConnection&,
                                            const std::vector<records::SyncRelationship>&, ScanMode mode,
                                            const std::atomic<bool>*, const ChangedPaths* changed) override {
    {
      std::lock_guard g(mu_);
      // Copies the list, so the record does not depend on the caller's pointer; null becomes
      // nullopt. This happens before take(), so a held push already shows in changed_paths() but
      // not yet in calls().
      changed_.push_back(changed ? std::optional<ChangedPaths>(*changed) : std::nullopt);
    }
    auto next = take("push:" + rel.name + (mode == ScanMode::kFull ? ":Full" : ":Lite"));
    if (next) return *next;
    PushResult r;
    r.files_pushed = 1;
    return r;
  }

  // The next pass fails with `e`.
  void fail_next(client::ClientError e) {
    // Failures queue up and are used in order, one per pass, by whichever pull or push draws next.
    // Two calls make the next two passes fail and the third succeed.
    std::lock_guard g(mu_);
    script_.push_back(std::move(e));
  }
  // Passes block until release() while held.
  void hold() {
    std::lock_guard g(mu_);
    // Stops passes at the wait in take(); one that is already past it finishes as usual.
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      // Changed under the lock, so a pass cannot miss the release between checking the flag and
      // going to sleep.
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t count() const { return calls().size(); }
  // The paths each push was handed, in call order; none for a whole walk.
  std::vector<std::optional<ChangedPaths>> changed_paths() const {
    std::lock_guard g(mu_);
    return changed_;
  }
  // Passes inside take(), those blocked by hold() included. A test can wait for this to reach 1 to
  // know that a pass is under way before it acts.
  std::atomic<int> in_pass{0};

 private:
  // Shared by both passes: waits while held, logs the call, then draws the outcome. nullopt means
  // success, and the caller builds its own result.
  std::optional<client::ClientError> take(std::string call) {
    std::unique_lock lock(mu_);
    ++in_pass;
    cv_.wait(lock, [&] { return !held_; });
    // Logged after the wait, so a held pass counts in in_pass while calls() does not list it yet.
    calls_.push_back(std::move(call));
    --in_pass;
    if (script_.empty()) return std::nullopt;
    auto e = std::move(script_.front());
    script_.pop_front();
    return e;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<client::ClientError> script_;
  std::vector<std::string> calls_;
  std::vector<std::optional<ChangedPaths>> changed_;
};

// A file that cannot be opened gives nullopt, an empty one an empty string. Comparing the result
// with the expected text is therefore simply false until the file appears, which suits polling.
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try catches a condition that came true during the final sleep, and makes the
  // predicate run at least once even with a limit of zero.
  return pred();
}

// Tied to connection "c1", which both fixtures create under that id. Tests that need another
// remote folder overwrite remote_path before they register the relationship.
inline records::SyncRelationship relationship(std::string id, std::string name, records::SyncDirection dir,
                                              const std::filesystem::path& local) {
  records::SyncRelationship r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.remote_connection_id = "c1";
  r.remote_path = "/docs/";
  r.local_path = local.string();
  r.direction = dir;
  r.enabled = true;
  return r;
}

// Gives a runner scripted passes, the manual clock and channels fed by the test, so neither a
// server nor a real folder watch takes part. Tests register relationships with add() and build
// their runner from services().
class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() {
    config = *client::load_config(dir.path() / "config.yaml");
    auto g = config->lock_for_write();
    records::RemoteConnection c;
    c.id = "c1";
    c.name = "Server";
    // The scripted passes ignore the connection they are given, so they do not contact this URL.
    c.url = "http://127.0.0.1:1";
    g.config.connections.push_back(c);
    EXPECT_TRUE(client::save_config(*config, g.config).ok());
  }

  void add(records::SyncRelationship r) {
    std::filesystem::create_directories(r.local_path);
    EXPECT_TRUE(client::update_config(*config, [&](records::ClientConfig& c) -> client::ClientResult<void> {
                  c.relationships.push_back(r);
                  return {};
                }).ok());
  }

  // Feeds the test feeds by hand; counts which feeds a loop started.
  RunnerServices services() {
    RunnerServices s;
    s.config = config;
    // Each call makes a new log object, but the database, bus, passes and clock are the fixture's
    // own and shared by all the services it hands out.
    s.activity = std::make_shared<ActivityLog>(db);
    s.events = bus;
    s.passes = passes;
    s.clock = clock;
    s.stop_timeout = std::chrono::milliseconds(5000);
    // Each start makes a new channel and keeps a second reference in local_feeds, through which
    // the test sends events. The callbacks capture this, so a runner built from these services
    // must be gone before the fixture is.
    s.start_watcher = [this](const std::filesystem::path&) -> Result<Receiver<WatchEvent>, IoError> {
      auto ch = std::make_shared<Channel<WatchEvent>>(kWatchOutputCapacity);
      std::lock_guard g(feeds_mu);
      local_feeds.push_back(ch);
      return Receiver<WatchEvent>(ch);
    };
    s.spawn_listener = [this](const records::RemoteConnection&, std::vector<std::string> prefixes) {
      auto ch = std::make_shared<Channel<ServerChange>>(kServerChangeCapacity);
      std::lock_guard g(feeds_mu);
      server_feeds.push_back(ch);
      // Kept so a test can check which path prefixes the loop asked the listener for.
      listener_prefixes.push_back(prefixes);
      return Receiver<ServerChange>(ch);
    };
    return s;
  }

  // Null until the i-th watcher has started, so a test can poll for it. Starts are numbered across
  // all relationships, and a restart appends a new channel instead of replacing the old one.
  std::shared_ptr<Channel<WatchEvent>> local_feed(size_t i = 0) {
    std::lock_guard g(feeds_mu);
    return i < local_feeds.size() ? local_feeds[i] : nullptr;
  }
  std::shared_ptr<Channel<ServerChange>> server_feed(size_t i = 0) {
    std::lock_guard g(feeds_mu);
    return i < server_feeds.size() ? server_feeds[i] : nullptr;
  }

  // Declared before the configuration and the database, whose files lie in it: it is built before
  // them and removed after them.
  fenndb::test::TempDir dir;
  std::shared_ptr<client::ConfigStore> config;
  client::StateDb db = *client::open_state_db(dir.path() / "state.fenndb");
  std::shared_ptr<client::EventBus> bus = client::EventBus::create();
  std::shared_ptr<ScriptedPasses> passes = std::make_shared<ScriptedPasses>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex feeds_mu;
  std::vector<std::shared_ptr<Channel<WatchEvent>>> local_feeds;
  std::vector<std::shared_ptr<Channel<ServerChange>>> server_feeds;
  std::vector<std::vector<std::string>> listener_prefixes;
};

// The runner with real passes against fenndb-test-server: the end-to-end
// tests give configure() their relationships on connection "c1".
class RemoteRunnerFixture : public ::testing::Test {
 protected:
  ~RemoteRunnerFixture() override {
    // The runner goes first, because its passes use the database that is shut down next.
    runner.reset();
    (void)client::shutdown_state_db(db);
  }

  // Must run before a test uses config, activity or runner, which are empty until then. It
  // replaces the relationships but appends the connection, so it is meant to be called once.
  void configure(const std::vector<records::SyncRelationship>& relationships) {
    config = *client::load_config(tmp.path() / "config.yaml");
    records::RemoteConnection c;
    c.id = "c1";
    c.name = "Test server";
    c.url = server.base_url();
    c.auth_type = records::AuthType::kApiKey;
    c.api_key = server.api_key();
    for (const auto& r : relationships) std::filesystem::create_directories(r.local_path);
    EXPECT_TRUE(client::update_config(*config, [&](records::ClientConfig& cfg) -> client::ClientResult<void> {
                  cfg.connections.push_back(c);
                  cfg.relationships = relationships;
                  return {};
                }).ok());
    activity = std::make_shared<ActivityLog>(db);
    RunnerServices s;
    s.config = config;
    s.activity = activity;
    s.events = bus;
    s.passes = std::make_shared<RemoteReplicationPasses>(db, std::make_shared<remote::HttpClient>(),
                                                         std::make_shared<remote::JwtCache>(), activity, bus);
    // Built but not started, so a test can add server faults or change the configuration first.
    // The clock, watcher and listener fields keep their defaults.
    runner.emplace(std::move(s));
  }

  // The path needs its leading slash, as it is appended to "/files". Any status but 200 gives
  // nullopt, so a poll keeps waiting while the file is missing.
  std::optional<std::string> remote_file(const std::string& path) {
    auto r = server.authed("GET", "/files" + path);
    if (r.status != 200) return std::nullopt;
    return r.body;
  }

  fenndb::testing::TestServer server;
  fenndb::test::TempDir tmp;
  std::shared_ptr<client::ConfigStore> config;
  client::StateDb db = *client::open_state_db(tmp.path() / "state.fenndb");
  std::shared_ptr<client::EventBus> bus = client::EventBus::create();
  std::shared_ptr<ActivityLog> activity;
  // Empty until configure() fills it; a test may emplace another runner to change its services,
  // such as the stop timeout.
  std::optional<SyncRunner> runner;
};

}  // namespace fenndb::sync::testing
