"""Whole load and fault runs against the daemon in a bed: each drives it,
samples it and returns its figures as a dict for JSON. The reliability
scenarios assert on them; reliability/drive.py prints them.

Every load here is bounded in count and in time and goes only to the test
bed's loopback addresses.
"""

from __future__ import annotations

import asyncio
import multiprocessing
import os
import random
import resource
import socket
import threading
import time
from collections.abc import Iterable
from typing import Any, Optional

from testkit import common, testbed
from testkit.client import (HEALTH_CLOSE, HEALTH_KEEP_ALIVE, HEALTHZ_CLOSE, HEALTHZ_KEEP_ALIVE,
                            close, connect, fresh_get, fresh_request, latencies, read_response,
                            reset_on_close, run_async, summary)
from testkit.faults import hold, pass_newcomers, release
from testkit.limits import MAX_PROBE_THREADS, THREAD_SLACK
from testkit.sampler import (TCP_ESTABLISHED, Daemon, Sampler, file_limited, settled_vitals,
                             start_daemon, wait_until)

# The bed of the reliability scenarios: a host whose watched units all run
# but one, so that the service lines are never empty.
FAILED_UNIT = "calvorine.service"
UNIT_LINE = common.not_running(FAILED_UNIT)
# What the held manager lists, and the line it gives on a management server.
HELD_UNITS = [("ostrelle.service", "failed"), ("calvorine.service", "active")]
HELD_LINE = common.not_running("ostrelle.service")


def raise_own_open_file_limit(wanted: int = 16384) -> None:
    """The drivers hold thousands of sockets themselves."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < wanted and os.geteuid() == 0:
        hard = wanted
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, wanted), hard), hard))


# Units nobody watches, active and cheap: a oneshot service without a
# command that stays active once started runs no process at all. They make a
# bed the size of a large host, whose every ListUnits reply lists them.
FILLER_UNIT = """\
[Unit]
Description=filler unit
DefaultDependencies=no

