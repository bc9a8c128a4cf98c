/*
 * Exercises a writer for a log file that starts with two 256-byte header slots, followed by
 * entries packed back to back from offset 512. Tests that need a path use a temporary directory;
 * those that patch stored bytes or inject failures use a writer whose file handles share one
 * in-memory state. They append or overwrite entries, alter the shared bytes or arm the fault plan,
 * then compare three things: the returned error, the header and end offset the writer holds in
 * memory, and the bytes in the file. Files that discard their data stand in where gigabyte entries
 * or write-back requests matter. The last tests cover the alternation between the two header
 * slots.
 */
#include "engine/append_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <limits>

#include "test_util/fault_file.h"
#include "test_util/mem_file.h"
#include "test_util/temp_dir.h"

namespace fenndb::engine {
namespace {

using test::FaultFile;
using test::FaultPlan;
using test::MemFile;
using test::MemFileState;

// Reads past the writer, straight from the path, so the checks do not depend on the code under
// test. A file that cannot be opened gives an empty result rather than an error.
Bytes read_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A writer over an in-memory file wrapped for faults; the state and the plan
// stay reachable after the writer took the handles.
struct MemWriter {
  std::shared_ptr<MemFileState> state = std::make_shared<MemFileState>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  // Must stay the last member: its initializer calls make(), which uses state and plan, and
  // members are initialized in the order they are declared.
  AppendWriter writer = make();

  AppendWriter make() {
    // Both handles share one state, so what goes in through the first can be read through the
    // second. Just the first is wrapped, so the plan counts and fails operations on that handle
    // and not on the plain one.
    auto w = AppendWriter::create_on(
        "mem.fenndb", std::make_unique<FaultFile>(std::make_unique<MemFile>(state), plan),
        std::make_unique<MemFile>(state));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a writer.
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }
};

TEST(AppendWriter, CreateWritesTheFirstHeaderAndStandsAfterTheSlots) {
  fenndb::test::TempDir dir;
  auto path = dir.path() / "db.fenndb";
  auto w = create_writer(path);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  // Two slots of 256 bytes each: 2 * 256 = 512, where the first entry will go.
  EXPECT_EQ(w->writer_offset(), 512u);
  EXPECT_EQ(w->active_slot(), 0);
  EXPECT_EQ(w->header().sequence, 1u);
  EXPECT_EQ(w->header().hash_algorithm, 1);
  EXPECT_EQ(w->header_length(), 63u);

  Bytes bytes = read_file_bytes(path);
  ASSERT_EQ(bytes.size(), 512u);
  // The second slot stays all zero until a header update writes to it, so a new file has one valid
  // header.
  EXPECT_EQ(Bytes(bytes.begin() + 256, bytes.end()), Bytes(256, 0));
  auto slot0 = decode_file_header(bytes);
  ASSERT_TRUE(slot0.ok());
  EXPECT_EQ(*slot0, w->header());
}

TEST(AppendWriter, CreateRefusesAnExistingFileAndLeavesItUntouched) {
  fenndb::test::TempDir dir;
  auto path = dir.path() / "db.fenndb";
  { std::ofstream(path) << "precious"; }
  // The stream above is a temporary, destroyed at the end of its statement, so its bytes are
  // flushed and the file is closed before the writer tries to create it.
  auto w = create_writer(path);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(EngineError::Kind::IoError));
  EXPECT_EQ(w.error().io_error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(as_text(read_file_bytes(path)), "precious");
}

TEST(AppendWriter, AppendsEntriesBackToBackAndReadsThemBack) {
  fenndb::test::TempDir dir;
  auto path = dir.path() / "db.fenndb";
  auto w = std::move(create_writer(path)).value();
  // Timestamps must exceed the header's updated_at. With a clock at or behind it the writer would
  // use updated_at + 1 instead, and the exact timestamp checks below would fail.
  const int64_t now = w.header().updated_at + 1000;  // after the file's creation
  w.TEST_set_clock([&] { return now; });
  auto a = w.append_entry(EntryType::FileRecord, as_bytes("key"), as_bytes("value"),
                          {.flags = 1, .compression = 0, .entry_version = 1});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->offset, 512u);
  // A 63-byte header, then 3 bytes of key and 5 of value: 71. The next entry therefore starts at
  // 583 and, at 63 + 2 + 2 = 67 bytes, ends at 650.
  EXPECT_EQ(a->length, 63u + 3 + 5);
  auto b = w.append_entry(EntryType::Chunk, as_bytes("k2"), as_bytes("zz"),
                          {.compression = kCompressionZstd});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->offset, 512u + 71);
  EXPECT_EQ(w.writer_offset(), 512u + 71 + 67);
  EXPECT_EQ(w.header().entry_count, 2u);

