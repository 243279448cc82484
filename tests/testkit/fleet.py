"""A simulated fleet on one machine, watched by the monitoring the project
ships: N hosts, each a test bed (a real systemd as PID 1 of its own
namespaces, with its own system bus, fixtures, and the daemon under the
package's own unit), on one bridge inside a network namespace of their own
with no route out; Debian's Prometheus, blackbox exporter and Alertmanager
run by hand in that namespace from the files of monitoring/, with shorter
intervals laid over them at run time (Overlay); and a webhook receiver that
records what Alertmanager sends.

    sudo scripts/kit-python -m testkit.fleet --hosts 200 --json fleet.json

run() lays faults of every class on known hosts, heals them, restarts every
daemon one host after another as a package upgrade does, and returns the
figures with a list of problems, empty when the monitoring told exactly
what was wrong, where, and nothing else. docs/fleet.md says what it checks
and what a run at 200 hosts measured.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import copy
import dataclasses
import fnmatch
import glob
import ipaddress
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from collections.abc import Callable, Iterable
from typing import Any

from testkit import common, testbed
from testkit.webhook import WebhookReceiver

MONITORING = os.environ.get("TESSARYN_MONITORING_DIR", os.path.join(common.REPO, "monitoring"))
UNIT_SOURCE = os.path.join(common.REPO, "packaging", "tessaryn-health.service")
UNIT = "tessaryn-health.service"
INSTALLED_BINARY = "/usr/sbin/tessaryn-health"

PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
BLACKBOX = "/usr/bin/prometheus-blackbox-exporter"
# All on the loopback of the fleet's own network namespace.
PROMETHEUS_PORT = 9090
ALERTMANAGER_PORT = 9093
BLACKBOX_PORT = 9115
WEBHOOK_PORT = 9095

# Set aside for benchmarking network devices (RFC 2544): no real network
# uses it, and nothing in the fleet's namespace routes anywhere else.
NETWORK = ipaddress.IPv4Network("198.18.0.0/15")
BRIDGE = "fleet0"
BRIDGE_ADDRESS = NETWORK[1]
FIRST_HOST_OFFSET = 10

# Every watched unit is a oneshot that stays active without a process, so a
# host of the fleet costs what its systemd, bus and daemon cost. It fails to
# start while its marker file exists, which is how a fault fails one.
FAIL_MARKER = "/run/fleet/fail-"
WATCHED_UNIT = f"""\
[Unit]
Description=watched unit of a fleet host
DefaultDependencies=no

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/test ! -e {FAIL_MARKER}%n
"""

PRESSURE_FIXTURE = "/run/fleet/pressure-io"
CALM_PRESSURE = ("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                 "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
STALLED_PRESSURE = ("some avg10=96.00 avg60=95.00 avg300=95.00 total=1\n"
                    "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
TANK_IMAGE = "/run/fleet/tank.img"

# Lays a host's fixtures, joins it to the bridge's network and starts the
# daemon's unit. The confined service has a /proc of its own, so the
# pressure fixture is bound inside it by a drop-in; the binary under test is
# bound where the unit's ExecStart= looks for it.
HOST_SETUP = r"""
set -eu
role=$1 address=$2 server_id=$3 daemon=$4
mkdir -p /run/fleet "$(dirname "$CONF")" /run/systemd/system/$UNIT.d
printf 'DEBUG = False\nserver_id="%s"\n' "$server_id" >"$CONF"
printf '%s' "$CALM" >"$PRESSURE_FIXTURE"
printf '[Service]\nBindReadOnlyPaths=%s:/proc/pressure/io\n' "$PRESSURE_FIXTURE" \
	>/run/systemd/system/$UNIT.d/fleet-pressure.conf
if [ "$role" = mgmt ]; then
	mkdir -p "$(dirname "$MGMT_SITE")"
	printf 'server {}\n' >"$MGMT_SITE"
else
	mkdir -p "$ONE_CONTEXT" /tank
	truncate -s 8M "$TANK_IMAGE"
	mkfs.ext4 -q -F "$TANK_IMAGE"
	mount -o loop "$TANK_IMAGE" /tank
fi
touch "$INSTALLED"
mount --bind "$daemon" "$INSTALLED"
ip addr add "$address" dev eth0
ip link set eth0 up
systemctl start "$UNIT"
"""

POOL_MOUNT = f"mount -o loop {TANK_IMAGE} /tank"


@dataclasses.dataclass(frozen=True)
class Overlay:
    """What the fleet lays over the shipped files, at run time: the scrape and
    rule evaluation interval (the scrape timeout is the same, so the blackbox
    exporter's probe timeout is it less 0.5 s), every rule's `for` at most
    rule_for, and Alertmanager's grouping times on every route that sets them.
    Seconds throughout."""
    scrape_interval: float = 5.0
    rule_for: float = 30.0
    group_wait: float = 10.0
    group_interval: float = 10.0
    repeat_interval: float = 3600.0

    def notification_bound(self) -> float:
        """The longest a fault should take to reach a notification: a scrape
        and an evaluation to see it, the rule's `for` and one more
        evaluation, Alertmanager's group wait, and a scrape of slack."""
        return 4 * self.scrape_interval + self.rule_for + self.group_wait


# By hand (the figures of docs/fleet.md), and CI's shorter one.
HAND_OVERLAY = Overlay()
CI_OVERLAY = Overlay(scrape_interval=2.0, rule_for=10.0, group_wait=2.0, group_interval=4.0)


def duration(seconds: float) -> str:
    return f"{int(round(seconds * 1000))}ms"


_DURATION = re.compile(r"(\d+(?:\.\d+)?)(ms|s|m|h|d|w|y)")
_UNIT_SECONDS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}


