#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update` first
# whenever it has to install anything.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libcli11-dev
  libspdlog-dev libfmt-dev libzstd-dev zlib1g-dev libssl-dev uuid-dev
  libcurl4-openssl-dev libmagic-dev libmagic-mgc librust-blake3-dev libsqlite3-dev
  libicu-dev  # Unicode case mapping and classes of the field indexes
  # independent checks used by tests
  b3sum
  rsync  # reference tool of the push benchmark
  # the reference load generator beside the remote benchmarks
  wrk
  # HTTP load generator of the remote and local API benchmarks
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup-deps: all packages present"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "setup-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
