"""The daemon under test inside the bed, run by the kit's one runner
(start_daemon), and its vital signs, read from /proc: threads,
descriptors, resident memory, sockets left in CLOSE_WAIT.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Optional, TypeVar

from testkit import common, testbed

PORT = common.PORT
TCP_ESTABLISHED = "01"
TCP_CLOSE_WAIT = "08"

T = TypeVar("T")


class Daemon:
    """The daemon inside the bed, started by start_daemon(). Its standard
    error is kept: the daemon writes nothing there, so anything in it is a
    sanitizer report or a crash message."""

    def __init__(self, tb: testbed.Testbed, process: subprocess.Popen[bytes]) -> None:
        self.tb = tb
        self.process = process
        self.pid = process.inner_pid()
        if self.pid is None:
            raise RuntimeError("the daemon did not start")
        self._stderr = bytearray()
        self._stopped = False
        # Read all along: a sanitizer report longer than the pipe holds
        # would otherwise block the daemon in the middle of writing it.
        self._reader = threading.Thread(target=self._drain_stderr, daemon=True)
        self._reader.start()

    def _drain_stderr(self):
        for chunk in iter(lambda: self.process.stderr.read1(65536), b""):
            self._stderr += chunk

    def alive(self) -> bool:
        return self.process.poll() is None

    def _status(self):
        fields = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        return fields

    def threads(self) -> int:
        return int(self._status()["Threads"])

    def rss_kib(self) -> int:
        return int(self._status()["VmRSS"].split()[0])

    def fds(self) -> int:
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def soft_fd_limit(self) -> int:
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise RuntimeError("no open-file limit in /proc/%d/limits" % self.pid)

    def close_wait(self) -> int:
        """Sockets of the daemon's port in CLOSE_WAIT: the client hung up and the
        daemon has not closed its end."""
        count = 0
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (self.pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port == PORT and fields[3] == TCP_CLOSE_WAIT:
                        count += 1
        return count

    def vitals(self) -> dict[str, int]:
        return {"threads": self.threads(), "fds": self.fds(), "rss_kib": self.rss_kib()}

    def stderr(self) -> bytes:
        """What the daemon wrote to standard error; only complete once it ended."""
        return bytes(self._stderr)

    def stop(self) -> None:
        """Kills the daemon and collects the rest of its standard error; once only."""
        if self._stopped:
            return
        self._stopped = True
        self.process.kill()
        self.process.wait(timeout=30)
        self._reader.join(timeout=30)
        self.process.stderr.close()


def file_limited(limit: int) -> list[str]:
    """A command prefix for start_daemon: the open-file limit, soft and hard."""
    return ["prlimit", "--nofile=%d:%d" % (limit, limit), "--"]


@contextlib.contextmanager
def start_daemon(tb: testbed.Testbed, env: Optional[dict[str, str]] = None,
                 user: Optional[str] = None, prefix: Sequence[str] = ()) -> Iterator[Daemon]:
    """Runs the daemon in the bed (behind the command prefix, e.g. prlimit)
    until the block ends; yields a Daemon."""
    environment = {"PATH": testbed.DEFAULT_PATH}
    environment.update(env or {})
    process = tb.popen([*prefix, common.DAEMON], user=user, env=environment,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    daemon = None
    try:
        tb.wait_port(PORT)
        daemon = Daemon(tb, process)
        yield daemon
    except BaseException:
        # What the daemon said explains a failure best; it says nothing else.
        if daemon is not None:
            daemon.stop()
            if daemon.stderr():
                sys.stderr.write("--- the daemon's standard error ---\n%s\n"
                                 % daemon.stderr().decode(errors="replace")[-20000:])
        raise
    finally:
        if daemon is not None:
            daemon.stop()
        else:
            process.kill()
            process.communicate(timeout=30)


class Sampler:
    """Samples the daemon's threads, fds and resident memory every interval
    on a thread of its own and keeps the highest figures seen."""

    def __init__(self, daemon: Daemon, interval: float = 0.01) -> None:
        self.daemon = daemon
        self.interval = interval
        self.max_threads = 0
        self.max_fds = 0
        self.max_rss_kib = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.max_threads = max(self.max_threads, self.daemon.threads())
                self.max_fds = max(self.max_fds, self.daemon.fds())
                self.max_rss_kib = max(self.max_rss_kib, self.daemon.rss_kib())
                self.samples += 1
            except (FileNotFoundError, ProcessLookupError):
                return
            self._stop.wait(self.interval)

    def __enter__(self) -> Sampler:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


def settled_vitals(daemon: Daemon, timeout: float = 5.0) -> dict[str, int]:
    """The vital signs once the descriptor count has held still for a
    moment: a connection closed a moment ago may still be lingering."""
    previous = daemon.vitals()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        current = daemon.vitals()
        if current["fds"] == previous["fds"] and current["threads"] == previous["threads"]:
            return current
        previous = current
    return previous


def wait_until(predicate: Callable[[], T], timeout: float, interval: float = 0.05) -> T:
    """Polls predicate until it is true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)
