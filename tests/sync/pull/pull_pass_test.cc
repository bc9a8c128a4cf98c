/*
 * Runs whole pull passes against a fake server and a fake state store, then checks what reached
 * the disk, the result counts, the log and the checkpoint. A test sets up the server's diff,
 * starts a pass and compares the outcome; a second pass on the same server and state shows what
 * the first one left behind. The order inside a pass matters here: blob config, local folder,
 * diff, files, then the checkpoint. The checkpoint decides which root hash the next diff request
 * starts from, so several tests turn on whether it moved.
 */
#include "sync/pull/pull.h"

#include <gmock/gmock.h>

#include "platform/log.h"
#include "sync/pull/pull_fixture.h"

namespace fenndb::sync::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PullPass : public PullFixture {};

// The stored root hash is the only link between the two passes. With no checkpoint yet the first
// request carries nullopt; the second must carry root-A, the root the first pass finished on,
// although the server has already moved to root-B.
TEST_F(PullPass, FirstPassAsksFromNullThenFromTheStoredRoot) {
  server.diff.root_hash = "root-A";
  run_ok();
  server.diff.root_hash = "root-B";
  run_ok();
  ASSERT_EQ(server.diff_requests.size(), 2u);
  EXPECT_EQ(server.diff_requests[0], std::nullopt);
  EXPECT_EQ(server.diff_requests[1], std::optional<std::string>("root-A"));
  EXPECT_EQ(state.checkpoint->remote_root_hash, "root-B");
  EXPECT_EQ(state.checkpoint->relationship_id, "r1");
}

TEST_F(PullPass, EmptyDiffCreatesFolderWritesCheckpointAndLogsCompletion) {
  // The capture has to exist before the pass runs, because the completion line is logged during
  // it.
  log::TEST_Capture logs;
  const auto r = run_ok();
  EXPECT_TRUE(std::filesystem::is_directory(rel.local_path));
  EXPECT_TRUE(server.chunk_requests.empty());
  EXPECT_EQ(r.files_pulled + r.files_skipped + r.files_failed + r.files_deleted, 0u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.checkpoint_advanced);
  EXPECT_EQ(state.checkpoint_writes, 1);
  EXPECT_EQ(logs.matching("pull sync complete for 'Docs': 0 pulled, 0 skipped, 0 failed, 0 deleted, 0 symlinks").size(), 1u);
}

// Both checks come before the diff request, so a bad configuration costs no diff and leaves no
// checkpoint. The two runs share one state, which is why a single check at the end covers both.
TEST_F(PullPass, EndsBeforeTheDiffWhenBlobConfigOrChunkSizeIsBad) {
  server.blob_config_error = client::ClientError::upstream_unreachable("couldn't reach engine for /blobs/config: refused");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(client::ClientError::Kind::UpstreamUnreachable));
  EXPECT_TRUE(server.diff_requests.empty());

  server.blob_config_error.reset();
  // 1 << 40 is 1,099,511,627,776, the figure the error message must quote. The first server's
  // error is irrelevant here, since this pass talks to a server of its own.
  FakeServer huge(1ull << 40);
  auto r2 = pull_relationship(huge, state, rel, all, options);
  ASSERT_FALSE(r2.ok());
  EXPECT_THAT(r2.error().message(), HasSubstr("chunk_size 1099511627776 exceeds the client's limit"));
  EXPECT_TRUE(huge.diff_requests.empty());
  EXPECT_FALSE(state.checkpoint.has_value());
}

// The local folder is made before the diff is asked for, so a failing diff leaves an empty folder
// but no checkpoint, and the next pass again starts from null.
TEST_F(PullPass, DiffFailureEndsThePassButKeepsTheCreatedFolder) {
  server.diff_error = client::ClientError::server("sync/diff returned HTTP 502 Bad Gateway: down");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "server error: sync/diff returned HTTP 502 Bad Gateway: down");
  EXPECT_TRUE(std::filesystem::is_directory(rel.local_path));
  EXPECT_FALSE(state.checkpoint.has_value());
}

