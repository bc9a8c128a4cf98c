#include "platform/memory_hint.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fenndb {
namespace {

long faults_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// The hint maps the pages: writing the whole buffer afterwards faults in
// far fewer pages than it holds (16 MiB is 4096 pages of 4 KiB).
TEST(MemoryHint, ExpectedWritesFaultInFewPages) {
  constexpr size_t kBytes = size_t{16} << 20;
  std::vector<uint8_t> v;
  v.reserve(kBytes);
  if (!expect_writes(v.data(), kBytes)) GTEST_SKIP() << "the system maps pages only on use";
  const long before = faults_of_this_thread();
  std::memset(v.data(), 0x5A, kBytes);
  EXPECT_LT(faults_of_this_thread() - before, 1024);
}

// Growing keeps what the vector held and value-initialises the rest, for
// sizes below and above the one worth a hint, and for odd element sizes.
TEST(MemoryHint, ResizeAndReserveKeepContents) {
  struct Odd {
    uint8_t bytes[7];
  };
  for (size_t n : {size_t{0}, size_t{10}, size_t{100'000}, size_t{3'000'001}}) {
    std::vector<uint32_t> words = {7, 8, 9};
    resize_for_writes(words, n + 3);
    ASSERT_EQ(words.size(), n + 3);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[2], 9u);
    for (size_t i = 3; i < words.size(); ++i) ASSERT_EQ(words[i], 0u) << n << " at " << i;

    std::vector<Odd> odd(1, Odd{{1, 2, 3, 4, 5, 6, 7}});
    reserve_for_writes(odd, n + 1);
    EXPECT_GE(odd.capacity(), n + 1);
    reserve_large(odd, 2 * n + 1);
    EXPECT_GE(odd.capacity(), 2 * n + 1);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].bytes[6], 7);
  }
  // A hint over a buffer's unaligned inside leaves every byte as it was.
  std::vector<uint8_t> bytes(size_t{5} << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  expect_writes(bytes.data() + 123, bytes.size() - 1000);
  prefer_large_pages(bytes.data() + 1, bytes.size() - 1);
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7)) << i;
}

}  // namespace
}  // namespace fenndb
