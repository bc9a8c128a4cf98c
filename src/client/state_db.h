// StateDb: the client's handle on its state database state.fenndb, and the
// generic document operations the identity, per-file metadata, checkpoints,
// migrations and activity code build on.
//
// Documents are JSON texts stored as engine files with content type
// "application/json", written under RequestContext::system. Keys are
// absolute engine paths (the engine drops empty segments).
//
// Opening (open_state_db): a missing file is created; a file the engine
// cannot read as a database (bad magic, corrupt structures, a patch export)
// is renamed to "{path}.corrupt.{unix seconds}" (never deleted or
// overwritten; a taken name gets ".1", ".2", ... after it) and replaced by a
// new database. A lock held by another process, a permission error or any
// other I/O failure is an error and leaves the file alone. A database whose
// directories cannot be initialised twice in a row is moved aside the same
// way. Initialisation stores the nine ".keep" documents that are missing and
// turns the engine's snapshot writes off.
//
// Reading never fails: an absent document reads as none; one that cannot be
// read or parsed reads as none with a warning and stays untouched.
//
// All messages go to the logger "fenndb_client_lib::state".
//
// Thread safety: a StateDb is a cheap copyable handle; copies share one
// engine and may be used from any thread at once (the engine guards its own
// structures). Every operation blocks on the engine: async code calls them
// on the blocking pool. A read-modify-write across two operations is not
// atomic; relationship_lock serialises writers of one relationship's
// metadata.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "client/client_error.h"
#include "engine/json_document_cache.h"
#include "engine/json_merge_patch.h"
#include "engine/storage_engine.h"
#include "records/json_form.h"
#include "records/record.h"
#include "records/state_records.h"

namespace fenndb::client {

// The merge mode and depth every client merge uses: key by key at the top
// level and one level down, deeper objects replaced whole.
inline constexpr uint32_t kStateMergeMode = 2;
inline constexpr uint32_t kStateMergeDepth = 2;

class StateDb {
 public:
  explicit StateDb(std::shared_ptr<engine::StorageEngine> engine);

  engine::StorageEngine& engine() const { return *shared_->engine; }
  const std::shared_ptr<engine::StorageEngine>& engine_handle() const { return shared_->engine; }

  // Serialises identity creation (one id even under concurrent first calls).
  std::mutex& identity_mutex() const { return shared_->identity_mutex; }
  // Counts the document writes (stores, merges, deletes) and the shutdown
  // made through this handle's functions, each counted once it has ended:
  // what was read at one count is still what the database holds while the
  // count stays.
  uint64_t doc_generation() const { return shared_->doc_generation.load(std::memory_order_acquire); }
  void note_doc_write() const { shared_->doc_generation.fetch_add(1, std::memory_order_acq_rel); }
  // The identity as last read or stored, with the generation it was read at
  // (client/identity.h); guarded by identity_cache_mutex.
  std::mutex& identity_cache_mutex() const { return shared_->identity_cache_mutex; }
  std::optional<std::pair<uint64_t, records::ClientIdentity>>& identity_cache() const {
    return shared_->identity_cache;
  }
  // The mutex of one relationship's per-file metadata writers. Lives as
  // long as the database handle.
  std::mutex& relationship_lock(std::string_view relationship_id) const;
  // The merged documents kept between merges (the buckets), so that a
  // merge does not read and parse them again; shared by the copies.
  engine::JsonDocumentCache& document_cache() const { return shared_->document_cache; }

