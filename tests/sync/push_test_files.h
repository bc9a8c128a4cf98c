// Real files in a temporary folder for the push tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "sync/push_batch_plan.h"

namespace fenndb::sync::test {

// Puts files on disk for the push tests, with matching PreparedFile values and repeatable content.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string hash_of(std::string_view content) { return to_hex(blake3(as_bytes(content))); }

inline PreparedFile prepared(const std::filesystem::path& p, std::string remote, std::string_view content) {
  write_file(p, content);
  // Hash and size come from the argument, not the disk, so rewriting the file later leaves this
  // value describing the old content.
  return PreparedFile{p, std::move(remote), hash_of(content), std::nullopt, content.size(), 1000};
}

// Deterministic bytes that differ per seed.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Seed 0 starts at 1, since the xor-shifts below would never leave 0. Its first byte is 0x21,
  // the low byte of 0x42021.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace fenndb::sync::test
