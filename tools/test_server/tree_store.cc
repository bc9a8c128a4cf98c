/*
 * Keeps a tree of files, symlinks and directories in a storage engine and carries out uploads,
 * commits, moves, restores and diffs on it. Content arrives first as chunks named by their hash; a
 * commit then joins chunks into file records, and Writer stores the records, the rewritten
 * directories and the new head in one transaction. Copying, moving and restoring files go through
 * store_record, which reuses stored chunk hashes instead of content. A diff compares two roots by
 * hash and opens just the directories that differ. File versions and deletions are noted beside
 * the engine in two containers guarded by mu_, which restore reads back.
 */
#include "test_server/tree_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "engine/binary_utils.h"
#include "engine/content_type.h"
#include "engine/dir_resolve.h"
#include "engine/directory_content.h"
#include "engine/directory_listing.h"
#include "engine/directory_ops.h"
#include "engine/engine_delete.h"
#include "engine/entry_keys.h"
#include "engine/file_header.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/log_entry.h"
#include "engine/path_utils.h"
#include "engine/recursive_listing.h"
#include "engine/snapshot_ops.h"
#include "engine/symlink_record.h"
#include "platform/blake3.h"

namespace fenndb::test_server {
namespace e = fenndb::engine;

namespace {

Bytes bytes_of(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Accepts exactly 64 hex digits and returns the 32 bytes they stand for; anything else becomes a
// 400, so callers can use the result as a key without checking its length.
HttpResult<Bytes> parse_hash(std::string_view hex) {
  Bytes out;
  if (hex.size() != 64 || !from_hex(hex, out) || out.size() != 32) {
    return HttpError{400, fmt::format("invalid hash: {}", hex)};
  }
  return out;
}

// Turns an engine result into an HTTP one, so that an engine error can leave a method that returns
// HttpResult with a fitting status.
template <class T>
HttpResult<T> lift(e::EngineResult<T> r) {
  if (!r.ok()) return http_error_of(r.error());
  return std::move(r).value();
}
HttpResult<void> lift(e::EngineResult<void> r) {
  if (!r.ok()) return http_error_of(r.error());
  return {};
}

// For engine calls inside methods that return HttpResult. Calls that already fail with the
// enclosing function's own error type use FENNDB_TRY directly.
#define TS_TRY(expr) FENNDB_TRY(lift(expr))

// Low byte first, 16 bits wide: 258 is written as 02 01.
void put_u16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
}
// The cast to unsigned makes the shifts plain bit moves for negative values too: -1 is written as
// eight ff bytes, low byte first.
void put_i64(Bytes& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>((u >> (8 * i)) & 0xff));
}

// The stored form of a link, as the engine's SymlinkRecord reader expects it.
Bytes encode_symlink(std::string_view path, std::string_view target, int64_t created,
                     int64_t updated) {
  // Each string follows its own 16-bit length, then come the two times. Path "/a" with target "b"
  // takes 2 + 2 + 2 + 1 + 8 + 8 = 23 bytes.
  Bytes out;
  put_u16(out, path.size());
  out.insert(out.end(), path.begin(), path.end());
  put_u16(out, target.size());
  out.insert(out.end(), target.begin(), target.end());
  put_i64(out, created);
  put_i64(out, updated);
  return out;
}

// The key a link's parent names it by: changes whenever the link does.
Bytes symlink_content_key(ByteView value) {
  // The value holds the path and both times as well as the target, so writing the same target
  // again at a later millisecond gives another key, and a diff reports the link as modified.
  return bytes_of(blake3({as_bytes(std::string_view("symlinkc:")), value}));
}

// The children of the directory content stored under `key`; none for a
// key with no content (the empty tree).
e::EngineResult<std::vector<e::ChildEntry>> children_of(e::StorageEngine& engine, ByteView key,
                                                        uint64_t& reads) {
  // Counted before the load, so a key without content counts as a read too. For a diff the sum
  // ends up in directories_read.
  ++reads;
  std::optional<e::StoredEntry> entry = FENNDB_TRY(e::load_dir_content(engine, key));
  if (!entry) return std::vector<e::ChildEntry>{};
  e::BTreeListing listing =
      FENNDB_TRY(e::read_dir_children(engine, entry->value, entry->header.entry_version, false));
  // A member of a local is not moved implicitly on return; without std::move the whole child list
  // would be copied.
  return std::move(listing.entries);
}

// The key is the hash a directory entry carries, not one derived from the path. Entries marked
// deleted are accepted because an older root or a snapshot may still name them.
e::EngineResult<e::FileRecord> record_by_key(e::StorageEngine& engine, ByteView key) {
  std::optional<e::StoredEntry> entry = FENNDB_TRY(engine.get_entry_including_deleted(key));
  if (!entry) return e::EngineError::not_found("file record " + to_hex(key));
  return e::decode_file_record(entry->value, engine.hash_len(), entry->header.entry_version);
}

// Takes the content key from a directory entry. Removing a link marks its path key deleted, not
// this one, so older trees can still resolve their links.
e::EngineResult<e::SymlinkRecord> symlink_by_key(e::StorageEngine& engine, ByteView key) {
  std::optional<e::StoredEntry> entry = FENNDB_TRY(engine.get_entry_including_deleted(key));
  if (!entry) return e::EngineError::not_found("symlink record " + to_hex(key));
  return e::decode_symlink_record(entry->value, entry->header.entry_version);
}

// A chunk's data without checking it against its name again, and without a
// copy: a view into `buf` when stored plain, else decoded into it.
e::EngineResult<std::optional<ByteView>> stored_chunk_view(e::StorageEngine& engine, ByteView key, Bytes& buf) {
  // The caller must treat the returned view as good only until `buf` is next used or destroyed. An
  // absent chunk is an empty optional, not an error.
  std::optional<e::EntryView> entry = FENNDB_TRY(engine.get_entry_view(key, buf));
  if (!entry) return std::optional<ByteView>();
  if (entry->header.entry_type == static_cast<uint8_t>(e::EntryType::Chunk) &&
      entry->header.compression == e::kCompressionNone)
    return std::optional<ByteView>(entry->value);
  // Decoding goes into a separate vector because entry->value may itself point into `buf`; `buf`
  // is replaced only once the decoded data is complete.
  Bytes data = FENNDB_TRY(e::chunk_data_from_entry(key, entry->header, entry->value));
  buf = std::move(data);
  return std::optional<ByteView>(ByteView(buf));
}

// ChildEntry and ListingEntry carry their type as a raw byte, so the enum values are cast once
// here for the comparisons below.
constexpr uint8_t kFileType = static_cast<uint8_t>(e::EntryType::FileRecord);
constexpr uint8_t kDirType = static_cast<uint8_t>(e::EntryType::DirectoryIndex);
constexpr uint8_t kLinkType = static_cast<uint8_t>(e::EntryType::Symlink);

std::vector<std::string> hex_list(const std::vector<Bytes>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const Bytes& k : keys) out.push_back(to_hex(k));
  return out;
}