def parse_duration(text: str | int | float) -> float:
    """Seconds of a Prometheus duration such as "1m30s"."""
    if isinstance(text, (int, float)):
        return float(text)
    parts = _DURATION.findall(text)
    if not parts or "".join(a + b for a, b in parts) != text.strip():
        raise ValueError(f"not a duration: {text!r}")
    return sum(float(value) * _UNIT_SECONDS[unit] for value, unit in parts)


# ---------------------------------------------------------------------------
# The shipped files and the overlay.

def _yaml() -> Any:
    import yaml  # Debian's python3-yaml; the skip check says when it is missing
    return yaml


def load(path: str) -> Any:
    with open(path, encoding="utf-8") as f:
        return _yaml().safe_load(f)


def dump(path: str, data: Any) -> None:
    with open(path, "w", encoding="utf-8") as f:
        _yaml().safe_dump(data, f, sort_keys=False)


@dataclasses.dataclass(frozen=True)
class AlertRule:
    name: str
    cls: str
    severity: str
    for_seconds: float


def alert_rules(monitoring: str) -> dict[str, AlertRule]:
    """Every alert rule of the shipped rule files, by its class label."""
    rules: dict[str, AlertRule] = {}
    for path in rule_files(monitoring):
        for group in load(path).get("groups", []):
            for rule in group.get("rules", []):
                if "alert" not in rule:
                    continue
                labels = rule.get("labels", {})
                cls = labels.get("class")
                if cls in rules:
                    raise ValueError(f"two alerts of class {cls!r}: {rules[cls].name}, {rule['alert']}")
                rules[cls] = AlertRule(rule["alert"], cls, labels.get("severity", ""),
                                       parse_duration(rule.get("for", "0s")))
    return rules


def rule_files(monitoring: str) -> list[str]:
    return sorted(glob.glob(os.path.join(monitoring, "rules", "*.yml")))


def overlay_rules(doc: dict, overlay: Overlay) -> dict:
    doc = copy.deepcopy(doc)
    for group in doc.get("groups", []):
        group.pop("interval", None)
        for rule in group.get("rules", []):
            if "for" in rule and parse_duration(rule["for"]) > overlay.rule_for:
                rule["for"] = duration(overlay.rule_for)
    return doc


def overlay_prometheus(doc: dict, overlay: Overlay, rules: list[str], targets_dir: str) -> dict:
    """The shipped prometheus.yml with the overlay's intervals, the rule files
    and host files of this run, the fleet's exporter and Alertmanager, and no
    target outside the fleet's loopback."""
    doc = copy.deepcopy(doc)
    interval = duration(overlay.scrape_interval)
    doc["global"] = dict(doc.get("global") or {}, scrape_interval=interval, evaluation_interval=interval,
                         scrape_timeout=interval)
    doc["rule_files"] = rules
    doc["alerting"] = {"alertmanagers": [{"static_configs": [{"targets": [f"127.0.0.1:{ALERTMANAGER_PORT}"]}]}]}
    for job in doc.get("scrape_configs", []):
        job.pop("scrape_interval", None)
        job.pop("scrape_timeout", None)
        for sd in job.get("file_sd_configs", []):
            sd["files"] = [os.path.join(targets_dir, os.path.basename(f)) for f in sd.get("files", [])]
            sd["refresh_interval"] = interval
        for static in job.get("static_configs", []):
            static["targets"] = [t for t in static.get("targets", []) if _loopback(t)]
        for relabel in job.get("relabel_configs", []):
            if relabel.get("target_label") == "__address__" and "replacement" in relabel:
                relabel["replacement"] = f"127.0.0.1:{BLACKBOX_PORT}"
    return doc


def _loopback(target: str) -> bool:
    host = urllib.parse.urlsplit(target if "//" in target else "//" + target).hostname or ""
    return host in ("localhost", "127.0.0.1", "::1")


def overlay_alertmanager(doc: dict, overlay: Overlay, receiver_url: Callable[[str], str]) -> dict:
    """The shipped alertmanager.yml with the overlay's grouping times and every
    receiver replaced by a webhook to the fleet's receiver (its path names
    the receiver), routing and inhibition as shipped. Time-of-day mutes are
    dropped: a run must not depend on the hour it runs at."""
    doc = copy.deepcopy(doc)
    times = {"group_wait": overlay.group_wait, "group_interval": overlay.group_interval,
             "repeat_interval": overlay.repeat_interval}

    def walk(route: dict, root: bool) -> None:
        for key, seconds in times.items():
            if root or key in route:
                route[key] = duration(seconds)
        route.pop("mute_time_intervals", None)
        route.pop("active_time_intervals", None)
        for child in route.get("routes", []) or []:
            walk(child, False)

    walk(doc.setdefault("route", {}), True)
    doc["receivers"] = [{"name": r["name"],
                         "webhook_configs": [{"url": receiver_url(r["name"]), "send_resolved": True}]}
                        for r in doc.get("receivers", [])]
    for key in ("templates", "time_intervals", "mute_time_intervals"):
        doc.pop(key, None)
    return doc


