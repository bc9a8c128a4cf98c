/*
 * Records the current head under a name and lists such records, doing the checks and the store of
 * a creation inside one transaction. create_snapshot tests the configuration, opens the
 * transaction and lets create_locked choose between an existing snapshot and a new entry; the
 * event follows once the transaction has ended without error. Creation depends on the listing,
 * both to find a snapshot of the same head and to stop when an entry cannot be decoded.
 * auto_snapshot uses the same path behind a time slot kept in the engine and shared by its
 * threads.
 */
#include "engine/snapshot_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "engine/directory_ops.h"
#include "engine/engine_events.h"
#include "engine/lifecycle_ops.h"
#include "engine/mem_profiler.h"
#include "platform/log.h"

namespace fenndb::engine {
namespace {

auto snapshot_log() { return log::get("fenndb::engine::version_manager"); }

// The live snapshot named `name` in `snapshots`, if listed.
const SnapshotInfo* find_named(const std::vector<SnapshotInfo>& snapshots, std::string_view name) {
  // The result points into `snapshots` and is valid as long as that vector is unchanged;
  // create_locked copies the record before its list goes away.
  for (const SnapshotInfo& s : snapshots) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The first match wins, which is the oldest snapshot when the list comes from list_snapshots.
// Lengths are compared too, so a hash that is a mere prefix of the other does not match. The
// pointer has the same lifetime as that of find_named.
const SnapshotInfo* find_head(const std::vector<SnapshotInfo>& snapshots, ByteView head) {
  for (const SnapshotInfo& s : snapshots) {
    if (std::equal(s.root_hash.begin(), s.root_hash.end(), head.begin(), head.end())) return &s;
  }
  return nullptr;
}

// The array holds one record. If that record cannot be turned into a payload, the array stays
// empty and the event is still sent, as the snapshot is already stored by then.
EventJson versions_payload(const SnapshotInfo& info) {
  EventJson versions = EventJson::array();
  VersionEventRecord r{info.name, "snapshot", to_hex(info.root_hash), info.timestamp};
  if (auto payload = version_event_payload(r); payload.ok())
    versions.push_back(std::move(*payload));
  EventJson out = EventJson::object();
  out["versions"] = std::move(versions);
  return out;
}

// What create_snapshot does under the write lock: either a snapshot that
// already records the head, or the one it wrote.
struct Created {
  SnapshotInfo info;
  bool written = false;
};

// The caller must hold the transaction: the answers about the name, the head and the list have to
// stay true until the store. An unsupported hash algorithm fails in snapshot_key before the
// engine's entries are read.
EngineResult<Created> create_locked(StorageEngine& engine, std::string_view name,
                                    std::map<std::string, std::string> metadata) {
  const Hash32 key = FENNDB_TRY(snapshot_key(name, engine.hash_algorithm()));
  bool taken = false;
  // An entry marked deleted counts as free, so the name of a deleted snapshot can be used again.
  if (FENNDB_TRY(engine.has_entry(key))) taken = !FENNDB_TRY(engine.is_entry_deleted(key));
  const Bytes head = FENNDB_TRY(engine.head_hash());
  const int64_t now = engine.now_ms();
  const std::vector<SnapshotInfo> snapshots = FENNDB_TRY(list_snapshots(engine));
  if (taken) {
    // Asking again for a name that already records this head gets it back.
    const SnapshotInfo* same = find_named(snapshots, name);
    // With "nightly" recorded at head A, asking again at A returns it, and asking at B is
    // AlreadyExists. A live key whose name is not in the list is refused as well, so its entry is
    // not overwritten.
    if (same == nullptr || same->root_hash != head) {
      return EngineError::already_exists(fmt::format("Snapshot already exists: {}", name));
    }
    return Created{*same, false};
  }
  // The snapshot returned may have another name: if "a" records this head, a request for "b" gives
  // "a" with its own time and metadata, and the metadata passed in is dropped.
  if (const SnapshotInfo* same = find_head(snapshots, head)) return Created{*same, false};

  set_default_snapshot_type(metadata);
  SnapshotInfo info{std::string(name), head, now, std::move(metadata)};
  // Encoding comes before the store, so a refused name or metadata leaves no entry behind.
  const Bytes encoded = FENNDB_TRY(encode_snapshot_info(info, engine.hash_len()));
  FENNDB_TRY(engine.store_entry_typed(EntryType::Snapshot, key, encoded, kSnapshotKvType));
  auto counters = engine.counters();
  counters->add(Counter::kWrites, 1);
  // Counts the encoded value alone, without its key.
  counters->add(Counter::kBytesWritten, encoded.size());
  counters->add(Counter::kSnapshots, 1);
  return Created{std::move(info), true};
}

}  // namespace

EngineResult<std::vector<SnapshotInfo>> list_snapshots(StorageEngine& engine) {
  std::vector<KeyValue> entries = FENNDB_TRY(engine.entries_by_type(kSnapshotKvType));
  std::vector<SnapshotInfo> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // Tested before decoding, so a damaged entry that is marked deleted does not fail the listing.
    if (FENNDB_TRY(engine.is_entry_deleted(key))) continue;
    out.push_back(FENNDB_TRY(decode_snapshot_info(value, engine.hash_len())));
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) {
    return a.timestamp < b.timestamp;
  });
  return out;
}

