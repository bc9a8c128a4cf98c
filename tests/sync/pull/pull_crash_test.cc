// A pull killed at any moment leaves every file whole (old or new) and
// never a record that does not match its file.
#include <signal.h>

#include <random>

#include <gmock/gmock.h>

#include "sync/pull/pull_fixture.h"
#include "test_util/crash_harness.h"

namespace fenndb::sync::test {
namespace {

class PullCrash : public PullFixture {
 protected:
  std::filesystem::path records_file() const { return tmp.path() / "records.jsonl"; }

  // `n` files, some replacing synced local copies.
  void publish_pass(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string content(static_cast<size_t>(1 + i % 50 * 37), static_cast<char>('a' + i % 26));
      if (i % 3 == 0) {
        write_file(local(name), "old " + name);
        old_[name] = "old " + name;
        state.metas["/docs/" + name] = meta_for("/docs/" + name, "old " + name);
      }
      new_[name] = content;
      server.diff.changes.files_modified.push_back(server.publish("/docs/" + name, content));
    }
  }

  // Every file is whole, and every record matches its file.
  void check_consistent() {
    const auto recorded = FileState::read(records_file());
    for (const auto& [name, content] : new_) {
      SCOPED_TRACE(name);
      const auto p = local(name);
      if (!std::filesystem::exists(p)) {
        EXPECT_FALSE(old_.contains(name));
        EXPECT_FALSE(recorded.contains("/docs/" + name));
        continue;
      }
      const std::string now = read_file(p);
      const bool is_old = old_.contains(name) && now == old_[name];
      EXPECT_TRUE(now == content || is_old) << "torn file of " << now.size() << " bytes";
      if (auto it = recorded.find("/docs/" + name); it != recorded.end())
        EXPECT_EQ(it->second.content_hash, content_hash_hex(as_bytes(now)));
    }
  }
  // Runs passes killed at random moments, each followed by the check, then
  // one to the end.
  void kill_at_random(int rounds);