  auto e = w.read_entry_at(512, true);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(as_text(e->key), "key");
  EXPECT_EQ(as_text(e->value), "value");
  EXPECT_EQ(e->header.entry_type, 2);
  EXPECT_EQ(e->header.entry_version, 1);
  EXPECT_EQ(e->header.flags, 1);
  EXPECT_EQ(e->header.timestamp, now);
  EXPECT_EQ(e->header.total_length, 71u);
  // A fixed digest works here although the timestamp follows the file's creation time and differs
  // between runs: the hash does not cover the timestamp. A change to what is hashed breaks this
  // constant and the verification of files already written.
  EXPECT_EQ(to_hex(e->header.hash),
            "01775635ed0a52cad37e6b63704a0a6722e2b4d25edab7ea5a0a967e62613f78");

  // The bytes in the file are the header, the key and the value.
  Bytes on_disk = read_file_bytes(path);
  // Encoding the decoded header again must give back the stored bytes, which checks the encoder
  // and the decoder against each other as well as the order of header, key and value.
  Bytes want = encode_entry_header(e->header);
  append(want, as_bytes("keyvalue"));
  EXPECT_EQ(Bytes(on_disk.begin() + 512, on_disk.begin() + 512 + 71), want);

  auto c = w.read_entry_at(b->offset, true);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->header.compression, kCompressionZstd);  // stored as given
  // The clock still returns the same value, so the second entry is moved one past the first.
  EXPECT_EQ(c->header.timestamp, now + 1);
}

