#!/usr/bin/env bash
# Smoke run of a built fenndb-client: starts it headless on a free port with a
# temporary configuration and database, waits for it to listen, then checks
# that `status` and `stop` succeed, that the instance exits with status 0, and
# that `status` fails once it is gone.
#   tools/smoke-run.sh [path/to/fenndb-client]
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/test/src/app/fenndb-client}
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

export XDG_CONFIG_HOME="$tmp/xdg-config" XDG_DATA_HOME="$tmp/xdg-data" NO_COLOR=1
"$bin" start --headless --port 0 --config "$tmp/config.yaml" --database "$tmp/state.fenndb" >"$tmp/out" 2>"$tmp/err" &
pid=$!

port=
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*fenndb-client listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$tmp/out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the client ended before it listened"
  sleep 0.1
done
[ -n "$port" ] || fail "the client did not listen within 60 s"
host="http://127.0.0.1:$port"

"$bin" --host "$host" status >"$tmp/status" 2>&1 || fail "status failed: $(cat "$tmp/status")"
[ -s "$tmp/status" ] || fail "status printed nothing"
"$bin" --host "$host" stop >"$tmp/stop" 2>&1 || fail "stop failed: $(cat "$tmp/stop")"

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
"$bin" --host "$host" status >"$tmp/status" 2>&1
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "status without an instance gave status $rc, not 1"
echo "smoke-run: start, status, stop passed ($bin)"
