#pragma once

#include <cstdlib>

// A broken invariant ends the run where libFuzzer, or the replay test, sees it.
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}
