// Shutdown (refusing, waiting, flushing, latching) and the periodic tick.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine_fixture.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

constexpr const char* kWaitVariable = "FENNDB_SHUTDOWN_OPERATION_WAIT_SECS";

TEST(ShutdownWait, ComesFromTheEnvironmentOrIs600Seconds) {
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 600},
      {"30", 30},
      {"+30", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 600},
      {"-1", 600},
      {"30s", 600},
      {" 30", 600},
      {"", 600},
      {"+", 600},
      {"-", 600},
  };
  for (const auto& [value, want] : cases) {
    fenndb::test::ScopedEnv env;
    env.set(kWaitVariable, value);
    EXPECT_EQ(shutdown_operation_wait_seconds(), want) << value.value_or("(unset)");
  }
}

class ShutdownTest : public EngineTest {
 protected:
  // A tick skips its beat while the measurement after the create reads:
  // the tests here tick an engine that has nothing else running.
  std::shared_ptr<StorageEngine> create() {
    auto e = EngineTest::create();
    if (e) e->TEST_wait_for_counter_measurement();
    return e;
  }

  // Keeps one get_entry running on another thread (it waits for the writer
  // lock, which this holds) until let_go().
  void hold_one_read_open(StorageEngine& engine) {
    ASSERT_TRUE(engine.store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
    auto lock = engine.TEST_writer_lock().lock_write();
    ASSERT_TRUE(lock.ok());
    writer_lock_.emplace(std::move(*lock));
    read_ = std::async(std::launch::async, [&engine] {
      auto e = engine.get_entry(key_of(1));
      return e.ok() && e->has_value();
    });
    while (engine.active_operations().active_operations == 0) std::this_thread::yield();
  }
  bool let_go() {
    writer_lock_.reset();
    return read_.get();
  }

  std::optional<PoisonSharedMutex::WriteGuard> writer_lock_;
  std::future<bool> read_;
};

TEST_F(ShutdownTest, WithNothingOpenItFlushesAtOnceAndLaterCallsSucceed) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  log::TEST_Capture logs;
  ASSERT_TRUE(engine->shutdown().ok());
  EXPECT_EQ(logs.matching("Storage engine shutdown complete").size(), 1u);
  EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_writer_offset());
  auto tail = disk_hot_tail();
  ASSERT_TRUE(tail);

  logs.clear();
  EXPECT_TRUE(engine->shutdown().ok());
  EXPECT_TRUE(logs.matching("Shutting down").empty());

  auto read = engine->get_entry(key_of(1));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), EngineError::shutting_down());
  EXPECT_EQ(engine->store_entry(EntryType::FileRecord, key_of(2), {}).error(),
            EngineError::shutting_down());
}

TEST_F(ShutdownTest, ItRefusesNewOperationsAndWaitsForTheRunningOnes) {
  fenndb::test::ScopedEnv env;
  env.set(kWaitVariable, std::nullopt);  // the 600-second default
  auto engine = create();
  ASSERT_TRUE(engine);
  hold_one_read_open(*engine);

  auto stopped = std::async(std::launch::async, [&] { return engine->shutdown().ok(); });
  while (engine->has_entry(key_of(1)).ok()) std::this_thread::yield();
  EXPECT_EQ(engine->has_entry(key_of(1)).error(), EngineError::shutting_down());
  // The running read holds shutdown back: it cannot have finished.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_TRUE(let_go());  // the running read completes normally
  EXPECT_TRUE(stopped.get());
}

TEST_F(ShutdownTest, AShutdownThatCannotWaitReportsWhatIsOpenAndCanBeRetried) {
  fenndb::test::ScopedEnv env;
  env.set(kWaitVariable, "0");
  auto engine = create();
  ASSERT_TRUE(engine);
  hold_one_read_open(*engine);

  log::TEST_Capture logs;
  EXPECT_EQ(engine->shutdown().error(), EngineError::shutting_down());
  EXPECT_EQ(engine->shutdown().error(), EngineError::shutting_down());
  auto blocked = logs.matching("Storage engine shutdown blocked by active operations");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_NE(blocked[0].message.find("active_operations=1 operations=[(get_entry, 1)] "
                                    "wait_seconds=0 repeated_attempt=false"),
            std::string::npos)
      << blocked[0].message;
  EXPECT_NE(blocked[1].message.find("repeated_attempt=true"), std::string::npos);

  EXPECT_TRUE(let_go());
  EXPECT_TRUE(engine->shutdown().ok());
}

