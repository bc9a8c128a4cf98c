#!/usr/bin/env bash
# Sync throughput and latency of the real executables on loopback, each row
# beside a peer measured in the same run: rsync from a local folder, curl
# against the test server, find -printf, one PUT, nginx serving a static file.
# Rounds interleave ours and the peer; the table gives the median and range of
# each and of their ratio (ours / peer, in time: above 1 is slower), and the
# test server's share of each row (its CPU time / the row's wall time).
#
#   tools/bench-sync.sh [--size small|medium|full] [--rounds N] [--rows a,b,...]
#
# --size (or FENNDB_BENCH_SIZE): full is the scale users reach (1 GiB file,
# 10,000-file trees, 100,000-file rescans, 1,000 event clients); medium
# (default) a fifth to a tenth of it; small the CI run (about a minute).
# Rows: pull-big pull-many push-many push-big rescan edit server-write events
# status. Needs the Release client and test server (built when missing) and
# the peers of tools/setup-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

size=${FENNDB_BENCH_SIZE:-medium}
rounds=3
rows=pull-big,pull-many,push-many,push-big,rescan,edit,server-write,events,status
while (($#)); do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    *) echo "usage: $0 [--size small|medium|full] [--rounds N] [--rows a,b,...]" >&2; exit 2 ;;
  esac
done
case "$size" in
  full)   big_mib=1024; many=10000; push_big_n=20; push_big_mib=50; tree=100000
          clients=1000; rate=1000; fan_s=5; wrk_s=5 ;;
  medium) big_mib=256; many=2000; push_big_n=5; push_big_mib=50; tree=20000
          clients=200; rate=1000; fan_s=3; wrk_s=3 ;;
  small)  big_mib=16; many=200; push_big_n=2; push_big_mib=8; tree=1000
          clients=20; rate=200; fan_s=1; wrk_s=1 ;;
  *) echo "bench-sync: unknown size $size" >&2; exit 2 ;;
esac

for tool in rsync curl nginx wrk find python3; do
  command -v "$tool" >/dev/null || { echo "bench-sync: $tool is missing (tools/setup-deps.sh)" >&2; exit 1; }
done

