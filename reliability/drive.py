"""The load and fault drivers: each scenario boots a test bed, runs the daemon
in it, drives it and prints its figures as JSON. Run through run.sh:

    sudo reliability/run.sh hung-manager      # a manager that stops answering
    sudo reliability/run.sh hung-tank         # a storage pool whose statfs hangs
    sudo reliability/run.sh many-connections  # 5,000 idle + 1,000 slowloris
    sudo reliability/run.sh open-files        # the open-file limit reached
    sudo reliability/run.sh bus-flap          # the system bus killed and restarted
    sudo reliability/run.sh soak              # 100,000 health requests
    sudo reliability/run.sh one-address-flood # 500 connections from one address, a monitor from another
    sudo reliability/run.sh unfinished-requests  # 10,000 header lines that never end
    sudo reliability/run.sh silent-connections   # 1,100 silent connections, 1,100 files
    sudo reliability/run.sh pipeliners        # 300 clients pipelining 70 KB, 400 files
    sudo reliability/run.sh churn-rounds      # 10 rounds of 5,000 clients, 1,000 at once, a quiet minute each
    sudo reliability/run.sh unread-answers    # 80 clients that never read, 200 silent, 200 files
    sudo reliability/run.sh unread-client     # one client that never reads: how long it is kept
    sudo reliability/run.sh bare-lf           # a request line that ends in a bare LF
    sudo reliability/run.sh one-host-many-addresses  # 8 addresses of one IPv6 /64 flood
    sudo reliability/run.sh busy-one-address  # 150 clients of one address keep 8 /health pipelined, 200 files
    sudo reliability/run.sh busy-eight-addresses  # the same from 8 addresses
    sudo reliability/run.sh busy-expect       # the same with POST, Expect: 100-continue, a 1,000-byte body
    sudo reliability/run.sh busy-shipped      # 4 addresses x 4,100 such clients, the shipped limit
    sudo reliability/run.sh busy-then-idle    # 4,000 /health pipeliners, then 50 idle connects a second
    sudo reliability/run.sh busy-not-found    # 2,000 clients pipelining GET /x 3,000 ahead
    sudo reliability/run.sh all

A busy load's monitor asks once a second (--asks times) on a fresh
connection from an address of its own and gives up after 5 s;
--busy-connections changes the load's count of clients.

Options scale a scenario down (--polls, --idle, --slow, --seconds,
--requests, --connections, --unfinished, --line-bytes, --silent, --pipeliners,
--file-limit, --form, --unread, --rounds, --sessions, --peak, --quiet-seconds); the
defaults are the sizes docs/reliability.md reports. --file-limit 0 runs the
daemon as the unit does (its soft limit raised to the hard one) where a
scenario has a low limit by default. The
daemon is the one in $TESSARYN_BUILD_DIR (default build/).
"""

import argparse
import json
import time

from testkit import common, faults, sampler, scenarios, testbed
from testkit.scenarios import HELD_LINE, HELD_UNITS, UNIT_LINE, lay_host

# The bed's open-file limit for the daemon when it is to run out.
LOW_FILE_LIMIT = 64
# What the busy loads' clients hold at most: 16,400 of their own, the idle
# connections and the monitor's.
BUSY_OWN_FILES = 18432
# Long enough for every scenario in one bed; the bed ends by itself after it.
BED_LIFETIME_SECONDS = 3600


