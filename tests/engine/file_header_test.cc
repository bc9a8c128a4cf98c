/*
 * Pins the byte layout of a 256-byte header slot, the order in which the decoder checks it, and
 * the way two slots at offsets 0 and 256 take turns. sample_header gives the encode tests a filled
 * header, and the damage tests break its encoded form; file_with lays two such slots into a
 * 512-byte image that MemFile serves to read_file_header. The init and write tests wrap the memory
 * file in a FaultFile, whose shared plan records writes and syncs, so the order of I/O is checked
 * too. A slot ends in a CRC over its first 252 bytes, so a test that alters a slot must recompute
 * the CRC to reach the checks behind it.
 */
#include "engine/file_header.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_util/fault_file.h"
#include "test_util/mem_file.h"

namespace fenndb::engine {
namespace {

using test::MemFile;

// The bytes count up and wrap at 256, so filled(32, 0xA0) is A0 to BF. A hash that is shifted by
// one byte or cut short then differs from the expected one, which a constant fill would not show.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Every field distinct, so a field written at the wrong offset shows.
FileHeader sample_header() {
  FileHeader h = new_file_header(1, 1700000000123);
  // Eight different bytes make a byte order mistake visible: little-endian storage puts 08 first.
  h.sequence = 0x0102030405060708;
  h.updated_at = 1700000000999;
  h.kv_block_offset = 512;
  h.kv_block_length = 65536;
  h.reserved_48 = {0x1111, 0x2222};
  h.reserved_64 = 7;
  h.head_hash = filled(32, 0xA0);
  h.entry_count = 42;
  h.expansion_in_progress = true;
  h.committed_through = 0x3333;
  h.committed_sequence = 0x4444;
  // 66048 is 512 + 65536, the first byte after the kv block set above.
  h.hot_tail_offset = 66048;
  h.kv_block_stage = 2;
  h.resize_target = 3;
  h.file_kind = 0;
  h.base_version = filled(32, 0x10);
  h.target_version = filled(32, 0x40);
  return h;
}

TEST(FileHeader, SlotBytesAtTheirOffsets) {
  // Built by hand from the slot table for 32-byte hashes.
  uint8_t want[256] = {};
  std::memcpy(want, "FENN", 4);
  // sample_header does not set the version or the algorithm; 3 and 1 come from its call to
  // new_file_header.
  want[4] = 3;
  store_le<uint16_t>(want + 5, 1);
  store_le<uint64_t>(want + 7, 0x0102030405060708);
  store_le<int64_t>(want + 15, 1700000000123);
  store_le<int64_t>(want + 23, 1700000000999);
  store_le<uint64_t>(want + 31, 512);
  store_le<uint64_t>(want + 39, 65536);
  want[47] = 1;
  store_le<uint64_t>(want + 48, 0x1111);
  store_le<uint64_t>(want + 56, 0x2222);
  want[64] = 7;
  // The first hash fills 65 to 96, so entry_count starts at 97, an odd offset. Fields are packed
  // without padding, which is why the numbers go in through store_le and not through a struct.
  for (int i = 0; i < 32; ++i) want[65 + i] = static_cast<uint8_t>(0xA0 + i);
  store_le<uint64_t>(want + 97, 42);
  want[105] = 1;
  store_le<uint64_t>(want + 106, 0x3333);
  store_le<uint64_t>(want + 114, 0x4444);
  store_le<uint64_t>(want + 122, 66048);
  want[130] = 2;
  want[131] = 3;
  want[132] = 0;
  for (int i = 0; i < 32; ++i) want[133 + i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 32; ++i) want[165 + i] = static_cast<uint8_t>(0x40 + i);
  // The CRC depends on all the bytes before it and so goes in last. The second version hash ends
  // at 165 + 32 = 197, and bytes 197 to 251 stay zero but are still covered.
  store_le<uint32_t>(want + 252, static_cast<uint32_t>(crc32(0, want, 252)));

  HeaderSlot got = encode_file_header(sample_header());
  // Compared as hex text so that a failure prints the bytes in readable form.
  EXPECT_EQ(to_hex(got), to_hex(ByteView(want, 256)));
}

// The worked example of FORMAT.md, computed from the slot table by hand.
TEST(FileHeader, NewDatabaseSlotOneExample) {
  // 1700000000000 is 0x018bcfe56800, so each of the two timestamps appears in the dump as
  // 0068e5cf8b010000.
  FileHeader h = new_file_header(1, 1700000000000);
  // Init writes sequence 1 to slot 0, so the first header write after it carries sequence 2 and
  // goes to slot 1.
  h.sequence = 2;
  h.kv_block_offset = 512;
  h.kv_block_length = 65536;
  h.hot_tail_offset = 66048;
  EXPECT_EQ(to_hex(encode_file_header(h)),
            "46454e4e03010002000000000000000068e5cf8b0100000068e5cf8b01000000"
            "0200000000000000000100000000000100000000000000000000000000000000"
            "0100000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000201000000"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000ba6d19ed");
}

TEST(FileHeader, RoundTripsEveryField) {
  FileHeader h = sample_header();
  auto back = decode_file_header(encode_file_header(h));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // A round trip alone would also pass if encoder and decoder shared the same wrong offset; the
  // byte tests above rule that out.
  EXPECT_EQ(*back, h);
}

// Both timestamps come from the single argument. The hashes start as 32 zero bytes, not empty, and
// the offsets stay 0 until the caller fills them in. Sequence 0 is the state before
// init_file_header raises it to 1.
TEST(FileHeader, NewHeaderDefaults) {
  FileHeader h = new_file_header(1, 55);
  EXPECT_EQ(h.version, 3);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.created_at, 55);
  EXPECT_EQ(h.updated_at, 55);
  EXPECT_EQ(h.kv_block_version, 1);
  EXPECT_EQ(h.reserved_64, 1);
  EXPECT_EQ(h.head_hash, Bytes(32, 0));
  EXPECT_EQ(h.base_version, Bytes(32, 0));
  EXPECT_EQ(h.target_version, Bytes(32, 0));
  EXPECT_EQ(h.kv_block_offset, 0u);
  EXPECT_EQ(h.hot_tail_offset, 0u);
}

TEST(FileHeader, ShortHashIsZeroPaddedAndAnyNonZeroExpansionByteIsTrue) {
  FileHeader h = sample_header();
  h.head_hash = {1, 2, 3};
  HeaderSlot s = encode_file_header(h);
  // The three hash bytes take offsets 65 to 67, so offset 68 holds the first byte of padding.
  EXPECT_EQ(s[65], 1);
  EXPECT_EQ(s[68], 0);
  // 0x80 has its low bit clear, so a decoder that compared with 1 or tested only that bit would
  // read false here.
  s[105] = 0x80;
  // Without a fresh CRC the decoder would stop at the checksum and never reach the expansion byte.
  store_le<uint32_t>(s.data() + 252, static_cast<uint32_t>(crc32(0, s.data(), 252)));
  auto back = decode_file_header(s);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->expansion_in_progress);
  // The padding is not stripped: a three-byte hash comes back with 32 bytes, so this header would
  // not compare equal to the one encoded.
  EXPECT_EQ(back->head_hash.size(), 32u);
}

// Damage applied to a valid slot; `resign` recomputes the CRC afterwards so
// that the damage reaches the checks after it.
struct Damage {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*apply)(HeaderSlot&);
  bool resign;
  // The exact error text, or null where only the kind CorruptEntry is checked.
  const char* error;
};

