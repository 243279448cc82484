"""What the load and fault drivers and the reliability scenarios share: the
daemon's vital signs read from /proc, an HTTP client on asyncio that runs
inside the test bed's network namespace, and the faults themselves (a
storage pool whose statfs hangs, a service manager that keeps its answers
back, a system bus that dies and comes back).

Every load here is bounded in count and in time and goes only to the test
bed's loopback addresses: the sockets are made by a thread that has joined
the bed's network namespace.
"""

import asyncio
import contextlib
import ctypes
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))

import common  # noqa: E402
import testbed  # noqa: E402

STALLFS = os.path.join(common.BUILD, "reliability", "stallfs")
HELD_MANAGER = os.path.join(common.BUILD, "reliability", "held_manager")

# The daemon's bound on probe threads (kMaxProbeThreads in server/server.cpp).
WORKER_BOUND = 32
# Threads beyond the workers: the event loop, and one a sanitizer runtime
# may start for itself.
THREAD_SLACK = 2

HOST = "127.0.0.1"
PORT = common.PORT
HEALTH_KEEP_ALIVE = b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
HEALTH_CLOSE = b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
HEALTHZ_KEEP_ALIVE = b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
HEALTHZ_CLOSE = b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"

HOLD_DIR = "/run/reliability"
HOLD_FILE = HOLD_DIR + "/hold"

# The bed of the reliability scenarios: a host whose watched units all run
# but one, so that the service lines are never empty.
FAILED_UNIT = "calvorine.service"
UNIT_LINE = common.not_running(FAILED_UNIT)
# What the held manager lists, and the line it gives on a management server.
HELD_UNITS = [("ostrelle.service", "failed"), ("calvorine.service", "active")]
HELD_LINE = common.not_running("ostrelle.service")

TCP_CLOSE_WAIT = "08"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def raise_own_open_file_limit(wanted=16384):
    """The drivers hold thousands of sockets themselves."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < wanted and os.geteuid() == 0:
        hard = wanted
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, wanted), hard), hard))


def new_bed(lifetime=900):
    units = {name: testbed.active_unit() for name in common.STORAGE_UNITS + common.MGMT_UNITS}
    units[FAILED_UNIT] = testbed.failed_unit()
    # The checkout is always visible in the bed; a build elsewhere is shared too.
    inside_checkout = os.path.realpath(common.BUILD).startswith(os.path.realpath(common.REPO) + os.sep)
    return testbed.Testbed(units=units, wants=list(units), lifetime=lifetime,
                           share=[] if inside_checkout else [common.BUILD])


def lay_host(tb, mgmt, stalled=False):
    """A provisioned host of the role, no OpenNebula, IO pressure low (or
    stalled), no /tank."""
    common.provision(tb)
    common.set_role(tb, mgmt)
    common.set_opennebula(tb, False)
    common.set_pressure(tb, "95.00" if stalled else "0.00")
    common.tank_missing(tb)


# ---------------------------------------------------------------------------
# The daemon under test and its vital signs.

class Daemon:
    """The daemon inside the bed, started by start_daemon(). Its standard
    error is kept: the daemon writes nothing there, so anything in it is a
    sanitizer report or a crash message."""

    def __init__(self, tb, process):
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

    def alive(self):
        return self.process.poll() is None

    def _status(self):
        fields = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        return fields

    def threads(self):
        return int(self._status()["Threads"])

    def rss_kib(self):
        return int(self._status()["VmRSS"].split()[0])

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def soft_fd_limit(self):
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise RuntimeError("no open-file limit in /proc/%d/limits" % self.pid)

    def close_wait(self):
        """Sockets of port 9199 in CLOSE_WAIT: the client hung up and the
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

    def vitals(self):
        return {"threads": self.threads(), "fds": self.fds(), "rss_kib": self.rss_kib()}

    def stderr(self):
        """What the daemon wrote to standard error; only complete once it ended."""
        return bytes(self._stderr)

    def stop(self):
        """Kills the daemon and collects the rest of its standard error; once only."""
        if self._stopped:
            return
        self._stopped = True
        self.process.kill()
        self.process.wait(timeout=30)
        self._reader.join(timeout=30)
        self.process.stderr.close()


