/*
 * Checks how user preferences are read from and written to YAML and JSON, with their defaults,
 * error texts and behaviour under merge patches. Table cases go through yaml_outcome or
 * value_outcome, where a success becomes the preferences' JSON text and a failure "err " plus the
 * message. Many expected texts are built from kDefaultJson, with_tabs and kOnlyIdTab, so a change
 * to the preference fields has to reach those first. sample() supplies filled preferences for the
 * round trips and patches.
 */
#include "records/preference_records.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

// Defaults are written out in full, with absent fields as null, so this text changes whenever a
// field or its default does.
constexpr std::string_view kDefaultPreferencesYaml =
    "file_browser:\n"
    "  open_default: null\n"
    "  show_hidden: false\n"
    "  tabs: []\n"
    "  active_tab_id: null\n"
    "  tab_counter: 0\n";

// Sets the id and leaves the other fields at their defaults; with the id t it is written as
// kOnlyIdTab.
FileBrowserTab tab(std::string id) {
  FileBrowserTab t;
  t.id = std::move(id);
  return t;
}

// Writes YAML input back as JSON, so both formats share one set of expected texts. A success has
// no "ok " prefix, which lets kDefaultJson serve as an outcome unchanged.
std::string yaml_outcome(std::string_view yaml) {
  auto r = preferences_from_yaml(yaml);
  return r ? preferences_json_text(*r) : "err " + r.error().to_string();
}

// Starts from a value that is already parsed, so its messages carry a path but no line and column.
std::string value_outcome(const JsonValue& v) {
  auto r = preferences_from_json(v);
  return r ? preferences_json_text(*r) : "err " + r.error().to_string();
}

const std::string kDefaultJson =
    R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":null,"tab_counter":0}})";

// The default preferences with another list of tabs; with_tabs("[]") equals kDefaultJson. The
// argument is pasted in as it is and must be a whole JSON array.
std::string with_tabs(std::string_view tabs_json) {
  return R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":)" +
         std::string(tabs_json) + R"(,"active_tab_id":null,"tab_counter":0}})";
}

// Fields stand in declared order, as the text writer emits them. The value form sorts its keys, so
// this constant does not match there.
constexpr std::string_view kOnlyIdTab =
    R"({"id":"t","name":null,"path":null,"view_mode":null,"page_size":null,"preview_height":null,"relationship_id":null,"relationship_name":null})";

TEST(PreferencesYaml, DefaultsAndTheirForm) {
  // A key with nothing after it counts as not given, so a bare "file_browser:" takes its default
  // just as an empty document does. A written ~ is different: the reading cases below expect an
  // error for it.
  for (std::string_view empty :
       {"", "# comments only\n", "---\n", "file_browser:\n", "file_browser: {}\n", "other: 1\n"}) {
    auto p = preferences_from_yaml(empty);
    ASSERT_TRUE(p) << empty;
    EXPECT_EQ(*p, UserPreferences{}) << empty;
  }
  EXPECT_EQ(*preferences_to_yaml(UserPreferences{}), kDefaultPreferencesYaml);
  EXPECT_EQ(preferences_json_text(UserPreferences{}), kDefaultJson);
}

