// ChildEntry: one child of a directory. A flat directory content is the
// encodings of its children back to back; B-tree leaves carry the same
// encoding. Stored in database files: the layout is frozen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "platform/bytes.h"

namespace fenndb::engine {

struct ChildEntry {
  Bytes hash;        // H bytes: a file's file_id_key, a directory's content key
  std::string name;  // last path segment; the sort key of listings and leaves
  std::optional<std::string> content_type;  // none for directories and symlinks
  uint64_t size = 0;
  int64_t created_at = 0;     // ms since 1970-01-01 UTC
  int64_t updated_at = 0;     // ms since 1970-01-01 UTC
  uint64_t virtual_time = 0;  // ms when this child entry was made
  uint64_t node_id = 0;       // always 0 here
  uint8_t entry_type = 0;     // EntryType: 2 file, 3 directory, 8 symlink

  bool operator==(const ChildEntry&) const = default;
};

// Bytes one entry takes: 45 + H + name + content type.
size_t child_entry_size(const ChildEntry& e, size_t hash_len);

// Appends the encoding of `e` to `out`, or returns InvalidInput
// "Name too long: {} bytes exceeds u16 max (65535)" or
// "Content type too long: {} bytes exceeds u16 max (65535)" with `out`
// unchanged. The hash is written with its own length; H only sizes the buffer.
EngineResult<void> append_child_entry(Bytes& out, const ChildEntry& e, size_t hash_len);
EngineResult<Bytes> encode_child_entry(const ChildEntry& e, size_t hash_len);

// The encodings of `entries` in order, or the error of the first entry that
// breaks a limit.
EngineResult<Bytes> encode_dir_entries(std::span<const ChildEntry> entries, size_t hash_len);

struct DecodedChild {
  ChildEntry entry;
  size_t used = 0;  // bytes consumed, the two tail fields included when present
};

// Decodes the entry at the start of `bytes` (which may run on past it).
// InvalidEntryVersion for a version other than 0; UnexpectedEof when a field
// is cut short; CorruptEntry "Invalid UTF-8 string: ..." for a name or content
// type that is not UTF-8, at the offset just after it within this entry.
// virtual_time and node_id read as 0 when the bytes end before them.
EngineResult<DecodedChild> decode_child_entry(ByteView bytes, size_t hash_len, uint8_t version);

// Every entry of a flat content in stored order; the first failing entry's
// error, with nothing returned, otherwise. Empty content gives no entries.
EngineResult<std::vector<ChildEntry>> decode_dir_entries(ByteView content, size_t hash_len,
                                                         uint8_t version);

}  // namespace fenndb::engine