// The reported hash is that of the file's content, not the record key its directory links it by.
records::RemoteSyncFileEntry file_entry(std::string path, const e::FileRecord& r) {
  records::RemoteSyncFileEntry f;
  f.path = std::move(path);
  f.hash = to_hex(r.content_hash);
  f.size = r.size;
  f.content_type = r.content_type;
  f.chunk_hashes = hex_list(r.chunk_hashes);
  return f;
}

// The walk of two hash-linked trees. Equal child hashes are equal
// subtrees (a directory's hash is its content key, a file's names its path,
// type and chunks), so they are never opened.
class TreeDiff {
 public:
  explicit TreeDiff(e::StorageEngine& engine) : engine_(engine) {}

  // A missing key stands for a side that does not exist, so the same walk reports a whole subtree
  // as added or as deleted. With old children {a, b} and new children {b, c}, where b has another
  // hash, it reports c added, b modified or descended into, and then a deleted.
  e::EngineResult<void> dirs(const std::string& path, std::optional<Bytes> old_key,
                             std::optional<Bytes> new_key) {
    if (old_key && new_key && *old_key == *new_key) return {};
    std::map<std::string, e::ChildEntry> old_children;
    std::map<std::string, e::ChildEntry> new_children;
    if (old_key) {
      // Keyed by name so that both sides can be matched by lookup; the maps also make changes
      // within one directory come out in name order.
      for (auto& c : FENNDB_TRY(children_of(engine_, *old_key, reads))) old_children[c.name] = c;
    }
    if (new_key) {
      for (auto& c : FENNDB_TRY(children_of(engine_, *new_key, reads))) new_children[c.name] = c;
    }
    for (auto& [name, n] : new_children) {
      auto it = old_children.find(name);
      const std::string child = join_path(path, name);
      if (it == old_children.end()) {
        FENNDB_TRY(added(child, n));
        continue;
      }
      const e::ChildEntry& o = it->second;
      // The type is compared along with the hash, so an entry counts as unchanged only if both
      // agree.
      if (o.hash == n.hash && o.entry_type == n.entry_type) continue;
      if (o.entry_type == kDirType && n.entry_type == kDirType) {
        FENNDB_TRY(dirs(child, o.hash, n.hash));
      } else if (o.entry_type == kFileType && n.entry_type == kFileType) {
        e::FileRecord r = FENNDB_TRY(record_by_key(engine_, n.hash));
        out.changes.files_modified.push_back(file_entry(child, r));
      } else if (o.entry_type == kLinkType && n.entry_type == kLinkType) {
        e::SymlinkRecord s = FENNDB_TRY(symlink_by_key(engine_, n.hash));
        out.changes.symlinks_modified.push_back({child, to_hex(n.hash), s.target});
      } else {
        // The kind changed, so the old entry is reported as deleted and the new one as added. A
        // directory replaced by a file of the same name yields a deletion for each file and link
        // below it, then one added file.
        FENNDB_TRY(removed(child, o));
        FENNDB_TRY(added(child, n));
      }
    }
    // Names present on both sides were settled above; what is left here exists only on the old
    // side.
    for (auto& [name, o] : old_children) {
      if (!new_children.contains(name)) FENNDB_TRY(removed(join_path(path, name), o));
    }
    return {};
  }

  // Both fields accumulate over the whole recursion and are taken by the caller afterwards, so one
  // TreeDiff serves one walk.
  records::RemoteSyncDiffResponse out;
  uint64_t reads = 0;

 private:
  // A directory is not reported itself, only the files and links found below it; a new empty
  // directory therefore adds nothing to the response.
  e::EngineResult<void> added(const std::string& path, const e::ChildEntry& c) {
    if (c.entry_type == kDirType) return dirs(path, std::nullopt, c.hash);
    if (c.entry_type == kFileType) {
      e::FileRecord r = FENNDB_TRY(record_by_key(engine_, c.hash));
      out.changes.files_added.push_back(file_entry(path, r));
    } else if (c.entry_type == kLinkType) {
      e::SymlinkRecord s = FENNDB_TRY(symlink_by_key(engine_, c.hash));
      out.changes.symlinks_added.push_back({path, to_hex(c.hash), s.target});
    }
    return {};
  }
  // A deletion is reported by path alone, so no file or link record is loaded. Removed directories
  // still have to be opened to name what was in them.
  e::EngineResult<void> removed(const std::string& path, const e::ChildEntry& c) {
    if (c.entry_type == kDirType) return dirs(path, c.hash, std::nullopt);
    if (c.entry_type == kFileType) out.changes.files_deleted.push_back({path});
    if (c.entry_type == kLinkType) out.changes.symlinks_deleted.push_back({path});
    return {};
  }

  e::StorageEngine& engine_;
};

// `size` is the length of the link's target. A removal passes an empty key, since there is no new
// content to name.
e::EntryEventRecord link_event_record(std::string path, const Bytes& key, size_t size,
                                      int64_t created, int64_t updated) {
  e::EntryEventRecord r;
  r.path = std::move(path);
  r.entry_type = "symlink";
  r.size = size;
  r.hash = to_hex(key);
  r.created_at = created;
  r.updated_at = updated;
  return r;
}