TEST_F(ShutdownTest, CallsMadeWhileOneRunsWaitForItAndShareItsResult) {
  EngineOptions options = faulty();
  options.shutdown_wait_seconds = 600;
  auto made = StorageEngine::create(db(), options);
  ASSERT_TRUE(made.ok()) << error_of(made);
  std::shared_ptr<StorageEngine> engine = *made;
  hold_one_read_open(*engine);

  auto first = std::async(std::launch::async, [&] { return engine->shutdown(); });
  while (engine->has_entry(key_of(1)).ok()) std::this_thread::yield();
  std::vector<std::future<EngineResult<void>>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::async(std::launch::async, [&] { return engine->shutdown(); }));
  }
  // None may give up while the first call still waits for the read.
  for (auto& f : others) {
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  }
  EXPECT_TRUE(let_go());
  EXPECT_TRUE(first.get().ok());
  for (auto& f : others) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << error_of(r);
  }
}

TEST_F(ShutdownTest, TheOptionsWaitAndSpillSettingsWinOverTheEnvironment) {
  fenndb::test::ScopedEnv env;
  env.set(kWaitVariable, "600");
  EngineOptions options = faulty();
  options.shutdown_wait_seconds = 0;
  options.emergency_spill_dir = dir_.path() / "chosen";
  options.emergency_wal_spill_max_bytes = 7;
  auto made = StorageEngine::create(db(), options);
  ASSERT_TRUE(made.ok()) << error_of(made);
  std::shared_ptr<StorageEngine> engine = *made;
  engine->TEST_wait_for_counter_measurement();  // as create() does: the tick below must not skip its beat

  hold_one_read_open(*engine);
  log::TEST_Capture logs;
  EXPECT_EQ(engine->shutdown().error(), EngineError::shutting_down());  // did not wait 600 s
  auto blocked = logs.matching("Storage engine shutdown blocked by active operations");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_NE(blocked[0].message.find("wait_seconds=0 "), std::string::npos) << blocked[0].message;
  EXPECT_TRUE(let_go());

  // The spill goes to the chosen folder (the environment names another one)
  // and copies at most the chosen number of log bytes.
  writer_plan_->fail_nth_sync(1);
  engine->run_timer_tick();
  ASSERT_TRUE(engine->check_not_latched().has_value());
  EXPECT_TRUE(spill_folders().empty());
  std::vector<std::filesystem::path> chosen;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "chosen")) {
    chosen.push_back(e.path());
  }
  ASSERT_EQ(chosen.size(), 1u);
  const Bytes text = read_file(chosen[0] / "manifest.json");
  auto manifest = nlohmann::json::parse(text.begin(), text.end());
  EXPECT_EQ(manifest["wal_tail_max_bytes"], 7u);
  EXPECT_EQ(manifest["wal_tail_bytes"], 7u);
  EXPECT_EQ(manifest["wal_tail_truncated"], true);
}

// The counters are measured on a thread after the open, and reads of them
// wait for it. A shutdown while that thread is held up (here in a page read
// of the key index) must end those waits and must not wait for the thread;
// the drop joins it once it is let go. A watchdog lets it go after 30 s, so
// that a shutdown which waits shows as a failure, not a hang.
TEST_F(ShutdownTest, ClosingWhileTheCountersAreMeasuredEndsEveryWaitOnThem) {
  {
    auto made = create();
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false, timed_out = false;
  const std::thread::id main_thread = std::this_thread::get_id();
  kv_plan_->on_read = [&](uint64_t, size_t) {
    if (std::this_thread::get_id() == main_thread) return;
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) {
      timed_out = released = true;
      cv.notify_all();
    }
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };

  std::shared_ptr<StorageEngine> engine = open();
  ASSERT_TRUE(engine);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held || released; });
  }
  auto reader = std::async(std::launch::async,
                           [&] { return engine->counters()->get(Counter::kLiveFiles); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a counter read did not wait for the measurement";
  auto closed = engine->shutdown();
  EXPECT_TRUE(closed.ok()) << error_of(closed);
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(timed_out) << "the shutdown waited for the held measurement";
  }
  release();
  watchdog.join();
  reader.get();
  engine.reset();  // joins the measurement, which ends at once
  kv_plan_->on_read = nullptr;
}