[Service]
Type=oneshot
RemainAfterExit=yes
"""
FILLER_TARGET = "fillers.target"


def new_bed(lifetime: int = 900, fillers: int = 0) -> testbed.Testbed:
    """The bed of the scenarios; with fillers, that many more units, which
    start_fillers starts once the bed is up (booting with thousands of wanted
    units keeps systemd too busy to answer the bed's readiness checks)."""
    units = {name: testbed.active_unit() for name in common.STORAGE_UNITS + common.MGMT_UNITS}
    units[FAILED_UNIT] = testbed.failed_unit()
    wants = list(units)
    if fillers:
        names = sorted(testbed.many_units(fillers, prefix="filler-"))
        units.update({name: FILLER_UNIT for name in names})
        lines = ["[Unit]", "Description=filler units", "DefaultDependencies=no"]
        for i in range(0, len(names), 64):
            group = " ".join(names[i:i + 64])
            lines += [f"Wants={group}", f"After={group}"]
        units[FILLER_TARGET] = "\n".join(lines) + "\n"
    return testbed.Testbed(units=units, wants=wants, lifetime=lifetime, share=common.build_shares())


def start_fillers(tb: testbed.Testbed) -> None:
    """Starts the bed's filler units and waits for them."""
    tb.run(["systemctl", "start", FILLER_TARGET], timeout=900)


def cpu_seconds(pid: int) -> float:
    """User and system CPU time process pid has used."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lay_host(tb: testbed.Testbed, mgmt: bool, stalled: bool = False) -> None:
    """A provisioned host of the role, no OpenNebula, IO pressure low (or
    stalled), no /tank."""
    common.provision(tb)
    common.set_role(tb, mgmt)
    common.set_opennebula(tb, False)
    common.set_pressure(tb, "95.00" if stalled else "0.00")
    common.tank_missing(tb)


def hung_probe(tb: testbed.Testbed, daemon: Daemon, expected: bytes, polls: int,
               concurrency: int = 50, give_up: float = 1.0) -> dict[str, Any]:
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
        settled = wait_until(lambda: daemon.fds() <= baseline["fds"] + MAX_PROBE_THREADS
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
        "thread_bound": MAX_PROBE_THREADS + THREAD_SLACK,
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


def bus_flap(tb: testbed.Testbed, daemon: Daemon, valid_bodies: Iterable[bytes],
             seconds: float = 60.0, clients: int = 8, answer_timeout: float = 30.0,
             seed: int = 5) -> dict[str, Any]:
    """Kills the bed's system bus and starts it again, over and over for
    seconds, while clients poll /health on keep-alive connections. Every
    answer must be one of valid_bodies. Returns the figures."""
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


def exhaust_open_files(tb: testbed.Testbed, daemon: Daemon, expected: bytes,
                       hogs: int) -> dict[str, Any]:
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


def last_descriptor(tb: testbed.Testbed, daemon: Daemon,
                    answer_timeout: float = 5.0) -> tuple[Optional[tuple[int, bytes]], int]:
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


def many_connections(tb: testbed.Testbed, daemon: Daemon, idle: int, slow: int,
                     hold_seconds: float, samples: int = 50) -> dict[str, Any]:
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


def soak(tb: testbed.Testbed, daemon: Daemon, total: int, checkpoint: int, clients: int = 4,
         expected: Optional[bytes] = None, every: Optional[int] = None) -> dict[str, Any]:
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


# A header line that never ends, just short of the 64 KiB a request's header
# may take, so the daemon must keep reading it.
UNFINISHED_HEAD = b"GET /health HTTP/1.1\r\nHost: h\r\nX-Pad: "
UNFINISHED_LINE_BYTES = 65000


def _closed_by_daemon(stream: tuple[asyncio.StreamReader, asyncio.StreamWriter]) -> bool:
    """Whether the daemon has ended or reset this client connection."""
    reader, writer = stream
    return reader.at_eof() or reader.exception() is not None or writer.is_closing()


async def _connect_many(count: int, batch: int = 200,
                        timeout: float = 30.0) -> tuple[list[Any], int]:
    """Opens count connections, batch at a time; returns the streams and how
    many could not be opened within timeout."""
    streams = []
    failed = 0
    for start in range(0, count, batch):
        results = await asyncio.gather(
            *(asyncio.wait_for(connect(), timeout) for _ in range(min(batch, count - start))),
            return_exceptions=True)
        for result in results:
            if isinstance(result, BaseException):
                failed += 1
            else:
                streams.append(result)
    return streams, failed


async def _monitor_with(raw: bytes, timeout: float, source: Optional[str] = None) -> dict[str, Any]:
    """One monitor's request on a fresh connection (from source, if given),
    as a figure."""
    began = time.monotonic()
    try:
        # One deadline for the connection and the answer together.
        status, body, took = await asyncio.wait_for(
            fresh_request(raw, timeout=timeout, source=source), timeout)
        return {"status": status, "body": body.decode(errors="replace"), "seconds": round(took, 3)}
    except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError) as e:
        return {"status": None, "body": "no answer: %s" % type(e).__name__,
                "seconds": round(time.monotonic() - began, 3)}


async def _monitor(timeout: float) -> dict[str, Any]:
    """One monitor's /health on a fresh connection, as a figure."""
    return await _monitor_with(HEALTH_CLOSE, timeout)


def unfinished_requests(tb: testbed.Testbed, daemon: Daemon, connections: int,
                        line_bytes: int = UNFINISHED_LINE_BYTES, hold_seconds: float = 2.0,
                        monitor: bool = True, give_back_seconds: float = 10.0,
                        batch: int = 200) -> dict[str, Any]:
    """Opens connections that each send the start of a /health request and
    line_bytes of a header line that never ends, with resident memory
    sampled all along; asks /health on a fresh connection meanwhile if
    monitor; holds them hold_seconds, closes them all and follows resident
    memory for give_back_seconds, with no request asked, to see the memory
    given back. Returns the figures; the caller judges them."""
    fresh_get(tb, HEALTH_CLOSE)
    # The probes' own give-back comes a second after they are done: let it
    # pass so that what follows is the connections' doing alone.
    time.sleep(1.5)
    baseline = settled_vitals(daemon)
    pad = UNFINISHED_HEAD + b"a" * line_bytes

    async def scenario():
        streams = []
        send_failed = 0
        opened_failed = 0
        began = time.monotonic()
        for start in range(0, connections, batch):
            opened, failed = await _connect_many(min(batch, connections - start), batch)
            opened_failed += failed
            for _, writer in opened:
                writer.write(pad)
            results = await asyncio.gather(*(writer.drain() for _, writer in opened),
                                           return_exceptions=True)
            send_failed += sum(isinstance(r, BaseException) for r in results)
            streams += opened
        sent_seconds = time.monotonic() - began
        # The last bytes reach the daemon a moment after the last drain.
        await asyncio.sleep(0.5)
        rss_sent = daemon.rss_kib()
        answer = await _monitor(10.0) if monitor else None
        await asyncio.sleep(hold_seconds)
        held = daemon.vitals()
        closed = sum(_closed_by_daemon(stream) for stream in streams)
        for _, writer in streams:
            writer.transport.abort()
        await asyncio.sleep(0)
        return streams, opened_failed, send_failed, sent_seconds, rss_sent, answer, held, closed

    with Sampler(daemon) as sampler:
        (streams, opened_failed, send_failed, sent_seconds, rss_sent, answer, held,
         closed) = run_async(tb, scenario)
        peak_rss = sampler.max_rss_kib
    closed_at = time.monotonic()
    # Nothing is asked now: only the connections' going may give memory back.
    series = []
    while time.monotonic() - closed_at < give_back_seconds:
        series.append([round(time.monotonic() - closed_at, 2), daemon.rss_kib()])
        time.sleep(0.25)
    after = daemon.vitals()
    return {
        "connections": connections,
        "line_bytes": line_bytes,
        "bytes_sent": len(streams) * len(pad),
        "could_not_connect": opened_failed,
        "send_failed": send_failed,
        "sent_seconds": round(sent_seconds, 2),
        "baseline": baseline,
        "rss_kib_when_sent": rss_sent,
        "peak_rss_kib": peak_rss,
        "held": held,
        "closed_by_daemon": closed,
        "monitor": answer,
        "rss_kib_after_close": series,
        "after": after,
        "alive": daemon.alive(),
    }


def silent_connections(tb: testbed.Testbed, daemon: Daemon, silent: int, monitors: int = 3,
                       answer_timeout: float = 10.0, answering: int = 0,
                       monitor_raw: bytes = HEALTH_CLOSE) -> dict[str, Any]:
    """Opens silent connections (more than the daemon's file limit lets it
    keep), then sends monitor_raw as a monitor would, monitors times in a
    row on fresh connections, each giving up after answer_timeout and the
    run stopping at the first unanswered one.

    With answering, that many connections first send /health while the
    probes are held (the caller's fault, held here and released once the
    monitors are done), so they are the oldest connections, each with a
    request being answered, all the while; then their answers are read.
    Returns the figures."""
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)
    if answering:
        hold(tb)

    async def scenario():
        busy, busy_failed = await _connect_many(answering)
        for _, writer in busy:
            writer.write(HEALTH_KEEP_ALIVE)
        await asyncio.sleep(0.5)
        streams, failed = await _connect_many(silent)
        await asyncio.sleep(1.0)
        full = daemon.fds()
        answers = []
        for _ in range(monitors):
            answers.append(await _monitor_with(monitor_raw, answer_timeout))
            if answers[-1]["status"] is None:
                break
        await asyncio.sleep(0.2)
        closed = sum(_closed_by_daemon(stream) for stream in streams)
        busy_answers = []
        if answering:
            release(tb)
            for reader, _ in busy:
                try:
                    status, _, body = await asyncio.wait_for(read_response(reader), 30)
                    busy_answers.append([status, body.decode(errors="replace")])
                except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError) as e:
                    busy_answers.append([None, "no answer: %s" % type(e).__name__])
        for _, writer in busy + streams:
            writer.transport.abort()
        return failed + busy_failed, full, answers, closed, busy_answers

    failed, full, answers, closed, busy_answers = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 15)
    after = run_async(tb, _monitor, answer_timeout)
    # The monitor's connection lingers a moment after its answer.
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    return {
        "fd_limit": daemon.soft_fd_limit(),
        "silent": silent,
        "answering": answering,
        "could_not_connect": failed,
        "baseline": baseline,
        "fds_when_full": full,
        "monitor": answers,
        "silent_closed_by_daemon": closed,
        "answering_answers": busy_answers,
        "monitor_after": after,
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }


