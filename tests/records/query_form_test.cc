/*
 * Checks, through tables of input and expected text, how a URL query string becomes a record.
 * form_decode undoes the escapes, parse_form_query splits a query into decoded pairs, and
 * from_query goes from the query to a typed record or an error. The record tests run through
 * query_outcome, which flattens success and failure to one string so that a single table can hold
 * both.
 */
#include "records/query_form.h"

#include <gtest/gtest.h>

#include <string>

#include "records/api_requests.h"
#include "records/json_form.h"

namespace fenndb::records {
namespace {

TEST(QueryForm, Decoding) {
  // A malformed escape stays as written instead of failing: "%4" lacks a digit and "%zz%" has no
  // hex digits. Bytes that are not UTF-8 are replaced: the surrogate gives one U+FFFD for each of
  // its three bytes, the lone "%C3" a single one.
  const std::pair<std::string_view, std::string> cases[] = {
      {"plain", "plain"},
      {"My+Files%2Fa", "My Files/a"},
      {"%2B%2b+", "++ "},
      {"%41%7a", "Az"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%", "%zz%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},                                // not UTF-8: U+FFFD
      {"%C3", "\xEF\xBF\xBD"},                                // a sequence cut short
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(form_decode(text), decoded) << text;
}

TEST(QueryForm, Pairs) {
  using P = std::vector<FormPair>;
  EXPECT_EQ(parse_form_query(""), P{});
  EXPECT_EQ(parse_form_query("a=1&b=x+y"), (P{{"a", "1"}, {"b", "x y"}}));
  // Empty pieces between ampersands are dropped, and only the first equals sign splits, so "b==c"
  // gives the key "b" and the value "=c".
  EXPECT_EQ(parse_form_query("&&a&=v&b==c&"), (P{{"a", ""}, {"", "v"}, {"b", "=c"}}));
  // Keys are decoded too, and repeats survive at this level; it is from_query that refuses a
  // repeated field.
  EXPECT_EQ(parse_form_query("p%61th=%2F&path"), (P{{"path", "/"}, {"path", ""}}));
}

template <class T>
std::string query_outcome(std::optional<std::string_view> query) {
  auto r = from_query<T>(query);
  return r ? "ok " + to_json(*r) : "err " + r.error().to_string();
}

TEST(QueryForm, PathAndSourceQueries) {
  const std::pair<std::optional<std::string_view>, std::string> path_cases[] = {
      {std::nullopt, R"(ok {"path":null})"},
      {"", R"(ok {"path":null})"},
      {"path=", R"(ok {"path":""})"},
      {"path", R"(ok {"path":""})"},
      {"path=%2Fdocs%2F&_=1700000000", R"(ok {"path":"/docs/"})"},
      {"path=My+Files/a%2Bb", R"(ok {"path":"My Files/a+b"})"},
      {"Path=/a", R"(ok {"path":null})"},          // keys are matched exactly
      {"x=1&x=2&path=/a", R"(ok {"path":"/a"})"},  // unknown keys may repeat
      {"path=/a&path=/a", "err duplicate field `path`"},
      {"path=/a&p%61th=/b", "err duplicate field `path`"},
  };
  for (const auto& [q, want] : path_cases) EXPECT_EQ(query_outcome<PathQuery>(q), want) << *q;

  // The route compares the text exactly: "Local" is not "local".
  EXPECT_EQ(query_outcome<SourceQuery>("source=Local"), R"(ok {"source":"Local"})");
  EXPECT_EQ(query_outcome<SourceQuery>("source=remote"), R"(ok {"source":"remote"})");
}

TEST(QueryForm, UnsignedValues) {
  // The upper bound is 2^64 - 1, the largest u64, and one more is refused rather than wrapped. An
  // empty value is an invalid number, not an absent one, whereas a missing key reads as null.
  const std::pair<std::string_view, std::string> cases[] = {
      {"limit=+20", R"(ok {"limit":20,"offset":null})"},
      {"limit=0&offset=007", R"(ok {"limit":0,"offset":7})"},
      {"offset=18446744073709551615", R"(ok {"limit":null,"offset":18446744073709551615})"},
      {"offset=18446744073709551616",
       "err offset: invalid value: string \"18446744073709551616\", expected u64"},
      {"limit=", "err limit: invalid value: string \"\", expected u64"},
      {"limit", "err limit: invalid value: string \"\", expected u64"},
      {"limit=+", "err limit: invalid value: string \"+\", expected u64"},
      {"limit=++1", "err limit: invalid value: string \"++1\", expected u64"},
      {"limit=-1", "err limit: invalid value: string \"-1\", expected u64"},
      {"limit=-0", "err limit: invalid value: string \"-0\", expected u64"},
      // "+" is no space in a number: it reads as the sign a "%2B" gives.
      {"limit=%2B20", R"(ok {"limit":20,"offset":null})"},
      {"limit=+1+", "err limit: invalid value: string \"+1+\", expected u64"},
      {"limit=%201", "err limit: invalid value: string \" 1\", expected u64"},
      {"limit=1.5", "err limit: invalid value: string \"1.5\", expected u64"},
      {"limit=1e3", "err limit: invalid value: string \"1e3\", expected u64"},
      {"limit=0x10", "err limit: invalid value: string \"0x10\", expected u64"},
      {"limit=20&limit=20", "err duplicate field `limit`"},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(query_outcome<PagingQuery>(q), want) << q;
  auto r = from_query<PagingQuery>("limit=x");
  ASSERT_FALSE(r);
  // A bad value counts as a fault of the data. It is located by field name alone, with no line and
  // column as JSON errors have.
  EXPECT_TRUE(r.error().is_data());
  EXPECT_EQ(r.error().path, "limit");
  EXPECT_FALSE(r.error().position.has_value());
}

}  // namespace
}  // namespace fenndb::records