// What the earlier files of one commit make of the tree: the directories
// are written only at its end, so a file in the way of a directory (or one
// under a file) of the same commit is refused here, as a climb per file
// would have refused it.
class BatchShape {
 public:
  // Catches both orders of a clash. "/a/b" then "/a" fails because "/a" was noted as a directory;
  // "/a" then "/a/b" fails because the climb meets "/a" among the files. The same path given twice
  // passes, as Writer handles that case itself.
  e::EngineResult<void> check(const std::string& path) {
    if (dirs_.contains(path)) {
      return e::EngineError::already_exists(fmt::format("A directory exists at path: {}", path));
    }
    for (auto up = e::parent_path(path); up && *up != "/"; up = e::parent_path(*up)) {
      if (files_.contains(*up)) {
        return e::EngineError::already_exists(fmt::format("Parent path is a file: {}", *up));
      }
    }
    files_.insert(path);
    // Stops at the first directory already known, because its ancestors were added with it. After
    // "/x/y/z" the set holds "/x/y" and "/x"; for "/x/y/w" the insert of "/x/y" fails and the
    // climb ends at once.
    for (auto up = e::parent_path(path); up && *up != "/" && dirs_.insert(*up).second;
         up = e::parent_path(*up)) {
    }
    return {};
  }

 private:
  std::set<std::string> files_;
  std::set<std::string> dirs_;
};

// Every directory the files touch rewritten once, then the head: a commit
// of n files into one folder costs one rewrite of it, not n.
e::EngineResult<void> update_directories(e::StorageEngine& engine,
                                         const std::vector<e::FileUpsert>& files) {
  // Deepest first, so a directory's new content key is settled before its parent is rewritten. For
  // "/a/b/f" and "/a/g", "/a/b" goes first and adds its entry to the pending children of "/a";
  // then "/a" is rewritten once with both b and g, and the root last.
  std::map<std::string, std::vector<e::ChildEntry>, e::DeepestFirst> dirs;
  for (const e::FileUpsert& f : files) dirs[e::parent_path(f.path).value_or("/")].push_back(f.child);
  std::vector<e::BatchEntry> batch;
  std::optional<Bytes> head;
  while (!dirs.empty()) {
    // The node is taken out of the map before its parent is added to it. `dir` refers to the key
    // inside `node`, so it stays valid to the end of this round.
    auto node = dirs.extract(dirs.begin());
    const std::string& dir = node.key();
    e::DirectoryUpdate update =
        FENNDB_TRY(e::put_children(engine, dir, std::move(node.mapped()), batch));
    // The root has no parent to be linked in; its content key becomes the new head instead.
    if (dir == "/") {
      head = std::move(update.content_key);
    } else if (e::linked_in_parent(dir)) {
      dirs[e::parent_path(dir).value_or("/")].push_back(
          e::directory_child_entry(e::file_name(dir).value_or(""), std::move(update.content_key),
                                   update.content.size(), e::unix_millis_now()));
    }
  }
  // The directory contents and the head that refers to them are handed over together, so the head
  // is not moved ahead of what it names.
  if (head) {
    FENNDB_TRY(engine.flush_batch_and_update_head(std::move(batch), *head));
  } else if (!batch.empty()) {
    FENNDB_TRY(engine.flush_batch(std::move(batch)));
  }
  return {};
}

}  // namespace

// The three kinds a request can bring about get a 4xx status; any other engine failure is answered
// as 500.
HttpError http_error_of(const e::EngineError& err) {
  using K = e::EngineError::Kind;
  switch (err.kind()) {
    case K::NotFound:
      return HttpError{404, "not found: " + err.to_string()};
    case K::AlreadyExists:
      return HttpError{409, err.to_string()};
    case K::InvalidInput:
      return HttpError{400, err.to_string()};
    default:
      return HttpError{500, err.to_string()};
  }
}

// An empty directory counts as the root, and the root adds no second slash: "/" and "a" give "/a",
// "/a" and "b" give "/a/b".
std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

TreeStore::TreeStore(std::shared_ptr<e::StorageEngine> engine, e::EventSink sink)
    : engine_(std::move(engine)), context_{"test-server", std::nullopt, std::move(sink)} {}

HttpResult<bool> TreeStore::has_chunk(std::string_view hex) {
  Bytes key = FENNDB_TRY(parse_hash(hex));
  return lift(engine_->has_entry(key));
}

// Returns true if the chunk was stored now and false if it was already there. The body is checked
// against its name before that lookup, so a wrong body is refused even under a known name.
HttpResult<bool> TreeStore::put_chunk(std::string_view hex, std::string_view data,
                                      size_t max_size) {
  Bytes key = FENNDB_TRY(parse_hash(hex));
  if (data.size() > max_size) {
    return HttpError{413, fmt::format("chunk of {} bytes exceeds chunk_size {}", data.size(),
                                      max_size)};
  }
  // The check below computes chunk names with BLAKE3, so an engine set to another algorithm cannot
  // take chunks this way.
  if (engine_->hash_algorithm() != static_cast<uint16_t>(e::HashAlgorithm::Blake3_256)) {
    return http_error_of(e::EngineError::invalid_hash_algorithm(engine_->hash_algorithm()));
  }
  // The chunk's name, then the log entry's own hash while the body is still
  // in cache, both outside the writer lock so that concurrent uploads hash
  // side by side.
  const ByteView body = as_bytes(data);
  const Hash32 actual = blake3({as_bytes(kChunkHashPrefix), body});
  if (!std::equal(actual.begin(), actual.end(), key.begin(), key.end())) {
    return HttpError{400, fmt::format("chunk hash mismatch: expected {}, got {}", hex,
                                      to_hex(ByteView(actual)))};
  }
  if (TS_TRY(engine_->has_entry(key))) return false;
  const uint8_t type = static_cast<uint8_t>(e::EntryType::Chunk);
  e::EntryWrite write;
  write.key = key;
  write.value = body;
  // The entry's own hash covers the type byte, the key and the body, unlike the chunk's name,
  // which covers the prefix and the body.
  write.hash = blake3({ByteView(&type, 1), ByteView(key), body});
  TS_TRY(engine_->store_entries(std::span(&write, 1)));
  auto counters = engine_->counters();
  // Reached only when the chunk was not there before, so a repeated upload does not raise the
  // counters.
  counters->add(e::Counter::kChunks, 1);
  counters->add(e::Counter::kChunkBytes, data.size());
  return true;
}

