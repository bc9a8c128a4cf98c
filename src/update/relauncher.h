// The relauncher: a second process, started from the running executable in
// an internal mode, that waits for the old client to end, swaps the staged
// executable in and starts it with the old client's arguments.
//
// Its command line (no shell: each item one argv element, so blanks,
// quotes, "[" and "$" in paths and arguments are plain characters):
//   {program} __relaunch-after-update {pid} {exe} {staged} {sha256} {args...}
// Started detached (a session of its own, standard streams on /dev/null,
// no inherited descriptors), it inherits the old working directory and
// environment, and passes both on.
//
// What it does, in order:
//   1. waits until process {pid}, its parent, has ended (wait_for_parent_exit);
//   2. deletes a leftover "{exe}.old";
//   3. checks {staged} against {sha256} again; a mismatch deletes the
//      staged file and starts {exe} as it is;
//   4. hard-links {exe} to "{exe}.old" (renames it there where links fail),
//      then renames {staged} over {exe}, so the path always names an
//      executable; syncs the folder;
//   5. starts {exe} with {args}.
// A failed swap or start puts the old executable back and starts it.
// "{exe}.old" stays for the new process's housekeeping
// (remove_old_executable), so an executable that cannot start leaves the
// old one behind.
//
// Thread safety: run_relauncher runs alone in its process; the rest are
// plain calls.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fenndb::update {

inline constexpr std::string_view kRelaunchMode = "__relaunch-after-update";
inline constexpr std::string_view kStagedExeName = "fenndb-client.new";
inline constexpr std::string_view kReplacedSuffix = ".old";

struct RelaunchPlan {
  pid_t wait_pid = 0;
  std::filesystem::path exe;
  std::filesystem::path staged;
  std::string sha256;
  std::vector<std::string> args;  // the new process's arguments after argv[0]
  bool operator==(const RelaunchPlan&) const = default;
};

std::string_view staged_exe_name();
// "{exe}.old".
std::filesystem::path replaced_path(const std::filesystem::path& exe);

std::vector<std::string> relaunch_argv(const std::filesystem::path& program, const RelaunchPlan& plan);
// The plan of a relaunch command line; none when `argv` is not one.
std::optional<RelaunchPlan> parse_relaunch_argv(const std::vector<std::string>& argv);

// Starts `program` (the running executable) as the relauncher of `plan`;
// returns once it runs. Errors: "failed to run {program}: {os}".
Result<void, std::string> spawn_relauncher(const std::filesystem::path& program, const RelaunchPlan& plan);

// The relauncher's work (steps 1 to 5); 0 once the new executable started.
int run_relauncher(const RelaunchPlan& plan);

// For main(), before the command line is parsed: the relauncher's exit
// status when argv[1] is the internal mode, else none.
std::optional<int> relaunch_mode(int argc, char** argv);

// Deletes "{running executable}.old" when it exists; every failure is
// ignored without a word.
void remove_old_executable();

// The start mode's update housekeeping: remove_old_executable, then
// register_test_trust_key. Never in a command of the command line.
void run_start_housekeeping();

}  // namespace fenndb::update