def probe_modules(prometheus_doc: dict) -> dict[str, str]:
    """job name -> blackbox module of every scrape job that reads host files."""
    modules = {}
    for job in prometheus_doc.get("scrape_configs", []):
        if job.get("file_sd_configs"):
            module = (job.get("params") or {}).get("module", [""])
            modules[job["job_name"]] = module[0] if module else ""
    return modules


def host_files(monitoring: str, prometheus_doc: dict, hosts: list[Host]) -> dict[str, list[dict]]:
    """The host files of this run, named and labelled as the shipped samples
    of monitoring/targets/ are: each role's hosts go into the sample whose
    name or labels name that role, with that sample's labels."""
    patterns = {os.path.basename(f) for job in prometheus_doc.get("scrape_configs", [])
                for sd in job.get("file_sd_configs", []) for f in sd.get("files", [])}
    samples = {os.path.basename(path): load(path) or []
               for path in sorted(glob.glob(os.path.join(monitoring, "targets", "*")))}
    files: dict[str, list[dict]] = {}
    for role in ("mgmt", "storage"):
        members = [h.url for h in hosts if h.role == role]
        if not members:
            continue
        chosen = None
        for name, groups in samples.items():
            said = name.lower() + " " + " ".join(str(v).lower() for g in groups for v in (g.get("labels") or {}).values())
            if _names_role(said, role) and any(fnmatch.fnmatch(name, p) for p in patterns):
                chosen = name, groups
                break
        if chosen is None:
            # No sample for the role: any name the job reads, no labels.
            name = next((p for p in sorted(patterns) if not glob.has_magic(p)),
                        sorted(patterns)[0].replace("*", f"fleet-{role}"))
            labels: dict = {}
        else:
            name, groups = chosen
            labels = dict(groups[0].get("labels") or {}) if groups else {}
        entry = {"targets": members}
        if labels:
            entry["labels"] = labels
        files.setdefault(name, []).append(entry)
    return files


def _names_role(text: str, role: str) -> bool:
    words = {"mgmt": ("mgmt", "management"), "storage": ("storage",)}[role]
    return any(w in text for w in words)


# ---------------------------------------------------------------------------
# Hosts and faults.

@dataclasses.dataclass
class Host:
    index: int
    role: str           # "mgmt" or "storage"
    address: ipaddress.IPv4Address
    tb: testbed.Testbed | None = None

    @property
    def name(self) -> str:
        return f"host{self.index:03d}"

    @property
    def url(self) -> str:
        return f"http://{self.address}:{common.PORT}/health"

    @property
    def watched(self) -> list[str]:
        return common.MGMT_UNITS if self.role == "mgmt" else common.STORAGE_UNITS

    def sh(self, script: str, check: bool = True, timeout: float = 60) -> subprocess.CompletedProcess:
        return self.tb.run(["/bin/sh", "-c", script], check=check, timeout=timeout)


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    role: str                 # the role of host it is laid on
    classes: frozenset[str]   # the alert classes it must raise, and no other
    apply: str                # shell, run inside the host
    heal: str


def _conf_line(server_id: str) -> str:
    return f"printf 'DEBUG = False\\nserver_id=\"%s\"\\n' {server_id} >{common.CONF}"


IMPOSTOR = "fleet-impostor.service"
IMPOSTOR_SERVER = ("import http.server\n"
                   "class H(http.server.BaseHTTPRequestHandler):\n"
                   "    def do_GET(self):\n"
                   "        body = b'Something else answers here\\n'\n"
                   "        self.send_response(500)\n"
                   "        self.send_header('Content-Length', str(len(body)))\n"
                   "        self.end_headers()\n"
                   "        self.wfile.write(body)\n"
                   "    def log_message(self, *a):\n"
                   "        pass\n"
                   f"http.server.ThreadingHTTPServer(('0.0.0.0', {common.PORT}), H).serve_forever()\n")

FAULTS = [
    Fault("unit stopped", "storage", frozenset({"units"}),
          "systemctl stop nginx.service", "systemctl start nginx.service"),
    Fault("unit failed", "mgmt", frozenset({"units"}),
          f"touch {FAIL_MARKER}calvorine.service; systemctl restart calvorine.service; "
          "test \"$(systemctl show -P ActiveState calvorine.service)\" = failed",
          f"rm -f {FAIL_MARKER}calvorine.service; systemctl reset-failed calvorine.service; "
          "systemctl start calvorine.service"),
    Fault("/tank unmounted", "storage", frozenset({"pool"}), "umount -l /tank", POOL_MOUNT),
    Fault("/tank read-only", "storage", frozenset({"pool"}),
          "mount -o remount,ro /tank", "mount -o remount,rw /tank"),
    Fault("IO pressure 95", "mgmt", frozenset({"pressure"}),
          f"printf '%s' '{STALLED_PRESSURE}' >{PRESSURE_FIXTURE}",
          f"printf '%s' '{CALM_PRESSURE}' >{PRESSURE_FIXTURE}"),
    Fault("not provisioned", "mgmt", frozenset({"not_provisioned"}),
          f"rm -f {common.CONF}", _conf_line("fleet-healed")),
    Fault("daemon stopped", "storage", frozenset({"unreachable"}),
          f"systemctl stop {UNIT}", f"systemctl start {UNIT}"),
    Fault("unit stopped, /tank read-only", "storage", frozenset({"units", "pool"}),
          "systemctl stop redis-server.service && mount -o remount,ro /tank",
          "mount -o remount,rw /tank && systemctl start redis-server.service"),
    # Another program on the port answering 500 with nothing the daemon says.
    Fault("500 from another program", "storage", frozenset({"other"}),
          f"systemctl stop {UNIT} && systemd-run --unit={IMPOSTOR} --quiet "
          f"-p DefaultDependencies=no /usr/bin/python3 -c \"$0\"",
          f"systemctl stop {IMPOSTOR}; systemctl start {UNIT}"),
]


