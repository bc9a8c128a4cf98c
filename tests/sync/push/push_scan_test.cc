// The push pass over real folders against the in-process blob server.
#include "sync/push/push_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "push_fake_server.h"
#include "push_test_files.h"
#include "sync/pull/pull_temp.h"
#include "sync/push/push_paths.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using records::SyncRelationship;
using test::FakePushServer;
using test::FakePushState;
using test::hash_of;
using test::pattern;
using test::write_file;
namespace fs = std::filesystem;

// The server and state live as long as one test, so a second run sees what the first one uploaded
// and recorded. Tests change rel, the folder or the server between runs to set up the next pass.
class PushScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "local";
    fs::create_directories(root);
    rel.id = "rel-1";
    rel.name = "docs";
    rel.remote_connection_id = "conn";
    rel.remote_path = "/docs";
    rel.local_path = root.string();
  }
  // The list is built again for each run, so changes to rel and others take effect at the next
  // pass.
  client::ClientResult<PushResult> run(ScanMode mode = ScanMode::kLite) {
    std::vector<SyncRelationship> all = others;
    all.push_back(rel);
    return push_scan(server, state, rel, all, nullptr, mode);
  }
  // A failed pass is reported but does not end the test, and the caller goes on with an empty
  // result.
  PushResult run_ok(ScanMode mode = ScanMode::kLite) {
    auto r = run(mode);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : PushResult{};
  }

  fenndb::test::TempDir dir;
  fs::path root;
  SyncRelationship rel;
  std::vector<SyncRelationship> others;
  FakePushServer server;
  FakePushState state;
};

TEST_F(PushScanTest, FirstPushOfATreeThenNothingToDo) {
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b.md", "bravo");
  write_file(root / "sub" / "deep" / "c", pattern(10000, 3));
  write_file(root / "empty", "");
  PushResult first = run_ok();
  EXPECT_EQ(first.files_pushed, 4u);
  EXPECT_EQ(first.files_failed, 0u);
  // 5 bytes of alpha, 5 of bravo, 10,000 of pattern and 0 of the empty file.
  EXPECT_EQ(first.total_bytes, 10010u);
  EXPECT_EQ(server.file_text("/docs/a.txt"), "alpha");
  EXPECT_EQ(server.file_text("/docs/sub/deep/c"), pattern(10000, 3));
  EXPECT_EQ(server.file_text("/docs/empty"), "");
  ASSERT_TRUE(state.metas.contains("/docs/sub/b.md"));
  EXPECT_EQ(state.metas.at("/docs/sub/b.md").content_hash, hash_of("bravo"));
  // Four small files fit in one batch, so a single commit carries them, the empty one included.
  EXPECT_EQ(server.commit_bodies.size(), 1u);
  EXPECT_NE(server.commit_bodies[0].find(R"("content_type":"text/markdown")"), std::string::npos);

  // Remembered so that both later passes can be shown to commit nothing, whichever way they decide
  // that a file is unchanged.
  size_t commits = server.commit_bodies.size();
  PushResult lite = run_ok(ScanMode::kLite);
  EXPECT_EQ(lite.files_pushed, 0u);
  EXPECT_EQ(lite.files_skipped, 4u);
  EXPECT_EQ(server.commit_bodies.size(), commits);

  // A full scan hashes everything but uploads nothing unchanged.
  PushResult full = run_ok(ScanMode::kFull);
  EXPECT_EQ(full.files_pushed, 0u);
  EXPECT_EQ(full.files_skipped, 4u);
  EXPECT_EQ(server.commit_bodies.size(), commits);
}

TEST_F(PushScanTest, AnEditIsPushedAndATouchOnlyRefreshesTheRecord) {
  write_file(root / "a.txt", "one");
  write_file(root / "b.txt", "two");
  run_ok();
  // The size changes from 3 to 11 bytes, so the edit is noticed even if both writes fall into the
  // same millisecond.
  write_file(root / "a.txt", "one, edited");
  // b.txt: a new modification time, the same content.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "b.txt").c_str(), times, 0), 0);
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 1u);
  // The touched file counts as skipped although its record is rewritten. Without the new time in
  // the record, later lite passes would have to hash the file again.
  EXPECT_EQ(r.files_skipped, 1u);
  EXPECT_EQ(server.file_text("/docs/a.txt"), "one, edited");
  EXPECT_EQ(state.metas.at("/docs/b.txt").modified_at, 1700000000000);
  EXPECT_EQ(state.metas.at("/docs/a.txt").content_hash, hash_of("one, edited"));
}

