"""What one Prometheus and blackbox exporter spend per host, and where the
pair falls behind: many daemons, each in a network namespace of its own
(no systemd of their own: one test bed holds them all, with its fixtures
and a stand-in service manager on a bus of its own), each joined to the
bed's network namespace by a veth pair with a route of its own (no bridge,
which would take at most 1,024 ports), probed by the shipped jobs and
rules at the shipped 30 s, then at shorter intervals, each of which asks of
the pair's probing what that many more hosts at 30 s would (but not of its
series, which stay those of the targets).

    sudo taskset -c 4-7 scripts/kit-python -m testkit.scale --targets 2000 --json scale.json

Prometheus and the exporter run on the first half of the CPUs the command
is given, the daemons, the bus and the manager on the other half. Each
phase reports, from Prometheus's and the exporter's own metrics: samples
appended a second, head series, the rule group's evaluation time, the
scrape intervals as they came (prometheus_target_interval_length_seconds),
samples a scrape, the probes made against those due, and the CPU each of
the pair used a probe. docs/fleet.md, "One Prometheus and its exporter",
has the figures of a run.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
from typing import Any

from testkit import common, testbed
from testkit.fleet import (BLACKBOX, BLACKBOX_PORT, MONITORING, NETWORK, PROMETHEUS, PROMETHEUS_PORT, FleetError,
                           Host, Monitoring, Overlay, duration, parse_duration, wait_for)

OUTER = NETWORK[1]
FIRST = 10
BUS_DIR = "/run/scale-bus"
# A bus for thousands of daemons: each opens a connection of its own per
# probe.
BUS_CONFIG = common.BUS_CONFIG.replace(
    "<auth>EXTERNAL</auth>",
    '<limit name="max_completed_connections">100000</limit>\n'
    '  <limit name="max_incomplete_connections">10000</limit>\n'
    '  <limit name="max_connections_per_user">100000</limit>\n'
    "  <auth>EXTERNAL</auth>")

# Starts a daemon in each namespace, then waits on them (the bed's teardown
# ends them all).
START = r"""
set -eu
count=$1 daemon=$2
i=0
while [ "$i" -lt "$count" ]; do
	ip netns exec "s$i" "$daemon" </dev/null >/dev/null 2>&1 &
	i=$((i + 1))
done
echo started
wait
"""


def cpus() -> tuple[str, str]:
    """The CPUs this process may run on, split in two: the pair's, the hosts'."""
    mine = sorted(os.sched_getaffinity(0))
    half = max(1, len(mine) // 2)
    return ",".join(map(str, mine[:half])), ",".join(map(str, mine[half:] or mine))


def metrics(tb: testbed.Testbed, port: int) -> dict[str, float]:
    """A program's own /metrics, each sample by its name and labels."""
    status, _, body = tb.http("GET", "/metrics", port=port, timeout=30)
    if status != 200:
        raise FleetError(f"/metrics on {port} answered {status}")
    found = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            try:
                found[name] = float(value)
            except ValueError:
                pass
    return found


def bed_cpu(tb: testbed.Testbed) -> float:
    """CPU seconds the bed's cgroup has used."""
    with open(os.path.join(tb.cgroup, "cpu.stat")) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("usage_usec")) / 1e6


def total(found: dict[str, float], name: str) -> float:
    """The sum of a metric's samples, whatever their labels."""
    return sum(v for k, v in found.items() if k == name or k.startswith(name + "{"))


def query(tb: testbed.Testbed, promql: str) -> list[dict]:
    status, _, body = tb.http("GET", "/api/v1/query?" + urllib.parse.urlencode({"query": promql}),
                              port=PROMETHEUS_PORT, timeout=60)
    answer = json.loads(body)
    if status != 200 or answer.get("status") != "success":
        raise FleetError(f"Prometheus answered {status} to {promql}: {body[:300]!r}")
    return answer["data"]["result"]


def scalar(tb: testbed.Testbed, promql: str) -> float | None:
    found = query(tb, promql)
    return round(float(found[0]["value"][1]), 6) if found else None


def build_network(tb: testbed.Testbed, count: int) -> None:
    outer = [f"addr add {OUTER}/32 dev lo", "link set lo up"]
    for i in range(count):
        outer += [f"netns add s{i}", f"link add v{i} type veth peer name eth0 netns s{i}", f"link set v{i} up",
                  f"route add {NETWORK[FIRST + i]}/32 dev v{i} src {OUTER}"]
    tb.run(["ip", "-batch", "-"], input="\n".join(outer).encode() + b"\n", timeout=600)
    script = "".join(f"printf '%s\\n' 'addr add {NETWORK[FIRST + i]}/32 dev eth0' 'link set eth0 up' 'link set lo up' "
                     f"'route add {OUTER}/32 dev eth0' | ip -n s{i} -batch -\n" for i in range(count))
    tb.run(["/bin/sh", "-e"], input=script.encode(), timeout=1200)