 private:
  struct Shared {
    std::shared_ptr<engine::StorageEngine> engine;
    std::mutex identity_mutex;
    std::atomic<uint64_t> doc_generation{0};
    std::mutex identity_cache_mutex;
    std::optional<std::pair<uint64_t, records::ClientIdentity>> identity_cache;  // guarded by identity_cache_mutex
    engine::JsonDocumentCache document_cache;
    std::mutex locks_mutex;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> relationship_locks;  // guarded by locks_mutex
  };
  std::shared_ptr<Shared> shared_;
};

// Opens, creates or recovers the database at `path` and initialises it.
// Errors: Io for a parent folder that cannot be created; Configuration
// "failed to create state database at {path}: {engine}", "failed to open
// state database at {path}: {engine}" (locked, permission, I/O), "failed to
// back up corrupted database: {os}", "failed to recreate state database at
// {path}: {engine}", and the initialisation's errors after a recreation.
// `options` reach the engine unchanged (tests wrap its files).
ClientResult<StateDb> open_state_db(const std::filesystem::path& path,
                                    const engine::EngineOptions& options = {});

// The root, the nine initial directories and snapshot writes off. Errors:
// Configuration "failed to initialize state database root: {}"; Server
// "failed to store {key} in state database: {}"; Configuration "failed to
// disable snapshots for state database: {}".
ClientResult<void> init_state_db(const StateDb& db);

// Renames the file at `path` aside and creates a new database there.
ClientResult<std::shared_ptr<engine::StorageEngine>> backup_corrupt_db(
    const std::filesystem::path& path, const engine::EngineOptions& options = {});

// The initial directories, in the order init_state_db visits them.
std::span<const std::string_view> initial_state_dirs();

// --- Documents ---------------------------------------------------------------

// Whether a document or directory is at `key`. Server "failed to check
// existence of {key} in state database: {engine}".
ClientResult<bool> doc_exists(const StateDb& db, std::string_view key);

// The document's text, or none (absent, or unreadable: logged "failed to
// read {key} from state database: {engine}"). A failed existence test reads
// as none without a message.
std::optional<std::string> read_doc(const StateDb& db, std::string_view key);

// Stores `text` as the document at `key`. Server "failed to store {key} in
// state database: {engine}".
ClientResult<void> store_doc(const StateDb& db, std::string_view key, std::string_view text);

// Logs "corrupt JSON at {key}: {message}" (the parse failure of a document).
void warn_corrupt_doc(std::string_view key, std::string_view message);

// A document read as T with `reader`, or none (absent, unreadable or not a
// valid T, the last two logged).
template <class T, class Reader>
std::optional<T> get_json_doc_with(const StateDb& db, std::string_view key, Reader&& reader) {
  std::optional<std::string> text = read_doc(db, key);
  if (!text) return std::nullopt;
  auto parsed = reader(std::string_view(*text));
  if (!parsed.ok()) {
    warn_corrupt_doc(key, parsed.error().to_string());
    return std::nullopt;
  }
  return std::move(*parsed);
}

template <class T>
std::optional<T> get_json_doc(const StateDb& db, std::string_view key) {
  return get_json_doc_with<T>(db, key, [](std::string_view t) { return records::from_json<T>(t); });
}

// Stores a record in the pretty form (keys in declaration order).
template <class T>
ClientResult<void> store_json(const StateDb& db, std::string_view key, const T& record) {
  return store_doc(db, key, records::to_json(record, records::JsonStyle::kPretty));
}

// Stores a JSON value in the pretty form (object keys in ascending order).
ClientResult<void> store_json_value(const StateDb& db, std::string_view key,
                                    const records::JsonValue& value);

// The names of the entries directly in a directory, in the engine's order;
// empty (with the warning "failed to list {key} in state database: {}")
// when the directory cannot be listed.
std::vector<std::string> list_state_dir(const StateDb& db, std::string_view dir_key);

// Server "failed to delete {key} from state database: {engine}", also when
// nothing is stored at the key.
ClientResult<void> delete_doc(const StateDb& db, std::string_view key);

// Merges a JSON merge patch into the document at `key` (a missing document
// counts as {}). Server "failed to merge {key} in state database: {engine}",
// also for a stored document that is not JSON.
ClientResult<void> merge_json(const StateDb& db, std::string_view key, records::JsonValue patch,
                              uint32_t mode = kStateMergeMode, uint32_t depth = kStateMergeDepth);

struct StateDocItem {
  std::string key;
  records::JsonValue value;
};
struct StatePatchItem {
  std::string key;
  records::JsonValue patch;
  uint32_t mode = kStateMergeMode;
  uint32_t depth = kStateMergeDepth;
  // Members of one object member of `patch` as their compact texts
  // (engine::PatchMemberTexts): records handed on without building values.
  std::optional<engine::PatchMemberTexts> member_texts = std::nullopt;
};

// One engine batch each; an empty list does nothing. Server "failed to
// store JSON batch in state database: {}" / "failed to merge JSON batch in
// state database: {}"; on an error nothing of the batch is stored.
ClientResult<void> store_json_batch(const StateDb& db, std::vector<StateDocItem> items);
ClientResult<void> merge_json_batch(const StateDb& db, std::vector<StatePatchItem> items);

// --- Lifecycle ---------------------------------------------------------------

// Flushes and closes the engine's work. Server "failed to shut down state
// database: {}". A second call succeeds at once.
ClientResult<void> shutdown_state_db(const StateDb& db);

// Starts the engine's 100 ms flush task on `runtime`. The task holds only a
// weak reference and ends when the last handle is gone.
void start_state_db_tasks(const StateDb& db, const boost::asio::any_io_executor& runtime);

}  // namespace fenndb::client
