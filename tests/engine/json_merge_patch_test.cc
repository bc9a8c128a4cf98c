/*
 * Merges JSON patches into stored documents and compares the exact text that results, so member
 * order and spacing count as much as content. Most cases go through merge_json_document, which
 * parses the stored bytes, applies the patch under a mode and depth, and serializes the outcome.
 * apply_merge_patch does the middle step alone on a value already parsed. Bad stored text and text
 * that cannot be serialized must both come back as InvalidInput errors.
 */
#include "engine/json_merge_patch.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

using Mode = MergePatchMode;

// Returns the error text when the merge fails, so an unexpected failure shows up in the comparison
// instead of stopping the test.
std::string merged(std::string_view stored, std::string_view patch, Mode mode, uint32_t depth) {
  auto bytes =
      merge_json_document(as_bytes(stored), "/doc", DocumentJson::parse(patch), mode, depth);
  if (!bytes.ok()) return error_of(bytes);
  return std::string(as_text(*bytes));
}

struct Case {
  Mode mode;
  // Levels of object members merged one by one before the limited modes stop descending; Full and
  // Replace ignore it.
  uint32_t depth;
  const char* stored;
  const char* patch;
  const char* result;
};

// Above the depth limit the limited modes merge like Full: null deletes a member and a scalar sets
// it. They differ at the limit. LimitedReplace takes the patch's value whole, nulls included, so
// at depth 1 {"a":{"x":null}} is stored as it stands. LimitedKeep leaves what is stored, so at
// depth 1 a patch object for "a" changes nothing and does not even add "a" when it is absent,
// while "c":4 beside it is still set.
TEST(JsonMergePatch, ModesAndDepths) {
  const Case cases[] = {
      // Full: RFC 7396 at every depth, whatever the depth says.
      {Mode::Full, 0, "{}", R"({"a": 1, "b": null})", R"({"a":1})"},
      {Mode::Full, 0, R"({"a":{"b":1,"c":2}})", R"({"a":{"b":null}})", R"({"a":{"c":2}})"},
      {Mode::Full, 0, R"({"a":5})", R"({"a":{"b":null}})", R"({"a":{}})"},
      {Mode::Full, 0, R"({"a":1})", "[1,2]", "[1,2]"},
      {Mode::Full, 0, R"({"a":1})", R"("text")", R"("text")"},
      {Mode::Full, 0, R"({"a":1})", "null", "null"},
      {Mode::Full, 0, "[1]", R"({"a":1})", R"({"a":1})"},
      {Mode::Full, 0, R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {Mode::Full, 0, R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {Mode::Full, 0, "{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
      {Mode::Full, 1, R"({"a":{"b":{"c":{"d":1}}}})", R"({"a":{"b":{"c":{"e":2}}}})",
       R"({"a":{"b":{"c":{"d":1,"e":2}}}})"},
      // Replace: the patch is the document.
      {Mode::Replace, 3, R"({"a":1})", R"({"b":{"c":null}})", R"({"b":{"c":null}})"},
      {Mode::Replace, 0, R"({"a":1})", "7", "7"},
      // LimitedReplace.
      {Mode::LimitedReplace, 0, R"({"a":1})", R"({"b":null})", R"({"b":null})"},
      {Mode::LimitedReplace, 1, R"({"a":{"y":2},"b":3})", R"({"a":{"x":1}})",
       R"({"a":{"x":1},"b":3})"},
      {Mode::LimitedReplace, 1, "{}", R"({"a":{"x":null}})", R"({"a":{"x":null}})"},
      {Mode::LimitedReplace, 1, R"({"a":1,"b":2})", R"({"a":null,"c":[1]})", R"({"b":2,"c":[1]})"},
      {Mode::LimitedReplace, 1, R"({"a":1})", "[1]", "[1]"},
      {Mode::LimitedReplace, 2, R"({"a":{"y":2,"z":{"k":1}},"b":3})",
       R"({"a":{"x":1,"z":{"m":2}}})", R"({"a":{"x":1,"y":2,"z":{"m":2}},"b":3})"},
      {Mode::LimitedReplace, 2, R"({"a":7})", R"({"a":{"x":null,"z":{"m":null}}})",
       R"({"a":{"z":{"m":null}}})"},
      // LimitedKeep.
      {Mode::LimitedKeep, 0, R"({"a":1})", R"({"b":2})", R"({"a":1})"},
      {Mode::LimitedKeep, 0, R"({"a":1})", "[1]", R"({"a":1})"},
      {Mode::LimitedKeep, 1, R"({"a":{"y":2},"b":3})", R"({"a":{"x":1}})",
       R"({"a":{"y":2},"b":3})"},
      {Mode::LimitedKeep, 1, R"({"b":3})", R"({"a":{"x":1},"b":null,"c":4})", R"({"c":4})"},
      {Mode::LimitedKeep, 2, R"({"a":{"y":2,"z":{"k":1}}})", R"({"a":{"x":1,"z":{"m":2}}})",
       R"({"a":{"x":1,"y":2,"z":{"k":1}}})"},
      {Mode::LimitedKeep, 1, R"({"a":1})", R"("s")", R"("s")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged(c.stored, c.patch, c.mode, c.depth), c.result)
        << "mode " << static_cast<int>(c.mode) << " depth " << c.depth << ": " << c.stored << " + "
        << c.patch;
  }
}

// "a" followed by a NUL sorts between "a" and "aa" because 0x00 is below 0x61. The NUL is written
// as an escape, but 0x7F goes out raw. The last case changes no member, which shows that an
// untouched document is still reserialized rather than copied through.
TEST(JsonMergePatch, OutputIsCompactAndByteSorted) {
  EXPECT_EQ(merged("{}", R"({"b":1,"a":2})", Mode::Full, 0), R"({"a":2,"b":1})");
  // Unsigned byte order: upper case before lower, 0x7F before any UTF-8 lead
  // byte, a prefix before its extensions.
  EXPECT_EQ(
      merged("{}", R"({"é":1,"z":2,"\u007f":3,"Z":4,"a":5,"aa":6,"a\u0000":7})", Mode::Full, 0),
      "{\"Z\":4,\"a\":5,\"a\\u0000\":7,\"aa\":6,\"z\":2,\"\x7f\":3,\"é\":1}");
  // Another layout comes back compact; nested members are sorted too.
  EXPECT_EQ(merged("{\n  \"z\" : { \"b\" : [ 1 , 2 ], \"a\" : true },\n  \"m\" : \"x y\"\n}", "{}",
                   Mode::LimitedKeep, 0),
            R"({"m":"x y","z":{"a":true,"b":[1,2]}})");
}

// The largest unsigned and the smallest signed 64-bit integers share no 64-bit integer type, and a
// double holds integers exactly only up to 2^53, so unsigned, signed and floating values must stay
// apart through parse and output.
TEST(JsonMergePatch, NumbersKeepTheirValue) {
  EXPECT_EQ(merged(R"({"big":18446744073709551615,"neg":-9223372036854775808})",
                   R"({"f":1.5,"g":0.1})", Mode::Full, 0),
            R"({"big":18446744073709551615,"f":1.5,"g":0.1,"neg":-9223372036854775808})");
}

// A missing document and one of zero bytes are both treated as {}, not as a parse error.
// LimitedKeep at depth 0 ignores the patch and therefore writes "{}", not empty text.
TEST(JsonMergePatch, AbsentAndEmptyDocumentsStartFromAnEmptyObject) {
  auto absent =
      merge_json_document(std::nullopt, "/new", DocumentJson::parse(R"({"a":1})"), Mode::Full, 0);
  ASSERT_TRUE(absent.ok()) << error_of(absent);
  EXPECT_EQ(as_text(*absent), R"({"a":1})");
  EXPECT_EQ(merged("", R"({"a":1})", Mode::Full, 0), R"({"a":1})");
  EXPECT_EQ(merged("", R"({"a":1})", Mode::LimitedKeep, 0), "{}");
}

// The inputs are plain text, a complete value with text after it, a truncated object and a byte
// that is not UTF-8. The patch is empty, so the refusal comes from the stored text alone. The
// message names the path and keeps the parser's reason, without the JSON library's bracketed
// exception tag.
TEST(JsonMergePatch, StoredTextThatIsNotJsonIsRefused) {
  for (const char* stored : {"not json", "{} x", "{\"a\":", "\xFF"}) {
    auto r = merge_json_document(as_bytes(stored), "/x", DocumentJson::object(), Mode::Full, 0);
    ASSERT_FALSE(r.ok()) << stored;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidInput);
    const std::string prefix = "stored file at /x is not valid JSON: ";
    EXPECT_EQ(r.error().text().substr(0, prefix.size()), prefix) << r.error().text();
    EXPECT_NE(r.error().text().find("parse error"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
  }
}

TEST(JsonMergePatch, TextThatIsNotUtf8FailsToSerialize) {
  // Built directly because parsing would already reject the text: 0xC3 opens a two-byte UTF-8
  // sequence whose second byte is missing. The merge itself accepts it, and the failure appears
  // only when the result is written out.
  DocumentJson patch = {{"a", "\xC3"}};
  auto r = merge_json_document(std::nullopt, "/x", std::move(patch), Mode::Full, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), EngineError::Kind::InvalidInput);
  EXPECT_EQ(r.error().text().rfind("merged document failed to serialize: ", 0), 0u)
      << r.error().text();
}

TEST(JsonMergePatch, ApplyChangesTheTargetInPlace) {
  DocumentJson target = DocumentJson::parse(R"({"items":{"/a":{"size":1},"/b":{"size":2}}})");
  // Full descends into "items", so only "/a" is deleted and "/b" survives. The slash is part of an
  // ordinary member name, not a path to follow.
  apply_merge_patch(target, DocumentJson::parse(R"({"items":{"/a":null}})"), Mode::Full, 0);
  EXPECT_EQ(target, DocumentJson::parse(R"({"items":{"/b":{"size":2}}})"));
}

}  // namespace
}  // namespace fenndb::engine