def assign_faults(hosts: list[Host], faults: list[Fault]) -> list[tuple[Fault, Host]]:
    """Each fault on its own host of the right role, spread over the fleet."""
    chosen: list[tuple[Fault, Host]] = []
    for role in ("mgmt", "storage"):
        mine = [f for f in faults if f.role == role]
        candidates = [h for h in hosts if h.role == role]
        if len(candidates) < len(mine) + 1:
            raise ValueError(f"{len(candidates)} {role} hosts cannot take {len(mine)} faults "
                             "and keep one healthy")
        for j, fault in enumerate(mine):
            chosen.append((fault, candidates[int((j + 0.5) * len(candidates) / len(mine))]))
    return sorted(chosen, key=lambda pair: pair[1].index)


def role_of(index: int) -> str:
    """Every third host a management server, the others storage nodes."""
    return "mgmt" if index % 3 == 0 else "storage"


# ---------------------------------------------------------------------------
# The fleet.

class FleetError(RuntimeError):
    pass


def wait_for(what: str, predicate: Callable[[], Any], timeout: float, interval: float = 0.5) -> Any:
    """Polls predicate until it is true; FleetError once timeout has passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise FleetError(f"gave up after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class Fleet:
    def __init__(self, count: int, overlay: Overlay = HAND_OVERLAY, monitoring: str = MONITORING,
                 lifetime: int = 1800, parallel: int = 8, log: Callable[[str], None] = lambda s: None) -> None:
        self.overlay = overlay
        self.monitoring = monitoring
        self.lifetime = lifetime
        self.parallel = parallel
        self.log = log
        self.hosts = [Host(i, role_of(i), NETWORK[FIRST_HOST_OFFSET + i]) for i in range(count)]
        self.by_url = {h.url: h for h in self.hosts}
        self.outer: testbed.Testbed | None = None
        self.receiver: WebhookReceiver | None = None
        self.scratch: str | None = None
        self.processes: dict[str, testbed.TestbedPopen] = {}
        self.figures: dict[str, Any] = {}
        with open(UNIT_SOURCE, encoding="utf-8") as f:
            self.unit_text = f.read()
        self.prometheus_doc = load(os.path.join(monitoring, "prometheus.yml"))
        self.rules = alert_rules(monitoring)
        self.modules = probe_modules(self.prometheus_doc)
        if not self.modules:
            raise FleetError("prometheus.yml has no scrape job that reads host files")
        # A PromQL matcher of the jobs that probe the fleet.
        self.jobs = 'job=~"%s"' % "|".join(re.sub(r'([.+*?()\[\]{}|^$\\])', r'\\\\\1', j)
                                           for j in sorted(self.modules))

    # -- life cycle ---------------------------------------------------------

    def __enter__(self) -> Fleet:
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _shares(self) -> list[str]:
        inside = os.path.realpath(common.BUILD).startswith(os.path.realpath(common.REPO) + os.sep)
        return [] if inside else [common.BUILD]

    def start(self) -> None:
        self.scratch = tempfile.mkdtemp(prefix="tessaryn-fleet.")
        began = time.monotonic()
        self.outer = testbed.Testbed(share=[self.scratch], lifetime=self.lifetime)
        self.outer.start()
        self.outer.run(f"ip link add {BRIDGE} type bridge && "
                       f"ip addr add {BRIDGE_ADDRESS}/{NETWORK.prefixlen} dev {BRIDGE} && "
                       f"ip link set {BRIDGE} up")
        booted = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(self.parallel) as pool:
            for done in pool.map(self._boot_host, self.hosts):
                pass
        boot_seconds = time.monotonic() - booted
        self.log(f"{len(self.hosts)} hosts booted in {boot_seconds:.1f} s")
        self._start_monitoring()
        self.figures["boot"] = {
            "hosts": len(self.hosts), "parallel": self.parallel,
            "fleet_seconds": round(boot_seconds, 1),
            "host_median_seconds": round(statistics.median(h.tb.boot_seconds for h in self.hosts), 2),
            "until_monitored_seconds": round(time.monotonic() - began, 1),
        }
        self.figures["memory"] = self._memory()

    def _boot_host(self, host: Host) -> None:
        units = {name: WATCHED_UNIT for name in host.watched}
        units[UNIT] = self.unit_text
        host.tb = testbed.Testbed(units=units, wants=list(host.watched), share=self._shares(),
                                  lifetime=self.lifetime)
        host.tb.start()
        veth = f"fh{host.index}"
        script = (f"link add {veth} type veth peer name eth0 netns {host.tb.pid}\n"
                  f"link set {veth} master {BRIDGE} up\n")
        subprocess.run(["nsenter", f"--net=/proc/{self.outer.pid}/ns/net", "--", "ip", "-batch", "-"],
                       input=script.encode(), check=True, timeout=30, env=testbed.DEFAULT_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        env = {"PATH": testbed.DEFAULT_PATH, "CONF": common.CONF, "MGMT_SITE": common.MGMT_SITE,
               "ONE_CONTEXT": common.ONE_CONTEXT, "UNIT": UNIT, "CALM": CALM_PRESSURE,
               "PRESSURE_FIXTURE": PRESSURE_FIXTURE, "TANK_IMAGE": TANK_IMAGE, "INSTALLED": INSTALLED_BINARY}
        host.tb.run(["/bin/sh", "-c", HOST_SETUP, "sh", host.role, f"{host.address}/{NETWORK.prefixlen}",
                     f"fleet-{host.index:04d}", common.DAEMON], env=env, timeout=120)
        host.tb.wait_port(common.PORT, timeout=30)

    def _start_monitoring(self) -> None:
        assert self.scratch and self.outer
        self.receiver = WebhookReceiver(netns_pid=self.outer.pid, port=WEBHOOK_PORT)
        self.receiver.start()
        config = os.path.join(self.scratch, "config")
        targets = os.path.join(config, "targets")
        os.makedirs(targets)
        rules = []
        for path in rule_files(self.monitoring):
            out = os.path.join(config, os.path.basename(path))
            dump(out, overlay_rules(load(path), self.overlay))
            rules.append(out)
        dump(os.path.join(config, "prometheus.yml"),
             overlay_prometheus(self.prometheus_doc, self.overlay, rules, targets))
        for name, groups in host_files(self.monitoring, self.prometheus_doc, self.hosts).items():
            dump(os.path.join(targets, name), groups)
        dump(os.path.join(config, "alertmanager.yml"),
             overlay_alertmanager(load(os.path.join(self.monitoring, "alertmanager.yml")), self.overlay,
                                  self.receiver.url))
        shutil.copy(os.path.join(self.monitoring, "blackbox.yml"), os.path.join(config, "blackbox.yml"))
        data = os.path.join(self.scratch, "data")
        commands = {
            "blackbox": [BLACKBOX, f"--config.file={config}/blackbox.yml",
                         f"--web.listen-address=127.0.0.1:{BLACKBOX_PORT}"],
            "alertmanager": [ALERTMANAGER, f"--config.file={config}/alertmanager.yml",
                             f"--storage.path={data}/alertmanager", "--cluster.listen-address=",
                             f"--web.listen-address=127.0.0.1:{ALERTMANAGER_PORT}"],
            "prometheus": [PROMETHEUS, f"--config.file={config}/prometheus.yml",
                           f"--storage.tsdb.path={data}/prometheus",
                           f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
        }
        ports = {"blackbox": BLACKBOX_PORT, "alertmanager": ALERTMANAGER_PORT, "prometheus": PROMETHEUS_PORT}
        for name, argv in commands.items():
            with open(os.path.join(self.scratch, f"{name}.log"), "wb") as log:
                self.processes[name] = self.outer.popen(argv, stdout=log, stderr=subprocess.STDOUT)
        for name, port in ports.items():
            path = "/-/ready" if name != "blackbox" else "/metrics"
            wait_for(f"{name} to be ready", lambda: self._ready(name, port, path), 60)

    def _ready(self, name: str, port: int, path: str) -> bool:
        if self.processes[name].poll() is not None:
            raise FleetError(f"{name} exited with status {self.processes[name].returncode}:\n"
                             + self.monitoring_log(name))
        try:
            return self.outer.http("GET", path, port=port, timeout=5)[0] == 200
        except OSError:
            return False

    def monitoring_log(self, name: str) -> str:
        try:
            with open(os.path.join(self.scratch, f"{name}.log"), "rb") as f:
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self) -> None:
        problems = []
        if self.receiver is not None:
            self.receiver.stop()
        with concurrent.futures.ThreadPoolExecutor(self.parallel) as pool:
            for error in pool.map(_stop_bed, [h.tb for h in self.hosts if h.tb is not None]):
                if error:
                    problems.append(error)
        if self.outer is not None:
            problems += filter(None, [_stop_bed(self.outer)])
            self.outer = None
        for host in self.hosts:
            host.tb = None
        if self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)
            self.scratch = None
        if problems:
            raise FleetError("teardown: " + "; ".join(problems))

    def _memory(self) -> dict[str, float]:
        """MiB a host holds once settled (every daemon has answered by now):
        the proportional set size of its processes, and what its tmpfs
        instances hold (the root's upper layer, /run with the pool's image,
        /tmp, /var/tmp, /dev/shm). Kernel objects are not counted."""
        pss = [_bed_pss(h.tb.cgroup) / 1024 for h in self.hosts]
        files = [_bed_tmpfs(h) / 1024 for h in self.hosts]
        total = [a + b for a, b in zip(pss, files)]
        return {"pss_median_mib": round(statistics.median(pss), 2),
                "tmpfs_median_mib": round(statistics.median(files), 2),
                "per_host_median_mib": round(statistics.median(total), 2),
                "per_host_max_mib": round(max(total), 2)}

    # -- asking the stack ---------------------------------------------------

    def api(self, path: str, **params: Any) -> Any:
        query = urllib.parse.urlencode(params)
        status, _, body = self.outer.http("GET", f"{path}?{query}", port=PROMETHEUS_PORT, timeout=30)
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise FleetError(f"Prometheus answered {status} to {path} {params}: {body[:500]!r}")
        return answer["data"]

    def query(self, promql: str, at: float | None = None) -> list[dict]:
        params = {"query": promql}
        if at is not None:
            params["time"] = f"{at:.3f}"
        return self.api("/api/v1/query", **params)["result"]

    def alerts(self, state: str = "firing") -> set[tuple[str, str]]:
        """(alert name, instance) of the fleet's alerts in that state now."""
        return {(r["metric"]["alertname"], r["metric"].get("instance", ""))
                for r in self.query(f'ALERTS{{alertstate="{state}"}}')}

    def probes_healthy(self) -> bool:
        found = self.query(f'count(probe_success{{{self.jobs}}} == 1)')
        return bool(found) and int(float(found[0]["value"][1])) == len(self.hosts) * len(self.modules)


