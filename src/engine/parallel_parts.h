// Splitting one read-only job into parts run at once: the calling thread
// takes parts itself, and the few workers of a WorkerPool take the others.
//
// A StorageEngine keeps one WorkerPool for its large reads (load-all by
// type, the hash checks of a rebuild's scan). Its workers start when first
// needed and are joined when the pool is dropped; they only ever run parts
// of a call that is still waiting for them, so a drop never waits on work.
// A call never waits for a worker to become free: parts nobody else has
// taken are run by the caller, so a busy pool only makes a call slower.
//
// Thread safety: run_in_parts may be called from any threads at once.
// `work` is called at once for different parts, each part exactly once; it
// must touch only what its part owns or what no part changes. Nothing of a
// call is left running when it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fenndb::engine {

// How many parts a job of `items` items is worth: 1 below `min_per_part`
// items a part, at most `max_parts` and never more than the machine's
// hardware threads.
size_t parts_for(size_t items, size_t min_per_part, size_t max_parts);

class WorkerPool {
 public:
  // At most `max_workers` threads, none started yet.
  explicit WorkerPool(size_t max_workers = 4);
  // Stops the workers and joins them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs work(0) .. work(parts - 1) and returns when all have returned. A
  // worker that cannot be started leaves its parts to the others; an
  // exception of any part is rethrown (the lowest part's) after all parts
  // ended.
  void run_in_parts(size_t parts, const std::function<void(size_t part)>& work);

  // Workers started so far.
  size_t workers() const;

 private:
  struct Call;
  void start_workers(size_t wanted);
  void serve();
  // Takes and runs parts of `call` until none is left; true when it ran any.
  static bool run_parts(Call& call);

  const size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable wake_;             // a call was queued, or the pool stops
  std::deque<std::shared_ptr<Call>> calls_;  // guarded by mu_: calls with parts left
  std::vector<std::thread> threads_;         // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

// run_in_parts on a pool of its own for this one call (joined before it
// returns).
void run_in_parts(size_t parts, const std::function<void(size_t part)>& work);

}  // namespace fenndb::engine