TEST(PreferencesYaml, ReadingRules) {
  // The column is where the value starts: for tab_counter that is 16, after two spaces, eleven
  // characters of key, a colon and a space. Integers may have a sign or a 0x prefix, so 0x1F is 16
  // + 15 = 31, but 031, 0X1F and '5' count as strings. Blank and ~ both leave an optional field
  // absent; for a defaulted field blank gives the default and ~ is an error. A tab written as a
  // sequence is refused, unlike in the JSON value form.
  const std::pair<std::string_view, std::string> cases[] = {
      // A tab with only its id has seven absent fields, written as null.
      {"file_browser:\n  tabs:\n  - id: t\n", with_tabs("[" + std::string(kOnlyIdTab) + "]")},
      {"file_browser:\n  tabs:\n  - name: n\n",
       "err file_browser.tabs[0]: missing field `id` at line 3 column 5"},
      {"file_browser:\n  tabs:\n  -\n",
       "err file_browser.tabs[0]: missing field `id` at line 3 column 4"},
      {"file_browser:\n  show_hidden: true\n  show_hidden: true\n",
       "err file_browser: duplicate field `show_hidden` at line 3 column 3"},
      {"file_browser:\n  tabs:\n  - [t]\n",
       "err file_browser.tabs[0]: invalid type: sequence, expected struct FileBrowserTab at line 3 "
       "column 5"},
      // In the file a null id is the text "null".
      {"file_browser:\n  tabs:\n  - id: null\n    page_size: -1\n",
       with_tabs(
           R"([{"id":"null","name":null,"path":null,"view_mode":null,"page_size":-1,"preview_height":null,"relationship_id":null,"relationship_name":null}])")},
      {"file_browser:\n  tab_counter: 0x1F\n",
       R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":null,"tab_counter":31}})"},
      {"file_browser:\n  tab_counter: +31\n",
       R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":null,"tab_counter":31}})"},
      {"file_browser:\n  tab_counter: -0x1f\n",
       R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":null,"tab_counter":-31}})"},
      {"file_browser:\n  tab_counter: 9223372036854775807\n",
       R"({"file_browser":{"open_default":null,"show_hidden":false,"tabs":[],"active_tab_id":null,"tab_counter":9223372036854775807}})"},
      {"file_browser:\n  tab_counter: 9223372036854775808\n",
       "err file_browser.tab_counter: invalid value: integer `9223372036854775808`, expected i64 "
       "at "
       "line 2 column 16"},
      {"file_browser:\n  tab_counter: 031\n",
       "err file_browser.tab_counter: invalid type: string \"031\", expected i64 at line 2 column "
       "16"},
      {"file_browser:\n  tab_counter: 1.5\n",
       "err file_browser.tab_counter: invalid type: floating point `1.5`, expected i64 at line 2 "
       "column 16"},
      {"file_browser:\n  tab_counter: 1e3\n",
       "err file_browser.tab_counter: invalid type: floating point `1e3`, expected i64 at line 2 "
       "column 16"},
      {"file_browser:\n  tab_counter: 0X1F\n",
       "err file_browser.tab_counter: invalid type: string \"0X1F\", expected i64 at line 2 column "
       "16"},
      {"file_browser:\n  tab_counter: '5'\n",
       "err file_browser.tab_counter: invalid type: string \"5\", expected i64 at line 2 column "
       "16"},
      {"file_browser:\n  tab_counter: ~\n",
       "err file_browser.tab_counter: invalid type: null, expected i64 at line 2 column 16"},
      {"file_browser:\n  show_hidden: null\n",
       "err file_browser.show_hidden: invalid type: null, expected a boolean at line 2 column 16"},
      {"file_browser:\n  open_default: null\n  active_tab_id: ~\n", kDefaultJson},
      {"file_browser:\n  tabs:\n  - id: t\n    page_size: ~\n  - id: t\n    page_size:\n  - id: "
       "t\n    page_size: null\n",
       with_tabs("[" + std::string(kOnlyIdTab) + "," + std::string(kOnlyIdTab) + "," +
                 std::string(kOnlyIdTab) + "]")},
      {"file_browser:\n  tabs:\n  - id: t\n    page_size: '10'\n",
       "err file_browser.tabs[0].page_size: invalid type: string \"10\", expected i64 at line 4 "
       "column "
       "16"},
      {"file_browser:\n  tabs:\n", kDefaultJson},
      {"file_browser: ~\n",
       "err file_browser: invalid type: null, expected struct FileBrowserPrefs at line 1 column "
       "15"},
      {"file_browser:\n  tabs: null\n",
       "err file_browser.tabs: invalid type: null, expected a sequence at line 2 column 9"},
      {"~\n", "err invalid type: null, expected struct UserPreferences at line 1 column 1"},
      {"- a\n", "err invalid type: sequence, expected struct UserPreferences at line 1 column 1"},
      {"'file_browser':\n  \"show_hidden\": true\n  extra: [1]\n",
       R"({"file_browser":{"open_default":null,"show_hidden":true,"tabs":[],"active_tab_id":null,"tab_counter":0}})"},
      {"file_browser:\n  tabs:\n  - id: t\n    unknown: {a: b}\n",
       with_tabs("[" + std::string(kOnlyIdTab) + "]")},
      {"a: 1\n---\nb: 2\n",
       "err deserializing from YAML containing more than one document is not supported at line 2 "
       "column 1"},
  };
  for (const auto& [yaml, outcome] : cases) EXPECT_EQ(yaml_outcome(yaml), outcome) << yaml;
}

