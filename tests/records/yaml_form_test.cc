/*
 * Pins down how records are read from YAML and written back, comparing whole outcomes as text so
 * that a changed message, position or layout shows up as a string difference. The reading tests
 * turn each input into JSON or an "err" string, through changed() for Typed and through
 * yaml_outcome for the other probe records. The writing tests compare the exact YAML and then feed
 * it back to from_yaml, so the quoting rules of the writer are checked against the typing rules of
 * the reader. A change on one side therefore has to be matched on the other. The tests share no
 * state and may run in any order.
 */
#include "records/yaml_form.h"

#include <gtest/gtest.h>

#include <string>

#include "probe_records.h"

namespace fenndb::records::probe {
namespace {

// The input is a view made from a C string literal, so it needs no owner but ends at the first NUL
// byte. An input that contains a NUL has to be built with an explicit length instead.
struct Case {
  std::string_view input;
  std::string expected;  // the one field that changed, as JSON, or "err ..."
};

// Reads `yaml` as Typed and gives the JSON of the fields that differ from a
// default Typed, or the error.
std::string changed(std::string_view yaml) {
  // Errors are flattened to path, message and position in one string, so a row of the table can
  // expect a value or a failure in the same column.
  auto r = from_yaml<Typed>(yaml);
  if (!r) return "err " + r.error().to_string();
  // Comparing with a default record keeps the rows short, but a value equal to the default
  // disappears from the result. That is why "u64: 0" is expected to give "{}" just as an absent
  // optional does.
  const JsonValue got = to_json_value(*r);
  const JsonValue def = to_json_value(Typed{});
  // Starting from an object rather than an unset value makes "nothing changed" print as "{}".
  JsonValue diff = JsonValue::object();
  for (auto& [k, v] : got.items()) {
    if (v != def[k]) diff[k] = v;
  }
  return write_json_value(diff);
}

// The field kind with the scalar's style and tag decides what a scalar is.
TEST(YamlRead, ScalarTyping) {
  // Positions count from 1 and point at the value, or at its tag if it has one: in "flag: yes" six
  // characters come first, so the error is at column 7, and the empty value of "rec:" sits right
  // after the colon at column 5. The four spellings of 60 are 3*16+12, 7*8+4, 32+16+8+4 and +60. A
  // number of the right kind that does not fit is an "invalid value", while a wrong kind or sign
  // is an "invalid type". The signed minimum has a magnitude one larger than the maximum, so
  // -0x8000000000000000 passes and 0x8000000000000000 does not.
  const Case cases[] = {
      // Text takes any scalar as written.
      {"text: true", R"({"text":"true"})"},
      {"text: ~", R"({"text":"~"})"},
      {"text: null", R"({"text":"null"})"},
      {"text: 12", R"({"text":"12"})"},
      {"text:", R"({"text":""})"},
      {"text: 'a''b'", R"({"text":"a'b"})"},
      {"text: |\n  two\n  lines\n", R"({"text":"two\nlines\n"})"},
      {"text: [a]", "err text: invalid type: sequence, expected a string at line 1 column 7"},
      // Optional text: absent for the plain null words and the empty value.
      {"opt: ~", "{}"},
      {"opt: Null", "{}"},
      {"opt:", "{}"},
      {"opt: !!null NULL", "{}"},
      {"opt: 'null'", R"({"opt":"null"})"},
      {"opt: ''", R"({"opt":""})"},
      {"opt: !!str null", R"({"opt":"null"})"},
      {"opt: !!null nothing",
       "err opt: invalid value: string \"nothing\", expected null at line 1 column 6"},
      {"opt: !!null", "err opt: invalid value: string \"\", expected null at line 1 column 6"},
      // Booleans: plain true/false in three spellings.
      {"flag: True", R"({"flag":true})"},
      {"flag: TRUE", R"({"flag":true})"},
      {"flag: !!bool true", R"({"flag":true})"},
      {"flag: !!bool |\n  true\n",
       "err flag: invalid type: string \"true\\n\", expected a boolean at line 1 column 7"},
      {"flag: !!bool |-\n  true\n", R"({"flag":true})"},
      {"flag: |-\n  true\n",
       "err flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"flag: 'true'",
       "err flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"flag: yes",
       "err flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"flag: 1", "err flag: invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {"flag: ~", "err flag: invalid type: null, expected a boolean at line 1 column 7"},
      {"flag: tRUE",
       "err flag: invalid type: string \"tRUE\", expected a boolean at line 1 column 7"},
      // Integers.
      {"u64: 0x3c", R"({"u64":60})"},
      {"u64: +60", R"({"u64":60})"},
      {"u64: 0o74", R"({"u64":60})"},
      {"u64: 0b111100", R"({"u64":60})"},
      {"u64: 0", "{}"},
      {"u64: 18446744073709551615", R"({"u64":18446744073709551615})"},
      {"u64: 18446744073709551616",
       "err u64: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 6"},
      {"u64: 060", "err u64: invalid type: string \"060\", expected u64 at line 1 column 6"},
      {"u64: '60'", "err u64: invalid type: string \"60\", expected u64 at line 1 column 6"},
      {"u64: -5", "err u64: invalid type: integer `-5`, expected u64 at line 1 column 6"},
      {"u64: 1.5", "err u64: invalid type: floating point `1.5`, expected u64 at line 1 column 6"},
      {"u64: 0X3C", "err u64: invalid type: string \"0X3C\", expected u64 at line 1 column 6"},
      {"u64: +-1", "err u64: invalid type: string \"+-1\", expected u64 at line 1 column 6"},
      {"u64: 0x", "err u64: invalid type: string \"0x\", expected u64 at line 1 column 6"},
      {"i64: -0x1f", R"({"i64":-31})"},
      {"i64: 0x1F", R"({"i64":31})"},
      {"i64: -9223372036854775808", R"({"i64":-9223372036854775808})"},
      {"i64: -0x8000000000000000", R"({"i64":-9223372036854775808})"},
      {"i64: 9223372036854775807", R"({"i64":9223372036854775807})"},
      {"i64: 0x8000000000000000",
       "err i64: invalid value: integer `0x8000000000000000`, expected i64 at line 1 column 6"},
      {"i64: -031", "err i64: invalid type: string \"-031\", expected i64 at line 1 column 6"},
      {"i64: 1e3", "err i64: invalid type: floating point `1e3`, expected i64 at line 1 column 6"},
      {"i64: !!int |-\n  42\n", R"({"i64":42})"},
      {"oi: -1", R"({"oi":-1})"},
      {"oi: ~", "{}"},
      {"oi:", "{}"},
      {"oi: '5'", "err oi: invalid type: string \"5\", expected i64 at line 1 column 5"},
      // Enumerations: any scalar style, exact text; or a tag on an empty value.
      {"color: dark_blue", R"({"color":"dark_blue"})"},
      {"color: \"green\"", R"({"color":"green"})"},
      {"color: !green", R"({"color":"green"})"},
      {"color: DARK_BLUE",
       "err color: unknown variant `DARK_BLUE`, expected one of `red`, `dark_blue`, `green` at "
       "line 1 column 8"},
      {"color: {green: ~}", "err color: invalid type: map, expected enum Color at line 1 column 8"},
      // Timestamps.
      {"at: 2024-01-01T12:00:00.5+02:00", R"({"at":"2024-01-01T10:00:00.500Z"})"},
      {"at: 2024-01-01 10:00:00 utc", R"({"at":"2024-01-01T10:00:00Z"})"},
      {"at: yesterday", "err at: input contains invalid characters at line 1 column 5"},
      // Lists and records: an empty value is empty; a null word is not.
      {"list:", "{}"},
      {"list: [a, 'b']", R"({"list":["a","b"]})"},
      {"list: ~", "err list: invalid type: null, expected a sequence at line 1 column 7"},
      {"list: {}", "err list: invalid type: map, expected a sequence at line 1 column 7"},
      {"rec:", "err rec: missing field `a` at line 1 column 5"},
      {"rec: {a: true, b: false}", R"({"rec":{"a":true,"b":false}})"},
      {"rec: null", "err rec: invalid type: null, expected struct Flags at line 1 column 6"},
      {"rec: [true, false]",
       "err rec: invalid type: sequence, expected struct Flags at line 1 column 6"},
  };
  // All rows fail on this same source line, so the input is printed to tell which one it was.
  for (const Case& c : cases) EXPECT_EQ(changed(c.input), c.expected) << c.input;
}

// Rules for the mapping around the scalars: which keys count, what happens to repeated, unknown or
// absent ones, and how the document as a whole is delimited.
TEST(YamlRead, MappingRules) {
  const Case cases[] = {
      {"first: a\nsecond: b\n", R"(ok {"first":"a","second":"b"})"},
      {"'first': a\n\"second\": b\n", R"(ok {"first":"a","second":"b"})"},
      {"second: b\nextra: {deep: [1, {x: y}]}\nfirst: a\n", R"(ok {"first":"a","second":"b"})"},
      {"first: a\n", "err missing field `second` at line 1 column 1"},
      {"first: a\nsecond: b\nfirst: c\n", "err duplicate field `first` at line 3 column 1"},
      {"First: a\nsecond: b\n", "err missing field `first` at line 1 column 1"},
      {"[first, second]: a\n",
       "err invalid type: sequence, expected field identifier at line 1 column 1"},
      // Anchors and aliases are followed.
      {"first: &x shared\nsecond: *x\n", R"(ok {"first":"shared","second":"shared"})"},
      {"first: *x\nsecond: &x b\n", "err unknown anchor at line 1 column 8"},
      // Documents: none, empty or comments only read as an empty mapping.
      {"", "err missing field `first` at line 1 column 1"},
      {"---\n", "err missing field `first` at line 2 column 1"},
      {"~\n", "err invalid type: null, expected struct Pair at line 1 column 1"},
      {"- a\n- b\n", "err invalid type: sequence, expected struct Pair at line 1 column 1"},
      {"first: a\nsecond: b\n---\nfirst: a\nsecond: b\n",
       "err deserializing from YAML containing more than one document is not supported at line 3 "
       "column 1"},
      {"first: [a\n", "err did not find expected ',' or ']' at line 2 column 1"},
      {"first: a\n second: b\n",
       "err mapping values are not allowed in this context at line 2 column 8"},
  };
  // yaml_outcome puts "ok " before the JSON of a record that was read, so a success cannot be
  // mistaken for an error text.
  for (const Case& c : cases) EXPECT_EQ(yaml_outcome<Pair>(c.input), c.expected) << c.input;
  // A document of comments alone counts as an empty mapping, so the outcome depends on the record:
  // Flags has required fields and fails here, while Scalars below reads as its defaults.
  EXPECT_EQ(yaml_outcome<Flags>("# nothing but a comment\n"),
            "err missing field `a` at line 1 column 1");
  EXPECT_EQ(yaml_outcome<Scalars>("# nothing\n"), "ok " + to_json(Scalars{}));

  // Nested paths and map kinds.
  EXPECT_EQ(yaml_outcome<Nest>("id: x\nlist:\n- {a: true, b: true}\n- a: true\n  a: false\n"),
            "err list[1]: duplicate field `a` at line 5 column 3");
  // A repeated key in a map is not an error as it is for a record's fields: the later entry
  // replaces the earlier one. Here k is first true/true and ends as false/false. The absent flags
  // and list appear with their defaults.
  EXPECT_EQ(
      yaml_outcome<Nest>("id: x\nby_name:\n  k: {a: true, b: true}\n  k: {a: false, b: false}\n"),
      R"(ok {"id":"x","flags":{"a":false,"b":false},"list":[],"by_name":{"k":{"a":false,"b":false}}})");
}

// Inputs that are small to send but costly to read, or that are not text at all, have to end in an
// ordinary error.
TEST(YamlRead, HostileInput) {
  // Opens and closes `depth` sequences, so nested(2) is "[[]]".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The root mapping is a level of its own: 126 sequences inside it make 127 levels and are
  // accepted, one more makes 128 and is refused. The nesting sits under an unknown key, so the
  // limit also has to hold for values that are skipped.
  EXPECT_TRUE(from_yaml<Pair>("first: a\nsecond: b\nx: " + nested(126) + "\n"));
  for (const std::string& deep :
       {"first: a\nsecond: b\nx: " + nested(127) + "\n", "x: " + std::string(100000, '[')}) {
    // The second input never closes its 100000 brackets. Getting the recursion error rather than a
    // syntax error shows that reading stops at the depth limit before the end of the input
    // matters.
    auto r = from_yaml<Pair>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
  // An alias bomb stops long before it has replayed a billion nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list names the previous one ten times, so a1 stands for 100 scalars, a2 for 1000 and a8
  // for 10^9, although the text has only nine short lines. No key is a field of Pair, so replaying
  // aliases has to be counted while skipping too.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto r = from_yaml<Pair>(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "repetition limit exceeded");
  // Self-reference is refused while the anchor is still open.
  EXPECT_EQ(from_yaml<Pair>("first: &a [*a]\n").error().message, "unknown anchor");
  // Bytes that are not UTF-8.
  for (std::string_view bad :
       {"first: \xff\nsecond: b\n", "first: a\xc3\x28\n", "fi\x80rst: a\n"}) {
    // 0xFF never occurs in UTF-8, 0xC3 needs a continuation byte and 0x28 is not one, and 0x80 is
    // a continuation byte without a lead. The last of them stands in a key, so keys are checked
    // like values.
    auto e = from_yaml<Pair>(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().category, ReadError::Category::kSyntax) << bad;
  }
  // The length of 20 is given because a view made from the plain literal would stop at the NUL
  // after "first: a" and the rest would never reach the reader.
  EXPECT_FALSE(from_yaml<Pair>(std::string_view("first: a\0\nsecond: b\n", 20)));
}

// Whatever the reader would take for null, a boolean or a number has to leave the writer quoted,
// or a text would come back as something else.
TEST(YamlWrite, TextsReadBackAsTheSameText) {
  // The left side is the text, the right side its form in the output. "yes" stays plain because
  // the reader does not take it for a boolean. "0123" is quoted although this reader would see
  // text in it too. A text of several lines becomes a block, with "|-" because it has no final
  // newline, while a carriage return or tab needs the escapes of double quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"", "''"},
      {"True", "'True'"},
      {"yes", "yes"},
      {"12", "'12'"},
      {"-0x1f", "'-0x1f'"},
      {"1.5e3", "'1.5e3'"},
      {".inf", "'.inf'"},
      {"0123", "'0123'"},
      {"a: b", "'a: b'"},
      {"- x", "'- x'"},
      {"#x", "'#x'"},
      {" lead", "' lead'"},
      {"it's", "it's"},
      {"two\nlines", "|-\n  two\n  lines"},
      {"cr\rlf", "\"cr\\rlf\""},
      {"tab\there", "\"tab\\there\""},
      {"é", "é"},
      {"😀", "\"\\U0001F600\""},  // libyaml escapes characters beyond U+FFFF
      {"2024-01-01T10:00:00Z", "2024-01-01T10:00:00Z"},
  };
  for (const auto& [text, form] : cases) {
    // The second field follows the tested text, so a block or quote that ended in the wrong place
    // would damage the line after it.
    Pair p{text, "x"};
    auto y = to_yaml(p);
    ASSERT_TRUE(y) << text;
    EXPECT_EQ(*y, "first: " + form + "\nsecond: x\n") << text;
    auto back = from_yaml<Pair>(*y);
    ASSERT_TRUE(back) << *y << back.error().to_string();
    // The exact form above and this comparison guard different things: the first fixes the layout,
    // the second proves that the layout keeps the text.
    EXPECT_EQ(*back, p) << *y;
    // An optional text keeps the difference between absent and "null".
    Typed t;
    // Plain null, ~ and an empty value read as absent for an optional text, so without quotes
    // these three texts would come back as no value at all.
    t.opt = text;
    EXPECT_EQ(from_yaml<Typed>(*to_yaml(t))->opt, text) << text;
  }
}

TEST(YamlWrite, LayoutOfNestedRecords) {
  Nest n;
  n.id = "x";
  n.list = {{true, false}};
  n.by_name = {{"k", {}}};
  // List items start at the column of their key, with the dash taking the place of the indent,
  // while records and maps below a key are indented by two spaces.
  EXPECT_EQ(*to_yaml(n),
            "id: x\n"
            "flags:\n"
            "  a: false\n"
            "  b: false\n"
            "list:\n"
            "- a: true\n"
            "  b: false\n"
            "by_name:\n"
            "  k:\n"
            "    a: false\n"
            "    b: false\n");
  // Empty containers are written in flow form. A bare "list:" would also read as empty, but "[]"
  // and "{}" show which kind is meant.
  EXPECT_EQ(*to_yaml(Nest{}), "id: ''\nflags:\n  a: false\n  b: false\nlist: []\nby_name: {}\n");
  Typed t;
  t.i64 = -5;
  t.oi = std::nullopt;
  // One second and 5000 nanoseconds, which is 5 microseconds, hence the six decimals of
  // 00:00:01.000005Z in the output.
  t.at = Timestamp{1, 5000};
  auto y = to_yaml(t);
  ASSERT_TRUE(y);
  // Absent optionals are written as a plain null and not left out, so a written record lists all
  // its fields.
  EXPECT_EQ(*y,
            "text: unset\nopt: null\nflag: false\ni64: -5\nu64: 0\noi: null\ncolor: red\n"
            "at: 1970-01-01T00:00:01.000005Z\nlist: []\nrec:\n  a: false\n  b: false\n");
  // Closes the circle for a record of mixed kinds: plain null has to return as absent, and the
  // timestamp has to keep its microseconds.
  EXPECT_EQ(*from_yaml<Typed>(*y), t);
}

// The writer reports such text as an error instead of producing YAML that the reader would refuse.
// Only the presence of a message is required, not its wording.
TEST(YamlWrite, TextThatIsNotUtf8IsTheWritersError) {
  Pair p{"a\xff", "b"};
  auto y = to_yaml(p);
  ASSERT_FALSE(y);
  EXPECT_FALSE(y.error().message.empty());
}

}  // namespace
}  // namespace fenndb::records::probe