void resign(HeaderSlot& s) {
  store_le<uint32_t>(s.data() + 252, static_cast<uint32_t>(crc32(0, s.data(), 252)));
}

// The error that comes back shows which check ran first: magic, version, CRC, then algorithm. The
// first row breaks the first three together and must report the magic. Algorithm 9 with a stale
// CRC must report corruption, while the rows that are signed again get through to the algorithm
// check.
TEST(FileHeader, DecodeChecksInOrder) {
  const Damage cases[] = {
      {"bad magic, version and crc",
       [](HeaderSlot& s) {
         s[0] = 'X';
         s[4] = 2;
         s[200] ^= 1;
       },
       false, "Invalid magic bytes"},
      {"version 2 with a wrong crc", [](HeaderSlot& s) { s[4] = 2; }, false,
       "Invalid entry version: 2"},
      {"crc wrong, algorithm bad", [](HeaderSlot& s) { store_le<uint16_t>(s.data() + 5, 9); },
       false, nullptr},  // message checked below
      {"algorithm 0", [](HeaderSlot& s) { store_le<uint16_t>(s.data() + 5, 0); }, true,
       "Invalid hash algorithm: 0x0000"},
      {"algorithm 6", [](HeaderSlot& s) { store_le<uint16_t>(s.data() + 5, 6); }, true,
       "Invalid hash algorithm: 0x0006"},
      {"64-byte algorithm 3", [](HeaderSlot& s) { store_le<uint16_t>(s.data() + 5, 3); }, true,
       "Invalid hash algorithm: 0x0003"},
      {"64-byte algorithm 5", [](HeaderSlot& s) { store_le<uint16_t>(s.data() + 5, 5); }, true,
       "Invalid hash algorithm: 0x0005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderSlot s = encode_file_header(sample_header());
    c.apply(s);
    if (c.resign) resign(s);
    auto r = decode_file_header(s);
    ASSERT_FALSE(r.ok());
    if (c.error)
      EXPECT_EQ(r.error().to_string(), c.error);
    else
      EXPECT_TRUE(r.error().is(EngineError::Kind::CorruptEntry));
  }
}

TEST(FileHeader, CrcMismatchNamesBothValuesInLowerCaseHex) {
  HeaderSlot s = encode_file_header(sample_header());
  // The CRC does not cover its own four bytes, so this is still the value the decoder computes
  // after the next line overwrites the stored one.
  uint32_t computed = static_cast<uint32_t>(crc32(0, s.data(), 252));
  store_le<uint32_t>(s.data() + 252, 0xDEADBEEF);
  auto r = decode_file_header(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().offset(), 0u);
  // The 08x format keeps leading zeros, so both values are printed with eight digits.
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Corrupt entry at offset 0: file header CRC mismatch (stored deadbeef, "
                        "computed {:08x})",
                        computed));
}

