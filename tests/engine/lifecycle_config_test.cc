/*
 * Checks how the lifecycle settings turn into JSON text and back. The encoder must produce one
 * exact text, while the parser takes members in any order, fills in missing ones and reports a
 * precise message for a bad document. A last layer, which never hands the error to its caller,
 * logs that message as a warning and returns the defaults. The tests follow that path: encode,
 * round trip, lenient reading, refusals, then the fallback and its log output.
 */
#include "engine/lifecycle_config.h"

#include <gtest/gtest.h>

#include "platform/log.h"

namespace fenndb::engine {
namespace {

// The log target the warning is filed under; the capture filters by it, so records of other
// targets don't count.
constexpr const char* kTarget = "fenndb::engine::lifecycle_config";

LifecycleConfig config(bool enabled, uint32_t auto_months, uint32_t manual_months) {
  return LifecycleConfig{enabled, SnapshotRetention{auto_months, manual_months}};
}

// The comparison is byte for byte: two-space indentation, this member order and no newline at the
// end. The second document also shows that a month count of 4294967295, the largest 32-bit value,
// is written in full.
TEST(LifecycleConfig, SaveWritesExactlyThisText) {
  EXPECT_EQ(encode_lifecycle_config(LifecycleConfig{}),
            "{\n"
            "  \"snapshot_writes_enabled\": true,\n"
            "  \"snapshot_retention\": {\n"
            "    \"auto_months\": 0,\n"
            "    \"manual_months\": 0\n"
            "  }\n"
            "}");
  EXPECT_EQ(encode_lifecycle_config(config(false, 6, 4294967295)),
            "{\n"
            "  \"snapshot_writes_enabled\": false,\n"
            "  \"snapshot_retention\": {\n"
            "    \"auto_months\": 6,\n"
            "    \"manual_months\": 4294967295\n"
            "  }\n"
            "}");
}

TEST(LifecycleConfig, SavedTextLoadsBack) {
  // Covers both values of the flag and both ends of the month range, so a sign or width error in
  // either direction would show.
  for (const LifecycleConfig& c :
       {LifecycleConfig{}, config(false, 6, 12), config(true, 0, 4294967295)}) {
    auto back = parse_lifecycle_config(as_bytes(encode_lifecycle_config(c)));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c);
  }
}

// A missing member keeps its default: writes enabled, 0 months. This holds inside the nested
// object too, so giving only auto_months leaves manual_months at 0. A known name counts only at
// its own level: the one inside "x" is skipped even though its value, 5, has the wrong type for
// it.
TEST(LifecycleConfig, ReadsAnyOrderDefaultsAndUnknownMembers) {
  struct Case {
    const char* document;
    LifecycleConfig expected;
  };
  const Case cases[] = {
      {"{}", config(true, 0, 0)},
      {R"({"snapshot_retention": {"auto_months": 6}})", config(true, 6, 0)},
      {R"({"snapshot_retention":{"manual_months":2,"auto_months":1},"snapshot_writes_enabled":false})",
       config(false, 1, 2)},
      {R"({"x": [1, {"snapshot_writes_enabled": 5}], "snapshot_retention": {"y": "z", "manual_months": 3}})",
       config(true, 0, 3)},
      // Repeated members the reader does not know are not its business.
      {R"({"x": 1, "x": 2, "other": {"auto_months": 1, "auto_months": 2}})", config(true, 0, 0)},
      {" \n {\"snapshot_writes_enabled\" : false } \n", config(false, 0, 0)},
  };
  for (const Case& c : cases) {
    auto r = parse_lifecycle_config(as_bytes(c.document));
    ASSERT_TRUE(r.ok()) << c.document << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.document;
  }
}

// Type, range and repetition are checked for the known members. 4294967296 is one more than fits
// in 32 bits and is refused rather than wrapped to 0. A repeated known member is refused even when
// both values are equal, as with auto_months given as 1 twice. An empty input is an error as well,
// unlike "{}", which gives the defaults.
TEST(LifecycleConfig, RefusesBadDocuments) {
  struct Case {
    const char* document;
    const char* message;  // empty: the JSON reader's own text
  };
  const Case cases[] = {
      {R"({"snapshot_writes_enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"snapshot_writes_enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"snapshot_retention": [1, 2]})",
       "invalid type: sequence, expected struct SnapshotRetention"},
      {R"({"snapshot_retention": {"auto_months": -1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"snapshot_retention": {"manual_months": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"snapshot_retention": {"auto_months": 1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"snapshot_retention": {"auto_months": "6"}})",
       "invalid type: string \"6\", expected u32"},
      {"[true]", "invalid type: sequence, expected struct LifecycleConfig"},
      {"7", "invalid type: integer `7`, expected struct LifecycleConfig"},
      {R"({"snapshot_writes_enabled": true, "snapshot_writes_enabled": false})",
       "duplicate field `snapshot_writes_enabled`"},
      {R"({"snapshot_retention": {"auto_months": 1, "auto_months": 1}})",
       "duplicate field `auto_months`"},
      {R"({"snapshot_retention": {}, "snapshot_retention": {}})",
       "duplicate field `snapshot_retention`"},
      {"not json", ""},
      {"{} {}", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_lifecycle_config(as_bytes(c.document));
    ASSERT_FALSE(r.ok()) << c.document;
    if (*c.message) {
      EXPECT_EQ(r.error(), c.message) << c.document;
    } else {
      // The rest of the text comes from the JSON library, so only this fixed part is compared.
      EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    }
  }
}

// The caller gets a usable configuration whatever the text holds, so the warning is the only trace
// of the bad document. It must carry the file's path and the parser's own message, and be logged
// once.
TEST(LifecycleConfig, BadDocumentWarnsAndGivesDefaults) {
  log::TEST_Capture capture;
  LifecycleConfig c =
      lifecycle_config_or_defaults(as_bytes(R"({"snapshot_writes_enabled": "no"})"));
  EXPECT_EQ(c, LifecycleConfig{});
  auto records = capture.matching("Failed to parse", kTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].message,
            "Failed to parse /.fenndb-config/lifecycle.json: invalid type: string \"no\", "
            "expected a boolean \u2014 using defaults");
}

TEST(LifecycleConfig, GoodDocumentLogsNothing) {
  log::TEST_Capture capture;
  EXPECT_EQ(lifecycle_config_or_defaults(as_bytes(encode_lifecycle_config(config(false, 1, 2)))),
            config(false, 1, 2));
  // The empty pattern leaves the target as the only filter, so a record with any text under it
  // would fail the test.
  EXPECT_TRUE(capture.matching("", kTarget).empty());
}

}  // namespace
}  // namespace fenndb::engine
