// The running process and the processes it starts for the self-update: the
// executable's path and the command line it was given, a detached start of
// another program, and the wait for a parent to end.
//
// Failures come back as text with the OS error: "cannot read /proc/self/exe:
// {os}", "failed to run {program}: {os}".
//
// Thread safety: safe from any thread; wait_for_parent_exit blocks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fenndb {

// The running executable as the system names it (/proc/self/exe). An
// executable that was deleted or replaced since it started has no path:
// the system then names it "{path} (deleted)", which is refused.
Result<std::filesystem::path, std::string> current_executable_path();

// The arguments the process was started with, argv[0] included, as the
// system keeps them (/proc/self/cmdline).
Result<std::vector<std::string>, std::string> current_process_arguments();

// Starts `program` (a path; PATH is not searched) with `argv` and the
// current environment and working directory, in a session of its own, with
// standard input, output and error on /dev/null and no other descriptor
// inherited. Does not wait for it; the child is never reaped by this
// process's own code, so start only programs meant to outlive it. No shell
// is involved: each argument reaches the program as it stands.
Result<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& argv);

// Blocks until process `parent`, the one that started the caller, has ended;
// a zombie counts as ended. Once the caller's parent is no longer `parent`
// it has ended already (the caller was handed to another parent), so a
// process id the system has given out again is never taken for it.
Result<void, std::string> wait_for_parent_exit(pid_t parent);

}  // namespace fenndb
