// Remote deletions and links on pull. Links are never created here, so a
// remote link removes nothing: a local link with the same target is current
// (often the server's echo of this client's own push), any other entry in
// its place stays. Nothing is removed that lstat does not show to be what
// the server deleted, and a local file changed since its last sync is kept.
#include <fmt/format.h>

#include <unistd.h>

#include "records/utf8.h"
#include "sync/conflict_name.h"
#include "sync/pull/pull_pass.h"
#include "sync/pull/pull_temp.h"
#include "sync/push/push_paths.h"

namespace fenndb::sync::pull_detail {

namespace {

struct Located {
  LocalPlace place;
  Dir parent;
  std::string name;
};

// Maps the entry and opens its folder without creating anything. None when
// the entry goes no further (refused, outside, or its folder is gone: then
// there is nothing to delete).
std::optional<Located> locate(Pass& pass, const std::string& remote, bool* folder_missing) {
  auto place = map_or_report(pass, remote);
  if (!place) return std::nullopt;
  auto [parent_rel, name] = split_relative(place->relative);
  auto parent = pass.root.open_subdir(parent_rel, /*create=*/false);
  if (!parent) {
    if (parent.error().kind == IoErrorKind::NotFound || parent.error().os_code == ENOTDIR) {
      *folder_missing = true;
      return std::nullopt;
    }
    pass.fail(remote, fmt::format("failed to delete {}: {}", quoted_path(place->local), parent.error().message),
              retry_for(parent.error()));
    return std::nullopt;
  }
  return Located{std::move(*place), std::move(*parent), std::move(name)};
}

// True when `name` in `dir` is a link to what the server's link names.
bool same_link(const Dir& dir, const std::string& name, const std::string& remote_target) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
  target.resize(static_cast<size_t>(n));
  target = records::to_utf8_lossy(target);
  return target == remote_target || normalize_link_target(target) == normalize_link_target(remote_target);
}

// A path without a stored record needs no write: the server's echo of this
// client's own deletions is a pass that changes nothing.
void forget(Pass& pass, const std::string& remote) {
  if (pass.record_of(remote) != nullptr || !pass.record_known(remote)) pass.forgotten.push_back(remote);
  pass.forget_record(remote);
  pass.settle(remote);
}

void flush_forgotten(Pass& pass, const char* what) {
  if (pass.forgotten.empty()) return;
  if (auto r = pass.state.delete_file_metas(pass.rel.id, pass.forgotten); !r) {
    for (const auto& remote : pass.forgotten)
      pass.note(fmt::format("failed to delete {}metadata for {}: {}", what, remote, r.error().display()));
  }
  pass.forgotten.clear();
}

// True when `name` holds what was last synced for `remote`.
bool unchanged_since_sync(Pass& pass, const Dir& dir, const std::string& name, const std::string& remote) {
  const auto* rec = pass.record_of(remote);
  if (rec == nullptr) return false;
  const std::string now = hash_local_file(dir, name);
  return !now.empty() && now == rec->content_hash;
}

void keep_changed(Pass& pass, const Located& at, const std::string& remote) {
  ++pass.result.conflicts;
  pass.note(fmt::format("kept {}: changed locally since its last sync, deleted on the server",
                        quoted_path(at.place.local)));
  // Without its record the next push offers it to the server again.
  forget(pass, remote);
}

// Removes a file that held what was last synced. It is moved aside under its
// temporary name and hashed once more there: a write that lands before the
// move shows in that hash, one after it makes a new file under the name,
// which stays. A copy that changed meanwhile goes back to its name, or
// beside such a new file under a conflict name. False when the file stays
// (said and handled here).
bool remove_synced(Pass& pass, const Located& at, const std::string& remote) {
  const std::string aside = pull_temp_name(at.name);
  // The file waits a moment under its temporary name; the mark is only
  // needed once one does (the server's echo of this client's own deletions
  // finds nothing to remove).
  mark_writing(pass);
  const auto failed = [&](const IoError& e) {
    pass.fail(remote, fmt::format("failed to delete {}: {}", quoted_path(at.place.local), e.message), retry_for(e));
    return false;
  };
  if (auto r = at.parent.rename(at.name, aside); !r)
    return r.error().kind == IoErrorKind::NotFound || failed(r.error());  // gone meanwhile: nothing to remove
  if (unchanged_since_sync(pass, at.parent, aside, remote)) {
    if (pass.options.hooks.TEST_before_delete) pass.options.hooks.TEST_before_delete(at.place.local);
    auto r = at.parent.unlink(aside);
    if (r) return true;
    (void)at.parent.rename_no_replace(aside, at.name);
    return failed(r.error());
  }
  for (int attempt = 0; attempt <= 100; ++attempt) {
    const std::string back = attempt == 0 ? at.name : conflict_name(at.name, attempt);
    auto r = at.parent.rename_no_replace(aside, back);
    if (r) {
      if (attempt > 0)
        pass.note(fmt::format("conflict: local changes of {} kept as {}", remote,
                              quoted_path(at.place.local.parent_path() / back)));
      keep_changed(pass, at, remote);
      return false;
    }
    if (r.error().kind != IoErrorKind::AlreadyExists) return failed(r.error());
  }
  return failed(IoError{IoErrorKind::AlreadyExists, "no free conflict name", EEXIST});
}

void delete_one_file(Pass& pass, const std::string& remote) {
  if (within_any(remote, pass.nested_roots)) return;
  bool folder_missing = false;
  auto at = locate(pass, remote, &folder_missing);
  if (!at && !folder_missing) return;
  if (at) {
    auto own = at->parent.lstat(at->name);
    std::optional<EntryStat> st = own ? *own : std::nullopt;
    bool remove = false;
    if (st && st->kind == EntryKind::kSymlink) {
      auto target = at->parent.stat_following(at->name);
      remove = target && target->has_value();  // a dangling link is left alone
    } else if (st && st->kind == EntryKind::kRegular) {
      if (!unchanged_since_sync(pass, at->parent, at->name, remote)) return keep_changed(pass, *at, remote);
      if (!remove_synced(pass, *at, remote)) return;
      (void)at->parent.sync();
    } else if (st) {
      remove = true;  // a directory: the removal fails and says so
    }
    if (remove) {
      auto r = at->parent.unlink(at->name);
      if (!r) {
        pass.fail(remote, fmt::format("failed to delete {}: {}", quoted_path(at->place.local), r.error().message),
                  retry_for(r.error()));
        return;
      }
      (void)at->parent.sync();
    }
  }
  forget(pass, remote);
  pass.removed.insert(remote);
  ++pass.result.files_deleted;
  logger()->debug("deleted local file: {}", remote);
}

}  // namespace