// The view may point into the caller's `buf`, which must stay untouched until the data has been
// sent. An unknown chunk gives an empty optional, a malformed name a 400.
HttpResult<std::optional<ByteView>> TreeStore::read_chunk_for_pull(std::string_view hex, Bytes& buf) {
  Bytes key = FENNDB_TRY(parse_hash(hex));
  return lift(stored_chunk_view(*engine_, key, buf));
}

HttpResult<std::string> TreeStore::head_hex() { return to_hex(TS_TRY(engine_->head_hash())); }

// Several files written in one transaction, one event for all of them.
struct TreeStore::Writer {
  // Returns one record per write, in the order given. Links in the way go first, then the paths
  // are checked, then records, directories and head are written, and history and the event follow
  // last.
  static HttpResult<std::vector<e::FileRecord>> write(TreeStore& store,
                                                      std::vector<e::FileWrite> writes) {
    e::StorageEngine& engine = *store.engine_;
    for (const e::FileWrite& w : writes) {
      // A link in the way is replaced by the file.
      auto link = e::get_symlink(engine, w.path);
      // remove() opens a transaction and emits a deletion event of its own, so it runs before the
      // head lock and this commit's transaction.
      if (link.ok() && *link) FENNDB_TRY(store.remove(w.path));
    }
    // Every path is checked under the head lock before a transaction opens:
    // a refused commit opens none, so that no chunk another connection
    // stores meanwhile joins a transaction that is then abandoned, and goes
    // with it.
    e::HeadGuard head = TS_TRY(engine.lock_head());
    // These are views into the paths of `writes`, whose strings are moved away later. After the
    // check only their number is used.
    std::set<std::string_view> paths;
    auto check = [&]() -> e::EngineResult<void> {
      std::set<std::string, std::less<>> cleared;
      BatchShape shape;
      for (const e::FileWrite& w : writes) {
        FENNDB_TRY(shape.check(w.path));
        FENNDB_TRY(e::check_file_target(engine, w.path, &cleared));
        paths.insert(w.path);
      }
      return {};
    };
    TS_TRY(check());
    auto work = [&]() -> e::EngineResult<std::vector<e::FileUpsert>> {
      std::vector<e::FileUpsert> done;
      done.reserve(writes.size());
      // Fewer distinct paths than writes means that a path repeats: "/a", "/b", "/a" makes 2
      // against 3 and takes the branch that goes one by one.
      if (paths.size() == writes.size()) {
        // The records built first, then written under one hold of the locks.
        std::vector<e::PreparedUpsert> prepared;
        prepared.reserve(writes.size());
        for (e::FileWrite& w : writes) {
          prepared.push_back(FENNDB_TRY(e::prepare_file_upsert(engine, std::move(w))));
        }
        std::vector<e::EntryWrite> entries;
        entries.reserve(3 * prepared.size());
        for (const e::PreparedUpsert& p : prepared) e::add_record_writes(p.entries, entries);
        FENNDB_TRY(engine.store_entries(entries));
        // The upserts are moved out only after store_entries has returned, because the entries
        // were built from `prepared`.
        for (e::PreparedUpsert& p : prepared) done.push_back(std::move(p.upsert));
      } else {
        // A path given twice: each record is built on the one before it.
        for (e::FileWrite& w : writes) {
          done.push_back(FENNDB_TRY(e::upsert_file_record(engine, std::move(w))));
        }
      }
      for (const e::FileUpsert& up : done) e::count_file_store(*engine.counters(), up);
      // Runs inside the same transaction as the records, so the new head and the files it leads to
      // are written together.
      FENNDB_TRY(update_directories(engine, done));
      return done;
    };
    e::TransactionGuard tx = TS_TRY(engine.begin_transaction());
    // work() runs while the transaction is open, and its result, failure included, is passed on to
    // end_tree_write. A failure returns here, before any history or event is made.
    std::vector<e::FileUpsert> done = TS_TRY(e::end_tree_write(tx, work()));
    std::vector<e::EntryEventRecord> payloads;
    std::vector<e::FileRecord> out;
    for (e::FileUpsert& up : done) {
      // The event and the history entry are taken from the record before it is moved into the
      // result.
      payloads.push_back(e::file_event_record(up.record));
      store.remember_version(up.record);
      out.push_back(std::move(up.record));
    }
    if (!payloads.empty()) {
      e::emit_event(store.context_, e::kEntriesCreated, e::entries_payload(payloads));
    }
    return out;
  }
};