TEST(AppendWriter, OpenReadsTheHeaderAndStandsAtTheEndOfTheFile) {
  fenndb::test::TempDir dir;
  auto path = dir.path() / "db.fenndb";
  {
    // The inner scope destroys the first writer before the file is opened again.
    auto w = std::move(create_writer(path)).value();
    ASSERT_TRUE(w.append_entry(EntryType::Snapshot, as_bytes("s"), as_bytes("v")).ok());
  }
  auto w = open_writer(path);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  // The entry takes 63 + 1 + 1 = 65 bytes. No header update followed the append, as the sequence
  // of 1 below shows, so the end is found without help from a rewritten header.
  EXPECT_EQ(w->writer_offset(), 512u + 65);
  EXPECT_EQ(w->header().sequence, 1u);
  EXPECT_TRUE(w->read_entry_at(512, true).ok());

  auto missing = open_writer(dir.path() / "none.fenndb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_error().kind, IoErrorKind::NotFound);
}

TEST(AppendWriter, TimestampsStrictlyIncreaseWhateverTheClock) {
  MemWriter m;
  const int64_t t0 = m.writer.header().updated_at + 1000;  // after the file's creation
  int64_t now = t0;
  // The lambda captures now by reference, so each later assignment to it moves the writer's clock.
  m.writer.TEST_set_clock([&] { return now; });
  auto ts = [&] {
    // Appends an empty entry and reads its stored timestamp back, so the checks see what reached
    // the file and not just the writer's memory. Every call therefore also advances the last
    // timestamp.
    auto a = m.writer.append_entry(EntryType::Chunk, {}, {});
    return m.writer.read_entry_at(a->offset, false)->header.timestamp;
  };
  EXPECT_EQ(ts(), t0);
  EXPECT_EQ(ts(), t0 + 1);  // same millisecond
  EXPECT_EQ(m.writer.header().updated_at, t0 + 1);
  now = t0 - 500;  // the clock went back
  // The last timestamp was t0 + 1 and the clock now says t0 - 500, so the writer takes last + 1 =
  // t0 + 2 and ignores the clock until it is ahead again.
  EXPECT_EQ(ts(), t0 + 2);
  EXPECT_EQ(ts(), t0 + 3);
  now = t0 + 9000;
  EXPECT_EQ(ts(), t0 + 9000);

  FileHeader h = m.writer.header();
  h.updated_at = std::numeric_limits<int64_t>::max();
  // Staging raises the last timestamp to the largest int64_t, where adding one would overflow.
  // From here on timestamps repeat instead of increasing.
  m.writer.stage_header(h);
  EXPECT_EQ(ts(), std::numeric_limits<int64_t>::max());  // saturates
  EXPECT_EQ(ts(), std::numeric_limits<int64_t>::max());
}

// A File that keeps nothing: lets a test append a gigabyte without disk.
class DiscardFile final : public File {
 public:
  // Zero bytes read means end of file, so entries appended here can never be read back. Use this
  // file for checks on offsets, lengths and errors.
  Result<size_t, IoError> read_at(uint64_t, std::span<uint8_t>) override { return size_t{0}; }
  Result<void, IoError> write_at(uint64_t, ByteView) override { return {}; }
  Result<void, IoError> sync() override { return {}; }
  Result<uint64_t, IoError> size() override { return uint64_t{0}; }
  Result<void, IoError> set_size(uint64_t) override { return {}; }
};

// 2^30 + 1 zero bytes that cost no memory until written.
struct BigZeros {
  size_t size = (size_t{1} << 30) + 1;
  // Uses size, so it has to be declared after it. The mapping may fail, and tests compare p with
  // MAP_FAILED before they use a view.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ~BigZeros() { munmap(p, size); }
  // The view does not own the mapping: it must not outlive this object, and n must not exceed
  // size, or reads run past the mapped range.
  ByteView view(size_t n) const { return {static_cast<const uint8_t*>(p), n}; }
};

TEST(AppendWriter, KeyAndValueLimits) {
  BigZeros zeros;
  ASSERT_NE(zeros.p, MAP_FAILED);
  auto w = std::move(AppendWriter::create_on("discard", std::make_unique<DiscardFile>(),
                                             std::make_unique<DiscardFile>()))
               .value();
  const ByteView limit = zeros.view(size_t{1} << 30);
  const ByteView over = zeros.view((size_t{1} << 30) + 1);

  auto too_long_key = w.append_entry(EntryType::Chunk, over, {});
  ASSERT_FALSE(too_long_key.ok());
  EXPECT_EQ(too_long_key.error().to_string(),
            "Invalid input: key length 1073741825 exceeds maximum 1073741824 bytes");
  // Both lengths are over the limit, and the error equals the one for the key alone.
  auto both = w.write_entry_at(600, EntryType::Chunk, over, over);
  EXPECT_EQ(both.error(), too_long_key.error());  // the key is tested first
  auto too_long_value = w.append_entry(EntryType::Chunk, {}, over);
  EXPECT_EQ(too_long_value.error().to_string(),
            "Invalid input: value length 1073741825 exceeds maximum 1073741824 bytes");
  // Refused entries move neither the end nor the count.
  EXPECT_EQ(w.writer_offset(), 512u);
  EXPECT_EQ(w.header().entry_count, 0u);

  // The algorithm is tested before the lengths.
  FileHeader sha = w.header();
  sha.hash_algorithm = 2;
  // Staging changes the header in memory, which is enough to make the next append use algorithm 2.
  // The key is too long as well, so the error that comes back shows which check runs first.
  w.stage_header(sha);
  EXPECT_EQ(w.append_entry(EntryType::Chunk, over, {}).error(),
            EngineError::invalid_hash_algorithm(2));
  // Put back, or the append at the limit would be refused for its algorithm.
  sha.hash_algorithm = 1;
  w.stage_header(sha);

  auto at_limit = w.append_entry(EntryType::Chunk, limit, {});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  // The limit itself is allowed: 1073741824 + 63 = 1073741887, which still fits the 32-bit length
  // field.
  EXPECT_EQ(at_limit->length, (1u << 30) + 63);
}

// A DiscardFile that records what it is asked to write back early.
class WritebackFile final : public File {
 public:
  // The list is borrowed and must outlive the file, so the test declares it before the writer that
  // owns the file.
  explicit WritebackFile(std::vector<std::pair<uint64_t, uint64_t>>* asked) : asked_(asked) {}
  Result<size_t, IoError> read_at(uint64_t, std::span<uint8_t>) override { return size_t{0}; }
  Result<void, IoError> write_at(uint64_t, ByteView) override { return {}; }
  Result<void, IoError> sync() override { return {}; }
  Result<uint64_t, IoError> size() override { return uint64_t{0}; }
  Result<void, IoError> set_size(uint64_t) override { return {}; }
  void start_writeback(uint64_t offset, uint64_t length) override {
    asked_->emplace_back(offset, length);
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>>* asked_;
};

// The log is handed on in stretches of whole pages behind its end, one after
// the other; the page still being appended to and the hot tail past the end
// are never among them. An undo that moves the end back goes on from there.
TEST(AppendWriter, AppendedLogIsWrittenBackEarlyInWholePagesBehindItsEnd) {
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  auto w = std::move(AppendWriter::create_on("discard", std::make_unique<WritebackFile>(&asked),
                                             std::make_unique<DiscardFile>()))
               .value();
  // An odd size keeps entry ends off page boundaries: each entry takes 300,001 + 63 = 300,064
  // bytes, so a stretch has to be cut back to a whole page.
  const Bytes value(300'001, 7);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.append_entry(EntryType::Chunk, {}, value).ok());
  // The gathered append has to take part in the early write-back just as single appends do.
  const EntryWrite batch[] = {{EntryType::Chunk, {}, value}, {EntryType::Chunk, {}, value}};
  ASSERT_TRUE(w.append_entries(batch).ok());
  ASSERT_GE(asked.size(), 2u);
  uint64_t from = 0;  // the first stretch begins in the first page
  for (const auto& [offset, length] : asked) {
    // The start of the first stretch is left open; every later one must begin exactly where the
    // one before it ended, with no gap and no overlap.
    if (from != 0) EXPECT_EQ(offset, from);
    EXPECT_GE(length, uint64_t{1} << 20);
    EXPECT_EQ((offset + length) % 4096, 0u);
    from = offset + length;
  }
  EXPECT_LE(from, w.writer_offset());
  // What remains is less than 1 MiB of whole pages, too little for another stretch, plus the
  // unfinished last page of under 4096 bytes.
  EXPECT_LT(w.writer_offset() - from, (uint64_t{1} << 20) + 4096);

  // Cannot wrap below zero: at least two stretches of 1 MiB or more were checked above, so from is
  // at least 2 MiB.
  const uint64_t back = from - (uint64_t{2} << 20);
  w.set_writer_offset(back);
  asked.clear();
  // Four entries add 1,200,256 bytes, more than 1 MiB plus a page, so at least one new stretch is
  // due.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.append_entry(EntryType::Chunk, {}, value).ok());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().first, back & ~uint64_t{4095});
}

TEST(AppendWriter, WriteEntryAtLeavesTheEndOfTheLogAlone) {
  MemWriter m;
  ASSERT_TRUE(m.writer.append_entry(EntryType::Chunk, as_bytes("a"), Bytes(100, 1)).ok());
  uint64_t end = m.writer.writer_offset();
  // The entry being replaced takes 63 + 1 + 100 = 164 bytes and the new one 66. The rest of the
  // old region is not part of the new entry, so a caller that needs the region filled has to cover
  // the remainder itself.
  auto n = m.writer.write_entry_at(512, EntryType::Chunk, as_bytes("b"), as_bytes("xy"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 63u + 1 + 2);  // its own length, not the region's
  EXPECT_EQ(m.writer.writer_offset(), end);
  EXPECT_EQ(m.writer.header().entry_count, 1u);
  EXPECT_EQ(as_text(m.writer.read_entry_at(512, true)->key), "b");
}

TEST(AppendWriter, VoidFillsItsRegionExactly) {
  MemWriter m;
  ASSERT_TRUE(m.writer.append_entry(EntryType::Chunk, as_bytes("a"), Bytes(200, 1)).ok());
  auto after = m.writer.append_entry(EntryType::FileRecord, as_bytes("next"), as_bytes("v"));
  ASSERT_TRUE(after.ok());

  // The first entry's 264 bytes become a void; the next entry still reads.
  ASSERT_TRUE(m.writer.write_void(512, 264).ok());
  // The void carries its whole region in total_length: 63 bytes of header plus 264 - 63 = 201 zero
  // bytes of value. That leaves the following entry at 512 + 264 = 776, reachable by stepping over
  // the void.
  auto v = m.writer.read_entry_at(512, true);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(v->header.entry_type, static_cast<uint8_t>(EntryType::Void));
  EXPECT_EQ(v->header.total_length, 264u);
  EXPECT_TRUE(v->key.empty());
  EXPECT_EQ(v->value, Bytes(264 - 63, 0));
  EXPECT_EQ(as_text(m.writer.read_entry_at(after->offset, true)->key), "next");

  // The smallest void is a bare header with no value. One byte less cannot hold a header and is
  // refused below.
  ASSERT_TRUE(m.writer.write_void(512, 63).ok());
  EXPECT_TRUE(m.writer.read_entry_at(512, true)->value.empty());

  auto small = m.writer.write_void(512, 62);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string(),
            "Corrupt entry at offset 512: Void size 62 is smaller than minimum entry size 63");
}

TEST(AppendWriter, WriteVoidSyncedSyncsAfterTheVoid) {
  MemWriter m;
  // Creating the file already went through the plan, so its events are dropped before the order is
  // checked.
  m.plan->events.clear();
  ASSERT_TRUE(m.writer.write_void_synced(512, 70).ok());
  ASSERT_FALSE(m.plan->events.empty());
  EXPECT_EQ(m.plan->events.back(), "sync");
  // The count starts at this call, so 1 means the next sync, whatever was synced before.
  m.plan->fail_nth_sync(1);
  EXPECT_TRUE(m.writer.write_void_synced(512, 70).error().is(EngineError::Kind::IoError));
}

TEST(AppendWriter, ReadIgnoresBytesAfterTheValueUpToTotalLength) {
  MemWriter m;
  auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("key"), as_bytes("value"));
  ASSERT_TRUE(a.ok());
  Bytes& data = m.state->data;
  // Byte 27 of the entry header holds total_length in little-endian order. It grows from 71 to 81
  // and ten filler bytes follow the value. The read verifies the hash and still passes, so the
  // hash covers neither total_length nor the filler.
  store_le<uint32_t>(data.data() + a->offset + 27, a->length + 10);
  data.insert(data.end(), 10, 0x77);
  auto e = m.writer.read_entry_at(a->offset, true);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  EXPECT_EQ(as_text(e->key), "key");
  EXPECT_EQ(as_text(e->value), "value");
  // A hint of the length as written, shorter than total_length now.
  auto hinted = m.writer.read_entry_at(a->offset, true, a->length);
  ASSERT_TRUE(hinted.ok()) << hinted.error().to_string();
  EXPECT_EQ(as_text(hinted->value), "value");
}

TEST(AppendWriter, ReadPastTheEndIsUnexpectedEofWithoutReservingTheClaimedSize) {
  MemWriter m;
  auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("k"), as_bytes("v"));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(m.writer.read_entry_at(m.writer.writer_offset(), false)
                  .error()
                  .is(EngineError::Kind::UnexpectedEof));
  // Ten bytes are left before the end, fewer than a header needs, which is the same error as
  // starting right at the end.
  EXPECT_TRUE(m.writer.read_entry_at(m.writer.writer_offset() - 10, false)
                  .error()
                  .is(EngineError::Kind::UnexpectedEof));

  // total_length claims 4 GiB: refused before a buffer of that size exists.
  store_le<uint32_t>(m.state->data.data() + a->offset + 27, 0xFFFFFFFF);
  // Cleared because the reads above were recorded too; the check is about the next read alone.
  m.state->largest_read = 0;
  auto big = m.writer.read_entry_at(a->offset, false);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(EngineError::Kind::UnexpectedEof));
  // The one bounded first read of 4 KiB at most, never the claimed size.
  EXPECT_LE(m.state->largest_read, std::max<size_t>(m.state->data.size(), 4096));
}

