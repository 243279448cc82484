#!/usr/bin/env python3
"""What the fleet's monitoring costs a host: the CPU time that one /health
answer takes of the daemon, of the host's systemd (which lists its units for
every answer) and of its system bus (which carries the list), and what the
shipped monitoring's six probes every 30 s add up to.

    sudo python3 bench/monitoring_cost.py [--units 150,1000] [--answers 2000]

(from the checkout, as root, with the build of bench/run.py in build-bench:
run that once first, or build it with its cmake line). It boots the test bed
of bench/run.py for each unit count, lays the same healthy storage node, and
asks /health ANSWERS times in a row on one connection (bench-load at
concurrency 1, as the exporter's probes come one at a time), reading the
utime and stime of the three processes before and after. Prints one JSON
line per unit count.
"""

import argparse
import json
import os
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)

try:
    from testkit import common, testbed
except ModuleNotFoundError as missing:
    if missing.name != "testkit" or os.environ.get("TESSARYN_KIT_PYTHON"):
        raise
    kit_python = os.path.join(REPO, "scripts", "kit-python")
    os.execve(kit_python, [kit_python, os.path.abspath(__file__), *sys.argv[1:]],
              {**os.environ, "PYTHON": sys.executable, "TESSARYN_KIT_PYTHON": "1"})

from run import FILLER_TARGET, Bench, proc_stat_ticks  # noqa: E402  (bench/run.py)

# The shipped monitoring: six modules, each one request every scrape interval.
MODULES = 6
SCRAPE_SECONDS = 30
TICK_SECONDS = 1 / os.sysconf("SC_CLK_TCK")


def descendants_named(root, name):
    """Host PIDs of the processes called name below root."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(parent, []).append((int(entry), comm))
    found, waiting = [], [root]
    while waiting:
        for pid, comm in children.get(waiting.pop(), []):
            waiting.append(pid)
            if comm == name:
                found.append(pid)
    return found


def measure(bench, units, answers):
    tb = bench.new_bed(units)
    try:
        tb.start(timeout=120)
        tb.run(["systemctl", "start", FILLER_TARGET], timeout=900)
        bench.lay_healthy_storage_node(tb)
        listed = len(common.manager_units(tb))
        daemon, pid = bench.start_daemon(tb)
        try:
            status, _, body = common.get(tb)
            if (status, body) != (200, common.HEALTHY):
                raise RuntimeError(f"the bed is not a healthy storage node: {status} {body!r}")
            (bus,) = descendants_named(tb.pid, "dbus-daemon")
            processes = {"daemon": pid, "systemd": tb.pid, "bus": bus}
            time.sleep(2)  # the fillers' start and the first answer behind
            before = {who: proc_stat_ticks(p) for who, p in processes.items()}
            figures = bench.run_json(tb, [bench.load_path, "--port", str(common.PORT),
                                          "--path", "/health", "--concurrency", "1",
                                          "--seconds", "600", "--max-answers", str(answers)],
                                     timeout=660)
            used = {who: proc_stat_ticks(p) - before[who] for who, p in processes.items()}
        finally:
            bench.stop(daemon)
    finally:
        tb.stop()
    if figures["errors"] or set(figures["statuses"]) != {"200"}:
        raise RuntimeError(f"bad answers: {figures}")
    per_answer = {who: round(ticks * TICK_SECONDS / figures["answers"] * 1e6)
                  for who, ticks in used.items()}
    total = sum(per_answer.values())
    return {"units": units, "listed": listed, "answers": figures["answers"],
            "cpu_us_per_answer": per_answer, "total_us_per_answer": total,
            "monitoring_ms_per_scrape": round(MODULES * total / 1000, 1),
            "share_of_one_cpu_percent": round(MODULES * total / 1e6 / SCRAPE_SECONDS * 100, 3)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="150,1000")
    parser.add_argument("--answers", type=int, default=2000)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    args = parser.parse_args()
    testbed.skip_unless_possible()
    bench = Bench(args.build_dir, seconds=600, rounds=1)
    for units in (int(n) for n in args.units.split(",")):
        print(json.dumps(measure(bench, units, args.answers)), flush=True)


if __name__ == "__main__":
    main()