  std::map<std::string, std::string> old_, new_;
};

TEST_F(PullCrash, KilledBetweenWriteAndRenameLeavesTheOldFileAndNoRecord) {
  write_file(local("a.txt"), "old content");
  server.diff.changes.files_modified = {server.publish("/docs/a.txt", "new content, longer than before")};
  state.metas["/docs/a.txt"] = meta_for("/docs/a.txt", "old content");
  const auto run = fenndb::test::run_child(
      [&](fenndb::test::AckWriter&) {
        FileState durable(records_file());
        durable.metas = state.metas;
        options.hooks.TEST_before_rename = [](const std::filesystem::path&) { ::raise(SIGKILL); };
        (void)pull_relationship(server, durable, rel, all, options);
        return 0;
      },
      std::nullopt);
  ASSERT_TRUE(run.killed);
  EXPECT_EQ(read_file(local("a.txt")), "old content");
  EXPECT_TRUE(FileState::read(records_file()).empty());
  // The temporary file is complete but never took the name; the next pass
  // replaces it and finishes the job.
  EXPECT_EQ(read_file(local(pull_temp_name("a.txt"))), "new content, longer than before");
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(read_file(local("a.txt")), "new content, longer than before");
  EXPECT_FALSE(std::filesystem::exists(local(pull_temp_name("a.txt"))));
}

TEST_F(PullCrash, TemporaryFilesOfAKilledPassAreRemovedByTheNextPass) {
  server.diff.changes.files_added = {server.publish("/docs/sub/a.txt", "new content")};
  const auto run = fenndb::test::run_child(
      [&](fenndb::test::AckWriter&) {
        FileState durable(records_file());
        options.hooks.TEST_before_rename = [](const std::filesystem::path&) { ::raise(SIGKILL); };
        (void)pull_relationship(server, durable, rel, all, options);
        return 0;
      },
      std::nullopt);
  ASSERT_TRUE(run.killed);
  const auto leftover = local("sub/" + pull_temp_name("a.txt"));
  ASSERT_TRUE(std::filesystem::exists(leftover));
  // The file was gone from the server by the next pass, which does not name
  // it: only the mark of the unfinished pass leads to its temporary file.
  server.diff = {"root-2", {}};
  FileState durable(records_file());
  ASSERT_TRUE(pull_relationship(server, durable, rel, all, options).ok());
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(durable.get_pull_ledger(rel.id)->pass_open);
}

TEST_F(PullCrash, AFileKilledWhileBeingRemovedIsGoneWithItsTemporaryNameAfterTheNextPass) {
  write_file(local("a.txt"), "synced");
  state.metas["/docs/a.txt"] = meta_for("/docs/a.txt", "synced");
  server.diff.changes.files_deleted = {{"/docs/a.txt"}};
  const auto run = fenndb::test::run_child(
      [&](fenndb::test::AckWriter&) {
        FileState durable(records_file());
        durable.metas = state.metas;
        options.hooks.TEST_before_delete = [](const std::filesystem::path&) { ::raise(SIGKILL); };
        (void)pull_relationship(server, durable, rel, all, options);
        return 0;
      },
      std::nullopt);
  ASSERT_TRUE(run.killed);
  ASSERT_TRUE(std::filesystem::exists(local(pull_temp_name("a.txt"))));
  // The pass did not end: the same deletion comes again, with the record.
  FileState durable(records_file());
  durable.metas = state.metas;
  const auto r = pull_relationship(server, durable, rel, all, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->files_deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(local("a.txt")));
  EXPECT_FALSE(std::filesystem::exists(local(pull_temp_name("a.txt"))));
  EXPECT_FALSE(durable.metas.contains("/docs/a.txt"));
}

void PullCrash::kill_at_random(int rounds) {
  // How long one whole pass takes here, to spread the kills over it.
  auto timing = fenndb::test::run_child(
      [&](fenndb::test::AckWriter& acks) {
        fenndb::test::TempDir scratch;
        auto copy = rel;
        copy.local_path = (scratch.path() / "l").string();
        FakeState s;
        const auto t0 = std::chrono::steady_clock::now();
        (void)pull_relationship(server, s, copy, all, options);
        acks.ack(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
        return 0;
      },
      std::nullopt);
  ASSERT_EQ(timing.acks.size(), 1u);
  const uint64_t pass_us = std::max<uint64_t>(timing.acks[0], 100);
  std::mt19937_64 rng(fenndb::test::crash_seed(17));
  int killed = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto after = std::chrono::microseconds(rng() % (pass_us + pass_us / 4));
    const auto run = fenndb::test::run_child(
        [&](fenndb::test::AckWriter&) {
          FileState durable(records_file());
          durable.metas = state.metas;
          for (const auto& [p, m] : FileState::read(records_file())) durable.metas[p] = m;
          (void)pull_relationship(server, durable, rel, all, options);
          return 0;
        },
        after);
    killed += run.killed ? 1 : 0;
    check_consistent();
    if (HasFailure()) return;
  }
  EXPECT_GT(killed, 0);
  // A pass to the end puts everything in place.
  for (const auto& [p, m] : FileState::read(records_file())) state.metas[p] = m;
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 0u);
  EXPECT_EQ(r.conflicts, 0u);
  for (const auto& [name, content] : new_) EXPECT_EQ(read_file(local(name)), content) << name;
}

TEST_F(PullCrash, KilledAtRandomMomentsNeverTearsOrMisrecords) {
  publish_pass(50);
  kill_at_random(fenndb::test::crash_long_mode() ? 200 : 12);
}

// Many groups: the later ones are written and put in place while the
// records of the earlier ones are stored.
TEST_F(PullCrash, KilledAtRandomAcrossGroupsNeverTearsOrMisrecords) {
  options.record_batch_files = 100;
  publish_pass(1100);
  kill_at_random(fenndb::test::crash_long_mode() ? 60 : 5);
}

}  // namespace
}  // namespace fenndb::sync::test
