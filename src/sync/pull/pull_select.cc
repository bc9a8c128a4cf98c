// Which added and modified files a pass applies, and where they go.
#include <cerrno>

#include <fmt/format.h>

#include "sync/chunk_codec.h"
#include "sync/pull/pull_pass.h"

namespace fenndb::sync::pull_detail {

namespace {

// The server holds what was last synced here: nothing to write. This is how
// the client's own pushes come back in the next diff, and a file the user
// deleted or moved since then stays deleted or moved (the push sends that).
bool current_by_record(Pass& pass, const records::RemoteSyncFileEntry& e) {
  const auto* rec = pass.record_of(e.path);
  return rec != nullptr && rec->sync_status == records::SyncStatus::kSynced && !e.hash.empty() &&
         same_hash(rec->content_hash, e.hash);
}

// A local folder where the server now holds a file: removed when empty
// (the deletions have run before). One that still holds the user's files
// is a conflict, counted once and then a standing error of the path. False
// when the file cannot go in.
bool clear_folder_in_the_way(Pass& pass, const records::RemoteSyncFileEntry& e, const Dir& dir,
                             const std::string& name, const std::filesystem::path& local) {
  auto st = dir.lstat(name);
  if (!st || !st->has_value() || (*st)->kind != EntryKind::kDirectory) return true;
  auto removed = dir.remove_empty_dir(name);
  if (removed) return true;
  if (removed.error().os_code != ENOTEMPTY && removed.error().os_code != EEXIST) {
    pass.fail(e.path, fmt::format("failed to remove the empty folder {}: {}", quoted_path(local), removed.error().message),
              retry_for(removed.error()));
    return false;
  }
  const auto before = pass.prior_failures.find(e.path);
  if (before == pass.prior_failures.end() || !before->second.standing) ++pass.result.conflicts;
  pass.fail(e.path,
            fmt::format("conflict: the local folder {} holds files where the server has the file {}",
                        quoted_path(local), e.path),
            Pass::Retry::kStands);
  return false;
}

// Skipped files are counted, not logged: they belong to another
// relationship, to no relationship here, or the filter leaves them out.
std::optional<LocalPlace> select_one(Pass& pass, const records::RemoteSyncFileEntry& e) {
  if (within_any(e.path, pass.nested_roots) || !matches_filter(remote_name(e.path), pass.rel.filter)) {
    ++pass.result.files_skipped;
    return std::nullopt;
  }
  if (current_by_record(pass, e)) {
    ++pass.result.files_skipped;
    return std::nullopt;
  }
  auto place = remote_to_local_path(e.path, pass.rel.remote_path, pass.root.path());
  if (!place) {
    if (place.error() == PathRefusal::kOutsideRoot) {
      ++pass.result.files_skipped;
      logger()->debug("ignoring {}: outside the relationship's remote path", e.path);
    } else {
      pass.fail(refused_text(e.path, place.error()), Pass::Retry::kNo);
    }
    return std::nullopt;
  }
  const auto [parent, name] = split_relative(place->relative);
  auto dir = pass.root.open_subdir(parent, /*create=*/true);
  if (!dir) {
    pass.fail(e.path, fmt::format("failed to create parent directory for {}: {}", quoted_path(place->local),
                                  dir.error().message),
              retry_for(dir.error()));
    return std::nullopt;
  }
  if (!clear_folder_in_the_way(pass, e, *dir, name, place->local)) return std::nullopt;
  return std::move(*place);
}

}  // namespace

std::vector<SelectedFile> select_changed_files(Pass& pass, const records::RemoteSyncChanges& changes) {
  std::vector<SelectedFile> out;
  for (const auto* list : {&changes.files_added, &changes.files_modified}) {
    for (const auto& e : *list) {
      if (auto place = select_one(pass, e)) out.push_back({&e, std::move(*place)});
    }
  }
  return out;
}

}  // namespace fenndb::sync::pull_detail
