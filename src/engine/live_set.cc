/*
 * Finds the index records a database still needs and adds up their bytes. Marker loads the
 * records, then marks those that are kept on their own account together with the chunks they name,
 * collecting the roots of snapshots on the way. That pass has to precede the tree walk, which
 * descends from the root directory, the head and those snapshot roots to files and chunks. Marks
 * are plain keys in one set; at the end they are matched with the loaded records to give the
 * result.
 */
#include "engine/live_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "engine/btree.h"
#include "engine/child_entry.h"
#include "engine/conflict_record.h"
#include "engine/conflict_store.h"
#include "engine/directory_content.h"
#include "engine/engine_node_store.h"
#include "engine/entry_keys.h"
#include "engine/file_record.h"
#include "engine/index_records.h"
#include "engine/snapshot_info.h"

namespace fenndb::engine {
namespace {

// Keys become strings so that the standard hash containers can hold them; the explicit size keeps
// zero bytes inside a key.
std::string key_text(ByteView key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Records the hash of every node a B-tree walk reads.
class MarkingNodeStore final : public BTreeNodeStore {
 public:
  MarkingNodeStore(StorageEngine& engine, std::vector<Bytes>& read)
      : inner_(engine), read_(read) {}
  EngineResult<std::optional<StoredNode>> read_node(ByteView hash, bool include_deleted) override {
    // Noted before the read, so the hash is kept even when the read finds nothing or fails.
    read_.emplace_back(hash.begin(), hash.end());
    return inner_.read_node(hash, include_deleted);
  }
  EngineResult<void> write_nodes(std::vector<NodeWrite>) override {
    return EngineError::invalid_input("the live-set walk writes nothing");
  }
  EngineResult<void> write_node(ByteView, ByteView) override {
    return EngineError::invalid_input("the live-set walk writes nothing");
  }

 private:
  EngineNodeStore inner_;
  std::vector<Bytes>& read_;
};

std::string child_path(const std::string& parent, std::string_view name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + std::string(name);
}

// State of a single marking pass. The sets only grow while it runs, so one Marker serves one call
// of run.
class Marker {
 public:
  Marker(StorageEngine& engine, const std::atomic<bool>* stop)
      : engine_(engine), stop_(stop), hash_len_(engine.hash_len()) {}

  // An error at any step ends the run without a LiveSet, so a caller cannot mistake a partial set
  // of marks for the whole.
  EngineResult<LiveSet> run() {
    for (KvEntry& r : FENNDB_TRY(engine_.index_records())) {
      // Voids stay out of the map, so they count neither as records nor as live bytes, even if a
      // mark has their key.
      if (r.type_code() == kv_type_code(EntryType::Void)) continue;
      std::string k = key_text(r.key);
      // The first record of a key wins. It is copied into the map because the original may still
      // be moved to pending_ below.
      if (!records_.emplace(k, r).second) continue;
      if (keeps_itself(r)) pending_.push_back(std::move(r));
    }
    FENNDB_TRY(mark_pending_records());
    FENNDB_TRY(walk_roots());
    LiveSet out;
    out.records = records_.size();
    for (const std::string& k : marked_) {
      auto it = records_.find(k);
      // A mark can be a computed key, such as a content copy's, for which no record exists; it
      // must not add to the result.
      if (it == records_.end()) continue;
      out.live_bytes += it->second.length;
      out.keys.insert(k);
    }
    return out;
  }

 private:
  // Records kept whatever reaches them; their own references are marked
  // in mark_pending_records.
  static bool keeps_itself(const KvEntry& r) {
    // A deleted record is kept whatever its type, chunks and directories included. Of the rest,
    // chunks and directories must be reached by a reference. File records pass this test but are
    // decided on in mark_file_record_entry.
    if (r.deleted()) return true;
    const uint8_t code = r.type_code();
    return code != kv_type_code(EntryType::Chunk) &&
           code != kv_type_code(EntryType::DirectoryIndex);
  }

  EngineResult<void> check_stop() const {
    // Relaxed order is enough for a flag that guards no other data. A null pointer means the pass
    // cannot be stopped.
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      return EngineError::shutting_down();
    }
    return {};
  }

  void mark(ByteView key) { marked_.insert(key_text(key)); }

  EngineResult<void> mark_pending_records() {
    for (const KvEntry& r : pending_) {
      FENNDB_TRY(check_stop());
      const uint8_t code = r.type_code();
      if (code == kv_type_code(EntryType::FileRecord)) {
        FENNDB_TRY(mark_file_record_entry(r));
      } else {
        mark(r.key);
        // A deleted snapshot keeps its own record, but its tree is not walked for its sake.
        if (code == kv_type_code(EntryType::Snapshot) && !r.deleted()) {
          FENNDB_TRY(mark_snapshot(r.key));
        }
      }
    }
    return {};
  }

  // A file record kept when it is a path key (its key is the file key of
  // the path it holds) or marked deleted; a content or id copy waits to be
  // reached from the tree.
  EngineResult<void> mark_file_record_entry(const KvEntry& r) {
    std::optional<StoredEntry> e = FENNDB_TRY(engine_.get_entry_including_deleted(r.key));
    if (!e) return {};
    auto decoded = decode_file_record(e->value, hash_len_, e->header.entry_version);
    if (!decoded.ok()) {
      mark(r.key);  // not a record this code wrote: kept as it is
      return {};
    }
    FileRecord rec = std::move(*decoded);
    const Hash32 path_key = FENNDB_TRY(file_key(rec.path, engine_.hash_algorithm()));
    // A record holding "/a.txt" is kept here under the file key of "/a.txt"; the same record under
    // its content key is left for the walk.
    if (!r.deleted() && !std::ranges::equal(path_key, r.key)) return {};
    mark(r.key);
    mark_record_content(rec, e->value);
    return {};
  }

  // The chunks of a record and its content copy.
  void mark_record_content(const FileRecord& rec, ByteView encoded) {
    for (const Bytes& c : rec.chunk_hashes) mark(c);
    // The copy's key is computed from the encoded bytes. If that fails, the copy is left unmarked
    // and no error is raised.
    if (auto k = file_content_key(encoded, engine_.hash_algorithm()); k.ok()) mark(*k);
  }

  // Marks the key before looking it up, so it stays marked when the entry is missing or is no file
  // record; both cases give an empty optional. Unlike in mark_file_record_entry, a record that
  // does not decode is an error.
  EngineResult<std::optional<FileRecord>> mark_file_by_key(ByteView key) {
    mark(key);
    std::optional<StoredEntry> e = FENNDB_TRY(engine_.get_entry_including_deleted(key));
    if (!e || e->header.entry_type != static_cast<uint8_t>(EntryType::FileRecord)) {
      return std::optional<FileRecord>();
    }
    FileRecord rec =
        FENNDB_TRY(decode_file_record(e->value, hash_len_, e->header.entry_version));
    mark_record_content(rec, e->value);
    return std::optional<FileRecord>(std::move(rec));
  }

  EngineResult<void> mark_snapshot(ByteView key) {
    std::optional<StoredEntry> e = FENNDB_TRY(engine_.get_entry(key));
    if (!e) return {};
    SnapshotInfo info = FENNDB_TRY(decode_snapshot_info(e->value, hash_len_));
    // Only collected here; walk_roots descends into it after all pending records are done.
    if (!head_is_empty(info.root_hash)) snapshot_roots_.push_back(std::move(info.root_hash));
    return {};
  }

  EngineResult<void> walk_roots() {
    const Hash32 root_key = FENNDB_TRY(dir_key("/", engine_.hash_algorithm()));
    const Bytes head = FENNDB_TRY(engine_.head_hash());
    // If the root's path key links to the same content as the head, the head's walk ends at once
    // in visited_, since both use the path "/".
    FENNDB_TRY(walk_directory(Bytes(root_key.begin(), root_key.end()), "/"));
    if (!head_is_empty(head)) FENNDB_TRY(walk_directory(head, "/"));
    for (const Bytes& root : snapshot_roots_) FENNDB_TRY(walk_directory(root, "/"));
    return {};
  }

  // `key`: a content key or a path key (whose value may be a link).
  EngineResult<void> walk_directory(ByteView key, const std::string& path) {
    FENNDB_TRY(check_stop());
    // The path is part of the test because children's path keys depend on it: equal content at
    // "/a" and "/b" must be walked twice. Snapshots that share a directory at the same path walk
    // it once, and a link back to a visited key ends here.
    if (!visited_.insert(key_text(key) + path).second) return {};
    mark(key);
    std::optional<StoredEntry> e = FENNDB_TRY(engine_.get_entry(key));
    if (!e) return {};
    if (is_dir_link(e->value, hash_len_)) {
      const Bytes target = e->value;
      // The link's own key is marked already; the recursive call marks the target and lists it
      // under the same path.
      return walk_directory(target, path);
    }
    std::vector<ChildEntry> children;
    switch (dir_content_form(e->value)) {
      case DirContentForm::kEmpty:
        return {};
      case DirContentForm::kBTree: {
        std::vector<Bytes> nodes;
        // B-tree nodes are entries with keys of their own, so the listing's children alone would
        // leave them unmarked.
        MarkingNodeStore store(engine_, nodes);
        BTreeListing listing = FENNDB_TRY(btree_collect_entries(
            store, std::nullopt, e->value, e->header.entry_version, hash_len_,
            /*include_deleted=*/false, /*tolerant=*/false));
        for (const Bytes& n : nodes) mark(n);
        children = std::move(listing.entries);
        break;
      }
      case DirContentForm::kFlat:
        children = FENNDB_TRY(decode_dir_entries(e->value, hash_len_, e->header.entry_version));
        break;
    }
    for (const ChildEntry& c : children) FENNDB_TRY(walk_child(c, path));
    return {};
  }

  EngineResult<void> walk_child(const ChildEntry& c, const std::string& parent) {
    const std::string path = child_path(parent, c.name);
    switch (c.entry_type) {
      case static_cast<uint8_t>(EntryType::DirectoryIndex): {
        const Hash32 pk = FENNDB_TRY(dir_key(path, engine_.hash_algorithm()));
        // The walk below follows the content hash, which does not lead to the path key's record.
        // For child "b" of "/a" this marks the directory key of "/a/b".
        mark(pk);
        return walk_directory(c.hash, path);
      }
      case static_cast<uint8_t>(EntryType::FileRecord): {
        std::optional<FileRecord> rec = FENNDB_TRY(mark_file_by_key(c.hash));
        // Both the file name and its place under the conflicts directory must fit; a file of that
        // name elsewhere is treated as ordinary content.
        if (rec && c.name == kConflictRecordName &&
            path.starts_with(std::string(kConflictsDir) + "/")) {
          FENNDB_TRY(mark_conflict_versions(*rec));
        }
        return {};
      }
      default:
        mark(c.hash);
        return {};
    }
  }

  // The two versions a conflict record names stay readable for its resolve.
  EngineResult<void> mark_conflict_versions(const FileRecord& rec) {
    Bytes text;
    for (const Bytes& c : rec.chunk_hashes) {
      std::optional<Bytes> data = FENNDB_TRY(engine_.read_chunk_verified(c));
      if (!data) return {};
      text.insert(text.end(), data->begin(), data->end());
    }
    // The final false turns parse exceptions off; bad text gives a discarded value instead.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return {};
    auto record = conflict_record_from_json(value);
    if (!record.ok()) return {};  // a malformed record is skipped by the store too
    for (const ConflictVersionInfo* v : {&record->winner, &record->loser}) {
      Bytes key;
      // The hash comes from JSON text, so a string that is not hex or has the wrong length is
      // passed over. A good one marks the version's record, its chunks and its content copy.
      if (from_hex(v->hash, key) && key.size() == hash_len_) FENNDB_TRY(mark_file_by_key(key));
    }
    return {};
  }

  StorageEngine& engine_;
  const std::atomic<bool>* stop_;
  const size_t hash_len_;
  std::unordered_map<std::string, KvEntry> records_;
  std::vector<KvEntry> pending_;
  std::vector<Bytes> snapshot_roots_;
  // May hold keys without a record; run filters them.
  std::unordered_set<std::string> marked_;
  // Directory key followed by path, as walk_directory builds it.
  std::unordered_set<std::string> visited_;
};

}  // namespace

// Each call makes a fresh Marker, so nothing carries over between passes.
EngineResult<LiveSet> mark_live_entries(StorageEngine& engine, const std::atomic<bool>* stop) {
  return Marker(engine, stop).run();
}

}  // namespace fenndb::engine
