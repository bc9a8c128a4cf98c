/*
 * Drives one pull from the first server request to the stored checkpoint, and holds the helpers
 * that the other stages share through Pass. pull_relationship checks the chunk size and the local
 * folder, gets the diff, chooses how records are read, then runs deletions, files and links in
 * that order. A failed change does not end the pass: it is noted in the result, and
 * hold_checkpoint decides at the end whether the new root hash is stored. Records are cached in
 * the pass as those found and a set of paths known to have none.
 */
#include "sync/pull/pull.h"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/blake3.h"
#include "platform/log.h"
#include "sync/pull/pull_pass.h"

namespace fenndb::sync {

namespace pull_detail {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("fenndb_client_lib::sync::pull");
  return l;
}

// Only kYes holds the checkpoint back; kNo and kStands are counted and listed, but do not keep the
// pass from storing the new root hash.
void Pass::fail(std::string message, Retry retry) {
  logger()->warn("{}", message);
  result.errors.push_back(std::move(message));
  ++result.files_failed;
  if (retry == Retry::kYes) hold_checkpoint = true;
}

// Counts the failure but leaves hold_checkpoint alone: a caller that needs the change listed again
// must set it itself.
void Pass::fail_once(const std::string& path, std::string message) {
  note(path, std::move(message));
  ++result.files_failed;
}

void Pass::note(std::string message) {
  logger()->warn("{}", message);
  result.errors.push_back(std::move(message));
}

// Only the log level depends on the warning memory: a repeated text drops to debug but still goes
// into errors.
void Pass::note(const std::string& path, std::string message) {
  if (warnings == nullptr || warnings->first_time(path, message))
    logger()->warn("{}", message);
  else
    logger()->debug("{}", message);
  result.errors.push_back(std::move(message));
}

// Answers from the cache first; with look_up_each, a miss costs one read of the state, and both a
// record and its absence are remembered. The pointer leads into records, so it must not be used
// after forget_record of that path.
const records::FileSyncMeta* Pass::record_of(const std::string& remote_path) {
  if (auto it = records.find(remote_path); it != records.end()) return &it->second;
  if (!look_up_each || without_record.contains(remote_path)) return nullptr;
  auto found = state.get_file_meta(rel.id, remote_path);
  if (!found) {
    // As when no record can be read at all: a differing local file is kept
    // as a conflict copy.
    logger()->warn("failed to read the file record of {} for '{}': {}", remote_path, rel.name,
                   found.error().display());
    // Not added to without_record: a failed read does not prove that there is no record, so
    // record_known stays false and a later call reads again.
    return nullptr;
  }
  if (!found->has_value()) {
    without_record.insert(remote_path);
    return nullptr;
  }
  return &records.insert_or_assign(remote_path, std::move(**found)).first->second;
}

// Tells a path that surely has no record from one whose record could not be read, since record_of
// gives null for both. record_of must run first, as its lookup is what fills without_record.
bool Pass::record_known(const std::string& remote_path) {
  if (record_of(remote_path) != nullptr) return true;
  return look_up_each ? without_record.contains(remote_path) : records_loaded;
}

void Pass::remember(const records::FileSyncMeta& meta) {
  records.insert_or_assign(meta.path, meta);
  without_record.erase(meta.path);
}

// The mirror of remember: a path is moved between the two containers, never left in both. Being in
// without_record also spares another lookup.
void Pass::forget_record(const std::string& remote_path) {
  records.erase(remote_path);
  without_record.insert(remote_path);
}

// Splits at the last slash once trailing ones are gone: "a/b/c.txt" gives "a/b" and "c.txt",
// "a/b/" gives "a" and "b", and "c.txt" gives an empty parent, meaning the root folder.
ParentAndName split_relative(std::string_view relative) {
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(relative)};
  return {std::string(relative.substr(0, slash)), std::string(relative.substr(slash + 1))};
}

// The listed codes describe the path or its permissions, which another try does not change by
// itself; any other code, such as ENOSPC or EIO, may pass and is tried again.
Pass::Retry retry_for(const IoError& e) {
  if (e.kind == IoErrorKind::InvalidInput) return Pass::Retry::kNo;
  switch (e.os_code) {
    case ENAMETOOLONG:
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
      return Pass::Retry::kStands;
    default:
      return Pass::Retry::kYes;
  }
}

std::string refused_text(std::string_view remote, PathRefusal why) {
  return fmt::format("refusing remote path {}: {}", remote, path_refusal_text(why));
}

