#!/usr/bin/env python3
"""Instructions the daemon runs in user space for one answer, counted by
valgrind's callgrind: a figure that does not move with the machine's load,
for comparing two builds where timed runs differ by more than the change.

    scripts/kit-python bench/instructions_per_answer.py BINARY [BINARY...] [--answers N] [--path P]

For each binary, two runs in a network namespace of their own (loopback
only, no bus: /health answers with its finding at once): one that answers
nothing and one that answers N requests on one keep-alive connection, one
after another; the difference over N is the cost of an answer. Root runs
`unshare --net`, anyone else `unshare -rn`.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from testkit import wire

PORT = 9199


def ask(count, path):
    """Asks count requests on one connection, each once the last is read."""
    deadline = time.monotonic() + 120
    while True:
        try:
            conn = socket.create_connection(("127.0.0.1", PORT), timeout=60)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("the daemon never listened")
            time.sleep(0.1)
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    pending = b""
    with conn:
        for _ in range(count):
            conn.sendall(request)
            _, _, _, pending = wire.read_answer(conn, pending)


def inside(binary, count, path, out):
    """In the namespace: the daemon under callgrind, count answers, stop."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    daemon = subprocess.Popen(["valgrind", "--tool=callgrind", "--trace-children=yes",
                               f"--callgrind-out-file={out}.%p", binary],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ask(count, path)
        time.sleep(0.5)
    finally:
        daemon.terminate()
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def instructions(binary, count, path, folder):
    out = os.path.join(folder, f"run{count}")
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "-rn"]
    subprocess.run(unshare + [sys.executable, __file__, "--inside", binary, "--answers", str(count),
                              "--path", path, "--out", out], check=True)
    total = 0
    for name in os.listdir(folder):
        if name.startswith(f"run{count}."):
            with open(os.path.join(folder, name)) as data:
                summary = re.search(r"(?m)^summary:\s*(\d+)", data.read())
            total += int(summary.group(1)) if summary else 0
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--answers", type=int, default=3000)
    parser.add_argument("--path", default="/x")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args.binaries[0], args.answers, args.path, args.out)
        return
    for binary in args.binaries:
        with tempfile.TemporaryDirectory() as folder:
            idle = instructions(binary, 0, args.path, folder)
            busy = instructions(binary, args.answers, args.path, folder)
        print(f"{binary}: {(busy - idle) / args.answers:,.0f} instructions an answer to "
              f"GET {args.path} ({args.answers} answers; {idle:,} at start and stop)")


if __name__ == "__main__":
    main()
