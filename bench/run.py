#!/usr/bin/env python3
"""The benchmark: the daemon side by side with its limits, in one run.

    python3 bench/run.py --write-readme      # as root, from anywhere

For each unit count N it boots the test bed with N units loaded in a real
systemd, lays a healthy storage node (provisioned, no IO pressure, an ext4
pool on an OpenNebula host) and measures, alternating the contestants round
by round:

  - the daemon's /health answers at concurrency 1 and 16 (bench-load), against
    bench-probes, which does only the probes' own work at the same concurrency;
  - the daemon's CPU time per answer (utime + stime of /proc/PID/stat before
    and after) against bench-probes' CPU time per round;
  - the daemon's RSS idle, at the end of each run, and with 5,000 idle
    connections held;
  - in the first bed, the daemon's 404 path against nginx (Debian's, one
    worker, `return 404`, a private configuration and prefix inside the bed)
    at concurrency 1, 50 and 500.

Each round runs the two contestants back to back, in alternating order, once
the machine is quiet; a ratio is the median over the rounds of the ratio
within each round, so that load that comes and goes on the machine weighs on
both sides alike. All traffic stays on the loopback of the bed's own network
namespace, and every load run is bounded in time and count. It prints one
table of medians and ratios; --write-readme also puts it, with the command,
into bench/README.md. It installs what it needs with scripts/apt-install.sh
and builds the daemon and the tools in build-bench (Release).
"""

import argparse
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
KIT_PYTHON = os.path.join(REPO, "scripts", "kit-python")

try:
    from testkit import common, testbed
except ModuleNotFoundError as missing:
    # Run by hand: start again through scripts/kit-python, which finds the
    # test kit the way ctest does. Once started there, a kit still missing
    # is a fault of its own.
    if missing.name != "testkit" or os.environ.get("TESSARYN_KIT_PYTHON"):
        raise
    os.execve(KIT_PYTHON, [KIT_PYTHON, os.path.abspath(__file__), *sys.argv[1:]],
              {**os.environ, "PYTHON": sys.executable, "TESSARYN_KIT_PYTHON": "1"})

UNIT_COUNTS = [150, 1000, 5000]
HEALTH_CONCURRENCY = [1, 16]
NOT_FOUND_CONCURRENCY = [1, 50, 500]
IDLE_CONNECTIONS = 5000
# The daemon keeps the memory it freed while answers keep coming and gives it
# back after a second without any; its size after a run is read this long
# after the last answer.
AFTER_RUN_SECONDS = 2
NGINX_PORT = 8404
NGINX_DIR = "/run/bench-nginx"
NOT_FOUND_PATH = "/nope"
README = os.path.join(BENCH, "README.md")
TABLE_BEGIN = "<!-- bench table begin -->"
TABLE_END = "<!-- bench table end -->"

# A round waits until the machine's CPUs were at most this busy over a short
# sample, for at most --quiet-wait seconds; the table counts rounds that ran
# without that.
QUIET_BUSY_FRACTION = 0.15
QUIET_SAMPLE_SECONDS = 0.3

NGINX_CONF = """\
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{
    worker_connections 8192;
}}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    # The daemon never closes a kept-alive connection on its own; neither
    # does nginx here, so both serve the same stream of requests.
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        return 404;
    }}
}}
"""

# Units nobody watches, active and cheap: a oneshot service without a
# command that stays active once started runs no process at all.
FILLER_UNIT = """\
[Unit]
Description=benchmark filler unit
DefaultDependencies=no

[Service]
Type=oneshot
RemainAfterExit=yes
"""
FILLER_TARGET = "bench-fillers.target"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def install_and_build(build_dir):
    lists = [os.path.join(REPO, "scripts", name) for name in ("build-deps.txt", "test-deps.txt")]
    lists.append(os.path.join(BENCH, "packages.txt"))
    packages = []
    for path in lists:
        with open(path) as f:
            packages += [line.strip() for line in f if line.strip() and not line.startswith("#")]
    subprocess.run(["bash", os.path.join(REPO, "scripts", "apt-install.sh"), *packages], check=True)
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DBENCH=ON", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tessaryn-health", "bench-load",
                    "bench-probes"], check=True)


