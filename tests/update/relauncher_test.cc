// The relauncher alone: the real executable in its internal mode, started
// by a helper process whose end it waits for, swapping a small program in.
// And the start mode's housekeeping of a replaced executable.
#include "update/relauncher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/client_process.h"
#include "update_fixtures.h"
#include "test_util/free_port.h"
#include "test_util/temp_dir.h"
#include "test_util/update_signer.h"

namespace fenndb::update {
namespace {

namespace fs = std::filesystem;
using app::testing::slurp;

// A program that writes its tag and its arguments, NUL-separated, to `out`.
std::string recorder(std::string_view tag, const fs::path& out) {
  return fmt::format("#!/bin/sh\n{{ printf '%s\\0' '{}'; printf '%s\\0' \"$@\"; }} > '{}.tmp' && mv '{}.tmp' '{}'\n",
                     tag, out.string(), out.string(), out.string());
}

void write_program(const fs::path& path, std::string_view text) {
  testing::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> nul_fields(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

class Relauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    write_program(exe_, recorder("old", out_));
    write_program(staged_, recorder("new", out_));
  }

  // A helper process starts the relauncher with `plan` (its own pid to wait
  // for) and ends when told; the relauncher must wait for that end.
  void relaunch(RelaunchPlan plan) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    const fs::path program = app::testing::client_binary();
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::close(go[1]);
      ::close(started[0]);
      plan.wait_pid = ::getpid();
      const char ok = spawn_relauncher(program, plan) ? '1' : '0';
      (void)!::write(started[1], &ok, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(started[1]);
    char ok = '0';
    ASSERT_EQ(::read(started[0], &ok, 1), 1);
    ::close(started[0]);
    ASSERT_EQ(ok, '1');
    EXPECT_FALSE(fs::exists(out_)) << "started before the helper ended";
    ::close(go[1]);
    // Left a zombie until the program has run: that counts as ended.
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out_); }, std::chrono::seconds(20)));
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  }

  fenndb::test::TempDir dir_;
  const fs::path folder_ = dir_.path() / "app dir 'q' [x] $HOME";
  const fs::path exe_ = folder_ / "prog";
  const fs::path staged_ = folder_ / std::string(kStagedExeName);
  const fs::path out_ = dir_.path() / "ran";
  const std::vector<std::string> args_{"start", "--config", "a b/'c'.yaml", "", "$PATH", "[*]", "line\nbreak"};
};

TEST_F(Relauncher, SwapsInTheStagedProgramAndStartsItWithTheArgumentsGiven) {
  const std::string old_bytes = slurp(exe_);
  const std::string new_bytes = slurp(staged_);
  testing::write_file(replaced_path(exe_), "left from an earlier update");
  relaunch({0, exe_, staged_, testing::sha256_hex(new_bytes), args_});
  std::vector<std::string> want{"new"};
  want.insert(want.end(), args_.begin(), args_.end());
  EXPECT_EQ(nul_fields(slurp(out_)), want);
  EXPECT_EQ(slurp(exe_), new_bytes);
  EXPECT_EQ(slurp(replaced_path(exe_)), old_bytes);
  EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(Relauncher, AStagedFileChangedAfterItsCheckIsNotSwappedAndTheOldProgramStartsAgain) {
  const std::string old_bytes = slurp(exe_);
  const std::string checked = slurp(staged_);
  write_program(staged_, recorder("tampered", out_));
  relaunch({0, exe_, staged_, testing::sha256_hex(checked), args_});
  std::vector<std::string> want{"old"};
  want.insert(want.end(), args_.begin(), args_.end());
  EXPECT_EQ(nul_fields(slurp(out_)), want);
  EXPECT_EQ(slurp(exe_), old_bytes);
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(replaced_path(exe_)));
}

// The replaced executable of an earlier update goes at the next start, before
// the lock is taken; a command of the command line leaves it.
TEST(UpdateHousekeeping, TheStartModeRemovesTheReplacedExecutableBeforeTheLock) {
  fenndb::test::TempDir dir;
  const fs::path copy = dir.path() / "fenndb-client";
  testing::install_client(copy);
  const fs::path old = replaced_path(copy);
  testing::write_file(old, "old");
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{copy.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(fenndb::test::free_port());
  EXPECT_EQ(run({"--host", closed, "status"}), 1);
  EXPECT_TRUE(fs::exists(old));
  // A folder where the lock file should be: the start ends at the lock.
  fs::create_directories(dir.path() / "data" / "fenndb-client.lock");
  EXPECT_EQ(run({"start", "--headless", "--port", "0", "--config", (dir.path() / "config.yaml").string(),
                 "--database", (dir.path() / "data" / "state.fenndb").string()}),
            1);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "state.fenndb"));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(copy));
}

}  // namespace
}  // namespace fenndb::update
