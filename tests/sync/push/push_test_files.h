// Real files in a temporary folder for the push tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/blake3.h"
#include "platform/bytes.h"
#include "sync/push/push_batch_plan.h"
#include "test_util/pattern_bytes.h"

namespace fenndb::sync::test {

// Puts files on disk for the push tests and builds PreparedFile values that match them.
inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // a caller reads the file.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string hash_of(std::string_view content) { return to_hex(blake3(as_bytes(content))); }

inline PreparedFile prepared(const std::filesystem::path& p, std::string remote, std::string_view content) {
  write_file(p, content);
  return PreparedFile{p, std::move(remote), hash_of(content), std::nullopt, content.size(), 1000, nullptr};
}

// The full name is needed: here test::pattern would mean this function and call itself without
// end.
inline std::string pattern(size_t n, unsigned seed) { return fenndb::test::pattern(n, seed); }

}  // namespace fenndb::sync::test
