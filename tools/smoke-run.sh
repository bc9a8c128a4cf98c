#!/usr/bin/env bash
# Smoke run of fenndb-client: starts it headless, waits for it to listen, then
# checks that `status` and `stop` succeed, that the instance exits with status
# 0, and that `status` fails once it is gone.
#   tools/smoke-run.sh [path/to/fenndb-client]
#     a built client on a free port with a temporary configuration and database
#   tools/smoke-run.sh --readme
#     the README's run command (tools/run.sh) on its defaults, 127.0.0.1:9400,
#     its data folder inside a temporary XDG_CONFIG_HOME
set -euo pipefail
cd "$(dirname "$0")/.."

readme=false
if [ "${1:-}" = "--readme" ]; then
  readme=true
  bin=build/release/src/app/fenndb-client
else
  bin=${1:-build/test/src/app/fenndb-client}
fi
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "smoke-run: $*" >&2
  echo "--- client output" >&2; cat "$tmp/out" >&2 || true
  echo "--- client errors" >&2; cat "$tmp/err" >&2 || true
  exit 1
}

# The update service on a closed loopback port: the run reaches nothing outside.
export XDG_CONFIG_HOME="$tmp/xdg-config" XDG_DATA_HOME="$tmp/xdg-data" NO_COLOR=1 FENNDB_UPDATE_ENDPOINT=http://127.0.0.1:1
if $readme; then
  # run.sh builds first, so the wait for the listener covers a build.
  tools/run.sh >"$tmp/out" 2>"$tmp/err" &
  tries=18000
else
  "$bin" start --headless --port 0 --config "$tmp/config.yaml" --database "$tmp/state.fenndb" >"$tmp/out" 2>"$tmp/err" &
  tries=600
fi
pid=$!

port=
for _ in $(seq 1 "$tries"); do
  port=$(sed -n 's/.*fenndb-client listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$tmp/out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the client ended before it listened"
  sleep 0.1
done
[ -n "$port" ] || fail "the client did not listen in time"
host="http://127.0.0.1:$port"
if $readme; then
  [ "$port" = 9400 ] || fail "the README's command listens on $port, not 9400"
  [ -e "$XDG_CONFIG_HOME/fenndb-client/config.yaml" ] || fail "no config.yaml in the default data folder"
  # The default --host is the default listener.
  host_args=()
else
  host_args=(--host "$host")
fi

"$bin" "${host_args[@]}" status >"$tmp/status" 2>&1 || fail "status failed: $(cat "$tmp/status")"
[ -s "$tmp/status" ] || fail "status printed nothing"
"$bin" "${host_args[@]}" stop >"$tmp/stop" 2>&1 || fail "stop failed: $(cat "$tmp/stop")"

rc=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the client did not exit within 30 s of stop"
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "the client exited with status $rc"
grep -q "shutting down local state database..." "$tmp/out" || fail "no database shutdown line"

set +e
"$bin" "${host_args[@]}" status >"$tmp/status" 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "status without an instance gave status $rc, not 1"
echo "smoke-run: start, status, stop passed ($bin)"