def _stop_bed(tb: testbed.Testbed) -> str | None:
    try:
        tb.stop()
    except testbed.TestbedError as e:
        return str(e)
    return None


def _mem_available() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def _bed_tmpfs(host: Host) -> int:
    """KiB in use on a bed's tmpfs instances; statfs of the overlay root
    reports its upper layer's."""
    out = host.tb.run(["df", "-k", "--output=used", "/", "/run", "/tmp", "/var/tmp", "/dev/shm"]).stdout
    return sum(int(line) for line in out.decode().split()[1:])


def _bed_pss(cgroup: str | None) -> int:
    """KiB of proportional set size of every process in a bed's cgroup tree."""
    total = 0
    for directory, _, _ in os.walk(cgroup or "/nonexistent"):
        try:
            with open(os.path.join(directory, "cgroup.procs")) as f:
                pids = f.read().split()
        except OSError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
                            break
            except OSError:
                pass
    return total


# ---------------------------------------------------------------------------
# The scenario.

def _quantiles(values: list[float]) -> dict[str, float]:
    if not values:
        return {"n": 0}
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return {"n": len(ordered), "p50_ms": round(statistics.median(ordered) * 1000, 2),
            "p99_ms": round(pick(0.99) * 1000, 2), "max_ms": round(ordered[-1] * 1000, 2)}