TEST(FileHeader, ShortInputIsUnexpectedEof) {
  HeaderSlot s = encode_file_header(sample_header());
  // 4 bytes hold the whole magic, and 255 lack only the last CRC byte. Both must be reported as
  // too short and not as corrupt.
  for (size_t n : {0, 1, 4, 100, 255}) {
    auto r = decode_file_header(ByteView(s.data(), n));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(EngineError::Kind::UnexpectedEof)) << n;
  }
}

// A 64-byte algorithm cannot be encoded into a slot: nothing lands on the CRC.
TEST(FileHeader, SixtyFourByteHeaderEncodesWithinTheSlotAndIsRefused) {
  FileHeader h = new_file_header(3, 1);
  // If all three hashes took 64 bytes, the last would start at 229 and run to 293, across the CRC
  // at 252. The 0xFF fill would make such an overlap visible.
  h.target_version.assign(64, 0xFF);
  HeaderSlot s = encode_file_header(h);
  EXPECT_EQ(load_le<uint32_t>(s.data() + 252), static_cast<uint32_t>(crc32(0, s.data(), 252)));
  auto r = decode_file_header(s);
  ASSERT_FALSE(r.ok());
  // The CRC is valid, so the decoder gets as far as the algorithm check and the refusal comes from
  // there.
  EXPECT_TRUE(r.error().is(EngineError::Kind::InvalidHashAlgorithm));
}

