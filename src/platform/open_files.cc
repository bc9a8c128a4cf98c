/*
 * Lifts the process's soft descriptor limit towards a requested count, with one read of
 * RLIMIT_NOFILE and at most one write, then reports the limit that holds.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace fenndb {

size_t raise_open_file_limit(size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t want = static_cast<rlim_t>(wanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    // lim changes only on success, so a failed call reports the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? wanted : static_cast<size_t>(lim.rlim_cur);
}

}  // namespace fenndb