def hung_manager(tb, args):
    lay_host(tb, mgmt=True)
    with faults.HeldManager(tb, HELD_UNITS) as manager, \
            sampler.start_daemon(tb, env={"DBUS_SYSTEM_BUS_ADDRESS": manager.address}) as daemon:
        figures = scenarios.hung_probe(tb, daemon, HELD_LINE, polls=args.polls,
                                     concurrency=args.concurrency)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def hung_tank(tb, args):
    lay_host(tb, mgmt=False)
    with sampler.start_daemon(tb) as daemon, faults.StalledPool(tb):
        figures = scenarios.hung_probe(tb, daemon, common.WRONG_REMOTE, polls=args.polls,
                                     concurrency=args.concurrency)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def many_connections(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.many_connections(tb, daemon, idle=args.idle, slow=args.slow,
                                           hold_seconds=args.seconds or 30)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def open_files(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb, prefix=sampler.file_limited(LOW_FILE_LIMIT)) as daemon:
        figures = scenarios.exhaust_open_files(tb, daemon, UNIT_LINE, hogs=2 * LOW_FILE_LIMIT)
        answer, fds = scenarios.last_descriptor(tb, daemon)
        figures["last_descriptor"] = {
            "answer": None if answer is None else [answer[0], answer[1].decode(errors="replace")],
            "fds": fds}
        figures["alive"] = daemon.alive()
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def bus_flap(tb, args):
    lay_host(tb, mgmt=True, stalled=True)
    valid = {UNIT_LINE + common.IO_STALL, common.UNCHECKED + common.IO_STALL}
    runs = {}
    # Root falls back to the manager's private socket while the bus is down;
    # nobody has only the bus.
    for user in ("nobody", "root"):
        with sampler.start_daemon(tb, user=user) as daemon:
            runs[user] = scenarios.bus_flap(tb, daemon, valid, seconds=args.seconds or 60,
                                          clients=args.clients)
        runs[user]["stderr"] = daemon.stderr().decode(errors="replace")
    return runs


def soak(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.soak(tb, daemon, total=args.requests, checkpoint=args.checkpoint,
                               clients=args.clients, expected=UNIT_LINE, every=args.checkpoint)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def one_address_flood(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.one_address_flood(tb, daemon, connections=args.connections,
                                              seconds=args.seconds or 20, expected=UNIT_LINE)
    figures["units_listed"] = len(common.manager_units(tb))
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def unfinished_requests(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.unfinished_requests(tb, daemon, connections=args.unfinished,
                                                line_bytes=args.line_bytes)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def silent_connections(tb, args):
    lay_host(tb, mgmt=True)
    limit = args.file_limit or 1100
    with sampler.start_daemon(tb, prefix=sampler.file_limited(limit)) as daemon:
        figures = scenarios.silent_connections(tb, daemon, silent=args.silent or limit)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def pipelining(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb, prefix=sampler.file_limited(args.file_limit or 400)) as daemon:
        figures = scenarios.pipeliners(tb, daemon, clients=args.pipeliners,
                                       seconds=args.seconds or 20)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def churn_rounds(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.churn_rounds(tb, daemon, rounds=args.rounds, sessions=args.sessions,
                                         peak=args.peak, quiet_seconds=args.quiet_seconds)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def unread_answers(tb, args):
    lay_host(tb, mgmt=True)
    limit = 200 if args.file_limit is None else args.file_limit
    with sampler.start_daemon(tb, prefix=sampler.file_limited(limit) if limit else ()) as daemon:
        capacity = None
        if args.form.isdigit():
            capacity = scenarios.unread_capacity(tb, daemon)
        pipelines = scenarios.unread_pipelines(args.form, args.unread, capacity)
        figures = scenarios.unread_answers(tb, daemon, pipelines,
                                           silent=200 if args.silent is None else args.silent)
        figures["form"] = args.form
        figures["capacity"] = capacity
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def unread_client(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.unread_client_closed(tb, daemon, give_up=args.seconds or 120)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def bare_lf(tb, args):
    lay_host(tb, mgmt=True)
    with sampler.start_daemon(tb) as daemon:
        figures = scenarios.bare_lf_request(tb)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def one_host_many_addresses(tb, args):
    lay_host(tb, mgmt=True)
    with faults.HeldManager(tb, HELD_UNITS) as manager, \
            sampler.start_daemon(tb, env={"DBUS_SYSTEM_BUS_ADDRESS": manager.address}) as daemon:
        figures = scenarios.one_host_many_addresses(tb, daemon)
    figures["stderr"] = daemon.stderr().decode(errors="replace")
    return figures


def busy(name):
    def run(tb, args):
        return scenarios.busy_load(tb, name, asks=args.asks, connections=args.busy_connections)
    return run


SCENARIOS = {
    "hung-manager": hung_manager,
    "hung-tank": hung_tank,
    "many-connections": many_connections,
    "open-files": open_files,
    "bus-flap": bus_flap,
    "soak": soak,
    "one-address-flood": one_address_flood,
    "unfinished-requests": unfinished_requests,
    "silent-connections": silent_connections,
    "pipeliners": pipelining,
    "churn-rounds": churn_rounds,
    "unread-answers": unread_answers,
    "unread-client": unread_client,
    "bare-lf": bare_lf,
    "one-host-many-addresses": one_host_many_addresses,
    **{name: busy(name) for name in scenarios.BUSY_LOADS},
}
# Scenarios that need a host of many units, and how many more units their
# bed holds; each such size gets a bed of its own.
FILLERS = {"one-address-flood": 3000, **{name: 3000 for name in scenarios.BUSY_LOADS}}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS) + ["all"])
    parser.add_argument("--polls", type=int, default=1000)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--checkpoint", type=int, default=10000)
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--unfinished", type=int, default=10000)
    parser.add_argument("--line-bytes", type=int, default=scenarios.UNFINISHED_LINE_BYTES)
    parser.add_argument("--silent", type=int, default=None)
    parser.add_argument("--pipeliners", type=int, default=300)
    parser.add_argument("--file-limit", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--sessions", type=int, default=5000)
    parser.add_argument("--peak", type=int, default=1000)
    parser.add_argument("--quiet-seconds", type=float, default=60.0)
    parser.add_argument("--form", default="expect",
                        choices=["expect", "answers", "one", "400", "413", "431", "505"])
    parser.add_argument("--unread", type=int, default=80)
    parser.add_argument("--asks", type=int, default=10)
    parser.add_argument("--busy-connections", type=int, default=None)
    args = parser.parse_args()

    testbed.skip_unless_possible()
    scenarios.raise_own_open_file_limit(max(16384, args.unfinished + 1024,
                                            (args.silent or 0) + args.unread + 1024,
                                            BUSY_OWN_FILES))
    names = sorted(SCENARIOS) if args.scenario == "all" else [args.scenario]
    for fillers in sorted({FILLERS.get(name, 0) for name in names}):
        with scenarios.new_bed(lifetime=BED_LIFETIME_SECONDS, fillers=fillers) as tb:
            if fillers:
                scenarios.start_fillers(tb)
            for name in (name for name in names if FILLERS.get(name, 0) == fillers):
                began = time.monotonic()
                figures = SCENARIOS[name](tb, args)
                print(json.dumps({"scenario": name, "seconds": round(time.monotonic() - began, 1),
                                  "figures": figures}, indent=1), flush=True)


if __name__ == "__main__":
    main()
