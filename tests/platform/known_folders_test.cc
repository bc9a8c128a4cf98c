/*
 * Checks how the user's state, data and config folders, and the temporary folder, follow from
 * environment variables. An absolute XDG variable wins, then a fixed subfolder of an absolute
 * HOME, and with neither there is no folder at all; the temporary folder falls back to /tmp
 * instead.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "test_util/scoped_env.h"

namespace fenndb {
namespace {

using Path = std::optional<std::filesystem::path>;

TEST(KnownFolders, XdgVariablesThenHomeThenNone) {
  struct Case {
    const char* name;
    // nullopt means the variable is unset, while "" means set but empty. Both lead to the
    // fallback.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    Path state, data, config;
  };
  const Case cases[] = {
      {"xdg wins", "/x", "/h", "/x", "/x", "/x"},
      {"home fallback", std::nullopt, "/h", "/h/.local/state", "/h/.local/share", "/h/.config"},
      {"relative xdg ignored", "rel", "/h", "/h/.local/state", "/h/.local/share", "/h/.config"},
      {"empty xdg ignored", "", "/h", "/h/.local/state", "/h/.local/share", "/h/.config"},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"relative home ignored", std::nullopt, "h", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    fenndb::test::ScopedEnv env;
    for (const char* v : {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env.set(v, c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(user_state_dir(), c.state) << c.name;
    EXPECT_EQ(user_data_dir(), c.data) << c.name;
    EXPECT_EQ(user_config_dir(), c.config) << c.name;
  }
}

TEST(KnownFolders, TempDirFromTmpdirElseTmp) {
  fenndb::test::ScopedEnv env;
  env.set("TMPDIR", "/var/tmp/me");
  EXPECT_EQ(temp_dir(), "/var/tmp/me");
  // A relative value would change its meaning with the working directory, so it is passed over
  // like an unset one.
  env.set("TMPDIR", "relative");
  EXPECT_EQ(temp_dir(), "/tmp");
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(temp_dir(), "/tmp");
}

}  // namespace
}  // namespace fenndb