// Builds all the writes before anything is written. Unknown chunks are gathered across the files
// so that one reply names them all; a malformed path, hash or size ends the commit at once.
HttpResult<std::vector<e::FileRecord>> TreeStore::commit(const std::vector<CommitFile>& files) {
  std::vector<e::FileWrite> writes;
  std::vector<std::string> missing;
  Bytes chunk_buf;
  for (const CommitFile& f : files) {
    e::FileWrite w;
    w.path = e::normalize_path(f.path);
    if (auto ok = e::check_store_input(w.path, f.content_type); !ok.ok()) {
      return http_error_of(ok.error());
    }
    Blake3 hasher;
    uint64_t size = 0;
    std::optional<Bytes> first;
    for (const std::string& hex : f.chunks) {
      Bytes key = FENNDB_TRY(parse_hash(hex));
      // Every chunk was checked against its name when it was stored: only
      // the content hash needs its bytes here, read into one reused buffer.
      std::optional<ByteView> data = TS_TRY(stored_chunk_view(*engine_, key, chunk_buf));
      if (!data) {
        missing.push_back(hex);
        continue;
      }
      // The content hash runs over the chunk bytes in order, so it does not depend on where the
      // cuts are: chunks "ab" and "c" hash like a single "abc".
      hasher.update(*data);
      size += data->size();
      // Copied because the next chunk reuses chunk_buf; the type detection after the loop needs
      // the first chunk's bytes.
      if (!first) first = Bytes(data->begin(), data->end());
      w.chunk_hashes.push_back(std::move(key));
    }
    // Once a chunk is missing the commit cannot succeed, so this file and those after it are only
    // searched for more missing chunks; their size and hash are not compared.
    if (!missing.empty()) continue;
    w.content_hash = bytes_of(hasher.finalize());
    if (f.size && *f.size != size) {
      return HttpError{400, fmt::format("size mismatch for {}: declared {}, chunks hold {}",
                                        f.path, *f.size, size)};
    }
    if (f.content_hash && *f.content_hash != to_hex(w.content_hash)) {
      return HttpError{400, fmt::format("content hash mismatch for {}: declared {}, chunks give {}",
                                        f.path, *f.content_hash, to_hex(w.content_hash))};
    }
    std::optional<std::string_view> given;
    if (f.content_type) given = *f.content_type;
    // A file without chunks is allowed: it has size 0, the hash of no bytes, and an empty view to
    // detect its type from.
    w.content_type = e::detect_content_type(first ? ByteView(*first) : ByteView(), given);
    w.size = size;
    w.keep_created_at = true;
    w.is_system = e::is_system_path(w.path);
    writes.push_back(std::move(w));
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    return HttpError{400, "unknown chunks: " + list};
  }
  return Writer::write(*this, std::move(writes));
}

// Writes a record over chunks that are already stored. Neither chunks, size nor hash are checked
// against each other here, so callers pass values taken from an existing record or version.
HttpResult<e::FileRecord> TreeStore::store_record(std::string path, std::vector<Bytes> chunks,
                                                  uint64_t size, Bytes content_hash,
                                                  std::optional<std::string> content_type) {
  e::FileWrite w;
  w.path = e::normalize_path(path);
  if (auto ok = e::check_store_input(w.path, content_type); !ok.ok()) {
    return http_error_of(ok.error());
  }
  w.chunk_hashes = std::move(chunks);
  w.size = size;
  w.content_hash = std::move(content_hash);
  w.content_type = std::move(content_type);
  w.keep_created_at = true;
  w.is_system = e::is_system_path(w.path);
  std::vector<e::FileWrite> writes;
  writes.push_back(std::move(w));
  std::vector<e::FileRecord> out = FENNDB_TRY(Writer::write(*this, std::move(writes)));
  // One write went in, so a successful result holds exactly one record.
  return std::move(out.front());
}

HttpResult<e::FileRecord> TreeStore::put_file(std::string_view path, std::string_view data,
                                              std::optional<std::string_view> content_type) {
  const std::string normal = e::normalize_path(path);
  // A link at the path is removed first, so that the file takes its place, as in a commit.
  if (lookup(normal).kind == PathInfo::Kind::kSymlink) FENNDB_TRY(remove(normal));
  e::FileRecord r = TS_TRY(e::store_file(*engine_, context_, normal, as_bytes(data), content_type));
  // This path does not go through Writer, so the version has to be noted here.
  remember_version(r);
  return r;
}

// Creates or replaces a link. A directory at the path is refused with 409, a file there is removed
// first, and the target is stored as given, without looking at what it points to.
HttpResult<void> TreeStore::put_symlink(std::string_view path, std::string_view target) {
  const std::string normal = e::normalize_path(path);
  if (normal == "/") return HttpError{400, "cannot create a link at the root"};
  TS_TRY(e::check_store_input(normal, std::nullopt));
  PathInfo here = lookup(normal);
  if (here.kind == PathInfo::Kind::kDirectory) {
    return HttpError{409, fmt::format("a directory exists at path: {}", normal)};
  }
  if (here.kind == PathInfo::Kind::kFile) FENNDB_TRY(remove(normal));
  const int64_t now = e::unix_millis_now();
  // Replacing a link keeps its creation time; a new link, or one that takes a file's place, starts
  // with the current time.
  const int64_t created = here.kind == PathInfo::Kind::kSymlink ? here.created_at : now;
  const Bytes value = encode_symlink(normal, target, created, now);
  const Bytes content_key = symlink_content_key(value);
  e::ChildEntry child;
  // The parent names the link by its content key, so changing the link changes the hash of each
  // directory above it, which is what lets a diff find it.
  child.hash = content_key;
  child.name = e::file_name(normal).value_or("");
  child.size = target.size();
  child.created_at = created;
  child.updated_at = now;
  child.virtual_time = static_cast<uint64_t>(now);
  child.entry_type = kLinkType;
  // Nothing may sit under a link, and no file may be its ancestor: checked
  // before the transaction opens, as a commit checks its paths.
  e::HeadGuard head = TS_TRY(engine_->lock_head());
  auto check = [&]() -> e::EngineResult<void> {
    std::optional<std::string> up = e::parent_path(normal);
    // For "/a/b/c" this asks whether a file is stored at "/a/b" and then at "/a". The root is left
    // out, as it cannot be a file.
    while (up && *up != "/") {
      const Hash32 fk = FENNDB_TRY(e::file_key(*up, engine_->hash_algorithm()));
      if (FENNDB_TRY(engine_->has_entry(fk))) {
        return e::EngineError::already_exists("Parent path is a file: " + *up);
      }
      up = e::parent_path(*up);
    }
    return {};
  };
  TS_TRY(check());
  auto work = [&]() -> e::EngineResult<void> {
    const Hash32 key = FENNDB_TRY(e::symlink_key(normal, engine_->hash_algorithm()));
    // Stored twice with the same value: under the path key, by which the link is looked up and
    // removed, and under the content key, by which directories, diffs and snapshots reach it.
    FENNDB_TRY(engine_->store_entry(e::EntryType::Symlink, key, value));
    FENNDB_TRY(engine_->store_entry(e::EntryType::Symlink, content_key, value));
    return e::update_parent_directories(*engine_, normal, child);
  };
  e::TransactionGuard tx = TS_TRY(engine_->begin_transaction());
  TS_TRY(e::end_tree_write(tx, work()));
  // Built after the transaction has ended well, so a link that failed to be written sends no
  // event.
  e::EntryEventRecord rec = link_event_record(normal, content_key, target.size(), created, now);
  e::emit_event(context_, e::kEntriesCreated, e::entries_payload(std::span(&rec, 1)));
  return {};
}

