/*
 * Checks that a host name is cut at its first dot, and that the system's own name comes back in
 * that short form.
 */
#include "platform/host_name.h"

#include <gtest/gtest.h>

namespace fenndb {
namespace {

TEST(HostName, ShortFormCutsAtTheFirstDot) {
  // Only what precedes the dot is kept, so ".hidden" becomes empty.
  struct Case {
    const char* full;
    const char* want;
  } cases[] = {
      {"laptop", "laptop"},
      {"laptop.example.com", "laptop"},
      {"a.b", "a"},
      {".hidden", ""},
      {"trailing.", "trailing"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(short_host_name(c.full), c.want) << c.full;
}

TEST(HostName, SystemNameIsNonEmptyAndShort) {
  auto name = host_name();
  ASSERT_TRUE(name.ok()) << name.error().message;
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('.'), std::string::npos);
}

}  // namespace
}  // namespace fenndb
