/*
 * Pins the JSON form of SyncEvent in both directions, for single records and for the list that
 * serves as the index. Writing is compared byte by byte, in compact and in indented form. Reading
 * goes through activity_outcome, which writes an accepted record out again, so one string
 * comparison covers the parsed fields as well as the exact error text and column. Most inputs are
 * edits of kPullJson, the compact form of pull_event, so a change to either one shifts the
 * expected columns.
 */
#include "records/activity_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

// Folds both results into one string: "ok " and the record written again, or "err " and the error
// text. Writing again also shows what the reader dropped or normalised, such as 50 turning into
// 50.0.
std::string activity_outcome(std::string_view text) {
  auto r = sync_event_from_json(text);
  return r ? "ok " + sync_event_to_json(*r) : "err " + r.error().to_string();
}

// The record behind kPullJson. Its progress_percent stays unset, so that key is absent from the
// text.
SyncEvent pull_event() {
  SyncEvent e;
  e.id = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
  e.relationship_id = "r1";
  e.relationship_name = "Docs";
  e.event_type = "pull";
  e.summary = "Received 3 files";
  e.files_affected = 3;
  e.bytes_transferred = 1310720;
  e.duration_ms = 2400;
  e.timestamp = 1784021405123;
  return e;
}

// 248 bytes long, with "timestamp" starting at column 223; the columns expected in the reading
// tests follow from this.
constexpr std::string_view kPullJson =
    R"({"id":"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3","relationship_id":"r1",)"
    R"("relationship_name":"Docs","event_type":"pull","summary":"Received 3 files",)"
    R"("files_affected":3,"bytes_transferred":1310720,"duration_ms":2400,"errors":[],)"
    R"("timestamp":1784021405123})";

// The eleven fields of a small event as an array, `progress` in position ten.
std::string as_array(std::string_view progress) {
  // The text goes in as it is, so a caller can pass more than one element: "null,6" makes an array
  // of twelve.
  return R"(["i","r","n","t","s",0,0,0,[],)" + std::string(progress) + ",5]";
}

TEST(SyncEvent, Writing) {
  SyncEvent e = pull_event();
  EXPECT_EQ(sync_event_to_json(e), kPullJson);
  // A whole number keeps a ".0", so it still reads as a floating point number. JSON has no NaN or
  // infinity, so these become null.
  const std::pair<double, std::string_view> progress[] = {
      {50, R"("progress_percent":50.0,)"},
      {41.6, R"("progress_percent":41.6,)"},
      {0, R"("progress_percent":0.0,)"},
      {1e-7, R"("progress_percent":1e-7,)"},
      {std::numeric_limits<double>::quiet_NaN(), R"("progress_percent":null,)"},
      {std::numeric_limits<double>::infinity(), R"("progress_percent":null,)"},
  };
  for (const auto& [value, member] : progress) {
    e.progress_percent = value;
    // Searching for the neighbours as well pins the place of the member: after errors and before
    // timestamp.
    EXPECT_NE(sync_event_to_json(e).find(std::string(R"("errors":[],)") + std::string(member) +
                                         R"("timestamp")"),
              std::string::npos)
        << value;
  }
  // An unset progress leaves the key out altogether, unlike the null written for NaN.
  e.progress_percent.reset();
  e.errors = {"a \"b\"", "c"};
  EXPECT_EQ(sync_event_to_document(e),
            "{\n"
            "  \"id\": \"0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3\",\n"
            "  \"relationship_id\": \"r1\",\n"
            "  \"relationship_name\": \"Docs\",\n"
            "  \"event_type\": \"pull\",\n"
            "  \"summary\": \"Received 3 files\",\n"
            "  \"files_affected\": 3,\n"
            "  \"bytes_transferred\": 1310720,\n"
            "  \"duration_ms\": 2400,\n"
            "  \"errors\": [\n"
            "    \"a \\\"b\\\"\",\n"
            "    \"c\"\n"
            "  ],\n"
            "  \"timestamp\": 1784021405123\n"
            "}");
  SyncEvent p;
  // Everything else keeps its default, so the expected text also pins the empty texts and zeros of
  // a fresh record.
  p.progress_percent = 2;
  EXPECT_EQ(sync_events_to_document({p}),
            "[\n"
            "  {\n"
            "    \"id\": \"\",\n"
            "    \"relationship_id\": \"\",\n"
            "    \"relationship_name\": \"\",\n"
            "    \"event_type\": \"\",\n"
            "    \"summary\": \"\",\n"
            "    \"files_affected\": 0,\n"
            "    \"bytes_transferred\": 0,\n"
            "    \"duration_ms\": 0,\n"
            "    \"errors\": [],\n"
            "    \"progress_percent\": 2.0,\n"
            "    \"timestamp\": 0\n"
            "  }\n"
            "]");
  // An empty list has no line break in either form.
  EXPECT_EQ(sync_events_to_json({}), "[]");
  EXPECT_EQ(sync_events_to_document({}), "[]");
  EXPECT_EQ(sync_events_to_json({pull_event(), pull_event()}),
            "[" + std::string(kPullJson) + "," + std::string(kPullJson) + "]");
}

