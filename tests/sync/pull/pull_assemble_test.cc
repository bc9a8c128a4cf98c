// Chunk reuse, fetch windows, verification, temporary files and conflict
// copies of the pull.
#include <gmock/gmock.h>

#include "sync/pull/pull_fixture.h"
#include "sync/sync_paths.h"

namespace fenndb::sync::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Adds nothing to its base. A test publishes contents to the fake server, lists the returned
// entries in the diff, adjusts options or the fake's failure switches, runs the pull, and then
// compares the chunk requests, the result counts, the folder and the stored records. The expected
// numbers rest on the fixture cutting contents into 4-byte chunks, with a shorter last one where
// the length is no multiple of four.
class PullAssemble : public PullFixture {};

// Pads with leading zeros, so numbered(7, 4) is "0007". With width 4 every number makes exactly
// one chunk, and different numbers make different chunks. n must not have more digits than width:
// the unsigned subtraction would wrap and the string constructor would throw.
std::string numbered(size_t n, size_t width) {
  std::string s = std::to_string(n);
  return std::string(width - s.size(), '0') + s;
}

// File a brings 2000 numbered chunks and b brings 2001. Asking for the shared chunk once per file
// would make 4003 hashes and leave three for the last request instead of two.
TEST_F(PullAssemble, MissingHashesGoInRequestsOf2000_2000_1AndSharedChunksOnce) {
  // 4001 distinct 4-byte chunks over two files, plus one chunk both need.
  std::string a, b;
  for (size_t i = 0; i < 2000; ++i) a += numbered(i, 4);
  for (size_t i = 2000; i < 4001; ++i) b += numbered(i, 4);
  // Both strings are a multiple of four bytes long here, so "same" starts on a chunk boundary and
  // becomes an identical chunk in both files.
  a += "same";
  b += "same";
  server.diff.changes.files_added = {server.publish("/docs/a", a), server.publish("/docs/b", b)};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 2u);
  ASSERT_THAT(server.chunk_requests, SizeIs(3));
  EXPECT_THAT(server.chunk_requests[0], SizeIs(2000));
  EXPECT_THAT(server.chunk_requests[1], SizeIs(2000));
  EXPECT_THAT(server.chunk_requests[2], SizeIs(2));  // 4001 numbered + "same" = 4002
  EXPECT_EQ(server.hashes_requested(), 4002u);
  EXPECT_EQ(read_file(local("a")), a);
  EXPECT_EQ(read_file(local("b")), b);
}

// One hash more than two full requests hold: 4001 - 2 * 2000 = 1, so the remainder has to go out
// in a request of its own.
TEST_F(PullAssemble, Exactly4001MissingHashes) {
  std::string a;
  for (size_t i = 0; i < 4001; ++i) a += numbered(i, 4);
  server.diff.changes.files_added = {server.publish("/docs/a", a)};
  run_ok();
  ASSERT_THAT(server.chunk_requests, SizeIs(3));
  EXPECT_THAT(server.chunk_requests[2], SizeIs(1));
}

TEST_F(PullAssemble, RequestByteCapSplitsBeforeTheCountCap) {
  options.request_max_bytes = 9;  // two 4-byte chunks, not three
  // 18 bytes make the chunks aaaa, bbbb, cccc, dddd and ee. Two full chunks are 8 bytes and fit
  // under 9, a third would make 12, so the requests carry 2, 2 and 1 hashes.
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaabbbbccccddddee")};
  run_ok();
  ASSERT_THAT(server.chunk_requests, SizeIs(3));
  EXPECT_THAT(server.chunk_requests[0], SizeIs(2));
  EXPECT_THAT(server.chunk_requests[1], SizeIs(2));
  EXPECT_THAT(server.chunk_requests[2], SizeIs(1));
  // The expected size counts bytes, not chunks: "ee" announces 2 bytes rather than a full 4.
  EXPECT_EQ(server.chunk_request_expected[2], 2u);  // the short last chunk
  EXPECT_EQ(read_file(local("a")), "aaaabbbbccccddddee");
}