TEST_F(ShutdownTest, ALatchedEngineFailsEveryShutdownAndWritesNothingMore) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  writer_plan_->fail_nth_sync(1);
  engine->run_timer_tick();
  const std::string reason = engine->check_not_latched().value_or("");
  ASSERT_FALSE(reason.empty());

  const std::string want =
      "Durability failure: Durability failure: Index buffer flush failed during shutdown: "
      "Durability failure: database is read-only after serious durability failure: " +
      reason;
  auto first = engine->shutdown();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), want);
  // The failed sync may have dropped pages: the header still names the old
  // hot tail, and the next open rebuilds from what is on disk.
  EXPECT_EQ(disk_header().hot_tail_offset, kNewHotTailOffset);
  EXPECT_LT(disk_header().hot_tail_offset, engine->TEST_writer_offset());
  EXPECT_EQ(engine->shutdown().error().to_string(), want);  // a retry fails the same way

  log::TEST_Capture logs;
  engine.reset();
  EXPECT_EQ(logs.matching("Storage engine drop shutdown failed: " + want).size(), 1u);
}

TEST_F(ShutdownTest, AFailedHeaderWriteStillLetsTheLogSyncRun) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  writer_plan_->events.clear();
  writer_plan_->fail_nth_sync(1);  // the header's first flush
  auto r = engine->shutdown();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("Header update failed during shutdown"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(writer_plan_->events, (std::vector<std::string>{"fail sync", "sync"}));
}

TEST_F(ShutdownTest, TheTickMakesRecentIndexChangesDurable) {
  auto engine = create();
  ASSERT_TRUE(engine);
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), to_bytes("v")).ok());
  }
  ASSERT_EQ(disk_header().hot_tail_offset, kNewHotTailOffset);  // nothing recorded yet
  engine->run_timer_tick();
  EXPECT_EQ(engine->TEST_unsaved_hot_entries(), 0u);
  EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_writer_offset());
  EXPECT_EQ(engine->TEST_persisted_hot_tail_offset(), engine->TEST_writer_offset());

  // The file as a crash would leave it now opens clean with every entry.
  const auto image = dir_.path() / "image.fenndb";
  write_file(image, read_file(db()));
  {
    auto copy = open(image);
    ASSERT_TRUE(copy);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(*copy->has_entry(key_of(i))) << i;
  }

  const int syncs = writer_plan_->syncs;
  engine->run_timer_tick();  // nothing new: nothing done
  EXPECT_EQ(writer_plan_->syncs, syncs);
}

TEST_F(ShutdownTest, TheTickSkipsTheBeatWhileTheWriterOrTheKeyIndexIsBusy) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  const FileHeader before = disk_header();
  {
    auto reading = engine->TEST_writer_lock().lock_read();
    ASSERT_TRUE(reading.ok());
    engine->run_timer_tick();
  }
  {
    auto indexing = engine->TEST_key_index_mutex().lock();
    ASSERT_TRUE(indexing.ok());
    engine->run_timer_tick();
  }
  EXPECT_EQ(engine->TEST_unsaved_hot_entries(), 1u);
  EXPECT_EQ(disk_header(), before);
  engine->run_timer_tick();
  EXPECT_EQ(engine->TEST_unsaved_hot_entries(), 0u);
  EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_writer_offset());
}

