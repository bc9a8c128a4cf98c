// The loop of one relationship: an initial replication pass, then the change
// feeds its direction allows (a folder watcher unless pull_only, a server
// event listener unless push_only), then wake-ups until it is stopped or a
// retry or periodic wake-up finds the relationship deleted or disabled:
//
//   feed changes  -> every change waiting on either feed, and those that
//                    follow within a short settle time, give one pass each
//                    way: a push (Lite) of the local paths, stat'ing only
//                    those (a whole walk after lost notifications), then a
//                    pull when the server reported any. A local change
//                    counts unless the entry's name fails the filter or it
//                    is a removal without local_to_remote. Changes that
//                    arrive during the passes give one follow-up wake-up.
//   retry timer   -> replication pass on the relationship read again
//   periodic      -> replication pass on the relationship read again, after
//                    `interval` (at least 3600 s while a feed runs) without
//                    any other wake-up
//
// Every pass holds the relationship's sync lock; its outcome is logged,
// stored in the activity log and published. A pass that failed for a reason
// that may pass arms the retry (retry.h). Nothing that fails ends the loop.
//
// Thread safety: runs on its own thread; shares only the services.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "records/config_records.h"
#include "sync/runner/runner.h"

namespace fenndb::sync {

// The registry's handle on one loop thread.
struct LoopTask {
  std::atomic<bool> stop{false};
  std::shared_ptr<LoopSignal> signal = std::make_shared<LoopSignal>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                 // guarded by mu
  std::optional<std::string> fault;  // guarded by mu; an exception that ended the loop
  std::thread thread;

  void request_stop() {
    stop = true;
    signal->poke();
  }
};

struct LoopInputs {
  records::SyncRelationship relationship;
  records::RemoteConnection connection;
  uint64_t interval_seconds = 60;
  RunnerServices services;
  std::shared_ptr<SyncLocks> locks;
  std::shared_ptr<LoopTask> task;
};

void sync_loop(LoopInputs in);

}  // namespace fenndb::sync
