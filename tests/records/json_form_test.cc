/*
 * Checks the JSON form of records in both directions: text or a parsed value into a typed record,
 * and a record back into text or a value. Reading cases are mostly tables run through json_outcome
 * or value_outcome, which turn a success into "ok " plus the record written again as compact JSON
 * and a failure into "err " plus the message. One string comparison thus covers result, field path
 * and position. Such a case leans on the writer too, so a change in to_json can break reading
 * tests. The writing tests compare the output directly.
 */
#include "records/json_form.h"

#include <gtest/gtest.h>

#include <string>

#include "probe_records.h"

namespace fenndb::records::probe {
namespace {

// One table row: the text to read and the exact outcome. The input is a view, which holds because
// the tables fill it from string literals; the expected text is owned because fails() builds it at
// run time.
struct Case {
  std::string_view input;
  std::string expected;
};

// Adds the same prefix that json_outcome and value_outcome put before an error, so it must stay in
// step with those helpers.
std::string fails(std::string_view why) { return "err " + std::string(why); }

TEST(JsonRead, MapFormRules) {
  // Every field optional: {} reads with all absent.
  EXPECT_EQ(
      json_outcome<Scalars>("{}"),
      R"(ok {"text":null,"flag":null,"u8":null,"u64":null,"i64":null,"f64":null,"at":null,"color":null})");

  // Columns show when a fault is noticed. In {"second":"b"} the missing key is known only at the
  // closing brace, byte 14, while the repeated key in the third row is caught at its closing
  // quote, byte 20.
  const Case pair_cases[] = {
      {R"({})", fails("missing field `first` at line 1 column 2")},
      {R"({"second":"b"})", fails("missing field `first` at line 1 column 14")},
      {R"({"first":"a","first":"a","second":"b"})",
       fails("duplicate field `first` at line 1 column 20")},
      // Unknown keys are skipped whatever they hold.
      {R"({"x":{"y":[1,{"z":null}],"w":"v"},"first":"a","second":"b","n":[[[]]]})",
       R"(ok {"first":"a","second":"b"})"},
      // Case matters; no trimming.
      {R"({"First":"a","second":"b"})", fails("missing field `first` at line 1 column 26")},
      {R"({"first":null,"second":"b"})",
       fails("first: invalid type: null, expected a string at line 1 column 13")},
      {R"({"first":1,"second":"b"})",
       fails("first: invalid type: integer `1`, expected a string at line 1 column 10")},
      {R"({"first":["a"],"second":"b"})",
       fails("first: invalid type: sequence, expected a string at line 1 column 10")},
      {R"("ab")", fails("invalid type: string \"ab\", expected struct Pair at line 1 column 4")},
      {R"(null)", fails("invalid type: null, expected struct Pair at line 1 column 4")},
      // Line and column count bytes of the line read so far.
      {"{\n  \"first\": \"a\",\n  \"second\": 2\n}",
       fails("second: invalid type: integer `2`, expected a string at line 3 column 13")},
      // The first fault in the order of the text wins, before a later
      // syntax fault and before the missing-field check at the end.
      {R"({"first":7,"second":)",
       fails("first: invalid type: integer `7`, expected a string at line 1 column 10")},
      {R"({"first":"a","second":"b"} {)", fails("trailing characters at line 1 column 28")},
      {"  {\"first\":\"a\",\"second\":\"b\"}\r\n\t ", R"(ok {"first":"a","second":"b"})"},
  };
  // The input is streamed because all rows share this line, and the outcome alone may not tell
  // which row failed.
  for (const Case& c : pair_cases) EXPECT_EQ(json_outcome<Pair>(c.input), c.expected) << c.input;
}

// Elements fill the fields in declared order. A short array is reported where its last element
// ended, so ["a"] gives column 4 and not the bracket at 5. A surplus element is placed the same
// way: in ["a","b","c"] the column is 8, the closing quote of "b".
TEST(JsonRead, ArrayForm) {
  const Case cases[] = {
      {R"(["a","b"])", R"(ok {"first":"a","second":"b"})"},
      {R"(["a"])",
       fails("invalid length 1, expected struct Pair with 2 elements at line 1 column 4")},
      {R"([])", fails("invalid length 0, expected struct Pair with 2 elements at line 1 column 1")},
      {R"(["a","b","c"])", fails("trailing characters at line 1 column 8")},
      {R"(["a",3])", fails("[1]: invalid type: integer `3`, expected a string at line 1 column 6")},
  };
  for (const Case& c : cases) EXPECT_EQ(json_outcome<Pair>(c.input), c.expected) << c.input;

  // Trailing defaulted and omissible positions may be left off; others not.
  const Case entries[] = {
      {R"(["docs",3])", R"(ok {"name":"docs","kind":3,"size":0,"note":null,"tail":null})"},
      {R"(["docs",3,7,"n"])", R"(ok {"name":"docs","kind":3,"size":7,"note":"n","tail":null})"},
      {R"(["docs"])",
       fails("invalid length 1, expected struct Entry with 5 elements at line 1 column 7")},
      {R"(["docs",3,0,null,null,1])", fails("trailing characters at line 1 column 21")},
      {R"({"kind":3,"name":"a"})", R"(ok {"name":"a","kind":3,"size":0,"note":null,"tail":null})"},
      {R"({"name":"a","kind":3,"size":null})",
       fails("size: invalid type: null, expected u64 at line 1 column 32")},
  };
  // Entry needs two positions: size has a default, note and tail are omissible. Two elements
  // therefore suffice and size becomes 0, while one element fails with a message that counts all
  // five fields. A default does not make a field nullable: an explicit null for size is a type
  // error.
  for (const Case& c : entries) EXPECT_EQ(json_outcome<Entry>(c.input), c.expected) << c.input;

  // An optional field that is not omissible needs its position (null serves).
  EXPECT_EQ(json_outcome<Strict>(R"(["p",null,[]])"),
            R"(ok {"path":"p","content_type":null,"chunks":[]})");
  // Two elements are one short even though content_type is optional, because chunks, the third
  // field, has no default and is not omissible.
  EXPECT_EQ(json_outcome<Strict>(R"(["p",null])"),
            fails("invalid length 2, expected struct Strict with 3 elements at line 1 column 9"));
}

TEST(JsonRead, Scalars) {
  // Each row sets one field, and a success row lists just that field's value. The wording
  // separates range from type: 256 for u8 is an invalid value, but 1e3 for u64 is an invalid type
  // although it is a whole number. Times are written in UTC, so 11:30:05+02:00 becomes 09:30:05Z,
  // and half a second gets three digits.
  const Case cases[] = {
      {R"({"u64":18446744073709551615})", "18446744073709551615"},
      {R"({"u64":-1})", fails("u64: invalid value: integer `-1`, expected u64 at line 1 column 9")},
      {R"({"u64":2.5})",
       fails("u64: invalid type: floating point `2.5`, expected u64 at line 1 column 10")},
      {R"({"u64":1e3})",
       fails("u64: invalid type: floating point `1e3`, expected u64 at line 1 column 10")},
      {R"({"u64":"3"})",
       fails("u64: invalid type: string \"3\", expected u64 at line 1 column 10")},
      // Integers beyond 64 bits are out of range, not of another type.
      {R"({"u64":18446744073709551616})",
       fails("u64: invalid value: integer `18446744073709551616`, expected u64 at line 1 "
             "column 27")},
      {R"({"u8":18446744073709551616})",
       fails("u8: invalid value: integer `18446744073709551616`, expected u8 at line 1 "
             "column 26")},
      {R"({"i64":-9223372036854775809})",
       fails("i64: invalid value: integer `-9223372036854775809`, expected i64 at line 1 "
             "column 27")},
      {R"({"i64":99999999999999999999999})",
       fails("i64: invalid value: integer `99999999999999999999999`, expected i64 at line 1 "
             "column 30")},
      {R"({"u8":255})", "255"},
      {R"({"u8":256})", fails("u8: invalid value: integer `256`, expected u8 at line 1 column 9")},
      {R"({"i64":-9223372036854775808})", "-9223372036854775808"},
      {R"({"i64":9223372036854775808})",
       fails(
           "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26")},
      {R"({"flag":1})",
       fails("flag: invalid type: integer `1`, expected a boolean at line 1 column 9")},
      {R"({"flag":"true"})",
       fails("flag: invalid type: string \"true\", expected a boolean at line 1 column 14")},
      {R"({"f64":3})", "3.0"},
      {R"({"f64":-0.5e-2})", "-0.005"},
      {R"({"text":"a\"\\\/\u00e9\ud83d\ude00"})", R"("a\"\\/é😀")"},
      {R"({"color":"dark_blue"})", R"("dark_blue")"},
      {R"({"color":{"green":null}})", R"("green")"},
      {R"({"color":"DarkBlue"})", fails("color: unknown variant `DarkBlue`, expected one of `red`, "
                                        "`dark_blue`, `green` at line 1 column 19")},
      {R"({"color":" red"})", fails("color: unknown variant ` red`, expected one of `red`, "
                                    "`dark_blue`, `green` at line 1 column 15")},
      {R"({"color":1})", fails("color: expected value at line 1 column 10")},
      {R"({"color":{"green":1}})",
       fails("color: invalid type: integer `1`, expected unit variant at line 1 column 19")},
      {R"({"at":"2026-07-14T11:30:05+02:00"})", R"("2026-07-14T09:30:05Z")"},
      {R"({"at":"2024-01-01T12:00:00.5+02:00"})", R"("2024-01-01T10:00:00.500Z")"},
      {R"({"at":"2026-07-14"})", fails("at: premature end of input at line 1 column 18")},
      {R"({"at":1})", fails("at: invalid type: integer `1`, expected an RFC 3339 formatted date "
                            "and time string at line 1 column 7")},
  };
  for (const Case& c : cases) {
    std::string got = json_outcome<Scalars>(c.input);
    // Errors are compared in full; only a success is narrowed to one field. Dropping the three
    // bytes of "ok " leaves plain JSON to parse.
    if (got.starts_with("ok ")) {
      // Pick the one field that was set out of the written record.
      auto v = JsonValue::parse(got.substr(3));
      for (auto& [k, val] : v.items()) {
        // Fields missing from the input are written as null, so the one that is not null is the
        // one under test. If none were set, got would keep the whole record and the comparison
        // would fail, so a row that sets a field to null does not fit this table.
        if (!val.is_null()) got = write_json_value(val);
      }
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonRead, NestingAndContainers) {
  // Paths run from the outside in and count from zero: list[0].b is field b of the first element.
  // Elements of list may mix the object and array forms, and both are written back as objects.
  // Fields with a default may be missing, as the last row shows for flags and list.
  const Case cases[] = {
      {R"({"id":"x","flags":{"a":true,"b":false},"list":[{"a":true,"b":true},[false,true]],"by_name":{"k":[true,true]}})",
       R"(ok {"id":"x","flags":{"a":true,"b":false},"list":[{"a":true,"b":true},{"a":false,"b":true}],"by_name":{"k":{"a":true,"b":true}}})"},
      // A nested record's missing key: the path is the nested record's key.
      {R"({"id":"x","flags":{"a":true}})", fails("flags: missing field `b` at line 1 column 28")},
      // A field given twice in a nested record.
      {R"({"id":"x","list":[{"a":true,"b":true},{"a":true,"a":false}]})",
       fails("list[1]: duplicate field `a` at line 1 column 51")},
      {R"({"id":"x","list":[{"a":true,"b":1}]})",
       fails("list[0].b: invalid type: integer `1`, expected a boolean at line 1 column 33")},
      {R"({"id":"x","list":null})",
       fails("list: invalid type: null, expected a sequence at line 1 column 21")},
      {R"({"id":"x","list":{}})",
       fails("list: invalid type: map, expected a sequence at line 1 column 18")},
      {R"({"id":"x","by_name":[]})",
       fails("by_name: invalid type: sequence, expected a map at line 1 column 21")},
      // In a map the later of two equal keys wins.
      {R"({"id":"x","by_name":{"k":[true,true],"k":[false,false]}})",
       R"(ok {"id":"x","flags":{"a":false,"b":false},"list":[],"by_name":{"k":{"a":false,"b":false}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_outcome<Nest>(c.input), c.expected) << c.input;
}

TEST(JsonRead, JsonValuesAndThreeStates) {
  // An unset hidden is left out of the output, while an unset key is written as null. Keys inside
  // payload go in as b, a and come out as a, b.
  const Case cases[] = {
      // A required JSON value accepts null as a value; missing is missing.
      {R"({"payload":null})", R"(ok {"payload":null,"extra":null,"key":null})"},
      {R"({})", fails("missing field `payload` at line 1 column 2")},
      {R"({"payload":{"b":[1,2.5,"x"],"a":{"z":true}},"extra":[-1]})",
       R"(ok {"payload":{"a":{"z":true},"b":[1,2.5,"x"]},"extra":[-1],"key":null})"},
      {R"({"payload":1,"key":"v","hidden":"h"})",
       R"(ok {"payload":1,"extra":null,"key":"v","hidden":"h"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_outcome<Loose>(c.input), c.expected) << c.input;

  using S = TriState<std::string>::State;
  // The state is read from the record itself, because the writer shows a key that was not given as
  // null and would hide the difference from an explicit null.
  EXPECT_EQ(from_json<Loose>(R"({"payload":1})")->key.state, S::kNotGiven);
  EXPECT_EQ(from_json<Loose>(R"({"payload":1,"key":null})")->key.state, S::kNull);
  EXPECT_EQ(from_json<Loose>(R"({"payload":1,"key":"v"})")->key, TriState<std::string>::of("v"));
  // The array stops before the position of key, which counts as not given and not as null. The
  // null for extra has to be there, since that field is not omissible.
  EXPECT_EQ(from_json<Loose>(R"([1,null])")->key.state, S::kNotGiven);
}

TEST(JsonRead, FromParsedValue) {
  // No positions; too long arrays and non-string enumerations read as values.
  EXPECT_EQ(value_outcome<Pair>(JsonValue::array({"a", "b", "c", "d"})),
            fails("invalid length 4, expected fewer elements in array"));
  EXPECT_EQ(value_outcome<Pair>(JsonValue::object({{"first", "a"}})),
            fails("missing field `second`"));
  // The text reader answers a number here with "expected value"; the value reader names the type
  // it found, so the two paths need separate expectations.
  EXPECT_EQ(value_outcome<Scalars>(JsonValue::object({{"color", 2}})),
            fails("color: invalid type: integer `2`, expected string or map"));
  // 2.0 stays a floating point number in the value and is refused for u64, although nothing would
  // be lost. 1.5 suits f64, so the error names u64.
  EXPECT_EQ(value_outcome<Scalars>(JsonValue::object({{"f64", 1.5}, {"u64", 2.0}})),
            fails("u64: invalid type: floating point `2.0`, expected u64"));
}

TEST(JsonRead, SyntaxFaultsAndTheirCategories) {
  using C = ReadError::Category;
  struct Fault {
    std::string_view input;
    std::string message;
    C category;
  };
  // kEof is text that stops too soon, kSyntax is malformed text, and kData is valid JSON of the
  // wrong shape. A number too large for a double counts as syntax, even where a string is wanted.
  // A fault inside a field's value carries the field's path; one between members, such as a
  // trailing comma, carries none.
  const Fault faults[] = {
      {"", "EOF while parsing a value at line 1 column 0", C::kEof},
      {R"({"first":"a")", "EOF while parsing an object at line 1 column 12", C::kEof},
      {R"({"first":"a)", "first: EOF while parsing a string at line 1 column 11", C::kEof},
      {R"({"first":"a","second":"b",})", "trailing comma at line 1 column 27", C::kSyntax},
      {R"(["a","b",])", "trailing comma at line 1 column 10", C::kSyntax},
      {R"({"first":"a","second":"b"}x)", "trailing characters at line 1 column 27", C::kSyntax},
      {R"({"first":tru})",
       "first: syntax error while parsing value - invalid literal at line 1 column 13", C::kSyntax},
      {"{\"first\":\"\xff\"}", "first: invalid unicode code point at line 1 column 11", C::kSyntax},
      {R"({"first":1e400})", "first: number out of range at line 1 column 14", C::kSyntax},
      {R"({"first":"a","second":"b")", "EOF while parsing an object at line 1 column 25", C::kEof},
      {R"({"first":"a","second":7})",
       "second: invalid type: integer `7`, expected a string at line 1 column 23", C::kData},
  };
  for (const Fault& f : faults) {
    auto r = from_json<Pair>(f.input);
    // ASSERT leaves the test here on an unexpected success, because r.error() below has a meaning
    // only after a failed read.
    ASSERT_FALSE(r) << f.input;
    EXPECT_EQ(r.error().to_string(), f.message) << f.input;
    EXPECT_EQ(r.error().category, f.category) << f.input;
  }
}

TEST(JsonRead, HostileInput) {
  // Builds as many closing brackets as opening ones, so nested(2) is [[]]. Inside a record's
  // braces nested(126) makes 127 levels, which is accepted, and nested(127) makes 128, which is
  // not.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels are fine anywhere, the record's own brackets counting as one.
  EXPECT_EQ(json_outcome<Loose>(R"({"payload":)" + nested(126) + "}"),
            "ok " + to_json(*from_json<Loose>(R"({"payload":)" + nested(126) + "}")));
  // Pair has no field x, so this allows the same depth in a value that is merely skipped.
  EXPECT_TRUE(from_json<Pair>(R"({"first":"a","second":"b","x":)" + nested(126) + "}"));
  // The first value would be kept, the second skipped. Skipping needs the depth limit as well, or
  // a recursive skip of 100000 levels could exhaust the stack.
  for (const std::string& deep : {R"({"payload":)" + nested(127) + "}",
                                  R"({"payload":1,"skipped":)" + nested(100000) + "}"}) {
    auto r = from_json<Loose>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    EXPECT_EQ(r.error().category, ReadError::Category::kSyntax);
  }
  // A number of a thousand digits is a double that overflows.
  EXPECT_EQ(from_json<Scalars>(R"({"u64":1)" + std::string(1000, '0') + "}").error().message,
            "number out of range");
  // The same overflow is reported with no record or field type involved.
  EXPECT_EQ(parse_json_value(std::string(1000, '9')).error().message, "number out of range");
  // Bytes that are not UTF-8, inside and outside strings.
  for (std::string_view bad :
       {"{\"text\":\"\xc3\x28\"}", "{\"text\":\"\xed\xa0\x80\"}", "{\"te\xf8xt\":1}",
        "\xef\xbb\xbf\xff{}", "{\"text\":\"\\ud800\"}"}) {
    auto r = from_json<Scalars>(bad);
    ASSERT_FALSE(r) << bad;
    // The exact category is left open, but broken bytes or a lone surrogate must not count as
    // kData, which would mean that the text itself was well formed.
    EXPECT_NE(r.error().category, ReadError::Category::kData) << bad;
  }
  // A NUL byte ends nothing early.
  EXPECT_FALSE(from_json<Pair>(std::string_view("{\"first\":\"a\"\0}", 14)));
}

TEST(JsonWrite, CompactAndPrettyForms) {
  Nest n;
  n.id = "x";
  n.list = {{true, false}};
  // Inserted as b, a but expected as a, b, since std::map iterates in key order. The empty braces
  // give a Flags with both members false.
  n.by_name = {{"b", {}}, {"a", {true, true}}};
  EXPECT_EQ(to_json(n), R"({"id":"x","flags":{"a":false,"b":false},"list":[{"a":true,"b":false}],)"
                        R"("by_name":{"a":{"a":true,"b":true},"b":{"a":false,"b":false}}})");
  // An untouched Nest still writes all its fields. Empty containers stay on one line as [] and {}
  // in the pretty style, which otherwise indents by two spaces a level.
  Nest empty;
  EXPECT_EQ(to_json(empty, JsonStyle::kPretty),
            "{\n  \"id\": \"\",\n  \"flags\": {\n    \"a\": false,\n    \"b\": false\n  },\n"
            "  \"list\": [],\n  \"by_name\": {}\n}");
  EXPECT_EQ(to_json(std::vector<Flags>{{}, {}}, JsonStyle::kPretty),
            "[\n  {\n    \"a\": false,\n    \"b\": false\n  },\n  {\n    \"a\": false,\n"
            "    \"b\": false\n  }\n]");
  EXPECT_EQ(to_json(std::vector<Flags>{}), "[]");
}

TEST(JsonWrite, AbsentValuesAndOrder) {
  Loose l;
  // The keys go in as b, a and are expected as a, b: an object value is ordered by key, whereas
  // the record's own fields keep their declared order.
  l.payload = JsonValue::object({{"b", 1}, {"a", JsonValue::array({true, nullptr})}});
  // An absent optional is null; a kOmitWhenAbsent one is left out.
  EXPECT_EQ(to_json(l), R"({"payload":{"a":[true,null],"b":1},"extra":null,"key":null})");
  l.hidden = "h";
  EXPECT_EQ(to_json(l),
            R"({"payload":{"a":[true,null],"b":1},"extra":null,"key":null,"hidden":"h"})");
  EXPECT_EQ(to_json(l), to_json(l));
  // As a JSON value the record's keys come out in ascending byte order.
  Pair p{"1", "2"};
  // The absent note still appears as null. kOmissible only lets a reader do without the position;
  // leaving a key out of the output takes kOmitWhenAbsent.
  EXPECT_EQ(write_json_value(to_json_value(Entry{"n", 1, 2, std::nullopt, "t"})),
            R"({"kind":1,"name":"n","note":null,"size":2,"tail":"t"})");
  EXPECT_EQ(to_json(p), R"({"first":"1","second":"2"})");
}

TEST(JsonWrite, StringsAndNumbers) {
  // Invalid UTF-8 becomes U+FFFD once per byte here, so the encoded surrogate gives three marks
  // and the truncated sequence two. The slash and byte 0x7f pass unescaped. The literal is split
  // after \xff because a following b would be taken as another hex digit.
  const std::pair<std::string, std::string> strings[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)"
                                 "\x7f\""},
      {"é😀", "\"é😀\""},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},                                                       // a stray byte
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong form
      {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short
  };
  for (const auto& [in, out] : strings) {
    EXPECT_EQ(to_json(in), out);
    // The output has to parse even if the input was not valid UTF-8. It is not compared with the
    // input, as replaced bytes are lost.
    EXPECT_TRUE(parse_json_value(to_json(in))) << to_json(in);
  }
  // Whole doubles keep ".0", which marks them as floating point. The exponent form starts between
  // 1e15 and 1e16 at the top and between 0.00001 and 0.000001 at the bottom. 0.1 + 0.2 needs 17
  // digits to stay distinct from 0.3.
  const std::pair<double, std::string> doubles[] = {
      {42, "42.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.234e-7, "1.234e-7"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& [in, out] : doubles) {
    EXPECT_EQ(to_json(in), out);
    // Infinity and NaN are written as null, which leaves no number to read back, and NaN would not
    // equal itself anyway.
    if (std::isfinite(in)) {
      // This equality cannot tell -0.0 from 0.0, so the sign is checked by the text comparison
      // alone.
      EXPECT_EQ(from_json<double>(out).value(), in) << out;
    }
  }
  // The lowest value is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal before the minus applies.
  EXPECT_EQ(to_json(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(to_json(uint64_t{18446744073709551615u}), "18446744073709551615");
}

}  // namespace
}  // namespace fenndb::records::probe
