/*
 * Checks the records around a software update: the status that is written out, the answer that
 * names a version, and the signed manifest inside that answer. Status and answer are compared as
 * JSON text, and refusals by path and column. The manifest passes through two stages: the answer
 * keeps it as a parsed JSON value with nothing lost, and signed_manifest_from_value turns such a
 * value into a typed record, which drops unknown keys and refuses wrong types.
 */
#include "records/update_records.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

// The unsorted keys, the largest unsigned 64-bit integer and the unknown note all have to survive
// as a JSON value. The quoted size "456" is fine there too, but makes the typed reader refuse the
// manifest.
constexpr std::string_view kManifestText =
    R"({"version":"0.2.0","note":{"z":[1,2.5,-3,18446744073709551615],"a":"é"},)"
    R"("platforms":{"windows-x86_64":{"file":"fenndb-client-0.2.0.exe","size":123,"sha256":"ab"},)"
    R"("linux-x86_64":["fenndb-client-0.2.0","456","cd"],"mac":["m",null,"ef"]}})";

// Values not yet known are written as null, but signed_manifest, key_id and signature are left out
// altogether while they are empty.
TEST(UpdateStatus, InitialStatusJson) {
  EXPECT_EQ(update_status_to_json(initial_update_status()),
            R"({"available":false,"current_version":"0.1.3","latest_version":null,)"
            R"("release_notes_url":null,"download_url":null,"size":null,"sha256":null,)"
            R"("platform":")" + std::string(kPlatformKey) + R"(","last_checked":null,"error":null})");
}

TEST(UpdateStatus, ManifestKeyAndSignatureOnlyWhenPresent) {
  UpdateStatus s = initial_update_status();
  s.available = true;
  s.latest_version = "0.2.0";
  s.size = -1;
  s.last_checked = Timestamp{1784021405, 123'000'000};
  // The keys go in as version, b, a and are expected out as a, b, version, since a JSON value is
  // written with sorted keys.
  s.signed_manifest = *parse_json_value(R"({"version":"0.2.0","b":1,"a":[true]})");
  s.signature = "c2ln";
  EXPECT_EQ(update_status_to_json(s),
            R"({"available":true,"current_version":"0.1.3","latest_version":"0.2.0",)"
            R"("release_notes_url":null,"download_url":null,"size":-1,"sha256":null,)"
            R"("platform":")" + std::string(kPlatformKey) + R"(","last_checked":"2026-07-14T09:30:05.123Z","error":null,)"
            R"("signed_manifest":{"a":[true],"b":1,"version":"0.2.0"},"signature":"c2ln"})");
  UpdateStatus keyed = s;
  keyed.signed_manifest.reset();
  keyed.key_id = "k1";
  // Searches for the tail alone: with the manifest gone, key_id follows error directly, and it
  // comes before signature.
  EXPECT_NE(update_status_to_json(keyed).find(R"("error":null,"key_id":"k1","signature":"c2ln"})"),
            std::string::npos);
  // Every status written reads back to itself.
  for (const UpdateStatus& st : {initial_update_status(), s, keyed}) {
    auto back = from_json<UpdateStatus>(update_status_to_json(st));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, st);
  }
}

// Only version is required. The other fields read as null when absent, in an object as in a short
// array, and the written form spells out all ten keys, the signing ones included, unlike the
// status.
TEST(VersionResponse, Reading) {
  auto read = [](std::string_view json) {
    auto r = version_response_from_json(json);
    return r ? to_json(*r) : "err " + r.error().to_string();
  };
  const std::string only_version =
      R"({"version":"1.0","released_at":null,"release_notes_url":null,"platform":null,)"
      R"("download_url":null,"size":null,"sha256":null,"signed_manifest":null,"key_id":null,"signature":null})";
  // A time with an offset is kept as UTC, so 11:30:05+02:00 becomes 09:30:05Z. The size is a
  // signed 64-bit number: -5 is taken, while 9223372036854775808 is one more than the largest and
  // is refused. A date that can't be read gives the timestamp reader's message, with the field's
  // name and column added.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"version":"1.0"})", only_version},
      {R"(["1.0"])", only_version},
      {R"({"version":"1.0","signed_manifest":null,"released_at":null,"extra":{"x":[]}})",
       only_version},
      {R"([])",
       "err invalid length 0, expected struct VersionResponse with 10 elements at line 1 column 1"},
      {R"({})", "err missing field `version` at line 1 column 2"},
      {R"({"version":"1.0","released_at":"2026-07-14T11:30:05+02:00"})",
       R"({"version":"1.0","released_at":"2026-07-14T09:30:05Z","release_notes_url":null,"platform":null,)"
       R"("download_url":null,"size":null,"sha256":null,"signed_manifest":null,"key_id":null,"signature":null})"},
      {R"({"version":"1.0","released_at":"last tuesday"})",
       "err released_at: input contains invalid characters at line 1 column 45"},
      {R"({"version":"1.0","size":1.5})",
       "err size: invalid type: floating point `1.5`, expected i64 at line 1 column 27"},
      {R"({"version":"1.0","size":9223372036854775808})",
       "err size: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43"},
      {R"({"version":"1.0","size":-5})",
       R"({"version":"1.0","released_at":null,"release_notes_url":null,"platform":null,)"
       R"("download_url":null,"size":-5,"sha256":null,"signed_manifest":null,"key_id":null,"signature":null})"},
      {R"({"version":1})",
       "err version: invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1.0","version":"1.0"})", "err duplicate field `version` at line 1 column 26"},
      {R"({"version":"1.0"} {})", "err trailing characters at line 1 column 19"},
  };
  for (const auto& [json, outcome] : cases) EXPECT_EQ(read(json), outcome) << json;
}

