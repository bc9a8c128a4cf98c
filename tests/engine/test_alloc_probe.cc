// Replaces the plain (non-aligned) global operator new and delete of the test
// program with malloc and free plus a per-thread record of the largest
// request. The aligned forms stay with the runtime; each pair stays matched.
#include <cstdlib>
#include <new>

#include "alloc_probe.h"

namespace {

thread_local bool g_probing = false;
thread_local size_t g_largest = 0;

void* allocate(size_t n) {
  if (g_probing && n > g_largest) g_largest = n;
  if (n == 0) n = 1;
  return std::malloc(n);
}

void* allocate_or_throw(size_t n) {
  void* p = allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return allocate_or_throw(n); }
void* operator new[](size_t n) { return allocate_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace fenndb::test {

LargestAllocation::LargestAllocation() {
  g_largest = 0;
  g_probing = true;
}

LargestAllocation::~LargestAllocation() { g_probing = false; }

size_t LargestAllocation::bytes() const { return g_largest; }

}  // namespace fenndb::test