// A path outside the relationship is dropped without being counted; any other refusal is a failure
// that does not hold the checkpoint, as the same path would be refused again.
std::optional<LocalPlace> map_or_report(Pass& pass, std::string_view remote) {
  auto place = remote_to_local_path(remote, pass.rel.remote_path, pass.root.path());
  if (place) return std::move(*place);
  if (place.error() == PathRefusal::kOutsideRoot) {
    logger()->debug("ignoring {}: outside the relationship's remote path", remote);
  } else {
    pass.fail(refused_text(remote, place.error()), Pass::Retry::kNo);
  }
  return std::nullopt;
}

// Returns an empty string when the file cannot be opened or read, which callers must take as
// unknown and not as a match. An empty file still gets a real hash. Reading in pieces of 1 MiB
// keeps memory flat for large files.
std::string hash_local_file(const Dir& dir, std::string_view name) {
  auto file = dir.open_file(name, {.read = true});
  if (!file) return {};
  Blake3 h;
  Bytes buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    auto n = (*file)->read_at(off, buf);
    if (!n) return {};
    if (*n == 0) break;
    h.update(ByteView(buf.data(), *n));
    off += *n;
  }
  return to_hex(h.finalize());
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace pull_detail

using namespace pull_detail;

nlohmann::ordered_json pull_result_to_json(const PullResult& r) {
  nlohmann::ordered_json j;
  j["files_pulled"] = r.files_pulled;
  j["files_skipped"] = r.files_skipped;
  j["files_failed"] = r.files_failed;
  j["files_deleted"] = r.files_deleted;
  j["symlinks_pulled"] = r.symlinks_pulled;
  j["total_bytes"] = r.total_bytes;
  j["duration_ms"] = r.duration_ms;
  j["errors"] = r.errors;
  return j;
}

namespace {

// A refusal of the diff request itself, as a server gives it for a root it
// no longer holds (restored from a backup, old roots pruned); not one of
// the answers that a later try or a new login may change.
bool refused_diff(const client::ClientError& e) {
  constexpr std::string_view kLead = "sync/diff returned HTTP 4";
  // The lead includes the first digit of the status, so the code is read from one character before
  // its end. A 404 counts as a refusal, a 429 does not, and a 500 fails the lead itself.
  if (!e.message().starts_with(kLead)) return false;
  for (std::string_view passing : {"401", "403", "407", "408", "429"})
    if (e.message().substr(kLead.size() - 1).starts_with(passing)) return false;
  return true;
}

// The diff since the checkpoint; when the server refuses that root, the
// whole tree once (files already current are not written again).
client::ClientResult<records::RemoteSyncDiffResponse> diff_since(PullServer& server,
                                                                 const records::SyncRelationship& rel,
                                                                 const std::optional<std::string>& since,
                                                                 bool& refused) {
  refused = false;
  auto diff = server.sync_diff(since);
  // Without a checkpoint the first request already asked for the whole tree, so there is nothing
  // wider to fall back on.
  if (diff || !since || !refused_diff(diff.error())) return diff;
  refused = true;
  logger()->warn("the server refused the diff of '{}' since {} ({}): asking for the whole tree", rel.name, *since,
                 diff.error().display());
  return server.sync_diff(std::nullopt);
}

client::ClientResult<Dir> open_local_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return client::ClientError::io(IoError::from_errno(ec.value()));
  }
  auto dir = Dir::open(folder);
  if (!dir) return client::ClientError::io(dir.error());
  return std::move(*dir);
}

// A folder that is gone while the relationship has a checkpoint or records
// was moved away or is not mounted: made again empty, the push would read
// every file as deleted. Only a relationship that never synced gets one.
client::ClientResult<void> refuse_missing_root(PullState& state, const records::SyncRelationship& rel,
                                               bool has_checkpoint) {
  std::error_code ec;
  // An error in looking is not taken as a missing folder; opening it afterwards reports what is
  // wrong.
  if (std::filesystem::exists(rel.local_path, ec) || ec) return {};
  bool synced_before = has_checkpoint;
  if (!synced_before) {
    auto metas = state.load_file_metas(rel.id);
    // Records that cannot be read count as an earlier sync, so that in doubt no empty folder is
    // made.
    synced_before = !metas || !metas->empty();
  }
  if (!synced_before) return {};
  return client::ClientError::configuration(fmt::format("local folder {} is missing", rel.local_path));
}

// Past this many paths named by a pass, one read of all records costs less
// than a lookup for each.
constexpr size_t kLookUpEachAtMost = 256;

size_t named_count(const records::RemoteSyncChanges& c) {
  return c.files_added.size() + c.files_modified.size() + c.files_deleted.size() + c.symlinks_added.size() +
         c.symlinks_modified.size() + c.symlinks_deleted.size();
}

