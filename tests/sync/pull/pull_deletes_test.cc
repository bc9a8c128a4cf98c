// Remote deletions and links on pull.
#include <gmock/gmock.h>

#include "sync/pull/pull_fixture.h"

namespace fenndb::sync::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test stages local files and records, queues the server's changes in server.diff, runs a
// pass with run_ok(), and then checks the counts, the folder and, where records matter,
// state.metas. What a file deletion does depends on how the local entry compares with its record,
// so the staging decides the outcome. Tests that run a second pass replace server.diff first, so
// what they then see was carried over from the first pass.
class PullDeletes : public PullFixture {
 protected:
  // Writes the file and a record made from the same content, so the pass takes it as unchanged. A
  // test that wants a local edit overwrites the file afterwards, and one that wants an unrecorded
  // file calls write_file alone.
  void synced(const std::string& name, std::string_view content) {
    write_file(local(name), content);
    state.metas["/docs/" + name] = meta_for("/docs/" + name, content);
  }
  // Takes the full remote path rather than a name below the root, so a test can also queue a path
  // outside /docs or one holding "..".
  void delete_file(const std::string& remote) { server.diff.changes.files_deleted.push_back({remote}); }
  void delete_link(const std::string& remote) { server.diff.changes.symlinks_deleted.push_back({remote}); }
};

TEST_F(PullDeletes, WithoutPropagationNothingIsDeletedButLinksStillFail) {
  // The other tests expect deletions to take effect without setting this, so it is switched off
  // here.
  rel.delete_propagation.remote_to_local = false;
  synced("a.txt", "a");
  delete_file("/docs/a.txt");
  delete_link("/docs/a.txt");
  // This link is the one failure counted below; the two skipped deletions count neither as deleted
  // nor as failed.
  server.diff.changes.symlinks_added.push_back({"/docs/l", "h", "a.txt"});
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 0u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_TRUE(std::filesystem::exists(local("a.txt")));
  // The record has to stay with the file, since a file without one counts as never synced and a
  // later deletion of it would be a conflict.
  EXPECT_TRUE(state.metas.contains("/docs/a.txt"));
}

TEST_F(PullDeletes, UnchangedFileIsDeletedWithItsRecord) {
  synced("a.txt", "a");
  delete_file("/docs/a.txt");
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(local("a.txt")));
  EXPECT_FALSE(state.metas.contains("/docs/a.txt"));
}

TEST_F(PullDeletes, AbsentFileStillCountsAndLosesItsRecord) {
  // This test writes no file, so nothing else in it creates the local root.
  std::filesystem::create_directories(local(""));
  state.metas["/docs/gone"] = meta_for("/docs/gone", "x");
  delete_file("/docs/gone");
  // Has neither a record nor parent folders here, yet counts as deleted: with /docs/gone that
  // makes 2.
  delete_file("/docs/no/such/folder/file");
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 2u);
  EXPECT_EQ(r.files_failed, 0u);
  EXPECT_FALSE(state.metas.contains("/docs/gone"));
}

TEST_F(PullDeletes, LocallyEditedOrUnrecordedFileIsKept) {
  synced("edited.txt", "v1");
  write_file(local("edited.txt"), "my edit");
  write_file(local("mine.txt"), "never synced");
  delete_file("/docs/edited.txt");
  delete_file("/docs/mine.txt");
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 0u);
  EXPECT_EQ(r.files_failed, 0u);
  // Keeping a file is a conflict and not a failure: one edited and one unrecorded file give 2
  // conflicts and 0 failures, and the checkpoint still advances.
  EXPECT_EQ(r.conflicts, 2u);
  EXPECT_EQ(read_file(local("edited.txt")), "my edit");
  EXPECT_EQ(read_file(local("mine.txt")), "never synced");
  EXPECT_FALSE(state.metas.contains("/docs/edited.txt"));  // offered to the server again
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("kept"), HasSubstr("kept")));
  EXPECT_TRUE(r.checkpoint_advanced);
}