def _spread(values: list[float]) -> dict[str, float]:
    return {"n": len(values), "min": round(min(values), 1), "median": round(statistics.median(values), 1),
            "max": round(max(values), 1)}


def run(count: int, overlay: Overlay = HAND_OVERLAY, monitoring: str = MONITORING, parallel: int = 8,
        lifetime: int = 1800, log: Callable[[str], None] = lambda s: None) -> dict[str, Any]:
    """Boots a fleet of `count` hosts, runs the scenario on it, tears it down,
    and returns the figures; figures["problems"] lists every way the
    monitoring told something other than the truth."""
    fleet = Fleet(count, overlay, monitoring, lifetime, parallel, log)
    faults = [f for f in FAULTS if f.classes <= set(fleet.rules)]
    missing = sorted({c for f in FAULTS for c in f.classes} - set(fleet.rules))
    problems: list[str] = []
    if missing:
        problems.append(f"no alert rule of class {', '.join(missing)}")
    plan = assign_faults(fleet.hosts, faults)
    began = time.time()
    with fleet:
        figures = fleet.figures
        figures["overlay"] = dataclasses.asdict(overlay)
        figures["modules"] = sorted(set(fleet.modules.values()))
        figures["faults"] = {f.name: h.name for f, h in plan}
        watched = time.time()
        wait_for("every probe of every host to succeed", fleet.probes_healthy, 60 + 4 * overlay.scrape_interval)
        if fleet.alerts("firing") | fleet.alerts("pending"):
            problems.append(f"alerts before any fault: {sorted(fleet.alerts('firing') | fleet.alerts('pending'))}")
        log("the fleet is healthy; laying faults")
        problems += _faults_and_healing(fleet, plan, figures, log)
        problems += _rolling_restart(fleet, figures, log)
        problems += _no_stray_notifications(fleet, plan)
        samples = _samples(fleet, "probe_duration_seconds", time.time() - watched)
        figures["probe_duration"] = _quantiles(samples)
        figures["probes_per_second"] = round(len(fleet.hosts) * len(fleet.modules) / overlay.scrape_interval, 1)
        figures["problems"] = problems
    figures["run_seconds"] = round(time.time() - began, 1)
    return figures


def _expected(fleet: Fleet, plan: list[tuple[Fault, Host]]) -> dict[tuple[str, str], tuple[Fault, Host]]:
    """(alert name, instance) -> the fault and host it must come from."""
    return {(fleet.rules[c].name, host.url): (fault, host) for fault, host in plan for c in fault.classes}


