// The files the push put on the server since the checkpoint. The diff from
// the checkpoint nets a push and a later server change of the same path
// (a deletion, a move away, the older version put back) to nothing, so
// the pass asks the server about each one the diff does not name. A diff
// from no checkpoint (a first pass cut short, a checkpoint cleared) lists
// no deletions at all, so there every synced record it does not name is
// settled the same way.
#include <map>
#include <set>

#include "sync/chunk_codec.h"
#include "sync/pull/pull_pass.h"

namespace fenndb::sync::pull_detail {

namespace {

std::set<std::string> named_paths(const records::RemoteSyncChanges& c) {
  std::set<std::string> out;
  for (const auto* list : {&c.files_added, &c.files_modified})
    for (const auto& e : *list) out.insert(e.path);
  for (const auto* list : {&c.symlinks_added, &c.symlinks_modified})
    for (const auto& e : *list) out.insert(e.path);
  for (const auto* list : {&c.files_deleted, &c.symlinks_deleted})
    for (const auto& e : *list) out.insert(e.path);
  return out;
}

}  // namespace

void check_pushed(Pass& pass, records::RemoteSyncChanges& changes, bool diff_lists_all, bool restored) {
  const bool from_nothing = diff_lists_all && !restored;
  if (pass.ledger.pushed.empty() && !(from_nothing && !pass.records.empty())) return;
  const std::set<std::string> named = named_paths(changes);
  std::vector<records::PushedFile> moved_on;  // no longer held as pushed, or as last synced
  std::set<std::string> pushed_paths;
  for (const auto& p : pass.ledger.pushed) pushed_paths.insert(p.path);
  if (from_nothing) {
    for (const auto& [path, rec] : pass.records) {
      if (rec.sync_status != records::SyncStatus::kSynced || named.contains(path) || pushed_paths.contains(path) ||
          within_any(path, pass.nested_roots) || !remote_to_local_path(path, pass.rel.remote_path, pass.root.path()))
        continue;
      moved_on.push_back({path, rec.content_hash});
    }
  }
  // Past a few files, one listing of the tree costs less than a question
  // for each (a pass that placed many files and held its checkpoint).
  constexpr size_t kAskEachAtMost = 64;
  const bool ask_each = pass.ledger.pushed.size() <= kAskEachAtMost;
  for (const auto& p : pass.ledger.pushed) {
    if (named.contains(p.path) || within_any(p.path, pass.nested_roots)) continue;
    if (diff_lists_all || !ask_each) {
      moved_on.push_back(p);
      continue;
    }
    auto held = pass.server.query_hashes(pass.rel.remote_path, p.path, p.hash);
    if (!held) {
      logger()->warn("could not ask the server whether it still holds {} as pushed: {}", p.path,
                     held.error().display());
      pass.pushed_left.push_back(p);
    } else if (!*held) {
      moved_on.push_back(p);
    }
  }
  if (moved_on.empty()) return;

  // What the server holds there now, from one listing of the whole tree:
  // only that tells a deletion from a version the diff does not name.
  std::optional<records::RemoteSyncDiffResponse> whole;
  if (!diff_lists_all) {
    auto listed = pass.server.sync_diff(std::nullopt);
    if (!listed) {
      logger()->warn("could not list the server's files to settle {} pushed files of '{}': {}", moved_on.size(),
                     pass.rel.name, listed.error().display());
      pass.pushed_left.insert(pass.pushed_left.end(), moved_on.begin(), moved_on.end());
      return;
    }
    whole = std::move(*listed);
  }
  std::map<std::string, const records::RemoteSyncFileEntry*> files;
  std::set<std::string> links;
  if (whole) {
    for (const auto* list : {&whole->changes.files_added, &whole->changes.files_modified})
      for (const auto& e : *list) files.emplace(e.path, &e);
    for (const auto* list : {&whole->changes.symlinks_added, &whole->changes.symlinks_modified})
      for (const auto& e : *list) links.insert(e.path);
  }
  size_t changed = 0, left = 0;
  for (const auto& p : moved_on) {
    if (auto it = files.find(p.path); it != files.end()) {
      if (same_hash(it->second->hash, p.hash)) continue;  // still as this client left it
      logger()->debug("{} changed on the server since this client last synced it", p.path);
      changes.files_modified.push_back(*it->second);
      ++changed;
    } else if (restored) {
      logger()->info("{} is missing from the listing of a server that refused the checkpoint's root: "
                     "its local copy is kept", p.path);
    } else if (!links.contains(p.path)) {
      logger()->debug("{} left the server since this client last synced it", p.path);
      changes.files_deleted.push_back({p.path});
      ++left;
    }
  }
  logger()->info("'{}': since this client last synced them, {} files changed on the server and {} left it",
                 pass.rel.name, changed, left);
}

}  // namespace fenndb::sync::pull_detail