// Two slots in a file: each valid with a sequence, all zero, or damaged.
struct SlotSpec {
  // Zero leaves the slot's bytes at 0 and ignores the sequence. BadCrc and BadVersion start from a
  // valid encoded slot and damage it.
  enum Kind { Valid, Zero, BadCrc, BadVersion } kind;
  uint64_t sequence = 0;
};

Bytes file_with(SlotSpec s0, SlotSpec s1) {
  Bytes file(512, 0);
  SlotSpec specs[2] = {s0, s1};
  for (int i = 0; i < 2; ++i) {
    if (specs[i].kind == SlotSpec::Zero) continue;
    FileHeader h = sample_header();
    h.sequence = specs[i].sequence;
    h.entry_count = 100 + i;  // tells the slots apart
    HeaderSlot s = encode_file_header(h);
    // Byte 30 is the top byte of updated_at, which spans 23 to 30. The CRC is left as it was, so
    // it no longer matches.
    if (specs[i].kind == SlotSpec::BadCrc) s[30] ^= 0x04;
    // The CRC is stale here as well, but the version is checked before it, so the version error is
    // the one reported.
    if (specs[i].kind == SlotSpec::BadVersion) s[4] = 4;
    std::copy(s.begin(), s.end(), file.begin() + 256 * i);
  }
  return file;
}

TEST(FileHeader, ReadChoosesTheValidSlotWithTheHigherSequence) {
  struct Case {
    const char* name;
    SlotSpec s0, s1;
    int slot;  // -1: error
    const char* error;
  };
  // With two valid slots the higher sequence wins, and 1ull << 63 would be negative and lose in a
  // signed compare. With one valid slot its sequence does not matter: a torn slot 0 holding 9
  // gives way to slot 1 holding 8. With none, the error is that of slot 0, even when slot 1 failed
  // for another reason.
  const Case cases[] = {
      {"8 beats 7", {SlotSpec::Valid, 7}, {SlotSpec::Valid, 8}, 1, nullptr},
      {"9 beats 8", {SlotSpec::Valid, 9}, {SlotSpec::Valid, 8}, 0, nullptr},
      {"tie goes to slot 0", {SlotSpec::Valid, 5}, {SlotSpec::Valid, 5}, 0, nullptr},
      {"unsigned compare", {SlotSpec::Valid, 1ull << 63}, {SlotSpec::Valid, 1}, 0, nullptr},
      {"new file, slot 1 zero", {SlotSpec::Valid, 1}, {SlotSpec::Zero}, 0, nullptr},
      {"slot 0 torn", {SlotSpec::BadCrc, 9}, {SlotSpec::Valid, 8}, 1, nullptr},
      {"slot 1 torn", {SlotSpec::Valid, 7}, {SlotSpec::BadCrc, 8}, 0, nullptr},
      {"both bad: slot 0's error",
       {SlotSpec::BadVersion, 1},
       {SlotSpec::Zero},
       -1,
       "Invalid entry version: 4"},
      {"both bad: zero slot 0", {SlotSpec::Zero}, {SlotSpec::BadCrc, 2}, -1, "Invalid magic bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = MemFile::of(file_with(c.s0, c.s1));
    auto r = read_file_header(*f);
    if (c.slot < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->active_slot, c.slot);
    // The slot number could be right while the header came from the other slot; entry_count 100 or
    // 101 shows which one was decoded.
    EXPECT_EQ(r->header.entry_count, 100u + c.slot);
  }
}

TEST(FileHeader, AnyFlippedBitInTheCurrentSlotFallsBackToTheOther) {
  Bytes base = file_with({SlotSpec::Valid, 7}, {SlotSpec::Valid, 8});
  // Slot 1 is current because 8 beats 7. The loop covers the 252 bytes under the CRC, which makes
  // 252 * 8 = 2016 damaged files. A CRC-32 detects every single-bit error, so each of them must
  // fall back to sequence 7.
  for (size_t byte = 256; byte < 256 + 252; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = base;
      damaged[byte] ^= static_cast<uint8_t>(1 << bit);
      auto f = MemFile::of(damaged);
      auto r = read_file_header(*f);
      ASSERT_TRUE(r.ok()) << byte << ":" << bit;
      ASSERT_EQ(r->active_slot, 0) << byte << ":" << bit;
      ASSERT_EQ(r->header.sequence, 7u);
    }
  }
}

