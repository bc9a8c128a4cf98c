#include "client/file_metadata.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "client/checkpoints.h"
#include "client/state_keys.h"
#include "platform/blake3.h"
#include "platform/parts.h"

namespace fenndb::client {
namespace {

constexpr size_t kBucketsPerLoadThread = 256;
constexpr size_t kMaxLoadThreads = 4;

using records::FileMetaBucket;
using records::FileMetaMap;
using records::FileSyncMeta;
using records::JsonValue;

constexpr std::string_view kKeepName = ".keep";
constexpr std::string_view kManifestName = "manifest.json";

ClientResult<bool> bucketed(const StateDb& db, std::string_view id) {
  return doc_exists(db, file_meta_manifest_key(id));
}

std::optional<FileMetaBucket> read_bucket(const StateDb& db, const std::string& key) {
  return get_json_doc_with<FileMetaBucket>(db, key, records::file_meta_bucket_from_json);
}

// A missing or corrupt bucket adds nothing, as read_bucket reads it.
void append_bucket_records(const StateDb& db, const std::string& key, std::vector<FileSyncMeta>& out) {
  std::optional<std::string> text = read_doc(db, key);
  if (!text || records::append_plain_bucket_records(*text, out)) return;
  auto bucket = records::file_meta_bucket_from_json(*text);
  if (!bucket.ok()) {
    warn_corrupt_doc(key, bucket.error().to_string());
    return;
  }
  for (auto& [unused_hash, meta] : bucket->items) out.push_back(std::move(meta));
}

std::string bucket_key_of(std::string_view id, std::string_view path_hash) {
  return file_meta_bucket_key(id, bucket_of(path_hash));
}

// The entries of a directory, when it exists, skipping ".keep".
ClientResult<std::vector<std::string>> entries_of(const StateDb& db, const std::string& dir) {
  if (!FENNDB_TRY(doc_exists(db, dir))) return std::vector<std::string>{};
  std::vector<std::string> names = list_state_dir(db, dir);
  std::erase(names, std::string(kKeepName));
  return names;
}

// The migration: every record of the older layouts into its bucket, then
// the manifest. The manifest is stored only once the buckets' batch is
// durable: after a crash in the middle of a batch a path read may find some
// of its documents and not others, and a manifest seen without all its
// buckets would hide the legacy records for good. A crash before the
// manifest leaves the older layouts in charge and the next save migrates
// again.
ClientResult<void> migrate_to_buckets(const StateDb& db, std::string_view id) {
  const FileMetaMap index = FENNDB_TRY(load_files_index(db, id));
  std::map<std::string, FileMetaBucket> buckets;
  for (const auto& [unused_key, meta] : index) {
    const std::string hash = path_hash_hex(meta.path);
    buckets[bucket_key_of(id, hash)].items[hash] = meta;
  }
  // Buckets left by a migration that never wrote its manifest may hold
  // records deleted since from the older layouts: they are emptied, not
  // left to reappear.
  const std::string dir = file_meta_dir(id);
  for (const std::string& name : FENNDB_TRY(entries_of(db, dir))) {
    if (name != kManifestName && name.ends_with(".json")) buckets.try_emplace(dir + name);
  }
  std::vector<StateDocItem> docs;
  docs.reserve(buckets.size());
  for (auto& [key, bucket] : buckets) {
    docs.push_back({key, records::file_meta_bucket_to_value(bucket)});
  }
  FENNDB_TRY(store_json_batch(db, std::move(docs)));
  return store_json_batch(
      db, {{file_meta_manifest_key(id), records::file_meta_manifest_to_value({})}});
}

}  // namespace

std::string path_hash_hex(std::string_view path) {
  const Hash32 h = blake3(as_bytes(path));
  return to_hex(ByteView(h.data(), h.size()));
}

std::string_view bucket_of(std::string_view path_hash) {
  return path_hash.substr(0, records::kBucketPrefixHexChars);
}

ClientResult<std::optional<FileSyncMeta>> get_file_meta(const StateDb& db, std::string_view id,
                                                        std::string_view path) {
  FENNDB_TRY(check_relationship_id(id));
  const std::string hash = path_hash_hex(path);
  if (FENNDB_TRY(bucketed(db, id))) {
    std::optional<FileMetaBucket> bucket = read_bucket(db, bucket_key_of(id, hash));
    if (!bucket) return std::optional<FileSyncMeta>();
    auto it = bucket->items.find(hash);
    if (it == bucket->items.end()) return std::optional<FileSyncMeta>();
    return std::optional<FileSyncMeta>(std::move(it->second));
  }
  FileMetaMap index = FENNDB_TRY(load_files_index(db, id));
  if (auto it = index.find(std::string(path)); it != index.end()) {
    return std::optional<FileSyncMeta>(std::move(it->second));
  }
  return get_json_doc_with<FileSyncMeta>(db, per_file_meta_key(id, hash),
                                         records::file_sync_meta_from_json);
}

ClientResult<std::vector<FileSyncMeta>> get_file_metas(const StateDb& db, std::string_view id,
                                                       std::span<const std::string> paths) {
  FENNDB_TRY(check_relationship_id(id));
  std::vector<FileSyncMeta> out;
  if (!FENNDB_TRY(bucketed(db, id))) {
    for (const std::string& path : std::set<std::string>(paths.begin(), paths.end())) {
      if (auto meta = FENNDB_TRY(get_file_meta(db, id, path))) out.push_back(std::move(*meta));
    }
    return out;
  }
  std::map<std::string, std::vector<std::string>> hashes_by_bucket;
  for (const std::string& path : paths) {
    std::string hash = path_hash_hex(path);
    hashes_by_bucket[bucket_key_of(id, hash)].push_back(std::move(hash));
  }
  for (auto& [key, hashes] : hashes_by_bucket) {
    std::optional<FileMetaBucket> bucket = read_bucket(db, key);
    if (!bucket) continue;
    for (const std::string& hash : hashes) {
      auto it = bucket->items.find(hash);
      if (it == bucket->items.end()) continue;
      out.push_back(std::move(it->second));
      bucket->items.erase(it);  // a path given twice is returned once
    }
  }
  return out;
}

ClientResult<std::vector<FileSyncMeta>> load_file_metas(const StateDb& db, std::string_view id) {
  FENNDB_TRY(check_relationship_id(id));
  if (!FENNDB_TRY(bucketed(db, id))) {
    FileMetaMap index = FENNDB_TRY(load_files_index(db, id));
    if (index.empty()) return load_per_file_metas(db, id);
    std::vector<FileSyncMeta> out;
    out.reserve(index.size());
    for (auto& [unused_path, meta] : index) out.push_back(std::move(meta));
    return out;
  }
  const std::string dir = file_meta_dir(id);
  std::vector<std::string> names = FENNDB_TRY(entries_of(db, dir));
  std::erase_if(names, [](const std::string& name) { return name == kManifestName || !name.ends_with(".json"); });
  // A large tree's buckets are read and decoded on a few threads: reads
  // take no lock, and the order of the records is no one's concern.
  std::vector<std::vector<FileSyncMeta>> parts(part_count(names.size() / kBucketsPerLoadThread, kMaxLoadThreads));
  auto load_share = [&](size_t part) {
    for (size_t i = part; i < names.size(); i += parts.size()) {
      append_bucket_records(db, dir + names[i], parts[part]);
    }
  };
  run_in_parts(parts.size(), load_share);
  std::vector<FileSyncMeta> out = std::move(parts[0]);
  size_t total = out.size();
  for (size_t part = 1; part < parts.size(); ++part) total += parts[part].size();
  out.reserve(total);
  for (size_t part = 1; part < parts.size(); ++part) {
    std::move(parts[part].begin(), parts[part].end(), std::back_inserter(out));
  }
  return out;
}

ClientResult<FileMetaMap> load_files_index(const StateDb& db, std::string_view id) {
  FENNDB_TRY(check_relationship_id(id));
  if (auto index = get_json_doc_with<FileMetaMap>(db, files_index_key(id), records::files_index_from_json)) {
    return std::move(*index);
  }
  FileMetaMap by_path;
  for (FileSyncMeta& meta : FENNDB_TRY(load_per_file_metas(db, id))) {
    std::string path = meta.path;
    by_path.insert_or_assign(std::move(path), std::move(meta));
  }
  return by_path;
}

ClientResult<std::vector<FileSyncMeta>> load_per_file_metas(const StateDb& db, std::string_view id) {
  FENNDB_TRY(check_relationship_id(id));
  const std::string dir = per_file_meta_dir(id);
  std::vector<FileSyncMeta> out;
  for (const std::string& name : FENNDB_TRY(entries_of(db, dir))) {
    if (auto meta = get_json_doc_with<FileSyncMeta>(db, dir + name, records::file_sync_meta_from_json)) {
      out.push_back(std::move(*meta));
    }
  }
  return out;
}

ClientResult<void> save_file_metas(const StateDb& db, std::string_view id,
                                   std::span<const FileSyncMeta> metas) {
  if (metas.empty()) return {};
  FENNDB_TRY(check_relationship_id(id));
  std::lock_guard guard(db.relationship_lock(id));
  if (!FENNDB_TRY(bucketed(db, id))) FENNDB_TRY(migrate_to_buckets(db, id));
  // The records by path hash, the last one given for a hash kept. Sorted
  // by hash, a bucket's records lie side by side and the buckets come in
  // the order of their keys (a bucket is its hashes' first characters, and
  // its key differs from another's only there).
  struct Item {
    std::string hash;
    const FileSyncMeta* meta;
  };
  std::vector<Item> items;
  items.reserve(metas.size());
  for (const FileSyncMeta& meta : metas) items.push_back(Item{path_hash_hex(meta.path), &meta});
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.hash < b.hash; });
  std::vector<StatePatchItem> patches;
  for (size_t first = 0; first < items.size();) {
    const std::string_view bucket = bucket_of(items[first].hash);
    size_t end = first + 1;
    while (end < items.size() && bucket_of(items[end].hash) == bucket) ++end;
    std::string key = file_meta_bucket_key(id, bucket);
    // The records go as their texts; one the text writer refuses goes as a
    // value, so that the merge reports the writer's error as it would.
    JsonValue patch = JsonValue::object();
    patch["$v"] = records::kFileMetaFormatVersion;
    engine::PatchMemberTexts texts{"items", {}};
    texts.texts.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      if (i + 1 < end && items[i + 1].hash == items[i].hash) continue;  // a later one wins
      Item& item = items[i];
      if (std::optional<std::string> text = records::file_sync_meta_compact_text(*item.meta)) {
        texts.texts.emplace_back(std::move(item.hash), std::move(*text));
      } else {
        patch["items"][item.hash] = records::file_sync_meta_to_value(*item.meta);
      }
    }
    patches.push_back(
        {std::move(key), std::move(patch), kStateMergeMode, kStateMergeDepth, std::move(texts)});
    first = end;
  }
  return merge_json_batch(db, std::move(patches));
}

