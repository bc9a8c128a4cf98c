/*
 * Pushes batches of real temporary files to a fake server that counts checks, uploads and commits,
 * and can be told to fail at a chosen call. The first tests call push_batch directly: it asks
 * which chunks are missing, uploads those, then commits, or streams whole files when the commit
 * body would be too large. The later ones go through push_batched, which sorts a failed batch into
 * deferring, aborting or trying the files one by one, and keeps the tally and the stored records
 * in step with the outcome.
 */
#include "sync/push/push_batch.h"

#include <gtest/gtest.h>

#include "push_fake_server.h"
#include "push_test_files.h"
#include "sync/push/push_driver.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using client::ClientError;
using test::FakePushServer;
using test::FakePushState;
using test::pattern;
using test::prepared;

class PushBatchTest : public ::testing::Test {
 protected:
  fenndb::test::TempDir dir;
  FakePushServer server;
  FakePushState state;

  // File i is written as f<i> with seed + i, so files of one call get different seeds, and a
  // repeat with the same arguments asks for the same content again.
  std::vector<PreparedFile> make_files(int n, size_t size, unsigned seed = 1) {
    std::vector<PreparedFile> files;
    for (int i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i);
      files.push_back(prepared(dir.path() / name, "/" + name, pattern(size, seed + i)));
    }
    return files;
  }
  PushContext ctx() { return {"rel", nullptr, &server, &state, server.config}; }
};