TEST_F(PullAssemble, FileLargerThanTheBudgetIsWrittenAcrossWindows) {
  options.fetch_budget_bytes = 8;  // two chunks in memory at a time
  std::string big;
  // 25 chunks of 4 bytes make 100 bytes, far over the budget of 8, so this file can only be
  // written piece by piece. The small files on either side show that files before and after it in
  // the list still come out whole.
  for (int i = 0; i < 25; ++i) big += numbered(static_cast<size_t>(i), 4);
  server.diff.changes.files_added = {server.publish("/docs/small1", "xy"), server.publish("/docs/big", big),
                                     server.publish("/docs/small2", "zz")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 3u);
  EXPECT_EQ(read_file(local("big")), big);
  EXPECT_EQ(read_file(local("small2")), "zz");
  // The expected byte counts run parallel to the requests, one entry for each, so one index serves
  // both.
  for (size_t i = 0; i < server.chunk_requests.size(); ++i) EXPECT_LE(server.chunk_request_expected[i], 8u);
  // A lower bound: at most two chunks fit in a request, and 25 chunks need at least 13 of them.
  // The exact number also depends on how the small files share windows, so it is left open.
  EXPECT_GE(server.chunk_requests.size(), 13u);
  EXPECT_THAT(names_starting("big"), ElementsAre("big"));  // no temporary file left
}

// The next window is fetched while one is written. A file that fails
// partway is passed over from the window after the one in flight on, in
// both ways of fetching: what is asked of the server is the same whatever
// the speed of either side.
TEST_F(PullAssemble, AFileThatFailsPartwayIsNoLongerFetched) {
  // Passes everything on to the real file it owns, except that the second write returns EIO
  // without reaching it. The big file thus gets its first chunk on disk and breaks at its second,
  // in the middle of assembly.
  struct FailsSecondWrite final : File {
    std::unique_ptr<File> base;
    int writes = 0;
    Result<size_t, IoError> read_at(uint64_t o, std::span<uint8_t> b) override { return base->read_at(o, b); }
    Result<void, IoError> write_at(uint64_t o, ByteView d) override {
      if (++writes == 2) return IoError::from_errno(EIO);
      return base->write_at(o, d);
    }
    Result<void, IoError> sync() override { return base->sync(); }
    Result<uint64_t, IoError> size() override { return base->size(); }
    Result<void, IoError> set_size(uint64_t s) override { return base->set_size(s); }
  };
  std::string big;
  for (int i = 0; i < 10; ++i) big += numbered(static_cast<size_t>(i), 4);
  struct Case {
    bool ahead;
    uint64_t budget;  // one 4-byte chunk per window either way
    // With fetching ahead, the third chunk is already in flight when writing the second fails, so
    // the requests are chunks 0, 1 and 2 of the big file and then the small file: 4. Without it,
    // nothing is in flight at the failure, so they are chunks 0 and 1 and then the small file: 3.
    size_t requests;  // the big file's first chunks, then the small file's
  };
  for (const Case c : {Case{true, 8, 4}, Case{false, 4, 3}}) {
    SCOPED_TRACE(c.ahead ? "ahead" : "one after the other");
    // Both cases share one fixture. Requests and records are cleared here and the small file is
    // removed at the end of the round, so that the second case starts from the same state and has
    // to fetch the same chunks again.
    server.chunk_requests.clear();
    state.metas.clear();
    options.fetch_ahead = c.ahead;
    options.fetch_budget_bytes = c.budget;
    bool first = true;
    options.hooks.TEST_wrap_temp_file = [&](std::unique_ptr<File> f) -> std::unique_ptr<File> {
      // Only the first temporary file is wrapped. The big file is listed first, so the failure
      // hits it and the small file keeps an ordinary one. The flag is declared inside the loop and
      // so starts afresh for each case.
      if (!first) return f;
      first = false;
      auto w = std::make_unique<FailsSecondWrite>();
      w->base = std::move(f);
      return w;
    };
    const auto b = server.publish("/docs/big", big);
    const auto z = server.publish("/docs/z", "zz");
    server.diff.changes.files_added = {b, z};
    const auto r = run_ok();
    EXPECT_EQ(r.files_pulled, 1u);
    EXPECT_EQ(r.files_failed, 1u);
    EXPECT_EQ(read_file(local("z")), "zz");
    EXPECT_THAT(names_starting("big"), IsEmpty());
    ASSERT_THAT(server.chunk_requests, SizeIs(c.requests));
    // Each request before the last holds exactly one hash, in file order. A window that carried
    // two chunks, or a chunk fetched after the failure was known, would break this.
    for (size_t i = 0; i + 1 < c.requests; ++i)
      EXPECT_THAT(server.chunk_requests[i], ElementsAre(b.chunk_hashes[i]));
    EXPECT_THAT(server.chunk_requests.back(), ElementsAre(z.chunk_hashes[0]));
    std::filesystem::remove(local("z"));
  }
}

