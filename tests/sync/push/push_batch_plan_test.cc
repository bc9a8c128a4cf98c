/*
 * Checks the arithmetic that splits a push into batches and predicts the size of a commit body,
 * plus the content type chosen from a path. No server or real file takes part: the helpers build
 * files and batches from bare numbers. A batch is asked whether a file would overflow it, then
 * given the file, then asked whether it is full. The size estimate is compared with the exact body
 * size to show what it counts.
 */
#include "sync/push/push_batch_plan.h"

#include <gtest/gtest.h>

#include <limits>

namespace fenndb::sync {
namespace {

constexpr uint64_t kMiB = 1 << 20;

records::BlobConfig config(uint64_t chunk_size) { return {"blake3", chunk_size, "p:"}; }

PreparedFile file(uint64_t size, std::string path = "/f") {
  return {"/tmp/f", std::move(path), std::string(64, 'a'), std::nullopt, size, 0};
}

// Totals are set directly and need not agree with the files, which all have size 0. That lets a
// case sit just below one limit without building real content.
PushBatch batch_of(uint64_t files, uint64_t bytes, uint64_t chunks) {
  PushBatch b;
  for (uint64_t i = 0; i < files; ++i) b.files.push_back(file(0));
  b.total_bytes = bytes;
  b.total_chunks = chunks;
  return b;
}

TEST(PushBatchPlanTest, ChunkCounts) {
  EXPECT_EQ(chunk_count(0, 4), 0u);
  EXPECT_EQ(chunk_count(1, 4), 1u);
  EXPECT_EQ(chunk_count(8, 4), 2u);
  EXPECT_EQ(chunk_count(9, 4), 3u);
  EXPECT_EQ(chunk_count(1000, 0), 1000u);  // a chunk size of 0 counts as 1
}

// The over-limit test before adding is strict (>), the full test after adding
// is not (>=): a batch that lands exactly on a limit is pushed at once.
TEST(PushBatchPlanTest, OverflowAndFullAsymmetry) {
  struct Case {
    const char* name;
    PushBatch batch;
    uint64_t file_size;
    uint64_t chunk_size;
    bool overflow;
    bool full_after_add;
  };
  // The limits at work are 32 files, 64 MiB and 8192 chunks. 60 MiB + 4 MiB equals 64 MiB: no
  // overflow, but full once added. One byte more overflows. An empty batch accepts even 100 MiB,
  // since otherwise such a file could never be sent. With a chunk size of 1, 192 bytes are 192
  // chunks. In the last case a wrapping sum would come out as 0 and seem to fit.
  Case cases[] = {
      {"empty batch takes 100 MiB", batch_of(0, 0, 0), 100 * kMiB, kMiB, false, true},
      {"60 MiB + 4 MiB+1", batch_of(1, 60 * kMiB, 60), 4 * kMiB + 1, kMiB, true, true},
      {"60 MiB + 4 MiB lands on 64 MiB", batch_of(1, 60 * kMiB, 60), 4 * kMiB, kMiB, false, true},
      {"31 files + 1", batch_of(31, 31, 31), 1, kMiB, false, true},
      {"32 files refuse more", batch_of(32, 32, 32), 1, kMiB, true, true},
      {"8000 + 192 chunks lands on 8192", batch_of(31, 8000, 8000), 192, 1, false, true},
      {"8000 + 193 chunks", batch_of(1, 8000, 8000), 193, 1, true, true},
      {"small stays open", batch_of(1, 10, 1), 10, kMiB, false, false},
      {"saturating sums", batch_of(1, std::numeric_limits<uint64_t>::max(), 0), 1, kMiB, true, true},
  };
  for (auto& c : cases) {
    PreparedFile f = file(c.file_size);
    EXPECT_EQ(batch_would_overflow(c.batch, f, config(c.chunk_size)), c.overflow) << c.name;
    // Added even where an overflow is expected, so the full test is exercised past the limit too.
    batch_add_file(c.batch, f, config(c.chunk_size));
    EXPECT_EQ(batch_is_full(c.batch), c.full_after_add) << c.name;
  }
  PushBatch b = batch_of(2, 5, 5);
  // Taking the files also resets both totals, so the batch can be filled again from zero.
  EXPECT_EQ(take_batch_files(b).size(), 2u);
  EXPECT_TRUE(b.files.empty());
  EXPECT_EQ(b.total_bytes, 0u);
  EXPECT_EQ(b.total_chunks, 0u);
}

TEST(PushBatchPlanTest, CommitBodyAndEstimate) {
  // 12 is the length of {"files":[]}.
  EXPECT_EQ(estimate_commit_body_bytes({}, config(4)), 12u);
  EXPECT_EQ(commit_body_bytes({}), 12u);
  EXPECT_EQ(commit_body_json({}), R"({"files":[]})");

  PreparedFile empty = file(0, "/a");
  // 12 for the frame, 4 for the quoted path, 160 fixed, 2 for the empty chunk list, 66 for the
  // quoted hash and 1 for the size digit make 245.
  EXPECT_EQ(estimate_commit_body_bytes({empty}, config(4194304)), 245u);
  BlobCommitFile empty_commit{"/a", {}, std::string(64, 'a'), 0, std::nullopt};
  EXPECT_EQ(commit_body_bytes({empty_commit}), 128u);
  EXPECT_EQ(commit_body_json({empty_commit}).find("content_type"), std::string::npos);

  PreparedFile one = file(1, "/a");
  // One chunk adds 67: 64 hash characters, two quotes and a comma. The exact body below grows by
  // only 66, as a single chunk has no comma.
  EXPECT_EQ(estimate_commit_body_bytes({one}, config(4194304)), 312u);
  BlobCommitFile one_commit{"/a", {std::string(64, 'b')}, std::string(64, 'a'), 1, std::nullopt};
  EXPECT_EQ(commit_body_bytes({one_commit}), 194u);

  PreparedFile typed = one;
  typed.content_type = "text/plain";
  EXPECT_EQ(estimate_commit_body_bytes({typed}, config(4194304)), 312u + 12u);
  PreparedFile quoted = file(0, "/a\"b\\");
  // The path is three characters longer than /a, and its quote and backslash each need one escape
  // character.
  EXPECT_EQ(estimate_commit_body_bytes({quoted}, config(4)), 245u + 3u + 2u);
  PreparedFile bytes1000 = file(1000, "/a");
  EXPECT_EQ(estimate_commit_body_bytes({bytes1000}, config(0)), 12u + 4 + 160 + (67 * 1000 + 2) + 66 + 4);
  // 67 bytes per chunk overflows 64 bits here. The estimate sticks at the maximum, so a body far
  // too large never looks small.
  PreparedFile huge = file(std::numeric_limits<uint64_t>::max(), "/a");
  EXPECT_EQ(estimate_commit_body_bytes({huge, huge}, config(1)), std::numeric_limits<uint64_t>::max());
}

TEST(PushBatchPlanTest, ContentTypes) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  // The extension follows the last dot of the file name and is compared without regard to case. An
  // unknown or empty extension gives application/octet-stream; a name with no extension, a leading
  // dot only, or invalid UTF-8 gives no type at all.
  const Case cases[] = {
      {"/x/README.MD", "text/markdown"},      {"backup.tar.gz", "application/gzip"},
      {"photo.JPEG", "image/jpeg"},           {"data.jsonl", "application/octet-stream"},
      {"name.", "application/octet-stream"},  {"Makefile", std::nullopt},
      {".gitignore", std::nullopt},           {"a.ogg", "video/ogg"},
      {"a.m4a", "audio/mp4"},                 {"dir.d/file", std::nullopt},
      {"bad.\xff", std::nullopt},             {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace fenndb::sync