def proc_stat_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; field 3 is the first after ")".
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def pin_tree(pid, cpus):
    """Sets the CPUs of every thread of pid and of its child processes."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return
    for tid in tids:
        try:
            os.sched_setaffinity(int(tid), cpus)
        except ProcessLookupError:
            pass
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as children:
                for child in children.read().split():
                    pin_tree(int(child), cpus)
        except FileNotFoundError:
            pass


def cpu_busy_fraction(seconds):
    def sample():
        with open("/proc/stat") as f:
            values = [int(v) for v in f.readline().split()[1:]]
        idle = values[3] + values[4]  # idle and iowait
        return sum(values), idle
    total0, idle0 = sample()
    time.sleep(seconds)
    total1, idle1 = sample()
    return 1 - (idle1 - idle0) / max(1, total1 - total0)


def wait_quiet(seconds=120):
    """True once the machine is quiet, False if it stayed busy for seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cpu_busy_fraction(QUIET_SAMPLE_SECONDS) <= QUIET_BUSY_FRACTION:
            return True
    return False


class Bench:
    def __init__(self, build_dir, seconds, rounds, quiet_wait=120):
        self.build_dir = build_dir
        self.quiet_wait = quiet_wait
        self.daemon_path = os.path.join(build_dir, "tessaryn-health")
        self.load_path = os.path.join(build_dir, "bench", "bench-load")
        self.probes_path = os.path.join(build_dir, "bench", "bench-probes")
        self.seconds = seconds
        self.rounds = rounds
        self.busy_rounds = 0

    def new_bed(self, unit_count):
        units = {name: testbed.active_unit() for name in common.STORAGE_UNITS}
        fillers = testbed.many_units(unit_count - len(units), prefix="filler-", text=FILLER_UNIT)
        units.update(fillers)
        # The fillers are started once the bed is up, in one job that waits
        # for them all: booting with thousands of wanted units keeps systemd
        # too busy to answer the bed's readiness checks in time.
        names = sorted(fillers)
        lines = ["[Unit]", "Description=benchmark filler units", "DefaultDependencies=no"]
        for i in range(0, len(names), 64):
            group = " ".join(names[i:i + 64])
            lines += [f"Wants={group}", f"After={group}"]
        units[FILLER_TARGET] = "\n".join(lines) + "\n"
        inside = os.path.realpath(self.build_dir).startswith(os.path.realpath(REPO) + os.sep)
        return testbed.Testbed(units=units, wants=list(common.STORAGE_UNITS),
                               share=[] if inside else [self.build_dir], lifetime=3600)

    @staticmethod
    def lay_healthy_storage_node(tb):
        common.provision(tb)
        common.set_role(tb, mgmt=False)
        common.set_pressure(tb, "0.00")
        common.tank_mount(tb, "ext4")
        common.set_opennebula(tb, True)

    def run_json(self, tb, argv, timeout):
        result = tb.run(argv, env=testbed.DEFAULT_ENV, timeout=timeout)
        return json.loads(result.stdout.decode().strip().splitlines()[-1])

    def load(self, tb, port, path, concurrency, pid=None, cpu=None):
        """One bench-load run; with pid, the CPU ticks the process used
        meanwhile; with cpu, the client runs on that CPU only."""
        before = proc_stat_ticks(pid) if pid else 0
        pinned = ["taskset", "-c", str(cpu)] if cpu is not None else []
        figures = self.run_json(tb, pinned + [self.load_path, "--port", str(port), "--path", path,
                                     "--concurrency", str(concurrency), "--seconds", str(self.seconds)],
                                timeout=self.seconds + 60)
        if pid:
            figures["cpu_ticks"] = proc_stat_ticks(pid) - before
            figures["rss_kib"] = rss_kib(pid)
        if figures["errors"] or set(figures["statuses"]) - {"200", "404"}:
            raise RuntimeError(f"bad answers from port {port}: {figures}")
        return figures

    def probes(self, tb, concurrency):
        figures = self.run_json(tb, [self.probes_path, "--concurrency", str(concurrency),
                                     "--seconds", str(self.seconds)], timeout=self.seconds + 120)
        if figures["errors"]:
            raise RuntimeError(f"bench-probes failed: {figures}")
        return figures

    def start_daemon(self, tb):
        process = tb.popen([self.daemon_path], env=testbed.DEFAULT_ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tb.wait_port(common.PORT)
        return process, process.inner_pid()

    def start_nginx(self, tb):
        tb.run(["mkdir", "-p", NGINX_DIR])
        tb.write_file(NGINX_DIR + "/nginx.conf", NGINX_CONF.format(dir=NGINX_DIR, port=NGINX_PORT))
        process = tb.popen(["nginx", "-p", NGINX_DIR, "-c", NGINX_DIR + "/nginx.conf"],
                           env=testbed.DEFAULT_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        tb.wait_port(NGINX_PORT)
        return process

    @staticmethod
    def stop(process):
        process.terminate()
        try:
            process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate(timeout=10)

    def quiet_round(self):
        if not wait_quiet(self.quiet_wait):
            self.busy_rounds += 1
            log("   (the machine stayed busy; measuring anyway)")

    def measure_bed(self, unit_count, first):
        log(f"== {unit_count} units: booting the test bed")
        result = {"units": unit_count}
        tb = self.new_bed(unit_count)
        try:
            began = time.monotonic()
            tb.start(timeout=120)
            tb.run(["systemctl", "start", FILLER_TARGET], timeout=900)
            result["boot_seconds"] = round(time.monotonic() - began, 1)
            self.lay_healthy_storage_node(tb)
            result["listed"] = len(common.manager_units(tb))
            log(f"   {result['listed']} units listed, up in {result['boot_seconds']} s")
            daemon, pid = self.start_daemon(tb)
            nginx = None
            try:
                time.sleep(0.5)
                result["rss_idle_kib"] = rss_kib(pid)
                status, _, body = common.get(tb)
                if (status, body) != (200, common.HEALTHY):
                    raise RuntimeError(f"the bed is not a healthy storage node: {status} {body!r}")
                result["health"] = self.health_rounds(tb, pid)
                if first:
                    nginx = self.start_nginx(tb)
                    result["not_found"] = self.not_found_rounds(
                        tb, {"daemon": pid, "nginx": nginx.inner_pid()})
                time.sleep(AFTER_RUN_SECONDS)
                result["rss_end_kib"] = rss_kib(pid)
                result["threads_end"] = len(os.listdir(f"/proc/{pid}/task"))
                if first:
                    result.update(self.hold_idle(tb, pid))
            finally:
                if nginx:
                    self.stop(nginx)
                self.stop(daemon)
        finally:
            tb.stop()
        return result

    def health_rounds(self, tb, pid):
        runs = {f"{who}:{c}": [] for who in ("daemon", "limit") for c in HEALTH_CONCURRENCY}
        for round_number in range(self.rounds):
            order = ["daemon", "limit"] if round_number % 2 == 0 else ["limit", "daemon"]
            for concurrency in HEALTH_CONCURRENCY:
                self.quiet_round()
                for who in order:
                    if who == "daemon":
                        figures = self.load(tb, common.PORT, "/health", concurrency, pid)
                    else:
                        figures = self.probes(tb, concurrency)
                    log(f"   {who:6} c={concurrency:<3} p50 {figures['p50_us']:9.1f} us  "
                        f"p99 {figures['p99_us']:9.1f} us  {figures['rate']:8.1f}/s  "
                        f"cpu {figures['cpu_ticks']} ticks / {figures['answers']}")
                    runs[f"{who}:{concurrency}"].append(figures)
        return runs

    def not_found_rounds(self, tb, servers):
        """servers: the host PID of each contestant's process, by name."""
        ports = {"daemon": common.PORT, "nginx": NGINX_PORT}
        runs = {f"{who}:{c}": [] for who in ports for c in NOT_FOUND_CONCURRENCY}
        # Both servers on the last CPU, the load client on the first: left to
        # the scheduler, whether a server shares a CPU with the client changes
        # from run to run and moves its rate by a third either way.
        client_cpu = None
        if os.cpu_count() and os.cpu_count() > 1:
            client_cpu = 0
            for pid in servers.values():
                pin_tree(pid, {os.cpu_count() - 1})
        for round_number in range(self.rounds):
            order = ["daemon", "nginx"] if round_number % 2 == 0 else ["nginx", "daemon"]
            for concurrency in NOT_FOUND_CONCURRENCY:
                self.quiet_round()
                for who in order:
                    figures = self.load(tb, ports[who], NOT_FOUND_PATH, concurrency, cpu=client_cpu)
                    log(f"   404 {who:6} c={concurrency:<3} p50 {figures['p50_us']:8.1f} us  "
                        f"p99 {figures['p99_us']:8.1f} us  {figures['rate']:9.1f}/s")
                    runs[f"{who}:{concurrency}"].append(figures)
        if client_cpu is not None:
            for pid in servers.values():
                pin_tree(pid, set(range(os.cpu_count())))
        return runs

    def hold_idle(self, tb, pid):
        """RSS with IDLE_CONNECTIONS kept-alive connections that each asked
        /health once and then sit idle."""
        before = rss_kib(pid)
        holder = tb.popen([self.load_path, "--port", str(common.PORT), "--path", "/health",
                           "--hold", str(IDLE_CONNECTIONS), "--concurrency", "16",
                           "--hold-seconds", "300"],
                          env=testbed.DEFAULT_ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            line = json.loads(holder.stdout.readline().decode())
            if line.get("held") != IDLE_CONNECTIONS:
                raise RuntimeError(f"could not hold {IDLE_CONNECTIONS} connections: {line}")
            time.sleep(0.5)
            held = rss_kib(pid)
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
        log(f"   RSS {before} KiB before, {held} KiB with {IDLE_CONNECTIONS} idle connections")
        return {"rss_before_hold_kib": before, "rss_held_kib": held}


# ---------------------------------------------------------------------------
# The table.

def median(runs, key):
    return statistics.median(run[key] for run in runs)


def cpu_us(run):
    return run["cpu_ticks"] / os.sysconf("SC_CLK_TCK") * 1e6 / run["answers"]


def paired_ratio(ours, theirs, value):
    """The median over the rounds of ours/theirs, each round's pair measured
    back to back."""
    return statistics.median(value(a) / value(b) for a, b in zip(ours, theirs) if value(b))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, daemon, limit, ratio=None, target=None, met=None, digits=0):
        shown_ratio = "" if ratio is None else f"{ratio:.2f}"
        verdict = "" if met is None else ("met" if met else "NOT MET")
        limit_text = "" if limit is None else f"{limit:,.{digits}f}"
        self.rows.append((what, f"{daemon:,.{digits}f}", limit_text, shown_ratio, target or "",
                          verdict))

    def compare(self, what, ours, theirs, key, bound=None, higher_is_better=False, digits=0):
        value = (lambda run: run[key]) if isinstance(key, str) else key
        ratio = paired_ratio(ours, theirs, value)
        met = None
        target = None
        if bound is not None:
            met = ratio >= bound if higher_is_better else ratio <= bound
            target = f"{'≥' if higher_is_better else '≤'} {bound:.2f}"
        self.add(what, statistics.median(map(value, ours)), statistics.median(map(value, theirs)),
                 ratio, target, met, digits)

    def memory(self, what, kib, bound_mib):
        self.add(what, kib / 1024, None, None, f"≤ {bound_mib} MiB", kib / 1024 <= bound_mib, digits=2)

    def markdown(self):
        header = ("measure", "daemon", "limit", "ratio", "target", "")
        lines = ["| " + " | ".join(header) + " |", "|---|---:|---:|---:|---|---|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def build_table(results):
    table = Table()
    first = results[0]
    for result in results:
        n = result["units"]
        health = result["health"]
        for c in HEALTH_CONCURRENCY:
            d, lim = health[f"daemon:{c}"], health[f"limit:{c}"]
            table.compare(f"{n} units: /health p50, c={c} (µs)", d, lim, "p50_us",
                          bound=1.10 if c == 1 else None)
            table.compare(f"{n} units: /health p99, c={c} (µs)", d, lim, "p99_us")
            table.compare(f"{n} units: answers/s, c={c}", d, lim, "rate", digits=1)
            table.compare(f"{n} units: CPU per answer, c={c} (µs)", d, lim, cpu_us, bound=1.25)
    for result in results[1:]:
        n = result["units"]
        units_growth = result["listed"] / first["listed"]
        for who in ("daemon", "limit"):
            growth = (median(result["health"][f"{who}:1"], "p50_us")
                      / median(first["health"][f"{who}:1"], "p50_us"))
            table.rows.append((f"{n} units: {who} p50 growth from {first['units']}, c=1 (×)",
                               f"{growth:.2f}", "", "", f"≤ units ×{units_growth:.1f}",
                               ("met" if growth <= units_growth else "NOT MET") if who == "daemon" else ""))
    not_found = first["not_found"]
    for c in NOT_FOUND_CONCURRENCY:
        d, ng = not_found[f"daemon:{c}"], not_found[f"nginx:{c}"]
        table.compare(f"404 answers/s, c={c} (limit: nginx)", d, ng, "rate", bound=1.0,
                      higher_is_better=True)
        table.compare(f"404 p99, c={c} (µs; limit: nginx)", d, ng, "p99_us", bound=1.0)
        table.compare(f"404 p50, c={c} (µs; limit: nginx)", d, ng, "p50_us")
    for result in results:
        table.memory(f"{result['units']} units: RSS idle (MiB)", result["rss_idle_kib"], 4)
    for result in results:
        busy = [run["rss_kib"] for key, runs in result["health"].items()
                if key.startswith("daemon:") for run in runs if "rss_kib" in run]
        if busy:
            table.add(f"{result['units']} units: RSS right after a /health run, most seen (MiB)",
                      max(busy) / 1024, None, digits=2)
        what = f"{result['units']} units: RSS {AFTER_RUN_SECONDS} s after the run (MiB)"
        if result["units"] == max(r["units"] for r in results):
            table.memory(what, result["rss_end_kib"], 8)
        else:
            table.add(what, result["rss_end_kib"] / 1024, None, digits=2)
    table.memory(f"RSS with {IDLE_CONNECTIONS} idle connections held (MiB)", first["rss_held_kib"], 24)
    return table


def machine_line(results, bench):
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    nginx = subprocess.run(["nginx", "-v"], capture_output=True).stderr.decode().strip()
    systemd = subprocess.run(["/lib/systemd/systemd", "--version"], capture_output=True).stdout.decode()
    units = ", ".join(f"{r['units']} → {r['listed']} listed" for r in results)
    busy = f"; {bench.busy_rounds} rounds ran on a busy machine" if bench.busy_rounds else ""
    return (f"{os.cpu_count()} × {model}, Linux {platform.release()}, {systemd.splitlines()[0]}, "
            f"{nginx.replace('nginx version: ', '')}; units: {units}; {bench.rounds} rounds of "
            f"{bench.seconds:g} s per contestant{busy}")


def write_readme(table, command, machine):
    with open(README) as f:
        text = f.read()
    begin, end = text.index(TABLE_BEGIN), text.index(TABLE_END)
    block = (f"{TABLE_BEGIN}\nMeasured with `{command}` on {time.strftime('%Y-%m-%d')}: {machine}.\n\n"
             f"{table}\n")
    with open(README, "w") as f:
        f.write(text[:begin] + block + text[end:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default=",".join(map(str, UNIT_COUNTS)),
                        help="unit counts, comma-separated; the first also hosts the 404 and "
                             "idle-connection runs")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per contestant")
    parser.add_argument("--seconds", type=float, default=1.5, help="seconds per load run")
    parser.add_argument("--quiet-wait", type=float, default=120,
                        help="the longest wait, in seconds, for a quiet machine before a round")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    parser.add_argument("--json", help="also write the raw figures to this file")
    parser.add_argument("--write-readme", action="store_true",
                        help="put the table and the command into bench/README.md")
    args = parser.parse_args()
    command = "python3 bench/run.py " + " ".join(shlex.quote(a) for a in sys.argv[1:])

    testbed.skip_unless_possible()
    if not args.no_build:
        install_and_build(args.build_dir)
    bench = Bench(args.build_dir, args.seconds, args.rounds, args.quiet_wait)
    counts = [int(n) for n in args.units.split(",")]
    results = [bench.measure_bed(n, first=(i == 0)) for i, n in enumerate(counts)]
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    table = build_table(results).markdown()
    machine = machine_line(results, bench)
    print(f"{machine}\n\n{table}")
    if args.write_readme:
        write_readme(table, command.strip(), machine)


if __name__ == "__main__":
    main()