TEST(SyncEvent, Reading) {
  const std::string pull = "ok " + std::string(kPullJson);
  // Puts a member and its comma just before "timestamp". The new member therefore starts at column
  // 223.
  auto with = [](std::string_view member) {
    std::string text(kPullJson);
    return text.insert(text.find(R"("timestamp")"), std::string(member) + ",");
  };
  // Replaces the first occurrence only. The text must occur in kPullJson, because replace throws
  // when find returns npos.
  auto swap = [](std::string_view from, std::string_view to) {
    std::string text(kPullJson);
    return text.replace(text.find(from), from.size(), to);
  };
  // A wrong scalar is reported at its last column. With "progress_percent": starting at column
  // 223, the value starts at 242 and "50" with its quotes ends at 245. A missing field is reported
  // at the closing brace: without the 12 bytes of errors, 248 becomes 236. A duplicate is reported
  // at the end of the second key.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kPullJson), pull},
      {with(R"("progress_percent":null)"), pull},
      {with(R"("host":{"a":[1,2]})"), pull},  // an unknown key is dropped when written again
      {with(R"("progress_percent":50)"), "ok " + with(R"("progress_percent":50.0)")},
      {with(R"("progress_percent":-1e2)"), "ok " + with(R"("progress_percent":-100.0)")},
      {as_array("null"),
       R"(ok {"id":"i","relationship_id":"r","relationship_name":"n","event_type":"t",)"
       R"("summary":"s","files_affected":0,"bytes_transferred":0,"duration_ms":0,"errors":[],)"
       R"("timestamp":5})"},
      {as_array("0.5"),
       R"(ok {"id":"i","relationship_id":"r","relationship_name":"n","event_type":"t",)"
       R"("summary":"s","files_affected":0,"bytes_transferred":0,"duration_ms":0,"errors":[],)"
       R"("progress_percent":0.5,"timestamp":5})"},
      // Refused.
      {R"(["i","r","n","t","s",0,0,0,[],12.5])",
       "err invalid length 10, expected struct SyncEvent with 11 elements at line 1 column 34"},
      {as_array("null,6"), "err trailing characters at line 1 column 36"},
      {with(R"("progress_percent":"50")"),
       "err progress_percent: invalid type: string \"50\", expected f64 at line 1 column 245"},
      {with(R"("progress_percent":true)"),
       "err progress_percent: invalid type: boolean `true`, expected f64 at line 1 column 245"},
      {swap(R"("errors":[],)", ""), "err missing field `errors` at line 1 column 236"},
      {swap("[]", "null"),
       "err errors: invalid type: null, expected a sequence at line 1 column 223"},
      {swap("[]", "[7]"),
       "err errors[0]: invalid type: integer `7`, expected a string at line 1 column 221"},
      {swap(":3,", ":-1,"),
       "err files_affected: invalid value: integer `-1`, expected u64 at line 1 column 163"},
      {swap(":2400", ":2.5"),
       "err duration_ms: invalid type: floating point `2.5`, expected u64 at line 1 column 208"},
      {with(R"("summary":"again")"), "err duplicate field `summary` at line 1 column 231"},
      {"null", "err invalid type: null, expected struct SyncEvent at line 1 column 4"},
      {R"("pull")",
       "err invalid type: string \"pull\", expected struct SyncEvent at line 1 column 6"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(activity_outcome(text), want) << text;

  // A timestamp of -1 reads; the record written and read back equals itself.
  SyncEvent e = pull_event();
  e.timestamp = -1;
  e.errors = {"x", ""};
  e.progress_percent = 41.6;
  EXPECT_EQ(*sync_event_from_json(sync_event_to_json(e)), e);
  // The indented form must read back to the same record as the compact one.
  EXPECT_EQ(*sync_event_from_json(sync_event_to_document(e)), e);
  e.progress_percent = std::nullopt;
  EXPECT_EQ(*sync_event_from_json(sync_event_to_json(e)), e);
  // Not finite: written as null, read back as none.
  e.progress_percent = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sync_event_from_json(sync_event_to_json(e))->progress_percent, std::nullopt);
}