// A full batch is committed during the walk and the remainder at its end, so 70 files make commits
// of 32, 32 and 6.
TEST_F(PushScanTest, ManySmallFilesGoInBatchesOf32) {
  for (int i = 0; i < 70; ++i) write_file(root / ("f" + std::to_string(i)), "content " + std::to_string(i));
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 70u);
  // 32 + 32 as they fill, the rest at the end of the phase.
  ASSERT_EQ(server.commit_bodies.size(), 3u);
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(server.file_text("/docs/f" + std::to_string(i)).has_value());
}

TEST_F(PushScanTest, DeletionsFollowLocalToRemote) {
  write_file(root / "keep.txt", "k");
  write_file(root / "gone.txt", "g");
  // These characters have a meaning of their own in a URL, so the name has to survive the trip to
  // the server and back.
  write_file(root / "odd #?%.txt", "o");
  run_ok();
  fs::remove(root / "gone.txt");
  fs::remove(root / "odd #?%.txt");

  PushResult off = run_ok();
  EXPECT_EQ(off.files_deleted, 0u);
  EXPECT_TRUE(server.deleted.empty());
  // The record has to outlive a pass with propagation off. It is the evidence that the file was
  // once synced, and the next pass needs it to delete the server copy.
  EXPECT_TRUE(state.metas.contains("/docs/gone.txt"));

  rel.delete_propagation.local_to_remote = true;
  // The server lost one copy already: a 404 counts as deleted.
  server.files.erase("/docs/odd #?%.txt");
  // Both files count as deleted and both records go, though the server still had only one of them.
  // Keeping the other record would bring the same 404 back on each pass.
  PushResult on = run_ok();
  EXPECT_EQ(on.files_deleted, 2u);
  EXPECT_EQ(on.files_failed, 0u);
  EXPECT_FALSE(server.file_text("/docs/gone.txt"));
  EXPECT_TRUE(server.file_text("/docs/keep.txt"));
  EXPECT_FALSE(state.metas.contains("/docs/gone.txt"));
  EXPECT_FALSE(state.metas.contains("/docs/odd #?%.txt"));
}

TEST_F(PushScanTest, FailedDeleteIsCountedAndTheRecordStays) {
  write_file(root / "gone.txt", "g");
  run_ok();
  fs::remove(root / "gone.txt");
  rel.delete_propagation.local_to_remote = true;
  // Answers each delete with a 500. Unlike the 503 on a commit in a later test, this does not end
  // the pass but is counted against the one file.
  server.delete_status = [](const std::string&) -> std::optional<uint16_t> { return 500; };
  PushResult r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0],
            "failed to delete remote /docs/gone.txt: server error: remote returned HTTP 500 Internal Server Error "
            "for DELETE /docs/gone.txt");
  // Dropping the record here would make the pass forget the file, and its server copy would never
  // be deleted.
  EXPECT_TRUE(state.metas.contains("/docs/gone.txt"));
}

// Neither a filter change, an unreadable entry nor a nested relationship may
// delete the server copy of a file that still exists.
TEST_F(PushScanTest, ExistingFilesKeepTheirServerCopies) {
  write_file(root / "a.txt", "a");
  write_file(root / "b.jpg", "b");
  write_file(root / "nested" / "n.txt", "n");
  run_ok();
  // The nested file must have reached the server first, or the checks at the end would hold
  // without proving anything.
  ASSERT_TRUE(server.file_text("/docs/nested/n.txt"));
  rel.delete_propagation.local_to_remote = true;
  // b.jpg is now outside the filter and nested now belongs to another relationship. Both files
  // have records here that this pass no longer visits, which must not be mistaken for a local
  // deletion.
  rel.filter = "*.txt";
  // Copied after the changes to rel, so the nested relationship has delete propagation switched on
  // as well.
  SyncRelationship nested = rel;
  nested.id = "rel-2";
  nested.local_path = (root / "nested").string();
  nested.remote_path = "/elsewhere";
  others.push_back(nested);
  PushResult r = run_ok();
  EXPECT_EQ(r.files_deleted, 0u);
  EXPECT_TRUE(server.deleted.empty());
  EXPECT_TRUE(server.file_text("/docs/b.jpg"));
  EXPECT_TRUE(server.file_text("/docs/nested/n.txt"));
}

