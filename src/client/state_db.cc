/*
 * Opens the client's state database, repairs it by replacement when it is unusable, and wraps the
 * engine's document calls with client errors. open_state_db creates or opens the file, then
 * init_or_recover runs init_state_db, which doubles as a test that writes work. A file that fails
 * is renamed, not deleted, and a new one takes its path. The document functions share one engine
 * and document cache through StateDb, and each one that reaches an engine write then advances the
 * write generation that cached_identity compares.
 */
#include "client/state_db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "engine/batch_commit.h"
#include "engine/directory_listing.h"
#include "engine/directory_ops.h"
#include "engine/engine_delete.h"
#include "engine/engine_timer.h"
#include "engine/file_read.h"
#include "engine/file_store.h"
#include "engine/lifecycle_ops.h"
#include "engine/merge_patch_ops.h"
#include "engine/request_context.h"
#include "platform/log.h"
#include "platform/private_dir.h"
#include "records/json_writer.h"

namespace fenndb::client {
namespace {

using engine::EngineError;
using engine::StorageEngine;

constexpr std::string_view kJsonType = "application/json";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> l = log::get("fenndb_client_lib::state");
  return l;
}

// Each entry ends in a slash because init_state_db appends ".keep" directly: "/sync/" becomes
// "/sync/.keep".
constexpr std::array<std::string_view, 9> kInitialDirs = {
    "/client/",          "/sync/",          "/sync/state/",
    "/sync/migrations/", "/sync/conflicts/", "/sync/activity/",
    "/sync/files-index/", "/sync/files-v2/", "/settings/",
};

// Whether an open failure means the file is not a usable database (so it
// may be moved aside) rather than that we could not get at it. A held lock,
// a permission error or a failing disk says nothing about the bytes, and
// recreating the database then would throw away good state.
bool unusable_database(const EngineError& e) {
  // The kinds listed are the exceptions. Any kind not named here counts as unusable and leads to
  // the file being moved aside, so a new engine error that says nothing about the bytes must be
  // added to the false cases.
  switch (e.kind()) {
    case EngineError::Kind::IoError:
      return e.io_error().kind == IoErrorKind::InvalidData ||
             e.io_error().kind == IoErrorKind::UnexpectedEof;
    case EngineError::Kind::DatabaseLocked:
    case EngineError::Kind::ShuttingDown:
    case EngineError::Kind::DurabilityFailure:
      return false;
    default:
      return true;
  }
}

// A name beside `path` that is free: "{path}.corrupt.{secs}", then with
// ".1", ".2", ... so an earlier backup of the same second is kept. The
// rename itself refuses to replace, so a name taken in between is skipped.
Result<std::string, IoError> move_aside(const std::filesystem::path& path) {
  // The time is read once, so all attempts share one base name and differ only in the counter.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string base = fmt::format("{}.corrupt.{}", path.string(), secs);
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base : fmt::format("{}.{}", base, n);
    // EEXIST is the only failure worth another name. Others, such as a missing source or a
    // read-only folder, would repeat for each candidate, so they end the search at once.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno != EEXIST) return IoError::from_errno(errno);
  }
  return IoError{IoErrorKind::AlreadyExists, "no free backup name", 0};
}

// Tries init twice on the same engine, because init_state_db skips what already exists and a
// passing failure may clear on the second run. Only a second failure costs the user the current
// state, and then the file is kept as a backup.
ClientResult<StateDb> init_or_recover(const std::filesystem::path& path,
                                      std::shared_ptr<StorageEngine> engine,
                                      const engine::EngineOptions& options) {
  StateDb db(std::move(engine));
  auto first = init_state_db(db);
  if (first.ok()) return db;
  logger()->warn("state database directory init failed ({}), attempting recovery",
                 first.error().display());
  auto second = init_state_db(db);
  if (second.ok()) {
    logger()->info("state database recovered on retry");
    return db;
  }
  logger()->error("state database write path broken ({}), backing up and recreating",
                  second.error().display());
  // The caller moved its pointer in, so dropping this handle releases the reference that opening
  // the database gave us.
  db = StateDb(nullptr);  // closes the file before it is moved
  auto fresh = FENNDB_TRY(backup_corrupt_db(path, options));
  StateDb recreated(std::move(fresh));
  // No further recovery follows: if a newly created database cannot be initialised either, the
  // error goes to the caller.
  FENNDB_TRY(init_state_db(recreated));
  return recreated;
}

}  // namespace

// The engine, locks and caches live in one shared block, so handles that share it also agree on
// locking and on the write generation.
StateDb::StateDb(std::shared_ptr<engine::StorageEngine> engine) : shared_(std::make_shared<Shared>()) {
  shared_->engine = std::move(engine);
}

