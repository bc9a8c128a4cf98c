#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/desktop/desktop_env.h"
#include "test_util/temp_dir.h"

extern char** environ;

namespace fenndb::app::testing {
namespace {

// Starts `argv` with the write end of a pipe as descriptor `fd`; answers the
// first line the program writes there.
pid_t start_reporting(std::vector<std::string> argv, int fd, std::string& line) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], fd);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  char c;
  while (pid > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  return pid;
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string display;
    // -terminate: it ends with the last client, this program's own GTK
    // connection among them, which lives to the end of the process.
    xvfb_ = start_reporting(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-terminate"}, 3, display);
    ASSERT_GT(xvfb_, 0) << "Xvfb could not be started (tools/setup-deps.sh installs it)";
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    env_.push_back("DISPLAY=:" + display);
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    std::string bus;
    dbus_ = start_reporting({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, 3, bus);
    ASSERT_GT(dbus_, 0) << "dbus-daemon could not be started";
    ASSERT_FALSE(bus.empty());
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    env_.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    env_.push_back("NO_AT_BRIDGE=1");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    // Xvfb is left to end by itself: GDK ends the process when its server
    // goes away under it.
    if (dbus_ > 0) {
      ::kill(dbus_, SIGTERM);
      ::waitpid(dbus_, nullptr, 0);
    }
  }
  const std::vector<std::string>& env() const { return env_; }

 private:
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  test::TempDir runtime_;
  std::vector<std::string> env_;
};

DesktopEnvironment* const the_env =
    static_cast<DesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

}  // namespace

const std::vector<std::string>& desktop_env() { return the_env->env(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Blocks until a source is ready; the 100 ms timeout only bounds how
    // late the deadline is noticed.
    bool fired = false;
    const guint timer = g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(timer);
  }
  return true;
}

}  // namespace fenndb::app::testing

#if defined(__SANITIZE_ADDRESS__)
// What the desktop libraries keep to the end of the process by design.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