TEST_F(PushScanTest, FilterSkipsNamesAndPullTempFilesAreNeverPushed) {
  // The leading "!" turns the pattern into an exclusion: names matching *.tmp are left out and
  // other names go through.
  rel.filter = "!*.tmp";
  write_file(root / "x.tmp", "x");
  write_file(root / "y.txt", "y");
  write_file(root / "z.txt.fenndb-pull.tmp", "partial");
  // The name comes from the pull code itself, so the test follows along if that naming scheme
  // changes.
  write_file(root / pull_temp_name("w.txt"), "partial");
  // Opening a FIFO for reading blocks until a writer appears, so a pass that treated it like a
  // file would hang here.
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 1u);
  // x.tmp, the two temporary pull files and the pipe. Skipped entries are counted, not dropped
  // silently.
  EXPECT_EQ(r.files_skipped, 4u);
  EXPECT_FALSE(server.file_text("/docs/x.tmp"));
  EXPECT_FALSE(server.file_text("/docs/z.txt.fenndb-pull.tmp"));
  EXPECT_FALSE(server.file_text("/docs/pipe"));
}

TEST_F(PushScanTest, SymlinksArePushedAfterFilesAndSkippedWhenCurrent) {
  write_file(root / "a.txt", "a");
  // The link is made before its target exists, which works because a symlink only stores text.
  // That text has to reach the server unchanged, "sub/../sub" included.
  fs::create_directory_symlink("sub/../sub", root / "dirlink");  // a link to a folder is not entered
  fs::create_directories(root / "sub");
  write_file(root / "sub" / "s.txt", "s");
  fs::create_symlink("a.txt", root / "link");
  PushResult r = run_ok();
  // Two files and two links. Entering dirlink would have pushed s.txt a second time under another
  // path.
  EXPECT_EQ(r.files_pushed, 4u);
  EXPECT_EQ(server.links.at("/docs/link"), "a.txt");
  EXPECT_EQ(server.links.at("/docs/dirlink"), "sub/../sub");
  // A link has no content to hash, so its record holds the identity made from its path and
  // normalised target, with size 0.
  EXPECT_EQ(state.metas.at("/docs/link").content_hash, symlink_link_hash("/docs/link", "a.txt"));
  EXPECT_EQ(state.metas.at("/docs/link").size, 0u);

  server.linked.clear();
  PushResult lite = run_ok();
  EXPECT_EQ(lite.files_pushed, 0u);
  EXPECT_EQ(lite.files_skipped, 4u);
  EXPECT_TRUE(server.linked.empty());

  // A rewritten target with the same identity stays current.
  fs::remove(root / "link");
  // "./a.txt/" and "a.txt" both normalise to "/a.txt", so the hash equals the recorded one and
  // nothing is sent.
  fs::create_symlink("./a.txt/", root / "link");
  run_ok();
  EXPECT_TRUE(server.linked.empty());

  // A full scan writes every link without asking first.
  server.inspected.clear();
  PushResult full = run_ok(ScanMode::kFull);
  EXPECT_EQ(server.linked.size(), 2u);
  EXPECT_TRUE(server.inspected.empty());
  // The two links are written again and count as pushed, while the two regular files are hashed,
  // found unchanged and not counted here.
  EXPECT_EQ(full.files_pushed, 2u);
}