@contextlib.contextmanager
def start_daemon(tb, env=None, user=None, prefix=()):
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
    """Samples the daemon's threads and fds every interval on a thread of
    its own and keeps the highest counts seen."""

    def __init__(self, daemon, interval=0.01):
        self.daemon = daemon
        self.interval = interval
        self.max_threads = 0
        self.max_fds = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.max_threads = max(self.max_threads, self.daemon.threads())
                self.max_fds = max(self.max_fds, self.daemon.fds())
                self.samples += 1
            except (FileNotFoundError, ProcessLookupError):
                return
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def settled_vitals(daemon, timeout=5.0):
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


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------------------
# Running code inside the bed's network namespace.

def in_netns(tb, function, *args):
    """Runs function(*args) on a thread that has joined the bed's network
    namespace, so every socket it makes is made there; returns its result."""
    result = {}

    def worker():
        try:
            fd = os.open("/proc/%d/ns/net" % tb.pid, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns: " + os.strerror(err))
            finally:
                os.close(fd)
            result["value"] = function(*args)
        except BaseException as e:  # handed to the caller
            result["error"] = e

    thread = threading.Thread(target=worker, name="in-bed-netns")
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def run_async(tb, coroutine_function, *args):
    """Runs an asyncio coroutine inside the bed's network namespace."""
    return in_netns(tb, lambda: asyncio.run(coroutine_function(*args)))


# ---------------------------------------------------------------------------
# A small HTTP/1.1 client on asyncio streams.

async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body


async def connect():
    return await asyncio.open_connection(HOST, PORT)


def reset_on_close(writer):
    """Makes close() send a reset instead of an orderly end of stream."""
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


async def close(writer):
    writer.close()
    with contextlib.suppress(OSError):
        await writer.wait_closed()


async def fresh_request(raw=HEALTH_CLOSE, timeout=30.0):
    """One request on a new connection; returns (status, body, seconds)."""
    began = time.monotonic()
    reader, writer = await asyncio.wait_for(connect(), timeout)
    try:
        writer.write(raw)
        await writer.drain()
        status, _, body = await asyncio.wait_for(read_response(reader), timeout)
        return status, body, time.monotonic() - began
    finally:
        await close(writer)


def fresh_get(tb, raw=HEALTH_CLOSE, timeout=30.0):
    return run_async(tb, fresh_request, raw, timeout)


async def latencies(count, raw=HEALTH_CLOSE):
    """Seconds each of count sequential fresh requests took, with the bodies seen."""
    seconds = []
    bodies = set()
    for _ in range(count):
        _, body, took = await fresh_request(raw)
        seconds.append(took)
        bodies.add(body)
    return seconds, bodies


def summary(seconds):
    ordered = sorted(seconds)
    return {
        "n": len(ordered),
        "median_ms": round(statistics.median(ordered) * 1000, 3),
        "p90_ms": round(ordered[int(0.9 * (len(ordered) - 1))] * 1000, 3),
        "max_ms": round(ordered[-1] * 1000, 3),
    }


# ---------------------------------------------------------------------------
# Faults.

def hold(tb):
    tb.run(["mkdir", "-p", HOLD_DIR])
    tb.run(["touch", HOLD_FILE])


def release(tb):
    tb.run(["rm", "-f", HOLD_FILE])


class StalledPool:
    """stallfs mounted on /tank: while held, every statfs of /tank hangs.
    close() always releases before it unmounts, so no caller stays stuck."""

    def __init__(self, tb):
        if not os.access(STALLFS, os.X_OK):
            raise RuntimeError("%s is not built (needs libfuse3-dev)" % STALLFS)
        self.tb = tb
        common.unmount_tank(tb)
        tb.run(["mkdir", "-p", "/tank", HOLD_DIR])
        tb.run(["test", "-c", "/dev/fuse"])
        self.process = tb.popen([STALLFS, "/tank", HOLD_FILE],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("stallfs did not mount: %r %r" % (ready, self.process.stderr.read()))

    def close(self):
        release(self.tb)
        self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate(timeout=10)
        common.unmount_tank(self.tb)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HeldManager:
    """A bus of its own inside the bed with held_manager owning the manager's
    name: while held, ListUnits calls wait. The address handed to the daemon
    carries no guid, so a bus started again at the same path serves it too."""

    def __init__(self, tb, units, name="heldbus"):
        if not os.access(HELD_MANAGER, os.X_OK):
            raise RuntimeError("%s is not built" % HELD_MANAGER)
        self.tb = tb
        self.dir = "/run/" + name
        tb.run(["mkdir", "-p", self.dir, HOLD_DIR])
        tb.write_file(self.dir + "/bus.conf", common.BUS_CONFIG.format(dir=self.dir))
        tb.write_file(self.dir + "/units", "".join("%s %s\n" % u for u in units))
        self.address = "unix:path=%s/bus" % self.dir
        self.bus = tb.popen(["dbus-daemon", "--config-file=" + self.dir + "/bus.conf",
                             "--nofork", "--print-address=1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.bus.stdout.readline()
        self.manager = tb.popen([HELD_MANAGER, self.address, self.dir + "/units", HOLD_FILE],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.manager.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("held_manager did not start: %r %r"
                               % (ready, self.manager.stderr.read()))

    def close(self):
        release(self.tb)
        for process in (self.manager, self.bus):
            process.kill()
            process.communicate(timeout=10)
        self.tb.remove(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def hung_probe(tb, daemon, expected, polls, concurrency=50, give_up=1.0):
    """Holds the fault (already in place and released by the caller's
    object) for polls health requests whose clients give up after give_up
    seconds, half of them with an orderly close and half with a reset, while
    /healthz is asked on fresh connections all along. Then releases it and
    asks /health once more. Returns the figures; the caller judges them."""
    release(tb)
    # Warm up the paths that open descriptors lazily, then take the baseline.
    for raw in (HEALTH_CLOSE, HEALTHZ_CLOSE, HEALTH_CLOSE):
        fresh_get(tb, raw)
    baseline = settled_vitals(daemon)
    hold(tb)

    async def load():
        answered = 0
        healthz = []
        healthz_statuses = set()
        done = asyncio.Event()
        gate = asyncio.Semaphore(concurrency)

        async def poll(index):
            nonlocal answered
            async with gate:
                reader, writer = await connect()
                try:
                    writer.write(HEALTH_KEEP_ALIVE)
                    await writer.drain()
                    await asyncio.wait_for(read_response(reader), give_up)
                    answered += 1
                except asyncio.TimeoutError:
                    pass
                finally:
                    if index % 2:
                        reset_on_close(writer)
                    await close(writer)

        async def ask_healthz():
            while not done.is_set():
                status, _, took = await fresh_request(HEALTHZ_CLOSE, timeout=10)
                healthz.append(took)
                healthz_statuses.add(status)
                await asyncio.sleep(0.05)

        began = time.monotonic()
        checker = asyncio.ensure_future(ask_healthz())
        await asyncio.gather(*(poll(i) for i in range(polls)))
        done.set()
        await checker
        return answered, healthz, healthz_statuses, time.monotonic() - began

    with Sampler(daemon) as sampler:
        answered, healthz, healthz_statuses, load_seconds = run_async(tb, load)
        # The clients are gone: the daemon's side of each connection must go too.
        settled = wait_until(lambda: daemon.fds() <= baseline["fds"] + WORKER_BOUND
                             and daemon.close_wait() == 0, 20)
        time.sleep(0.5)
        during = daemon.vitals()
        close_wait = daemon.close_wait()

        released_at = time.monotonic()
        release(tb)
        status, body, _ = fresh_get(tb, HEALTH_CLOSE, timeout=60)
        true_answer_seconds = time.monotonic() - released_at
        wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
        time.sleep(0.3)
        after = daemon.vitals()
    return {
        "polls": polls,
        "concurrency": concurrency,
        "give_up_s": give_up,
        "load_seconds": round(load_seconds, 1),
        "answered_while_held": answered,
        "baseline": baseline,
        "max_threads": sampler.max_threads,
        "max_fds": sampler.max_fds,
        "thread_bound": WORKER_BOUND + THREAD_SLACK,
        "after_clients_gone": during,
        "settled": bool(settled),
        "close_wait": close_wait,
        "healthz": summary(healthz),
        "healthz_statuses": sorted(healthz_statuses),
        "after_release": {"status": status, "body": body.decode(errors="replace"),
                          "true_answer": body == expected,
                          "seconds": round(true_answer_seconds, 3)},
        "after_release_vitals": after,
        "alive": daemon.alive(),
    }


def bus_flap(tb, daemon, valid_bodies, seconds=60.0, clients=8, answer_timeout=30.0, seed=5):
    """Kills the bed's system bus and starts it again, over and over for
    seconds, while clients poll /health on keep-alive connections. Every
    answer must be one of valid_bodies. Returns the figures."""
    import random
    rng = random.Random(seed)
    stop = threading.Event()
    flaps = {"kills": 0, "stops": 0}

    def flapper():
        while not stop.is_set():
            stop.wait(rng.uniform(0.3, 1.5))
            if stop.is_set():
                break
            if rng.random() < 0.5:
                # The daemon dies; its socket stays and starts it again on
                # the next connection.
                tb.systemctl("kill", "--signal=SIGKILL", "dbus.service", check=False)
                flaps["kills"] += 1
            else:
                tb.systemctl("stop", "dbus.socket", "dbus.service", check=False)
                flaps["stops"] += 1
            stop.wait(rng.uniform(0.1, 1.0))
            tb.systemctl("reset-failed", "dbus.service", "dbus.socket", check=False)
            tb.systemctl("start", "dbus.socket", "dbus.service", check=False)

    async def poll_all():
        counts = {}
        bad = []
        deadline = time.monotonic() + seconds

        async def client():
            reader, writer = await connect()
            try:
                while time.monotonic() < deadline:
                    writer.write(HEALTH_KEEP_ALIVE)
                    await writer.drain()
                    try:
                        status, _, body = await asyncio.wait_for(read_response(reader), answer_timeout)
                    except asyncio.TimeoutError:
                        bad.append(("no answer within %g s" % answer_timeout, b""))
                        return
                    counts[body] = counts.get(body, 0) + 1
                    if body not in valid_bodies or status != 500:
                        bad.append((status, body))
            finally:
                await close(writer)

        await asyncio.gather(*(client() for _ in range(clients)))
        return counts, bad

    thread = threading.Thread(target=flapper, daemon=True)
    thread.start()
    try:
        counts, bad = run_async(tb, poll_all)
    finally:
        stop.set()
        thread.join()
        tb.systemctl("reset-failed", "dbus.service", "dbus.socket", check=False)
        tb.start_bus()
    return {
        "seconds": seconds,
        "clients": clients,
        "bus_kills": flaps["kills"],
        "bus_stops": flaps["stops"],
        "answers": {body.decode(errors="replace"): n for body, n in counts.items()},
        "bad_answers": [(s, b.decode(errors="replace")) for s, b in bad[:10]],
        "bad_count": len(bad),
        "alive": daemon.alive(),
    }


def exhaust_open_files(tb, daemon, expected, hogs):
    """With the daemon's limit of open files low, opens hogs idle
    connections (more than it can take), checks it still runs, asks /health
    with one descriptor left, then closes them and times the way back to
    the true answer. Returns the figures."""
    limit = daemon.soft_fd_limit()
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)

    async def scenario():
        held = []
        for _ in range(hogs):
            held.append(await connect())
        # Let the daemon accept what it can; the rest wait in the backlog.
        await asyncio.sleep(1.0)
        full = daemon.fds()
        alive_when_full = daemon.alive()
        # A request now cannot even be accepted; it must not be lost for ever.
        queued_reader, queued_writer = await connect()
        queued_writer.write(HEALTH_CLOSE)
        await queued_writer.drain()
        await asyncio.sleep(1.0)
        for _, writer in held:
            await close(writer)
        closed_at = time.monotonic()
        queued = await asyncio.wait_for(read_response(queued_reader), 30)
        queued_seconds = time.monotonic() - closed_at
        await close(queued_writer)
        status, body, _ = await fresh_request(HEALTH_CLOSE)
        return full, alive_when_full, queued, queued_seconds, (status, body)

    full, alive_when_full, queued, queued_seconds, fresh = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    return {
        "fd_limit": limit,
        "hogs": hogs,
        "baseline": baseline,
        "fds_when_full": full,
        "alive_when_full": alive_when_full,
        "queued_request": {"status": queued[0], "body": queued[2].decode(errors="replace"),
                           "seconds_after_close": round(queued_seconds, 3)},
        "fresh_after": {"status": fresh[0], "body": fresh[1].decode(errors="replace"),
                        "true_answer": fresh[1] == expected},
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }


def last_descriptor(tb, daemon, answer_timeout=5.0):
    """Fills the daemon's table of open files up to one free descriptor
    with idle connections (or as far as it accepts them), then asks
    /health: the request takes the last descriptor and its probes find
    none. Returns ((status, body) or None when no answer came within
    answer_timeout, the daemon's fds when asked)."""
    limit = daemon.soft_fd_limit()

    async def scenario():
        held = []
        try:
            for _ in range(limit):
                if daemon.fds() >= limit - 1:
                    break
                held.append(await connect())
                await asyncio.sleep(0.02)
            await asyncio.sleep(0.3)
            fds = daemon.fds()
            try:
                status, body, _ = await fresh_request(HEALTH_CLOSE, timeout=answer_timeout)
                return (status, body), fds
            except asyncio.TimeoutError:
                return None, fds
        finally:
            for _, writer in held:
                await close(writer)

    return run_async(tb, scenario)


def many_connections(tb, daemon, idle, slow, hold_seconds, samples=50):
    """Holds idle keep-alive connections (each asked /healthz once) and
    slowloris connections that send a header one byte a second, and times
    fresh /health requests before and while they are held. Returns the figures."""
    async def scenario():
        unloaded, unloaded_bodies = await latencies(samples)
        await asyncio.get_running_loop().run_in_executor(None, settled_vitals, daemon)
        before = daemon.vitals()
        idle_streams = []
        batch = 200
        for start in range(0, idle, batch):
            async def open_idle():
                reader, writer = await connect()
                writer.write(HEALTHZ_KEEP_ALIVE)
                await writer.drain()
                status, _, _ = await asyncio.wait_for(read_response(reader), 30)
                if status != 404:
                    raise RuntimeError("idle connection answered %d" % status)
                return reader, writer
            idle_streams += await asyncio.gather(*(open_idle() for _ in range(min(batch, idle - start))))
        slow_streams = []
        for _ in range(slow):
            reader, writer = await connect()
            writer.write(b"GET /health HTTP/1.1\r\nHost: h\r\nX-Trickle: ")
            slow_streams.append((reader, writer))
        await asyncio.gather(*(w.drain() for _, w in slow_streams))

        stop = asyncio.Event()
        trickled = 0

        async def trickle():
            nonlocal trickled
            while not stop.is_set():
                for _, writer in slow_streams:
                    writer.write(b"a")
                    trickled += 1
                try:
                    await asyncio.wait_for(stop.wait(), 1.0)
                except asyncio.TimeoutError:
                    pass

        trickler = asyncio.ensure_future(trickle())
        await asyncio.sleep(2)
        held = daemon.vitals()
        began = time.monotonic()
        loaded = []
        loaded_bodies = set()
        while time.monotonic() - began < hold_seconds or len(loaded) < samples:
            seconds, bodies = await latencies(5)
            loaded += seconds
            loaded_bodies |= bodies
            await asyncio.sleep(0.2)
        held_end = daemon.vitals()
        # Every idle connection is still served.
        still_served = 0
        for reader, writer in idle_streams[:: max(1, len(idle_streams) // 100)]:
            writer.write(HEALTHZ_KEEP_ALIVE)
            await writer.drain()
            status, _, _ = await asyncio.wait_for(read_response(reader), 30)
            still_served += status == 404
        stop.set()
        await trickler
        for _, writer in idle_streams + slow_streams:
            writer.close()
        await asyncio.sleep(1)
        return (unloaded, unloaded_bodies, before, held, held_end, loaded, loaded_bodies,
                still_served, trickled)

    (unloaded, unloaded_bodies, before, held, held_end, loaded, loaded_bodies, still_served,
     trickled) = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= before["fds"], 15)
    after = daemon.vitals()
    unloaded_summary = summary(unloaded)
    loaded_summary = summary(loaded)
    return {
        "idle": idle,
        "slowloris": slow,
        "hold_seconds": hold_seconds,
        "fd_limit": daemon.soft_fd_limit(),
        "unloaded": unloaded_summary,
        "loaded": loaded_summary,
        "median_ratio": round(loaded_summary["median_ms"] / unloaded_summary["median_ms"], 2),
        "bodies": sorted(b.decode(errors="replace") for b in unloaded_bodies | loaded_bodies),
        "vitals_before": before,
        "vitals_held": held,
        "vitals_held_end": held_end,
        "vitals_after": after,
        "idle_sampled_still_served": still_served,
        "bytes_trickled": trickled,
        "alive": daemon.alive(),
    }


def soak(tb, daemon, total, checkpoint, clients=4, expected=None, every=None):
    """Sends total health requests on clients keep-alive connections and
    reads the vital signs with the daemon idle: at the baseline (after a
    warm-up of 200), after checkpoint requests, every `every` requests if
    given, and at the end. Returns the figures."""
    async def run(count):
        per_client = [count // clients + (1 if i < count % clients else 0) for i in range(clients)]
        wrong = 0

        async def client(n):
            nonlocal wrong
            reader, writer = await connect()
            try:
                for _ in range(n):
                    writer.write(HEALTH_KEEP_ALIVE)
                    await writer.drain()
                    _, _, body = await asyncio.wait_for(read_response(reader), 60)
                    if expected is not None and body != expected:
                        wrong += 1
            finally:
                await close(writer)

        began = time.monotonic()
        await asyncio.gather(*(client(n) for n in per_client))
        return time.monotonic() - began, wrong

    def idle_vitals():
        time.sleep(0.5)
        return settled_vitals(daemon)

    warm_up = 200
    run_async(tb, run, warm_up)
    baseline = idle_vitals()
    stops = sorted({checkpoint, total, *(range(every, total, every) if every else ())})
    done = warm_up
    seconds = 0.0
    wrong = 0
    series = []
    for stop in stops:
        took, bad = run_async(tb, run, stop - done)
        seconds += took
        wrong += bad
        done = stop
        series.append({"requests": stop, **idle_vitals()})
    at_checkpoint = next(point for point in series if point["requests"] == checkpoint)
    at_end = series[-1]
    return {
        "requests": total,
        "clients": clients,
        "requests_per_second": round((total - warm_up) / seconds, 1),
        "wrong_answers": wrong,
        "baseline": baseline,
        "at_checkpoint": at_checkpoint,
        "at_end": at_end,
        "series": series,
        "rss_growth_percent": round(100.0 * (at_end["rss_kib"] - at_checkpoint["rss_kib"])
                                    / at_checkpoint["rss_kib"], 2),
        "alive": daemon.alive(),
    }