TEST_F(PullAssemble, LocalChunksAreReusedAbcdefghToAbcdXXXX) {
  write_file(local("f.txt"), "abcdefgh");
  // The record must match the local bytes. Otherwise the file would count as edited locally and
  // the pull would leave a conflict copy.
  state.metas["/docs/f.txt"] = meta_for("/docs/f.txt", "abcdefgh");
  server.diff.changes.files_modified = {server.publish("/docs/f.txt", "abcdXXXX")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.conflicts, 0u);
  ASSERT_THAT(server.chunk_requests, SizeIs(1));
  // The local file supplies "abcd", so of the two chunks of the new version only "XXXX" is asked
  // for.
  EXPECT_THAT(server.chunk_requests[0], ElementsAre(server.chunk_name("XXXX")));
  EXPECT_EQ(read_file(local("f.txt")), "abcdXXXX");
  EXPECT_THAT(names_starting("f.txt"), ElementsAre("f.txt"));
}

TEST_F(PullAssemble, AllChunksLocalSendsNoRequestAndStillRewrites) {
  write_file(local("f"), "abcdefgh");
  // The new version has the same two chunks in swapped order, so each is read from a different
  // offset than it is written to. Writing straight over the target would destroy "abcd" before it
  // was read, which is why the result is built in a separate file.
  server.diff.changes.files_modified = {server.publish("/docs/f", "efghabcd")};
  state.metas["/docs/f"] = meta_for("/docs/f", "abcdefgh");
  const auto r = run_ok();
  EXPECT_TRUE(server.chunk_requests.empty());
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(read_file(local("f")), "efghabcd");
}

TEST_F(PullAssemble, EmptyFileGetsTheHashOfNoBytes) {
  // An empty file has no chunk to fetch or write, yet it must still be created and recorded like
  // any other.
  server.diff.changes.files_added = {server.publish("/docs/empty", "")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_TRUE(std::filesystem::exists(local("empty")));
  EXPECT_EQ(std::filesystem::file_size(local("empty")), 0u);
  EXPECT_EQ(state.metas.at("/docs/empty").content_hash,
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(state.metas.at("/docs/empty").size, 0u);
}

// Files go in place and are recorded in groups behind the writing; a path
// that comes again groups later must find its first version recorded, or it
// would take that version for a local change.
TEST_F(PullAssemble, APathListedAgainGroupsLaterReplacesItsFirstVersion) {
  auto& added = server.diff.changes.files_added;
  added.push_back(server.publish("/docs/x", "first"));
  for (size_t i = 0; i < 1800; ++i) {
    added.push_back(server.publish("/docs/n" + numbered(i, 4), numbered(i, 4)));
    // The second version comes after the first one and n0000 to n1200, at index 1202 of 1802
    // entries. That puts many files between the two, and more files follow it.
    if (i == 1200) added.push_back(server.publish("/docs/x", "second"));
  }
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 0u);
  // A conflict here would mean that the second version was compared with the disk before the
  // record of the first was stored.
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(read_file(local("x")), "second");
  EXPECT_THAT(names_starting("x"), ElementsAre("x"));
  EXPECT_EQ(state.metas.at("/docs/x").content_hash, content_hash_hex(as_bytes("second")));
}

TEST_F(PullAssemble, RecordHoldsHashSizeAndModificationTime) {
  server.diff.changes.files_added = {server.publish("/docs/sub/a.txt", "hello")};
  run_ok();
  const auto& m = state.metas.at("/docs/sub/a.txt");
  EXPECT_EQ(m.content_hash, content_hash_hex(as_bytes("hello")));
  EXPECT_EQ(m.size, 5u);
  EXPECT_EQ(m.sync_status, records::SyncStatus::kSynced);
  // The recorded time has to be the one the disk reports for the finished file in its final place,
  // in milliseconds, not a time taken from the server's entry or the clock.
  EXPECT_EQ(m.modified_at, *modified_time_ms(local("sub/a.txt")));
  EXPECT_GT(m.last_synced_at, 0);
}

TEST_F(PullAssemble, FailedSecondBatchStopsTheThirdAndChangesNoTarget) {
  std::string a;
  // 4500 chunks make requests of 2000, 2000 and 500. The failure of the second must keep the third
  // from being sent.
  for (size_t i = 0; i < 4500; ++i) a += numbered(i, 4);
  write_file(local("kept"), "old!");
  // Recorded as an older version: not current, but its bytes are all local.
  state.metas["/docs/kept"] = meta_for("/docs/kept", "was");
  server.diff.changes.files_added = {server.publish("/docs/a", a), server.publish("/docs/kept", "old!")};
  // Counted from one. The failing request is still logged by the fake, which is why two requests
  // are seen below.
  server.fail_chunk_request = 2;
  const auto r = run_ok();
  EXPECT_THAT(server.chunk_requests, SizeIs(2));
  EXPECT_EQ(r.files_failed, 2u);  // also the file that needed no fetched chunk
  EXPECT_EQ(r.files_pulled, 0u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("skipping /docs/a (sync_chunks failed: server error: sync_chunks returned HTTP 503"),
                                    HasSubstr("skipping /docs/kept (")));
  EXPECT_FALSE(std::filesystem::exists(local("a")));
  EXPECT_EQ(read_file(local("kept")), "old!");
  // An empty prefix lists every name in the folder, so this also shows that no temporary file of
  // the failed pull remains.
  EXPECT_THAT(names_starting(""), ElementsAre("kept"));
  EXPECT_FALSE(r.checkpoint_advanced);
}