// The checkpoint is written after the files. When that write fails the pass reports an error even
// though a.txt is complete on disk, so an error result does not mean that nothing changed locally.
TEST_F(PullPass, CheckpointWriteFailureIsTheResultAfterFilesAreWritten) {
  server.diff.changes.files_added.push_back(server.publish("/docs/a.txt", "hello"));
  state.fail_set_checkpoint = true;
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_file(local("a.txt")), "hello");
}

// A path that climbs out of the root and a link the platform cannot create would fail the same way
// on a retry. They are counted as failed, yet they must not hold back the checkpoint, or the same
// diff would be listed for ever.
TEST_F(PullPass, PermanentFailuresLetTheCheckpointAdvance) {
  server.diff.changes.files_added.push_back(server.publish("/docs/../escape.txt", "x"));
  server.diff.changes.symlinks_added.push_back({"/docs/link", "h", "a.txt"});
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 2u);
  EXPECT_TRUE(r.checkpoint_advanced);
  EXPECT_EQ(state.checkpoint->remote_root_hash, "root-1");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape.txt"));
}

// A server link the folder cannot take, listed on pass after pass: one
// warning in the log, the failure counted on every pass.
TEST_F(PullPass, ALinkListedOnEveryPassWarnsOnce) {
  run_ok();  // a pass without it: what earlier passes of "r1" warned is forgotten
  server.diff.changes.symlinks_added.push_back({"/docs/link", "h", "a.txt"});
  // Started after the setup pass, so only the ten passes below are counted.
  log::TEST_Capture logs;
  for (int pass = 0; pass < 10; ++pass) {
    const auto r = run_ok();
    EXPECT_EQ(r.files_failed, 1u);
    EXPECT_THAT(r.errors, ElementsAre("symlinks not supported on this platform: /docs/link"));
  }
  size_t warned = 0;
  // Matching goes by text alone and may also find the message at other levels; the level test
  // keeps repeats logged below a warning out of the count.
  for (const auto& rec : logs.matching("symlinks not supported on this platform: /docs/link"))
    if (rec.level == spdlog::level::warn) ++warned;
  EXPECT_EQ(warned, 1u);
}

// A path the folder cannot take, listed once by the server, stands as an
// error on every pass after it; the log warns of its failure and of its
// standing once each.
TEST_F(PullPass, AStandingErrorListedOnEveryPassWarnsOnce) {
  run_ok();
  // A folder with something in it stands where the file should go, so writing a.txt fails.
  std::filesystem::create_directories(local("a.txt/inner"));
  server.diff.changes.files_added.push_back(server.publish("/docs/a.txt", "hello"));
  log::TEST_Capture logs;
  EXPECT_EQ(run_ok().files_failed, 1u);
  // The server no longer lists a.txt. Whatever the later passes report about it must come from
  // what the pull remembers, not from the diff.
  server.diff.changes = {};
  for (int pass = 0; pass < 10; ++pass) {
    const auto r = run_ok();
    // Nothing is attempted in these passes, so the failure count stays at 0 while the error text
    // is still reported.
    EXPECT_EQ(r.files_failed, 0u);
    EXPECT_THAT(r.errors, ElementsAre(HasSubstr("standing error of /docs/a.txt: ")));
  }
  size_t warned = 0;
  for (const auto& rec : logs.matching("/docs/a.txt"))
    if (rec.level == spdlog::level::warn) ++warned;
  // One warning for the failed write and one for the first report of the standing error; the nine
  // passes after that add none.
  EXPECT_EQ(warned, 2u);
}

TEST_F(PullPass, RetryableFailureHoldsTheCheckpointSoTheChangeIsListedAgain) {
  std::filesystem::create_directories(local(""));
  // An existing checkpoint makes the hold visible: the root must still be root-0 after the failed
  // pass, not merely absent.
  state.checkpoint = records::SyncCheckpoint{"r1", "root-0", 1};
  server.diff.changes.files_added.push_back(server.publish("/docs/a.txt", "hello world"));
  // Makes the first chunk request fail; 0 turns the failure off again below.
  server.fail_chunk_request = 1;
  const auto first = run_ok();
  EXPECT_EQ(first.files_failed, 1u);
  EXPECT_FALSE(first.checkpoint_advanced);
  EXPECT_EQ(state.checkpoint->remote_root_hash, "root-0");

  server.fail_chunk_request = 0;
  const auto second = run_ok();
  // Asking from root-0 again is what makes the server list a.txt a second time. Had the checkpoint
  // moved to root-1, the file would have been lost to later diffs.
  EXPECT_EQ(server.diff_requests.back(), std::optional<std::string>("root-0"));
  EXPECT_EQ(second.files_pulled, 1u);
  EXPECT_EQ(state.checkpoint->remote_root_hash, "root-1");
  EXPECT_EQ(read_file(local("a.txt")), "hello world");
}