// Entries around the size of the first read: shorter, exactly it, longer,
// each read back whole; one that the end of the file cuts is refused.
TEST(AppendWriter, ReadsEntriesShorterAndLongerThanTheFirstRead) {
  MemWriter m;
  std::vector<std::pair<uint64_t, Bytes>> written;
  // With 63 bytes of header and 3 of key, the second size gives an entry of exactly 4096 bytes and
  // the third one of 4097, the two sides of the first read's limit.
  for (size_t n : {size_t{1}, size_t{4096 - 63 - 3}, size_t{4096 - 63 - 2}, size_t{4096}, size_t{70000}}) {
    Bytes value(n);
    // The pattern depends on both position and size, so bytes taken from a wrong offset or from
    // another entry do not match.
    for (size_t i = 0; i < n; ++i) value[i] = static_cast<uint8_t>(i * 31 + n);
    auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("key"), value);
    ASSERT_TRUE(a.ok());
    written.emplace_back(a->offset, std::move(value));
  }
  for (const auto& [offset, value] : written) {
    auto e = m.writer.read_entry_at(offset, true);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->value, value);
    // A length hint that is exact, short, too long or below the fixed part
    // reads the same entry.
    const size_t length = 63 + 3 + value.size();
    // A hint may change how much is read at first, never the result. A wrong one must not turn
    // into an error or a shortened value.
    for (size_t hint : {length, length - 1, length + 100, size_t{10}}) {
      auto h = m.writer.read_entry_at(offset, true, hint);
      ASSERT_TRUE(h.ok()) << hint << ": " << h.error().to_string();
      EXPECT_EQ(h->value, value) << hint;
      EXPECT_EQ(as_text(h->key), "key") << hint;
    }
  }
  // Cuts the last byte of the entry appended last, whose header still claims the full length.
  m.state->data.resize(m.state->data.size() - 1);
  EXPECT_TRUE(m.writer.read_entry_at(written.back().first, false)
                  .error()
                  .is(EngineError::Kind::UnexpectedEof));
}

