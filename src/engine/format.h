// Frozen numbers of the database file format, shared by the writers and the
// startup scanner. Values here are stored in files: never change or reuse one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fenndb::engine {

// Entry types of the log (byte 5 of an entry header).
enum class EntryType : uint8_t {
  Chunk = 1,
  FileRecord = 2,
  DirectoryIndex = 3,
  DeletionRecord = 4,
  Snapshot = 5,
  Void = 6,
  Fork = 7,
  Symlink = 8,
};

inline bool is_valid_entry_type(uint8_t t) { return t >= 1 && t <= 8; }

// The key-index type code of an entry type: byte t-1 of 0x0907050403020100
// (codes 6 and 8 belong to no entry type).
inline uint8_t kv_type_code(EntryType t) {
  constexpr uint64_t kCodes = 0x0907050403020100ull;
  return static_cast<uint8_t>(kCodes >> (8 * (static_cast<unsigned>(t) - 1)));
}

const char* entry_type_name(EntryType t);

// Hash algorithm ids of the file header and entry headers. Only Blake3_256 is
// ever computed; the others are recognised so that their files are refused
// with a clear error.
enum class HashAlgorithm : uint16_t {
  Blake3_256 = 1,
  Sha256 = 2,
  Sha512 = 3,
  Sha3_256 = 4,
  Sha3_512 = 5,
};

inline bool is_valid_hash_algorithm(uint16_t id) { return id >= 1 && id <= 5; }

// H, the digest length of an algorithm: 32 for ids 1, 2, 4 and 64 for 3, 5.
// REQUIRES: is_valid_hash_algorithm(id).
inline size_t hash_length(uint16_t id) { return (id == 3 || id == 5) ? 64 : 32; }
inline size_t hash_length(HashAlgorithm a) { return hash_length(static_cast<uint16_t>(a)); }

}  // namespace fenndb::engine
