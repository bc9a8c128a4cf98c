// Helpers of the recovery and block-growth tests: deterministic entries, a
// check that every one of them reads back, and ways to leave a database
// file in the states a crash leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/append_writer.h"
#include "engine/kv_expand.h"
#include "engine/log_entry.h"
#include "engine_fixture.h"
#include "platform/log.h"
#include "test_util/crash_harness.h"

namespace fenndb::engine {

// A value of 20 to 20 + `spread` bytes that names its entry.
inline Bytes value_of(uint64_t n, uint64_t spread = 40) {
  std::string s = "value-" + std::to_string(n) + "-";
  s.resize(20 + (n * 7919) % (spread + 1), static_cast<char>('a' + n % 26));
  return to_bytes(s);
}

// The bytes of one log entry, with the timestamp given.
inline Bytes raw_entry(EntryType type, ByteView key, ByteView value, int64_t timestamp,
                       uint8_t entry_version = 0) {
  EntryHeader h;
  h.hash = *compute_entry_hash(type, key, value, 1);
  h.key_length = static_cast<uint32_t>(key.size());
  h.value_length = static_cast<uint32_t>(value.size());
  h.total_length = static_cast<uint32_t>(63 + key.size() + value.size());
  h.timestamp = timestamp;
  h.entry_type = static_cast<uint8_t>(type);
  h.entry_version = entry_version;
  Bytes out = encode_entry_header(h);
  append(out, key);
  append(out, value);
  return out;
}

// Every write and set_size through the engine's writing handles goes
// through a PowerCutFile of `pc`.
inline EngineOptions powered(std::shared_ptr<test::PowerCut> pc) {
  EngineOptions o;
  o.open_file = [pc](const std::filesystem::path& p, const OpenOptions& opts,
                     EngineFile) -> Result<std::unique_ptr<File>, IoError> {
    auto f = FENNDB_TRY(PosixFile::open(p, opts));
    if (!opts.write) return std::unique_ptr<File>(std::move(f));
    return std::unique_ptr<File>(new fenndb::test::PowerCutFile(std::move(f), pc));
  };
  return o;
}

class RecoveryTest : public EngineTest {
 protected:
  // Stores entries [from, to) one by one.
  static void store_range(StorageEngine& e, uint64_t from, uint64_t to, uint64_t spread = 40) {
    for (uint64_t i = from; i < to; ++i) {
      auto r = e.store_entry(EntryType::FileRecord, key_of(i), value_of(i, spread));
      ASSERT_TRUE(r.ok()) << i << " " << error_of(r);
    }
  }
  // Every entry of [from, to) reads back with its value.
  static void expect_range(StorageEngine& e, uint64_t from, uint64_t to, uint64_t spread = 40) {
    for (uint64_t i = from; i < to; ++i) {
      auto r = e.get_entry_verified(key_of(i));
      ASSERT_TRUE(r.ok()) << i << " " << error_of(r);
      ASSERT_TRUE(r->has_value()) << "entry " << i << " is missing";
      ASSERT_EQ((*r)->value, value_of(i, spread)) << i;
    }
  }

  // Writes a header changed by `change` through the slot rotation (the
  // engine must be gone).
  void rewrite_header(const std::function<void(FileHeader&)>& change) {
    auto w = AppendWriter::open(db());
    ASSERT_TRUE(w.ok()) << error_of(w);
    FileHeader h = w->header();
    change(h);
    ASSERT_TRUE(w->update_header(h).ok());
  }
  // Makes the header one from before the commit mark existed: a rebuild
  // then indexes every entry it finds, also those no commit covered (the
  // engine must be gone).
  void forget_commit_mark() {
    rewrite_header([](FileHeader& h) {
      h.committed_through = 0;
      h.committed_sequence = 0;
    });
  }
  // Writes `bytes` at `offset` and cuts the file after them (the engine
  // must be gone): what appends after the last header write leave behind.
  void write_at_and_cut(uint64_t offset, const Bytes& bytes) {
    auto f = PosixFile::open(db(), {.read = true, .write = true});
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->write_at(offset, bytes).ok());
    ASSERT_TRUE((*f)->set_size(offset + bytes.size()).ok());
  }
  void flip_byte(uint64_t offset) {
    Bytes file = read_file(db());
    ASSERT_LT(offset, file.size());
    file[offset] ^= 0xFF;
    write_file(db(), file);
  }

  // Opens and checks that no rebuild ran: a clean open logs nothing at warn
  // level and never scans the log.
  std::shared_ptr<StorageEngine> open_clean() {
    log::TEST_Capture logs;
    auto e = open();
    if (!e) return e;
    EXPECT_TRUE(logs.matching("Rebuilding KV index").empty()) << "the open rebuilt the index";
    for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::warn) << r.message;
    return e;
  }
};

}  // namespace fenndb::engine