TEST_F(PullAssemble, ChunkWhoseBytesDoNotMatchItsNameFailsOnlyItsFile) {
  write_file(local("bad"), "previous");
  state.metas["/docs/bad"] = meta_for("/docs/bad", "previous");
  const auto bad = server.publish("/docs/bad", "evil");
  // The replacement has the same length as the original, so no length check can notice it. Only
  // hashing the received bytes against the chunk's name does.
  server.tamper[bad.chunk_hashes[0]] = "EVIL";
  server.diff.changes.files_added = {bad, server.publish("/docs/good", "good")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("failed to assemble /docs/bad: server error: chunk " +
                                              bad.chunk_hashes[0] + " does not match its content")));
  EXPECT_EQ(read_file(local("bad")), "previous");
  EXPECT_EQ(read_file(local("good")), "good");
  EXPECT_THAT(names_starting("bad"), ElementsAre("bad"));
  EXPECT_EQ(state.metas.at("/docs/bad").content_hash, content_hash_hex(as_bytes("previous")));
  // One failed file is enough to hold the checkpoint, even though the other was pulled and put in
  // place.
  EXPECT_FALSE(r.checkpoint_advanced);
}

TEST_F(PullAssemble, ChunkLongerThanTheFileAllowsIsRefusedBeforeItIsHeld) {
  const auto e = server.publish("/docs/a", "ab");
  // The published file is 2 bytes long and the answer brings 1000. The bytes would fail the hash
  // check too, so the error text matters: it shows that the length was checked first.
  server.tamper[e.chunk_hashes[0]] = std::string(1000, 'x');
  server.diff.changes.files_added = {e};
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("is longer than the file allows (1000 bytes)")));
  EXPECT_THAT(names_starting(""), IsEmpty());
}

TEST_F(PullAssemble, AssembledContentMustMatchTheDiffsHash) {
  auto e = server.publish("/docs/a", "real");
  // The chunk still matches its own name, so the check on each chunk passes. Only the hash over
  // the whole assembled file can find that the entry promises other content.
  e.hash = content_hash_hex(as_bytes("something else"));
  server.diff.changes.files_added = {e};
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("does not match the server's")));
  EXPECT_FALSE(std::filesystem::exists(local("a")));
  EXPECT_THAT(names_starting(""), IsEmpty());
  EXPECT_FALSE(state.metas.contains("/docs/a"));
}

