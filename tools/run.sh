#!/usr/bin/env bash
# Installs what running needs (`setup-deps.sh --run`: no test tools), builds
# fenndb-client in Release and starts it headless on its defaults (the local
# API at 127.0.0.1:9400, config.yaml and state.fenndb in the data folder).
# Extra arguments go to `start`.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup-deps.sh --run

jobs=${FENNDB_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Keeps the benchmark setting of a tree the test command configured, so the
# same Release libraries serve both.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNDB_BUILD_TESTS=OFF
cmake --build build/release -j "$jobs" --target fenndb-client
exec build/release/src/app/fenndb-client start --headless "$@"