TEST(VersionResponse, SignedManifestIsKeptAsTheParsedValue) {
  const std::string body = R"({"version":"0.2.0","signed_manifest":)" + std::string(kManifestText) +
                           R"(,"key_id":"k1","signature":"c2ln"})";
  auto r = version_response_from_json(body);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->signed_manifest);
  const JsonValue& m = *r->signed_manifest;
  EXPECT_EQ(m, JsonValue::parse(kManifestText));
  // Going through a double would round this number to 2^64, as a double holds only 53 significant
  // bits.
  EXPECT_EQ(m["note"]["z"][3].get<uint64_t>(), 18446744073709551615u);  // integers stay exact
  EXPECT_TRUE(m["note"]["z"][2].is_number_integer());
  EXPECT_TRUE(m["note"]["z"][1].is_number_float());
  // Written back as the same value, keys ascending.
  EXPECT_EQ(write_json_value(m["note"]), R"({"a":"é","z":[1,2.5,-3,18446744073709551615]})");
  EXPECT_EQ(*parse_json_value(write_json_value(m)), m);
  // Written and read back, the answer equals itself.
  EXPECT_EQ(*version_response_from_json(to_json(*r)), *r);
}

// The input is an already parsed value, so errors carry a path but no line or column.
TEST(SignedManifest, ReadingFromTheVerifiedValue) {
  auto manifest = [](std::string_view json) {
    auto m = signed_manifest_from_value(JsonValue::parse(json));
    return m ? to_json(*m) : "err " + m.error().to_string();
  };
  // For an array that is too short, the length in the error is the position of the first required
  // element it lacks: ["f"] gives 2, because size at index 1 may be absent but sha256 at index 2
  // may not. An absent platforms gives an empty map, yet null is refused.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({})", R"({"version":null,"platforms":{}})"},
      {R"({"version":null,"note":"skipped"})", R"({"version":null,"platforms":{}})"},
      {R"([])", R"({"version":null,"platforms":{}})"},
      {R"(["1.0",{"p":["f",1,"s"]}])",
       R"({"version":"1.0","platforms":{"p":{"file":"f","size":1,"sha256":"s"}}})"},
      {R"({"platforms":null})", "err platforms: invalid type: null, expected a map"},
      {R"("1.0")", "err invalid type: string \"1.0\", expected struct SignedManifest"},
      {R"({"platforms":{"p":["f","s"]}})",
       "err platforms.p[1]: invalid type: string \"s\", expected i64"},
      {R"({"platforms":{"p":["f"]}})",
       "err platforms.p: invalid length 2, expected struct SignedPlatformEntry with 3 elements"},
      {R"({"platforms":{"p":["f",null,"s","x"]}})",
       "err platforms.p: invalid length 4, expected fewer elements in array"},
      {R"({"platforms":{"p":{"file":"f"}}})", "err platforms.p: missing field `sha256`"},
      {R"({"platforms":{"p":{"sha256":"s"}}})", "err platforms.p: missing field `file`"},
      {R"({"platforms":{"p":{"file":"f","size":-7,"sha256":"s"}}})",
       R"({"version":null,"platforms":{"p":{"file":"f","size":-7,"sha256":"s"}}})"},
      {R"({"platforms":{"p":{"file":"f","size":2.5,"sha256":"s"}}})",
       "err platforms.p.size: invalid type: floating point `2.5`, expected i64"},
      {R"({"platforms":{"p":{"file":7,"sha256":"s"}}})",
       "err platforms.p.file: invalid type: integer `7`, expected a string"},
  };
  for (const auto& [json, outcome] : cases) EXPECT_EQ(manifest(json), outcome) << json;

  // Two platforms, ordered by key; array entries read like objects.
  auto m = signed_manifest_from_value(JsonValue::parse(kManifestText));
  // One bad entry fails the whole manifest, although the other two platforms are readable.
  ASSERT_FALSE(m) << "a quoted size is no integer";
  EXPECT_EQ(m.error().to_string(),
            "platforms.linux-x86_64[1]: invalid type: string \"456\", expected i64");
  JsonValue fixed = JsonValue::parse(kManifestText);
  fixed["platforms"]["linux-x86_64"][1] = 456;
  m = signed_manifest_from_value(fixed);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, "0.2.0");
  ASSERT_EQ(m->platforms.size(), 3u);
  EXPECT_EQ(m->platforms.begin()->first, "linux-x86_64");
  EXPECT_EQ(m->platforms.at("linux-x86_64"),
            (SignedPlatformEntry{"fenndb-client-0.2.0", 456, "cd"}));
  EXPECT_EQ(m->platforms.at("mac"), (SignedPlatformEntry{"m", std::nullopt, "ef"}));
  EXPECT_EQ(m->platforms.at("windows-x86_64").file, "fenndb-client-0.2.0.exe");
  // The typed record has dropped note, so the round trip is compared with the record and not with
  // the value it came from.
  EXPECT_EQ(*signed_manifest_from_value(to_json_value(*m)), *m);
  EXPECT_EQ(*signed_platform_entry_from_value(JsonValue::parse(R"(["f",1,"s"])")),
            (SignedPlatformEntry{"f", 1, "s"}));
}

}  // namespace
}  // namespace fenndb::records
