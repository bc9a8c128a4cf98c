/*
 * Keeps a field index in memory and converts it to and from the bytes of an index file. Entries
 * are inserted in scalar order, raw values are kept by file key, and a table of buckets records
 * where runs of entries start. Changing the entries makes the buckets stale and sets nvt_dirty;
 * rebuild_buckets derives them again and clears the flag, so it has to run before they are relied
 * on. load_field_index passes a file's bytes to decode_field_index, which accepts two layouts and
 * rebuilds the buckets itself.
 */
#include "engine/index_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "engine/binary_utils.h"
#include "engine/checked_math.h"
#include "engine/file_read.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {
namespace {

EngineError corrupt(std::string reason) { return EngineError::corrupt_entry(0, std::move(reason)); }

// Before an entry of equal scalar that the search ends on.
size_t insert_position(const std::vector<IndexEntry>& entries, double s) {
  if (entries.empty()) return 0;
  // Halving ends on the last entry not greater than s, or on entry 0. With scalars 1, 2, 2, 3 and
  // s = 2 it ends on index 2 and returns 2, between the equal entries; with s = 2.5 it ends there
  // too but returns 3.
  size_t base = 0, size = entries.size();
  while (size > 1) {
    const size_t half = size / 2;
    const size_t mid = base + half;
    if (!(entries[mid].scalar > s)) base = mid;
    size -= half;
  }
  return entries[base].scalar < s ? base + 1 : base;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing the maximum by a detects the overflow without performing it; the test for zero guards
  // the division.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

EngineResult<FieldIndex> new_field_index(std::string_view field_name, const Converter& converter) {
  // encode_field_index stores the name's length in 16 bits, so a longer length would be cut off in
  // the file.
  if (field_name.size() > kMaxFieldNameLength) {
    return EngineError::invalid_input(fmt::format(
        "Field name too long: {} bytes exceeds u16 max (65535)", field_name.size()));
  }
  return FieldIndex{std::string(field_name), {},
                    new_empty_buckets(converter, kFieldIndexBuckets), copy_converter(converter),
                    {}, false};
}

void insert_value(FieldIndex& index, ByteView raw_value, ByteView file_key) {
  Bytes key(file_key.begin(), file_key.end());
  // One raw value is kept per file, so a second call for the same key overwrites it, while the
  // entries of the first call stay. replace_file_values removes those beforehand.
  index.values.insert_or_assign(key, Bytes(raw_value.begin(), raw_value.end()));
  for (const Bytes& item : index.converter.expand(raw_value)) {
    const double s = index.converter.normalize(item);
    const size_t at = insert_position(index.entries, s);
    index.entries.insert(index.entries.begin() + static_cast<ptrdiff_t>(at), IndexEntry{s, key});
    // An insertion shifts the later entries and so invalidates bucket starts. A value that expands
    // to nothing leaves the flag alone.
    index.nvt_dirty = true;
  }
}

void replace_file_values(FieldIndex& index, ByteView file_key, const std::vector<Bytes>& raw_values) {
  const Bytes key(file_key.begin(), file_key.end());
  // Every file with entries has a raw value: a file without one has no
  // entries to look for.
  if (index.values.erase(key) > 0) {
    // remove_if keeps the order of the remaining entries, which insert_position needs for its
    // search.
    const auto gone = std::remove_if(index.entries.begin(), index.entries.end(),
                                     [&](const IndexEntry& e) { return e.file_key == key; });
    if (gone != index.entries.end()) {
      index.entries.erase(gone, index.entries.end());
      index.nvt_dirty = true;
    }
  }
  // With several values all their entries are added but only the last raw value is kept; with none
  // the file is simply removed from the index.
  for (const Bytes& v : raw_values) insert_value(index, v, key);
}

void rebuild_buckets(FieldIndex& index) {
  std::vector<NvtBucket>& buckets = index.table.buckets;
  std::fill(buckets.begin(), buckets.end(), NvtBucket{});
  // Entries are visited in scalar order, so the first one to reach a bucket sets its start.
  // Entries falling into buckets 0, 0, 2 give bucket 0 start 0 and count 2, and bucket 2 start 2
  // and count 1. A table without buckets skips the loop.
  for (size_t j = 0; j < index.entries.size() && !buckets.empty(); ++j) {
    NvtBucket& b = buckets[bucket_for(index.table, index.entries[j].scalar)];
    if (b.count == 0) b.start = j;
    ++b.count;
  }
  index.nvt_dirty = false;
}

Bytes encode_field_index(const FieldIndex& index, size_t hash_len) {
  const Bytes conv = index.converter.to_bytes();
  const Bytes table = encode_nvt(index.table);
  Bytes out;
  // The 19 fixed bytes are the version (1), the name length (2) and four 32-bit fields: converter
  // length, table length, entry count and value count. The raw values are not included, so the
  // buffer may still grow.
  out.reserve(19 + index.field_name.size() + conv.size() + table.size() +
              index.entries.size() * (8 + hash_len));
  out.push_back(0);
  put_le(out, static_cast<uint16_t>(index.field_name.size()));
  append(out, as_bytes(index.field_name));
  put_le(out, static_cast<uint32_t>(conv.size()));
  append(out, conv);
  put_le(out, static_cast<uint32_t>(table.size()));
  append(out, table);
  put_le(out, static_cast<uint32_t>(index.entries.size()));
  for (const IndexEntry& e : index.entries) {
    put_le(out, std::bit_cast<uint64_t>(e.scalar));
    // Keys are written without a length, so each must be exactly hash_len bytes or decoding loses
    // its place.
    append(out, e.file_key);
  }
  put_le(out, static_cast<uint32_t>(index.values.size()));
  for (const auto& [key, value] : index.values) {
    append(out, key);
    put_le(out, static_cast<uint32_t>(value.size()));
    append(out, value);
  }
  return out;
}

EngineResult<FieldIndex> decode_field_index(ByteView data, size_t hash_len) {
  if (data.empty()) return corrupt("FieldIndex data is empty");
  if (data[0] != 0) return EngineError::invalid_entry_version(data[0]);
  if (data.size() <= 2) return corrupt("FieldIndex data too short for field name length");
  const size_t l = load_le<uint16_t>(&data[1]);
  if (data.size() < l + 3) return corrupt("FieldIndex data too short for field name");
  const ByteView name = data.subspan(3, l);
  if (auto fault = check_utf8(name)) {
    return EngineError::corrupt_entry(2, fmt::format("Invalid UTF-8 field name: {}", fault->describe()));
  }
  if (data.size() < l + 7) return corrupt("FieldIndex data too short for converter length");
  const uint64_t c = load_le<uint32_t>(&data[3 + l]);
  if (data.size() < l + 7 + c) return corrupt("FieldIndex data too short for converter data");
  Converter converter = FENNDB_TRY(decode_converter(data.subspan(7 + l, c)));

  std::optional<Nvt> table;
  uint64_t pos = l + c + 7;  // the entry count in the older layout
  const uint64_t t = data.size() >= l + c + 11 ? load_le<uint32_t>(&data[l + c + 7]) : 0;
  // The older layout has the entry count where the newer one has the table length. The field is
  // taken as a table length only if it is nonzero, the table and a four-byte count fit behind it,
  // and the table's first byte is 1 to 127. With l = 5 and c = 1 the field is at 13, the table at
  // 17 and the entry count at 17 + t.
  if (t != 0 && data.size() >= l + c + 15 + t && static_cast<int8_t>(data[l + c + 11]) > 0) {
    auto decoded = decode_nvt(data.subspan(l + c + 11, t));
    // A damaged table, or one of no buckets, is as none: the buckets are
    // rebuilt from the entries anyway.
    if (decoded.ok() && !decoded->buckets.empty()) table = std::move(*decoded);
    // Skips the table even when it failed to decode, since the entries follow it either way.
    pos = l + c + 11 + t;
  } else if (data.size() < pos + 4) {
    return corrupt("FieldIndex data too short for entry count");
  }
  const uint64_t e = load_le<uint32_t>(&data[pos]);
  pos += 4;
  const uint64_t need = e * (8 + hash_len);
  // Both branches above ensured four bytes at the count, so this cannot wrap below zero.
  const uint64_t have = data.size() - pos;
  if (have < need) {
    return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})",
                               e, need, have));
  }
  FieldIndex index{std::string(as_text(name)), {}, Nvt{1, copy_converter(converter), {}},
                   converter, {}, false};
  index.entries.reserve(e);  // bounded by the length check above
  for (uint64_t i = 0; i < e; ++i, pos += 8 + hash_len) {
    const double scalar = std::bit_cast<double>(load_le<uint64_t>(&data[pos]));
    const ByteView key = data.subspan(pos + 8, hash_len);
    index.entries.push_back(IndexEntry{scalar, Bytes(key.begin(), key.end())});
  }
  // The values are optional: data ending after the entries is accepted, and a section cut short
  // keeps the values read so far, whereas missing entries are an error.
  if (data.size() >= pos + 4) {
    const uint64_t v = load_le<uint32_t>(&data[pos]);
    pos += 4;
    for (uint64_t i = 0; i < v; ++i) {
      if (data.size() - pos < hash_len + 4) break;
      const ByteView key = data.subspan(pos, hash_len);
      const uint64_t len = load_le<uint32_t>(&data[pos + hash_len]);
      // The check above guarantees hash_len + 4 remaining bytes, so this subtraction cannot wrap.
      if (data.size() - pos - hash_len - 4 < len) break;
      const ByteView value = data.subspan(pos + hash_len + 4, len);
      index.values.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
      pos += hash_len + 4 + len;
    }
  }
  index.table = table ? std::move(*table) : new_empty_buckets(converter, kFieldIndexBuckets);
  // Must follow the entries and the table: a stored table contributes its shape, but its starts
  // and counts are computed again here.
  rebuild_buckets(index);
  return index;
}

