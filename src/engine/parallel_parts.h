// Splitting one read-only job over a few threads of its own: the calling
// thread runs part 0 and threads started for the call run the others.
//
// Thread safety: `work` is called at once for different parts, each part
// exactly once; it must touch only what its part owns or what no part
// changes. Nothing is left running when run_in_parts returns.
#pragma once

#include <cstddef>
#include <functional>

namespace fenndb::engine {

// How many parts a job of `items` items is worth: 1 below `min_per_part`
// items a part, at most `max_parts` and never more than the machine's
// hardware threads.
size_t parts_for(size_t items, size_t min_per_part, size_t max_parts);

// Runs work(0) .. work(parts - 1) and returns when all have returned. A
// part whose thread cannot be started runs on the calling thread; an
// exception of any part is rethrown (the first part's first) after all
// parts ended.
void run_in_parts(size_t parts, const std::function<void(size_t part)>& work);

}  // namespace fenndb::engine
