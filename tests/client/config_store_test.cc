/*
 * Loads, changes and saves config.yaml in a temporary folder and compares the file's bytes, its
 * mode and the in-memory snapshot after each step. A load either yields a store or fails and
 * leaves what it found in place; a change goes through a callback that may refuse, and is then
 * written out. The last tests need no store: they check by table how remote paths are normalised
 * and how the client's data folder is found.
 */
#include "client/config_store.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client/data_folder.h"
#include "client/remote_path.h"
#include "client_fixture.h"

namespace fenndb::client {
namespace {

using test::mode_of;
using test::slurp;
using test::write_file;

// Compared byte for byte, so a change in key order, spacing or a default value fails the tests
// that use it.
constexpr std::string_view kDefaultYaml =
    "connections: []\n"
    "relationships: []\n"
    "settings:\n"
    "  sync_interval_seconds: 60\n"
    "  auto_start_sync: true\n"
    "  auto_start_system: false\n"
    "  client_name: null\n";

class ConfigStoreTest : public test::ClientTest {};

TEST_F(ConfigStoreTest, MissingFileCreatesFolderAndWritesTheSevenLineDefault0600) {
  // Two folder levels are missing, so creating just the direct parent would not be enough.
  const auto path = dir() / "deep" / "er" / "config.yaml";
  auto store = load_config(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(slurp(path), kDefaultYaml);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(*config_snapshot(**store), records::ClientConfig{});
  EXPECT_EQ((*store)->path(), path);
}

// A damaged configuration stops the load instead of being replaced by the default, which would
// destroy settings the user could still repair by hand.
TEST_F(ConfigStoreTest, BadFilesFailStartUpAndStayByteForByte) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  } cases[] = {
      {"unclosed flow", "connections: [\n", "failed to parse config at "},
      {"wrong type", "settings: 5\n", "failed to parse config at "},
      {"bad relationship", "relationships:\n  - id: x\n", "failed to parse config at "},
      {"not utf-8", std::string("connections: []\n# \xff\xfe\n"), "failed to read config at "},
  };
  for (const Case& c : cases) {
    const auto path = dir() / "config.yaml";
    write_file(path, c.content);
    auto store = load_config(path);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().kind(), ClientError::Kind::Configuration) << c.name;
    // Just the part up to the path and colon is pinned; the detail after it may vary.
    EXPECT_TRUE(store.error().message().starts_with(std::string(c.message) + path.string() + ": "))
        << c.name << ": " << store.error().message();
    EXPECT_EQ(slurp(path), c.content) << c.name;
  }
}

TEST_F(ConfigStoreTest, EmptyFileReadsAsDefaultAndIsNotRewritten) {
  const auto path = dir() / "config.yaml";
  write_file(path, "");
  auto store = load_config(path);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(*config_snapshot(**store), records::ClientConfig{});
  // Loading alone writes nothing when the file exists, even if it is empty.
  EXPECT_EQ(slurp(path), "");
  // The first change writes the whole document.
  ASSERT_TRUE(update_config(**store, [](records::ClientConfig&) { return ClientResult<void>{}; }).ok());
  // The callback changed no value, yet the save still happened: an accepted change is written
  // without comparing it with the old state.
  EXPECT_EQ(slurp(path), kDefaultYaml);
}

TEST_F(ConfigStoreTest, UnreadableMetadataIsAnErrorNotAMissingFile) {
  // A symlink loop: the file's metadata cannot be read, but it is there.
  const auto path = dir() / "config.yaml";
  // Following the link fails with a loop error, not with "no such file". A loader that took every
  // failure for a missing file would go on to write the default here.
  std::filesystem::create_symlink(path, path);
  auto store = load_config(path);
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().message().starts_with("failed to read config at "))
      << store.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// The folder's path is taken by a regular file, so the failure comes from creating the directory
// and the message names the folder, not the config file.
TEST_F(ConfigStoreTest, ParentThatIsAFileCannotBeCreated) {
  write_file(dir() / "plain", "x");
  auto store = load_config(dir() / "plain" / "config.yaml");
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().message().starts_with("failed to create config directory " +
                                                  (dir() / "plain").string() + ": "))
      << store.error().message();
}

