// Field index: the entries of one field of the files one configuration
// governs, under one converter, sorted by position, with a value table over
// them and each file's last raw value. Stored as the ordinary file
// {dir}/.fenndb-indexes/{field}.{type}.idx:
//
//   index := version:u8 (0) name_len:u16 name conv_len:u32 converter
//            table_len:u32 table entry_count:u32 entry{entry_count}
//            value_count:u32 value{value_count}
//   entry := scalar:f64 file_key:H
//   value := file_key:H len:u32 bytes
//
// An older layout without table_len and table is still read. The stored
// buckets are never trusted: decoding rebuilds them. Frozen.
//
// Thread safety: FieldIndex is a value; the index buffer guards the cached
// ones.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/nvt.h"
#include "engine/value_converter.h"
#include "platform/bytes.h"

namespace fenndb::engine {

class StorageEngine;

struct IndexKey {
  std::string parent;      // normalised configuration directory
  std::string field_name;  // such as "@size"
  std::string strategy;    // the converter's type_name
  auto operator<=>(const IndexKey&) const = default;
};

struct IndexEntry {
  double scalar = 0;
  Bytes file_key;
  bool operator==(const IndexEntry&) const = default;
};

struct FieldIndex {
  std::string field_name;
  std::vector<IndexEntry> entries;  // ascending scalar
  Nvt table;
  Converter converter;
  std::map<Bytes, Bytes> values;  // file key -> last raw value
  bool nvt_dirty = false;
  bool operator==(const FieldIndex&) const = default;
};

inline constexpr size_t kMaxFieldNameLength = 65535;

// InvalidInput "Field name too long: {} bytes exceeds u16 max (65535)": its
// length could not be stored.
EngineResult<FieldIndex> new_field_index(std::string_view field_name, const Converter& converter);

void insert_value(FieldIndex& index, ByteView raw_value, ByteView file_key);
// Takes out what the file had, then inserts `raw_values` in order; an empty
// list removes the file.
void replace_file_values(FieldIndex& index, ByteView file_key, const std::vector<Bytes>& raw_values);
void rebuild_buckets(FieldIndex& index);

// REQUIRES: the buckets are current (nvt_dirty clear) and every file key is
// `hash_len` bytes.
Bytes encode_field_index(const FieldIndex& index, size_t hash_len);

// Errors as the format's checks (CorruptEntry at offset 0 unless noted,
// InvalidEntryVersion, the converter's); a damaged table is replaced by a
// fresh one, as is a table of no buckets; a cut value section ends it.
// Allocates only for entries and values that are there.
EngineResult<FieldIndex> decode_field_index(ByteView data, size_t hash_len);

// "{parent}/.fenndb-indexes/{field}.{type}.idx" ("/" adds no second slash).
std::string index_file_path(std::string_view parent, std::string_view field_name,
                            std::string_view type_name);
inline std::string index_file_path(const IndexKey& key) {
  return index_file_path(key.parent, key.field_name, key.strategy);
}

// None when the file does not exist; read and decoding errors otherwise.
EngineResult<std::optional<FieldIndex>> load_field_index(StorageEngine& engine, const IndexKey& key);

// The memory an index takes, estimated.
uint64_t estimated_index_bytes(const FieldIndex& index);

}  // namespace fenndb::engine
