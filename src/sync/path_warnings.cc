/*
 * Carries warning texts from one pass to the next. The constructor copies the relationship's known
 * texts, first_time compares against that copy, and the destructor writes back what the pass saw,
 * so the lock is held only at both ends.
 */
#include "sync/path_warnings.h"

#include <mutex>

namespace fenndb::sync {
namespace {

using Known = std::map<std::string, std::string, std::less<>>;

struct Memory {
  std::mutex mu;
  std::map<std::string, Known, std::less<>> by_relationship;
};

Memory& memory() {
  static Memory* m = new Memory();  // outlives the passes of every thread
  return *m;
}

}  // namespace

PathWarnings::PathWarnings(std::string relationship_id) : relationship_id_(std::move(relationship_id)) {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  if (auto it = m.by_relationship.find(relationship_id_); it != m.by_relationship.end()) known_ = it->second;
}

PathWarnings::~PathWarnings() {
  Memory& m = memory();
  std::lock_guard lock(m.mu);
  Known& stored = m.by_relationship[relationship_id_];
  if (completed_) {
    stored = std::move(seen_);
  } else {
    for (auto& [path, text] : seen_) stored.insert_or_assign(path, std::move(text));
  }
  if (stored.empty()) m.by_relationship.erase(relationship_id_);
}

bool PathWarnings::first_time(std::string_view path, std::string_view text) {
  // Stored even when the answer is false, or a completed pass would forget a warning that still
  // stands.
  seen_.insert_or_assign(std::string(path), std::string(text));
  auto it = known_.find(path);
  return it == known_.end() || it->second != text;
}

}  // namespace fenndb::sync