void load_records(Pass& pass) {
  auto metas = pass.state.load_file_metas(pass.rel.id);
  if (!metas) {
    // Without records every differing local file is kept as a conflict
    // copy: slower to sort out, but nothing is lost.
    logger()->warn("failed to load file records for '{}' ({}): {}", pass.rel.name, pass.rel.id,
                   metas.error().display());
    return;
  }
  for (auto& m : *metas) {
    // The key is copied out first because the record that holds it is moved in the same call.
    std::string key = m.path;
    pass.records.emplace(std::move(key), std::move(m));
  }
  pass.records_loaded = true;
}

}  // namespace

client::ClientResult<PullResult> pull_relationship(PullServer& server, PullState& state,
                                                   const records::SyncRelationship& relationship,
                                                   const std::vector<records::SyncRelationship>& all,
                                                   const PullOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  const records::BlobConfig config = FENNDB_TRY(server.blob_config());
  if (config.chunk_size > options.max_chunk_size) {
    return client::ClientError::upstream_protocol(
        fmt::format("server chunk_size {} exceeds the client's limit of {}", config.chunk_size,
                    options.max_chunk_size));
  }
  const auto checkpoint = state.get_checkpoint(relationship.id);
  // Must run before open_local_folder, which would create the missing folder and so hide that it
  // was gone.
  FENNDB_TRY(refuse_missing_root(state, relationship, checkpoint.has_value()));
  Dir root = FENNDB_TRY(open_local_folder(relationship.local_path));

  PullResult result;
  Pass pass{server, state, relationship, options, root, result, {}, {}, false, {}, {}, {}, {}, {}, {}, {}, false, {}, nullptr, false, {}};
  // The prefix keeps these texts apart from those stored under the bare relationship id. Any early
  // return below destroys this object uncompleted, which keeps the older warnings.
  PathWarnings warnings("pull:" + relationship.id);
  pass.warnings = &warnings;
  std::optional<std::string> since;
  if (checkpoint) since = checkpoint->remote_root_hash;
  bool refused = false;
  records::RemoteSyncDiffResponse diff = FENNDB_TRY(diff_since(server, relationship, since, refused));

  pass.nested_roots = collect_nested_roots(relationship, all);
  open_ledger(pass);
  // A diff from no checkpoint is settled against every record.
  if (since && !refused && named_count(diff.changes) + pass.ledger.pushed.size() <= kLookUpEachAtMost) {
    // Changes and ledger entries count together: 200 changes and 56 pushed paths still make single
    // lookups, one more path loads all records.
    pass.look_up_each = true;
    pass.records_loaded = true;
  } else {
    load_records(pass);
  }
  check_pushed(pass, diff.changes, !since || refused, refused);
  // Deletions first: a folder the server replaced by a file is emptied
  // before the file is written in its place.
  if (relationship.delete_propagation.remote_to_local && !diff.changes.files_deleted.empty())
    apply_file_deletions(pass, diff.changes.files_deleted);
  const auto selected = select_changed_files(pass, diff.changes);
  if (!selected.empty()) mark_writing(pass);
  pull_files(pass, config, selected);
  // pull_files returns normally when stopped, with the remaining files skipped, so the flag is
  // read again here. The ledger is still closed before the error goes out, and the warnings stay
  // uncompleted because not every path was reached.
  if (options.stop && options.stop->load()) {
    pass.hold_checkpoint = true;
    close_ledger(pass);
    return client::ClientError::server("sync stopped");
  }
  apply_symlinks(pass, diff.changes);
  if (relationship.delete_propagation.remote_to_local)
    apply_symlink_deletions(pass, diff.changes.symlinks_deleted);

  close_ledger(pass);
  warnings.pass_completed();
  if (pass.hold_checkpoint) {
    logger()->info("checkpoint of '{}' stays at {}: some changes will be tried again",
                   relationship.name, since ? *since : std::string("none"));
  } else {
    // The root hash is the one that came with the diff, not a fresh one: what changes on the
    // server during this pass is then part of the next diff.
    FENNDB_TRY(state.set_checkpoint({relationship.id, diff.root_hash, now_ms()}));
    result.checkpoint_advanced = true;
  }
  result.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count());
  logger()->info(
      "pull sync complete for '{}': {} pulled, {} skipped, {} failed, {} deleted, {} symlinks ({}ms)",
      relationship.name, result.files_pulled, result.files_skipped, result.files_failed,
      result.files_deleted, result.symlinks_pulled, result.duration_ms);
  return result;
}

}  // namespace fenndb::sync
