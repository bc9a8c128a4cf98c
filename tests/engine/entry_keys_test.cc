/*
 * Pins down the exact bytes that each key function hashes, since a changed prefix or separator
 * would give the same path or content a different key. Fixed digests cover one or two inputs per
 * function, and the later tests vary one input at a time or rebuild the hashed bytes by hand. The
 * last test runs the same functions over other algorithm numbers and expects an error from each.
 */
#include "engine/entry_keys.h"

#include <gtest/gtest.h>

#include <functional>

#include "error_of.h"

namespace fenndb::engine {
namespace {

// A failed key yields its error text, so it shows up as a readable mismatch against the digest
// instead of a dereference of an error.
std::string hex_of(const EngineResult<Hash32>& r) { return r.ok() ? to_hex(*r) : error_of(r); }

// Expected digests come from the b3sum tool, for example
//   printf 'file:/docs/a.txt' | b3sum
TEST(EntryKeys, KnownVectors) {
  const std::vector<Bytes> no_chunks;
  struct Case {
    // Only a label for failure output, never hashed here; the doubled backslash prints as \0 where
    // the real input has a zero byte.
    const char* hashed;
    EngineResult<Hash32> key;
    const char* digest;
  };
  const Case cases[] = {
      {"file:/docs/a.txt", file_key("/docs/a.txt", 1),
       "76367dc8c776c829d04a8607dc7fd2ae248c8f2224a9738d2bb91d609f06793c"},
      {"file:/a", file_key("/a", 1),
       "b09083e7d42f4fb49c46889fa60024b865b3df0705ed90de19c43925d47d7800"},
      {"dir:/", dir_key("/", 1),
       "06102d158d9302026e2586888bdd28007a3a19540510b8c844b993309c797a01"},
      {"symlink:/l", symlink_key("/l", 1),
       "8f71e1677ebda2f3ed257f2b5c7fbe97d3e45a6b475c0761642b69bb1a3a8beb"},
      {"chunk:hello", chunk_hash(as_bytes("hello"), 1),
       "ba9b506f5857a5d5955c17f742c2203025a3e755a422909fe487906be91f0673"},
      {"dirc:", dir_content_hash({}, 1),
       "19238e25e6ee3d8a59b2dcab4295717c3623c444bfdf6bfc666714e0e6612174"},
      {"filec:xyz", file_content_key(as_bytes("xyz"), 1),
       "25a57b3b437c49520da81a3795d188d3bbc9d80c84f0aeb420e1e10c841a6d48"},
      {"fileid:/a\\0\\0", file_id_key("/a", std::nullopt, no_chunks, 1),
       "1a70a3faf9226dc6386a63bffc886494af076d38b6b163ac20a904f20f23c68e"},
      {"fileid:/a\\0text/plain\\0", file_id_key("/a", "text/plain", no_chunks, 1),
       "173c4518544d8bc4c26ebda0620a3b435dcaa725d4875ef0d06e95ba3cc22c2b"},
      {"del:/a:1700000000000", deletion_key("/a", 1700000000000, 1),
       "82c890e1c6b23f3e152fa680485fb62c6f58b89174d3223d38008197656261b1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_of(c.key), c.digest) << c.hashed;
}

TEST(EntryKeys, FileIdKeyCoversTypeAndChunks) {
  const std::vector<Bytes> chunks = {Bytes(32, 1), Bytes(32, 2)};
  const std::vector<Bytes> reversed = {Bytes(32, 2), Bytes(32, 1)};
  const Hash32 none = *file_id_key("/a", std::nullopt, chunks, 1);
  // An empty type and no type hash alike: both leave nothing between the two zero bytes.
  EXPECT_EQ(*file_id_key("/a", "", chunks, 1), none);
  EXPECT_NE(*file_id_key("/a", "text/plain", chunks, 1), none);
  EXPECT_NE(*file_id_key("/a", std::nullopt, reversed, 1), none);
  EXPECT_NE(*file_id_key("/b", std::nullopt, chunks, 1), none);

  // Built by hand: 9 bytes of prefix and path, two zero bytes, then both 32-byte chunk hashes raw
  // and in order, 75 bytes in all.
  Bytes spelled = to_bytes("fileid:/a");
  spelled.insert(spelled.end(), {0, 0});
  for (const Bytes& c : chunks) append(spelled, c);
  EXPECT_EQ(none, blake3(spelled));
}

TEST(EntryKeys, NegativeDeletionTimeIsWrittenWithItsSign) {
  EXPECT_EQ(*deletion_key("/a", -5, 1), blake3(as_bytes("del:/a:-5")));
}

TEST(EntryKeys, OnlyBlake3IsSupported) {
  const std::vector<Bytes> chunks;
  // Wrapped in lambdas so that each function can be called again with every algorithm number.
  const std::function<EngineResult<Hash32>(uint16_t)> keys[] = {
      [](uint16_t a) { return file_key("/a", a); },
      [](uint16_t a) { return dir_key("/a", a); },
      [](uint16_t a) { return symlink_key("/a", a); },
      [](uint16_t a) { return chunk_hash(as_bytes("x"), a); },
      [](uint16_t a) { return dir_content_hash(as_bytes("x"), a); },
      [](uint16_t a) { return file_content_key(as_bytes("x"), a); },
      [&](uint16_t a) { return file_id_key("/a", std::nullopt, chunks, a); },
      [](uint16_t a) { return deletion_key("/a", 1, a); },
  };
  for (const auto& key : keys) {
    for (uint16_t alg : {uint16_t{0}, uint16_t{2}, uint16_t{3}, uint16_t{5}, uint16_t{0xFFFF}}) {
      EXPECT_EQ(error_of(key(alg)), EngineError::invalid_hash_algorithm(alg).debug_string());
    }
    // The same inputs succeed with 1, so the errors above come from the number alone.
    EXPECT_TRUE(key(1).ok());
  }
}

}  // namespace
}  // namespace fenndb::engine