TEST_F(PullAssemble, ReusedLocalChunkIsHashedAgain) {
  // The local copy changes between planning and assembly without changing
  // length: the stale chunk map must not be trusted.
  write_file(local("f"), "abcdefgh");
  state.metas["/docs/f"] = meta_for("/docs/f", "abcdefgh");
  // The first chunk request happens after planning and before assembly.
  struct Changing final : FakeServer {
    std::filesystem::path file;
      client::ClientResult<std::vector<PulledChunk>> sync_chunks(const std::vector<std::string>& h,
                                                               uint64_t n, uint64_t most) override {
      // "ZZZZ" is not in the local file, so the pull has to send a request, and that request
      // triggers this change. If every chunk were local, no request would be sent and the file
      // would never change. The new text keeps the length of 8 bytes, so the size gives nothing
      // away.
      write_file(file, "QQQQefgh");
      return FakeServer::sync_chunks(h, n, most);
    }
  };
  Changing changing;
  changing.file = local("f");
  changing.diff.changes.files_modified = {changing.publish("/docs/f", "abcdZZZZ")};
  // Called directly because run_ok() pulls from the fixture's own server, not from this one.
  const auto r = *pull_relationship(changing, state, rel, all, options);
  EXPECT_EQ(r.files_failed, 1u);
  // The plan took "abcd" from offset 0 of the local file, where "QQQQ" now stands. Hashing the
  // bytes again as they are read turns this into an error instead of a file that mixes both
  // versions.
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("changed since it was read")));
  EXPECT_EQ(read_file(local("f")), "QQQQefgh");
}

TEST_F(PullAssemble, OmittedChunkFailsOnlyTheFilesThatNeedIt) {
  const auto a = server.publish("/docs/a", "aaaa");
  // The request itself succeeds and only lacks this chunk, so the error belongs to the file that
  // needs it and not to the whole batch. Compare the failed request above, where every file was
  // skipped.
  server.omit.insert(a.chunk_hashes[0]);
  server.diff.changes.files_added = {a, server.publish("/docs/b", "bbbb")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_THAT(r.errors, ElementsAre("failed to assemble /docs/a: server error: chunk " + a.chunk_hashes[0] +
                                    " missing from both local and fetched sets"));
  EXPECT_THAT(names_starting(""), ElementsAre("b"));
}

TEST_F(PullAssemble, UnaskedChunksAreNotKept) {
  server.extra_unasked = {"feed"};
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaa")};
  EXPECT_EQ(run_ok().files_pulled, 1u);
}

TEST_F(PullAssemble, LeftoverTemporaryFileIsReplaced) {
  // Placed under the very name the pull will use for its own temporary file. Being longer than the
  // new content, it would leave its tail behind the three new bytes if the file were reused
  // without being cut.
  write_file(local(pull_temp_name("a.txt")), "half a file from a crash, longer than the new one");
  server.diff.changes.files_added = {server.publish("/docs/a.txt", "new")};
  run_ok();
  EXPECT_EQ(read_file(local("a.txt")), "new");
  EXPECT_THAT(names_starting(".fenndb-pull"), ElementsAre());
}

TEST_F(PullAssemble, FailedMetadataStoreHoldsTheCheckpoint) {
  state.fail_save = true;
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaa")};
  const auto r = run_ok();
  // The file counts twice: as pulled, because its bytes are in place, and as failed, because no
  // record says so. The failure is what holds the checkpoint.
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_EQ(r.total_bytes, 4u);
  EXPECT_FALSE(r.checkpoint_advanced);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("failed to store metadata for /docs/a: server error:")));
}

// Wraps both temporary files and hooks the rename and the barrier so that all of them append to
// one list, which then shows the order across files. The file wrapper also logs sync, so a flush
// of a single file would appear in the list and break the expected sequence.
TEST_F(PullAssemble, BytesAreDurableBeforeTheRenameAndRenamesBeforeTheRecords) {
  std::vector<std::string> ops;
  struct Recording final : File {
    std::unique_ptr<File> base;
    std::vector<std::string>* ops;
    Result<size_t, IoError> read_at(uint64_t o, std::span<uint8_t> b) override { return base->read_at(o, b); }
    Result<void, IoError> write_at(uint64_t o, ByteView d) override {
      ops->push_back("write");
      return base->write_at(o, d);
    }
    Result<void, IoError> sync() override {
      ops->push_back("sync");
      return base->sync();
    }
    Result<uint64_t, IoError> size() override { return base->size(); }
    Result<void, IoError> set_size(uint64_t s) override { return base->set_size(s); }
  };
  options.hooks.TEST_wrap_temp_file = [&](std::unique_ptr<File> f) -> std::unique_ptr<File> {
    auto r = std::make_unique<Recording>();
    r->base = std::move(f);
    r->ops = &ops;
    return r;
  };
  options.hooks.TEST_before_rename = [&](const std::filesystem::path&) { ops.push_back("rename"); };
  options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
    ops.push_back("barrier");
    return {};
  };
  state.fail_save = false;
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaabbbb"), server.publish("/docs/b", "cccc")};
  run_ok();
  // Both files' bytes are durable before either takes its name, and both
  // renames before either is recorded (in one batch).
  EXPECT_THAT(ops, ElementsAre("write", "write", "write", "barrier", "rename", "rename", "barrier"));
  // The three writes are two chunks of the first file and one of the second. One barrier then
  // covers both files' bytes, and another covers both renames. Recording follows in a single save,
  // so the number of barriers and saves does not grow with each file of a group.
  EXPECT_EQ(state.save_calls, 1);
  EXPECT_EQ(state.metas.size(), 2u);
}