// Tries file, then link, then directory. An error at one step counts as not being of that kind and
// the next is tried, so kNone means that nothing readable was found.
PathInfo TreeStore::lookup(std::string_view path) {
  PathInfo info;
  const std::string normal = e::normalize_path(path);
  if (normal == "/") {
    info.kind = PathInfo::Kind::kDirectory;
    return info;
  }
  auto fk = e::file_key(normal, engine_->hash_algorithm());
  if (fk.ok()) {
    auto entry = engine_->get_entry(*fk);
    if (entry.ok() && *entry) {
      auto rec = e::decode_file_record((*entry)->value, engine_->hash_len(),
                                       (*entry)->header.entry_version);
      if (rec.ok()) {
        info.kind = PathInfo::Kind::kFile;
        info.file = std::move(rec).value();
        return info;
      }
    }
  }
  auto link = e::get_symlink(*engine_, normal);
  if (link.ok() && *link) {
    info.kind = PathInfo::Kind::kSymlink;
    info.target = (*link)->target;
    info.created_at = (*link)->created_at;
    info.updated_at = (*link)->updated_at;
    return info;
  }
  // Listed only to learn whether the directory exists; the children themselves are dropped.
  auto listed = e::list_directory(*engine_, normal);
  if (listed.ok()) info.kind = PathInfo::Kind::kDirectory;
  return info;
}

