#include "sync/push/upload_prepare.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "push_test_files.h"
#include "test_util/temp_dir.h"

namespace fenndb::sync {
namespace {

using test::hash_of;
using test::pattern;
using test::prepared;

records::BlobConfig config(uint64_t chunk_size) { return {"blake3", chunk_size, "fenn:"}; }

TEST(UploadPrepareTest, WorkerCountAndChunkHash) {
  EXPECT_EQ(worker_count(0), 0u);
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_LE(worker_count(1000), 4u);
  EXPECT_GE(worker_count(1000), 1u);
  std::string data = "abc";
  EXPECT_EQ(chunk_hash_hex("p:", as_bytes(data)), hash_of("p:abc"));
}

TEST(UploadPrepareTest, HashesWholeFilesAndRefusesNonRegularOnes) {
  fenndb::test::TempDir dir;
  std::string big = pattern(3 * 1048576 + 7, 1);
  test::write_file(dir.path() / "big", big);
  auto d = hash_local_file(dir.path() / "big");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->content_hash, hash_of(big));
  EXPECT_EQ(d->size, big.size());

  auto missing = hash_local_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("failed to open \"", 0), 0u) << missing.error();
  // A FIFO with no writer would block a plain open; it is refused at once.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto fifo = hash_local_file(dir.path() / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("not a regular file"), std::string::npos);
}

TEST(UploadPrepareTest, PlanChunksDedupesAndKeepsInputOrder) {
  fenndb::test::TempDir dir;
  std::string a = std::string(8, 'x') + std::string(8, 'y');  // two chunks of 8
  std::string b = std::string(8, 'y') + "tail";              // shares chunk "yyyyyyyy"
  std::vector<PreparedFile> files;
  files.push_back(prepared(dir.path() / "a", "/a", a));
  files.push_back(prepared(dir.path() / "b", "/b", b));
  files.push_back(prepared(dir.path() / "empty", "/empty", ""));
  for (int i = 0; i < 6; ++i) files.push_back(prepared(dir.path() / std::to_string(i), "/" + std::to_string(i), a));
  auto plan = prepare_batch_files(files, config(8));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(plan->files[i].path, files[i].remote_path);
  std::string hx = chunk_hash_hex("fenn:", as_bytes(std::string(8, 'x')));
  std::string hy = chunk_hash_hex("fenn:", as_bytes(std::string(8, 'y')));
  std::string ht = chunk_hash_hex("fenn:", as_bytes(std::string("tail")));
  EXPECT_EQ(plan->files[0].chunks, (std::vector<std::string>{hx, hy}));
  EXPECT_EQ(plan->files[1].chunks, (std::vector<std::string>{hy, ht}));
  EXPECT_TRUE(plan->files[2].chunks.empty());
  EXPECT_EQ(plan->files[2].content_hash, hash_of(""));
  EXPECT_EQ(plan->chunk_hashes, (std::vector<std::string>{hx, hy, ht}));
  EXPECT_EQ(plan->sources.at(hy).local_path, dir.path() / "a");  // first appearance wins
  EXPECT_EQ(plan->sources.at(hy).offset, 8u);
  EXPECT_EQ(plan->sources.at(ht).length, 4u);

  // Chunk size 0 counts as 1: one chunk per byte.
  std::vector<PreparedFile> one{files[1]};
  auto bytes = prepare_batch_files(one, config(0));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->files[0].chunks.size(), b.size());
  EXPECT_TRUE(prepare_batch_files({}, config(8))->files.empty());
}

