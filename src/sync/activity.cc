/*
 * Keeps the sync activity of each relationship: finished events as documents in the state
 * database, the latest progress event only in memory. Storing a finished event writes its own
 * record, then merges it into a per-relationship index and clears the progress entry. Listing
 * reads the index and adds the live progress event; without a readable index it scans the records
 * and writes the index anew. normalize_activity_list gives both paths the same order and removes
 * duplicates. Each mutex is released before another is taken, so no two are held at once.
 */
#include "sync/activity.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/log.h"

namespace fenndb::sync {

using client::ClientError;
using client::ClientResult;
using records::SyncEvent;

struct ActivityLog::Shared {
  explicit Shared(client::StateDb d) : db(std::move(d)) {}
  client::StateDb db;

  std::mutex progress_mu;
  std::unordered_map<std::string, SyncEvent> latest_progress;  // guarded by progress_mu

  std::mutex index_locks_mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> index_locks;  // guarded by index_locks_mu

  // Gives the same mutex for the same id, creating it on first use. The map lock covers only the
  // lookup; the caller locks the returned mutex afterwards, so slow index work on one relationship
  // does not block the others.
  std::shared_ptr<std::mutex> index_lock(const std::string& id) {
    std::lock_guard g(index_locks_mu);
    auto& slot = index_locks[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }
  // Returns a copy, since the map entry may be replaced or erased as soon as the lock is released.
  std::optional<SyncEvent> progress_of(const std::string& id) {
    std::lock_guard g(progress_mu);
    auto it = latest_progress.find(id);
    if (it == latest_progress.end()) return std::nullopt;
    return it->second;
  }
};

// The id becomes a directory name in the document keys, so separators and the dot names are
// refused: "a/b" would add a level and ".." would point to the parent.
ClientResult<void> validate_relationship_id(std::string_view id) {
  bool bad = id.empty() || id == "." || id == "..";
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  }
  if (bad) return ClientError::bad_request(fmt::format("invalid relationship id: {}", id));
  return {};
}

std::string activity_dir_key(std::string_view relationship_id) {
  return fmt::format("/sync/activity/{}/", relationship_id);
}
std::string activity_index_key(std::string_view relationship_id) {
  return fmt::format("/sync/activity/{}/latest-events.json", relationship_id);
}
// The timestamp leads the name so that list_activity can order records by name without opening
// them. An id shorter than eight characters is used whole.
std::string activity_record_key(const SyncEvent& event) {
  std::string_view id8 = std::string_view(event.id).substr(0, 8);
  return fmt::format("/sync/activity/{}/{}-{}.json", event.relationship_id, event.timestamp, id8);
}

// Sorting must come before the duplicate check, because the first event seen with an id is kept
// and that has to be the newest. With (5,a), (7,b), (7,a) the order becomes (7,b), (7,a), (5,a),
// and the last is dropped as a repeat of a.
void normalize_activity_list(std::vector<SyncEvent>& events, size_t limit) {
  std::stable_sort(events.begin(), events.end(), [](const SyncEvent& a, const SyncEvent& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.id > b.id;
  });
  std::unordered_set<std::string> seen;
  std::vector<SyncEvent> out;
  out.reserve(std::min(limit, events.size()));
  for (auto& e : events) {
    if (out.size() >= limit) break;
    if (!seen.insert(e.id).second) continue;
    out.push_back(std::move(e));
  }
  events = std::move(out);
}

namespace {

std::optional<std::vector<SyncEvent>> read_index(const client::StateDb& db, const std::string& key) {
  return client::get_json_doc_with<std::vector<SyncEvent>>(
      db, key, [](std::string_view t) { return records::sync_events_from_json(t); });
}

void drop_progress(std::vector<SyncEvent>& events) {
  std::erase_if(events, [](const SyncEvent& e) { return e.event_type == "progress"; });
}

}  // namespace

ActivityLog::ActivityLog(client::StateDb db) : shared_(std::make_shared<Shared>(std::move(db))) {}

const client::StateDb& ActivityLog::state() const { return shared_->db; }

ClientResult<void> ActivityLog::store_activity_event(const SyncEvent& event) {
  FENNDB_TRY(validate_relationship_id(event.relationship_id));
  if (event.event_type == "progress") {
    std::lock_guard g(shared_->progress_mu);
    shared_->latest_progress[event.relationship_id] = event;
    return {};
  }
  const client::StateDb& db = shared_->db;
  // Written before the index lock is taken, so a concurrent scan may already pick this event up;
  // the merge below then removes the repeat by its id.
  FENNDB_TRY(client::store_doc(db, activity_record_key(event), records::sync_event_to_document(event)));
  {
    auto lock = shared_->index_lock(event.relationship_id);
    std::lock_guard g(*lock);
    const std::string index_key = activity_index_key(event.relationship_id);
    std::vector<SyncEvent> index = read_index(db, index_key).value_or(std::vector<SyncEvent>{});
    index.push_back(event);
    drop_progress(index);
    normalize_activity_list(index, kActivityIndexLimit);
    FENNDB_TRY(client::store_doc(db, index_key, records::sync_events_to_document(index)));
  }
  // Any finished event ends the progress shown for its relationship. A failed write above returns
  // earlier and leaves that entry in place.
  std::lock_guard g(shared_->progress_mu);
  shared_->latest_progress.erase(event.relationship_id);
  return {};
}

ClientResult<std::vector<SyncEvent>> ActivityLog::list_activity(std::string_view relationship_id,
                                                                size_t limit) const {
  if (limit == 0) return std::vector<SyncEvent>{};
  FENNDB_TRY(validate_relationship_id(relationship_id));
  const std::string id(relationship_id);
  const client::StateDb& db = shared_->db;
  std::optional<SyncEvent> progress = shared_->progress_of(id);

  // Held to the end of the function, so a store for the same id cannot change the index between
  // the failed read and the backfill below.
  auto lock = shared_->index_lock(id);
  std::lock_guard g(*lock);
  const std::string index_key = activity_index_key(id);
  if (auto index = read_index(db, index_key)) {
    drop_progress(*index);
    if (progress) index->push_back(*progress);
    normalize_activity_list(*index, limit);
    return std::move(*index);
  }

  const std::string dir = activity_dir_key(id);
  const bool dir_exists = FENNDB_TRY(client::doc_exists(db, dir));
  std::vector<SyncEvent> out;
  std::unordered_set<std::string> seen;
  if (progress) {
    seen.insert(progress->id);
    out.push_back(*progress);
  }
  if (!dir_exists) {
    normalize_activity_list(out, limit);
    return out;
  }
  std::vector<std::string> names = client::list_state_dir(db, dir);
  std::erase_if(names, [](const std::string& n) {
    return !n.ends_with(".json") || n == "latest-events.json" || n == "latest-progress.json";
  });
  std::sort(names.begin(), names.end(), std::greater<>());
  // Reads more files than asked for, because unreadable, progress and duplicate records yield
  // nothing yet use up the budget: a limit of 20 opens up to 50. Limits for which 2 * limit + 10
  // would overflow get the largest size_t instead.
  size_t budget = limit > (std::numeric_limits<size_t>::max() - 10) / 2 ? std::numeric_limits<size_t>::max()
                                                                           : 2 * limit + 10;
  for (size_t i = 0; i < names.size() && i < budget; ++i) {
    const std::string key = dir + names[i];
    auto exists = client::doc_exists(db, key);
    // One record that cannot be checked or read is skipped, so it does not fail the whole listing.
    if (!exists.ok() || !*exists) continue;
    std::optional<std::string> text = client::read_doc(db, key);
    if (!text) continue;
    auto parsed = records::sync_event_from_json(*text);
    if (!parsed.ok()) {
      client::warn_corrupt_doc(key, parsed.error().to_string());
      continue;
    }
    if (parsed->event_type == "progress") continue;
    if (!seen.insert(parsed->id).second) continue;
    out.push_back(std::move(*parsed));
  }
  normalize_activity_list(out, limit);
  // The stored list may include the live progress event; readers of the index remove it with
  // drop_progress. A failed write is only logged, since the answer is already complete without it.
  if (auto w = client::store_doc(db, index_key, records::sync_events_to_document(out)); !w.ok()) {
    log::get(kActivityLogTarget)->debug("failed to backfill latest activity index: {}", w.error().display());
  }
  return out;
}

}  // namespace fenndb::sync
