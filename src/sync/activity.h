// ActivityLog: the activity feed of every relationship. Each record that is
// not a progress report is stored as its own document
//   /sync/activity/{relationship_id}/{timestamp}-{id8}.json
// and indexed, newest first and at most 100 records, in
//   /sync/activity/{relationship_id}/latest-events.json
// A relationship's latest progress record lives only in memory, until the
// next stored record of that relationship replaces it in listings.
//
// The index is a read-modify-write of one document; a per-relationship lock
// held from the index read to its write keeps concurrent stores and a
// rebuilding listing from dropping each other's entries.
//
// Relationship ids become path segments of state keys: store and list refuse
// an id that is empty, holds "/", "\", a control character, or is "." or
// "..", so no id can reach another relationship's (or any other) documents.
//
// Log target "fenndb_client_lib::sync::activity".
//
// Thread safety: copies share one store; every member may be called from any
// thread at once. Calls block on the state database: run them on the
// blocking pool.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/state_db.h"
#include "records/activity_records.h"
#include "sync/push/push_progress.h"

namespace fenndb::sync {

inline constexpr std::string_view kActivityLogTarget = "fenndb_client_lib::sync::activity";
inline constexpr size_t kActivityIndexLimit = 100;

// BadRequest "invalid relationship id: {id}" for an id that cannot be a key
// segment (see above).
client::ClientResult<void> validate_relationship_id(std::string_view id);

std::string activity_dir_key(std::string_view relationship_id);    // ".../{id}/"
std::string activity_index_key(std::string_view relationship_id);  // ".../{id}/latest-events.json"
std::string activity_record_key(const records::SyncEvent& event);

// Sorted by timestamp descending, equal timestamps by id descending (bytes),
// later copies of an id dropped, cut to `limit`.
void normalize_activity_list(std::vector<records::SyncEvent>& events, size_t limit);

class ActivityLog final : public PushActivityStore {
 public:
  explicit ActivityLog(client::StateDb db);

  // A progress record replaces the relationship's in-memory one; any other
  // record is stored and indexed, and then clears the progress record.
  client::ClientResult<void> store_activity_event(const records::SyncEvent& event) override;

  // The newest `limit` records, newest first, the progress record in its
  // place. Without an index it is rebuilt from at most 2 * limit + 10 of
  // the newest record documents and written back.
  client::ClientResult<std::vector<records::SyncEvent>> list_activity(std::string_view relationship_id,
                                                                      size_t limit) const;

  const client::StateDb& state() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fenndb::sync
