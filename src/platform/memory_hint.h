// Hints for large buffers about to be filled. A page of fresh memory is
// mapped when first written, one fault each; on a virtual machine a fault
// can cost more than filling the page. These map a buffer's pages ahead in
// one call, or in pages of 2 MiB where the range allows. Hints only:
// nothing changes when the system does not take them.
#pragma once

#include <cstddef>
#include <vector>

namespace fenndb {

// [p, p + bytes) is written soon, all of it: its pages are mapped now.
// False when the system did not map them (too small to be worth it, or
// not supported).
bool expect_writes(void* p, size_t bytes);
// [p, p + bytes) is written from its start over a while, how far is not
// known: it is mapped in large pages as it is first written.
void prefer_large_pages(void* p, size_t bytes);

// Hands the allocator's free memory back to the system: glibc keeps what a
// large piece of work freed in its arenas for reuse, so a process that
// worked hard stays large while idle. For a moment of rest; a hint too.
void return_free_memory();

// For a long-running process, before it starts threads: glibc gives each
// new thread an arena of its own, up to eight per core, and each arena of a
// pass's worker threads keeps pages pinned by the few of its objects that
// live on, which no trim returns. `arenas` bounds them. Left alone when the
// environment chose (MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES).
void limit_allocator_arenas(int arenas);

// v with room for n elements, which the caller fills (most of) soon: the
// new room is mapped in one call.
template <class T>
void reserve_for_writes(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  expect_writes(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// v resized to n elements (value-initialised), its new memory mapped first.
template <class T>
void resize_for_writes(std::vector<T>& v, size_t n) {
  reserve_for_writes(v, n);
  v.resize(n);
}

// v with room for n elements, mapped in large pages as it is filled.
template <class T>
void reserve_large(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  prefer_large_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace fenndb