// A file system that hands out less than asked per read (network, FUSE)
// cuts the same chunks as one that reads whole: the same names, places and
// sharing between files, so dedup and reuse hold.
TEST(UploadPrepareTest, ShortReadsCutTheSameChunksAsWholeReads) {
  struct ReadLimit {
    explicit ReadLimit(size_t bytes) { TEST_set_upload_read_limit(bytes); }
    ~ReadLimit() { TEST_set_upload_read_limit(0); }
  };
  fenndb::test::TempDir dir;
  const std::string shared = pattern(3000, 5);
  std::vector<PreparedFile> files;
  files.push_back(prepared(dir.path() / "a", "/a", shared + pattern(2500, 6)));
  files.push_back(prepared(dir.path() / "b", "/b", shared + "tail"));
  files.push_back(prepared(dir.path() / "c", "/c", pattern(1000, 7) + shared));
  const auto whole = prepare_batch_files(files, config(1000));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->files[0].chunks[0], whole->files[1].chunks[0]);  // shared chunks, once
  for (const size_t limit : {size_t{1}, size_t{7}, size_t{999}, size_t{1001}}) {
    SCOPED_TRACE(limit);
    ReadLimit short_reads(limit);
    const auto plan = prepare_batch_files(files, config(1000));
    ASSERT_TRUE(plan) << plan.error();
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(plan->files[i].chunks, whole->files[i].chunks) << i;
    EXPECT_EQ(plan->chunk_hashes, whole->chunk_hashes);
    EXPECT_EQ(plan->sources, whole->sources);
    const ChunkSource& src = plan->sources.at(plan->chunk_hashes.back());
    EXPECT_TRUE(read_chunk_checked(src, "fenn:").ok());
  }
  // A batch of one file of several chunks hashes them beside its reading,
  // in the same chunks.
  for (const size_t limit : {size_t{0}, size_t{7}, size_t{1001}}) {
    SCOPED_TRACE(limit);
    ReadLimit short_reads(limit);
    const auto single = prepare_batch_files({files[0]}, config(1000));
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(single->files[0].chunks, whole->files[0].chunks);
    EXPECT_EQ(single->files[0].content_hash, files[0].content_hash);
    for (const auto& [hash, src] : single->sources) EXPECT_EQ(src, whole->sources.at(hash));
  }
  // On a pass's threads the plan is the same.
  WorkerThreads workers(2);
  const auto borrowed = prepare_batch_files(files, config(1000), &workers);
  ASSERT_TRUE(borrowed) << borrowed.error();
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(borrowed->files[i].chunks, whole->files[i].chunks) << i;
  EXPECT_EQ(borrowed->chunk_hashes, whole->chunk_hashes);
  EXPECT_EQ(borrowed->sources, whole->sources);
}

TEST(UploadPrepareTest, ChangedFilesFailThePlanAndTheChunkRead) {
  fenndb::test::TempDir dir;
  std::vector<PreparedFile> files;
  for (int i = 0; i < 8; ++i) files.push_back(prepared(dir.path() / std::to_string(i), "/f", "content"));
  test::write_file(dir.path() / "5", "content grew");
  test::write_file(dir.path() / "7", "CONTENT");
  auto plan = prepare_batch_files(files, config(4));
  ASSERT_FALSE(plan);
  // The earlier slice's failure is reported, with the scan's size as expected.
  EXPECT_NE(plan.error().find("file changed while preparing upload for \"" + (dir.path() / "5").string() +
                              "\": expected size/hash 7:" + hash_of("content") + ", got 12:"),
            std::string::npos)
      << plan.error();

  // So is a large file, alone in its batch, whose bytes changed in place.
  const std::string big = pattern(4000, 3);
  const PreparedFile alone = prepared(dir.path() / "big", "/big", big);
  std::string edited = big;
  edited[2500] ^= 1;
  test::write_file(alone.local_path, edited);
  auto changed = prepare_batch_files({alone}, config(500));
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("expected size/hash 4000:" + alone.content_hash + ", got 4000:" + hash_of(edited)),
            std::string::npos)
      << changed.error();

  std::vector<PreparedFile> good(files.begin(), files.begin() + 2);
  auto ok = prepare_batch_files(good, config(4));
  ASSERT_TRUE(ok);
  ChunkSource src = ok->sources.at(ok->chunk_hashes[1]);  // "ent" at offset 4
  EXPECT_EQ(as_text(*read_chunk_checked(src, "fenn:")), "ent");
  test::write_file(src.local_path, "conten");
  auto shorter = read_chunk_checked(src, "fenn:");
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().display(), "io error: failed to fill whole buffer");
  test::write_file(src.local_path, "contEXT");
  auto other = read_chunk_checked(src, "fenn:");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("file changed while reading chunk"), std::string::npos);
  EXPECT_NE(other.error().message().find("at offset 4: expected " + src.hash), std::string::npos);
}