// Returns the mutex unlocked; the caller locks it. locks_mutex covers only the lookup, so waiting
// for one relationship does not hold up others. Each mutex sits behind a unique_ptr, which keeps
// the returned reference valid when the map grows, and entries must stay in the map while a caller
// may still hold one.
std::mutex& StateDb::relationship_lock(std::string_view relationship_id) const {
  std::lock_guard guard(shared_->locks_mutex);
  auto& slot = shared_->relationship_locks[std::string(relationship_id)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::span<const std::string_view> initial_state_dirs() { return kInitialDirs; }

ClientResult<StateDb> open_state_db(const std::filesystem::path& path,
                                    const engine::EngineOptions& options) {
  if (const auto dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    (void)make_private_dirs(dir);  // the same failure shows below, in its words
    std::filesystem::create_directories(dir, ec);
    if (ec) return ClientError::io(fmt::format("{}: {}", dir.string(), ec.message()));
  }
  // Decides between creating and opening. Only ENOENT may lead to create; any other failure could
  // hide an existing database, so it is reported and the path left alone.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return ClientError::configuration(fmt::format("failed to open state database at {}: {}",
                                                    path.string(),
                                                    IoError::from_errno(errno).message));
    }
    auto created = StorageEngine::create(path, options);
    if (!created.ok()) {
      return ClientError::configuration(fmt::format("failed to create state database at {}: {}",
                                                    path.string(), created.error().to_string()));
    }
    return init_or_recover(path, std::move(*created), options);
  }
  auto opened = StorageEngine::open(path, options);
  if (opened.ok()) return init_or_recover(path, std::move(*opened), options);
  // A locked or unreachable database is reported with its file still in place; only one judged
  // unusable goes on to be replaced.
  if (!unusable_database(opened.error())) {
    return ClientError::configuration(fmt::format("failed to open state database at {}: {}",
                                                  path.string(), opened.error().to_string()));
  }
  logger()->warn("state database at {} cannot be opened ({}), backing up and creating fresh",
                 path.string(), opened.error().to_string());
  auto fresh = FENNDB_TRY(backup_corrupt_db(path, options));
  // The new database gets the same init test. If that fails twice, it is moved aside as well, so
  // one open can leave two backups, for example "state.corrupt.1700" and, within the same second,
  // "state.corrupt.1700.1".
  return init_or_recover(path, std::move(fresh), options);
}

ClientResult<std::shared_ptr<StorageEngine>> backup_corrupt_db(const std::filesystem::path& path,
                                                               const engine::EngineOptions& options) {
  // The rename must come first: it both saves the old bytes and frees the path that create uses
  // next.
  auto moved = move_aside(path);
  if (!moved.ok()) {
    // The open fails rather than touch a file we could not keep a copy of.
    logger()->error("failed to back up corrupted database: {}", moved.error().message);
    return ClientError::configuration(
        fmt::format("failed to back up corrupted database: {}", moved.error().message));
  }
  logger()->info("corrupted database backed up to {}", *moved);
  auto created = StorageEngine::create(path, options);
  if (!created.ok()) {
    return ClientError::configuration(fmt::format("failed to recreate state database at {}: {}",
                                                  path.string(), created.error().to_string()));
  }
  return std::move(*created);
}

// Safe to repeat on an initialised database: existing directories are skipped and the lifecycle
// setting is saved only if it has to change. The root comes first because the entries below are
// stored under it.
ClientResult<void> init_state_db(const StateDb& db) {
  StorageEngine& engine = db.engine();
  if (auto root = engine::ensure_root_directory(engine, engine::RequestContext::system()); !root.ok()) {
    return ClientError::configuration(
        fmt::format("failed to initialize state database root: {}", root.error().to_string()));
  }
  for (std::string_view dir : kInitialDirs) {
    auto present = engine::exists(engine, dir);
    // A failed check is treated like an absent directory. The store that follows then either
    // succeeds or returns the error, which is what init_or_recover acts on.
    if (present.ok() && *present) continue;
    FENNDB_TRY(store_doc(db, fmt::format("{}.keep", dir), "{}"));
  }
  engine::LifecycleConfig lifecycle = engine::load_lifecycle_config(engine);
  // Already off, as on later starts, so nothing is written.
  if (!lifecycle.snapshot_writes_enabled) return {};
  lifecycle.snapshot_writes_enabled = false;
  if (auto saved = engine::save_lifecycle_config(engine, lifecycle); !saved.ok()) {
    return ClientError::configuration(
        fmt::format("failed to disable snapshots for state database: {}", saved.error().to_string()));
  }
  logger()->info("disabled snapshot writes for local state database");
  return {};
}

// Passes an engine failure on as an error, where read_doc turns it into "no document". Use this
// one when a wrong "absent" would lead to a wrong decision.
ClientResult<bool> doc_exists(const StateDb& db, std::string_view key) {
  auto present = engine::exists(db.engine(), key);
  if (!present.ok()) {
    return ClientError::server(fmt::format("failed to check existence of {} in state database: {}",
                                           key, present.error().to_string()));
  }
  return *present;
}

// An absent document, a failed check and a failed read all give nullopt, and only the failed read
// is logged. load_or_create_identity, for one, makes a new identity in each of these cases.
std::optional<std::string> read_doc(const StateDb& db, std::string_view key) {
  auto present = engine::exists(db.engine(), key);
  if (!present.ok() || !*present) return std::nullopt;
  auto bytes = engine::read_file_to_bytes(db.engine(), key);
  if (!bytes.ok()) {
    logger()->warn("failed to read {} from state database: {}", key, bytes.error().to_string());
    return std::nullopt;
  }
  return std::string(bytes->begin(), bytes->end());
}

