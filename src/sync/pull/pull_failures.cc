// The failures of paths across passes, kept in the pull's ledger: which
// still hold the checkpoint back, which stand, and the sweep of temporary
// files after a pass that never ended.
#include <map>

#include <fmt/format.h>

#include "sync/pull/pull_pass.h"
#include "sync/pull/pull_temp.h"

namespace fenndb::sync::pull_detail {

namespace {

// The local folders of nested relationships, relative to the root.
std::vector<std::string> nested_local_folders(const Pass& pass) {
  std::vector<std::string> out;
  for (const auto& remote : pass.nested_roots) {
    auto place = remote_to_local_path(remote, pass.rel.remote_path, pass.root.path());
    if (place && !place->relative.empty()) out.push_back(place->relative);
  }
  return out;
}

}  // namespace

void Pass::fail(const std::string& path, std::string message, Retry retry) {
  if (retry == Retry::kNo) return fail_once(path, std::move(message));
  // A standing path listed again is a new try (the path changed, or a
  // force-resync): its count starts over.
  const auto before = prior_failures.find(path);
  const bool counting = before != prior_failures.end() && !before->second.standing;
  const uint32_t passes = (counting ? before->second.passes : 0) + 1;
  const bool standing = retry == Retry::kStands || passes >= kPassesBeforeStanding;
  failures[path] = {path, message, passes, standing};
  failed_now.insert(path);
  if (standing)
    logger()->info("{} stands as an error of its path until the server lists it again", path);
  if (standing) return fail_once(path, std::move(message));
  fail(std::move(message), Retry::kYes);
}

void Pass::settle(const std::string& path) {
  failures.erase(path);
  failed_now.erase(path);
}

void open_ledger(Pass& pass) {
  if (auto found = pass.state.get_pull_ledger(pass.rel.id)) pass.ledger = std::move(*found);
  pass.ledger.relationship_id = pass.rel.id;
  if (pass.ledger.pass_open) {
    // The last pass that wrote files never ended: a crash or a kill.
    const uint64_t removed = sweep_pull_temps(pass.root, nested_local_folders(pass));
    if (removed > 0)
      logger()->info("removed {} temporary files an unfinished pull of '{}' left", removed, pass.rel.name);
  }
  for (const auto& f : pass.ledger.failures) {
    pass.prior_failures.emplace(f.path, f);
    if (f.standing) pass.failures.emplace(f.path, f);
  }
}

void mark_writing(Pass& pass) {
  if (pass.ledger.pass_open) return;
  records::PullLedger open = pass.ledger;
  open.pass_open = true;
  // Without the mark a crash's temporary files wait for one that has it.
  if (auto r = pass.state.set_pull_ledger(open); !r) {
    logger()->warn("failed to store the pull ledger of '{}': {}", pass.rel.name, r.error().display());
    return;
  }
  pass.ledger.pass_open = true;
}

void close_ledger(Pass& pass) {
  records::PullLedger next{pass.rel.id, false, {}, {}};
  // The later entry of a path replaces the earlier one.
  std::map<std::string, std::string> files;
  const auto take = [&](const std::vector<records::PushedFile>& list) {
    for (const auto& f : list) files.insert_or_assign(f.path, f.hash);
  };
  if (pass.hold_checkpoint) {
    take(pass.ledger.pushed);
    for (const auto& path : pass.removed) files.erase(path);  // settled here
  }
  take(pass.pushed_left);
  if (pass.hold_checkpoint) take(pass.placed);
  for (auto& [path, hash] : files) next.pushed.push_back({path, hash});
  for (const auto& [path, f] : pass.failures) {
    next.failures.push_back(f);
    if (f.standing && !pass.failed_now.contains(path))
      pass.note(path, fmt::format("standing error of {}: {}", path, f.message));
  }
  if (next == pass.ledger) return;
  if (auto r = pass.state.set_pull_ledger(next); !r)
    pass.note(fmt::format("failed to store the pull ledger: {}", r.error().display()));
}

}  // namespace fenndb::sync::pull_detail