def pipeliners(tb: testbed.Testbed, daemon: Daemon, clients: int, pipelined_bytes: int = 70000,
               seconds: float = 20.0, monitor_every: float = 0.25, answer_timeout: float = 10.0,
               drain_seconds: float = 3.0) -> dict[str, Any]:
    """Opens clients connections that each send pipelined_bytes of /health
    requests in one go and do not read, while a monitor asks /health on a
    fresh connection every monitor_every seconds for seconds. Then the
    pipelining clients read what has been answered for drain_seconds and
    reset. Returns every answer body counted, the monitor's apart."""
    requests_each = -(-pipelined_bytes // len(HEALTH_KEEP_ALIVE))
    pipeline = HEALTH_KEEP_ALIVE * requests_each
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)

    async def scenario():
        streams, failed = await _connect_many(clients)
        for _, writer in streams:
            writer.transport.pause_reading()
            writer.write(pipeline)
        monitor = []
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            monitor.append(await _monitor(answer_timeout))
            await asyncio.sleep(monitor_every)
        fds_loaded = daemon.fds()
        counts: dict[bytes, int] = {}
        deadline = time.monotonic() + drain_seconds

        async def drain(reader, writer):
            writer.transport.resume_reading()
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                try:
                    status, _, body = await asyncio.wait_for(read_response(reader), left)
                except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError):
                    return
                key = b"%d %s" % (status, body)
                counts[key] = counts.get(key, 0) + 1

        await asyncio.gather(*(drain(reader, writer) for reader, writer in streams))
        for _, writer in streams:
            writer.transport.abort()
        return failed, monitor, fds_loaded, counts

    failed, monitor, fds_loaded, counts = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 30)
    after = run_async(tb, _monitor, answer_timeout)
    # The monitor's connection lingers a moment after its answer.
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    monitor_counts: dict[str, int] = {}
    for answer in monitor:
        key = "%s %s" % (answer["status"], answer["body"])
        monitor_counts[key] = monitor_counts.get(key, 0) + 1
    return {
        "fd_limit": daemon.soft_fd_limit(),
        "clients": clients,
        "requests_each": requests_each,
        "could_not_connect": failed,
        "seconds": seconds,
        "baseline": baseline,
        "fds_loaded": fds_loaded,
        "monitor": monitor_counts,
        "monitor_slowest_s": max((a["seconds"] for a in monitor), default=None),
        "pipelined_answers": {k.decode(errors="replace"): n for k, n in counts.items()},
        "monitor_after": after,
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }


# How long a monitor may wait for its answer, whatever the other clients do.
MONITOR_DEADLINE = 5.0
# A client that does not read, with segments this small and a receive
# buffer this small, fills the buffers between it and the daemon with a few
# hundred answers (about 120 KB here), and the daemon's writes to it stop.
SMALL_SEGMENT = 536
SMALL_RECEIVE_BUFFER = 4096
# Requests a client that never reads pipelines: far more answers than the
# buffers hold.
UNREAD_REQUESTS = 2000
NOT_FOUND_REQUEST = b"GET /x HTTP/1.1\r\nHost: h\r\n\r\n"
# Each answered with a 100 Continue before its body is read, then a 404.
EXPECTING_REQUEST = (b"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                     b"Content-Length: 1\r\n\r\nx")
# The last request of a pipeline, refused with its status and a close.
REFUSED_LAST = {
    400: b"GET /x /y HTTP/1.1\r\nHost: h\r\n\r\n",
    413: b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n",
    431: b"GET /x HTTP/1.1\r\nHost: h\r\nX-Pad: " + b"a" * 70000 + b"\r\n\r\n",
    505: b"GET /x HTTP/2.0\r\nHost: h\r\n\r\n",
}


def _table_rows(pid: int) -> list[list[str]]:
    """The TCP sockets of the bed's network, as the daemon pid sees them."""
    rows = []
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            rows += [line.split() for line in f]
    return rows


def _port(address: str) -> int:
    return int(address.rsplit(":", 1)[1], 16)


def unread_capacity(tb: testbed.Testbed, daemon: Daemon, settle: float = 1.0) -> dict[str, int]:
    """What the daemon writes to one client with the small segment size that
    never reads before its writes stop: the bytes queued on both sides once
    they have stopped, and the length of one 404 answer."""
    async def scenario():
        reader, writer = await connect(segment_size=SMALL_SEGMENT, receive_buffer=SMALL_RECEIVE_BUFFER)
        writer.transport.pause_reading()
        writer.write(NOT_FOUND_REQUEST * (3 * UNREAD_REQUESTS))
        port = writer.get_extra_info("sockname")[1]
        queued = -1
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            await asyncio.sleep(settle / 4)
            now = 0
            for fields in _table_rows(daemon.pid):
                local, remote = _port(fields[1]), _port(fields[2])
                tx, rx = (int(x, 16) for x in fields[4].split(":"))
                if (local, remote) == (common.PORT, port):
                    now += tx
                elif (local, remote) == (port, common.PORT):
                    now += rx
            if now == queued:
                break
            queued = now
        writer.transport.abort()
        return queued

    queued = run_async(tb, scenario)
    one = common.exchange(tb, NOT_FOUND_REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    return {"queued_bytes": queued, "answer_bytes": len(one) - len(b"Connection: close\r\n")}


def unread_pipelines(form: str, clients: int, capacity: Optional[dict[str, int]] = None,
                     requests: int = UNREAD_REQUESTS) -> list[bytes]:
    """What each of clients that never read pipelines, by form:

        expect   requests with Expect: 100-continue and a one-byte body
        answers  plain requests for a path that is not there (404s)
        one      one such request alone, whose answer the buffers hold
        400, 413, 431, 505  404 requests, then one refused with that status

    A refusal waits on the client only when the answers before it have just
    about filled the buffers, so with the capacity (unread_capacity) the
    clients' counts of requests before it are spread one apart around what
    the buffers hold."""
    if form == "expect":
        return [EXPECTING_REQUEST * requests] * clients
    if form == "answers":
        return [NOT_FOUND_REQUEST * requests] * clients
    if form == "one":
        return [NOT_FOUND_REQUEST] * clients
    last = REFUSED_LAST[int(form)]
    if capacity is None:
        return [NOT_FOUND_REQUEST * requests + last] * clients
    fits = capacity["queued_bytes"] // capacity["answer_bytes"]
    return [NOT_FOUND_REQUEST * max(0, fits - clients // 2 + i) + last for i in range(clients)]


def unread_answers(tb: testbed.Testbed, daemon: Daemon, pipelines: list[bytes], silent: int = 0,
                   settle: float = 1.0, answer_timeout: float = MONITOR_DEADLINE,
                   batch: int = 200) -> dict[str, Any]:
    """Clients with the small segment size each send their pipeline and
    never read; settle seconds later, once the daemon's writes to them have
    stopped, silent connections are opened, and settle seconds after them a
    monitor asks /health on a fresh connection and gives up after
    answer_timeout. Then every client resets and the monitor asks again.
    Returns the figures; the caller judges them."""
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)

    async def scenario():
        streams = []
        failed = 0
        for start in range(0, len(pipelines), batch):
            opened = await asyncio.gather(
                *(asyncio.wait_for(connect(segment_size=SMALL_SEGMENT, receive_buffer=SMALL_RECEIVE_BUFFER), 30)
                  for _ in pipelines[start:start + batch]), return_exceptions=True)
            for result in opened:
                if isinstance(result, BaseException):
                    failed += 1
                else:
                    streams.append(result)
        for (_, writer), pipeline in zip(streams, pipelines):
            writer.transport.pause_reading()
            writer.write(pipeline)
        await asyncio.sleep(settle)
        silent_streams, silent_failed = await _connect_many(silent, batch)
        await asyncio.sleep(settle if silent else 0)
        full = daemon.fds()
        answer = await _monitor(answer_timeout)
        closed = sum(_closed_by_daemon(stream) for stream in silent_streams)
        for _, writer in streams + silent_streams:
            writer.transport.abort()
        return failed + silent_failed, full, answer, closed

    failed, full, answer, closed = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 15)
    after = run_async(tb, _monitor, answer_timeout)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    return {
        "fd_limit": daemon.soft_fd_limit(),
        "clients": len(pipelines),
        "pipelined_bytes": sum(map(len, pipelines)),
        "silent": silent,
        "could_not_connect": failed,
        "baseline": baseline,
        "fds_when_full": full,
        "monitor": answer,
        "silent_closed_by_daemon": closed,
        "monitor_after": after,
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }


def unread_client_closed(tb: testbed.Testbed, daemon: Daemon, give_up: float,
                         requests: int = UNREAD_REQUESTS) -> dict[str, Any]:
    """One client with the small segment size pipelines requests and never
    reads; returns how long the daemon kept its connection, or None when it
    still held it after give_up seconds."""
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)

    async def scenario():
        reader, writer = await connect(segment_size=SMALL_SEGMENT, receive_buffer=SMALL_RECEIVE_BUFFER)
        writer.transport.pause_reading()
        writer.write(NOT_FOUND_REQUEST * requests)
        port = writer.get_extra_info("sockname")[1]
        began = time.monotonic()
        kept = None
        while time.monotonic() - began < give_up:
            await asyncio.sleep(0.1)
            if not any((_port(f[1]), _port(f[2])) == (common.PORT, port)
                       for f in _table_rows(daemon.pid) if f[3] == TCP_ESTABLISHED):
                kept = time.monotonic() - began
                break
        writer.transport.abort()
        return kept

    kept = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    return {"give_up_s": give_up, "kept_s": None if kept is None else round(kept, 1),
            "baseline": baseline, "after": daemon.vitals(), "alive": daemon.alive()}


# A request line that ends in a bare LF, and an empty line of a bare LF.
BARE_LF_REQUEST = b"GET /health HTTP/1.0\n\n"


def bare_lf_request(tb: testbed.Testbed, answer_timeout: float = MONITOR_DEADLINE) -> dict[str, Any]:
    """BARE_LF_REQUEST from a client that then waits, and from one that then
    ends its side: what each received within answer_timeout and when."""
    figures = {}
    for form, half_close in (("waits", False), ("ends its side", True)):
        began = time.monotonic()
        with tb.connect() as conn:
            conn.sendall(BARE_LF_REQUEST)
            if half_close:
                conn.shutdown(socket.SHUT_WR)
            received = common.read_until_close(conn, answer_timeout)
        answers = common.parse_responses(received) if received else []
        figures[form] = {"statuses": [status for status, _, _ in answers],
                         "bodies": [body.decode(errors="replace") for _, _, body in answers],
                         "seconds": round(time.monotonic() - began, 3)}
    return figures


# One host's addresses, all in one IPv6 /64, and a monitor's elsewhere: the
# bed's own, on its loopback, from the range kept for documentation.
HOST_PREFIX = "2001:db8:0:1::"
OTHER_HOST = "2001:db8:0:2::1"


def one_host_many_addresses(tb: testbed.Testbed, daemon: Daemon, addresses: int = 8,
                            each: int = 8, answer_timeout: float = MONITOR_DEADLINE
                            ) -> dict[str, Any]:
    """With the held manager holding every call, each of addresses of one
    /64 sends /health on each connections; once they wait, the manager
    passes newcomers, and a monitor from another host asks /health and gives
    up after answer_timeout. Then the manager is released and the flood's
    answers read. Returns the figures, with the daemon's threads while the
    flood waited."""
    sources = ["%s%x" % (HOST_PREFIX, i + 1) for i in range(addresses)]
    for address in sources + [OTHER_HOST]:
        tb.run(["ip", "-6", "addr", "replace", address + "/128", "dev", "lo", "nodad"])
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)
    hold(tb)

    async def scenario():
        flood = [await connect(source) for source in sources for _ in range(each)]
        for _, writer in flood:
            writer.write(HEALTH_KEEP_ALIVE)
        # Until the pool has started what threads it will for them.
        await asyncio.get_running_loop().run_in_executor(None, settled_vitals, daemon)
        threads = daemon.threads()
        pass_newcomers(tb)
        answer = await _monitor_with(HEALTH_CLOSE, answer_timeout, OTHER_HOST)
        release(tb)
        flood_answers: dict[str, int] = {}
        for reader, writer in flood:
            try:
                status, _, body = await asyncio.wait_for(read_response(reader), 30)
                key = "%d %s" % (status, body.decode(errors="replace"))
            except (asyncio.TimeoutError, OSError, asyncio.IncompleteReadError) as e:
                key = "no answer: %s" % type(e).__name__
            flood_answers[key] = flood_answers.get(key, 0) + 1
            await close(writer)
        return threads, answer, flood_answers

    threads, answer, flood_answers = run_async(tb, scenario)
    wait_until(lambda: daemon.fds() <= baseline["fds"], 10)
    return {
        "addresses": sources,
        "connections_each": each,
        "monitor_address": OTHER_HOST,
        "baseline": baseline,
        "threads_while_flooded": threads,
        "monitor": answer,
        "flood_answers": flood_answers,
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }



# The address the flood comes from, and the monitor's: both the bed's own
# loopback, and two clients to the daemon.
FLOOD_ADDRESS = "127.0.0.1"
MONITOR_ADDRESS = "127.0.0.2"


def one_address_flood(tb: testbed.Testbed, daemon: Daemon, connections: int, seconds: float,
                      samples: int = 20, expected: Optional[bytes] = None) -> dict[str, Any]:
    """Times a monitor's /health, each on a fresh connection from
    MONITOR_ADDRESS one after another, alone and then while connections
    keep-alive connections from FLOOD_ADDRESS re-ask /health without pause
    (for seconds, and until samples answers are timed). Returns the figures,
    with the CPU time the manager (the bed's PID 1) and the daemon used
    while the monitor was timed under the flood.

    The flood runs on an event loop of its own, on its own thread, so that
    the monitor's times are not those of a client loop busy with the flood."""
    stop = threading.Event()
    counts = {"answered": 0, "wrong": 0, "failed": []}

    async def flood():
        async def flood_client():
            reader, writer = await connect(FLOOD_ADDRESS)
            try:
                while not stop.is_set():
                    writer.write(HEALTH_KEEP_ALIVE)
                    await writer.drain()
                    _, _, body = await asyncio.wait_for(read_response(reader), 300)
                    counts["answered"] += 1
                    if expected is not None and body != expected:
                        counts["wrong"] += 1
            finally:
                await close(writer)

        results = await asyncio.gather(*(flood_client() for _ in range(connections)),
                                       return_exceptions=True)
        counts["failed"] = [repr(r) for r in results if isinstance(r, BaseException)]

    async def monitor(count, until):
        timed = []
        bodies = set()
        began = time.monotonic()
        while len(timed) < count or time.monotonic() - began < until:
            took, seen = await latencies(1, timeout=120, source=MONITOR_ADDRESS)
            timed += took
            bodies |= seen
        return timed, bodies

    unloaded, unloaded_bodies = run_async(tb, monitor, samples, 0)
    flooder = threading.Thread(target=run_async, args=(tb, flood), name="flood")
    flooder.start()
    try:
        # Until every flood connection has had an answer, the flood is not
        # yet at its full weight.
        began = time.monotonic()
        while counts["answered"] < connections and time.monotonic() - began < 120:
            time.sleep(0.1)
        warm_up = time.monotonic() - began
        manager_before, daemon_before = cpu_seconds(tb.pid), cpu_seconds(daemon.pid)
        answered_before = counts["answered"]
        began = time.monotonic()
        loaded, loaded_bodies = run_async(tb, monitor, samples, seconds)
        timed = time.monotonic() - began
        manager_used = cpu_seconds(tb.pid) - manager_before
        daemon_used = cpu_seconds(daemon.pid) - daemon_before
        flood_answers = counts["answered"] - answered_before
    finally:
        stop.set()
        flooder.join()
    unloaded_summary = summary(unloaded)
    loaded_summary = summary(loaded)
    goal_ms = max(1000.0, 3 * unloaded_summary["median_ms"])
    return {
        "flood_connections": connections,
        "flood_address": FLOOD_ADDRESS,
        "monitor_address": MONITOR_ADDRESS,
        "monitor_unloaded": unloaded_summary,
        "monitor_loaded": loaded_summary,
        "goal_median_ms": goal_ms,
        "goal_met": loaded_summary["median_ms"] <= goal_ms,
        "flood_warm_up_seconds": round(warm_up, 1),
        "timed_seconds": round(timed, 1),
        "manager_cpu_seconds": round(manager_used, 2),
        "manager_cpu_share": round(manager_used / timed, 2),
        "daemon_cpu_seconds": round(daemon_used, 2),
        "flood_answers_per_second": round(flood_answers / timed, 1),
        "flood_wrong_answers": counts["wrong"],
        "flood_failures": counts["failed"][:5],
        "bodies": sorted(b.decode(errors="replace") for b in unloaded_bodies | loaded_bodies),
        "alive": daemon.alive(),
    }


