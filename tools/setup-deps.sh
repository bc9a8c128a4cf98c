#!/usr/bin/env bash
# Installs the Debian packages fenndb-client needs. With no argument: everything
# the build, the tests and the benchmarks need (tools/test-all.sh), and the
# browser tests' npm packages. With `--run`: only what building and running the
# client needs (tools/run.sh).
# Idempotent: asks apt only for what is missing, and runs `apt-get update` first
# whenever it has to install anything.
set -euo pipefail

run_packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libcli11-dev
  libspdlog-dev libfmt-dev libzstd-dev zlib1g-dev libssl-dev uuid-dev
  libcurl4-openssl-dev librust-blake3-dev
  libicu-dev  # Unicode case mapping and classes of the field indexes
  # the desktop shell: window, web view, tray
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
)

test_packages=(
  git clang libclang-rt-14-dev lld
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # SQLite: the benchmarks' reference store
  libsqlite3-dev
  # independent checks used by tests
  b3sum
  rsync  # reference tool of the push benchmark
  # HTTP load generator of the remote and local API benchmarks
  wrk
  # the peers of tools/bench-sync.sh: a plain HTTP client and a static file server
  curl nginx
  chromium  # the browser of the web interface tests
  # the desktop tests: a virtual X display, a private session bus, xwininfo
  xvfb xauth dbus x11-utils
)
# Node.js drives the browser tests; any node and npm already present will do.
command -v node >/dev/null || test_packages+=(nodejs)
command -v npm >/dev/null || test_packages+=(npm)

web_tests=false
case "${1:-}" in
  "") packages=("${run_packages[@]}" "${test_packages[@]}"); web_tests=true ;;
  --run) packages=("${run_packages[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

# The browser tests' npm packages, exactly as locked.
install_web_test_packages() {
  $web_tests || return 0
  local web
  web="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
  [[ -f "$web/package-lock.json" ]] || return 0
  # An install newer than the lock file is the locked one.
  if [[ ! "$web/node_modules/.package-lock.json" -nt "$web/package-lock.json" ]]; then
    echo "setup-deps: npm ci in tests/web"
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup-deps: all packages present"
  install_web_test_packages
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
# Packages with a daemon (nginx) are installed without starting it: the
# benchmarks start their own on a free loopback port.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=true
  # An interrupted install must not leave every later service start refused.
  trap '"${sudo[@]}" rm -f "$policy"' EXIT INT TERM
fi
status=0
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
if $own_policy; then "${sudo[@]}" rm -f "$policy"; fi
((status == 0)) || exit "$status"
install_web_test_packages
