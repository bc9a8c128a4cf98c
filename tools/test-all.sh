#!/usr/bin/env bash
# The one test command: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then builds the benchmarks in Release
# and runs each once at a small size so they cannot rot (with the sync
# benchmark of the executables beside their peers), and last starts the
# client and stops it through its command line.
#
# One Release tree (build/release) serves both the benchmarks and the README's
# run command, so the libraries are compiled in Release once. FENNDB_JOBS sets
# the build width (default: the number of cores); tests run twice as wide
# (FENNDB_TEST_JOBS), as most of them spend their time waiting on servers,
# child processes and the disk.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() {
  echo "test-all: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

tools/setup-deps.sh
phase "setup"

jobs=${FENNDB_JOBS:-$(nproc 2>/dev/null || echo 2)}
test_jobs=${FENNDB_TEST_JOBS:-$((jobs * 2))}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFENNDB_SANITIZE=ON \
  -DFENNDB_BUILD_TESTS=ON -DFENNDB_BUILD_BENCH=OFF
cmake --build build/test -j "$jobs"
# ctest entries are named by suite: one name in two test programs would
# make two entries of one name.
twice=$(ctest --test-dir build/test -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | uniq -d)
if [ -n "$twice" ]; then
  echo "test-all: test suites named alike in two test programs: $twice" >&2
  exit 1
fi
phase "sanitizer build"
ctest --test-dir build/test --output-on-failure -j "$test_jobs" --timeout 600
phase "tests"

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DFENNDB_BUILD_TESTS=OFF -DFENNDB_BUILD_BENCH=ON
cmake --build build/release -j "$jobs" --target fenndb_bench fenndb-client
phase "release build"
# The hostile-server tests again, against the client as users run it: their
# memory bound is the Release client's.
FENNDB_CLIENT_BIN="$PWD/build/release/src/app/fenndb-client" ctest --test-dir build/test \
  -R '^(HostileServer|Answers/HostileAnswers)(/[0-9]+)?$' --output-on-failure -j "$test_jobs"
phase "hostile tests, Release client"
FENNDB_BENCH_SMALL=1 build/release/bench/fenndb_bench --benchmark_min_time=0.001
# The executables against their peers (rsync, curl, nginx), at the small size.
FENNDB_JOBS=$jobs tools/bench-sync.sh --size small
phase "benchmarks"

# The executable as users start it: the sanitizer build on a free port, then
# the README's run command on its defaults, each checked with status and stop.
tools/smoke-run.sh build/test/src/app/fenndb-client
FENNDB_JOBS=$jobs tools/smoke-run.sh --readme
phase "smoke runs"

echo "test-all: every test passed"