def _faults_and_healing(fleet: Fleet, plan: list[tuple[Fault, Host]], figures: dict,
                        log: Callable[[str], None]) -> list[str]:
    problems = []
    expected = _expected(fleet, plan)
    bound = fleet.overlay.notification_bound()
    laid = {}
    for fault, host in plan:
        host.tb.run(["/bin/sh", "-c", fault.apply, IMPOSTOR_SERVER], timeout=60)
        laid[host.name] = time.time()
    fault_began = min(laid.values())

    def notified(status: str, since: float) -> dict[tuple[str, str], float]:
        first: dict[tuple[str, str], float] = {}
        for alert in fleet.receiver.alerts():
            key = (alert.labels.get("alertname", ""), alert.labels.get("instance", ""))
            if alert.status == status and alert.received >= since and key not in first:
                first[key] = alert.received
        return first

    try:
        wait_for("a notification of every fault", lambda: set(expected) <= set(notified("firing", fault_began)),
                 2 * bound + 30)
    except FleetError as e:
        problems.append(f"{e}: none for {sorted(set(expected) - set(notified('firing', fault_began)))}")
    # As long again for anything that should not come.
    time.sleep(fleet.overlay.rule_for + 2 * fleet.overlay.scrape_interval + fleet.overlay.group_wait)
    firing = fleet.alerts("firing")
    if firing != set(expected):
        problems.append(f"Prometheus fires {sorted(firing - set(expected))} that no fault explains "
                        f"and not {sorted(set(expected) - firing)}")
    figures["firing_in_prometheus"] = len(firing)
    got = notified("firing", fault_began)
    per_class: dict[str, list[float]] = {}
    for key, when in got.items():
        if key in expected:
            fault, host = expected[key]
            cls = next(c for c in fault.classes if fleet.rules[c].name == key[0])
            per_class.setdefault(cls, []).append(when - laid[host.name])
    problems += _check_labels(fleet, expected)
    figures["fault_to_notification_seconds"] = {c: _spread(v) for c, v in sorted(per_class.items())}
    figures["notification_bound_seconds"] = bound
    log("notified: " + json.dumps(figures["fault_to_notification_seconds"]))

    healed = {}
    for fault, host in plan:
        host.tb.run(["/bin/sh", "-c", fault.heal], timeout=60)
        healed[host.name] = time.time()
    heal_began = min(healed.values())
    try:
        wait_for("every alert to be resolved in a notification",
                 lambda: set(expected) <= set(notified("resolved", heal_began)), 2 * bound + 30)
    except FleetError as e:
        problems.append(f"{e}: unresolved {sorted(set(expected) - set(notified('resolved', heal_began)))}")
    try:
        wait_for("Prometheus to hold no alert", lambda: not (fleet.alerts("firing") | fleet.alerts("pending")),
                 2 * bound + 30)
    except FleetError as e:
        problems.append(str(e))
    resolved = notified("resolved", heal_began)
    per_class = {}
    for key, when in resolved.items():
        if key in expected:
            fault, host = expected[key]
            cls = next(c for c in fault.classes if fleet.rules[c].name == key[0])
            per_class.setdefault(cls, []).append(when - healed[host.name])
    figures["heal_to_resolved_seconds"] = {c: _spread(v) for c, v in sorted(per_class.items())}
    for host in fleet.hosts:
        status, _, body = host.tb.http("GET", "/health")
        if (status, body) != (200, common.HEALTHY):
            problems.append(f"{host.name} answers {status} {body!r} after healing")
    return problems


def _check_labels(fleet: Fleet, expected: dict) -> list[str]:
    """Each alert's class and severity as its rule says, and each
    notification from the receiver Alertmanager's routing gives it."""
    problems = []
    for alert in fleet.receiver.alerts():
        key = (alert.labels.get("alertname", ""), alert.labels.get("instance", ""))
        if key not in expected:
            continue
        rule = next(r for r in fleet.rules.values() if r.name == key[0])
        if (alert.labels.get("class"), alert.labels.get("severity")) != (rule.cls, rule.severity):
            problems.append(f"{key} came with class {alert.labels.get('class')!r} and severity "
                            f"{alert.labels.get('severity')!r}, not {rule.cls!r} and {rule.severity!r}")
    return sorted(set(problems))


def _rolling_restart(fleet: Fleet, figures: dict, log: Callable[[str], None]) -> list[str]:
    """systemctl restart of the daemon on one host after another, each once it
    answers again, as the package's upgrade does host by host."""
    problems = []
    began = time.time()
    seconds = []
    for host in fleet.hosts:
        t = time.monotonic()
        host.tb.systemctl("restart", UNIT)
        host.tb.wait_port(common.PORT, timeout=30)
        seconds.append(time.monotonic() - t)
    ended = time.time()
    # Long enough for a failed probe of the last host to have fired.
    time.sleep(fleet.overlay.notification_bound())
    window = f"{int(time.time() - began) + 1}s"
    fired = fleet.query(f'max_over_time(ALERTS{{alertstate="firing"}}[{window}])')
    pending = fleet.query(f'max_over_time(ALERTS{{alertstate="pending"}}[{window}])')
    notes = [a for a in fleet.receiver.alerts() if a.received >= began]
    if fired or notes:
        problems.append(f"the rolling restart fired {[r['metric'] for r in fired]} "
                        f"and sent {[(a.status, a.labels) for a in notes]}")
    roll_window = f"{int(ended - began + 2 * fleet.overlay.scrape_interval) + 1}s"
    total = fleet.query(f'sum(count_over_time(probe_success{{{fleet.jobs}}}[{roll_window}]))',
                        at=ended + 2 * fleet.overlay.scrape_interval)
    good = fleet.query(f'sum(sum_over_time(probe_success{{{fleet.jobs}}}[{roll_window}]))',
                       at=ended + 2 * fleet.overlay.scrape_interval)
    total_n = int(float(total[0]["value"][1])) if total else 0
    good_n = int(float(good[0]["value"][1])) if good else 0
    figures["rolling_restart"] = {
        "hosts": len(fleet.hosts), "seconds": round(ended - began, 1),
        "restart_to_answer_seconds": {k: round(v, 3) for k, v in _spread(seconds).items() if k != "n"}
        if seconds else {},
        "probes": total_n, "failed_probes": total_n - good_n,
        "alerts_pending": len(pending), "alerts_fired": len(fired), "notifications": len(notes),
    }
    log("rolling restart: " + json.dumps(figures["rolling_restart"]))
    return problems


