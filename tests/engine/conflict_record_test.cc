/*
 * Checks that a conflict record survives the trip to JSON and back, and that undecodable input is
 * refused with exact error text. The tests share one sample value: it is encoded and compared byte
 * for byte, then decoded from other accepted shapes, and finally its encoded form is damaged in
 * one place at a time to provoke most of the errors.
 */
#include "engine/conflict_record.h"

#include <gtest/gtest.h>

#include "error_of.h"

namespace fenndb::engine {
namespace {

using Json = nlohmann::json;

// The two versions differ in every field, so a swap of winner and loser shows up. The loser has no
// content type, which covers the null case.
ConflictRecord sample() {
  return ConflictRecord{"/docs/a.txt",
                        "modify/modify",
                        "remote",
                        1700000000000,
                        {"ab01", 2, 7, 6, "text/plain"},
                        {"cd02", 1, 8, 5, std::nullopt}};
}

TEST(ConflictRecord, WritesEveryKeyInFieldOrderAndReadsItBack) {
  // ordered_json keeps insertion order. Plain Json sorts its keys, so its dump could not prove the
  // order in which the fields are written.
  const nlohmann::ordered_json out = conflict_record_to_json(sample());
  EXPECT_EQ(out.dump(),
            R"({"path":"/docs/a.txt","conflict_type":"modify/modify","auto_winner":"remote",)"
            R"("created_at":1700000000000,"winner":{"hash":"ab01","virtual_time":2,"node_id":7,)"
            R"("size":6,"content_type":"text/plain"},"loser":{"hash":"cd02","virtual_time":1,)"
            R"("node_id":8,"size":5,"content_type":null}})");
  auto back = conflict_record_from_json(Json::parse(out.dump()));
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, sample());
}

TEST(ConflictRecord, ReadsTheArrayFormAndIgnoresUnknownKeys) {
  // The first form is positional at both levels. The second mixes an array winner with an object
  // loser that leaves out content_type, which must decode to the same nullopt as an explicit null.
  const char* forms[] = {
      R"(["/docs/a.txt","modify/modify","remote",1700000000000,)"
      R"(["ab01",2,7,6,"text/plain"],["cd02",1,8,5,null]])",
      R"({"extra":1,"path":"/docs/a.txt","conflict_type":"modify/modify","auto_winner":"remote",)"
      R"("created_at":1700000000000,"winner":["ab01",2,7,6,"text/plain"],)"
      R"("loser":{"hash":"cd02","virtual_time":1,"node_id":8,"size":5,"more":[]}})",
  };
  for (const char* text : forms) {
    auto got = conflict_record_from_json(Json::parse(text));
    ASSERT_TRUE(got.ok()) << text << ": " << error_of(got);
    EXPECT_EQ(*got, sample()) << text;
  }
}

TEST(ConflictRecord, RefusesWhatDoesNotDecodeWithTheReadersMessage) {
  const Json good = Json::parse(conflict_record_to_json(sample()).dump());
  auto with = [&](const Json::json_pointer& at, Json v) {
    Json j = good;
    j[at] = std::move(v);
    return j;
  };
  // A value is erased through its parent: "/winner/hash" erases "hash" from the winner object, and
  // "/created_at" has the whole document as its parent.
  auto without = [&](const Json::json_pointer& at) {
    Json j = good;
    j[at.parent_pointer()].erase(at.back());
    return j;
  };
  struct Case {
    Json input;
    std::string message;
  };
  // 9223372036854775808 is 2^63, one more than an i64 can hold. The array cases count elements per
  // level: an outer array of the right length 6 still fails when its winner has 4, because the
  // positional form needs the trailing content_type that an object may omit.
  const std::vector<Case> cases = {
      {Json::object(), "missing field `path`"},
      {without(Json::json_pointer("/created_at")), "missing field `created_at`"},
      {without(Json::json_pointer("/loser")), "missing field `loser`"},
      {without(Json::json_pointer("/winner/hash")), "missing field `hash`"},
      {with(Json::json_pointer("/path"), 5), "invalid type: integer `5`, expected a string"},
      {with(Json::json_pointer("/winner/size"), -1), "invalid value: integer `-1`, expected u64"},
      {with(Json::json_pointer("/winner/node_id"), 1.5),
       "invalid type: floating point `1.5`, expected u64"},
      {with(Json::json_pointer("/created_at"), 9223372036854775808ull),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(Json::json_pointer("/created_at"), "1"), R"(invalid type: string "1", expected i64)"},
      {with(Json::json_pointer("/loser/content_type"), true),
       "invalid type: boolean `true`, expected a string"},
      {with(Json::json_pointer("/winner"), nullptr),
       "invalid type: null, expected struct ConflictVersionInfo"},
      {Json("x"), R"(invalid type: string "x", expected struct ConflictRecord)"},
      {Json::parse(R"(["/a","t","w"])"),
       "invalid length 3, expected struct ConflictRecord with 6 elements"},
      {Json::parse(R"(["/a","t","w",1,["h",1,1,1,null],["h",1,1,1,null],7])"),
       "invalid length 7, expected struct ConflictRecord with 6 elements"},
      {Json::parse(R"(["/a","t","w",1,["h",1,1,1],["h",1,1,1,null]])"),
       "invalid length 4, expected struct ConflictVersionInfo with 5 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(conflict_record_from_json(c.input)),
              EngineError::json_parse(c.message).debug_string())
        << c.input.dump();
  }
}

}  // namespace
}  // namespace fenndb::engine
