/*
 * Checks the desktop entry that starts the client at login: its text must parse back into the
 * exact command line, and enabling or disabling must touch one entry and no other. The fixture
 * points XDG_CONFIG_HOME at a temporary folder, so the entry lands there and not in the user's own
 * configuration.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_util/desktop_entry.h"
#include "test_util/scoped_env.h"
#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

TEST(AutostartEntry, ExecKeepsEveryExecutablePathWhole) {
  // These paths hold characters with a meaning in an Exec value or a shell. An unescaped percent
  // sign, for example, would start a field code, and an unquoted space would split the path in
  // two.
  for (const std::string exe : {"/usr/bin/fenndb-client", "/opt/Fenn DB/fenndb-client", "/tmp/a \"b\"/c",
                                "/tmp/$HOME/`id`/x", "/tmp/back\\slash/x", "/tmp/100%/x", "/tmp/new\nline/x",
                                "/tmp/semi;colon&amp/x"}) {
    SCOPED_TRACE(exe);
    const std::string text = autostart_entry_text(exe, {"start", "--start-minimized"});
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=FennDB Client\nExec=\"")) << text;
    EXPECT_EQ(test::exec_arguments(text), (std::vector<std::string>{exe, "start", "--start-minimized"}));
  }
}

class AutostartFile : public ::testing::Test {
 protected:
  void SetUp() override { env.set("XDG_CONFIG_HOME", dir.path().string()); }
  std::filesystem::path entry() const { return dir.path() / "autostart" / "fenndb-client.desktop"; }
  // Members are destroyed in reverse order, so env goes before the folder its variable points to.
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(AutostartFile, EnableWritesTheRunningExecutableAndDisableRemovesOnlyThatFile) {
  ASSERT_TRUE(enable_autostart({"start", "--start-minimized"}).ok());
  std::ifstream in(entry());
  std::stringstream text;
  text << in.rdbuf();
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(test::exec_arguments(text.str()), (std::vector<std::string>{exe->string(), "start", "--start-minimized"}));
  struct stat st {};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Enabling again refreshes the one entry.
  ASSERT_TRUE(enable_autostart({"start", "--start-minimized"}).ok());
  std::ofstream(dir.path() / "autostart" / "other.desktop") << "[Desktop Entry]\n";

  ASSERT_TRUE(disable_autostart().ok());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "autostart" / "other.desktop"));
  // The empty iterator {} marks the end of a directory. One entry, other.desktop, must remain, so
  // a leftover temporary would be noticed too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "autostart"), {}), 1);
  // Absent already: still success.
  EXPECT_TRUE(disable_autostart().ok());
}

TEST_F(AutostartFile, WithoutAConfigurationFolderBothFail) {
  // HOME has to go as well, because the XDG rules fall back to .config below it when
  // XDG_CONFIG_HOME is unset.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(enable_autostart({"start"}).ok());
  EXPECT_FALSE(disable_autostart().ok());
}

}  // namespace
}  // namespace fenndb