UserPreferences sample() {
  UserPreferences p;
  p.file_browser.open_default = "last";
  p.file_browser.show_hidden = true;
  p.file_browser.active_tab_id = "t2";
  // The lowest 64-bit value, spelled as a subtraction because its magnitude does not fit a signed
  // literal.
  p.file_browser.tab_counter = -9223372036854775807 - 1;
  // Values follow the declared field order, id to relationship_name. They include pairs that are
  // easily confused: an empty path beside absent fields, the text "null" beside a real null, and 0
  // beside an absent number. The line break forces a block form in YAML.
  p.file_browser.tabs = {
      {"t1", "Docs", "/docs/", "grid", 50, -1, "r1", "null"},
      {"t2", std::nullopt, "", std::nullopt, std::nullopt, 0, std::nullopt, "line\nbreak"},
  };
  return p;
}

TEST(PreferencesYaml, WrittenPreferencesReadBackToThemselves) {
  for (const UserPreferences& p : {UserPreferences{}, sample()}) {
    auto yaml = preferences_to_yaml(p);
    // Leaves the test if writing failed, since *yaml is used from here on.
    ASSERT_TRUE(yaml);
    EXPECT_EQ(*preferences_from_yaml(*yaml), p) << *yaml;
    // The value form sorts its keys and the text form keeps declared order, so both ways back are
    // tried: reading must not depend on the order of keys.
    EXPECT_EQ(*preferences_from_json(preferences_to_json(p)), p);
    EXPECT_EQ(*from_json<UserPreferences>(preferences_json_text(p)), p);
  }
  // Pins the layout, which the round trip alone would not. The quotes keep 'null' and '' as texts,
  // because unquoted they would read as an absent field. The |- form holds the inner line break
  // without adding one at the end.
  EXPECT_EQ(*preferences_to_yaml(sample()),
            "file_browser:\n"
            "  open_default: last\n"
            "  show_hidden: true\n"
            "  tabs:\n"
            "  - id: t1\n"
            "    name: Docs\n"
            "    path: /docs/\n"
            "    view_mode: grid\n"
            "    page_size: 50\n"
            "    preview_height: -1\n"
            "    relationship_id: r1\n"
            "    relationship_name: 'null'\n"
            "  - id: t2\n"
            "    name: null\n"
            "    path: ''\n"
            "    view_mode: null\n"
            "    page_size: null\n"
            "    preview_height: 0\n"
            "    relationship_id: null\n"
            "    relationship_name: |-\n"
            "      line\n"
            "      break\n"
            "  active_tab_id: t2\n"
            "  tab_counter: -9223372036854775808\n");
}

TEST(PreferencesJson, TextAndValueForms) {
  UserPreferences p;
  p.file_browser.tabs = {tab("t")};
  // The body keeps declaration order; the value sorts its keys.
  EXPECT_EQ(preferences_json_text(p), with_tabs("[" + std::string(kOnlyIdTab) + "]"));
  // Keys compare byte by byte: the underscore (0x5F) sorts before s (0x73), so tab_counter
  // precedes tabs, and page_size precedes path because g comes before t.
  EXPECT_EQ(
      write_json_value(preferences_to_json(p)),
      R"({"file_browser":{"active_tab_id":null,"open_default":null,"show_hidden":false,"tab_counter":0,)"
      R"("tabs":[{"id":"t","name":null,"page_size":null,"path":null,"preview_height":null,)"
      R"("relationship_id":null,"relationship_name":null,"view_mode":null}]}})");
}