client_bin=${FENNDB_CLIENT_BIN:-$repo/build/release/src/app/fenndb-client}
server_bin=${FENNDB_TEST_SERVER_BIN:-$repo/build/release/tools/test_server/fenndb-test-server}
if [[ ! -x $client_bin || ! -x $server_bin ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNDB_BUILD_TESTS=OFF \
    -DFENNDB_BUILD_BENCH=ON >/dev/null
  cmake --build build/release -j "${FENNDB_JOBS:-2}" --target fenndb-client fenndb-test-server
fi
helper=(python3 "$repo/tools/bench_sync_helper.py")

tmp=$(mktemp -d /tmp/bench-sync.XXXXXX)
results=$tmp/results.tsv
: >"$results"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 130" INT TERM
die() {
  echo "bench-sync: $*" >&2
  for f in "$tmp"/*.err; do [[ -f $f ]] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.6f}')" "$1" "$2"; }
# CPU seconds (user + system) a process used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
record() { printf '%s\n' "$(IFS=$'\t'; echo "$*")" >>"$results"; }
# Runs "$@" and records the server's CPU share of its wall time for row $1.
timed_ours() {
  local row=$1 round=$2; shift 2
  local c0 t0 t1 c1
  c0=$(cpu_of "$server_pid"); t0=$(now)
  "$@"
  t1=$(now); c1=$(cpu_of "$server_pid")
  ours_s=$(elapsed "$t0" "$t1")
  record share "$row" "$round" "$(elapsed "$c0" "$c1")" "$ours_s"
}
timed() { local t0 t1; t0=$(now); "$@"; t1=$(now); peer_s=$(elapsed "$t0" "$t1"); }

# --- the test server, the client, nginx ---------------------------------------
key=bench-key
# Each executable says on standard output where it listens: read through a
# FIFO until that line, then drained into a file.
start_listening() {  # NAME PATTERN COMMAND... -> sets started_pid, started_line
  local name=$1 pattern=$2; shift 2
  mkfifo "$tmp/$name.fifo"
  "$@" >"$tmp/$name.fifo" 2>"$tmp/$name.err" &
  started_pid=$!; pids+=("$started_pid")
  exec {fd}<"$tmp/$name.fifo"
  started_line=
  while IFS= read -r -u "$fd" line; do
    echo "$line" >>"$tmp/$name.out"
    if [[ $line =~ $pattern ]]; then started_line=${BASH_REMATCH[1]}; break; fi
  done
  [[ -n $started_line ]] || die "$name ended before it listened"
  cat <&"$fd" >>"$tmp/$name.out" &
  pids+=("$!")
  exec {fd}<&-
}
FENNDB_LOG=warn start_listening server '^FENNDB_TEST_SERVER_PORT=([0-9]+)' \
  "$server_bin" --data-dir "$tmp/server" --api-key "$key"
server_pid=$started_pid
server="http://127.0.0.1:$started_line"
auth=(-H "Authorization: Bearer $key")

# The client's own files apart from the synced folders, which it refuses
# to hold or lie in.
mkdir -p "$tmp/client" "$tmp/data"
export XDG_CONFIG_HOME="$tmp/client/xdg-config" XDG_DATA_HOME="$tmp/client/xdg-data" NO_COLOR=1
export FENNDB_UPDATE_ENDPOINT=http://127.0.0.1:1
start_listening client 'fenndb-client listening on 127\.0\.0\.1:([0-9]+)' \
  "$client_bin" start --headless --port 0 --config "$tmp/client/config.yaml" --database "$tmp/client/state.fenndb"
client_pid=$started_pid
api="http://127.0.0.1:$started_line"
cli() { "$client_bin" --host "$api" "$@"; }
# No runner started behind the script's back: the start-up task would start
# every relationship once its delay is over, a stopped one too, and a pull
# row could then find its files pulled before it is timed.
code=$(curl -s -o "$tmp/post.out" -w '%{http_code}' -X PATCH -H 'Content-Type: application/json' \
  -d '{"auto_start_sync":false}' "$api/api/v1/settings") || die "PATCH settings failed"
[[ $code == 2* ]] || die "PATCH settings: $code $(cat "$tmp/post.out")"
conn=$(printf '%s' "$key" | cli --json connections add --name bench --url "$server" --api-key - |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')

# A relationship whose runner is stopped once its first pass (over an empty
# folder and path) is done: every pass after that is one the script triggers.
relationship() {  # NAME LOCAL REMOTE DIRECTION -> id
  local id
  mkdir -p "$2"
  cli --json sync add --name "$1" --connection "$conn" --remote-path "$3" --local-path "$2" \
    --direction "$4" >"$tmp/add.json" 2>"$tmp/add.err" || die "sync add: $(cat "$tmp/add.err")"
  id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$tmp/add.json")
  api_post "/sync/$id/stop"
  echo "$id"
}
api_post() {  # PATH: a POST to the client's API that must succeed
  local code
  code=$(curl -s -o "$tmp/post.out" -w '%{http_code}' -X POST "$api/api/v1$1") || die "POST $1 failed"
  [[ $code == 2* ]] || die "POST $1: $code $(cat "$tmp/post.out")"
}
trigger() { cli sync trigger "$1" >"$tmp/trigger.out" 2>&1 || die "sync trigger failed: $(cat "$tmp/trigger.out")"; }
drop_relationship() { curl -sf -X DELETE "$api/api/v1/sync/$1" >/dev/null; }
drop_remote() { curl -sf -X DELETE "${auth[@]}" "$server/files$1" >/dev/null || true; }

make_files() {  # DIR COUNT BYTES
  python3 - "$@" <<'EOF'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d, exist_ok=True)
per = 1000
for i in range(n):
    sub = os.path.join(d, f"d{i // per:03d}")
    if i % per == 0:
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:06d}.bin"), "wb") as f:
        f.write(os.urandom(size))
EOF
}
# PUTs every file under DIR to the server below REMOTE, on one connection.
upload_tree() {  # DIR REMOTE
  (cd "$1" && find . -type f -printf '%P\n') | while read -r rel; do
    printf 'url = "%s/files%s/%s"\nupload-file = "%s/%s"\noutput = "/dev/null"\n' "$server" "$2" "$rel" "$1" "$rel"
  done >"$tmp/upload.curl"
  curl -sf "${auth[@]}" -K "$tmp/upload.curl" || die "upload of $1 failed"
}
download_tree() {  # DIR REMOTE OUT
  (cd "$1" && find . -type f -printf '%P\n') | while read -r rel; do
    printf 'url = "%s/files%s/%s"\noutput = "%s/%s"\n' "$server" "$2" "$rel" "$3" "$rel"
  done >"$tmp/download.curl"
  curl -sf --create-dirs "${auth[@]}" -K "$tmp/download.curl" || die "download of $2 failed"
}
same_tree() { diff -rq "$1" "$2" >/dev/null || die "$2 differs from $1"; }

want() { [[ ",$rows," == *",$1,"* ]]; }
section_start=$SECONDS
section() {
  echo "bench-sync: $1 took $((SECONDS - section_start)) s" >&2
  section_start=$SECONDS
}

# --- pull: one big file, many small files ---------------------------------------
pull_row() {  # ROW SEED
  local row=$1 seed=$2 r local_dir id c0 remote
  for ((r = 1; r <= rounds; r++)); do
    local_dir=$tmp/data/pull-$r
    remote=/pull-$r
    id=$(relationship "pull-$r" "$local_dir" "$remote" pull-only)
    upload_tree "$seed" "$remote"
    c0=$(cpu_of "$client_pid")
    timed_ours "$row" "$r" trigger "$id"
    client_cpu=$(elapsed "$c0" "$(cpu_of "$client_pid")")
    same_tree "$seed" "$local_dir"
    timed rsync -a "$seed/" "$tmp/rsync-$r/"
    record time "$row" rsync "$r" "$ours_s" "$peer_s"
    timed download_tree "$seed" "$remote" "$tmp/curl-$r"
    record time "$row" curl "$r" "$ours_s" "$peer_s"
    if [[ $row == *MiB* ]]; then
      record note "$row" "round $r: client CPU $(python3 -c "print(f'{$client_cpu * 1e9 / ($big_mib << 20):.1f}')") ns/byte"
    fi
    drop_relationship "$id"; drop_remote "$remote"
    rm -rf "$local_dir" "$tmp/rsync-$r" "$tmp/curl-$r"
  done
}
if want pull-big; then
  mkdir -p "$tmp/seed-big"
  head -c "$((big_mib << 20))" /dev/urandom >"$tmp/seed-big/big.bin"
  pull_row "pull ${big_mib} MiB file" "$tmp/seed-big"
  rm -rf "$tmp/seed-big"
  section pull-big
fi
if want pull-many; then
  make_files "$tmp/seed-many" "$many" 4096
  pull_row "pull ${many} x 4 KiB" "$tmp/seed-many"
  section pull-many
fi

# --- push: many small files, a few large ones -----------------------------------
# Each round pushes new bytes: chunks the server already holds from an
# earlier round would not be sent again.
push_row() {  # ROW MAKE: MAKE DIR fills DIR with new files
  local row=$1 make=$2 r id local_dir
  for ((r = 1; r <= rounds; r++)); do
    local_dir=$tmp/data/push-$r
    id=$(relationship "push-$r" "$local_dir" "/push-$r" push-only)
    "$make" "$local_dir"
    timed_ours "$row" "$r" trigger "$id"
    timed rsync -a "$local_dir/" "$tmp/rsync-$r/"
    record time "$row" rsync "$r" "$ours_s" "$peer_s"
    drop_relationship "$id"; drop_remote "/push-$r"
    rm -rf "$local_dir" "$tmp/rsync-$r"
  done
}
rm -rf "$tmp/seed-many"
if want push-many; then
  many_files() { make_files "$1" "$many" 4096; }
  push_row "push ${many} x 4 KiB" many_files
  section push-many
fi
if want push-big; then
  big_files() {
    local i
    for ((i = 0; i < push_big_n; i++)); do
      head -c "$((push_big_mib << 20))" /dev/urandom >"$1/f$i.bin"
    done
  }
  push_row "push ${push_big_n} x ${push_big_mib} MiB" big_files
  section push-big
fi

# --- a large tree: lite rescans, then edits both ways through the runner --------
if want rescan || want edit || want server-write; then
  tree_dir=$tmp/data/tree
  tree_id=$(relationship tree "$tree_dir" /tree bidirectional)
  make_files "$tree_dir" "$tree" 4096
  trigger "$tree_id"  # the first push of the whole tree
  if want rescan; then
    row="lite rescan of ${tree} files"
    # The client's start-up task may have started the runner during the
    # first push: off again, and one untimed rescan once no pass holds the
    # relationship, so that no timed one is refused as already running.
    curl -s -o /dev/null -X POST "$api/api/v1/sync/$tree_id/stop" || true
    trigger "$tree_id"
    until ! grep -q already "$tmp/trigger.out"; do trigger "$tree_id"; done
    for ((r = 1; r <= rounds; r++)); do
      rss0=$(rss_kib "$client_pid")
      timed_ours "$row" "$r" trigger "$tree_id"
      rss1=$(rss_kib "$client_pid")
      timed sh -c "find '$tree_dir' -printf '%s %T@ %p\n' >/dev/null"
      record time "$row" find-printf "$r" "$ours_s" "$peer_s"
      record note "$row" "round $r: client RSS $((rss0 / 1024)) -> $((rss1 / 1024)) MiB"
    done
  fi
  if want edit || want server-write; then
    # The runner on: a folder watcher and the server's event stream. One
    # that is on already (the client may have started it again since the
    # stop) serves as well.
    code=$(curl -s -o "$tmp/post.out" -w '%{http_code}' -X POST "$api/api/v1/sync/$tree_id/start") ||
      die "POST start failed"
    [[ $code == 2* ]] || grep -q "already running" "$tmp/post.out" || die "POST start: $code $(cat "$tmp/post.out")"
    # Its first pass first: a change it makes into its own must not be timed.
    trigger_out=$(cli sync trigger "$tree_id" 2>&1 || true)
    until ! grep -q already <<<"$trigger_out"; do
      trigger_out=$(cli sync trigger "$tree_id" 2>&1 || true)
    done
    for ((r = 1; r <= rounds; r++)); do
      head -c 4096 /dev/urandom >"$tmp/one.bin"
      # curl's own clock: the request, not the start of a process.
      peer_s=$(curl -sf "${auth[@]}" -X PUT --data-binary "@$tmp/one.bin" "$server/files/put-$r.bin" \
        -o /dev/null -w '%{time_total}')
      if want edit; then
        row="4 KiB edit in ${tree} files -> server"
        c0=$(cpu_of "$server_pid"); t0=$(now)
        ours_s=$("${helper[@]}" edit-to-server --server "$server" --key "$key" --prefix /tree \
          --remote "/tree/d000/f000$r$r$r.bin" --local "$tree_dir/d000/f000$r$r$r.bin") || die "edit row"
        record share "$row" "$r" "$(elapsed "$c0" "$(cpu_of "$server_pid")")" "$(elapsed "$t0" "$(now)")"
        record time "$row" one-put "$r" "$ours_s" "$peer_s"
      fi
      if want server-write; then
        row="server 4 KiB write -> folder"
        c0=$(cpu_of "$server_pid"); t0=$(now)
        ours_s=$("${helper[@]}" server-to-folder --server "$server" --key "$key" \
          --remote "/tree/new-$r.bin" --local "$tree_dir/new-$r.bin") || die "server-write row"
        record share "$row" "$r" "$(elapsed "$c0" "$(cpu_of "$server_pid")")" "$(elapsed "$t0" "$(now)")"
        record time "$row" one-put "$r" "$ours_s" "$peer_s"
      fi
    done
    api_post "/sync/$tree_id/stop"
  fi
  drop_relationship "$tree_id"; drop_remote /tree
  rm -rf "$tree_dir"
  section "the ${tree}-file tree rows"
fi

# --- /events fan-out: a client of its own publishes `rate` events a second ------
# (its test-only event load, through the runner's publishing routine), read
# by `clients` streams of fenndb-event-load
if want events; then
  load_bin=${FENNDB_EVENT_LOAD_BIN:-$repo/build/release/tools/event_load/fenndb-event-load}
  if [[ ! -x $load_bin ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNDB_BUILD_TESTS=OFF \
      -DFENNDB_BUILD_BENCH=ON >/dev/null
    cmake --build build/release -j "${FENNDB_JOBS:-2}" --target fenndb-event-load
  fi
  mkdir -p "$tmp/events"
  FENNDB_TEST_EVENTS_PER_SECOND=$rate start_listening events-client \
    'fenndb-client listening on 127\.0\.0\.1:([0-9]+)' "$client_bin" start --headless --port 0 \
    --config "$tmp/events/config.yaml" --database "$tmp/events/state.fenndb"
  events_pid=$started_pid
  for ((r = 1; r <= rounds; r++)); do
    out=$("$load_bin" --port "$started_line" --clients "$clients" --seconds "$fan_s" --pid "$events_pid") ||
      die "events row"
    record note "/events, $clients clients, $rate events/s" "round $r: $out"
  done
  kill "$events_pid"; wait "$events_pid" 2>/dev/null || true
  section events
fi

# --- GET /api/v1/status beside nginx serving a static file of its size ----------
if want status; then
  mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
  chmod 755 "$tmp"  # nginx's worker does not run as root
  curl -sf "$api/api/v1/status" -o "$tmp/nginx/www/status" || die "no status answer"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $tmp/nginx/www; default_type application/json; }
  }
}
EOF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" 2>"$tmp/nginx.err" &
  nginx_pid=$!; pids+=("$nginx_pid")
  until curl -sf "http://127.0.0.1:$nginx_port/status" -o /dev/null; do
    kill -0 "$nginx_pid" 2>/dev/null || die "nginx ended at start"
  done
  rps() { wrk -t "$1" -c "$2" -d "${wrk_s}s" "$3" | awk '/^Requests\/sec:/ { print $2 }'; }
  for c in 1 64; do
    threads=$((c < 2 ? 1 : 2))
    for ((r = 1; r <= rounds; r++)); do
      ours_rps=$(rps "$threads" "$c" "$api/api/v1/status")
      peer_rps=$(rps "$threads" "$c" "http://127.0.0.1:$nginx_port/status")
      # Seconds per request, so the ratio reads as the other rows'.
      record time "GET /api/v1/status, $c conn" nginx "$r" \
        "$(python3 -c "print(1 / $ours_rps)")" "$(python3 -c "print(1 / $peer_rps)")"
    done
  done
  section status
fi

echo "bench-sync: size $size, $rounds rounds; $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"${helper[@]}" table "$results"
