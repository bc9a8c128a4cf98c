// Opening a folder or a file with the desktop, and running a helper program
// the way the desktop glue needs: no shell, each argument passed as it is,
// standard input, output and error on /dev/null, waited for.
//
//   open_path(path)   runs "xdg-open" with `path` as its one argument
//
// Failures come back as text: "failed to run {program}: {os error}" when the
// program cannot be started, "Launcher {program} failed with exit status {n}"
// (or "... with signal {n}") when it ends otherwise than with status 0.
//
// Thread safety: safe from any thread; blocks until the program ends, so call
// it off the I/O threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace fenndb {

// Runs `argv` (argv[0] looked up on PATH unless it holds a "/") and waits.
Result<void, std::string> run_and_wait(const std::vector<std::string>& argv);

// Like run_and_wait, but answers what the program wrote to its standard
// output (at most `limit` bytes are kept) when it exits with status 0.
Result<std::string, std::string> run_and_capture(const std::vector<std::string>& argv,
                                                 size_t limit = 1 << 20);

Result<void, std::string> open_path(std::string_view path, std::string_view program = "xdg-open");

// Starts `argv` like run_and_wait but does not wait: a detached thread reaps
// the child, so the caller (the desktop's main loop) never blocks on it. The
// error is the OS error text alone ("No such file or directory").
Result<void, std::string> start_reaped(const std::vector<std::string>& argv);

}  // namespace fenndb
