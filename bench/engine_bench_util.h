// Workloads and damage the engine benchmarks share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/append_writer.h"
#include "engine/batch_commit.h"
#include "platform/file.h"

namespace fenndb::bench {

// Records as the client stores them beside SQLite's: 215 bytes, 1,000 a
// transaction.
inline constexpr size_t kValueBytes = 215;
inline constexpr size_t kTx = 1000;

inline constexpr size_t kDocBytes = 1024;

// Files /docs/doc-{i}.json of 1 KiB, each with other bytes.
inline std::vector<engine::BatchFile> doc_files(size_t first, size_t n) {
  std::vector<engine::BatchFile> out;
  out.reserve(n);
  for (size_t i = first; i < first + n; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/docs/doc-%08zu.json", i);
    Bytes data(kDocBytes, static_cast<uint8_t>('a' + i % 26));
    std::snprintf(reinterpret_cast<char*>(data.data()), 32, "{\"n\":%zu}", i);
    out.push_back(engine::BatchFile{name, std::move(data), std::string("application/json")});
  }
  return out;
}

// The hot tail's first byte overwritten, so the next open must rebuild.
// Returns the bytes of log past the key-index block, which the rebuild scans.
inline uint64_t damage_hot_tail(const std::filesystem::path& path) {
  auto w = engine::AppendWriter::open(path);
  check(w.ok(), "open_writer");
  const uint64_t at = w->header().hot_tail_offset;
  const uint64_t log_bytes = at - (w->header().kv_block_offset + w->header().kv_block_length);
  auto f = PosixFile::open(path, {.read = true, .write = true});
  check(f.ok(), "open");
  const uint8_t junk = 0x5A;
  check((*f)->write_at(at, ByteView(&junk, 1)).ok(), "damage");
  return log_bytes;
}

}  // namespace fenndb::bench
