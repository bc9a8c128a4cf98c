/*
 * Checks how external programs are run: success follows the exit status, output can be captured,
 * and the child gets neither the caller's streams nor its other descriptors. The tests start real
 * programs and small shell probes that look at themselves through /proc, so they need Linux. A
 * separate table at the end covers the rules for absolute paths.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/absolute_path.h"
#include "test_util/temp_dir.h"

namespace fenndb {
namespace {

std::string slurp_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Launcher, ExitStatusDecidesAndAMissingProgramIsAnError) {
  EXPECT_TRUE(run_and_wait({"true"}));
  auto failed = run_and_wait({"false"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Launcher false failed with exit status 1");
  auto missing = run_and_wait({"/nonexistent/launcher"});
  ASSERT_FALSE(missing);
  // rfind at position 0 tests for a prefix, so the message may go on after the system's error
  // text.
  EXPECT_EQ(missing.error().rfind("failed to run /nonexistent/launcher: No such file or directory", 0), 0u)
      << missing.error();
}

// The path reaches the program as one argument, untouched by any shell, and
// the program's standard streams are not the caller's.
TEST(Launcher, PathIsOneArgumentAndStdioIsDevNull) {
  fenndb::test::TempDir dir;
  const auto script = dir.path() / "fake-open";
  const auto record = dir.path() / "record";
  // The script records its argument count, its first argument and where its input and output lead.
  // $$ names the script's shell even inside $( ), where standard output is a pipe; /proc/self
  // would show that pipe.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1)\n"
                        << "printf '%s\\n' \"$#\" \"$1\" \"$i\" \"$o\" > '" << record.string() << "'\n"
                        << "echo noise; echo noise >&2\n";
  chmod(script.c_str(), 0755);
  const std::string path = "/tmp/a folder/it's \"quoted\" $(touch x); `y`";
  // The record is read straight afterwards, so open_path must not return before the script has
  // ended.
  ASSERT_TRUE(open_path(path, script.string()));
  EXPECT_EQ(slurp_file(record), "1\n" + path + "\n/dev/null\n/dev/null\n");
}

// What the caller holds open without close-on-exec stays the caller's.
TEST(Launcher, TheProgramGetsNoOtherDescriptorOfTheCaller) {
  const int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the child's own streams and open anyway, so the probe means something
  // only from 3 upwards.
  ASSERT_GE(fd, 3);
  const std::string probe = fmt::format("test -e /proc/$$/fd/{} && echo open || echo closed", fd);
  auto out = run_and_capture({"sh", "-c", probe});
  ::close(fd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "closed\n");
}

TEST(Launcher, CaptureAnswersTheStandardOutput) {
  auto out = run_and_capture({"printf", "%s", "/home/u/Music"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "/home/u/Music");
  EXPECT_FALSE(run_and_capture({"false"}));
}

TEST(AbsolutePath, WindowsRuleAndThisPlatformsRule) {
  // On Windows "C:docs" depends on the drive's current folder and "\\docs" on the current drive,
  // so neither is absolute. A network path needs both a server and a share.
  struct Case {
    const char* path;
    bool windows;
    bool posix;
  } cases[] = {
      {"C:\\Users\\me", true, false},
      {"c:/Users/me", true, false},
      {"C:", false, false},
      {"C:docs", false, false},
      {"\\docs", false, false},
      {"/docs", false, true},
      {"docs", false, false},
      {"", false, false},
      {"\\\\server\\share", true, false},
      {"\\\\server", false, false},
      {"\\\\?\\C:\\x", true, false},
      {"\\\\.\\pipe\\x", true, false},
      {"//server/share", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_windows_absolute(c.path), c.windows);
    EXPECT_EQ(is_posix_absolute(c.path), c.posix);
    // The general check follows the platform's own rule, which is the POSIX one here.
    EXPECT_EQ(is_absolute_path(c.path), c.posix);
  }
}

}  // namespace
}  // namespace fenndb