TEST(AppendWriter, ReadRefusesLengthsThatDoNotFitTotalLength) {
  struct Case {
    const char* name;
    uint32_t key_length, value_length, total_length;
    std::string reason;
  };
  // The untouched entry has lengths 3, 5 and 71, which fit exactly: 71 - 63 = 8. In the overflow
  // case 4294967295 + 2 would wrap to 1 in 32 bits and seem to fit, so the sum needs 64 bits. With
  // a total of 40 or 10, an unsigned subtraction of 63 would wrap to a huge limit.
  const Case cases[] = {
      {"key too long", 4, 5, 71,
       "key_length (4) + value_length (5) exceeds total_length (71) minus header (63)"},
      {"value too long", 3, 6, 71,
       "key_length (3) + value_length (6) exceeds total_length (71) minus header (63)"},
      {"sum overflows u32", 0xFFFFFFFF, 2, 71,
       "key_length (4294967295) + value_length (2) exceeds total_length (71) minus header (63)"},
      {"total shorter than the header", 0, 0, 40,
       "key_length (0) + value_length (0) exceeds total_length (40) minus header (63)"},
      {"total shorter than the fixed part", 3, 5, 10,
       "key_length (3) + value_length (5) exceeds total_length (10) minus header (63)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file for each case, since the fields are overwritten in place.
    MemWriter m;
    auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("key"), as_bytes("value"));
    ASSERT_TRUE(a.ok());
    uint8_t* p = m.state->data.data() + a->offset;
    // Offsets 11, 15 and 27 in the entry header are key_length, value_length and total_length,
    // each four bytes in little-endian order.
    store_le<uint32_t>(p + 11, c.key_length);
    store_le<uint32_t>(p + 15, c.value_length);
    store_le<uint32_t>(p + 27, c.total_length);
    auto e = m.writer.read_entry_at(a->offset, false);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), EngineError::corrupt_entry(a->offset, c.reason));
  }
}