// A hot tail no header names is lost to a crash: the open finds the old
// one gone and the rebuild drops what came after the old commit mark. The
// beat that sees one must name it, whoever wrote it.
TEST_F(ShutdownTest, RegressionAHotTailNoHeaderNamesIsNamedByTheNextBeat) {
  struct Case {
    const char* context;
    uint64_t entries;
    bool writer_busy_at_the_header;  // the first beat writes the tail, not the header
  };
  const Case cases[] = {
      {"a beat that found the writer busy for its header", 3, true},
      {"an insert that wrote the hot tail itself", kHotTailWriteThreshold, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    std::filesystem::remove(db());
    auto engine = create();
    ASSERT_TRUE(engine);
    for (uint64_t i = 0; i < c.entries; ++i) {
      ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(i), to_bytes("v")).ok());
    }
    if (c.writer_busy_at_the_header) {
      std::optional<PoisonSharedMutex::ReadGuard> reading;
      engine->TEST_set_tick_hook([&] {
        auto lock = engine->TEST_writer_lock().lock_read();
        ASSERT_TRUE(lock.ok());
        reading.emplace(std::move(*lock));
      });
      engine->run_timer_tick();
      engine->TEST_set_tick_hook(nullptr);
      ASSERT_TRUE(reading);
    }
    ASSERT_EQ(engine->TEST_unsaved_hot_entries(), 0u);
    ASSERT_EQ(disk_header().hot_tail_offset, kNewHotTailOffset);

    engine->run_timer_tick();
    EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_writer_offset());
    const auto image = dir_.path() / "image.fenndb";
    write_file(image, read_file(db()));
    {
      auto copy = open(image);
      ASSERT_TRUE(copy);
      for (uint64_t i = 0; i < c.entries; ++i) {
        ASSERT_TRUE(*copy->has_entry(key_of(i))) << i;
      }
    }
    const int syncs = writer_plan_->syncs;
    engine->run_timer_tick();  // named: nothing more to do
    EXPECT_EQ(writer_plan_->syncs, syncs);
  }
}

TEST_F(ShutdownTest, InsideATransactionTheTickWritesTheHotTailButNotTheHeader) {
  auto engine = create();
  ASSERT_TRUE(engine);
  const FileHeader before = disk_header();
  auto tx = engine->begin_transaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  engine->run_timer_tick();
  EXPECT_EQ(engine->TEST_unsaved_hot_entries(), 0u);
  EXPECT_EQ(engine->TEST_persisted_hot_tail_offset(), kNewHotTailOffset);
  EXPECT_EQ(disk_header(), before);
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_writer_offset());
}

TEST_F(ShutdownTest, RegressionTheTickNeverWritesAHeadStagedByATransactionBegunDuringIt) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  const Bytes head_before = disk_header().head_hash;
  const Bytes staged = key_of(99);
  std::optional<TransactionGuard> tx;
  engine->TEST_set_tick_hook([&] {
    auto begun = engine->begin_transaction();
    ASSERT_TRUE(begun.ok());
    tx.emplace(std::move(*begun));
    ASSERT_TRUE(engine->update_head(staged).ok());
  });
  engine->run_timer_tick();
  engine->TEST_set_tick_hook(nullptr);
  ASSERT_TRUE(tx);
  // The tick wrote the header, with the head the file named before.
  EXPECT_EQ(disk_header().hot_tail_offset, engine->TEST_persisted_hot_tail_offset());
  EXPECT_NE(disk_header().hot_tail_offset, kNewHotTailOffset);
  EXPECT_EQ(disk_header().head_hash, head_before);
  EXPECT_EQ(*engine->head_hash(), staged);
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(disk_header().head_hash, staged);
}

TEST_F(ShutdownTest, ALatchedEngineIsNotTicked) {
  auto engine = create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->store_entry(EntryType::FileRecord, key_of(1), to_bytes("v")).ok());
  writer_plan_->fail_nth_sync(1);
  engine->run_timer_tick();
  ASSERT_TRUE(engine->check_not_latched().has_value());
  const int writes = writer_plan_->writes + kv_plan_->writes;
  const int syncs = writer_plan_->syncs + kv_plan_->syncs;
  engine->run_timer_tick();
  EXPECT_EQ(writer_plan_->writes + kv_plan_->writes, writes);
  EXPECT_EQ(writer_plan_->syncs + kv_plan_->syncs, syncs);
}

}  // namespace
}  // namespace fenndb::engine