TEST(FileHeader, FileShorterThanBothSlotsIsUnexpectedEof) {
  Bytes full = file_with({SlotSpec::Valid, 1}, {SlotSpec::Valid, 2});
  // At 256 bytes slot 0 is complete and valid, yet the read is refused: both slots have to be
  // present, even if one of them is unusable.
  for (size_t n : {0, 255, 256, 511}) {
    auto f = MemFile::of(Bytes(full.begin(), full.begin() + n));
    auto r = read_file_header(*f);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(EngineError::Kind::UnexpectedEof)) << n;
  }
}

TEST(FileHeader, InitWritesZeroSlotOneThenSlotZeroWithSequenceOneAndSyncs) {
  auto plan = std::make_shared<test::FaultPlan>();
  auto mem = std::make_unique<MemFile>();
  auto state = mem->state();
  test::FaultFile f(std::move(mem), plan);
  FileHeader h = new_file_header(1, 10);
  ASSERT_TRUE(init_file_header(f, h).ok());
  EXPECT_EQ(h.sequence, 1u);
  // Events give offset and length. The one sync comes after both writes and covers them. Init also
  // updates the sequence in the caller's header, which is why h equals the header read back below.
  EXPECT_EQ(plan->events, (std::vector<std::string>{"write 256 256", "write 0 256", "sync"}));
  auto r = read_file_header(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->active_slot, 0);
  EXPECT_EQ(r->header, h);
}

TEST(FileHeader, WriteGoesToTheOtherSlotBetweenTwoSyncs) {
  for (int active : {0, 1}) {
    SCOPED_TRACE(active);
    auto plan = std::make_shared<test::FaultPlan>();
    // Both slots are valid with the same sequence, so either can be passed as the active one and
    // the write has to follow that argument.
    test::FaultFile f(MemFile::of(file_with({SlotSpec::Valid, 4}, {SlotSpec::Valid, 4})), plan);
    FileHeader h = sample_header();
    h.sequence = 4;
    ASSERT_TRUE(write_file_header(f, h, active).ok());
    EXPECT_EQ(h.sequence, 5u);
    std::string target = active == 0 ? "write 256 256" : "write 0 256";
    // The first sync makes earlier writes durable before a header that may refer to them can take
    // over; the second makes the header itself durable.
    EXPECT_EQ(plan->events, (std::vector<std::string>{"sync", target, "sync"}));
    auto r = read_file_header(f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->active_slot, 1 - active);
    EXPECT_EQ(r->header.sequence, 5u);
  }
}

TEST(FileHeader, TornHeaderWriteLeavesTheOldSlotReadable) {
  auto plan = std::make_shared<test::FaultPlan>();
  // Slot 0 is current with 7, so the write aims at slot 1. If the failed write leaves slot 1
  // untouched, its 6 loses to 7; if it leaves a partial slot, the CRC refuses it. Either way slot
  // 0 must be returned.
  test::FaultFile f(MemFile::of(file_with({SlotSpec::Valid, 7}, {SlotSpec::Valid, 6})), plan);
  plan->tear = true;
  plan->fail_nth_write(1);
  FileHeader h = sample_header();
  h.sequence = 7;
  h.entry_count = 999;
  auto w = write_file_header(f, h, 0);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(EngineError::Kind::IoError));
  auto r = read_file_header(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->active_slot, 0);
  EXPECT_EQ(r->header.sequence, 7u);
}

}  // namespace
}  // namespace fenndb::engine