void warn_corrupt_doc(std::string_view key, std::string_view message) {
  logger()->warn("corrupt JSON at {}: {}", key, message);
}

ClientResult<void> store_doc(const StateDb& db, std::string_view key, std::string_view text) {
  auto stored =
      engine::store_file(db.engine(), engine::RequestContext::system(), key, as_bytes(text), kJsonType);
  // Counted after the engine call, so a reader that noted the generation earlier finds its copy
  // stale, and counted on failure too, since the outcome is then uncertain. It must happen exactly
  // once per call: load_or_create_identity notes generation 5, stores, and files its result under
  // 6. If another write also ended meanwhile, the count is 7 and the cached entry is ignored.
  db.note_doc_write();
  if (!stored.ok()) {
    return ClientError::server(fmt::format("failed to store {} in state database: {}", key,
                                           stored.error().to_string()));
  }
  return {};
}

ClientResult<void> store_json_value(const StateDb& db, std::string_view key,
                                    const records::JsonValue& value) {
  return store_doc(db, key, records::write_json_value(value, records::JsonStyle::kPretty));
}

// A failed listing is logged and looks like an empty directory to the caller.
std::vector<std::string> list_state_dir(const StateDb& db, std::string_view dir_key) {
  auto entries = engine::list_directory(db.engine(), dir_key);
  if (!entries.ok()) {
    logger()->warn("failed to list {} in state database: {}", dir_key, entries.error().to_string());
    return {};
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (engine::ChildEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

ClientResult<void> delete_doc(const StateDb& db, std::string_view key) {
  auto deleted = engine::delete_path(db.engine(), engine::RequestContext::system(), key);
  db.note_doc_write();
  if (!deleted.ok()) {
    return ClientError::server(fmt::format("failed to delete {} from state database: {}", key,
                                           deleted.error().to_string()));
  }
  return {};
}

// The mode arrives as a plain number and is cast without a check, so it must be a value of
// engine::MergePatchMode. The merge goes through the document cache that merge_json_batch also
// uses.
ClientResult<void> merge_json(const StateDb& db, std::string_view key, records::JsonValue patch,
                              uint32_t mode, uint32_t depth) {
  auto merged = engine::merge_patch_file(db.engine(), engine::RequestContext::system(), key,
                                         std::move(patch), static_cast<engine::MergePatchMode>(mode),
                                         depth, &db.document_cache());
  db.note_doc_write();
  if (!merged.ok()) {
    return ClientError::server(
        fmt::format("failed to merge {} in state database: {}", key, merged.error().to_string()));
  }
  return {};
}

ClientResult<void> store_json_batch(const StateDb& db, std::vector<StateDocItem> items) {
  // Returns before the generation changes, so an empty batch does not make the cached identity
  // stale.
  if (items.empty()) return {};
  std::vector<engine::BatchFile> files;
  files.reserve(items.size());
  for (StateDocItem& item : items) {
    const std::string text = records::write_json_value(item.value, records::JsonStyle::kPretty);
    files.push_back(engine::BatchFile{std::move(item.key), to_bytes(text), std::string(kJsonType)});
  }
  // All documents go to the engine in one call and count as one write, however many there are.
  auto stored =
      engine::store_files_batch(db.engine(), engine::RequestContext::system(), std::move(files));
  db.note_doc_write();
  if (!stored.ok()) {
    return ClientError::server(fmt::format("failed to store JSON batch in state database: {}",
                                           stored.error().to_string()));
  }
  return {};
}

ClientResult<void> merge_json_batch(const StateDb& db, std::vector<StatePatchItem> items) {
  if (items.empty()) return {};
  std::vector<engine::JsonMergePatch> patches;
  patches.reserve(items.size());
  for (StatePatchItem& item : items) {
    // Keys, patches and member texts are moved out of the items, which is why the list is taken by
    // value.
    patches.push_back(engine::JsonMergePatch{std::move(item.key), std::move(item.patch),
                                             static_cast<engine::MergePatchMode>(item.mode),
                                             item.depth, std::move(item.member_texts)});
  }
  auto merged =
      engine::merge_patch_files(db.engine(), engine::RequestContext::system(), std::move(patches),
                                &db.document_cache());
  db.note_doc_write();
  if (!merged.ok()) {
    return ClientError::server(fmt::format("failed to merge JSON batch in state database: {}",
                                           merged.error().to_string()));
  }
  return {};
}

ClientResult<void> shutdown_state_db(const StateDb& db) {
  auto done = db.engine().shutdown();
  db.note_doc_write();  // nothing read before it is known to be there after
  if (!done.ok()) {
    return ClientError::server(
        fmt::format("failed to shut down state database: {}", done.error().to_string()));
  }
  return {};
}

// open_state_db does not call this; whoever owns the executor has to, once the database is open.
void start_state_db_tasks(const StateDb& db, const boost::asio::any_io_executor& runtime) {
  engine::start_engine_timer(runtime, db.engine_handle());
}

}  // namespace fenndb::client
