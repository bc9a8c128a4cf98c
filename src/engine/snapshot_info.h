// SnapshotInfo: the value of a Snapshot entry (entry type 5, key-index type
// code 4), a named record of HEAD at one moment; its key; and the naming and
// timing rules of automatic snapshots. Creating and listing snapshots belong
// to the file tree.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/engine_error.h"
#include "platform/blake3.h"
#include "platform/bytes.h"

namespace fenndb::engine {

// Frozen: metadata key and values stored in snapshots.
inline constexpr const char* kSnapshotTypeKey = "type";
inline constexpr const char* kSnapshotTypeManual = "manual";
inline constexpr const char* kSnapshotTypeAuto = "auto";
// The reason label of the automatic snapshot taken before a file deletion.
inline constexpr const char* kAutoPreDeleteReason = "auto-pre-delete";
// At most one automatic snapshot in this many milliseconds.
constexpr int64_t kAutoSnapshotIntervalMs = 60'000;

struct SnapshotInfo {
  std::string name;       // at most 65535 bytes
  Bytes root_hash;        // HEAD when it was made; H bytes once stored
  int64_t timestamp = 0;  // ms since 1970-01-01 UTC
  std::map<std::string, std::string> metadata;

  bool operator==(const SnapshotInfo&) const = default;
};

// BLAKE3 of "snap:" + name: the key of the snapshot's entry. Any hash
// algorithm but 1 gives InvalidHashAlgorithm carrying it.
EngineResult<Hash32> snapshot_key(std::string_view name, uint16_t hash_algorithm);

// The stored form, 14 + name + H + metadata bytes; the root hash is padded
// with zeros or cut to H, the metadata is a compact JSON object ("{}" for an
// empty map). InvalidInput, checked in this order:
//   "Snapshot name too long: {} bytes exceeds u16 max (65535)"
//   "Snapshot name is not valid UTF-8: {}"
//   "Snapshot metadata failed to serialize: {}" (a text that is not UTF-8)
//   "Snapshot metadata too large: {} bytes exceeds u32 max"
// A record the decoder would refuse is never produced: one such entry would
// make every later listing, and so every creation, fail.
EngineResult<Bytes> encode_snapshot_info(const SnapshotInfo& info, size_t hash_len);

// Reads the stored form; bytes after the metadata are ignored. Every fault is
// CorruptEntry at offset 0 with one of the reasons, checked in this order:
//   "SnapshotInfo data too short for name_length"
//   "SnapshotInfo data too short for name"
//   "Invalid UTF-8 in snapshot name"
//   "SnapshotInfo data too short for hash + timestamp + metadata_length"
//   "SnapshotInfo data too short for metadata_json"
//   "Failed to deserialize snapshot metadata: {}" (not a JSON object of texts)
EngineResult<SnapshotInfo> decode_snapshot_info(ByteView bytes, size_t hash_len);

// Sets "type" to "manual" unless the caller gave a "type".
void set_default_snapshot_type(std::map<std::string, std::string>& metadata);

// "{reason} %Y-%m-%d %H:%M:%S.{ms:03}" of a UTC time, for example
// "auto-pre-delete 2026-07-14 09:05:03.042".
std::string auto_snapshot_name(std::string_view reason, int64_t now_ms);

// Whether an automatic snapshot may start now, given the time of the last one
// (0 when none since open): never within 60 s after it, nor while the clock
// reads earlier than it.
bool auto_snapshot_due(int64_t last_ms, int64_t now_ms);

}  // namespace fenndb::engine