# What a churn round's sessions do, each on a connection of its own: the
# kinds of client a host meets over a day.
CHURN_KINDS = ("keep_alive", "half_closing", "resetting", "partial_held", "partial_dropped",
               "answers_unread", "pipelined")
# The start of a request whose header never ends.
CHURN_PARTIAL = b"GET /health HTTP/1.1\r\nHost: h\r\nX-Partial: "
# An unread burst: pipelined 404s and a /health behind them.
CHURN_UNREAD = HEALTHZ_KEEP_ALIVE * 200 + HEALTH_KEEP_ALIVE
CHURN_PIPELINE = (HEALTH_KEEP_ALIVE + HEALTHZ_KEEP_ALIVE) * 2 + HEALTHZ_CLOSE


def heap_kib(pid: int) -> Optional[int]:
    """Resident KiB of the process's brk heap, where glibc's main pool lives
    (None where the process has none)."""
    in_heap = False
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                in_heap = fields[-1] == "[heap]"
            elif in_heap and fields[0] == "Rss:":
                return int(fields[1])
    return None


async def _churn_session(kind: str, source: str, rng: random.Random) -> bool:
    """One client of the kind, from the loopback address source; True when
    every answer it read was a well-formed one."""
    reader, writer = await connect(source)
    try:
        if kind == "keep_alive":
            for raw in (HEALTH_KEEP_ALIVE, HEALTHZ_KEEP_ALIVE, HEALTH_KEEP_ALIVE):
                writer.write(raw)
                await asyncio.wait_for(read_response(reader), 30)
        elif kind == "half_closing":
            writer.write(HEALTH_KEEP_ALIVE)
            writer.write_eof()
            await asyncio.wait_for(read_response(reader), 30)
            await asyncio.wait_for(reader.read(), 30)
        elif kind == "resetting":
            writer.write(HEALTH_KEEP_ALIVE)
            await writer.drain()
            await asyncio.sleep(rng.uniform(0, 0.02))
            reset_on_close(writer)
        elif kind == "partial_held":
            writer.write(CHURN_PARTIAL + b"a" * rng.randrange(10, 4000))
            await writer.drain()
            await asyncio.sleep(rng.uniform(0.1, 0.5))
        elif kind == "partial_dropped":
            writer.write(CHURN_PARTIAL)
            await writer.drain()
            reset_on_close(writer)
        elif kind == "answers_unread":
            writer.transport.pause_reading()
            writer.write(CHURN_UNREAD)
            await writer.drain()
            await asyncio.sleep(rng.uniform(0.05, 0.3))
            reset_on_close(writer)
        elif kind == "pipelined":
            writer.write(CHURN_PIPELINE)
            for _ in range(5):
                await asyncio.wait_for(read_response(reader), 30)
        return True
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
        return False
    finally:
        await close(writer)


def churn_rounds(tb: testbed.Testbed, daemon: Daemon, rounds: int, sessions: int, peak: int,
                 quiet_seconds: float = 3.0, seed: int = 21) -> dict[str, Any]:
    """Repeated churn rounds, each followed by a quiet phase in which
    nothing is asked. A round is sessions clients of every kind in
    CHURN_KINDS, from many loopback addresses, in waves of peak at once, so
    every round meets the same peak. The daemon's RSS and heap are read
    fresh (after one request and a quiet phase) and at the end of each
    quiet phase. Returns the figures; the caller judges them."""
    rng = random.Random(seed)
    fresh_get(tb, HEALTH_CLOSE)
    time.sleep(quiet_seconds)
    fresh = {**settled_vitals(daemon), "heap_kib": heap_kib(daemon.pid)}

    async def one_round():
        failed = 0
        for start in range(0, sessions, peak):
            wave = [(_churn_session(CHURN_KINDS[i % len(CHURN_KINDS)],
                                    "127.%d.%d.%d" % (rng.randrange(256), rng.randrange(256),
                                                      rng.randrange(1, 255)), rng))
                    for i in range(start, min(sessions, start + peak))]
            results = await asyncio.gather(*wave, return_exceptions=True)
            failed += sum(result is not True for result in results)
        return failed

    series = []
    peak_rss = 0
    for index in range(rounds):
        with Sampler(daemon, interval=0.05) as sampler:
            began = time.monotonic()
            failed = run_async(tb, one_round)
            churn_seconds = time.monotonic() - began
        peak_rss = max(peak_rss, sampler.max_rss_kib)
        wait_until(lambda: daemon.fds() <= fresh["fds"], 30)
        time.sleep(quiet_seconds)
        series.append({"round": index + 1, "churn_seconds": round(churn_seconds, 1),
                       "sessions_failed": failed, "peak_rss_kib": sampler.max_rss_kib,
                       **daemon.vitals(), "heap_kib": heap_kib(daemon.pid)})
    status, body, _ = fresh_get(tb, HEALTH_CLOSE)
    return {
        "rounds": rounds,
        "sessions_per_round": sessions,
        "peak_connections": peak,
        "quiet_seconds": quiet_seconds,
        "fresh": fresh,
        "peak_rss_kib": peak_rss,
        "after_each_quiet_phase": series,
        "answer_after": {"status": status, "body": body.decode(errors="replace")},
        "alive": daemon.alive(),
    }


