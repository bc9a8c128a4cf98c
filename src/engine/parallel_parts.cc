#include "engine/parallel_parts.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace fenndb::engine {

size_t parts_for(size_t items, size_t min_per_part, size_t max_parts) {
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t worth = min_per_part == 0 ? items : items / min_per_part;
  return std::clamp<size_t>(worth, 1, std::max<size_t>(1, std::min(max_parts, hardware)));
}

void run_in_parts(size_t parts, const std::function<void(size_t part)>& work) {
  if (parts == 0) return;
  std::vector<std::exception_ptr> failed(parts);
  auto run = [&](size_t part) {
    try {
      work(part);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) {
    try {
      threads.emplace_back(run, p);
    } catch (const std::system_error&) {
      break;  // the rest run here
    }
  }
  run(0);
  for (size_t p = threads.size() + 1; p < parts; ++p) run(p);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace fenndb::engine