std::string index_file_path(std::string_view parent, std::string_view field_name,
                            std::string_view type_name) {
  std::string dir(parent);
  // "/docs" with "@size" and "u64" gives "/docs/.fenndb-indexes/@size.u64.idx"; a parent of "/"
  // gets no second slash, and an empty one is treated as the root.
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return fmt::format("{}.fenndb-indexes/{}.{}.idx", dir, field_name, type_name);
}

EngineResult<std::optional<FieldIndex>> load_field_index(StorageEngine& engine, const IndexKey& key) {
  auto chunks = read_file(engine, index_file_path(key));
  if (!chunks.ok()) {
    if (chunks.error().is(EngineError::Kind::NotFound)) return std::optional<FieldIndex>{};
    return std::move(chunks).error();
  }
  const Bytes bytes = FENNDB_TRY(file_content_bytes(std::move(*chunks)));
  // The file does not record the key length, so hash_len must equal the one used for encoding.
  return std::optional<FieldIndex>(FENNDB_TRY(decode_field_index(bytes, engine.hash_len())));
}

uint64_t estimated_index_bytes(const FieldIndex& index) {
  uint64_t total = saturating_add(sizeof(FieldIndex), index.field_name.capacity());
  // Key and value sizes are sampled from the first element instead of summed, which keeps the cost
  // independent of the index size but makes the result approximate when values vary in length.
  // Without entries a key counts as 32 bytes.
  const uint64_t key_len = index.entries.empty() ? 32 : index.entries.front().file_key.size();
  total = saturating_add(total, saturating_mul(index.entries.capacity(), sizeof(IndexEntry) + key_len));
  if (!index.values.empty()) {
    const auto& [k, v] = *index.values.begin();
    // A map node: its links and colour beside the two byte strings.
    const uint64_t per = 4 * sizeof(void*) + 2 * sizeof(Bytes) + k.size() + v.size();
    total = saturating_add(total, saturating_mul(index.values.size(), per));
  }
  return saturating_add(total, saturating_mul(index.table.buckets.size(), sizeof(NvtBucket)));
}

}  // namespace fenndb::engine