# Busy clients: each keeps its pipeline full and reads every answer, so the
# daemon always has work from them; what a monitor meets meanwhile.
BUSY_EXPECTING = (b"POST /health HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                  b"Content-Length: 1000\r\n\r\n" + b"x" * 1000)
# Where the busy clients come from, the monitor's address apart
# (MONITOR_ADDRESS), and the idle connections' of busy_clients.
BUSY_ADDRESSES = ["127.0.1.%d" % (i + 1) for i in range(8)]
IDLE_ADDRESS = "127.0.0.3"
# What starts an answer on the wire, and a 100 Continue, which is not one.
ANSWER_START = b"HTTP/1.1 "
CONTINUE_START = b"HTTP/1.1 100 "


class _Counter:
    """Counts a pattern in a stream read in pieces, one found across two
    pieces included."""

    def __init__(self, pattern: bytes):
        self.pattern = pattern
        self.tail = b""

    def count(self, data: bytes) -> int:
        joined = self.tail + data
        self.tail = joined[-(len(self.pattern) - 1):]
        return joined.count(self.pattern)


# A busy client's receive buffer: room for thousands of answers, so that
# the daemon's writes to it never wait.
BUSY_RECEIVE_BUFFER = 1 << 20


async def _busy_client(source: str, request: bytes, depth: int, counts: Any) -> None:
    """Keeps depth requests pipelined on one connection from source, sending
    one more for every answer read, until the daemon closes it or it is
    cancelled."""
    try:
        reader, writer = await connect(source, receive_buffer=BUSY_RECEIVE_BUFFER)
    except OSError:
        counts["connect_failed"] += 1
        return
    counts["connected"] += 1
    answers, continues = _Counter(ANSWER_START), _Counter(CONTINUE_START)
    try:
        writer.write(request * depth)
        while True:
            data = await reader.read(65536)
            if not data:
                break
            answered = answers.count(data) - continues.count(data)
            if answered:
                counts["answered"] += answered
                writer.write(request * answered)
    except OSError:
        pass
    finally:
        writer.transport.abort()
    counts["closed_by_daemon"] += 1


# The processes the busy clients are spread over, each with an event loop
# of its own, so that thousands of them keep the daemon busy.
BUSY_PROCESSES = 4


class _SharedCounts:
    """One busy process's counts, in memory its parent reads."""

    NAMES = ("connected", "connect_failed", "answered", "closed_by_daemon")

    def __init__(self, context: Any):
        self.values = context.Array("q", len(self.NAMES), lock=False)

    def __getitem__(self, name: str) -> int:
        return self.values[self.NAMES.index(name)]

    def __setitem__(self, name: str, value: int) -> None:
        self.values[self.NAMES.index(name)] = value


def _busy_process(sources: list[str], request: bytes, depth: int, index: int, connections: int,
                  counts: _SharedCounts, stop: Any) -> None:
    """The busy clients of one process: every BUSY_PROCESSES-th of
    connections from index, until stop is set."""
    async def run():
        tasks = []
        for number in range(index, connections, BUSY_PROCESSES):
            tasks.append(asyncio.ensure_future(
                _busy_client(sources[number % len(sources)], request, depth, counts)))
            if len(tasks) % 100 == 0:
                await asyncio.sleep(0.05)
        while not stop.is_set():
            await asyncio.sleep(0.2)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(run())


def _backlog(pid: int) -> int:
    """How many connections wait in the daemon's listening socket's
    backlog now."""
    waiting = 0
    for fields in _table_rows(pid):
        if fields[3] == "0A" and _port(fields[1]) == common.PORT:
            waiting += int(fields[4].split(":")[1], 16)
    return waiting


def busy_clients(tb: testbed.Testbed, daemon: Daemon, connections: int, sources: list[str],
                 request: bytes, depth: int, asks: int = 10, idle_per_second: float = 0.0,
                 deadline: float = MONITOR_DEADLINE, warm_up_limit: float = 120.0
                 ) -> dict[str, Any]:
    """connections busy clients, spread over the addresses sources, each
    keeping depth of request pipelined (_busy_client); once all have
    connected and answers come, a monitor from MONITOR_ADDRESS asks /health
    once a second on a fresh connection, asks times, each giving up after
    deadline; with idle_per_second, as many connections a second from
    IDLE_ADDRESS that send nothing come meanwhile. The busy clients run in
    processes of their own (BUSY_PROCESSES), so the monitor's times are not
    those of a client loop busy with them. Returns the figures."""
    fresh_get(tb, HEALTH_CLOSE)
    baseline = settled_vitals(daemon)
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    shares = [(index, _SharedCounts(context)) for index in range(BUSY_PROCESSES)]
    workers = [context.Process(target=_busy_process, name="busy",
                               args=(sources, request, depth, index, connections, part, stop))
               for index, part in shares]

    def counts() -> dict[str, int]:
        return {name: sum(part[name] for _, part in shares) for name in _SharedCounts.NAMES}

    async def monitor():
        idle = []

        async def open_idle():
            while True:
                try:
                    idle.append(await connect(IDLE_ADDRESS))
                except OSError:
                    pass
                await asyncio.sleep(1.0 / idle_per_second)

        idler = asyncio.ensure_future(open_idle()) if idle_per_second else None
        loop = asyncio.get_running_loop()
        pending = []
        backlog = []
        for _ in range(asks):
            pending.append(asyncio.ensure_future(
                _monitor_with(HEALTH_CLOSE, deadline, MONITOR_ADDRESS)))
            backlog.append(await loop.run_in_executor(None, _backlog, daemon.pid))
            await asyncio.sleep(1.0)
        answers = await asyncio.gather(*pending)
        if idler is not None:
            idler.cancel()
            await asyncio.gather(idler, return_exceptions=True)
        for _, writer in idle:
            writer.transport.abort()
        return answers, backlog, len(idle)

    # Forked in the bed's network namespace, which the children keep.
    tb.in_netns(lambda: [worker.start() for worker in workers])
    try:
        began = time.monotonic()
        # Until every client has connected (the kernel's backlog holds those
        # the daemon has no place for) and answers have come for a second.
        while time.monotonic() - began < warm_up_limit:
            now = counts()
            if now["connected"] + now["connect_failed"] >= connections and now["answered"]:
                break
            time.sleep(0.2)
        time.sleep(1.0)
        warm_up = time.monotonic() - began
        before = counts()
        began = time.monotonic()
        answers, backlog, idle_opened = run_async(tb, monitor)
        timed = time.monotonic() - began
        after = counts()
        during = {key: after[key] - before[key] for key in after}
        loaded = daemon.vitals()
    finally:
        stop.set()
        for worker in workers:
            worker.join(30)
            if worker.is_alive():
                worker.kill()
                worker.join()
    settled = wait_until(lambda: daemon.fds() <= baseline["fds"], 60)
    in_time = [a for a in answers if a["status"] is not None and a["seconds"] <= deadline]
    return {
        "connections": connections,
        "sources": sources,
        "request": request.split(b"\r\n", 1)[0].decode(),
        "depth": depth,
        "fd_limit": daemon.soft_fd_limit(),
        "idle_per_second": idle_per_second,
        "idle_opened": idle_opened,
        "warm_up_seconds": round(warm_up, 1),
        "connected": after["connected"],
        "monitor": answers,
        "monitor_answered_in_time": "%d of %d" % (len(in_time), len(answers)),
        "monitor_passed": len(in_time) == len(answers),
        "monitor_slowest_s": max(a["seconds"] for a in answers),
        "backlog": backlog,
        "busy_answers_per_second": round(during["answered"] / timed, 1),
        "busy_closed_by_daemon": during["closed_by_daemon"],
        "busy_connect_failed": during["connect_failed"],
        "baseline": baseline,
        "loaded": loaded,
        "settled": bool(settled),
        "after": daemon.vitals(),
        "alive": daemon.alive(),
    }


# The busy loads by name, as reliability/run.sh runs them: the file limit
# the daemon gets (0: as the unit runs it), then busy_clients' arguments.
BUSY_LOADS: dict[str, dict[str, Any]] = {
    # 150 connections at a file limit of 200 (a budget of about 137).
    "busy-one-address": {"file_limit": 200, "connections": 150, "sources": BUSY_ADDRESSES[:1],
                         "request": HEALTH_KEEP_ALIVE, "depth": 8},
    "busy-eight-addresses": {"file_limit": 200, "connections": 150, "sources": BUSY_ADDRESSES,
                             "request": HEALTH_KEEP_ALIVE, "depth": 8},
    "busy-expect": {"file_limit": 200, "connections": 150, "sources": BUSY_ADDRESSES[:1],
                    "request": BUSY_EXPECTING, "depth": 8},
    # The shipped limit of 16,384 places filled.
    "busy-shipped": {"file_limit": 0, "connections": 4 * 4100, "sources": BUSY_ADDRESSES[:4],
                     "request": BUSY_EXPECTING, "depth": 8},
    "busy-then-idle": {"file_limit": 0, "connections": 4000, "sources": BUSY_ADDRESSES[:1],
                       "request": HEALTH_KEEP_ALIVE, "depth": 8, "idle_per_second": 50},
    "busy-not-found": {"file_limit": 0, "connections": 2000, "sources": BUSY_ADDRESSES[:1],
                       "request": NOT_FOUND_REQUEST, "depth": 3000},
}


def busy_load(tb: testbed.Testbed, name: str, asks: int = 10,
              connections: Optional[int] = None) -> dict[str, Any]:
    """Runs the busy load of BUSY_LOADS by name against a daemon of its
    own, on a provisioned management host laid here (connections, if given,
    instead of the load's own count). Returns busy_clients' figures."""
    load = dict(BUSY_LOADS[name])
    limit = load.pop("file_limit")
    if connections is not None:
        load["connections"] = connections
    lay_host(tb, mgmt=True)
    with start_daemon(tb, prefix=file_limited(limit) if limit else ()) as daemon:
        figures = busy_clients(tb, daemon, asks=asks, **load)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures
