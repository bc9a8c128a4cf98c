/*
 * Runs pulls and pushes by handing the shared database, HTTP client and token cache to
 * pull_relationship and push_relationship. Each run first puts a PassUnderWay on the stack, which
 * keeps it counted in passes_under_way_ until the return, whether it succeeds or fails. When the
 * count falls back to zero, the destructor empties the caches.
 */
#include "sync/replication_remote.h"

#include "engine/kv_read_view.h"
#include "platform/memory_hint.h"
#include "sync/pull/pull_remote.h"
#include "sync/push/push_entry.h"

namespace fenndb::sync {

// Counts a pass; the last one to end releases the idle memory.
class PassUnderWay {
 public:
  explicit PassUnderWay(RemoteReplicationPasses& p) : p_(p) { ++p_.passes_under_way_; }
  ~PassUnderWay() {
    // With two overlapping passes the count goes 1, 2, 1, 0: the first to end returns here and
    // leaves the caches to the one still running.
    if (--p_.passes_under_way_ != 0) return;
    p_.db_.document_cache().clear();
    p_.db_.engine().dir_content_cache().clear();
    p_.db_.engine().btree_node_cache().clear();
    p_.db_.engine().drop_key_index_pages();
    engine::release_free_page_images();
    // Comes last, so that memory freed by the steps above can go back too.
    return_free_memory();
  }
  // A copy would decrement the count without having incremented it.
  PassUnderWay(const PassUnderWay&) = delete;
  PassUnderWay& operator=(const PassUnderWay&) = delete;

 private:
  RemoteReplicationPasses& p_;
};

client::ClientResult<PullResult> RemoteReplicationPasses::run_pull(const records::SyncRelationship& relationship,
                                                                   const records::RemoteConnection& connection,
                                                                   const std::vector<records::SyncRelationship>& all,
                                                                   const std::atomic<bool>* stop) {
  PassUnderWay pass(*this);
  PullOptions options;
  options.stop = stop;
  return pull_relationship(db_, connection, relationship, all, http_, *tokens_, options);
}

client::ClientResult<PushResult> RemoteReplicationPasses::run_push(const records::SyncRelationship& relationship,
                                                                   const records::RemoteConnection& connection,
                                                                   const std::vector<records::SyncRelationship>& all,
                                                                   ScanMode mode, const std::atomic<bool>* stop,
                                                                   const ChangedPaths* changed) {
  PassUnderWay pass(*this);
  // Lives in this stack frame and is lent by pointer, so it is valid for the length of the call
  // below.
  PushReporter reporter{relationship.id, relationship.name, activity_.get(), events_};
  return push_relationship(db_, connection, relationship, http_, *tokens_, all, &reporter, mode, stop, changed);
}

}  // namespace fenndb::sync