TEST_F(PullAssemble, FailedBarrierRenamesNothingAndRecordsNothing) {
  // Fails every barrier, so already the first one, which comes after the writes and before the
  // renames. The target still has its old bytes at that point and the temporary file can simply be
  // dropped.
  options.hooks.TEST_barrier = [](const Dir&) -> Result<void, IoError> { return IoError::from_errno(EIO); };
  write_file(local("a"), "old");
  state.metas["/docs/a"] = meta_for("/docs/a", "old");
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaa")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("failed to assemble /docs/a: io error: Input/output error")));
  EXPECT_THAT(names_starting(""), ElementsAre("a"));
  EXPECT_EQ(read_file(local("a")), "old");
  EXPECT_EQ(state.metas.at("/docs/a").content_hash, content_hash_hex(as_bytes("old")));
}

TEST_F(PullAssemble, RenamesThatCannotBeMadeDurableAreNotRecorded) {
  int barriers = 0;
  options.hooks.TEST_barrier = [&](const Dir&) -> Result<void, IoError> {
    // The first barrier makes the temporary bytes durable and the second makes the renames
    // durable. Failing only the second leaves the new file visible under its name, but with no
    // promise that the name survives a crash.
    if (++barriers == 2) return IoError::from_errno(EIO);
    return {};
  };
  server.diff.changes.files_added = {server.publish("/docs/a", "aaaa")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(read_file(local("a")), "aaaa");
  // A record stored now could outlive the rename it describes. After a crash it would claim
  // content that the folder does not hold.
  EXPECT_FALSE(state.metas.contains("/docs/a"));
}

// Local edits against remote changes.
struct ConflictCase {
  const char* name;
  const char* local;        // nullptr: no local file
  const char* recorded;     // nullptr: no record
  const char* remote;
  // Expected where a local file exists, differs from the remote version, and either has no record
  // or differs from it. A local file equal to the remote one needs no copy, whatever its record
  // says, since nothing would be lost.
  bool conflict_copy;
};

TEST_F(PullAssemble, LocalChangesAreKeptAsConflictCopies) {
  const ConflictCase cases[] = {
      {"edited.txt", "my edit", "synced v1", "server v2", true},
      {"unchanged.txt", "synced v1", "synced v1", "server v2", false},
      {"never-synced.txt", "my own file", nullptr, "server file", true},
      {"already-equal.txt", "server v2", nullptr, "server v2", false},
      {"same-edit.txt", "server v2", "synced v1", "server v2", false},
      {"absent.txt", nullptr, "synced v1", "server v2", false},
      {".hidden", "mine", "theirs-old", "theirs-new", true},
      {"archive.tar.gz", "mine", "old", "new", true},
  };
  // All cases go into one diff and one pull, so they also show that a conflict of one file does
  // not affect its neighbours.
  for (const auto& c : cases) {
    if (c.local) write_file(local(c.name), c.local);
    if (c.recorded) state.metas[std::string("/docs/") + c.name] = meta_for(std::string("/docs/") + c.name, c.recorded);
    server.diff.changes.files_modified.push_back(server.publish(std::string("/docs/") + c.name, c.remote));
  }
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, std::size(cases));
  EXPECT_EQ(r.files_failed, 0u);
  size_t copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_file(local(c.name)), c.remote);
    std::string stem = c.name, ext;
    // Splits the name at its last dot, but not at a leading one. "archive.tar.gz" gives the stem
    // "archive.tar" and the ending ".gz", while ".hidden" stays whole and has no ending. The
    // copy's stamp goes between the two parts, so the ending is kept.
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
      ext = stem.substr(dot);
      stem = stem.substr(0, dot);
    }
    const auto aside = names_starting(stem + " (conflict ");
    if (c.conflict_copy) {
      ASSERT_THAT(aside, SizeIs(1));
      EXPECT_EQ(read_file(local(aside[0])), c.local);
      EXPECT_TRUE(aside[0].ends_with(")" + ext)) << aside[0];
      ++copies;
    } else {
      EXPECT_THAT(aside, IsEmpty());
    }
  }
  EXPECT_EQ(r.conflicts, copies);
  // Each conflict adds a message to the errors without counting as a failed file, so the
  // checkpoint still advances. The message checked next is the first one because edited.txt is the
  // first case.
  EXPECT_EQ(r.errors.size(), copies);
  EXPECT_THAT(r.errors[0], HasSubstr("conflict: local changes of /docs/edited.txt kept as"));
  EXPECT_TRUE(r.checkpoint_advanced);
}

