#!/usr/bin/env python3
"""The parts of tools/bench-sync.sh that wait on events rather than sleeps.

  edit-to-server    time from a local write until the server's event stream
                    reports the path
  server-to-folder  time from a PUT on the server until the file lands in the
                    local folder (inotify)
  table             the ratio table from the script's result lines

Python standard library only.
"""
import argparse
import ctypes
import http.client
import os
import re
import select
import socket
import statistics
import struct
import sys
import time
import urllib.parse


def fail(msg):
    print(f"bench_sync_helper: {msg}", file=sys.stderr)
    sys.exit(1)


def host_port(url):
    u = urllib.parse.urlparse(url)
    return u.hostname, u.port


def open_stream(url, path, headers=None):
    """A socket past the headers of a 200 server-sent event stream, and what
    of the body came with them."""
    host, port = host_port(url)
    s = socket.create_connection((host, port))
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Accept: text/event-stream"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        got = s.recv(65536)
        if not got:
            fail(f"stream {path} closed before its headers")
        buf += got
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status + b" ":
        fail(f"stream {path}: {status.decode(errors='replace')}")
    return s, rest


def edit_to_server(a):
    s, buf = open_stream(a.server, f"/system/events?path_prefix={urllib.parse.quote(a.prefix)}",
                         {"Authorization": f"Bearer {a.key}"})
    needle = ('"path":"' + a.remote + '"').encode()
    data = os.urandom(a.size)
    t0 = time.monotonic()
    with open(a.local, "wb") as f:
        f.write(data)
    deadline = t0 + a.timeout
    while needle not in buf:
        left = deadline - time.monotonic()
        if left <= 0:
            fail(f"no server event for {a.remote} within {a.timeout} s")
        r, _, _ = select.select([s], [], [], left)
        if r:
            got = s.recv(65536)
            if not got:
                fail("server event stream closed")
            buf = buf[-len(needle):] + got
    print(f"{time.monotonic() - t0:.6f}")


IN_CLOSE_WRITE = 0x08
IN_MOVED_TO = 0x80


def server_to_folder(a):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0:
        fail("inotify_init1 failed")
    folder, name = os.path.split(a.local)
    if libc.inotify_add_watch(fd, folder.encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
        fail(f"cannot watch {folder}")
    data = os.urandom(a.size)
    host, port = host_port(a.server)
    conn = http.client.HTTPConnection(host, port)
    conn.connect()
    t0 = time.monotonic()
    conn.request("PUT", "/files" + urllib.parse.quote(a.remote), body=data,
                 headers={"Authorization": f"Bearer {a.key}",
                          "Content-Type": "application/octet-stream"})
    resp = conn.getresponse()
    resp.read()
    if resp.status >= 300:
        fail(f"PUT {a.remote}: {resp.status}")
    deadline = t0 + a.timeout
    target = name.encode()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            fail(f"{a.local} did not arrive within {a.timeout} s")
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        raw = os.read(fd, 65536)
        seen = False
        off = 0
        while off < len(raw):
            _, _, _, n = struct.unpack_from("iIII", raw, off)
            got = raw[off + 16:off + 16 + n].rstrip(b"\0")
            off += 16 + n
            seen = seen or got == target
        if seen:
            try:
                with open(a.local, "rb") as f:
                    if f.read() == data:
                        break
            except FileNotFoundError:
                pass
    print(f"{time.monotonic() - t0:.6f}")


# Result lines (tab-separated), written by the script:
#   time  ROW  PEER  ROUND  OURS_S  PEER_S
#   share ROW  ROUND SERVER_CPU_S  WALL_S
#   note  ROW  TEXT
def table(a):
    times, shares, notes, order = {}, {}, {}, []
    with open(a.results) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "time":
                _, row, peer, _, ours, theirs = parts
                key = (row, peer)
                if key not in times:
                    times[key] = []
                    order.append(key)
                times[key].append((float(ours), float(theirs)))
            elif parts[0] == "share":
                _, row, _, cpu, wall = parts
                shares.setdefault(row, []).append(float(cpu) / float(wall) if float(wall) > 0 else 0)
            elif parts[0] == "note":
                notes.setdefault(parts[1], []).append(parts[2])

    def fmt_range(vals, scale=1.0):
        g = lambda v: f"{v * scale:.3g}"
        return f"{g(statistics.median(vals))} [{g(min(vals))}-{g(max(vals))}]"

    head = f"{'row':<40} {'peer':<12} {'ours ms':>24} {'peer ms':>24} {'ours/peer':>20} {'server':>7}"
    print(head)
    print("-" * len(head))
    for row, peer in order:
        vals = times[(row, peer)]
        ours = [o for o, _ in vals]
        theirs = [t for _, t in vals]
        ratios = [o / t for o, t in vals if t > 0]
        share = shares.get(row)
        share_s = f"{statistics.median(share) * 100:.0f}%" if share else "-"
        print(f"{row:<40} {peer:<12} {fmt_range(ours, 1e3):>24} {fmt_range(theirs, 1e3):>24} "
              f"{fmt_range(ratios) if ratios else '-':>20} {share_s:>7}")
    for row, texts in notes.items():
        for t in texts:
            print(f"  {row}: {t}")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("edit-to-server")
    e.add_argument("--server", required=True)
    e.add_argument("--key", required=True)
    e.add_argument("--prefix", required=True)
    e.add_argument("--remote", required=True)
    e.add_argument("--local", required=True)
    e.add_argument("--size", type=int, default=4096)
    e.add_argument("--timeout", type=float, default=60)
    s = sub.add_parser("server-to-folder")
    s.add_argument("--server", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--remote", required=True)
    s.add_argument("--local", required=True)
    s.add_argument("--size", type=int, default=4096)
    s.add_argument("--timeout", type=float, default=60)
    t = sub.add_parser("table")
    t.add_argument("results")
    a = ap.parse_args()
    {"edit-to-server": edit_to_server, "server-to-folder": server_to_folder, "table": table}[a.cmd](a)


if __name__ == "__main__":
    main()
