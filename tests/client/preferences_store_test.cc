/*
 * Checks how preferences are loaded from preferences.yaml, changed by JSON merge patches and
 * written back. load_preferences gives a store or an error, apply_preferences_patch returns the
 * new value, and preferences_snapshot shows what the store holds in memory. After a good patch the
 * returned value, the snapshot and a fresh load of the file must agree; after a rejected one the
 * snapshot and the file must be as before. The last test runs merge_json_patch alone on a table of
 * small documents.
 */
#include "client/preferences_store.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace fenndb::client {
namespace {

using records::JsonValue;
using test::slurp;
using test::write_file;

class PreferencesTest : public test::ClientTest {
 protected:
  std::filesystem::path file() const { return dir() / "preferences.yaml"; }
  // For tests where loading has to succeed. Those that expect a failure call load_preferences
  // themselves to look at the error.
  std::shared_ptr<PreferencesStore> load() {
    auto s = load_preferences(dir());
    EXPECT_TRUE(s.ok()) << s.error().display();
    return *s;
  }
};

TEST_F(PreferencesTest, MissingOrBlankFileGivesDefaultsAndWritesNothing) {
  // The null pointer stands for no file at all. The cast gives all the elements one type, without
  // which the list could not be deduced.
  for (const char* content : {static_cast<const char*>(nullptr), "", "  \n\t\n  "}) {
    std::filesystem::remove(file());
    if (content) write_file(file(), content);
    auto store = load();
    EXPECT_EQ(preferences_snapshot(*store), records::UserPreferences{});
    // Loading defaults must not create the file, so it exists only where this pass wrote it.
    EXPECT_EQ(std::filesystem::exists(file()), content != nullptr);
    if (content) EXPECT_EQ(slurp(file()), content);
  }
}

TEST_F(PreferencesTest, BadFilesFailWithTheirMessage) {
  // An unclosed list and a tab without an id fail as parse errors. The byte 0xc3 must be followed
  // by a continuation byte, and 0x28 is not one, so the third text is invalid UTF-8 and counts as
  // a read error.
  struct Case {
    std::string content;
    const char* message;
  } cases[] = {
      {"file_browser: [\n", "failed to parse preferences at "},
      {"file_browser:\n  tabs:\n    - name: x\n", "failed to parse preferences at "},
      {std::string("file_browser:\n  open_default: \"\xc3\x28\"\n"), "failed to read preferences at "},
  };
  for (const Case& c : cases) {
    write_file(file(), c.content);
    auto store = load_preferences(dir());
    ASSERT_FALSE(store.ok()) << c.content;
    EXPECT_EQ(store.error().kind(), ClientError::Kind::Configuration);
    EXPECT_TRUE(store.error().message().starts_with(c.message + file().string() + ": "))
        << store.error().message();
    // A rejected file stays byte for byte, so its content is not lost to defaults.
    EXPECT_EQ(slurp(file()), c.content);
  }
  std::filesystem::remove(file());
  // A folder under the file's name does exist, so it must give an error and not the defaults of a
  // missing file.
  std::filesystem::create_directory(file());
  auto folder = load_preferences(dir());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().message().starts_with("failed to read preferences at "));
  // Metadata that cannot be read (a symlink loop) is not a missing file.
  std::filesystem::remove(file());
  std::filesystem::create_symlink(file(), file());
  auto loop = load_preferences(dir());
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().message().starts_with("failed to read preferences at "));
}

