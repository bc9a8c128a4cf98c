/*
 * Checks PosixFile's reads and writes at explicit offsets, and that a FileLock excludes a second
 * one on the same path. Failures are compared by error kind, which callers can branch on, and in
 * one case also by message text.
 */
#include "platform/file.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

TEST(PosixFile, PositionedWritesReadsAndShortReads) {
  fenndb::test::TempDir dir;
  auto f = PosixFile::open(dir.path() / "f", {.read = true, .write = true, .create_new = true});
  ASSERT_TRUE(f.ok()) << f.error().message;
  // Writing at offset 4 of an empty file leaves a four-byte gap in front, so the size becomes 8.
  ASSERT_TRUE((*f)->write_at(4, as_bytes("abcd")).ok());
  EXPECT_EQ(*(*f)->size(), 8u);
  uint8_t buf[4];
  ASSERT_TRUE((*f)->read_exact_at(4, buf).ok());
  EXPECT_EQ(as_text(buf), "abcd");
  // Only two bytes exist from offset 6 on, so an exact read of four must fail and not return a
  // part.
  auto short_read = (*f)->read_exact_at(6, buf);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
  auto again = PosixFile::open(dir.path() / "f", {.write = true, .create_new = true});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_NE(again.error().message.find("(os error 17)"), std::string::npos);
}

// A gathered write lands as the concatenation would, past the kernel's
// limit on parts per call and with empty parts among them.
TEST(PosixFile, GatheredWriteEqualsOneWriteOfTheConcatenation) {
  fenndb::test::TempDir dir;
  auto f = PosixFile::open(dir.path() / "g", {.read = true, .write = true, .create_new = true});
  ASSERT_TRUE(f.ok());
  std::vector<Bytes> storage;
  Bytes expected;
  // Part sizes cycle from 0 to 6 bytes. Linux takes at most 1024 parts per call, so 2500 of them
  // need several calls, each continuing at the right offset.
  for (size_t i = 0; i < 2500; ++i) {
    storage.push_back(Bytes(i % 7, static_cast<uint8_t>(i)));  // every seventh part empty
    expected.insert(expected.end(), storage.back().begin(), storage.back().end());
  }
  // The views borrow their bytes from storage, which must stay alive and unchanged until the write
  // returns.
  std::vector<ByteView> parts(storage.begin(), storage.end());
  ASSERT_TRUE((*f)->write_gather_at(3, parts).ok());
  EXPECT_EQ(*(*f)->size(), 3 + expected.size());
  Bytes back(expected.size());
  ASSERT_TRUE((*f)->read_exact_at(3, back).ok());
  EXPECT_EQ(back, expected);
  EXPECT_TRUE((*f)->write_gather_at(0, {}).ok());
  EXPECT_TRUE((*f)->sync_data().ok());
}

// Classic POSIX record locks belong to the process and would let the second attempt through, so
// this pins down exclusion within one process too.
TEST(FileLock, SecondLockInSameProcessFailsUntilFirstIsGone) {
  fenndb::test::TempDir dir;
  auto first = FileLock::try_lock(dir.path() / "db.lock");
  ASSERT_TRUE(first.ok());
  auto second = FileLock::try_lock(dir.path() / "db.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoErrorKind::WouldBlock);
  { auto moved = std::move(*first); }
  // The lock went away with the local it was moved into. The moved-from first is still alive here
  // and must no longer hold it.
  EXPECT_TRUE(FileLock::try_lock(dir.path() / "db.lock").ok());
}

}  // namespace
}  // namespace fenndb