TEST(SyncEvent, TheIndexReadsAsAWhole) {
  std::vector<SyncEvent> index = {pull_event(), pull_event()};
  index[1].id = "second";
  index[1].progress_percent = 99.5;
  auto back = sync_events_from_json(sync_events_to_document(index));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, index);
  EXPECT_EQ(*sync_events_from_json("[]"), std::vector<SyncEvent>{});

  std::string no_summary(kPullJson);
  // 29 is the length of the summary member with its comma. The text shrinks from 248 to 219 bytes,
  // and the space put before it below makes the closing brace column 220.
  no_summary.erase(no_summary.find(R"("summary")"), 29);
  auto r = sync_events_from_json("[" + std::string(kPullJson) + ",\n " + no_summary + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "[1]: missing field `summary` at line 2 column 220");
  // A list is required at the top, so the map is refused at its opening brace.
  EXPECT_EQ(sync_events_from_json("{}").error().to_string(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(SyncEvent, HostileInput) {
  // Gives depth opening brackets and as many closing ones, which is valid JSON of exactly that
  // depth.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string text(kPullJson);
  // A skipped key inside an index element sits at level 2.
  const std::string ok_index =
      "[" + text.substr(0, text.size() - 1) + ",\"x\":" + nested(125) + "}]";
  // The list and the record take two levels, so 125 more make 127, which is still accepted.
  EXPECT_TRUE(sync_events_from_json(ok_index));
  const std::string deep_index =
      "[" + text.substr(0, text.size() - 1) + ",\"x\":" + nested(126) + "}]";
  // One level more makes 128 and passes the limit, even though the value belongs to an unknown key
  // that would be skipped.
  auto deep = sync_events_from_json(deep_index);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().category, ReadError::Category::kSyntax);
  // Huge numbers: a progress beyond a double, a count beyond 64 bits.
  for (const std::string& number : {std::string("1e400"), "-" + std::string(400, '9')}) {
    // Both numbers stand in the progress position. They fail while the number itself is read,
    // hence a syntax error and not a complaint about the field.
    auto r = sync_event_from_json(as_array(number));
    ASSERT_FALSE(r) << number;
    EXPECT_EQ(r.error().message, "number out of range");
    EXPECT_EQ(r.error().category, ReadError::Category::kSyntax);
  }
  // This is 2^64, one more than a u64 holds. It is refused as a value for the field, not as a
  // number out of range.
  EXPECT_EQ(sync_event_from_json(R"(["i","r","n","t","s",18446744073709551616,0,0,[],null,5])")
                .error()
                .message,
            "invalid value: integer `18446744073709551616`, expected u64");
  // A field given twice inside a list element.
  EXPECT_EQ(sync_events_from_json("[" + text.substr(0, text.size() - 1) + R"(,"id":"x"}])")
                .error()
                .to_string(),
            "[0]: duplicate field `id` at line 1 column 253");
  // Bytes that are not UTF-8 in a summary.
  std::string bad(kPullJson);
  // Replaces the "R" with the first two bytes of a three-byte sequence, so the next character
  // arrives where a continuation byte is due.
  bad.replace(bad.find("Received"), 1, "\xe2\x82");
  auto r = sync_event_from_json(bad);
  ASSERT_FALSE(r);
  // Broken UTF-8 counts as bad text, not as a record with wrong data.
  EXPECT_FALSE(r.error().is_data()) << r.error().to_string();
}

}  // namespace
}  // namespace fenndb::records