TEST_F(PullPass, SelectionSkipsNestedOutsideAndFilteredFiles) {
  // Both copies are taken before the filter is set, so the filter is present only in rel itself.
  // The second entry becomes a relationship nested at /docs/sub/, whose files this pass must leave
  // to it.
  all = {rel, rel};
  all[1].id = "r2";
  all[1].remote_path = "/docs/sub/";
  rel.filter = "*.txt, !draft*";
  server.diff.changes.files_added = {
      server.publish("/docs/notes.txt", "n"),       // selected
      server.publish("/docs/draft.txt", "d"),       // excluded by the filter
      server.publish("/docs/a.md", "m"),            // no inclusion matches
      server.publish("/docs/deep/er/x.txt", "x"),   // the filter sees only the name
      server.publish("/docs/sub/y.txt", "y"),       // the nested relationship's
      server.publish("/docs/subway.txt", "s"),      // not nested: a different name
      server.publish("/elsewhere/z.txt", "z"),      // outside the root
  };
  const auto r = run_ok();
  // Pulled are notes.txt, deep/er/x.txt and subway.txt. Skipped are draft.txt, a.md, sub/y.txt and
  // elsewhere/z.txt; being left out by selection is not a failure.
  EXPECT_EQ(r.files_pulled, 3u);
  EXPECT_EQ(r.files_skipped, 4u);
  EXPECT_EQ(r.files_failed, 0u);
  EXPECT_TRUE(std::filesystem::exists(local("notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(local("deep/er/x.txt")));
  EXPECT_TRUE(std::filesystem::exists(local("subway.txt")));
  EXPECT_FALSE(std::filesystem::exists(local("sub")));
  EXPECT_FALSE(std::filesystem::exists(local("elsewhere")));
  EXPECT_FALSE(std::filesystem::exists(local("draft.txt")));
}

// Added files are handled before modified ones, so "two" is the content that stays, and both
// writes count as pulled.
TEST_F(PullPass, PathListedAsAddedAndModifiedIsWrittenTwice) {
  server.diff.changes.files_added.push_back(server.publish("/docs/a.txt", "one"));
  server.diff.changes.files_modified.push_back(server.publish("/docs/a.txt", "two"));
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 2u);
  EXPECT_EQ(read_file(local("a.txt")), "two");
  EXPECT_EQ(r.conflicts, 0u);  // the first write is recorded before the second
}

TEST_F(PullPass, RefusedPathsWriteNothingAndNameThePath) {
  // The first path would land beside the synced folder once its dots are resolved; the second is
  // the remote root itself and names no file below it.
  server.diff.changes.files_added = {server.publish("/docs/a/../../x", "x"), server.publish("/docs", "root")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 2u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("/docs/a/../../x"), HasSubstr("refusing remote path /docs:")));
  EXPECT_FALSE(std::filesystem::exists(local("a")));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x"));
}

// Compares the dumped text, so key order is checked as well as values. The conflicts count is set
// to 9 to show that it stays out of the JSON.
TEST(PullResultJson, KeysInOrder) {
  PullResult r;
  r.files_pulled = 1;
  r.files_failed = 2;
  r.total_bytes = 3;
  r.errors = {"x"};
  r.conflicts = 9;
  EXPECT_EQ(pull_result_to_json(r).dump(),
            R"({"files_pulled":1,"files_skipped":0,"files_failed":2,"files_deleted":0,"symlinks_pulled":0,)"
            R"("total_bytes":3,"duration_ms":0,"errors":["x"]})");
}

}  // namespace
}  // namespace fenndb::sync::test