void apply_file_deletions(Pass& pass, const std::vector<records::RemoteSyncDeletedEntry>& deleted) {
  for (const auto& e : deleted) delete_one_file(pass, e.path);
  flush_forgotten(pass, "");
}

void apply_symlinks(Pass& pass, const records::RemoteSyncChanges& changes) {
  for (const auto* list : {&changes.symlinks_added, &changes.symlinks_modified}) {
    for (const auto& e : *list) {
      if (within_any(e.path, pass.nested_roots)) continue;
      auto place = map_or_report(pass, e.path);
      if (!place) continue;
      const auto [parent_rel, name] = split_relative(place->relative);
      auto parent = pass.root.open_subdir(parent_rel, /*create=*/true);
      if (!parent) {
        pass.fail(e.path,
                  fmt::format("failed to create parent directory for symlink {}: {}", quoted_path(place->local),
                              parent.error().message),
                  retry_for(parent.error()));
        continue;
      }
      auto st = parent->lstat(name);
      if (st && st->has_value() && (*st)->kind == EntryKind::kSymlink && same_link(*parent, name, e.target)) {
        logger()->debug("local symlink already current: {}", e.path);
        continue;
      }
      pass.fail(e.path, fmt::format("symlinks not supported on this platform: {}", e.path), Pass::Retry::kNo);
    }
  }
}

void apply_symlink_deletions(Pass& pass, const std::vector<records::RemoteSyncDeletedEntry>& deleted) {
  for (const auto& e : deleted) {
    if (within_any(e.path, pass.nested_roots)) continue;
    bool folder_missing = false;
    auto at = locate(pass, e.path, &folder_missing);
    if (!at && !folder_missing) continue;
    if (at) {
      auto st = at->parent.lstat(at->name);
      if (st && st->has_value() && (*st)->kind == EntryKind::kSymlink) {
        auto r = at->parent.unlink(at->name);
        if (!r) {
          pass.fail(e.path,
                    fmt::format("failed to delete symlink {}: {}", quoted_path(at->place.local), r.error().message),
                    retry_for(r.error()));
          continue;
        }
      }
    }
    forget(pass, e.path);
    ++pass.result.files_deleted;
    logger()->debug("deleted local symlink: {}", e.path);
  }
  flush_forgotten(pass, "symlink ");
}

}  // namespace fenndb::sync::pull_detail
