/*
 * Checks the binary form of directory children at the byte level: one child against a literal hex
 * string, then lists through encode and decode, shortened input, corrupt input and over-long
 * strings. Two builders supply the children, and the tests derive their sizes and offsets from the
 * field values set there, so changing a builder means recomputing the expected numbers. A hash
 * length of 32 is passed throughout, matching the 32-byte hashes the builders fill in.
 */
#include "engine/child_entry.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

ChildEntry file_child() {
  ChildEntry e;
  e.entry_type = 2;
  e.hash = Bytes(32, 0xAB);
  e.name = "a.txt";
  e.content_type = "text/plain";
  e.size = 5;
  e.created_at = 1000;
  e.updated_at = 2000;
  e.virtual_time = 3000;
  e.node_id = 0;
  return e;
}

// Leaves content_type unset, so an entry takes 77 bytes plus the name. The tail values 42 and 9
// are nonzero so that a field read as zero can be told from one that was stored.
ChildEntry dir_child(std::string name) {
  ChildEntry e;
  e.entry_type = 3;
  e.hash = Bytes(32, 0x5D);
  e.name = std::move(name);
  e.size = 77;
  e.created_at = e.updated_at = 42;
  e.virtual_time = 42;
  e.node_id = 9;
  return e;
}

TEST(ChildEntry, EncodesFileChildByteExact) {
  auto bytes = encode_child_entry(file_child(), 32);
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  std::string hash_hex;
  for (int i = 0; i < 32; ++i) hash_hex += "ab";
  // Integers are little-endian: 1000 is 0x3e8, written e803000000000000. The order is type, hash,
  // size, created, updated, u16 name length and name, u16 content type length and content type,
  // virtual time, node id: 1 + 32 + 24 + 2 + 5 + 2 + 10 + 16 = 92.
  EXPECT_EQ(to_hex(*bytes), "02" + hash_hex +
                                "0500000000000000"
                                "e803000000000000"
                                "d007000000000000"
                                "0500"
                                "612e747874"
                                "0a00"
                                "746578742f706c61696e"
                                "b80b000000000000"
                                "0000000000000000");
  EXPECT_EQ(bytes->size(), 92u);
  EXPECT_EQ(child_entry_size(file_child(), 32), 92u);
}

TEST(ChildEntry, ListRoundTripsInOrder) {
  ChildEntry no_type = dir_child("sub");
  ChildEntry empty_type = file_child();
  empty_type.name = "e";
  empty_type.content_type = "";
  const std::vector<ChildEntry> list = {file_child(), no_type, empty_type};
  auto bytes = encode_dir_entries(list, 32);
  ASSERT_TRUE(bytes.ok()) << error_of(bytes);
  EXPECT_EQ(bytes->size(), 92u + 80 + 78);
  auto back = decode_dir_entries(*bytes, 32, 0);
  ASSERT_TRUE(back.ok()) << error_of(back);
  empty_type.content_type.reset();  // length 0 reads as absent
  EXPECT_EQ(*back, (std::vector<ChildEntry>{file_child(), no_type, empty_type}));
}

// The last 16 bytes are virtual_time, then node_id. Dropping 8 loses node_id, dropping 16 loses
// both, and used shrinks with the input: 78, 70, 62.
TEST(ChildEntry, MissingTailFieldsReadAsZero) {
  const Bytes full = *encode_child_entry(dir_child("d"), 32);
  struct Case {
    size_t cut;  // bytes dropped from the end
    uint64_t virtual_time;
    uint64_t node_id;
    size_t used;
  };
  const Case cases[] = {
      {0, 42, 9, full.size()}, {8, 42, 0, full.size() - 8}, {16, 0, 0, full.size() - 16}};
  for (const Case& c : cases) {
    ByteView b = ByteView(full).first(full.size() - c.cut);
    auto d = decode_child_entry(b, 32, 0);
    ASSERT_TRUE(d.ok()) << error_of(d);
    EXPECT_EQ(d->entry.virtual_time, c.virtual_time) << c.cut;
    EXPECT_EQ(d->entry.node_id, c.node_id) << c.cut;
    EXPECT_EQ(d->used, c.used) << c.cut;
    EXPECT_EQ(decode_dir_entries(b, 32, 0)->size(), 1u) << c.cut;
  }
}

TEST(ChildEntry, DecodeErrors) {
  const std::vector<ChildEntry> three = {dir_child("a"), dir_child("b"), dir_child("c")};
  const Bytes content = *encode_dir_entries(three, 32);
  const size_t one = 78;  // 45 + 32 + 1-byte name, no content type
  Bytes bad_name = content;
  // Within a child the name starts at 1 + 32 + 24 + 2 = 59, after its length field. The expected
  // offset 60 is the position just past that one-byte name.
  bad_name[one + 27 + 32] = 0xFF;  // the second child's name

  EXPECT_TRUE(decode_dir_entries({}, 32, 0)->empty());
  EXPECT_EQ(error_of(decode_dir_entries(content, 32, 1)),
            EngineError::invalid_entry_version(1).debug_string());
  EXPECT_EQ(error_of(decode_child_entry(content, 32, 3)),
            EngineError::invalid_entry_version(3).debug_string());
  // Offsets count from the start of the failing child, not of the content.
  EXPECT_EQ(error_of(decode_dir_entries(bad_name, 32, 0)),
            corrupt(60, "Invalid UTF-8 string: invalid utf-8 sequence of 1 bytes from index 0"));
  // A cut inside the third child loses the whole list; only a cut right
  // before one of the last child's tail fields still decodes.
  for (size_t len = 2 * one + 1; len <= content.size(); ++len) {
    const bool whole =
        len == content.size() || len == content.size() - 8 || len == content.size() - 16;
    EXPECT_EQ(error_of(decode_dir_entries(ByteView(content).first(len), 32, 0)),
              whole ? "ok" : kEof)
        << len;
  }
}

TEST(ChildEntry, EncoderLimits) {
  struct Case {
    const char* what;
    void (*change)(ChildEntry&);
    std::string error;
  };
  const Case cases[] = {
      {"name 65535", [](ChildEntry& e) { e.name.assign(65535, 'n'); }, "ok"},
      {"name 65536", [](ChildEntry& e) { e.name.assign(65536, 'n'); },
       invalid_input("Name too long: 65536 bytes exceeds u16 max (65535)")},
      {"type 65536", [](ChildEntry& e) { e.content_type = std::string(65536, 't'); },
       invalid_input("Content type too long: 65536 bytes exceeds u16 max (65535)")},
  };
  for (const Case& c : cases) {
    ChildEntry e = file_child();
    c.change(e);
    // The changed entry comes second, so an over-long string must fail the whole list even after a
    // good child.
    const std::vector<ChildEntry> list = {file_child(), e};
    auto bytes = encode_dir_entries(list, 32);
    EXPECT_EQ(error_of(bytes), c.error) << c.what;
    if (bytes.ok()) {
      EXPECT_EQ(*decode_dir_entries(*bytes, 32, 0), list) << c.what;
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