TEST(AppendWriter, ReadReportsHeaderDecodingErrors) {
  MemWriter m;
  auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("key"), as_bytes("value"));
  ASSERT_TRUE(a.ok());
  uint8_t* p = m.state->data.data() + a->offset;
  p[7] = 7;  // hash algorithm, read before anything else
  EXPECT_EQ(m.writer.read_entry_at(a->offset, false).error(),
            EngineError::invalid_hash_algorithm(7));
  // Each damaged byte is restored before the next one is changed, so every error has a single
  // cause.
  p[7] = 1;
  p[0] ^= 1;
  EXPECT_EQ(m.writer.read_entry_at(a->offset, false).error(), EngineError::invalid_magic());
  p[0] ^= 1;
  p[9] = 2;
  EXPECT_EQ(m.writer.read_entry_at(a->offset, false).error().to_string(),
            "Corrupt entry at offset 0: Invalid compression algorithm: 0x02");
}

TEST(AppendWriter, VerifyCatchesACorruptedValue) {
  MemWriter m;
  auto a = m.writer.append_entry(EntryType::Chunk, as_bytes("key"), as_bytes("value"));
  ASSERT_TRUE(a.ok());
  // Skips the 63-byte header and the 3-byte key to reach the first byte of the value. The lengths
  // still fit, so a read without verification succeeds and returns the altered value.
  m.state->data[a->offset + 63 + 3] = 'V';
  auto plain = m.writer.read_entry_at(a->offset, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(as_text(plain->value), "Value");
  auto verified = m.writer.read_entry_at(a->offset, true);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().to_string(),
            "Corrupt entry at offset 512: Hash verification failed for entry at offset 512. Data "
            "may be corrupt.");
}

TEST(AppendWriter, FailedAppendLeavesTheLogEndAndCountAndIsOverwrittenNextTime) {
  MemWriter m;
  ASSERT_TRUE(m.writer.append_entry(EntryType::Chunk, as_bytes("a"), as_bytes("1")).ok());
  const uint64_t end = m.writer.writer_offset();
  // An append writes header, key and value as separate parts, counted from this call.
  m.plan->fail_nth_write(2);  // the key, after the header went out
  auto failed = m.writer.append_entry(EntryType::Chunk, as_bytes("bbbb"), as_bytes("2222"));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(EngineError::Kind::IoError));
  EXPECT_EQ(m.writer.writer_offset(), end);
  EXPECT_EQ(m.writer.header().entry_count, 1u);

  auto next = m.writer.append_entry(EntryType::Chunk, as_bytes("c"), as_bytes("3"));
  ASSERT_TRUE(next.ok());
  // The header left over from the failed append lies at the old end, and the next append starts
  // there and writes over it.
  EXPECT_EQ(next->offset, end);
  EXPECT_EQ(as_text(m.writer.read_entry_at(end, true)->key), "c");
}

TEST(AppendWriter, GatheredAppendWritesTheBytesOfOneAppendEach) {
  const Bytes big(5000, 0x7E);
  const std::vector<EntryWrite> entries = {
      {EntryType::Chunk, {}, {}, {}},
      {EntryType::FileRecord, as_bytes("key"), as_bytes("value"),
       {.flags = 1, .compression = 0, .entry_version = 1}},
      {EntryType::Chunk, as_bytes("k2"), big, {.compression = kCompressionZstd}},
      {EntryType::DirectoryIndex, as_bytes("dir"), as_bytes("x"), {}},
  };
  MemWriter one, gathered;
  // The second writer may have a slightly later updated_at than the first. The margin of 1000 ms
  // puts the shared clock ahead of both, so both give the first entry the timestamp now and the
  // files can be compared byte for byte.
  const int64_t now = one.writer.header().updated_at + 1000;
  one.writer.TEST_set_clock([&] { return now; });
  gathered.writer.TEST_set_clock([&] { return now; });
  // Both files start alike: their headers were written with their own clocks.
  gathered.state->data = one.state->data;

  std::vector<AppendedEntry> want;
  for (const EntryWrite& e : entries) {
    want.push_back(one.writer.append_entry(e.type, e.key, e.value, e.options).value());
  }
  // The counter also includes the writes made when the file was created, so the check uses the
  // difference.
  const int writes_before = gathered.plan->writes;
  auto got = gathered.writer.append_entries(entries);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_EQ(got->size(), want.size());
  // The entries take 63, 71, 5065 and 67 bytes, so they start at 512, 575, 646 and 5711.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].offset, want[i].offset) << i;
    EXPECT_EQ((*got)[i].length, want[i].length) << i;
  }
  EXPECT_EQ(gathered.state->data, one.state->data);
  EXPECT_EQ(gathered.writer.writer_offset(), one.writer.writer_offset());
  EXPECT_EQ(gathered.writer.header().entry_count, 4u);
  // The fault wrapper splits a gathered write into its parts: header, key
  // and value of each entry, all handed over by the one call.
  EXPECT_EQ(gathered.plan->writes - writes_before, 12);
  auto back = gathered.writer.read_entry_at((*got)[2].offset, true);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->value, big);
}

