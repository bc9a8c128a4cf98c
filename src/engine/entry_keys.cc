/*
 * Derives 32-byte keys by hashing a kind prefix and then the caller's bytes. Keys with a single
 * payload go through prefixed_key; file_id_key and deletion_key have more parts, so they check the
 * algorithm and hash for themselves. No state is kept between calls.
 */
#include "engine/entry_keys.h"

#include <fmt/format.h>

namespace fenndb::engine {

namespace {

constexpr uint16_t kBlake3 = 1;

EngineResult<void> check_algorithm(uint16_t hash_algorithm) {
  if (hash_algorithm != kBlake3) return EngineError::invalid_hash_algorithm(hash_algorithm);
  return {};
}

// The parts are fed to one hasher in order: the same digest as hashing their
// concatenation, without copying a chunk into a new buffer.
EngineResult<Hash32> prefixed_key(std::string_view prefix, ByteView payload,
                                  uint16_t hash_algorithm) {
  FENNDB_TRY(check_algorithm(hash_algorithm));
  return blake3({as_bytes(prefix), payload});
}

}  // namespace

EngineResult<Hash32> file_key(std::string_view path, uint16_t hash_algorithm) {
  // Each prefix ends at its only colon, so none begins another: path "a" gives different keys as
  // file and as directory.
  return prefixed_key("file:", as_bytes(path), hash_algorithm);
}

EngineResult<Hash32> dir_key(std::string_view path, uint16_t hash_algorithm) {
  return prefixed_key("dir:", as_bytes(path), hash_algorithm);
}

EngineResult<Hash32> symlink_key(std::string_view path, uint16_t hash_algorithm) {
  return prefixed_key("symlink:", as_bytes(path), hash_algorithm);
}

EngineResult<Hash32> chunk_hash(ByteView chunk, uint16_t hash_algorithm) {
  return prefixed_key("chunk:", chunk, hash_algorithm);
}

EngineResult<Hash32> dir_content_hash(ByteView listing, uint16_t hash_algorithm) {
  return prefixed_key("dirc:", listing, hash_algorithm);
}

EngineResult<Hash32> file_content_key(ByteView record, uint16_t hash_algorithm) {
  return prefixed_key("filec:", record, hash_algorithm);
}

EngineResult<Hash32> file_id_key(std::string_view path,
                                 std::optional<std::string_view> content_type,
                                 std::span<const Bytes> chunk_hashes, uint16_t hash_algorithm) {
  FENNDB_TRY(check_algorithm(hash_algorithm));
  static constexpr uint8_t kNul[1] = {0};
  Blake3 h;
  // The zero byte keeps path "ab" with type "c" apart from path "a" with type "bc". No type and an
  // empty type give the same key.
  h.update("fileid:").update(path).update(ByteView(kNul)).update(content_type.value_or(""));
  h.update(ByteView(kNul));
  // Hashes follow one another without count or separator; an empty list adds nothing.
  for (const Bytes& chunk : chunk_hashes) h.update(chunk);
  return h.finalize();
}

EngineResult<Hash32> deletion_key(std::string_view path, int64_t deleted_at_ms,
                                  uint16_t hash_algorithm) {
  FENNDB_TRY(check_algorithm(hash_algorithm));
  // Path "a/b" at 1700 hashes "del:a/b:1700". The formatted temporary lives until this full
  // expression ends, so it must be built inside the call.
  return blake3({as_bytes("del:"), as_bytes(path), as_bytes(fmt::format(":{}", deleted_at_ms))});
}

}  // namespace fenndb::engine