def phase(tb: testbed.Testbed, monitoring: Monitoring, hosts: list[Host], interval: float,
          seconds: float, log) -> dict[str, Any]:
    """The stack at this scrape interval, measured over `seconds` once two
    intervals have passed since Prometheus started."""
    time.sleep(2 * interval + 5)
    window = duration(seconds)
    jobs = 'job=~"tessaryn-health.*"'
    before_p, before_b, bed0, t0 = (metrics(tb, PROMETHEUS_PORT), metrics(tb, BLACKBOX_PORT), bed_cpu(tb),
                                    time.time())
    time.sleep(seconds)
    after_p, after_b, bed1, t1 = (metrics(tb, PROMETHEUS_PORT), metrics(tb, BLACKBOX_PORT), bed_cpu(tb),
                                  time.time())
    elapsed = t1 - t0
    probes = scalar(tb, f"sum(count_over_time(up{{{jobs}}}[{window}]))") or 0.0
    due = len(hosts) * len(monitoring.jobs) * seconds / interval
    cpu = {name: (total(a, "process_cpu_seconds_total") - total(b, "process_cpu_seconds_total")) / elapsed
           for name, a, b in (("prometheus", after_p, before_p), ("blackbox", after_b, before_b))}
    # The scrape intervals as they came, of this phase's interval only
    # (Prometheus's own metrics, which it does not scrape here).
    quantiles = {}
    for key, value in after_p.items():
        found = re.fullmatch(r'prometheus_target_interval_length_seconds\{interval="([^"]+)",quantile="([^"]+)"\}', key)
        if found and parse_duration(found.group(1)) == interval and found.group(2) in ("0.5", "0.99", "1"):
            quantiles[found.group(2)] = round(value, 3)
    figures = {
        "scrape_interval_seconds": interval,
        "hosts_at_30s_equivalent": round(len(hosts) * 30 / interval),
        "probes_per_second_due": round(len(hosts) * len(monitoring.jobs) / interval, 1),
        "probes_made_of_due": round(probes / due, 3) if due else None,
        "samples_appended_per_second": round(
            (total(after_p, "prometheus_tsdb_head_samples_appended_total")
             - total(before_p, "prometheus_tsdb_head_samples_appended_total")) / elapsed, 1),
        "head_series": after_p.get("prometheus_tsdb_head_series"),
        "samples_per_scrape": scalar(tb, f"avg(scrape_samples_scraped{{{jobs}}})"),
        "scrape_duration_p99_seconds": scalar(tb, f"quantile(0.99, scrape_duration_seconds{{{jobs}}})"),
        "scrape_duration_max_seconds": scalar(tb, f"max(max_over_time(scrape_duration_seconds{{{jobs}}}[{window}]))"),
        "interval_length_seconds": quantiles,
        "rule_group_last_seconds": round(total(after_p, "prometheus_rule_group_last_duration_seconds"), 4),
        "rule_group_iterations_missed": total(after_p, "prometheus_rule_group_iterations_missed_total")
        - total(before_p, "prometheus_rule_group_iterations_missed_total"),
        "cpu_cores": {k: round(v, 3) for k, v in cpu.items()},
        # The daemons, the bus and the manager: the bed's less the pair's.
        "hosts_cpu_cores": round((bed1 - bed0) / elapsed - sum(cpu.values()), 3),
        "cpu_ms_per_probe": {k: round(1000 * v * elapsed / probes, 3) if probes else None for k, v in cpu.items()},
        "rss_mib": {"prometheus": round(after_p.get("process_resident_memory_bytes", 0) / 2**20, 1),
                    "blackbox": round(after_b.get("process_resident_memory_bytes", 0) / 2**20, 1)},
    }
    log(json.dumps(figures))
    return figures


