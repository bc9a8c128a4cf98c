/*
 * Checks the canonical text of JSON values against fixed bytes: member order, string escapes,
 * number spelling and refused integers. Text goes through parse_json_value and then
 * canonical_json, mostly by way of one helper. The refusal cases call both steps themselves
 * because they need the error, and the number table calls ecmascript_number directly.
 */
#include "update/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "records/json_form.h"

namespace fenndb::update {
namespace {

// A value canonical_json refuses is recorded as a failure here and comes back as an empty string.
std::string canonical_of(std::string_view text) {
  auto value = records::parse_json_value(text);
  EXPECT_TRUE(value) << value.error().to_string();
  auto out = canonical_json(*value);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::string();
}

// RFC 8785, section 3.2.2 and appendix B: fixed texts a signer sharing our
// faults could not produce.
TEST(CanonicalJson, Rfc8785Vectors) {
  EXPECT_EQ(canonical_of(R"({"numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],)"
                         R"( "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",)"
                         R"( "literals": [null, true, false]})"),
            R"({"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],)"
            "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
  // Members by UTF-16 code units: U+FB33 after U+1F600 (a surrogate pair),
  // where byte order has it before.
  EXPECT_EQ(canonical_of(R"({"\u20ac": 1, "\r": 2, "\ufb33": 3, "1": 4, "\ud83d\ude00": 5, "\u0080": 6, "\u00f6": 7})"),
            "{\"\\r\":2,\"1\":4,\"\xc2\x80\":6,\"\xc3\xb6\":7,\"\xe2\x82\xac\":1,\"\xf0\x9f\x98\x80\":5,"
            "\"\xef\xac\xb3\":3}");
}

TEST(CanonicalJson, NumbersInTheEcmascriptForm) {
  // The neighbours pin where exponents start: 1e20 is written out but 1e21 is not, 1e-6 is but
  // 1e-7 is not. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-1.5, "-1.5"},
      {123456789012345680000.0, "123456789012345680000"},
      {4.0, "4"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-8, "-2.5e-8"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(ecmascript_number(v), want) << v;
}

TEST(CanonicalJson, IntegersBeyondTwoToThe53AreRefused) {
  // 2^53 - 1, the largest magnitude accepted, in both signs.
  EXPECT_EQ(canonical_of(R"({"n":[9007199254740991,-9007199254740991,0]})"),
            R"({"n":[9007199254740991,-9007199254740991,0]})");
  // 2^53 itself is already refused, since 2^53 + 1 would round to the same double. The second text
  // is negative and nested deeper.
  for (std::string_view text : {R"({"n":[9007199254740992]})", R"({"a":{"b":-9007199254740992}})"}) {
    auto value = records::parse_json_value(text);
    ASSERT_TRUE(value);
    auto out = canonical_json(*value);
    ASSERT_FALSE(out) << text;
    EXPECT_NE(out.error().find("9007199254740992"), std::string::npos) << out.error();
  }
}

}  // namespace
}  // namespace fenndb::update