// The scan's read cuts the chunks the planning would; the planning takes
// them without a read while the file keeps its identity, and reads again
// (and sees the change) once it does not.
TEST(UploadPrepareTest, ScannedChunksServeThePlanWhileTheFileIsTheSame) {
  fenndb::test::TempDir dir;
  const std::string content = pattern(4 * 1000 + 300, 8);
  const std::filesystem::path path = dir.path() / "f";
  test::write_file(path, content);
  for (const bool helpers : {false, true}) {
    auto scanned = scan_local_file(path, config(1000), helpers);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(scanned->content_hash, hash_of(content));
    EXPECT_EQ(scanned->size, content.size());
    ASSERT_NE(scanned->chunks, nullptr);
    PreparedFile plain = test::prepared(path, "/f", content);
    auto read_plan = prepare_batch_files({plain}, config(1000));
    ASSERT_TRUE(read_plan) << read_plan.error();
    EXPECT_EQ(scanned->chunks->hashes, read_plan->files[0].chunks);
    PreparedFile handed = plain;
    handed.scanned = scanned->chunks;
    auto plan = prepare_batch_files({handed}, config(1000));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->files[0].chunks, read_plan->files[0].chunks);
    EXPECT_EQ(plan->files[0].content_hash, read_plan->files[0].content_hash);
    EXPECT_EQ(plan->files[0].size, read_plan->files[0].size);
    EXPECT_EQ(plan->chunk_hashes, read_plan->chunk_hashes);
    EXPECT_EQ(plan->sources, read_plan->sources);
  }

  // Chunks the scan cut are taken as they are: hashes no read would give
  // show that none was made, and that any change of the file's identity or
  // of the chunking brings the read (and its check) back.
  auto scanned = scan_local_file(path, config(1000));
  ASSERT_TRUE(scanned && scanned->chunks);
  auto marked = std::make_shared<ScannedChunks>(*scanned->chunks);
  for (std::string& h : marked->hashes) h = std::string(64, 'a');
  PreparedFile file = test::prepared(path, "/f", content);
  test::write_file(path, content);  // rewritten: a new mtime and ctime
  marked->identity = *file_identity(path);
  file.scanned = marked;
  auto taken = prepare_upload_file(file, config(1000));
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->commit.chunks, marked->hashes);
  EXPECT_EQ(taken->sources.back().offset, 4000u);
  EXPECT_EQ(taken->sources.back().length, 300u);
  auto other_size = prepare_upload_file(file, config(500));
  ASSERT_TRUE(other_size) << other_size.error();
  EXPECT_NE(other_size->commit.chunks.front(), marked->hashes.front());
  std::string edited = content;
  edited[10] ^= 1;
  test::write_file(path, edited);  // same size, new bytes, a later mtime
  // (set, as two writes within one clock tick may share one)
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  auto changed = prepare_upload_file(file, config(1000));
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("file changed while preparing upload"), std::string::npos) << changed.error();
  // A file replaced by another of the same size is another file.
  test::write_file(dir.path() / "g", content);
  marked->identity = *file_identity(dir.path() / "g");
  std::filesystem::rename(dir.path() / "g", path);
  auto replaced = prepare_upload_file(file, config(1000));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->commit.chunks, scanned->chunks->hashes);
}

// A file that says it is smaller than it turns out to be (one that grows
// while it is read; here a kernel file that says 0 bytes) is still cut into
// whole chunks.
TEST(UploadPrepareTest, AFileLongerThanItsSizeIsCutIntoWholeChunks) {
  const std::filesystem::path grows = "/proc/kallsyms";
  auto digest = hash_local_file(grows);
  if (!digest || digest->size <= 3 * 8192) GTEST_SKIP() << "no readable " << grows;
  PreparedFile file{grows, "/k", digest->content_hash, std::nullopt, digest->size, 0, nullptr};
  auto up = prepare_upload_file(file, config(8192));
  ASSERT_TRUE(up) << up.error();
  for (size_t i = 0; i + 1 < up->sources.size(); ++i) {
    ASSERT_EQ(up->sources[i].length, 8192u) << i;
    ASSERT_EQ(up->sources[i].offset, i * 8192u) << i;
  }
  auto scanned = scan_local_file(grows, config(8192));
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->content_hash, digest->content_hash);
  EXPECT_EQ(scanned->chunks, nullptr);  // its size was not the size read
}

TEST(UploadPrepareTest, OversizedChunkSizeIsRefusedBeforeAllocation) {
  fenndb::test::TempDir dir;
  std::vector<PreparedFile> files{prepared(dir.path() / "a", "/a", "x")};
  auto huge = config(uint64_t{1} << 62);
  ASSERT_TRUE(check_chunk_size(huge).has_value());
  EXPECT_FALSE(check_chunk_size(config(kMaxChunkSize)).has_value());
  auto plan = prepare_batch_files(files, huge);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().find("chunk_size"), std::string::npos);
}

}  // namespace
}  // namespace fenndb::sync