def run(count: int, intervals: list[float], seconds: float, lifetime: int, log) -> dict[str, Any]:
    pair, rest = cpus()
    scratch = tempfile.mkdtemp(prefix="tessaryn-scale.")
    tb = testbed.Testbed(share=[scratch] + ([] if os.path.realpath(common.BUILD).startswith(
        os.path.realpath(common.REPO) + os.sep) else [common.BUILD]), lifetime=lifetime)
    figures: dict[str, Any] = {"targets": count, "pair_cpus": pair, "hosts_cpus": rest, "phases": []}
    began = time.time()
    try:
        tb.start()
        tb.write_file(common.CONF, 'DEBUG = False\nserver_id="scale"\n')
        tb.write_file(common.MGMT_SITE, "server {}\n")
        tb.run(["mkdir", "-p", BUS_DIR])
        tb.write_file(BUS_DIR + "/bus.conf", BUS_CONFIG.format(dir=BUS_DIR))
        tb.write_file(BUS_DIR + "/units", "".join(f"{u} active\n" for u in common.MGMT_UNITS))
        bus = tb.popen(["taskset", "-c", rest, "dbus-daemon",
                        f"--config-file={BUS_DIR}/bus.conf", "--nofork", "--print-address=1"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The unix socket, which the daemons reach from their own network
        # namespaces.
        address = next((a for a in bus.stdout.readline().decode().strip().split(";") if a.startswith("unix:")), "")
        if not address:
            raise FleetError(f"the bus did not start: {bus.stderr.read()!r}")
        manager = tb.popen(["taskset", "-c", rest, common.FAKE_MANAGER, address, "units", BUS_DIR + "/units"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = manager.stdout.readline()
        if ready != b"ready\n":
            raise FleetError(f"the stand-in manager did not start: {ready!r} {manager.stderr.read()!r}")
        t = time.time()
        build_network(tb, count)
        figures["network_seconds"] = round(time.time() - t, 1)
        t = time.time()
        daemons = tb.popen(["taskset", "-c", rest, "/bin/sh", "-c", START, "sh", str(count), common.DAEMON],
                           env={"PATH": testbed.DEFAULT_PATH, "DBUS_SYSTEM_BUS_ADDRESS": address},
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if daemons.stdout.readline() != b"started\n":
            raise FleetError("the daemons did not start")
        last = NETWORK[FIRST + count - 1]
        wait_for("the last daemon to answer", lambda: _answers(tb, str(last)), 300, interval=1)
        status, _, body = tb.http("GET", "/health", host=str(NETWORK[FIRST]), timeout=10)
        figures["answer"] = f"{status} {body.decode().strip()}"
        figures["daemons_seconds"] = round(time.time() - t, 1)
        log(f"{count} daemons answer ({figures['answer']}) after {figures['daemons_seconds']} s")

        monitoring = Monitoring(MONITORING)
        hosts = [Host(i, "mgmt", NETWORK[FIRST + i]) for i in range(count)]
        config = os.path.join(scratch, "config")
        monitoring.write(config, Overlay(scrape_interval=intervals[0]), hosts, lambda n: f"http://127.0.0.1:9/{n}")
        with open(os.path.join(scratch, "blackbox.log"), "wb") as out:
            tb.popen(["taskset", "-c", pair, BLACKBOX, f"--config.file={config}/blackbox.yml",
                      f"--web.listen-address=127.0.0.1:{BLACKBOX_PORT}"], stdout=out, stderr=subprocess.STDOUT)
        for n, interval in enumerate(intervals):
            # A Prometheus of its own for each phase, started once the one
            # before has gone, so that the exporter never holds the two's
            # connections at once (a reload would; 12,000 targets are as
            # many connections).
            monitoring.write(config, Overlay(scrape_interval=interval), hosts, lambda n: f"http://127.0.0.1:9/{n}")
            with open(os.path.join(scratch, f"prometheus-{n}.log"), "wb") as out:
                prometheus = tb.popen(["taskset", "-c", pair, PROMETHEUS, f"--config.file={config}/prometheus-0.yml",
                                       f"--storage.tsdb.path={scratch}/data-{n}",
                                       f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
                                      stdout=out, stderr=subprocess.STDOUT)
            # taskset execs the program: the PID recorded is Prometheus's.
            pid = prometheus.inner_pid()
            wait_for("Prometheus to be ready", lambda: _ready(tb), 120)
            try:
                figures["phases"].append(phase(tb, monitoring, hosts, interval, seconds, log))
            except (OSError, FleetError) as e:
                # The pair so far behind that it does not answer for itself:
                # a shorter interval would be no better.
                figures["phases"].append({"scrape_interval_seconds": interval, "failed": repr(e)})
                log(f"at {interval} s: {e!r}")
                break
            os.kill(pid, signal.SIGTERM)
            prometheus.wait(timeout=120)
            shutil.rmtree(os.path.join(scratch, f"data-{n}"), ignore_errors=True)
    finally:
        try:
            tb.stop()
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    figures["run_seconds"] = round(time.time() - began, 1)
    return figures


def _answers(tb: testbed.Testbed, host: str) -> bool:
    try:
        return tb.http("GET", "/health", host=host, timeout=5)[0] in (200, 500)
    except OSError:
        return False


def _ready(tb: testbed.Testbed) -> bool:
    try:
        return tb.http("GET", "/-/ready", port=PROMETHEUS_PORT, timeout=5)[0] == 200
    except OSError:
        return False


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="What one Prometheus and exporter spend per host.")
    parser.add_argument("--targets", type=int, default=2000)
    parser.add_argument("--intervals", default="30,15,10,7.5",
                        help="scrape intervals of the phases, seconds (the first is the shipped one)")
    parser.add_argument("--seconds", type=float, default=90, help="how long each phase is measured")
    parser.add_argument("--lifetime", type=int, default=3600)
    parser.add_argument("--json")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    testbed.skip_unless_possible()
    if args.targets > NETWORK.num_addresses - FIRST - 2:
        print(f"at most {NETWORK.num_addresses - FIRST - 2} targets", file=sys.stderr)
        return 2
    figures = run(args.targets, [float(x) for x in args.intervals.split(",")], args.seconds, args.lifetime,
                  lambda s: print(s, file=sys.stderr, flush=True))
    print(json.dumps(figures, indent=2))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