EngineResult<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& context,
                                           std::string_view name,
                                           std::map<std::string, std::string> metadata) {
  MemoryProfile profile = start_gc_mem_profiler("create_snapshot", std::chrono::milliseconds(50));
  // Tested before the transaction is opened, so a refused call does not wait for the write lock.
  if (!load_lifecycle_config(engine).snapshot_writes_enabled) {
    return EngineError::snapshot_writes_disabled();
  }
  // Under the write lock, so that the name check, the head read and the
  // store of one creation never interleave with another's.
  TransactionGuard tx = FENNDB_TRY(engine.begin_transaction());
  // create_locked runs inside the transaction, and its result, error included, goes to
  // end_tree_write together with the guard.
  Created created =
      FENNDB_TRY(end_tree_write(tx, create_locked(engine, name, std::move(metadata))));
  // The payload must be built here, before the next line moves the record out.
  if (created.written) emit_event(context, kVersionsCreated, versions_payload(created.info));
  return std::move(created.info);
}

void auto_snapshot(StorageEngine& engine, std::string_view reason) {
  if (!load_lifecycle_config(engine).snapshot_writes_enabled) {
    snapshot_log()->debug("Auto-snapshot ({}) skipped because snapshot writes are disabled", reason);
    return;
  }
  std::atomic<int64_t>& last = engine.last_auto_snapshot_ms();
  int64_t previous = last.load();
  const int64_t now = engine.now_ms();
  if (!auto_snapshot_due(previous, now)) return;
  // Of several threads that read the same previous time, one succeeds in the exchange and the
  // others leave. Claiming before the creation keeps a second thread from starting while the first
  // is still at work.
  if (!last.compare_exchange_strong(previous, now)) return;  // another thread claimed it

  const std::string name = auto_snapshot_name(reason, engine.now_ms());
  auto created = create_snapshot(engine, RequestContext::system(), name,
                                 {{kSnapshotTypeKey, kSnapshotTypeAuto}});
  // An unchanged head counts as success too: create_snapshot then returns the existing record, and
  // the slot stays taken.
  if (created.ok()) {
    snapshot_log()->info("Auto-snapshot ({}) snapshot={}", reason, name);
    return;
  }
  snapshot_log()->warn("Auto-snapshot ({}) failed: {}", reason, created.error().to_string());
  // A successful exchange leaves `previous` untouched, so this puts the old time back. If 100000
  // was replaced by 170000, a failure restores 100000 and the next call is due at once.
  last.store(previous);
}

}  // namespace fenndb::engine
