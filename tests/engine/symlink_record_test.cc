/*
 * Checks decoding of stored symlink records and how lookup and directory listing use them. The
 * decoder tests start from the bytes of sample() and damage single bytes to reach each error. The
 * fixture test stores the same bytes in an engine and reads them back by path and through the
 * parent's listing.
 */
#include "engine/symlink_record.h"

#include <gtest/gtest.h>

#include "engine/directory_listing.h"
#include "file_tree_fixture.h"

namespace fenndb::engine {
namespace {

// 02 00 "/l" 0B 00 "/docs/a.txt" then 1000 and 2000 as i64.
Bytes sample() {
  // 0x0B is the target's length, 11 bytes. The whole record is 2 + 2 + 2 + 11 + 16 = 33 bytes.
  Bytes b{0x02, 0x00, '/', 'l', 0x0B, 0x00};
  append(b, as_bytes("/docs/a.txt"));
  for (uint64_t t : {1000u, 2000u}) {
    uint8_t raw[8];
    store_le<uint64_t>(raw, t);
    append(b, ByteView(raw, 8));
  }
  return b;
}

TEST(SymlinkRecord, DecodesTheStoredFormAndIgnoresWhatFollows) {
  Bytes b = sample();
  ASSERT_EQ(b.size(), 33u);
  const SymlinkRecord want{"/l", "/docs/a.txt", 1000, 2000};
  EXPECT_EQ(*decode_symlink_record(b, 0), want);
  b.push_back(0xEE);
  EXPECT_EQ(*decode_symlink_record(b, 0), want);
}

TEST(SymlinkRecord, ShortOrMalformedRecordsAreCorrupt) {
  Bytes long_target = sample();
  // The target length becomes 21. The 27 bytes left would hold that, but not the 16 bytes of
  // timestamps after it.
  long_target[4] += 10;
  Bytes bad_path = sample();
  bad_path[3] = 0xFF;
  Bytes bad_target = sample();
  // Byte 7 is the "d" of "/docs"; 0xC3 needs a continuation byte, and "o" is none.
  bad_target[7] = 0xC3;
  struct Case {
    Bytes bytes;
    std::string reason;
  };
  // Three bytes fail the first size check; four pass it and fail on the path length of 9.
  const Case cases[] = {
      {Bytes{1, 0, 'x'}, "SymlinkRecord data too short"},
      {Bytes{9, 0, 'a', 'b'}, "SymlinkRecord data too short for path"},
      {long_target, "SymlinkRecord data too short for target + timestamps"},
      {bad_path, "Invalid UTF-8 in symlink path"},
      {bad_target, "Invalid UTF-8 in symlink target"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decode_symlink_record(c.bytes, 0)), corrupt(0, c.reason));
  }
  // Good bytes are still refused under entry version 1.
  EXPECT_EQ(error_of(decode_symlink_record(sample(), 1)),
            EngineError::invalid_entry_version(1).debug_string());
}

using Symlinks = FileTreeTest;

TEST_F(Symlinks, ReadOnlyRecordsAreFoundByPathAndListedWhileLive) {
  EXPECT_FALSE(*get_symlink(e(), "/l"));
  ASSERT_TRUE(e().store_entry(EntryType::Symlink, *symlink_key("/l", 1), sample()).ok());
  // "l/" must be normalized to "/l" to find the record.
  auto link = get_symlink(e(), "l/");
  ASSERT_TRUE(link.ok() && link->has_value()) << error_of(link);
  EXPECT_EQ((*link)->target, "/docs/a.txt");
  EXPECT_FALSE(*exists(e(), "/l"));  // neither a file nor a directory

  ChildEntry c;
  c.hash = Bytes(32, 3);
  c.name = "l";
  c.entry_type = 8;
  ChildEntry gone = c;
  // No symlink record is stored for this name, so the listing must leave it out.
  gone.name = "gone";
  ASSERT_TRUE(e().store_entry(EntryType::DirectoryIndex, *dir_key("/", 1),
                              *encode_dir_entries(std::vector{c, gone}, 32))
                  .ok());
  EXPECT_EQ(names_of(list("/")), std::vector<std::string>{"l"});
}

}  // namespace
}  // namespace fenndb::engine