ClientResult<void> save_file_metas_checked(const StateDb& db, std::string_view id,
                                           const FileSyncMeta& meta) {
  return save_file_metas(db, id, std::span<const FileSyncMeta>(&meta, 1));
}

ClientResult<void> delete_file_meta(const StateDb& db, std::string_view id, std::string_view path) {
  FENNDB_TRY(check_relationship_id(id));
  std::lock_guard guard(db.relationship_lock(id));
  const std::string hash = path_hash_hex(path);
  if (FENNDB_TRY(bucketed(db, id))) {
    JsonValue patch = JsonValue::object();
    patch["$v"] = records::kFileMetaFormatVersion;
    patch["items"][hash] = nullptr;
    return merge_json(db, bucket_key_of(id, hash), std::move(patch));
  }
  FileMetaMap index = FENNDB_TRY(load_files_index(db, id));
  if (index.erase(std::string(path)) > 0) {
    FENNDB_TRY(store_doc(db, files_index_key(id), records::files_index_to_json(index)));
  }
  return delete_doc_if_present(db, per_file_meta_key(id, hash));
}

ClientResult<void> delete_file_metas(const StateDb& db, std::string_view id,
                                     std::span<const std::string> paths) {
  if (paths.empty()) return {};
  FENNDB_TRY(check_relationship_id(id));
  {
    std::lock_guard guard(db.relationship_lock(id));
    if (FENNDB_TRY(bucketed(db, id))) {
      std::map<std::string, JsonValue> patches;  // by bucket key
      for (const std::string& path : paths) {
        const std::string hash = path_hash_hex(path);
        JsonValue& patch = patches[bucket_key_of(id, hash)];
        patch["$v"] = records::kFileMetaFormatVersion;
        patch["items"][hash] = nullptr;
      }
      std::vector<StatePatchItem> items;
      items.reserve(patches.size());
      for (auto& [key, patch] : patches) items.push_back({key, std::move(patch)});
      return merge_json_batch(db, std::move(items));
    }
  }
  for (const std::string& path : paths) FENNDB_TRY(delete_file_meta(db, id, path));
  return {};
}

ClientResult<void> clear_relationship_state(const StateDb& db, std::string_view id) {
  FENNDB_TRY(check_relationship_id(id));
  std::lock_guard guard(db.relationship_lock(id));
  FENNDB_TRY(clear_checkpoint(db, id));
  FENNDB_TRY(clear_path_migration(db, id));
  FENNDB_TRY(clear_root_identity(db, id));
  const std::string per_file = per_file_meta_dir(id);
  for (const std::string& name : FENNDB_TRY(entries_of(db, per_file))) {
    FENNDB_TRY(delete_doc(db, per_file + name));
  }
  FENNDB_TRY(delete_doc_if_present(db, files_index_key(id)));
  // The manifest goes last: a clear cut short leaves the relationship
  // bucketed with fewer records, never leftover buckets without a manifest.
  const std::string buckets = file_meta_dir(id);
  bool manifest = false;
  for (const std::string& name : FENNDB_TRY(entries_of(db, buckets))) {
    if (name == kManifestName) {
      manifest = true;
      continue;
    }
    FENNDB_TRY(delete_doc(db, buckets + name));
  }
  if (manifest) FENNDB_TRY(delete_doc(db, file_meta_manifest_key(id)));
  return {};
}

}  // namespace fenndb::client
