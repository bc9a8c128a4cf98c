// Measures the largest single heap allocation a piece of code makes, so that
// decoder tests can show an untrusted length never turns into a large buffer.
#pragma once

#include <cstddef>

namespace fenndb::test {

// While alive, records the largest operator-new request of the creating
// thread. Not nestable.
class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  size_t bytes() const;
};

}  // namespace fenndb::test