HttpResult<std::vector<records::RemoteEntry>> TreeStore::list(std::string_view path) {
  const std::string normal = e::normalize_path(path);
  std::vector<e::ChildEntry> children = TS_TRY(e::list_directory(*engine_, normal));
  std::vector<records::RemoteEntry> out;
  out.reserve(children.size());
  for (const e::ChildEntry& c : children) {
    records::RemoteEntry r;
    r.name = c.name;
    r.entry_type = c.entry_type;
    r.size = c.size;
    r.created_at = c.created_at;
    r.updated_at = c.updated_at;
    r.path = e::child_path(normal, c.name);
    r.effective_permissions = "rw";
    if (c.entry_type == kFileType) {
      r.content_type = c.content_type;
      // The child entry holds the record's key, so the record is loaded to report the content
      // hash. If it cannot be read, the entry is still listed, with its hash left unset.
      auto rec = record_by_key(*engine_, c.hash);
      if (rec.ok()) r.hash = to_hex(rec->content_hash);
    } else if (c.entry_type == kLinkType) {
      r.hash = to_hex(c.hash);
      auto link = symlink_by_key(*engine_, c.hash);
      if (link.ok()) r.target = link->target;
    } else {
      // For directories, as for links, the reported hash is the one the tree itself links by.
      r.hash = to_hex(c.hash);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Listing entries are turned into full records by looking each path up again; a file that is gone
// by then is left out.
HttpResult<std::vector<e::FileRecord>> TreeStore::files_under(std::string_view path) {
  std::vector<e::ListingEntry> all = TS_TRY(
      e::list_directory_recursive(*engine_, path, e::kUnlimitedDepth, std::nullopt, std::nullopt));
  std::vector<e::FileRecord> out;
  for (const e::ListingEntry& l : all) {
    if (l.entry_type != kFileType) continue;
    PathInfo info = lookup(l.path);
    if (info.kind == PathInfo::Kind::kFile) out.push_back(std::move(info.file));
  }
  return out;
}

// Returns how many files and links were removed; folders are not counted. The lookup comes first
// because history and event need details that the removal takes away.
HttpResult<uint64_t> TreeStore::remove(std::string_view path) {
  const std::string normal = e::normalize_path(path);
  PathInfo info = lookup(normal);
  switch (info.kind) {
    case PathInfo::Kind::kNone:
      return HttpError{404, fmt::format("not found: {}", normal)};
    case PathInfo::Kind::kFile: {
      TS_TRY(e::delete_path(*engine_, context_, normal));
      // Noted only after the deletion succeeded, from the record read beforehand, so that restore
      // can bring the file back.
      remember_deleted(info.file);
      return uint64_t{1};
    }
    case PathInfo::Kind::kSymlink: {
      auto work = [&]() -> e::EngineResult<void> {
        const Hash32 key = FENNDB_TRY(e::symlink_key(normal, engine_->hash_algorithm()));
        // Only the path key is marked. The entry under the content key stays, so older roots still
        // resolve this link.
        FENNDB_TRY(engine_->mark_entry_deleted(key));
        return e::remove_from_parent_directory(*engine_, normal);
      };
      e::TransactionGuard tx = TS_TRY(engine_->begin_transaction());
      TS_TRY(e::end_tree_write(tx, work()));
      e::EntryEventRecord rec =
          link_event_record(normal, {}, info.target.size(), info.created_at, info.updated_at);
      e::emit_event(context_, e::kEntriesDeleted, e::entries_payload(std::span(&rec, 1)));
      return uint64_t{1};
    }
    case PathInfo::Kind::kDirectory: {
      // The full list is taken before the first removal, so the walk is not disturbed by the
      // changes it leads to.
      std::vector<e::ListingEntry> all = TS_TRY(e::list_directory_recursive(
          *engine_, normal, e::kUnlimitedDepth, std::nullopt, std::nullopt));
      uint64_t n = 0;
      for (const e::ListingEntry& l : all) {
        // Only files and links are passed on, so the recursion is one level deep; each has its own
        // transaction and event.
        if (l.entry_type == kFileType || l.entry_type == kLinkType) n += FENNDB_TRY(remove(l.path));
      }
      // The root has no parent directory to be taken out of, so it stays.
      if (normal != "/") FENNDB_TRY(remove_folders(normal));
      return n;
    }
  }
  return uint64_t{0};
}

// The folder and every folder below it leave the tree, so that a file can
// take the folder's path; a later file below the path makes them anew.
HttpResult<void> TreeStore::remove_folders(const std::string& top) {
  // The list grows while it is walked, parents before children: "/a" leads to "/a/b", then
  // "/a/b/c". The loop uses an index because push_back may move the elements and would invalidate
  // iterators.
  std::vector<std::string> folders{top};
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const e::ChildEntry& c : TS_TRY(e::list_directory(*engine_, folders[i]))) {
      if (c.entry_type == kDirType) folders.push_back(join_path(folders[i], c.name));
    }
  }
  auto work = [&]() -> e::EngineResult<void> {
    for (const std::string& f : folders) {
      const Hash32 key = FENNDB_TRY(e::dir_key(f, engine_->hash_algorithm()));
      // Some of these folders may have no entry under their path key; marking is limited to those
      // that do.
      if (FENNDB_TRY(engine_->has_entry(key))) FENNDB_TRY(engine_->mark_entry_deleted(key));
    }
    // Only the top folder is unlinked from its parent, since the folders below it are reached
    // through it.
    return e::remove_from_parent_directory(*engine_, top);
  };
  e::TransactionGuard tx = TS_TRY(engine_->begin_transaction());
  TS_TRY(e::end_tree_write(tx, work()));
  return {};
}

// A move is a write at the new path followed by a removal at the old one. For a file this reuses
// the chunks, adds a version to the destination's history and leaves a deletion entry for the
// source.
HttpResult<void> TreeStore::rename(std::string_view from, std::string_view to) {
  const std::string src = e::normalize_path(from);
  const std::string dst = e::normalize_path(to);
  if (src == dst) return {};
  PathInfo info = lookup(src);
  switch (info.kind) {
    case PathInfo::Kind::kNone:
      return HttpError{404, fmt::format("not found: {}", src)};
    case PathInfo::Kind::kFile:
      // The destination is written first, so if that is refused the source is still in place.
      FENNDB_TRY(store_record(dst, info.file.chunk_hashes, info.file.size, info.file.content_hash,
                              info.file.content_type));
      FENNDB_TRY(remove(src));
      return {};
    case PathInfo::Kind::kSymlink:
      FENNDB_TRY(put_symlink(dst, info.target));
      FENNDB_TRY(remove(src));
      return {};
    case PathInfo::Kind::kDirectory: {
      if (dst.starts_with(src + "/")) return HttpError{400, "cannot move a directory into itself"};
      std::vector<e::ListingEntry> all = TS_TRY(e::list_directory_recursive(
          *engine_, src, e::kUnlimitedDepth, std::nullopt, std::nullopt));
      for (const e::ListingEntry& l : all) {
        // Replaces the leading `src` by `dst`: moving "/a" to "/b" turns "/a/x/f" into "/b" +
        // "/x/f". Each listed entry is moved by its own call.
        FENNDB_TRY(rename(l.path, dst + l.path.substr(src.size())));
      }
      // Moved onto an ancestor, the files may have landed below `src`.
      const bool onto_ancestor = dst == "/" || src.starts_with(dst + "/");
      if (src != "/" && !onto_ancestor) FENNDB_TRY(remove_folders(src));
      return {};
    }
  }
  return {};
}

// Each source goes into the destination under its own last name. The result counts the files and
// links written, not the folders.
HttpResult<uint64_t> TreeStore::copy(const std::vector<std::string>& paths,
                                     std::string_view destination) {
  const std::string dest = e::normalize_path(destination);
  uint64_t n = 0;
  for (const std::string& p : paths) {
    const std::string src = e::normalize_path(p);
    const std::string base = join_path(dest, e::file_name(src).value_or(""));
    PathInfo info = lookup(src);
    if (info.kind == PathInfo::Kind::kNone) return HttpError{404, "not found: " + src};
    if (info.kind == PathInfo::Kind::kFile) {
      FENNDB_TRY(store_record(base, info.file.chunk_hashes, info.file.size, info.file.content_hash,
                              info.file.content_type));
      ++n;
    } else if (info.kind == PathInfo::Kind::kSymlink) {
      FENNDB_TRY(put_symlink(base, info.target));
      ++n;
    } else {
      for (const e::FileRecord& f : FENNDB_TRY(files_under(src))) {
        // Copying "/a/b" into "/d" makes the base "/d/b", so "/a/b/x/f" becomes "/d/b" + "/x/f".
        FENNDB_TRY(store_record(base + f.path.substr(src == "/" ? 0 : src.size()), f.chunk_hashes,
                                f.size, f.content_hash, f.content_type));
        ++n;
      }
    }
  }
  return n;
}

// Versions are appended, so a path's history runs from oldest to newest. The content hash serves
// as the version id, so writing the same bytes twice gives two entries with one id.
void TreeStore::remember_version(const e::FileRecord& r) {
  std::lock_guard lock(mu_);
  history_[r.path].push_back(
      FileVersion{to_hex(r.content_hash), r.size, r.content_type, r.chunk_hashes, r.updated_at});
}

void TreeStore::remember_deleted(const e::FileRecord& r) {
  std::lock_guard lock(mu_);
  deleted_.push_back(DeletedFile{
      r.path,
      FileVersion{to_hex(r.content_hash), r.size, r.content_type, r.chunk_hashes, r.updated_at},
      e::unix_millis_now()});
}

// Returns a copy, so the caller can go through it without holding mu_ while other connections add
// versions.
std::vector<FileVersion> TreeStore::history(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = history_.find(e::normalize_path(path));
  return it == history_.end() ? std::vector<FileVersion>{} : it->second;
}

std::vector<DeletedFile> TreeStore::deleted_under(std::string_view prefix) {
  const std::string p = e::normalize_path(prefix);
  std::lock_guard lock(mu_);
  std::vector<DeletedFile> out;
  for (const DeletedFile& d : deleted_) {
    // The slash keeps siblings out: "/a" matches "/a" and "/a/b" but not "/ab".
    if (p == "/" || d.path == p || d.path.starts_with(p + "/")) out.push_back(d);
  }
  return out;
}

// With a version id it searches the path's history; without one it takes the state the path had
// when it was last deleted. The restored file is written as a new version.
HttpResult<e::FileRecord> TreeStore::restore(std::string_view path,
                                             std::optional<std::string_view> version_id) {
  const std::string normal = e::normalize_path(path);
  std::optional<FileVersion> pick;
  {
    // The block frees mu_ before store_record is called, since that ends in remember_version,
    // which locks mu_ itself.
    std::lock_guard lock(mu_);
    if (version_id) {
      auto it = history_.find(normal);
      if (it != history_.end()) {
        for (const FileVersion& v : it->second) {
          // The search does not stop at a match, so of several versions with the same id the
          // newest is taken.
          if (v.version_id == *version_id) pick = v;
        }
      }
    } else {
      // Searched from the back, so a file deleted several times comes back as it was at its latest
      // deletion.
      for (auto it = deleted_.rbegin(); it != deleted_.rend(); ++it) {
        if (it->path == normal) {
          pick = it->last;
          break;
        }
      }
    }
  }
  if (!pick) return HttpError{404, fmt::format("no version to restore for {}", normal)};
  Bytes hash;
  // The id was made by to_hex from a content hash, so it converts back without a check.
  from_hex(pick->version_id, hash);
  return store_record(normal, pick->chunks, pick->size, hash, pick->content_type);
}

// Finds the path in the snapshot's tree and writes what is there into the live tree, returning the
// number of files and links. Live files that the snapshot lacks are left alone.
HttpResult<uint64_t> TreeStore::restore_from_snapshot(std::string_view name,
                                                      std::string_view path) {
  std::vector<e::SnapshotInfo> snaps = TS_TRY(e::list_snapshots(*engine_));
  auto it = std::find_if(snaps.begin(), snaps.end(),
                         [&](const e::SnapshotInfo& s) { return s.name == name; });
  if (it == snaps.end()) return HttpError{404, fmt::format("snapshot not found: {}", name)};
  const std::string normal = e::normalize_path(path);
  // Walk down from the snapshot's root to the path.
  uint64_t reads = 0;
  // Stands in for the root, which has no entry of its own in a parent. For path "/" the loop below
  // does not run and the whole snapshot is restored.
  e::ChildEntry at;
  at.entry_type = kDirType;
  at.hash = it->root_hash;
  std::string walked = "/";
  std::string_view rest = normal;
  while (!rest.empty() && rest != "/") {
    // `rest` starts with a slash in each round: "/a/b" gives the segment "a" and leaves "/b",
    // which gives "b" and leaves nothing.
    rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string segment(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Checked before the children are read, so a path that leads through a file or a link is
    // answered with 404.
    if (at.entry_type != kDirType) return HttpError{404, "not in snapshot: " + normal};
    std::vector<e::ChildEntry> children = TS_TRY(children_of(*engine_, at.hash, reads));
    auto c = std::find_if(children.begin(), children.end(),
                          [&](const e::ChildEntry& x) { return x.name == segment; });
    if (c == children.end()) return HttpError{404, "not in snapshot: " + normal};
    // Copied, because `children` ends with this round.
    at = *c;
    walked = join_path(walked, segment);
  }
  uint64_t n = 0;
  // A std::function, because the lambda calls itself by name for the children of a directory.
  std::function<HttpResult<void>(const std::string&, const e::ChildEntry&)> put =
      [&](const std::string& p, const e::ChildEntry& c) -> HttpResult<void> {
    if (c.entry_type == kFileType) {
      e::FileRecord r = TS_TRY(record_by_key(*engine_, c.hash));
      FENNDB_TRY(store_record(p, r.chunk_hashes, r.size, r.content_hash, r.content_type));
      ++n;
    } else if (c.entry_type == kLinkType) {
      e::SymlinkRecord s = TS_TRY(symlink_by_key(*engine_, c.hash));
      FENNDB_TRY(put_symlink(p, s.target));
      ++n;
    } else if (c.entry_type == kDirType) {
      // Folders are not written themselves; they appear through the files and links put below
      // them, so an empty folder is not brought back.
      for (const e::ChildEntry& k : TS_TRY(children_of(*engine_, c.hash, reads))) {
        FENNDB_TRY(put(join_path(p, k.name), k));
      }
    }
    return {};
  };
  FENNDB_TRY(put(walked, at));
  return n;
}

HttpResult<DiffResult> TreeStore::diff(std::optional<std::string_view> since_hex) {
  // The head is read once and the walk starts from that value, so the changes and root_hash in the
  // reply describe the same root even if a write comes in meanwhile.
  const Bytes head = TS_TRY(engine_->head_hash());
  DiffResult result;
  result.response.root_hash = to_hex(head);
  std::optional<Bytes> since;
  if (since_hex && !since_hex->empty()) {
    Bytes b;
    // A `since` that is malformed, of the wrong length or the empty tree leaves the old side
    // absent, so the reply lists the whole current tree as added.
    if (from_hex(*since_hex, b) && b.size() == head.size() && !e::head_is_empty(b)) {
      since = std::move(b);
    }
  }
  if (since && *since == head) return result;  // nothing changed: no walk at all
  std::optional<Bytes> now;
  // An empty tree is passed as an absent side; with a `since` given, everything it held is then
  // reported as deleted.
  if (!e::head_is_empty(head)) now = head;
  TreeDiff walk(*engine_);
  TS_TRY(walk.dirs("/", since, now));
  // The walk's response replaces the one prepared above, so the root hash has to be carried over
  // first.
  walk.out.root_hash = result.response.root_hash;
  result.response = std::move(walk.out);
  result.directories_read = walk.reads;
  return result;
}

}  // namespace fenndb::test_server
