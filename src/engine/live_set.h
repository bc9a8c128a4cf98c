// LiveSet: the index records a read of the database can still reach, and
// the log bytes they take. What a compaction copies; the rest of the log is
// dead.
//
// Path-keyed and record entries are kept as the index names them: file and
// symlink path keys, deletion records, snapshots, conflict forks, and every
// record marked deleted (reads that include deleted entries still find
// them). Content-keyed entries never change and are never replaced, so a
// superseded version stays in the index: chunks, directory contents, B-tree
// nodes and the content and id copies of file records are kept only when
// reached from a root:
//   the head and every snapshot's root     -> directory contents, nodes,
//                                             the directories' path keys
//   each file child and each kept record   -> its record copies, its chunks
//   each conflict record under the
//   conflicts folder                       -> both versions' records, chunks
// An entry whose bytes cannot be read or decoded ends the marking with an
// error: nothing may be dropped on a guess.
//
// Thread safety: reads the engine through its own thread-safe operations.
// Entries written while it runs may be missing from the set: callers hold
// off writers when the set must be exact (compaction).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "engine/engine_error.h"
#include "engine/storage_engine.h"

namespace fenndb::engine {

struct LiveSet {
  std::unordered_set<std::string> keys;  // the raw key bytes of each kept record
  uint64_t live_bytes = 0;               // sum of their entry lengths
  uint64_t records = 0;                  // records the index holds (voids aside)

  bool contains(ByteView key) const {
    return keys.contains(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

// The live set of the engine's current index and head. `stop`, when set,
// ends the marking early with ShuttingDown.
EngineResult<LiveSet> mark_live_entries(StorageEngine& engine,
                                        const std::atomic<bool>* stop = nullptr);

}  // namespace fenndb::engine