TEST_F(PreferencesTest, PatchesMergeReadBackAndRewriteTheWholeFile) {
  auto store = load();
  // The steps build on one store, so show_hidden stays true from the first until the last. A null
  // puts tab_counter back from 7 to 0, a new tabs array replaces the old one (two tabs become
  // one), unknown members do no harm, and a null file_browser resets everything below it.
  struct Step {
    const char* patch;
    bool show_hidden;
    int64_t tab_counter;
    size_t tabs;
  } steps[] = {
      {R"({"file_browser":{"show_hidden":true}})", true, 0, 0},
      {R"({"file_browser":{"tab_counter":7,"tabs":[{"id":"a"},{"id":"b","path":"/x"}]}})", true, 7, 2},
      {R"({"file_browser":{"tab_counter":null}})", true, 0, 2},
      {R"({"file_browser":{"tabs":[{"id":"c"}],"unknown":1},"other":{"x":1}})", true, 0, 1},
      {R"({})", true, 0, 1},
      {R"({"file_browser":null})", false, 0, 0},
  };
  for (const Step& s : steps) {
    auto next = apply_preferences_patch(*store, JsonValue::parse(s.patch));
    ASSERT_TRUE(next.ok()) << s.patch << ": " << next.error().display();
    EXPECT_EQ(next->file_browser.show_hidden, s.show_hidden) << s.patch;
    EXPECT_EQ(next->file_browser.tab_counter, s.tab_counter) << s.patch;
    EXPECT_EQ(next->file_browser.tabs.size(), s.tabs) << s.patch;
    EXPECT_EQ(preferences_snapshot(*store), *next);
    // A second store built from the folder shows that the change reached the file and survives the
    // trip through YAML.
    auto reread = load_preferences(dir());
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(preferences_snapshot(**reread), *next) << s.patch;
  }
}

TEST_F(PreferencesTest, EmptyArrayPatchResetsToDefaults) {
  auto store = load();
  ASSERT_TRUE(apply_preferences_patch(*store, JsonValue::parse(R"({"file_browser":{"show_hidden":true}})")).ok());
  // A patch that is not an object replaces the whole document. The result is an empty array, which
  // reads as a record with every field at its default.
  auto reset = apply_preferences_patch(*store, JsonValue::array());
  ASSERT_TRUE(reset.ok()) << reset.error().display();
  EXPECT_EQ(*reset, records::UserPreferences{});
}

TEST_F(PreferencesTest, InvalidResultIsBadRequestAndChangesNothing) {
  auto store = load();
  // Starts from a value other than the defaults, so a patch that wrongly reset the store would
  // show up below.
  ASSERT_TRUE(apply_preferences_patch(*store, JsonValue::parse(R"({"file_browser":{"tab_counter":3}})")).ok());
  const std::string file_before = slurp(file());
  const records::UserPreferences before = preferences_snapshot(*store);
  // The bare null, number and string replace the whole document with something that is no record.
  // The other two leave a tab without an id and a string where a bool belongs.
  for (const char* patch : {R"({"file_browser":{"tabs":[{"name":"no id"}]}})", "null", "5", R"("text")",
                            R"({"file_browser":{"show_hidden":"yes"}})"}) {
    auto r = apply_preferences_patch(*store, JsonValue::parse(patch));
    ASSERT_FALSE(r.ok()) << patch;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::BadRequest) << patch;
    EXPECT_TRUE(r.error().message().starts_with("preferences patch produced invalid state: "))
        << r.error().message();
    EXPECT_EQ(preferences_snapshot(*store), before) << patch;
    EXPECT_EQ(slurp(file()), file_before) << patch;
  }
}

TEST_F(PreferencesTest, FailedWriteKeepsTheStoredPreferences) {
  // The store must be loaded before the folder is made, since loading fails when a folder has the
  // file's name.
  auto store = load();
  // A folder where the file should be: the replace cannot rename over it.
  std::filesystem::create_directory(file());
  write_file(file() / "inside", "x");
  auto r = apply_preferences_patch(*store, JsonValue::parse(R"({"file_browser":{"show_hidden":true}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to write preferences to " + file().string()))
      << r.error().message();
  // The change must not show in memory when the write fails, or the store would differ from what
  // the next load finds.
  EXPECT_EQ(preferences_snapshot(*store), records::UserPreferences{});
}

TEST(MergeJsonPatch, Rfc7396Table) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", "null", "null"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"a":1,"e":null})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    JsonValue target = JsonValue::parse(c.target);
    merge_json_patch(target, JsonValue::parse(c.patch));
    EXPECT_EQ(target, JsonValue::parse(c.want)) << c.target << " + " << c.patch;
  }
}

}  // namespace
}  // namespace fenndb::client
