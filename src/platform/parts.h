// Work over a large tree spread over a few threads: the record loading,
// the folder walk and the scan's decisions each split their work into
// parts that share nothing but what they only read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace fenndb {

// How many parts to run: no more than `wanted`, `cap` or the machine's
// processors, and at least one.
inline size_t part_count(size_t wanted, size_t cap) {
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({wanted, cpus, cap}));
}

// Runs work(part) for every part below `parts`: part 0 on the calling
// thread, each other one on a thread of its own. Returns once all are done;
// the helpers are joined also when the caller's part throws.
template <class Work>
void run_in_parts(size_t parts, const Work& work) {
  std::vector<std::jthread> helpers;
  helpers.reserve(parts > 0 ? parts - 1 : 0);
  for (size_t part = 1; part < parts; ++part) helpers.emplace_back([&work, part] { work(part); });
  if (parts > 0) work(0);
}

}  // namespace fenndb