TEST(AppendWriter, GatheredAppendChecksEveryEntryFirstAndLeavesTheEndOnFailure) {
  BigZeros zeros;
  ASSERT_NE(zeros.p, MAP_FAILED);
  MemWriter m;
  ASSERT_TRUE(m.writer.append_entry(EntryType::Chunk, as_bytes("a"), as_bytes("1")).ok());
  const uint64_t end = m.writer.writer_offset();
  const Bytes file = m.state->data;
  const int writes = m.plan->writes;
  // The first entry is valid and the second too long by one byte, so a check made entry by entry
  // while writing would leave the first one in the file.
  const std::vector<EntryWrite> refused = {
      {EntryType::Chunk, as_bytes("b"), as_bytes("2"), {}},
      {EntryType::Chunk, {}, zeros.view((size_t{1} << 30) + 1), {}},
  };
  auto r = m.writer.append_entries(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid input: value length 1073741825 exceeds maximum 1073741824 bytes");
  EXPECT_EQ(m.plan->writes, writes);  // nothing written, not even the first
  EXPECT_EQ(m.state->data, file);

  // The first entry accounts for writes 1 to 3, so it is complete in the file when the failure
  // comes.
  m.plan->fail_nth_write(4);  // the second entry's header
  const std::vector<EntryWrite> two = {
      {EntryType::Chunk, as_bytes("b"), as_bytes("2"), {}},
      {EntryType::Chunk, as_bytes("c"), as_bytes("3"), {}},
  };
  ASSERT_FALSE(m.writer.append_entries(two).ok());
  // The batch counts as a whole or not at all: the end and the count ignore the first entry
  // although its bytes were written.
  EXPECT_EQ(m.writer.writer_offset(), end);
  EXPECT_EQ(m.writer.header().entry_count, 1u);
  auto next = m.writer.append_entries(two);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)[0].offset, end);
  EXPECT_EQ(as_text(m.writer.read_entry_at((*next)[1].offset, true)->key), "c");
}

TEST(AppendWriter, SyncFailureIsAnIoError) {
  MemWriter m;
  // Sets the error that the armed failure returns; ENOSPC has to arrive as StorageFull. The
  // failure applies once, so the second sync succeeds.
  m.plan->error = IoError::from_errno(ENOSPC);
  m.plan->fail_nth_sync(1);
  auto s = m.writer.sync_writer();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().io_error().kind, IoErrorKind::StorageFull);
  EXPECT_TRUE(m.writer.sync_writer().ok());
}

// A file whose slot 0 has sequence 7 and slot 1 sequence 8.
Bytes seven_and_eight() {
  // Slot 1 has the higher sequence, so opening these bytes selects it, with updated_at 1001 and
  // entry_count 71. There are no entries behind the slots.
  Bytes file(512, 0);
  for (int slot = 0; slot < 2; ++slot) {
    FileHeader h = new_file_header(1, 1000 + slot);
    h.sequence = 7 + slot;
    h.entry_count = 70 + slot;
    HeaderSlot s = encode_file_header(h);
    std::copy(s.begin(), s.end(), file.begin() + 256 * slot);
  }
  return file;
}

// Opens a writer on given file bytes, where MemWriter creates a new file. The fault plan starts
// without the events of a creation, so tests can compare its event list from the start.
struct OpenedMem {
  std::shared_ptr<MemFileState> state = std::make_shared<MemFileState>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  // Declared last because open() runs while this member is being initialized and needs state and
  // plan to exist already.
  AppendWriter writer;

  explicit OpenedMem(Bytes data) : writer(open(std::move(data))) {}
  AppendWriter open(Bytes data) {
    state->data = std::move(data);
    return std::move(AppendWriter::open_on(
                         "mem", std::make_unique<FaultFile>(std::make_unique<MemFile>(state), plan),
                         std::make_unique<MemFile>(state)))
        .value();
  }
  // Reads through a new plain handle, so it shows what is stored rather than what the writer
  // remembers, and adds no events to the plan.
  HeaderRead on_disk() {
    MemFile f(state);
    return std::move(read_file_header(f)).value();
  }
};

