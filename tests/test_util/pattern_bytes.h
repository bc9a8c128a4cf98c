// Deterministic pseudo-random bytes that differ per seed (xorshift), for
// file contents in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fenndb::test {

inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace fenndb::test
