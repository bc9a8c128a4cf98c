/*
 * Exercises Result and FENNDB_TRY through small helpers: parse makes a value or an error, and
 * doubled and check pass its error on to their own callers.
 */
#include "platform/result.h"

#include <string>

#include <gtest/gtest.h>

namespace fenndb {
namespace {

struct Err {
  std::string why;
};

Result<int, Err> parse(bool ok) {
  if (!ok) return Err{"bad"};
  return 7;
}

Result<int, Err> doubled(bool ok) {
  int v = FENNDB_TRY(parse(ok));
  return v * 2;
}

Result<void, Err> check(bool ok) {
  // The value is dropped here; the macro still returns early on an error, even though the two
  // Result types differ.
  FENNDB_TRY(parse(ok));
  return {};
}

TEST(Result, TryPropagatesErrorsAndYieldsValues) {
  EXPECT_EQ(*doubled(true), 14);
  auto r = doubled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().why, "bad");
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error().why, "bad");
}

TEST(Result, SameValueAndErrorTypeUsesUnexpected) {
  // Value and error are both strings, so a plain string means the value and unexpected() marks the
  // error.
  Result<std::string, std::string> ok = std::string("v");
  Result<std::string, std::string> err = unexpected(std::string("e"));
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(err.error(), "e");
}

}  // namespace
}  // namespace fenndb