TEST(AppendWriter, UpdateHeaderWritesTheOtherSlotWithTheNextSequence) {
  OpenedMem m(seven_and_eight());
  EXPECT_EQ(m.writer.active_slot(), 1);
  EXPECT_EQ(m.writer.header().sequence, 8u);

  FileHeader h = m.writer.header();
  h.entry_count = 1234;
  h.sequence = 3;     // ignored: the writer's sequence is used
  h.updated_at = 10;  // older than the writer's 1001: the writer's stays
  ASSERT_TRUE(m.writer.update_header(h).ok());
  EXPECT_EQ(m.writer.active_slot(), 0);
  EXPECT_EQ(m.writer.header().sequence, 9u);
  EXPECT_EQ(m.writer.header().updated_at, 1001);
  // The first sync makes earlier log writes durable before a header can refer to them; the second
  // makes the header durable. The write touches the inactive slot, so slot 1 with sequence 8 stays
  // intact if it is cut short.
  EXPECT_EQ(m.plan->events, (std::vector<std::string>{"sync", "write 0 256", "sync"}));

  HeaderRead disk = m.on_disk();
  EXPECT_EQ(disk.active_slot, 0);
  EXPECT_EQ(disk.header, m.writer.header());
  EXPECT_EQ(disk.header.entry_count, 1234u);

  h.updated_at = 5000;  // newer: taken
  ASSERT_TRUE(m.writer.update_header(h).ok());
  EXPECT_EQ(m.writer.header().updated_at, 5000);
  // The slots take turns: after slot 0 with sequence 9 the update returns to slot 1 with sequence
  // 10, although h still says 3.
  EXPECT_EQ(m.on_disk().active_slot, 1);
  EXPECT_EQ(m.on_disk().header.sequence, 10u);
}

TEST(AppendWriter, FailedHeaderUpdateChangesNothingInMemory) {
  // Sync 1 fails before the slot is written, sync 2 after it. In the second case the new header
  // may already be in the file, but the writer must keep the old one in memory either way.
  for (int failing_sync : {1, 2}) {
    SCOPED_TRACE(failing_sync);
    OpenedMem m(seven_and_eight());
    const FileHeader before = m.writer.header();
    FileHeader h = before;
    h.entry_count = 1;
    m.plan->fail_nth_sync(failing_sync);
    ASSERT_FALSE(m.writer.update_header(h).ok());
    EXPECT_EQ(m.writer.header(), before);
    EXPECT_EQ(m.writer.active_slot(), 1);
  }
}

TEST(AppendWriter, UpdateHeaderSyncedRecordsOnlyAfterItsExtraSync) {
  OpenedMem m(seven_and_eight());
  FileHeader h = m.writer.header();
  h.hot_tail_offset = 777;
  // Sync 3 is the extra one, after the two of a plain update. The retry below writes slot 0 with
  // sequence 9 again, since the failed attempt did not count.
  m.plan->fail_nth_sync(3);
  ASSERT_FALSE(m.writer.update_header_synced(h).ok());
  EXPECT_EQ(m.writer.header().sequence, 8u);
  EXPECT_EQ(m.writer.active_slot(), 1);

  m.plan->events.clear();
  ASSERT_TRUE(m.writer.update_header_synced(h).ok());
  EXPECT_EQ(m.plan->events, (std::vector<std::string>{"sync", "write 0 256", "sync", "sync"}));
  EXPECT_EQ(m.writer.header().sequence, 9u);
  EXPECT_EQ(m.writer.header().hot_tail_offset, 777u);
}

TEST(AppendWriter, StagedHeaderIsWrittenByTheNextUpdate) {
  OpenedMem m(seven_and_eight());
  FileHeader h = m.writer.header();
  h.head_hash.assign(32, 0xCD);
  h.sequence = 8;
  h.updated_at = 0;
  m.writer.stage_header(h);
  EXPECT_TRUE(m.plan->events.empty());  // memory only
  EXPECT_EQ(m.writer.header().head_hash, Bytes(32, 0xCD));
  EXPECT_EQ(m.writer.header().updated_at, 1001);  // the greater one
  EXPECT_EQ(m.on_disk().header.head_hash, Bytes(32, 0));

  // Passes the writer's own header, which carries the staged hash. An update given an older copy
  // would not include it.
  ASSERT_TRUE(m.writer.update_header(m.writer.header()).ok());
  EXPECT_EQ(m.on_disk().header.head_hash, Bytes(32, 0xCD));
  EXPECT_EQ(m.on_disk().header.sequence, 9u);
}

}  // namespace
}  // namespace fenndb::engine