def _no_stray_notifications(fleet: Fleet, plan: list[tuple[Fault, Host]]) -> list[str]:
    expected = _expected(fleet, plan)
    stray = sorted({(a.labels.get("alertname", ""), a.labels.get("instance", ""), a.status)
                    for a in fleet.receiver.alerts()
                    if (a.labels.get("alertname", ""), a.labels.get("instance", "")) not in expected})
    return [f"notifications no fault explains: {stray}"] if stray else []


def _samples(fleet: Fleet, metric: str, seconds: float) -> list[float]:
    found = fleet.query(f'{metric}{{{fleet.jobs}}}[{int(seconds) + 1}s]')
    return [float(v) for series in found for _, v in series["values"]]


# ---------------------------------------------------------------------------
# Running it by hand.

INOTIFY_LIMIT = "/proc/sys/fs/inotify/max_user_instances"
INOTIFY_PER_HOST = 4  # systemd takes 3, dbus-daemon 1


def root_inotify_instances() -> int:
    """inotify instances open by root's processes now."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid != 0:
                continue
            for fd in os.listdir(f"/proc/{pid}/fd"):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                    count += 1
        except OSError:
            pass
    return count


def inotify_room(count: int) -> tuple[int, int, int]:
    """(instances the fleet needs, root's in use, the limit)."""
    with open(INOTIFY_LIMIT) as f:
        limit = int(f.read())
    return INOTIFY_PER_HOST * (count + 1), root_inotify_instances(), limit


def missing_tools() -> list[str]:
    missing = [p for p in (PROMETHEUS, ALERTMANAGER, BLACKBOX) if not os.access(p, os.X_OK)]
    try:
        _yaml()
    except ImportError:
        missing.append("python3-yaml")
    if not os.path.exists(common.DAEMON):
        missing.append(common.DAEMON)
    for name in ("prometheus.yml", "blackbox.yml", "alertmanager.yml"):
        if not os.path.exists(os.path.join(MONITORING, name)):
            missing.append(os.path.join(MONITORING, name))
    return missing


def print_summary(figures: dict, out=sys.stdout) -> None:
    for key, value in figures.items():
        if key != "problems":
            print(f"{key}: {json.dumps(value)}", file=out)
    for problem in figures.get("problems", []):
        print(f"PROBLEM: {problem}", file=out)
    print("all as expected" if not figures.get("problems") else f"{len(figures['problems'])} problems", file=out)


def main(argv: Iterable[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="A simulated fleet watched by the shipped monitoring.")
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--parallel", type=int, default=16, help="hosts booted at once")
    parser.add_argument("--ci", action="store_true", help="CI's shorter intervals")
    parser.add_argument("--lifetime", type=int, default=1800, help="hard bound on every bed's life, seconds")
    parser.add_argument("--json", help="write the figures here too")
    parser.add_argument("--raise-inotify", type=int, default=4096, metavar="N",
                        help="raise root's inotify instance limit to N for the run when the fleet needs more "
                        "than is free, and put it back after (0: never)")
    args = parser.parse_args(argv)
    testbed.skip_unless_possible()
    missing = missing_tools()
    if missing:
        print("SKIP: the fleet cannot run here: missing " + ", ".join(missing), file=sys.stderr)
        return 77
    needed, used, limit = inotify_room(args.hosts)
    restore = None
    if needed + used > limit:
        if not args.raise_inotify or args.raise_inotify < needed + used:
            print(f"the fleet needs {needed} of root's inotify instances, {used} of {limit} are in use",
                  file=sys.stderr)
            return 1
        restore = limit
        with open(INOTIFY_LIMIT, "w") as f:
            f.write(str(args.raise_inotify))
        print(f"fs.inotify.max_user_instances {limit} -> {args.raise_inotify} for the run", file=sys.stderr)
    try:
        figures = run(args.hosts, CI_OVERLAY if args.ci else HAND_OVERLAY, parallel=args.parallel,
                      lifetime=args.lifetime, log=lambda s: print(s, file=sys.stderr, flush=True))
    finally:
        if restore is not None:
            with open(INOTIFY_LIMIT) as f:
                now = int(f.read())
            if now == args.raise_inotify:
                with open(INOTIFY_LIMIT, "w") as f:
                    f.write(str(restore))
                print(f"fs.inotify.max_user_instances back to {restore}", file=sys.stderr)
            else:
                print(f"fs.inotify.max_user_instances is {now} now, set by someone else: left as it is",
                      file=sys.stderr)
    print_summary(figures)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 0 if not figures["problems"] else 1


if __name__ == "__main__":
    sys.exit(main())
