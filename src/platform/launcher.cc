#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/io_error.h"

extern char** environ;

namespace fenndb {
namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `argv` with stdin and stderr on /dev/null and stdout on `out_fd`
// (/dev/null when -1). Answers the child's pid, or the errno.
Result<pid_t, int> spawn_errno(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return unexpected(ENOENT);
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, out_fd, 1);
    posix_spawn_file_actions_addclose(&fa.actions, out_fd);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor without close-on-exec (the local API's listening socket
  // among them) would stay open in a file manager that outlives the client,
  // and keep its port busy.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa.actions, nullptr, args.data(), environ);
  if (rc != 0) return unexpected(rc);
  return pid;
}

Result<pid_t, std::string> spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return std::string("no program to run");
  auto pid = spawn_errno(argv, out_fd);
  if (!pid) return fmt::format("failed to run {}: {}", argv[0], IoError::from_errno(pid.error()).message);
  return *pid;
}

Result<void, std::string> wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fmt::format("failed to wait for {}: {}", program, IoError::from_errno(errno).message);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return fmt::format("Launcher {} failed with signal {}", program, WTERMSIG(status));
  return fmt::format("Launcher {} failed with exit status {}", program, WEXITSTATUS(status));
}

}  // namespace

Result<void, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return pid.error();
  return wait_for(*pid, argv[0]);
}

Result<std::string, std::string> run_and_capture(const std::vector<std::string>& argv, size_t limit) {
  int fds[2];
  // Text is both the value and the error here: errors go out as unexpected().
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return unexpected(fmt::format("failed to run {}: {}", argv.empty() ? "" : argv[0],
                                  IoError::from_errno(errno).message));
  }
  auto pid = spawn(argv, fds[1]);
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return unexpected(pid.error());
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < limit) out.append(buf, std::min(static_cast<size_t>(n), limit - out.size()));
  }
  close(fds[0]);
  auto done = wait_for(*pid, argv[0]);
  if (!done) return unexpected(done.error());
  return out;
}

Result<void, std::string> start_reaped(const std::vector<std::string>& argv) {
  auto pid = spawn_errno(argv, -1);
  if (!pid) return IoError::from_errno(pid.error()).message;
  // Only reaped: nobody waits for how the opener ended.
  std::thread([pid = *pid, program = argv[0]] { (void)wait_for(pid, program); }).detach();
  return {};
}

Result<void, std::string> open_path(std::string_view path, std::string_view program) {
  return run_and_wait({std::string(program), std::string(path)});
}

}  // namespace fenndb
