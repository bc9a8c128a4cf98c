// config.yaml under SIGKILL: a child saves two configurations in turn as
// fast as it can and is killed at random moments; whatever moment it died
// at, the file must hold one whole configuration, the one it last reported
// saved or the one it was saving.
#include <random>

#include <gtest/gtest.h>

#include "client/config_store.h"
#include "client_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::client {
namespace {

records::ClientConfig config_number(uint64_t n) {
  records::ClientConfig c;
  c.settings.sync_interval_seconds = 10 + n;
  c.settings.client_name = std::string(4000 + (n % 2) * 3000, n % 2 ? 'b' : 'a');
  for (uint64_t i = 0; i < 20 + (n % 2) * 10; ++i) {
    records::SyncRelationship r;
    r.id = "rel-" + std::to_string(i);
    r.name = "relationship " + std::to_string(n);
    r.remote_connection_id = "conn";
    r.remote_path = "/r/" + std::to_string(i) + "/";
    r.local_path = "/home/u/" + std::to_string(i);
    c.relationships.push_back(r);
  }
  return c;
}

class ConfigCrashTest : public test::ClientTest {};

TEST_F(ConfigCrashTest, KilledSaveLeavesTheOldOrTheNewConfiguration) {
  const auto path = dir() / "config.yaml";
  ASSERT_TRUE(load_config(path).ok());  // the default, written before any kill
  std::mt19937_64 rng(fenndb::test::crash_seed(14));
  const int runs = fenndb::test::crash_long_mode() ? 2000 : 150;
  int killed = 0;
  for (int run = 0; run < runs; ++run) {
    // Each run starts from the file the previous one left.
    auto before = records::config_from_yaml(test::slurp(path));
    ASSERT_TRUE(before.ok()) << "run " << run << ": " << before.error().to_string();
    const auto kill_after = std::chrono::microseconds(rng() % 15000);
    fenndb::test::ChildRun child = fenndb::test::run_child(
        [&](fenndb::test::AckWriter& acks) {
          auto store = load_config(path);
          if (!store.ok()) return 3;
          for (uint64_t n = 1;; ++n) {
            auto saved = update_config(**store, [&](records::ClientConfig& c) {
              c = config_number(n);
              return ClientResult<void>{};
            });
            if (!saved.ok()) return 4;
            acks.ack(n);
          }
        },
        kill_after);
    ASSERT_TRUE(child.killed) << "exit " << child.exit_status;
    ++killed;
    auto after = records::config_from_yaml(test::slurp(path));
    ASSERT_TRUE(after.ok()) << "run " << run << ": " << after.error().to_string();
    if (child.acks.empty()) {
      EXPECT_TRUE(*after == *before || *after == config_number(1)) << "run " << run;
    } else {
      const uint64_t last = child.acks.back();
      EXPECT_TRUE(*after == config_number(last) || *after == config_number(last + 1))
          << "run " << run << " last ack " << last;
    }
  }
  EXPECT_EQ(killed, runs);
}

}  // namespace
}  // namespace fenndb::client