TEST_F(ConfigStoreTest, ChangesSaveAndReloadWhileOlderSnapshotsKeepOldValues) {
  const auto path = dir() / "config.yaml";
  auto store = *load_config(path);
  const records::ClientConfig before = *config_snapshot(*store);
  ASSERT_TRUE(update_config(*store, [](records::ClientConfig& c) {
                c.settings.sync_interval_seconds = 300;
                c.settings.client_name = "desk";
                return ClientResult<void>{};
              }).ok());
  EXPECT_EQ(before.settings.sync_interval_seconds, 60u);
  EXPECT_EQ(config_snapshot(*store)->settings.sync_interval_seconds, 300u);
  // A second store reads the file afresh, so the comparison covers what was saved and not just
  // what the first store holds in memory.
  auto reloaded = load_config(path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(*config_snapshot(**reloaded), *config_snapshot(*store));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(ConfigStoreTest, RefusedChangeIsNotSaved) {
  const auto path = dir() / "config.yaml";
  auto store = *load_config(path);
  // The callback edits the configuration before it refuses, so an edit alone must not be enough to
  // cause a write.
  auto r = update_config(*store, [](records::ClientConfig& c) -> ClientResult<void> {
    c.settings.auto_start_sync = false;
    return ClientError::bad_request("no");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(slurp(path), kDefaultYaml);
}

TEST_F(ConfigStoreTest, FailedWriteReportsAndKeepsTheOldFile) {
  const auto folder = dir() / "conf";
  auto store = *load_config(folder / "config.yaml");
  // The folder is replaced by a file: no temporary file can be made in it.
  std::filesystem::rename(folder, dir() / "moved");
  write_file(folder, "not a folder");
  auto r = update_config(*store, [](records::ClientConfig& c) {
    c.settings.sync_interval_seconds = 10;
    return ClientResult<void>{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to write config to " +
                                              (folder / "config.yaml").string() + ": "))
      << r.error().message();
  // The change stays in memory; the next good save carries it.
  EXPECT_EQ(config_snapshot(*store)->settings.sync_interval_seconds, 10u);
  // The old file moved along with its folder, so it is looked for there.
  EXPECT_EQ(slurp(dir() / "moved" / "config.yaml"), kDefaultYaml);
}

TEST_F(ConfigStoreTest, BareFileNameUsesTheCurrentDirectory) {
  const auto old = std::filesystem::current_path();
  // The current directory belongs to the whole process. It is put back right after the load and
  // before the first ASSERT, which could leave the test early.
  std::filesystem::current_path(dir());
  auto store = load_config("config.yaml");
  std::filesystem::current_path(old);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_EQ(slurp(dir() / "config.yaml"), kDefaultYaml);
}

// Backslashes become slashes, then a leading and a trailing slash are added where missing: "a\b"
// turns into "a/b" and then "/a/b/". Nothing else changes, so repeated slashes, dot segments and
// spaces stay, and "//a//" comes back as it was.
TEST(NormalizeRemotePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"docs", "/docs/"},   {"/docs", "/docs/"},
      {"docs/", "/docs/"}, {"a\\b", "/a/b/"},    {"\\docs\\a", "/docs/a/"}, {"//a//", "//a//"},
      {"docs//", "/docs//"}, {"\\", "/"},         {"a/./../b", "/a/./../b/"}, {" sp ace ", "/ sp ace /"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_remote_path(c.in), c.want) << '"' << c.in << '"';
}

// The sources are tried in order: XDG_CONFIG_HOME, then .config under HOME, then the current
// directory. Each step below removes the source that won before, so that the next one shows.
TEST(DataFolder, FollowsXdgConfigHomeAndFallsBackToTheCurrentDirectory) {
  fenndb::test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/x/conf");
  EXPECT_EQ(config_dir(), "/x/conf/fenndb-client");
  EXPECT_EQ(default_config_path(), "/x/conf/fenndb-client/config.yaml");
  EXPECT_EQ(default_state_db_path(), "/x/conf/fenndb-client/state.fenndb");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", "/home/u");
  EXPECT_EQ(config_dir(), "/home/u/.config/fenndb-client");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(config_dir(), "./fenndb-client");
  EXPECT_EQ(default_config_path(), "./fenndb-client/config.yaml");
}

// A bare file name has an empty parent, while an empty path and the root, which have no parent at
// all, give ".". Callers have to handle both forms.
TEST(DataFolder, ParentFolderTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/config.yaml", "/a/b"}, {"rel/config.yaml", "rel"}, {"config.yaml", ""},
      {"", "."},                    {"/", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_folder(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace fenndb::client