TEST_F(PushScanTest, TheServerFailingMidBatch) {
  for (int i = 0; i < 5; ++i) write_file(root / ("f" + std::to_string(i)), pattern(300, i));
  // Unavailable: the pass ends with the transient error, nothing recorded.
  server.fail_commit = [] { return std::optional(ClientError::upstream_server(503, "engine failed for /blobs/commit: down")); };
  // A 503 concerns the server and not a file, so the pass returns it as its own error instead of
  // counting five failures. With no record saved, the next pass starts over with the same files.
  auto down = run();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status(), 503);
  EXPECT_TRUE(state.metas.empty());

  // A failure of one file: the others arrive, the one is counted.
  int commits = 0;
  server.fail_commit = [&]() -> std::optional<ClientError> {
    ++commits;
    // The first commit holds the whole batch and is refused, then any commit that names f2. The
    // other four can only arrive if the pass sends the files again in smaller commits after the
    // refusal. The body of the current commit must already be stored when this callback runs.
    if (commits == 1 || server.commit_bodies.back().find("/docs/f2") != std::string::npos) {
      return ClientError::upstream_rejected(400, "engine refused /blobs/commit: no");
    }
    return std::nullopt;
  };
  PushResult r = run_ok();
  EXPECT_EQ(r.files_pushed, 4u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_FALSE(state.metas.contains("/docs/f2"));
  EXPECT_TRUE(state.metas.contains("/docs/f4"));
  // The next pass tries the failed file again.
  server.fail_commit = nullptr;
  // Only f2 lacks a record, so the four files that arrived are not sent again.
  PushResult again = run_ok();
  EXPECT_EQ(again.files_pushed, 1u);
  EXPECT_EQ(server.file_text("/docs/f2"), pattern(300, 2));
}

TEST_F(PushScanTest, MovedRootMigratesOnTheServerInsteadOfUploading) {
  // The relationship's remote root moved from /old-docs to /docs; its folder stayed.
  rel.remote_path = "/old-docs";
  write_file(root / "a.txt", "alpha");
  write_file(root / "sub" / "b.txt", "bravo");
  write_file(root / "gone.txt", "gone");
  // Pushes the three files under the old root, which leaves their records and server copies where
  // the migration expects them.
  run_ok();
  fs::remove(root / "gone.txt");
  // b.txt already reached its new place (an earlier pass ended after the move).
  server.files.erase("/old-docs/sub/b.txt");
  // Together with the erase above this is the state after a move whose record was not yet updated:
  // the file is at its new path while the record names the old one.
  server.put_file("/docs/sub/b.txt", "bravo");
  rel.remote_path = "/docs";
  rel.delete_propagation.local_to_remote = true;
  // The local root is the same on both sides, so only the remote paths change.
  state.migration = records::SyncPathMigration{rel.id, "/old-docs", "/docs", root.string(), root.string(), 0};
  size_t commits = server.commit_bodies.size();
  PushResult r = run_ok();
  EXPECT_EQ(r.files_failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(r.files_pushed, 1u);   // a.txt moved
  EXPECT_EQ(r.files_skipped, 1u);  // b.txt already there
  // No new commit means that no content was uploaded, and the files reached the new root through
  // renames alone.
  EXPECT_EQ(server.commit_bodies.size(), commits);
  // A single rename: for b.txt the copy already at the new path is accepted, and trying to move it
  // would fail for want of a source.
  EXPECT_EQ(server.renames, (std::vector<std::pair<std::string, std::string>>{{"/old-docs/a.txt", "/docs/a.txt"}}));
  EXPECT_EQ(server.file_text("/docs/a.txt"), "alpha");
  EXPECT_TRUE(state.metas.contains("/docs/a.txt"));
  EXPECT_TRUE(state.metas.contains("/docs/sub/b.txt"));
  EXPECT_FALSE(state.metas.contains("/old-docs/a.txt"));
  // The stale record goes, the server copy under the old root stays.
  EXPECT_FALSE(state.metas.contains("/old-docs/gone.txt"));
  // Delete propagation is on, yet the old copy survives. A record left under the old root is
  // cleared without deleting anything on the server.
  EXPECT_TRUE(server.file_text("/old-docs/gone.txt"));
  EXPECT_TRUE(server.deleted.empty());
  // The migration is dropped once its files are settled, so the next pass runs as an ordinary one.
  EXPECT_FALSE(state.migration.has_value());
  // The next pass finds everything in place.
  PushResult next = run_ok();
  EXPECT_EQ(next.files_pushed, 0u);
  EXPECT_EQ(next.files_skipped, 2u);
}

TEST_F(PushScanTest, FailedMigrationMoveKeepsTheMigrationPending) {
  rel.remote_path = "/old-docs";
  // The first pass uses a folder beside root, so that it can be moved into root afterwards.
  rel.local_path = (dir.path() / "old").string();
  write_file(dir.path() / "old" / "a.txt", "alpha");
  run_ok();
  // The file is now at old/a.txt below the new root. Its remote path therefore changes from
  // /old-docs/a.txt to /docs/old/a.txt, with the name of the old folder added.
  fs::rename(dir.path() / "old", root / "old");  // the new root is the parent of the old folder
  rel.remote_path = "/docs";
  rel.local_path = root.string();
  state.migration = records::SyncPathMigration{rel.id, "/old-docs", "/docs", (dir.path() / "old").string(),
                                               root.string(), 0};
  server.fail_rename = [](const std::string&) { return std::optional(ClientError::server("remote returned HTTP 500 Internal Server Error for rename")); };
  PushResult r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  // rfind with position 0 tests for a prefix, so the reason after the colon is left open.
  EXPECT_EQ(r.errors[0].rfind("failed to migrate remote /old-docs/a.txt to /docs/old/a.txt: ", 0), 0u) << r.errors[0];
  // The migration and the old record stay together, because a retry needs both to find the source
  // of the move.
  EXPECT_TRUE(state.migration.has_value());
  EXPECT_TRUE(state.metas.contains("/old-docs/a.txt"));
  // A failed move is not replaced by an upload, which would leave two copies on the server.
  EXPECT_FALSE(server.file_text("/docs/old/a.txt"));
}

TEST_F(PushScanTest, PassLevelFailures) {
  server.fail_config = [] { return std::optional(ClientError::upstream_unreachable("couldn't reach engine")); };
  // The server and the folder are both broken at once, so the error that comes back shows which is
  // checked first.
  rel.local_path = (dir.path() / "missing").string();
  auto unreachable = run();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is(ClientError::Kind::UpstreamUnreachable));  // before the folder is looked at
  server.fail_config = nullptr;
  // With the server answering again, the missing folder is an error of the whole pass. Taken as an
  // empty folder, it would look as if the files in it had been deleted.
  auto missing = run();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "configuration error: local path does not exist: " + rel.local_path);
  // 2^40 bytes is 1 TiB per chunk. The pass refuses such a value from the server, and the message
  // has to name the setting.
  server.config.chunk_size = uint64_t{1} << 40;
  rel.local_path = root.string();
  auto huge = run();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("chunk_size"), std::string::npos);
}