TEST_F(PushBatchTest, CommitsOnlyMissingChunksAndChecksInGroupsOf512) {
  server.config.chunk_size = 64;
  // 1300 chunks of 64 bytes, checked in groups of 512, 512 and 276.
  auto files = make_files(1, 1300 * 64);
  auto first = push_batch(server, server.config, files, {});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(server.check_group_sizes, (std::vector<size_t>{512, 512, 276}));
  EXPECT_EQ(first->checked_chunks, 1300u);
  EXPECT_EQ(first->uploaded_chunks, 1300u);
  EXPECT_EQ(server.file_text("/f0"), test::pattern(1300 * 64, 1));

  // The same content again: every chunk is present, nothing is uploaded.
  int uploads = server.chunk_uploads;
  // The check still covers the chunks, but the server reports them as present, so the upload
  // counter must not move.
  auto again = push_batch(server, server.config, files, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(server.chunk_uploads, uploads);
  EXPECT_EQ(again->uploaded_chunks, 0u);
  EXPECT_EQ(again->uploaded_bytes, 0u);
}

TEST_F(PushBatchTest, AtMostFiveChunkUploadsInFlight) {
  server.config.chunk_size = 16;
  // The delay keeps uploads overlapping long enough for the limit to be reached. The test expects
  // a peak of exactly 5, so running fewer in parallel fails it as well as running more. Two files
  // of 12 chunks give the 24 uploads.
  server.chunk_delay = std::chrono::milliseconds(20);
  auto files = make_files(2, 16 * 12);
  ASSERT_TRUE(push_batch(server, server.config, files, {}));
  EXPECT_EQ(server.max_chunks_in_flight.load(), 5);
  EXPECT_EQ(server.chunk_uploads, 24);
}

TEST_F(PushBatchTest, FirstFailingChunkEndsTheBatchBeforeTheCommit) {
  server.config.chunk_size = 8;
  server.fail_chunk = [](int nth) -> std::optional<ClientError> {
    // The third upload fails out of 40 chunks. The commit names chunks the server must already
    // hold, so it may not be sent after this.
    if (nth == 3) return ClientError::upstream_server(500, "engine failed for /blobs/chunks/x: boom");
    return std::nullopt;
  };
  auto r = push_batch(server, server.config, make_files(1, 8 * 40), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  EXPECT_TRUE(server.commit_bodies.empty());
  EXPECT_LT(server.chunk_uploads, 40);  // chunks not started are never sent
}

// A pass's threads carry batch after batch, also past a batch that ended at
// a failed chunk with uploads still in flight.
TEST_F(PushBatchTest, PassThreadsOutliveAFailedBatch) {
  server.config.chunk_size = 8;
  // Handed to the calls below by pointer, so the same threads serve the failed batch and the three
  // after it.
  WorkerThreads workers(kPassWorkerThreads);
  server.fail_chunk = [](int nth) -> std::optional<ClientError> {
    if (nth == 3) return ClientError::upstream_server(500, "engine failed for /blobs/chunks/x: boom");
    return std::nullopt;
  };
  auto failed = push_batch(server, server.config, make_files(1, 8 * 40), {}, {}, &workers);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(server.commit_bodies.empty());
  server.fail_chunk = nullptr;
  for (unsigned round = 0; round < 3; ++round) {
    // Rounds use seeds 10 to 12, 13 to 15 and 16 to 18, and the failed batch used 1. No seed
    // repeats, so a round does not rest on content an earlier batch asked for.
    const unsigned seed = 10 + round * 3;
    auto files = make_files(3, 8 * 20, seed);
    auto r = push_batch(server, server.config, files, {}, {}, &workers);
    ASSERT_TRUE(r) << r.error().display();
    for (unsigned i = 0; i < files.size(); ++i) EXPECT_EQ(server.file_text(files[i].remote_path), pattern(8 * 20, seed + i));
  }
  // Only an upper bound: without a delay in the uploads nothing guarantees that five ever overlap.
  EXPECT_LE(server.max_chunks_in_flight.load(), 5);
}

// An empty file has no chunks, so there is nothing to check or upload, but it must still be
// committed with an empty chunk list to exist on the server. A batch with no files at all succeeds
// with a count of 0.
TEST_F(PushBatchTest, EmptyFilesCommitWithoutACheck) {
  auto r = push_batch(server, server.config, make_files(2, 0), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(server.check_group_sizes.empty());
  ASSERT_EQ(server.commit_bodies.size(), 1u);
  EXPECT_NE(server.commit_bodies[0].find(R"("chunks":[])"), std::string::npos);
  EXPECT_EQ(server.file_text("/f1"), "");
  EXPECT_TRUE(push_batch(server, server.config, {}, {})->files == 0);
}

// The commit body above 31,457,280 bytes streams the files instead; a body of
// exactly the limit is still committed (the estimate decides before planning).
TEST_F(PushBatchTest, OversizedCommitBodyStreamsFiles) {
  // 470,000 chunks at 67 bytes come to 31,490,000, just above the limit of 31,457,280.
  server.config.chunk_size = 1;
  // 67 bytes per chunk in the estimate: 470,000 one-byte chunks pass the limit.
  auto files = make_files(1, 470000);
  // Guards the setup: if the estimate changed and fell below the limit, the checks below would no
  // longer test streaming.
  ASSERT_GT(estimate_commit_body_bytes(files, server.config), kSafeCommitBodyLimit);
  auto r = push_batch(server, server.config, files, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->direct_upload);
  EXPECT_EQ(server.streamed, (std::vector<std::string>{"/f0"}));
  EXPECT_TRUE(server.commit_bodies.empty());
  EXPECT_EQ(server.file_text("/f0"), pattern(470000, 1));
  EXPECT_EQ(r->uploaded_bytes, 470000u);

  // The same file size now gives 115 chunks, about 7.7 kB of hashes, so the ordinary commit is
  // used again.
  server.config.chunk_size = 4096;
  auto small = make_files(1, 470000, 9);
  ASSERT_LE(estimate_commit_body_bytes(small, server.config), kSafeCommitBodyLimit);
  auto committed = push_batch(server, server.config, small, {});
  ASSERT_TRUE(committed);
  EXPECT_FALSE(committed->direct_upload);
}

TEST_F(PushBatchTest, ErrorClasses) {
  struct Case {
    ClientError error;
    bool transient, unrecoverable;
  };
  // Kind, status and message all count. A 503 is transient while a 500 is not, and 401 and 429 are
  // unrecoverable while 403 is neither. Message text decides for plain server errors, but
  // "timeout" in a protocol error does not make it transient. No case is both, and an error that
  // is neither leads the driver to try the files singly.
  const Case cases[] = {
      {ClientError::upstream_unreachable("couldn't reach engine"), true, false},
      {ClientError::upstream_server(503, "x"), true, false},
      {ClientError::upstream_server(500, "x"), false, false},
      {ClientError::server("upstream said Gateway Timeout"), true, false},
      {ClientError::server("Connection refused"), true, false},
      {ClientError::upstream_rejected(408, "x"), false, false},
      {ClientError::upstream_protocol("timeout"), false, false},
      {ClientError::upstream_rejected(401, "x"), false, true},
      {ClientError::upstream_rejected(429, "x"), false, true},
      {ClientError::server("Invalid or expired token"), false, true},
      {ClientError::server("got 401 Unauthorized"), false, true},
      {ClientError::upstream_rejected(403, "x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_error(c.error), c.transient) << c.error.display();
    EXPECT_EQ(is_unrecoverable_remote_error(c.error), c.unrecoverable) << c.error.display();
  }
}

// How push_batched sorts a failed batch, for a batch of three files whose
// whole commit fails and whose second file fails again alone.
TEST_F(PushBatchTest, DriverSortsFailures) {
  struct Case {
    const char* name;
    ClientError batch_error;
    std::optional<ClientError> second_alone;
    bool call_fails;
    std::string call_error;  // prefix of the display text
    uint64_t pushed, failed;
    bool forbidden_recorded;
  };
  const Case cases[] = {
      {"transient batch defers", ClientError::upstream_server(503, "down"), std::nullopt, true,
       "upstream server error (HTTP 503)", 0, 0, false},
      {"401 aborts", ClientError::upstream_rejected(401, "no"), std::nullopt, true,
       "server error: push aborted after unrecoverable remote auth/rate-limit error: upstream rejected (HTTP 401)", 0,
       0, false},
      {"429 aborts", ClientError::upstream_rejected(429, "slow"), std::nullopt, true,
       "server error: push aborted after unrecoverable", 0, 0, false},
      {"other isolates", ClientError::upstream_server(500, "bad"), ClientError::upstream_rejected(400, "nope"), false,
       "", 2, 1, false},
      {"403 isolates and records", ClientError::upstream_server(500, "bad"),
       ClientError::upstream_rejected(403, "forbidden"), false, "", 2, 1, true},
      {"transient alone defers", ClientError::upstream_server(500, "bad"), ClientError::upstream_unreachable("gone"),
       true, "upstream unreachable: gone", 0, 0, false},
      {"unrecoverable alone aborts", ClientError::upstream_server(500, "bad"), ClientError::upstream_rejected(429, "x"),
       true, "server error: push aborted after unrecoverable remote auth/rate-limit error at /f1: ", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and state for each case, so commits and records of one case cannot satisfy the
    // checks of the next.
    FakePushServer srv;
    FakePushState st;
    int commit = 0;
    // Commit 1 is the whole batch. If that error leads to single tries, commits 2, 3 and 4 are
    // /f0, /f1 and /f2 alone, so the third call is the one that hits the second file.
    srv.fail_commit = [&]() -> std::optional<ClientError> {
      ++commit;
      if (commit == 1) return c.batch_error;
      if (commit == 3 && c.second_alone) return *c.second_alone;  // the second file alone
      return std::nullopt;
    };
    std::vector<PreparedFile> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back(prepared(dir.path() / ("d" + std::to_string(i)), "/f" + std::to_string(i), pattern(100, i)));
    }
    PushBatch batch;
    for (auto& f : files) batch_add_file(batch, f, srv.config);
    PushTally tally;
    PushContext cx{"rel", nullptr, &srv, &st, srv.config};
    auto r = push_batched(cx, 3, 10, batch, tally);
    // The batch is emptied whether or not the call fails, so a caller cannot send the same files
    // again by reusing it.
    EXPECT_TRUE(batch.files.empty());
    ASSERT_EQ(!r.ok(), c.call_fails);
    if (!r) {
      // rfind with position 0 tests for a prefix; the rest of the message may vary.
      EXPECT_EQ(r.error().display().rfind(c.call_error, 0), 0u) << r.error().display();
    }
    EXPECT_EQ(tally.files_pushed, c.pushed);
    EXPECT_EQ(tally.files_failed, c.failed);
    EXPECT_EQ(tally.errors.size(), c.failed);
    if (c.failed) {
      EXPECT_EQ(tally.errors[0].rfind("failed to upload /f1: ", 0), 0u);
    }
    // A 403 on a single file leaves a record for it in the state, though the file counts as
    // failed. A 400 leaves none.
    EXPECT_EQ(st.metas.contains("/f1"), c.forbidden_recorded);
    if (!c.call_fails) {
      EXPECT_TRUE(st.metas.contains("/f0"));
      EXPECT_TRUE(st.metas.contains("/f2"));
      // On success the waiting completion records have been written out, so the tally holds none
      // back.
      EXPECT_TRUE(tally.completion.empty());
      EXPECT_EQ(tally.metas.contains("/f1"), false);
    } else {
      // A call that fails stores nothing, not even for /f0 when its lone commit went through
      // before /f1 failed. The pushed count stays at 0 to match.
      EXPECT_TRUE(st.metas.empty());
      EXPECT_TRUE(tally.metas.empty());
    }
  }
}

TEST_F(PushBatchTest, DriverRecordsACommittedBatchInOneWrite) {
  auto files = make_files(2, 10);
  PushBatch batch;
  for (auto& f : files) batch_add_file(batch, f, server.config);
  PushTally tally;
  ASSERT_TRUE(push_batched(ctx(), 2, 2, batch, tally));
  EXPECT_EQ(tally.files_pushed, 2u);
  EXPECT_EQ(tally.total_bytes, 20u);
  // Two files, one save: the records of a committed batch are written together.
  EXPECT_EQ(state.save_calls, 1);
  EXPECT_EQ(state.metas.at("/f1").content_hash, files[1].content_hash);
  EXPECT_EQ(state.metas.at("/f1").modified_at, 1000);
  // An empty batch succeeds without touching the state, so the save count stays at 1.
  PushBatch empty;
  ASSERT_TRUE(push_batched(ctx(), 2, 2, empty, tally));
  EXPECT_EQ(state.save_calls, 1);

  // Two records for one path in a single flush. They have to be applied in order, so that h2
  // replaces h1, and the vector is emptied afterwards so that nothing is written twice.
  std::vector<records::FileSyncMeta> completion{{"/a", "h1", 1, 0, records::SyncStatus::kSynced, 0},
                                                {"/a", "h2", 2, 0, records::SyncStatus::kSynced, 0}};
  ASSERT_TRUE(flush_completion_batch(state, "rel", completion));
  EXPECT_TRUE(completion.empty());
  EXPECT_EQ(state.metas.at("/a").content_hash, "h2");  // the later record wins
}

}  // namespace
}  // namespace fenndb::sync