TEST_F(PullAssemble, SecondConflictOfTheSameSecondGetsItsOwnName) {
  for (int round = 0; round < 2; ++round) {
    write_file(local("a.txt"), "edit " + std::to_string(round));
    state.metas["/docs/a.txt"] = meta_for("/docs/a.txt", "base");
    // In both rounds the local edit differs from the record and from the remote text, so each must
    // leave a copy. If the second copy took the name of the first, only one would remain and the
    // first edit would be lost.
    server.diff.changes.files_modified = {server.publish("/docs/a.txt", "remote " + std::to_string(round))};
    run_ok();
  }
  // Within one second the second copy takes " 2"; across seconds, another stamp.
  EXPECT_THAT(names_starting("a (conflict "), SizeIs(2));
}

TEST_F(PullAssemble, LocalSymlinkInPlaceOfTheFileIsKeptAsideNotFollowed) {
  write_file(tmp.path() / "outside.txt", "outside");
  std::filesystem::create_directories(rel.local_path);
  // Writing through the link would change a file outside the synced folder, and copying its target
  // aside would lose the link. The checks below rule out both: the outside text is unchanged, and
  // what was set aside is still a link.
  std::filesystem::create_symlink(tmp.path() / "outside.txt", local("a.txt"));
  server.diff.changes.files_added = {server.publish("/docs/a.txt", "pulled")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 1u);
  EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside");
  EXPECT_FALSE(std::filesystem::is_symlink(local("a.txt")));
  EXPECT_EQ(read_file(local("a.txt")), "pulled");
  const auto aside = names_starting("a (conflict ");
  ASSERT_THAT(aside, SizeIs(1));
  EXPECT_TRUE(std::filesystem::is_symlink(local(aside[0])));
}

TEST_F(PullAssemble, LinkedFolderInsideTheFolderIsNeverWrittenThrough) {
  std::filesystem::create_directories(tmp.path() / "outside");
  std::filesystem::create_directories(rel.local_path);
  std::filesystem::create_directory_symlink(tmp.path() / "outside", local("sub"));
  // One file lies directly in the linked folder and one in a subfolder that would first have to be
  // created. Both ways through the link must be refused, and the folder outside must stay empty,
  // without even the new subfolder.
  server.diff.changes.files_added = {server.publish("/docs/sub/x.txt", "x"),
                                     server.publish("/docs/sub/deeper/y.txt", "y")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_pulled, 0u);
  EXPECT_EQ(r.files_failed, 2u);
  EXPECT_THAT(r.errors, ElementsAre(HasSubstr("refusing to follow symbolic link"),
                                    HasSubstr("refusing to follow symbolic link")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "outside"));
  EXPECT_TRUE(r.checkpoint_advanced);  // the link stays until the user moves it
}

TEST_F(PullAssemble, DirectoryInPlaceOfTheFileFailsAndStays) {
  // The directory has content of its own, so replacing it would lose data. It is also not moved
  // aside as a conflict copy would be: the name "a" alone remains, and the pulled file counts as
  // failed.
  std::filesystem::create_directories(local("a/inner"));
  server.diff.changes.files_added = {server.publish("/docs/a", "file")};
  const auto r = run_ok();
  EXPECT_EQ(r.files_failed, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(local("a/inner")));
  EXPECT_THAT(names_starting("a"), ElementsAre("a"));
}

}  // namespace
}  // namespace fenndb::sync::test