TEST(PreferencesJson, ObjectAndPositionalFormsOfAValue) {
  // Unlike YAML, a value may give a record by position, and fields past the end take their
  // defaults: [null,true] leaves open_default absent and sets show_hidden. A tab needs its first
  // position, the id, so [] fails with length 0, and nine elements exceed its eight fields. Null
  // does not stand for a default, so show_hidden refuses it.
  const std::pair<std::string_view, std::string> cases[] = {
      {"[]", kDefaultJson},
      {R"({"file_browser":[null,true]})",
       R"({"file_browser":{"open_default":null,"show_hidden":true,"tabs":[],"active_tab_id":null,"tab_counter":0}})"},
      {R"({"file_browser":{"tabs":[["t"],{"id":"t"}]}})",
       with_tabs("[" + std::string(kOnlyIdTab) + "," + std::string(kOnlyIdTab) + "]")},
      {R"({"file_browser":{"tabs":[[]]}})",
       "err file_browser.tabs[0]: invalid length 0, expected struct FileBrowserTab with 8 "
       "elements"},
      {R"({"file_browser":{"tabs":[["t",null,null,null,null,null,null,null,null]]}})",
       "err file_browser.tabs[0]: invalid length 9, expected fewer elements in array"},
      {R"({"file_browser":{"tabs":[{"id":null}]}})",
       "err file_browser.tabs[0].id: invalid type: null, expected a string"},
      {R"({"file_browser":{"tabs":[{"name":"n"}]}})",
       "err file_browser.tabs[0]: missing field `id`"},
      {R"({"file_browser":{"tab_counter":1.0}})",
       "err file_browser.tab_counter: invalid type: floating point `1.0`, expected i64"},
      {R"({"file_browser":{"tab_counter":9223372036854775808}})",
       "err file_browser.tab_counter: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"file_browser":{"show_hidden":null}})",
       "err file_browser.show_hidden: invalid type: null, expected a boolean"},
      {R"({"file_browser":{"tabs":{}}})",
       "err file_browser.tabs: invalid type: map, expected a sequence"},
      {"null", "err invalid type: null, expected struct UserPreferences"},
      {"3", "err invalid type: integer `3`, expected struct UserPreferences"},
      {R"("x")", "err invalid type: string \"x\", expected struct UserPreferences"},
  };
  for (const auto& [json, outcome] : cases) {
    EXPECT_EQ(value_outcome(JsonValue::parse(json)), outcome) << json;
  }
}

// A merge patch applied to the JSON value, then read back: a removed optional
// field is absent, a removed defaulted field takes its default.
TEST(PreferencesJson, MergePatchedValuesReadBack) {
  // Patches a fresh sample() on each call, so the checks do not build on one another. Patching
  // knows nothing of field types; a wrong type comes to light when preferences_from_json reads the
  // result.
  auto patched = [](std::string_view patch) {
    JsonValue v = preferences_to_json(sample());
    v.merge_patch(JsonValue::parse(patch));
    return preferences_from_json(v);
  };
  // Null in a merge patch removes the key. sample() sets show_hidden to true, so false can only
  // come from the default.
  EXPECT_EQ(patched(R"({"file_browser":{"show_hidden":null}})")->file_browser.show_hidden, false);
  EXPECT_EQ(patched(R"({"file_browser":{"active_tab_id":null}})")->file_browser.active_tab_id,
            std::nullopt);
  EXPECT_EQ(patched(R"({"file_browser":{"tab_counter":null}})")->file_browser.tab_counter, 0);
  // With its one top-level key removed the value is an empty object, which reads as all defaults.
  EXPECT_EQ(patched(R"({"file_browser":null})").value(), UserPreferences{});
  // A patch that is not an object replaces the whole value. The empty array is then read by
  // position with nothing given, so the defaults apply again.
  EXPECT_EQ(patched("[]").value(), UserPreferences{});
  // Arrays are replaced whole, not merged by element: both tabs of sample() are gone, and the new
  // one inherits nothing from t1.
  EXPECT_EQ(patched(R"({"file_browser":{"tabs":[{"id":"x"}]}})")->file_browser.tabs,
            std::vector<FileBrowserTab>{tab("x")});
  UserPreferences only_show = sample();
  only_show.file_browser.show_hidden = false;
  // The unknown key junk is added to the value and then skipped by the reader. Comparing against a
  // full copy also shows that the other fields were left alone.
  EXPECT_EQ(patched(R"({"file_browser":{"show_hidden":false},"junk":1})").value(), only_show);
  EXPECT_EQ(patched(R"({"file_browser":{"tab_counter":"x"}})").error().to_string(),
            "file_browser.tab_counter: invalid type: string \"x\", expected i64");
  // The replaced list keeps no old elements, so the id of the former first tab cannot fill the
  // gap.
  EXPECT_EQ(patched(R"({"file_browser":{"tabs":[{"name":"n"}]}})").error().to_string(),
            "file_browser.tabs[0]: missing field `id`");
  // At the top level null is not a removal: it replaces the whole value, as 12 does below, and
  // neither can be read as preferences.
  EXPECT_FALSE(patched("null"));
  EXPECT_FALSE(patched("12"));
}

}  // namespace
}  // namespace fenndb::records