TEST_F(PullDeletes, DirectoryInPlaceFailsKeepsTheRecordAndStandsWithoutHoldingTheCheckpoint) {
  std::filesystem::create_directories(local("d/inner"));
  state.metas["/docs/d"] = meta_for("/docs/d", "x");
  delete_file("/docs/d");
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("failed to delete \"" + local("d").string() + "\": ")));
  EXPECT_TRUE(std::filesystem::is_directory(local("d/inner")));
  EXPECT_TRUE(state.metas.contains("/docs/d"));
  EXPECT_TRUE(r.checkpoint_advanced);
  // The new diff no longer names /docs/d, so the error reported next can only come from what the
  // first pass stored.
  server.diff = {"root-2", {}};
  EXPECT_THAT(run_ok().errors, ElementsAre(HasSubstr("standing error of /docs/d: failed to delete")));
}

// No switch of the test server makes a folder a file at the same path; the
// diff a real server sends for it is written here.
TEST_F(PullDeletes, AFolderReplacedByAFileArrivesAndOneHoldingTheUsersFilesIsOneConflict) {
  synced("x/inner.txt", "inner");
  synced("y/inner.txt", "inner");
  write_file(local("y/mine.txt"), "the user's own file");
  delete_file("/docs/x/inner.txt");
  delete_file("/docs/y/inner.txt");
  // The additions come in the same diff as the deletions below them. x can become a file only once
  // its inner file and then the emptied folder are gone, while mine.txt keeps y a folder.
  server.diff.changes.files_added = {server.publish("/docs/x", "now a file"), server.publish("/docs/y", "too")};
  const auto r = run_ok();
  // Both inner files go, even the one in y, whose folder stays; only x is pulled, and y is the
  // conflict.
  EXPECT_EQ(r.files_deleted, 2u);
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(read_file(local("x")), "now a file");
  EXPECT_EQ(read_file(local("y/mine.txt")), "the user's own file");
  EXPECT_TRUE(r.checkpoint_advanced);

  server.diff = {"root-2", {}};
  const auto next = run_ok();
  // The conflict is counted in the pass that met it; from then on it is only reported as a
  // standing error.
  EXPECT_EQ(next.conflicts, 0u);
  EXPECT_EQ(next.files_failed, 0u);
  EXPECT_THAT(next.errors, ElementsAre(HasSubstr("standing error of /docs/y: conflict: ")));
}

TEST_F(PullDeletes, DanglingLinkIsLeftAndTheRecordRemoved) {
  std::filesystem::create_directories(rel.local_path);
  std::filesystem::create_symlink(tmp.path() / "missing", local("l"));
  state.metas["/docs/l"] = meta_for("/docs/l", "x");
  delete_file("/docs/l");
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 1u);
  // is_symlink looks at the link itself, whereas exists would follow it to the missing target and
  // return false even with the link in place.
  EXPECT_TRUE(std::filesystem::is_symlink(local("l")));
  EXPECT_FALSE(state.metas.contains("/docs/l"));
}

TEST_F(PullDeletes, DeletionThroughALinkedFolderNeverReachesOutside) {
  write_file(tmp.path() / "outside" / "victim.txt", "precious");
  std::filesystem::create_directories(rel.local_path);
  // Makes /docs/sub/victim.txt resolve to the file outside, so following the link would delete it.
  std::filesystem::create_directory_symlink(tmp.path() / "outside", local("sub"));
  delete_file("/docs/sub/victim.txt");
  delete_link("/docs/sub/victim.txt");
  const auto r = run_ok();
  EXPECT_EQ(read_file(tmp.path() / "outside" / "victim.txt"), "precious");
  EXPECT_EQ(r.files_deleted, 0u);
  // One refusal for the file deletion and one for the link deletion: both kinds check the folders
  // on the way.
  EXPECT_EQ(r.files_failed, 2u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("refusing to follow symbolic link"),
                                    HasSubstr("refusing to follow symbolic link")));
}

