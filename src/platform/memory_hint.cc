#include "platform/memory_hint.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fenndb {
namespace {

// Below this a buffer faults in few pages: a system call is not worth it.
constexpr size_t kWorthIt = size_t{256} << 10;
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// The whole `align`-aligned pieces of [p, p + bytes): the pages a hint may
// touch without reaching memory outside the buffer.
bool inner(void* p, size_t bytes, uintptr_t align, uintptr_t& from, uintptr_t& to) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  from = (begin + align - 1) & ~(align - 1);
  to = (begin + bytes) & ~(align - 1);
  return from < to;
}

}  // namespace

bool expect_writes(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (p == nullptr || bytes < kWorthIt) return false;
  prefer_large_pages(p, bytes);
  uintptr_t from = 0;
  uintptr_t to = 0;
  return inner(p, bytes, kPage, from, to) &&
         madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
  (void)p;
  (void)bytes;
  return false;
#endif
}

void prefer_large_pages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (p == nullptr || bytes < kLargePage) return;
  uintptr_t from = 0;
  uintptr_t to = 0;
  if (inner(p, bytes, kLargePage, from, to)) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

void limit_allocator_arenas(int arenas) {
#if defined(__GLIBC__)
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
    return;
  }
  mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace fenndb