// A folder that cannot be listed ends the pass instead of being skipped, since its files would
// otherwise look deleted.
TEST_F(PushScanTest, UnreadableFolderFailsTheWholeWalk) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_file(root / "locked" / "x", "x");
  ASSERT_EQ(chmod((root / "locked").c_str(), 0), 0);
  auto r = run();
  // Permissions are restored before the first assertion, so the temporary folder can be removed
  // even when the test stops there.
  chmod((root / "locked").c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: Permission denied (os error 13)");
  EXPECT_TRUE(server.commit_bodies.empty());
}

TEST_F(PushScanTest, EmptyFolderLogsOneProgressLine) {
  log::TEST_Capture capture;
  // The progress line is written at debug, which the usual info filter would keep out of the
  // capture.
  log::set_filter("debug");
  PushResult r = run_ok();
  // Reset right after the pass, because a fatal assertion further down would otherwise leave the
  // debug level on for later tests.
  log::set_filter("info");
  EXPECT_EQ(r.files_pushed + r.files_skipped + r.files_failed + r.files_deleted, 0u);
  EXPECT_EQ(capture.matching("found 0 local entries under").size(), 1u);
  auto progress = capture.matching("push progress for 'docs': processed=0");
  ASSERT_EQ(progress.size(), 1u);
  // A short pass keeps its progress out of the default log.
  EXPECT_EQ(progress[0].level, spdlog::level::debug);
  EXPECT_TRUE(capture.matching("preparing").empty());
}

}  // namespace
}  // namespace fenndb::sync