TEST_F(PullDeletes, RemoteLinkNeverRemovesALocalEntry) {
  synced("file", "mine");
  std::filesystem::create_directories(local("dir"));
  std::filesystem::create_symlink("file", local("oldlink"));
  std::filesystem::create_symlink("t", local("same"));
  server.diff.changes.symlinks_added = {{"/docs/file", "h", "t"}, {"/docs/dir", "h", "t"}};
  server.diff.changes.symlinks_modified = {
      {"/docs/oldlink", "h", "t"}, {"/docs/new/parent/l", "h", "t"}, {"/docs/same", "h", "t"}};
  const auto r = run_ok();
  // Five links are sent and four fail. The fifth, /docs/same, already points to "t", so it is
  // neither a failure nor counted as pulled.
  EXPECT_EQ(r.files_failed, 4u);
  EXPECT_EQ(r.symlinks_pulled, 0u);
  // ElementsAre also fixes the order: added links before modified ones, each in the order of the
  // diff.
  EXPECT_THAT(r.errors, ElementsAre("symlinks not supported on this platform: /docs/file",
                                    "symlinks not supported on this platform: /docs/dir",
                                    "symlinks not supported on this platform: /docs/oldlink",
                                    "symlinks not supported on this platform: /docs/new/parent/l"));
  EXPECT_EQ(read_file(local("file")), "mine");
  EXPECT_TRUE(std::filesystem::is_directory(local("dir")));
  // Links are never made here: an old one is not removed for nothing, and
  // one with the server's target is current.
  EXPECT_EQ(std::filesystem::read_symlink(local("oldlink")), "file");
  EXPECT_EQ(std::filesystem::read_symlink(local("same")), "t");
  // The parent folders are made even though the link itself then fails.
  EXPECT_TRUE(std::filesystem::is_directory(local("new/parent")));
  EXPECT_TRUE(r.checkpoint_advanced);
}

TEST_F(PullDeletes, LinkDeletionRemovesOnlyWhatIsALink) {
  synced("regular", "keep me");
  std::filesystem::create_symlink("regular", local("link"));
  state.metas["/docs/link"] = meta_for("/docs/link", "");
  delete_link("/docs/regular");
  delete_link("/docs/link");
  const auto r = run_ok();
  // Both count: the regular file is left alone, but the link the server deleted is no longer there
  // either way.
  EXPECT_EQ(r.files_deleted, 2u);
  EXPECT_EQ(read_file(local("regular")), "keep me");
  // symlink_status does not follow the link, so a link left behind would be noticed whatever
  // became of its target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(local("link"))));
  EXPECT_FALSE(state.metas.contains("/docs/link"));
}

TEST_F(PullDeletes, NestedOutsideAndRefusedEntries) {
  // The pass runs for rel, but all also holds a relationship rooted at /docs/sub, so entries below
  // that path belong to r2 and are skipped without being counted.
  all = {rel, rel};
  all[1].id = "r2";
  all[1].remote_path = "/docs/sub";
  synced("sub/x", "x");
  write_file(tmp.path() / "elsewhere", "e");
  delete_file("/docs/sub/x");          // the nested relationship's
  delete_file("/elsewhere");           // outside the root: not ours
  delete_file("/docs/../elsewhere");   // refused
  delete_link("/docs/sub/x");
  // If this nested link were not skipped it would fail as unsupported and make files_failed 2; the
  // only failure expected is the path with "..".
  server.diff.changes.symlinks_added.push_back({"/docs/sub/l", "h", "t"});
  const auto r = run_ok();
  EXPECT_EQ(r.files_deleted, 0u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("refusing remote path /docs/../elsewhere")));
  EXPECT_TRUE(std::filesystem::exists(local("sub/x")));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "elsewhere"));
  EXPECT_TRUE(state.metas.contains("/docs/sub/x"));
}

}  // namespace
}  // namespace fenndb::sync::test
