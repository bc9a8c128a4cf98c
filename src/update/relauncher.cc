#include "update/relauncher.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "platform/file.h"
#include "platform/process.h"
#include "update/file_digest.h"
#include "update/trusted_keys.h"

namespace fenndb::update {
namespace {

constexpr size_t kFixedRelaunchArgs = 6;  // program, mode, pid, exe, staged, sha256

std::vector<std::string> exe_argv(const RelaunchPlan& plan) {
  std::vector<std::string> argv{plan.exe.string()};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  return argv;
}

// Whatever executable the path holds now, with the old arguments.
int start_exe(const RelaunchPlan& plan) {
  (void)sync_directory(plan.exe.parent_path());
  return spawn_detached(plan.exe, exe_argv(plan)) ? 0 : 1;
}

// Puts the old executable back over whatever the swap left at its path.
void restore_old(const RelaunchPlan& plan) {
  (void)::rename(replaced_path(plan.exe).c_str(), plan.exe.c_str());
}

}  // namespace

std::string_view staged_exe_name() { return kStagedExeName; }

std::filesystem::path replaced_path(const std::filesystem::path& exe) {
  std::filesystem::path p = exe;
  p += std::string(kReplacedSuffix);
  return p;
}

std::vector<std::string> relaunch_argv(const std::filesystem::path& program, const RelaunchPlan& plan) {
  std::vector<std::string> argv{program.string(),      std::string(kRelaunchMode), std::to_string(plan.wait_pid),
                                plan.exe.string(),     plan.staged.string(),       plan.sha256};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  return argv;
}

std::optional<RelaunchPlan> parse_relaunch_argv(const std::vector<std::string>& argv) {
  if (argv.size() < kFixedRelaunchArgs || argv[1] != kRelaunchMode) return std::nullopt;
  RelaunchPlan plan;
  const std::string& pid = argv[2];
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), plan.wait_pid);
  if (ec != std::errc() || end != pid.data() + pid.size() || plan.wait_pid <= 1) return std::nullopt;
  plan.exe = argv[3];
  plan.staged = argv[4];
  plan.sha256 = argv[5];
  if (plan.exe.empty() || plan.staged.empty()) return std::nullopt;
  plan.args.assign(argv.begin() + kFixedRelaunchArgs, argv.end());
  return plan;
}

Result<void, std::string> spawn_relauncher(const std::filesystem::path& program, const RelaunchPlan& plan) {
  auto pid = spawn_detached(program, relaunch_argv(program, plan));
  if (!pid) return std::move(pid).error();
  return {};
}

int run_relauncher(const RelaunchPlan& plan) {
  // Nothing is touched unless the old process is known to have ended.
  if (!wait_for_parent_exit(plan.wait_pid)) return 1;
  const std::filesystem::path old = replaced_path(plan.exe);
  (void)::unlink(old.c_str());
  if (!verify_file_sha256(plan.staged, plan.sha256)) {
    // Changed since the apply checked it: never run it.
    (void)::unlink(plan.staged.c_str());
    return start_exe(plan) == 0 ? 1 : 2;
  }
  // A link keeps the old executable at its path until the rename below
  // replaces it; only where links fail is there a moment without one.
  const bool linked = ::link(plan.exe.c_str(), old.c_str()) == 0;
  if (!linked && ::rename(plan.exe.c_str(), old.c_str()) != 0) return start_exe(plan) == 0 ? 1 : 2;
  if (::rename(plan.staged.c_str(), plan.exe.c_str()) != 0) {
    if (!linked) restore_old(plan);
    return start_exe(plan) == 0 ? 1 : 2;
  }
  // The swap is made durable before the new executable runs from it.
  (void)sync_directory(plan.exe.parent_path());
  if (spawn_detached(plan.exe, exe_argv(plan))) return 0;
  restore_old(plan);
  return start_exe(plan) == 0 ? 1 : 2;
}

std::optional<int> relaunch_mode(int argc, char** argv) {
  if (argc < 2 || argv[1] != kRelaunchMode) return std::nullopt;
  const std::vector<std::string> args(argv, argv + argc);
  auto plan = parse_relaunch_argv(args);
  if (!plan) return 2;
  return run_relauncher(*plan);
}

void remove_old_executable() {
  auto exe = current_executable_path();
  if (!exe) return;
  (void)::unlink(replaced_path(*exe).c_str());
}

void run_start_housekeeping() {
  remove_old_executable();
  register_test_trust_key();
}

}  // namespace fenndb::update
