#include "engine/entry_scanner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_probe.h"
#include "engine/hot_tail.h"
#include "platform/log.h"
#include "test_util/mem_file.h"
#include "test_util/temp_dir.h"

namespace fenndb::engine {
namespace {

using test::MemFile;
using test::MemFileState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kTarget = "fenndb::engine::entry_scanner";

// A database file in memory: the header slots, an optional zeroed KV block
// at 512, and entries appended by the real writer.
struct LogFile {
  std::shared_ptr<MemFileState> state = std::make_shared<MemFileState>();
  AppendWriter writer = make();
  int64_t clock = 1'700'000'000'000;

  explicit LogFile(uint64_t kv_block_length = 0) {
    writer.TEST_set_clock([this] { return ++clock; });
    if (kv_block_length == 0) return;
    FileHeader h = writer.header();
    h.kv_block_offset = 512;
    h.kv_block_length = kv_block_length;
    EXPECT_TRUE(writer.update_header(h).ok());
    writer.set_writer_offset(512 + kv_block_length);
    state->data.resize(512 + kv_block_length);
  }

  AppendWriter make() {
    auto w = AppendWriter::create_on("mem.fenndb", std::make_unique<MemFile>(state),
                                     std::make_unique<MemFile>(state));
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  uint64_t add(EntryType t, std::string_view key, ByteView value) {
    auto a = writer.append_entry(t, as_bytes(key), value);
    EXPECT_TRUE(a.ok());
    return a->offset;
  }
  uint64_t add(EntryType t, std::string_view key, std::string_view value) {
    return add(t, key, as_bytes(value));
  }
  uint64_t end() const { return writer.writer_offset(); }

  // Bytes placed at the end of the log, past the writer.
  uint64_t put_raw(ByteView b) {
    const uint64_t at = end();
    EXPECT_TRUE(writer.file().write_at(at, b).ok());
    writer.set_writer_offset(at + b.size());
    return at;
  }
  void set_header(const std::function<void(FileHeader&)>& change) {
    FileHeader h = writer.header();
    change(h);
    EXPECT_TRUE(writer.update_header(h).ok());
  }
  Bytes& bytes() { return state->data; }

  EntryScanner scanner(bool report_errors, bool to_end_of_file = true) {
    auto s = EntryScanner::create(std::make_unique<MemFile>(state), report_errors, to_end_of_file);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(s).value();
  }
};

// A header for hand-made entries, its lengths consistent with key and value.
Bytes raw_entry(EntryType t, ByteView key, ByteView value, uint16_t alg = 1) {
  EntryHeader h;
  h.entry_type = static_cast<uint8_t>(t);
  h.hash_algorithm = alg;
  h.key_length = static_cast<uint32_t>(key.size());
  h.value_length = static_cast<uint32_t>(value.size());
  h.total_length = static_cast<uint32_t>(entry_header_length(alg) + key.size() + value.size());
  h.hash = Bytes(hash_length(alg), 0xAB);
  Bytes out = encode_entry_header(h);
  append(out, key);
  append(out, value);
  return out;
}

// Every item until the end: "<offset> <key>" for entries ("<offset> <key> -"
// when the value is absent), the error's debugging form for error items.
std::vector<std::string> drain(EntryScanner& s, bool metadata) {
  std::vector<std::string> items;
  for (int guard = 0; guard < 10'000; ++guard) {
    ScanStep step = metadata ? scan_metadata_entries(s) : scan_log_entries(s);
    if (!step) return items;
    if (!step->ok()) {
      items.push_back(step->error().debug_string());
      continue;
    }
    const ScannedEntry& e = **step;
    items.push_back(fmt::format("{} {}{}", e.offset, as_text(e.key), e.value ? "" : " -"));
  }
  ADD_FAILURE() << "scan did not end";
  return items;
}

std::string at(uint64_t offset, std::string_view key) { return fmt::format("{} {}", offset, key); }
std::string corrupt(uint64_t offset, const std::string& reason) {
  return EngineError::corrupt_entry(offset, reason).debug_string();
}

TEST(EntryScanner, CleanLogYieldsEveryEntryInOrder) {
  LogFile f(65536);
  const uint64_t a = f.add(EntryType::FileRecord, "a", "record");
  const uint64_t b = f.add(EntryType::Chunk, "b", Bytes(70'000, 0x5A));  // past the read-ahead
  const uint64_t c = f.add(EntryType::DeletionRecord, "c", "");
  const uint64_t d = f.add(EntryType::Void, "", Bytes(40, 0));
  const uint64_t e = f.add(EntryType::Symlink, "e", "target");

  auto full = f.scanner(false);
  EXPECT_EQ(full.start(), 512u + 65536u);
  EXPECT_EQ(full.scan_end(), f.end());
  EXPECT_THAT(drain(full, false),
              ElementsAre(at(a, "a"), at(b, "b"), at(c, "c"), at(d, ""), at(e, "e")));
  EXPECT_EQ(full.stats().entries, 5u);
  EXPECT_EQ(full.stats().corrupt_regions, 0u);
  EXPECT_FALSE(full.stats().tail.has_value());
  // The end is sticky and the position no longer moves.
  EXPECT_FALSE(scan_log_entries(full).has_value());
  EXPECT_EQ(full.position(), f.end());

  // The metadata scan leaves Chunk and Void values unread.
  auto meta = f.scanner(true);
  EXPECT_THAT(drain(meta, true),
              ElementsAre(at(a, "a"), at(b, "b") + " -", at(c, "c"), at(d, "") + " -", at(e, "e")));
}

TEST(EntryScanner, FullScanReturnsValuesAndHeadersAsStored) {
  LogFile f;
  Bytes big(100'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const uint64_t a = f.add(EntryType::Chunk, "big", big);
  auto s = f.scanner(false);
  auto step = scan_log_entries(s);
  ASSERT_TRUE(step && step->ok());
  EXPECT_EQ((*step)->offset, a);
  EXPECT_EQ((*step)->header, f.writer.read_entry_at(a, true)->header);
  EXPECT_EQ(*(*step)->value, big);
}

TEST(EntryScanner, ScanRangeFollowsTheHeader) {
  struct Case {
    const char* name;
    uint64_t kv_offset, kv_length, hot_tail;
    bool to_eof;
    uint64_t start, end;
  };
  const uint64_t len = 900'000;
  const Case cases[] = {
      {"block at 512, stops at the hot tail", 512, 65536, 80'000, false, 66048, 80'000},
      {"block at 512, hot tail not past the start", 512, 65536, 66048, false, 66048, len},
      {"block at 512, hot tail 0", 512, 65536, 0, false, 66048, len},
      {"block at 512, to the end of the file", 512, 65536, 80'000, true, 66048, len},
      {"block after the log", 700'000, 65536, 800'000, false, 512, 700'000},
      {"block after the log, even to the end of the file", 700'000, 65536, 800'000, true, 512,
       700'000},
      {"no block, stops at the hot tail", 0, 0, 5000, false, 512, 5000},
      {"no block, hot tail 0", 0, 0, 0, false, 512, len},
      {"no block, to the end of the file", 0, 0, 5000, true, 512, len},
      {"offset without a length is no block", 700'000, 0, 5000, false, 512, 5000},
      {"length without an offset is no block", 0, 65536, 0, true, 512, len},
  };
  for (const Case& c : cases) {
    FileHeader h = new_file_header(1, 0);
    h.kv_block_offset = c.kv_offset;
    h.kv_block_length = c.kv_length;
    h.hot_tail_offset = c.hot_tail;
    ScanRange r = log_scan_range(h, len, c.to_eof);
    EXPECT_EQ(r.start, c.start) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
  }
}

// A KV block placed after the log ends the scan where the block begins:
// entries appended behind the block are not reached.
TEST(EntryScanner, BlockPlacedAfterTheLogEndsTheScan) {
  LogFile f;
  const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
  const uint64_t b = f.add(EntryType::FileRecord, "b", "2");
  const uint64_t block = f.end();
  f.put_raw(Bytes(4096, 0));
  f.add(EntryType::FileRecord, "behind", "3");
  f.set_header([&](FileHeader& h) {
    h.kv_block_offset = block;
    h.kv_block_length = 4096;
  });
  for (bool to_eof : {false, true}) {
    auto s = f.scanner(true, to_eof);
    EXPECT_EQ(s.scan_end(), block);
    EXPECT_THAT(drain(s, true), ElementsAre(at(a, "a"), at(b, "b")));
    EXPECT_FALSE(s.stats().tail.has_value());
  }
}

TEST(EntryScanner, EmptyOrInvertedRangeEndsAtOnce) {
  LogFile f(65536);  // a new database: the log is empty
  auto empty = f.scanner(true);
  EXPECT_EQ(empty.start(), empty.scan_end());
  EXPECT_FALSE(scan_log_entries(empty).has_value());

  // A block longer than the file puts the start beyond the end.
  f.set_header([](FileHeader& h) { h.kv_block_length = 1 << 20; });
  auto inverted = f.scanner(true);
  EXPECT_GT(inverted.start(), inverted.scan_end());
  EXPECT_FALSE(scan_metadata_entries(inverted).has_value());
  EXPECT_EQ(inverted.position(), inverted.start());
  EXPECT_FALSE(inverted.stats().tail.has_value());
}

// One damaged entry among good ones, each way it can be damaged; the entries
// after it are found in both scans.
TEST(EntryScanner, DamagedEntryIsSteppedOverAndLaterEntriesFound) {
  struct Case {
    const char* name;
    size_t byte;       // offset inside the damaged entry
    uint8_t value;     // written there
    const char* full;  // error reason of the full scan ("" for none)
    const char* meta;  // error reason of the metadata scan
  };
  // The damaged entry: a FileRecord, 63 + 1 + 8 = 72 bytes.
  const Case cases[] = {
      {"flipped magic byte", 1, 0x00, "Corrupt header: Invalid magic bytes",
       "Corrupt header: Invalid magic bytes"},
      {"bad entry type", 5, 0x0B, "Corrupt header: Invalid entry type: 0x0B",
       "Corrupt header: Invalid entry type: 0x0B"},
      {"flipped value byte", 70, 0x00, "Hash verification failed", "Hash verification failed"},
      {"value_length too large", 15, 0x09,
       "Corrupt header: key_length (1) + value_length (9) exceeds total_length (72)",
       "Corrupt header: key_length (1) + value_length (9) + header (63) does not equal "
       "total_length (72)"},
  };
  for (const Case& c : cases) {
    LogFile f;
    const uint64_t a = f.add(EntryType::FileRecord, "a", "11111111");
    const uint64_t bad = f.add(EntryType::FileRecord, "b", "22222222");
    const uint64_t x = f.add(EntryType::FileRecord, "c", "33333333");
    const uint64_t y = f.add(EntryType::Chunk, "d", "44444444");
    f.bytes()[bad + c.byte] = c.value;

    auto full = f.scanner(true);
    EXPECT_THAT(drain(full, false),
                ElementsAre(at(a, "a"), corrupt(bad, c.full), at(x, "c"), at(y, "d")))
        << c.name;
    EXPECT_EQ(full.stats().corrupt_regions, 1u) << c.name;
    EXPECT_EQ(full.stats().corrupt_bytes, x - bad) << c.name;
    EXPECT_FALSE(full.stats().tail.has_value()) << c.name;

    auto meta = f.scanner(true);
    EXPECT_THAT(drain(meta, true),
                ElementsAre(at(a, "a"), corrupt(bad, c.meta), at(x, "c"), at(y, "d") + " -"))
        << c.name;

    // Without error reporting the damage is only logged.
    log::TEST_Capture cap;
    auto quiet = f.scanner(false);
    EXPECT_THAT(drain(quiet, false), ElementsAre(at(a, "a"), at(x, "c"), at(y, "d"))) << c.name;
    EXPECT_THAT(cap.matching(fmt::format("offset {}", bad), kTarget), ::testing::Not(IsEmpty()))
        << c.name;
  }
}

TEST(EntryScanner, ResynchronisationLogsWhatItSkipped) {
  LogFile f;
  f.add(EntryType::FileRecord, "a", "1");
  const uint64_t bad = f.add(EntryType::FileRecord, "b", "2");
  const uint64_t next = f.add(EntryType::FileRecord, "c", "3");
  f.bytes()[bad] ^= 0xFF;
  log::TEST_Capture cap;
  auto s = f.scanner(false);
  drain(s, false);
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) {
    if (r.target == kTarget) {
      EXPECT_EQ(r.level, spdlog::level::warn);
      lines.push_back(r.message);
    }
  }
  EXPECT_THAT(lines, ElementsAre(fmt::format("Corrupt entry header at offset {}: Invalid magic "
                                             "bytes. Scanning for next valid entry...",
                                             bad),
                                 fmt::format("Found next valid entry at offset {} (skipped {} "
                                             "bytes from {})",
                                             next, next - bad, bad)));
}

// A Chunk is not hashed by the metadata scan: one with a wrong hash, or with
// an algorithm that is never computed, comes through there and is skipped by
// the full scan.
TEST(EntryScanner, MetadataScanDoesNotHashChunks) {
  for (uint16_t alg : {uint16_t{1}, uint16_t{3}}) {
    LogFile f;
    const uint64_t chunk =
        f.put_raw(raw_entry(EntryType::Chunk, as_bytes("k"), as_bytes("v"), alg));
    const uint64_t after = f.add(EntryType::FileRecord, "a", "1");
    auto meta = f.scanner(true);
    EXPECT_THAT(drain(meta, true), ElementsAre(at(chunk, "k") + " -", at(after, "a"))) << alg;
    auto full = f.scanner(true);
    EXPECT_THAT(drain(full, false),
                ElementsAre(corrupt(chunk, "Hash verification failed"), at(after, "a")))
        << alg;
  }
}

// A total_length beyond the entry's parts: the metadata scan refuses it, the
// full scan reads the entry and ignores the slack after its value, unless
// an entry starts there (the length was torn): neither steps over b.
TEST(EntryScanner, LargerTotalLengthIsReadByTheFullScanOnly) {
  LogFile f;
  const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
  const uint64_t b = f.add(EntryType::FileRecord, "b", "2");
  const uint64_t c = f.add(EntryType::FileRecord, "c", "3");
  store_le<uint32_t>(f.bytes().data() + a + 27, static_cast<uint32_t>(c - a));  // covers b
  auto full = f.scanner(true);
  EXPECT_THAT(drain(full, false), ElementsAre(at(a, "a"), at(b, "b"), at(c, "c")));
  auto meta = f.scanner(true);
  EXPECT_THAT(drain(meta, true),
              ElementsAre(corrupt(a, fmt::format("Corrupt header: key_length (1) + value_length "
                                                 "(1) + header (63) does not equal total_length "
                                                 "({})",
                                                 c - a)),
                          at(b, "b"), at(c, "c")));

  // Slack with no entry in it is stepped over quietly.
  LogFile g;
  const uint64_t p = g.add(EntryType::FileRecord, "p", "1");
  const uint64_t slack = g.end();
  g.put_raw(Bytes(40, 0xEE));
  const uint64_t q = g.add(EntryType::FileRecord, "q", "2");
  store_le<uint32_t>(g.bytes().data() + p + 27, static_cast<uint32_t>(slack - p + 40));
  auto quiet = g.scanner(true);
  EXPECT_THAT(drain(quiet, false), ElementsAre(at(p, "p"), at(q, "q")));
  EXPECT_EQ(quiet.stats().corrupt_regions, 0u);
}

// A torn header: the magic survived, a length did not. Wherever it lies in
// the log, neither scan steps by the bad length: every other entry is found.
TEST(EntryScanner, ATornHeaderInTheMiddleOfTheLogLosesNoOtherEntry) {
  struct Damage {
    const char* name;
    size_t field;  // offset in the header
    std::function<uint32_t(uint32_t)> value;  // from the true total_length
  };
  const Damage damages[] = {
      {"total_length gigabytes long", 27, [](uint32_t) { return 0xFFFFFFF0u; }},
      {"total_length a little long", 27, [](uint32_t t) { return t + 3000; }},
      {"total_length short", 27, [](uint32_t t) { return t - 9; }},
      {"key_length garbage", 11, [](uint32_t) { return 0x00FFFFFFu; }},
      {"value_length one more", 15, [](uint32_t) { return 41u; }},
  };
  for (const Damage& d : damages) {
    for (size_t victim : {size_t{0}, size_t{7}, size_t{18}}) {
      SCOPED_TRACE(::testing::Message() << d.name << ", entry " << victim);
      LogFile f(4096);
      std::vector<uint64_t> offsets;
      std::vector<std::string> keys;
      for (int i = 0; i < 20; ++i) {
        keys.push_back("k" + std::to_string(i));
        const EntryType t = i % 3 == 0 ? EntryType::Chunk : EntryType::FileRecord;
        offsets.push_back(f.add(t, keys.back(), std::string(40, static_cast<char>('a' + i))));
      }
      uint8_t* h = f.bytes().data() + offsets[victim];
      store_le<uint32_t>(h + d.field, d.value(load_le<uint32_t>(h + 27)));
      for (bool metadata : {false, true}) {
        auto s = f.scanner(false);
        std::vector<std::string> got = drain(s, metadata);
        std::vector<std::string> want;
        for (size_t i = 0; i < offsets.size(); ++i) {
          if (i == victim) continue;
          const bool absent = metadata && i % 3 == 0;
          want.push_back(at(offsets[i], keys[i]) + (absent ? " -" : ""));
        }
        EXPECT_THAT(got, ElementsAreArray(want)) << (metadata ? "metadata scan" : "full scan");
        EXPECT_EQ(s.stats().damaged.size(), victim == 19 ? 0u : 1u);
        if (!s.stats().damaged.empty()) {
          EXPECT_EQ(s.stats().damaged[0].start, offsets[victim]);
          EXPECT_EQ(s.stats().damaged[0].end, offsets[victim + 1]);
        }
      }
    }
  }
}

// Damage far longer than one search window no longer ends the scan.
TEST(EntryScanner, DamagedStretchLongerThanOneWindowIsCrossed) {
  LogFile f;
  const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
  Bytes junk(3 * kResyncWindow + 12345);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i % 251);
  const uint64_t damaged = f.put_raw(junk);
  const uint64_t b = f.add(EntryType::FileRecord, "b", "2");
  const uint64_t c = f.add(EntryType::Chunk, "c", "3");

  for (bool metadata : {false, true}) {
    log::TEST_Capture cap;
    auto s = f.scanner(true);
    std::vector<std::string> items = drain(s, metadata);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], at(a, "a"));
    EXPECT_EQ(items[1], corrupt(damaged, "Corrupt header: Invalid magic bytes"));
    EXPECT_EQ(items[2], at(b, "b"));
    EXPECT_EQ(items[3], at(c, "c") + (metadata ? " -" : ""));
    EXPECT_EQ(cap.matching(fmt::format("Found next valid entry at offset {} (skipped {} bytes "
                                       "from {})",
                                       b, b - damaged, damaged),
                           kTarget)
                  .size(),
              1u);
    EXPECT_EQ(s.stats().corrupt_bytes, b - damaged);
  }
}

// The search reads one window at a time; a magic cut by the end of a window
// is found in the next one.
TEST(EntryScanner, MagicAcrossAWindowBoundaryIsFound) {
  // k = 0: the magic ends the first window; 1 to 3: it straddles the two;
  // 4: it lies wholly in the second.
  for (uint64_t k : {0, 1, 2, 3, 4}) {
    LogFile f;
    const uint64_t damaged = f.put_raw(Bytes(1, 0xEE));
    // The first window covers [damaged + 1, damaged + 1 + kResyncWindow).
    f.put_raw(Bytes(kResyncWindow - 4 + k, 0xEE));
    const uint64_t b = f.add(EntryType::FileRecord, "b", "2");
    ASSERT_EQ(b, damaged + 1 + kResyncWindow - 4 + k);
    auto s = f.scanner(false);
    EXPECT_THAT(drain(s, false), ElementsAre(at(b, "b"))) << k;
  }
}

// Magics in the damage whose headers do not decode, whose total_length is 0
// or reaches past the scan end are passed over.
TEST(EntryScanner, FalseMagicsAreNotTaken) {
  LogFile f;
  const uint64_t damaged = f.put_raw(Bytes(10, 0xEE));
  Bytes bad_type = raw_entry(EntryType::FileRecord, as_bytes("x"), as_bytes("y"));
  bad_type[5] = 0x42;
  f.put_raw(bad_type);
  Bytes zero_length = raw_entry(EntryType::FileRecord, as_bytes("x"), as_bytes("y"));
  store_le<uint32_t>(zero_length.data() + 27, 0);
  f.put_raw(zero_length);
  Bytes too_long = raw_entry(EntryType::FileRecord, as_bytes("x"), as_bytes("y"));
  store_le<uint32_t>(too_long.data() + 27, 1 << 30);
  f.put_raw(too_long);
  const uint64_t real = f.add(EntryType::FileRecord, "real", "1");
  auto s = f.scanner(false);
  auto hit = s.find_next_valid_entry(damaged);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->offset, real);
  EXPECT_EQ(hit->skipped, real - damaged);
  EXPECT_THAT(drain(s, false), ElementsAre(at(real, "real")));
  // Fewer than four bytes before the scan end find nothing.
  EXPECT_FALSE(s.find_next_valid_entry(s.scan_end() - 4).has_value());
}

// A last entry cut short by the end of the file is a torn write: reported as
// the torn tail, never as corruption in the middle of the log.
TEST(EntryScanner, TruncatedLastEntryIsATornTail) {
  struct Case {
    const char* name;
    size_t keep;  // bytes of the last entry left in the file
    const char* full;
    bool meta_past_end;  // the metadata scan reports it as running past the scan end
  };
  // The last entry: 63 + 1 + 100 bytes.
  const Case cases[] = {
      {"header cut short", 40, "", false},
      {"key cut short", 63, "IO error reading key: failed to fill whole buffer", true},
      {"value cut short", 120, "IO error reading value: failed to fill whole buffer", true},
  };
  for (const Case& c : cases) {
    LogFile f;
    const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
    const uint64_t torn = f.add(EntryType::FileRecord, "t", Bytes(100, 7));
    f.bytes().resize(torn + c.keep);
    const uint64_t end = torn + 164;

    auto full = f.scanner(true);
    std::vector<std::string> want = {at(a, "a")};
    if (*c.full) want.push_back(corrupt(torn, c.full));
    EXPECT_THAT(drain(full, false), ElementsAreArray(want)) << c.name;
    ASSERT_TRUE(full.stats().tail.has_value()) << c.name;
    EXPECT_EQ(full.stats().tail->offset, torn) << c.name;
    EXPECT_EQ(full.stats().tail->length, c.keep) << c.name;
    EXPECT_EQ(full.stats().tail->kind, TailKind::kTornEntry) << c.name;
    EXPECT_EQ(full.stats().corrupt_regions, 0u) << c.name;

    auto meta = f.scanner(true);
    want = {at(a, "a")};
    if (c.meta_past_end) {
      want.push_back(
          corrupt(torn, fmt::format("entry extends past scan end: {} > {}", end, torn + c.keep)));
    }
    EXPECT_THAT(drain(meta, true), ElementsAreArray(want)) << c.name;
    ASSERT_TRUE(meta.stats().tail.has_value()) << c.name;
    EXPECT_EQ(meta.stats().tail->kind, TailKind::kTornEntry) << c.name;

    // Without error reporting the metadata scan ends quietly.
    log::TEST_Capture cap;
    auto quiet = f.scanner(false);
    EXPECT_THAT(drain(quiet, true), ElementsAre(at(a, "a"))) << c.name;
    EXPECT_THAT(cap.matching("", kTarget), IsEmpty()) << c.name;
  }
}

// The hot tail after the last entry is not an entry: a short one ends the
// scan quietly, a longer one is searched in vain, which ends the scan with a
// warning but no error item; either way it is told apart from a torn write.
TEST(EntryScanner, HotTailAfterTheLogIsRecognised) {
  for (size_t entries : {size_t{0}, size_t{3}}) {
    LogFile f(65536);
    const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
    HotTail t;
    for (size_t i = 0; i < entries; ++i) t.entries.push_back({Bytes(32, 1), a, 65, 1});
    const uint64_t hot = f.end();
    ASSERT_TRUE(write_hot_tail(f.writer.file(), hot, t, 32).ok());
    f.set_header([&](FileHeader& h) { h.hot_tail_offset = hot; });

    auto stop_at_hot = f.scanner(true, false);
    EXPECT_THAT(drain(stop_at_hot, false), ElementsAre(at(a, "a")));
    EXPECT_FALSE(stop_at_hot.stats().tail.has_value());

    log::TEST_Capture cap;
    auto to_eof = f.scanner(true, true);
    EXPECT_THAT(drain(to_eof, true), ElementsAre(at(a, "a")));
    EXPECT_EQ(cap.matching(fmt::format("No valid entry found after offset {}. Stopping scan.", hot),
                           kTarget)
                  .size(),
              entries > 0 ? 1u : 0u);
    ASSERT_TRUE(to_eof.stats().tail.has_value());
    EXPECT_EQ(to_eof.stats().tail->offset, hot);
    EXPECT_EQ(to_eof.stats().tail->kind, TailKind::kHotTail);
  }
}

// A length field damaged in the middle of the log claims more bytes than the
// file holds. Nothing is allocated for it, and the entries after it are
// still found: it is corruption, not the end of the log.
TEST(EntryScanner, HugeValueLengthDoesNotAllocateOrEndTheScan) {
  LogFile f;
  const uint64_t a = f.add(EntryType::FileRecord, "a", "1");
  const uint64_t bad = f.add(EntryType::FileRecord, "b", "2");
  const uint64_t c = f.add(EntryType::FileRecord, "c", "3");
  const uint64_t d = f.add(EntryType::Chunk, "d", "4");
  const uint32_t huge = 0xFFFF'FF00u;
  store_le<uint32_t>(f.bytes().data() + bad + 15, huge);
  store_le<uint32_t>(f.bytes().data() + bad + 27, huge + 63 + 1);

  for (bool metadata : {false, true}) {
    auto s = f.scanner(true);
    std::vector<std::string> items;
    size_t largest = 0;
    {
      test::LargestAllocation probe;
      items = drain(s, metadata);
      largest = probe.bytes();
    }
    EXPECT_LT(largest, 2 * kResyncWindow) << metadata;
    const std::string reason = metadata ? fmt::format("entry extends past scan end: {} > {}",
                                                      bad + uint64_t{huge} + 64, s.scan_end())
                                        : "IO error reading value: failed to fill whole buffer";
    EXPECT_THAT(items, ElementsAre(at(a, "a"), corrupt(bad, reason), at(c, "c"),
                                   at(d, "d") + (metadata ? " -" : "")))
        << metadata;
    EXPECT_EQ(s.stats().corrupt_regions, 1u);
    EXPECT_FALSE(s.stats().tail.has_value());
  }
}

TEST(EntryScanner, OpenFileScannerReadsTheWritersFileUpToTheHotTail) {
  fenndb::test::TempDir dir;
  auto path = dir.path() / "db.fenndb";
  auto w = std::move(create_writer(path)).value();
  const uint64_t a = w.append_entry(EntryType::FileRecord, as_bytes("a"), as_bytes("1"))->offset;
  const uint64_t hot = w.writer_offset();
  FileHeader h = w.header();
  h.hot_tail_offset = hot;
  ASSERT_TRUE(w.update_header(h).ok());
  ASSERT_TRUE(w.append_entry(EntryType::FileRecord, as_bytes("after"), as_bytes("2")).ok());

  auto s = open_file_scanner(w);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_FALSE(s->report_errors());
  EXPECT_EQ(s->scan_end(), hot);
  EXPECT_THAT(drain(*s, false), ElementsAre(at(a, "a")));

  auto missing = open_scanner(dir.path() / "missing.fenndb", true, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_error().kind, IoErrorKind::NotFound);
  auto short_file = EntryScanner::create(MemFile::of(Bytes(100, 0)), true, true);
  ASSERT_FALSE(short_file.ok());
  EXPECT_TRUE(short_file.error().is(EngineError::Kind::UnexpectedEof));
}

}  // namespace
}  // namespace fenndb::engine

namespace fenndb::engine {
namespace {

// Every item of an index scan of `s`: "<offset> <key> <type> <timestamp>
// <value_length> <total_length>" for entries (with a deletion record's
// value), the error's debugging form for error items, then the stats. With
// `threads` not 0, clean runs are taken wherever the scanner has one.
std::vector<std::string> drain_index(EntryScanner& s, bool lean, unsigned threads) {
  s.set_values_of_deletions_only(lean);
  std::vector<std::string> items;
  std::vector<CleanEntry> run;
  WorkerPool workers(threads > 0 ? threads - 1 : 0);
  for (int guard = 0; guard < 100'000; ++guard) {
    run.clear();
    if (threads > 0 && s.next_clean_run(run, workers) > 0) {
      for (const CleanEntry& e : run) {
        items.push_back(fmt::format("{} {} {} {} {} {}", e.offset, as_text(e.key), e.entry_type,
                                    e.timestamp, e.value_length, e.total_length));
      }
      continue;
    }
    ScanStep step = scan_metadata_entries(s);
    if (!step) break;
    if (!step->ok()) {
      items.push_back(step->error().debug_string());
      continue;
    }
    const ScannedEntry& e = **step;
    const EntryHeader& h = e.header;
    std::string item = fmt::format("{} {} {} {} {} {}", e.offset, as_text(e.key), h.entry_type,
                                   h.timestamp, h.value_length, h.total_length);
    if (h.entry_type == static_cast<uint8_t>(EntryType::DeletionRecord)) {
      item += " ";
      item += e.value ? std::string(as_text(*e.value)) : std::string("-");
    }
    items.push_back(item);
  }
  const ScanStats& st = s.stats();
  items.push_back(fmt::format("entries {} regions {} bytes {} at {}", st.entries,
                              st.corrupt_regions, st.corrupt_bytes, s.position()));
  for (const ScanRange& r : st.damaged) items.push_back(fmt::format("damaged {}-{}", r.start, r.end));
  if (st.tail) {
    items.push_back(fmt::format("tail {} {} {}", st.tail->offset, st.tail->length,
                                static_cast<int>(st.tail->kind)));
  }
  return items;
}

std::vector<std::string> warnings(const log::TEST_Capture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == kTarget) out.push_back(r.message);
  }
  return out;
}

// Clean runs, checked on one thread or several, and the values kept only
// for deletions change nothing of what the scan finds: the same entries,
// error items, warnings, damage and tail, over logs of many small entries
// with damage, deletions, chunks, voids and large entries among them.
TEST(EntryScanner, CleanRunsYieldWhatTheMetadataScanYields) {
  struct Case {
    const char* name;
    std::function<void(LogFile&)> build;
  };
  auto many = [](LogFile& f, int from, int n) {
    for (int i = from; i < from + n; ++i) {
      f.add(EntryType::FileRecord, fmt::format("k{:06}", i), fmt::format("record {:0200}", i));
    }
  };
  const Case cases[] = {
      {"a clean log", [&](LogFile& f) { many(f, 0, 6000); }},
      {"a value damaged in the middle and near the end",
       [&](LogFile& f) {
         many(f, 0, 3000);
         const uint64_t bad = f.add(EntryType::FileRecord, "bad", std::string(300, 'b'));
         many(f, 3000, 3000);
         const uint64_t late = f.add(EntryType::FileRecord, "late", std::string(300, 'l'));
         many(f, 6000, 10);
         f.bytes()[bad + 63 + 3 + 100] ^= 0x01;
         f.bytes()[late + 63 + 4 + 7] ^= 0x40;
       }},
      {"deletions, chunks, voids, symlinks and a chunk with a wrong hash",
       [&](LogFile& f) {
         for (int i = 0; i < 2000; ++i) {
           many(f, i * 3, 3);
           if (i % 7 == 0) f.add(EntryType::DeletionRecord, fmt::format("d{}", i), fmt::format("gone {}", i));
           if (i % 11 == 0) f.add(EntryType::Chunk, fmt::format("c{}", i), std::string(90, 'c'));
           if (i % 13 == 0) f.add(EntryType::Void, "", Bytes(40, 0));
           if (i % 17 == 0) f.add(EntryType::Symlink, fmt::format("s{}", i), "target");
         }
         f.put_raw(raw_entry(EntryType::Chunk, as_bytes("wrong"), as_bytes("hash")));
         many(f, 90000, 600);
       }},
      {"entries larger than the read buffer",
       [&](LogFile& f) {
         many(f, 0, 2000);
         f.add(EntryType::FileRecord, "huge", Bytes((1u << 20) + 5000, 0x33));
         many(f, 2000, 2000);
         f.add(EntryType::Chunk, "big chunk", Bytes((1u << 20) + 70, 0x44));
         many(f, 4000, 2000);
       }},
      {"garbage between entries and a torn tail",
       [&](LogFile& f) {
         many(f, 0, 2500);
         f.put_raw(as_bytes(std::string(5000, 'x')));
         many(f, 2500, 2500);
         const Bytes torn = raw_entry(EntryType::FileRecord, as_bytes("torn"), as_bytes("value"));
         f.put_raw(ByteView(torn).first(40));
       }},
      {"a value damaged in the first entry", [&](LogFile& f) {
         const uint64_t first = f.add(EntryType::FileRecord, "first", "value");
         many(f, 0, 3000);
         f.bytes()[first + 63 + 5] ^= 0x01;
       }},
  };
  for (const Case& c : cases) {
    LogFile f(65536);
    c.build(f);
    std::vector<std::string> want;
    std::vector<std::string> want_logs;
    {
      log::TEST_Capture cap;
      auto s = f.scanner(true);
      want = drain_index(s, /*lean=*/false, /*threads=*/0);
      want_logs = warnings(cap);
    }
    for (unsigned threads : {0u, 1u, 4u}) {
      log::TEST_Capture cap;
      auto s = f.scanner(true);
      EXPECT_EQ(drain_index(s, /*lean=*/true, threads), want) << c.name << ", threads " << threads;
      EXPECT_EQ(warnings(cap), want_logs) << c.name << ", threads " << threads;
    }
  }
}

}  // namespace
}  // namespace fenndb::engine
