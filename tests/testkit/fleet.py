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
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from collections.abc import Callable, Iterable
from typing import Any

from testkit import common, testbed
from testkit.sampler import wait_until
from testkit.webhook import WebhookReceiver

MONITORING = os.environ.get("TESSARYN_MONITORING_DIR", os.path.join(common.REPO, "monitoring"))
UNIT_SOURCE = os.path.join(common.REPO, "packaging", "tessaryn-health.service")
UNIT = "tessaryn-health.service"
INSTALLED_BINARY = "/usr/sbin/tessaryn-health"

PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
BLACKBOX = "/usr/bin/prometheus-blackbox-exporter"
# All on the loopback of the fleet's own network namespace; the second
# Prometheus, exporter and Alertmanager peer of a form that has several
# listen 100 ports above the first, the third 200.
PROMETHEUS_PORT = 9090
ALERTMANAGER_PORT = 9093
ALERTMANAGER_CLUSTER_PORT = 9094
BLACKBOX_PORT = 9115
WEBHOOK_PORT = 9095
PORT_STEP = 100


@dataclasses.dataclass(frozen=True)
class Form:
    """How the stack is laid out: the Prometheus servers, each with its own
    exporter and its configuration file of monitoring/, and the Alertmanager
    peers they all send to. `env` is each server's environment (the replica
    its file names), `flags` what its command line adds; `partitioned` when
    the servers share the hosts out between them (shards) rather than each
    probing all (replicas)."""
    name: str
    prometheus: tuple[str, ...]
    peers: int = 1
    env: tuple[dict[str, str], ...] = ()
    flags: tuple[str, ...] = ()
    partitioned: bool = False


SINGLE = Form("single", ("prometheus.yml",))
# As README, "Without a single point of failure", sets them up.
HA = Form("ha", ("ha/prometheus.yml", "ha/prometheus.yml"), peers=3,
          env=({"TESSARYN_REPLICA": "a"}, {"TESSARYN_REPLICA": "b"}),
          flags=("--enable-feature=expand-external-labels",))
SHARDED = Form("sharded", ("sharded/prometheus-0.yml", "sharded/prometheus-1.yml"), peers=3, partitioned=True)
FORMS = {f.name: f for f in (SINGLE, HA, SHARDED)}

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
    """The shipped configuration run faster by one factor: the probes' scrape
    interval becomes scrape_interval, and every other time is divided as the
    scrape interval is: the rules' evaluation interval, each rule's `for`,
    the ranges and offsets of their expressions, and Alertmanager's
    group_wait, group_interval and repeat_interval. A rule so sees as many
    probes as it does under the shipped values, and a time measured, times
    the factor, is about what the shipped values give. The scrape timeout is
    not divided but made the scrape interval, so the exporter gives a probe
    that less 0.5 s (1.5 s in CI, 4.5 s by hand) instead of the shipped 9.5 s:
    the daemon answers in milliseconds."""
    scrape_interval: float = 5.0


# By hand (the figures of docs/fleet.md), and CI's faster one.
HAND_OVERLAY = Overlay(scrape_interval=5.0)
CI_OVERLAY = Overlay(scrape_interval=2.0)

# Prometheus's and Alertmanager's own defaults, for what a file leaves out.
PROMETHEUS_SCRAPE_INTERVAL = 60.0
ALERTMANAGER_TIMES = {"group_wait": 30.0, "group_interval": 300.0, "repeat_interval": 14400.0}


def duration(seconds: float) -> str:
    return f"{max(1, int(round(seconds * 1000)))}ms"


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


# A range or subquery ("[3m]", "[10m:30s]") or an offset in PromQL.
_EXPR_TIMES = re.compile(r"\[(\d[0-9a-z.]*)(?::(\d[0-9a-z.]*)?)?\]|\boffset\s+(\d[0-9a-z.]*)")


def scale_expression(expr: str, factor: float) -> str:
    """The expression with its ranges, subquery steps and offsets divided."""
    def scaled(text: str | None) -> str:
        return duration(parse_duration(text) / factor) if text else ""

    def replace(m: re.Match) -> str:
        if m.group(3):
            return "offset " + scaled(m.group(3))
        step = ":" + scaled(m.group(2)) if ":" in m.group(0) else ""
        return f"[{scaled(m.group(1))}{step}]"

    return _EXPR_TIMES.sub(replace, expr)


def expression_ranges(expr: str) -> list[float]:
    return [parse_duration(m.group(1)) for m in _EXPR_TIMES.finditer(expr) if m.group(1)]


# ---------------------------------------------------------------------------
# The shipped files, and the overlay laid over them.

def _yaml() -> Any:
    import yaml  # Debian's python3-yaml; the skip check says when it is missing
    return yaml


def load(path: str) -> Any:
    with open(path, encoding="utf-8") as f:
        return _yaml().safe_load(f)


def dump(path: str, data: Any) -> None:
    # Through JSON first, so that what YAML merge keys shared is written out
    # whole rather than as anchors.
    with open(path, "w", encoding="utf-8") as f:
        _yaml().safe_dump(json.loads(json.dumps(data)), f, sort_keys=False)


# The label of the host files that marks a host handed out (its "Not
# provisioned" pages); hosts without it are taken as not yet handed out.
HANDED_OUT = ("provisioned", "yes")

_MATCHER = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"')


@dataclasses.dataclass(frozen=True)
class AlertRule:
    name: str
    cls: str
    severity: str
    for_seconds: float
    matchers: tuple[tuple[str, str, str], ...]   # label, operator, value
    ranges: tuple[float, ...]

    def applies(self, labels: dict[str, str], target_labels: Iterable[str]) -> bool:
        """Whether the rule's matchers of the host files' labels hold for a
        host with these labels (as Prometheus matches: a missing label is
        the empty string)."""
        for name, op, value in self.matchers:
            if name not in target_labels:
                continue
            have = labels.get(name, "")
            ok = {"=": have == value, "!=": have != value,
                  "=~": re.fullmatch(value, have) is not None, "!~": re.fullmatch(value, have) is None}[op]
            if not ok:
                return False
        return True


class Monitoring:
    """The files of monitoring/ as the fleet reads them: prometheus.yml, the
    rule files it names, blackbox.yml, alertmanager.yml, the host files."""

    def __init__(self, directory: str, form: Form = SINGLE) -> None:
        self.directory = directory
        self.form = form
        # Each Prometheus server's file; the first stands for all in what
        # they share (the jobs, the rules, the host files).
        self.servers = [load(os.path.join(directory, f)) for f in form.prometheus]
        self.prometheus = self.servers[0]
        self.alertmanager = load(os.path.join(directory, "alertmanager.yml"))
        # Relative paths are read from the folder of the file that names them.
        here = os.path.dirname(os.path.join(directory, form.prometheus[0]))
        self.rule_paths = sorted(p for f in self.prometheus.get("rule_files", [])
                                 for p in glob.glob(os.path.join(here, f)))
        self.rule_docs = {path: load(path) for path in self.rule_paths}
        # The probe jobs: those that read the fleet's hosts from files.
        probe_jobs = [j for j in self.prometheus.get("scrape_configs", []) if j.get("file_sd_configs")]
        if not probe_jobs:
            raise FleetError(f"{directory}/prometheus.yml has no scrape job that reads host files")
        self.jobs = [j["job_name"] for j in probe_jobs]
        default = (self.prometheus.get("global") or {}).get("scrape_interval", PROMETHEUS_SCRAPE_INTERVAL)
        intervals = {parse_duration(j.get("scrape_interval", default)) for j in probe_jobs}
        if len(intervals) != 1:
            raise FleetError(f"the probe jobs scrape at different intervals: {sorted(intervals)}")
        self.scrape_interval = intervals.pop()
        self.samples = {os.path.basename(path): load(path) or []
                        for path in sorted(glob.glob(os.path.join(directory, "targets", "*.yml")))}
        self.target_labels = {name for groups in self.samples.values() for g in groups
                              for name in (g.get("labels") or {})}
        self.rules = []
        for doc in self.rule_docs.values():
            for group in doc.get("groups", []):
                for rule in group.get("rules", []):
                    if "alert" in rule:
                        labels = rule.get("labels", {})
                        self.rules.append(AlertRule(
                            rule["alert"], labels.get("class", ""), labels.get("severity", ""),
                            parse_duration(rule.get("for", "0s")),
                            tuple(_MATCHER.findall(rule["expr"])), tuple(expression_ranges(rule["expr"]))))

    @property
    def classes(self) -> set[str]:
        return {r.cls for r in self.rules}

    def rule_for(self, cls: str, host: Host) -> AlertRule:
        """The one alert rule of the class that a fault of that class on the
        host must raise."""
        found = [r for r in self.rules if r.cls == cls and r.applies(host.labels, self.target_labels)]
        if len(found) != 1:
            raise FleetError(f"{len(found)} alert rules of class {cls} apply to {host.name} "
                             f"with labels {host.labels}")
        return found[0]

    def factor(self, overlay: Overlay) -> float:
        return self.scrape_interval / overlay.scrape_interval

    def notification_bound(self, overlay: Overlay) -> float:
        """The longest, at the overlay's pace, that a fault should take to
        reach a notification, and its healing to reach a resolved one: the
        longest `for` and range of any rule, Alertmanager's group wait and
        interval, and four scrapes of slack."""
        times = self.alertmanager_times(self.alertmanager.get("route") or {}, root=True)
        # The hosts' rules (those with a class): the monitoring's own watch
        # slower trends that no fault of a run lays.
        longest = max((r.for_seconds + max(r.ranges, default=0.0) for r in self.rules if r.cls),
                      default=0.0)
        return (longest + times["group_wait"] + times["group_interval"]) / self.factor(overlay) \
            + 4 * overlay.scrape_interval

    @staticmethod
    def alertmanager_times(route: dict, root: bool) -> dict[str, float]:
        return {key: parse_duration(route[key]) for key in ALERTMANAGER_TIMES if key in route} | \
            ({key: value for key, value in ALERTMANAGER_TIMES.items() if key not in route} if root else {})

    # -- the overlay ----------------------------------------------------------

    def write(self, config: str, overlay: Overlay, hosts: list[Host], receiver_url: Callable[[str], str]) -> None:
        """Writes into `config` what the fleet's stack reads: prometheus.yml,
        the rule files, the host files (targets/), alertmanager.yml and
        blackbox.yml, each the shipped one with the overlay laid over it."""
        factor = self.factor(overlay)
        targets = os.path.join(config, "targets")
        os.makedirs(targets, exist_ok=True)
        rules = []
        for path, doc in self.rule_docs.items():
            out = os.path.join(config, "rules", os.path.basename(path))
            os.makedirs(os.path.dirname(out), exist_ok=True)
            dump(out, overlay_rules(doc, factor))
            rules.append(out)
        peers = [ALERTMANAGER_PORT + i * PORT_STEP for i in range(self.form.peers)]
        for i, doc in enumerate(self.servers):
            dump(os.path.join(config, f"prometheus-{i}.yml"),
                 overlay_prometheus(doc, overlay, rules, targets, BLACKBOX_PORT + i * PORT_STEP, peers))
        for name, groups in self.host_files(hosts).items():
            dump(os.path.join(targets, name), groups)
        dump(os.path.join(config, "alertmanager.yml"), overlay_alertmanager(self.alertmanager, factor, receiver_url))
        shutil.copy(os.path.join(self.directory, "blackbox.yml"), os.path.join(config, "blackbox.yml"))

    def host_files(self, hosts: list[Host]) -> dict[str, list[dict]]:
        """The host files of this run, named and labelled as the shipped
        samples are: each role's hosts go into the sample whose name or
        labels name the role, hosts handed out with the labels of its group
        marked so, the others with those of a group that is not. Sets each
        host's labels."""
        patterns = {os.path.basename(f) for job in self.prometheus.get("scrape_configs", [])
                    for sd in job.get("file_sd_configs", []) for f in sd.get("files", [])}
        files: dict[str, list[dict]] = {}
        for role in ("mgmt", "storage"):
            members = [h for h in hosts if h.role == role]
            if not members:
                continue
            name, groups = next(((n, g) for n, g in self.samples.items()
                                 if _names_role(n, g, role) and any(fnmatch.fnmatch(n, p) for p in patterns)),
                                (f"fleet-{role}.yml", [{}]))
            labelled = [dict(g.get("labels") or {}) for g in groups] or [{}]
            out = next((g for g in labelled if g.get(HANDED_OUT[0]) == HANDED_OUT[1]), labelled[0])
            waiting = next((g for g in labelled if HANDED_OUT[0] not in g),
                           {k: v for k, v in labelled[0].items() if k != HANDED_OUT[0]})
            for handed_out, labels in ((True, out), (False, waiting)):
                chosen = [h for h in members if h.handed_out == handed_out]
                for h in chosen:
                    h.labels = dict(labels)
                if chosen:
                    entry: dict[str, Any] = {"targets": [h.url for h in chosen]}
                    if labels:
                        entry["labels"] = labels
                    files.setdefault(name, []).append(entry)
        return files


def _names_role(name: str, groups: list[dict], role: str) -> bool:
    said = name.lower() + " " + " ".join(str(v).lower() for g in groups for v in (g.get("labels") or {}).values())
    return any(w in said for w in {"mgmt": ("mgmt", "management"), "storage": ("storage",)}[role])


def overlay_rules(doc: dict, factor: float) -> dict:
    doc = copy.deepcopy(doc)
    for group in doc.get("groups", []):
        if "interval" in group:
            group["interval"] = duration(parse_duration(group["interval"]) / factor)
        for rule in group.get("rules", []):
            for key in ("for", "keep_firing_for"):
                if key in rule:
                    rule[key] = duration(parse_duration(rule[key]) / factor)
            rule["expr"] = scale_expression(rule["expr"], factor)
    return doc


def overlay_prometheus(doc: dict, overlay: Overlay, rules: list[str], targets_dir: str,
                       blackbox_port: int = BLACKBOX_PORT, alertmanager_ports: Iterable[int] = (ALERTMANAGER_PORT,)) -> dict:
    """The shipped prometheus.yml with the overlay's interval, the rule files
    and host files of this run, the server's own exporter and the fleet's
    Alertmanager peers (the alerts relabelled as shipped), and no target
    outside the fleet's loopback."""
    doc = copy.deepcopy(doc)
    interval = duration(overlay.scrape_interval)
    doc["global"] = dict(doc.get("global") or {}, scrape_interval=interval, evaluation_interval=interval,
                         scrape_timeout=interval)
    doc["rule_files"] = rules
    doc["alerting"] = dict(doc.get("alerting") or {}, alertmanagers=[
        {"static_configs": [{"targets": [f"127.0.0.1:{port}" for port in alertmanager_ports]}]}])
    for job in doc.get("scrape_configs", []):
        job["scrape_interval"] = job["scrape_timeout"] = interval
        for sd in job.get("file_sd_configs", []):
            sd["files"] = [os.path.join(targets_dir, os.path.basename(f)) for f in sd.get("files", [])]
            sd["refresh_interval"] = interval
        for static in job.get("static_configs", []):
            static["targets"] = [t for t in static.get("targets", []) if _loopback(t)]
        if job.get("job_name") == "alertmanager":
            # Alertmanager is scraped where the alerts go: every peer.
            job["static_configs"] = [{"targets": [f"127.0.0.1:{port}" for port in alertmanager_ports]}]
        for relabel in job.get("relabel_configs", []):
            if relabel.get("target_label") == "__address__" and "replacement" in relabel:
                relabel["replacement"] = f"127.0.0.1:{blackbox_port}"
    return doc


def _loopback(target: str) -> bool:
    host = urllib.parse.urlsplit(target if "//" in target else "//" + target).hostname or ""
    return host in ("localhost", "127.0.0.1", "::1")


def overlay_alertmanager(doc: dict, factor: float, receiver_url: Callable[[str], str]) -> dict:
    """The shipped alertmanager.yml with its grouping times divided, on every
    route that sets them, and every receiver a webhook to the fleet's
    receiver (its path names the receiver); routing and inhibition as
    shipped. Time-of-day mutes are dropped: a run must not depend on the hour
    it runs at."""
    doc = copy.deepcopy(doc)

    def walk(route: dict, root: bool) -> None:
        for key, seconds in Monitoring.alertmanager_times(route, root).items():
            route[key] = duration(seconds / factor)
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


# ---------------------------------------------------------------------------
# Hosts and faults.

@dataclasses.dataclass
class Host:
    index: int
    role: str                  # "mgmt" or "storage"
    address: ipaddress.IPv4Address
    handed_out: bool = True    # marked so in the host files
    labels: dict[str, str] = dataclasses.field(default_factory=dict)   # of the host files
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


@dataclasses.dataclass(frozen=True)
class Fault:
    name: str
    role: str                 # the role of host it is laid on
    classes: frozenset[str]   # the alert classes it must raise, and no other
    apply: str                # shell, run inside the host
    heal: str
    handed_out: bool = True   # whether its host is marked handed out


IMPOSTOR = "fleet-impostor.service"
# Another program on the daemon's port, answering 500 with a line of its own.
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
PROVISION = f"printf 'DEBUG = False\\nserver_id=\"fleet-healed\"\\n' >{common.CONF}"

# Each is laid on a host of its own; the scripts run inside it with the
# impostor's source as $0.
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
    Fault("server_id lost (handed out)", "mgmt", frozenset({"not_provisioned"}),
          f"rm -f {common.CONF}", PROVISION),
    Fault("not provisioned (not handed out)", "storage", frozenset({"not_provisioned"}),
          f"rm -f {common.CONF}", PROVISION, handed_out=False),
    Fault("daemon stopped", "storage", frozenset({"unreachable"}),
          f"systemctl stop {UNIT}", f"systemctl start {UNIT}"),
    Fault("unit stopped, /tank read-only", "storage", frozenset({"units", "pool"}),
          "systemctl stop redis-server.service && mount -o remount,ro /tank",
          "mount -o remount,rw /tank && systemctl start redis-server.service"),
    Fault("500 from another program", "mgmt", frozenset({"foreign"}),
          f"systemctl stop {UNIT} && systemd-run --unit={IMPOSTOR} --quiet "
          "-p DefaultDependencies=no /usr/bin/python3 -c \"$0\"",
          f"systemctl stop {IMPOSTOR}; systemctl start {UNIT}"),
]


def assign_faults(hosts: list[Host], faults: list[Fault]) -> list[tuple[Fault, Host]]:
    """Each fault on its own host of the right role, spread over the fleet,
    with at least one host of each role left healthy."""
    chosen: list[tuple[Fault, Host]] = []
    for role in ("mgmt", "storage"):
        mine = [f for f in faults if f.role == role]
        candidates = [h for h in hosts if h.role == role]
        if len(candidates) < len(mine) + 1:
            raise FleetError(f"{len(candidates)} {role} hosts cannot take {len(mine)} faults "
                             "and keep one healthy")
        for j, fault in enumerate(mine):
            host = candidates[int((j + 0.5) * len(candidates) / len(mine))]
            host.handed_out = fault.handed_out
            chosen.append((fault, host))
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
    value = wait_until(predicate, timeout, interval)
    if not value:
        raise FleetError(f"gave up after {timeout:.0f} s waiting for {what}")
    return value


class Fleet:
    def __init__(self, count: int, overlay: Overlay = HAND_OVERLAY, monitoring: str = MONITORING,
                 lifetime: int = 1800, parallel: int = 8, log: Callable[[str], None] = lambda s: None,
                 form: Form = SINGLE) -> None:
        self.overlay = overlay
        self.form = form
        self.monitoring = Monitoring(monitoring, form)
        self.lifetime = lifetime
        self.parallel = parallel
        self.log = log
        self.hosts = [Host(i, role_of(i), NETWORK[FIRST_HOST_OFFSET + i]) for i in range(count)]
        self.outer: testbed.Testbed | None = None
        self.receiver: WebhookReceiver | None = None
        self.scratch: str | None = None
        self.processes: dict[str, testbed.TestbedPopen] = {}
        # The host PID of each program of the stack, recorded once it runs.
        self.pids: dict[str, int] = {}
        self.killed: set[str] = set()
        self.figures: dict[str, Any] = {}
        with open(UNIT_SOURCE, encoding="utf-8") as f:
            self.unit_text = f.read()
        # A PromQL matcher of the jobs that probe the fleet.
        self.jobs = 'job=~"%s"' % "|".join(re.sub(r'([.+*?()\[\]{}|^$\\])', r'\\\\\1', j)
                                           for j in self.monitoring.jobs)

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
            list(pool.map(self._boot_host, self.hosts))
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
        self.monitoring.write(config, self.overlay, self.hosts, self.receiver.url)
        data = os.path.join(self.scratch, "data")
        form = self.form
        commands: dict[str, tuple[list[str], dict[str, str] | None, int, str]] = {}
        for i in range(len(form.prometheus)):
            port = BLACKBOX_PORT + i * PORT_STEP
            commands[self.name("blackbox", i)] = (
                [BLACKBOX, f"--config.file={config}/blackbox.yml", f"--web.listen-address=127.0.0.1:{port}"],
                None, port, "/metrics")
        for i in range(form.peers):
            port, cluster = ALERTMANAGER_PORT + i * PORT_STEP, ALERTMANAGER_CLUSTER_PORT + i * PORT_STEP
            if form.peers == 1:
                peering = ["--cluster.listen-address="]
            else:
                # The wait of a peer for the one before it, at the run's pace.
                peering = [f"--cluster.listen-address=127.0.0.1:{cluster}",
                           f"--cluster.peer-timeout={duration(15 / self.monitoring.factor(self.overlay))}",
                           *(f"--cluster.peer=127.0.0.1:{ALERTMANAGER_CLUSTER_PORT + j * PORT_STEP}"
                             for j in range(form.peers) if j != i)]
            commands[self.name("alertmanager", i)] = (
                [ALERTMANAGER, f"--config.file={config}/alertmanager.yml", f"--storage.path={data}/alertmanager-{i}",
                 *peering, f"--web.listen-address=127.0.0.1:{port}"], None, port, "/-/ready")
        for i in range(len(form.prometheus)):
            port = PROMETHEUS_PORT + i * PORT_STEP
            env = dict(testbed.DEFAULT_ENV, **form.env[i]) if form.env else None
            commands[self.name("prometheus", i)] = (
                [PROMETHEUS, f"--config.file={config}/prometheus-{i}.yml", f"--storage.tsdb.path={data}/prometheus-{i}",
                 *form.flags, f"--web.listen-address=127.0.0.1:{port}"], env, port, "/-/ready")
        for name, (argv, env, _, _) in commands.items():
            with open(os.path.join(self.scratch, f"{name}.log"), "wb") as log:
                self.processes[name] = self.outer.popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
            self.pids[name] = self.processes[name].inner_pid()
        for name, (_, _, port, path) in commands.items():
            wait_for(f"{name} to be ready", lambda: self._ready(name, port, path), 60)
        if form.peers > 1:
            wait_for("the Alertmanager peers to see each other", self._cluster_formed, 60)

    def name(self, kind: str, i: int) -> str:
        """A program of the stack: "prometheus", or "prometheus-1" in a form
        with several."""
        several = len(self.form.prometheus) if kind != "alertmanager" else self.form.peers
        return kind if several == 1 else f"{kind}-{i}"

    def _cluster_formed(self) -> bool:
        for i in range(self.form.peers):
            status, _, body = self.outer.http("GET", "/api/v2/status", port=ALERTMANAGER_PORT + i * PORT_STEP,
                                              timeout=5)
            cluster = json.loads(body).get("cluster", {}) if status == 200 else {}
            if cluster.get("status") != "ready" or len(cluster.get("peers") or []) != self.form.peers:
                return False
        return True

    def kill(self, name: str) -> int:
        """SIGKILL to a program of the stack, by the PID recorded when it
        started (once it is still that program); returns the PID."""
        pid = self.pids[name]
        if self.processes[name].inner_pid() != pid:
            raise FleetError(f"{name} (PID {pid}) is no longer running")
        os.kill(pid, signal.SIGKILL)
        self.processes[name].wait(timeout=10)
        self.killed.add(name)
        return pid

    def sending_peer(self) -> str:
        """The Alertmanager peer that notifies first: the first of the
        cluster's peers in the order of their names."""
        names = {}
        for i in range(self.form.peers):
            _, _, body = self.outer.http("GET", "/api/v2/status", port=ALERTMANAGER_PORT + i * PORT_STEP, timeout=5)
            names[json.loads(body)["cluster"]["name"]] = self.name("alertmanager", i)
        return names[min(names)]

    def prometheus_ports(self) -> list[int]:
        """The Prometheus servers still running: every one in a form that
        shares the hosts out, the first in one of replicas."""
        alive = [PROMETHEUS_PORT + i * PORT_STEP for i in range(len(self.form.prometheus))
                 if self.name("prometheus", i) not in self.killed]
        return alive if self.form.partitioned else alive[:1]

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
        for process in self.processes.values():
            process.kill()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                problems.append(f"{process.args[-1]} outlived its kill")
        self.processes.clear()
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
                "per_host_max_mib": round(max(total), 2),
                "threads_per_host_median": statistics.median(_bed_threads(h.tb.cgroup) for h in self.hosts)}

    def stack_usage(self, seconds: float) -> dict[str, dict[str, float]]:
        """CPU each program of the stack used, as a share of one core over
        the `seconds` it has watched, and its resident memory now."""
        usage = {}
        ticks = os.sysconf("SC_CLK_TCK")
        for name, process in self.processes.items():
            pid = process.inner_pid()
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/status") as f:
                    rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            except (OSError, StopIteration, TypeError):
                continue
            cpu = (int(fields[11]) + int(fields[12])) / ticks
            usage[name] = {"cpu_share_of_a_core": round(cpu / seconds, 3), "rss_mib": round(rss / 1024, 1)}
        return usage

    # -- asking the stack ---------------------------------------------------

    def query(self, promql: str, at: float | None = None) -> list[dict]:
        """The query's result from each shard, or from one replica still
        running."""
        params = {"query": promql}
        if at is not None:
            params["time"] = f"{at:.3f}"
        results = []
        for port in self.prometheus_ports():
            status, _, body = self.outer.http("GET", "/api/v1/query?" + urllib.parse.urlencode(params),
                                              port=port, timeout=30)
            answer = json.loads(body)
            if status != 200 or answer.get("status") != "success":
                raise FleetError(f"Prometheus answered {status} to {promql}: {body[:500]!r}")
            results += answer["data"]["result"]
        return results

    def alerts(self, *states: str) -> set[tuple[str, str]]:
        """(alert name, instance) of the alerts about the fleet's hosts in
        those states now. The stack's alerts about itself (a watchdog that
        always fires, say) name no host and are left out."""
        matcher = "|".join(states)
        return {key for key in ((r["metric"]["alertname"], r["metric"].get("instance", ""))
                                for r in self.query(f'ALERTS{{alertstate=~"{matcher}"}}'))
                if key[1] in self.urls}

    @property
    def urls(self) -> set[str]:
        return {h.url for h in self.hosts}

    def samples(self, metric: str, seconds: float, at: float | None = None) -> list[float]:
        """Every sample of the metric from the probe jobs in the `seconds`
        before `at` (now)."""
        found = self.query(f"{metric}{{{self.jobs}}}[{duration(seconds)}]", at)
        return [float(v) for series in found for _, v in series["values"]]

    def every_job_scraped(self) -> bool:
        """Whether every scrape job of prometheus.yml has an up series."""
        jobs = {j["job_name"] for j in self.monitoring.prometheus.get("scrape_configs", [])}
        return jobs <= {r["metric"].get("job", "") for r in self.query("count by (job) (up)")}

    def every_probe_answered(self) -> bool:
        """Whether each job's last probe of each host got an HTTP answer, on
        every Prometheus (the shards' together)."""
        counts = []
        for i in range(len(self.form.prometheus)):
            status, _, body = self.outer.http(
                "GET", "/api/v1/query?" + urllib.parse.urlencode(
                    {"query": f"count(probe_http_status_code{{{self.jobs}}} > 0)"}),
                port=PROMETHEUS_PORT + i * PORT_STEP, timeout=30)
            found = json.loads(body)["data"]["result"] if status == 200 else []
            counts.append(int(float(found[0]["value"][1])) if found else 0)
        want = len(self.hosts) * len(self.monitoring.jobs)
        self.figures["hosts_probed_by_each_prometheus"] = [c / len(self.monitoring.jobs) for c in counts]
        return sum(counts) == want if self.form.partitioned else all(c == want for c in counts)


def _stop_bed(tb: testbed.Testbed) -> str | None:
    try:
        tb.stop()
    except testbed.TestbedError as e:
        return str(e)
    return None


def _bed_tmpfs(host: Host) -> int:
    """KiB in use on a bed's tmpfs instances; statfs of the overlay root
    reports its upper layer's."""
    out = host.tb.run(["df", "-k", "--output=used", "/", "/run", "/tmp", "/var/tmp", "/dev/shm"]).stdout
    return sum(int(line) for line in out.decode().split()[1:])


def _bed_threads(cgroup: str | None) -> int:
    """Threads (tasks, as pid_max counts them) in a bed's cgroup tree."""
    total = 0
    for directory, _, _ in os.walk(cgroup or "/nonexistent"):
        try:
            with open(os.path.join(directory, "cgroup.threads")) as f:
                total += len(f.read().split())
        except OSError:
            pass
    return total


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
                    total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
            except (OSError, StopIteration):
                pass
    return total


# ---------------------------------------------------------------------------
# The scenario.

def _quantiles(values: list[float]) -> dict[str, float]:
    if not values:
        return {"n": 0}
    ordered = sorted(values)
    return {"n": len(ordered), "p50_ms": round(statistics.median(ordered) * 1000, 2),
            "p99_ms": round(ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] * 1000, 2),
            "max_ms": round(ordered[-1] * 1000, 2)}


def _spread(values: list[float]) -> dict[str, float]:
    return {"n": len(values), "min": round(min(values), 1), "median": round(statistics.median(values), 1),
            "max": round(max(values), 1)}


@dataclasses.dataclass(frozen=True)
class Expected:
    """An alert a fault must raise: on which host, by which rule."""
    fault: Fault
    host: Host
    rule: AlertRule


def run(count: int, overlay: Overlay = HAND_OVERLAY, monitoring: str = MONITORING, parallel: int = 8,
        lifetime: int = 1800, log: Callable[[str], None] = lambda s: None, form: Form = SINGLE) -> dict[str, Any]:
    """Boots a fleet of `count` hosts, runs the scenario on it, tears it down,
    and returns the figures; figures["problems"] lists every way the
    monitoring told something other than the truth."""
    began = time.time()
    fleet = Fleet(count, overlay, monitoring, lifetime, parallel, log, form)
    problems: list[str] = []
    missing = sorted({c for f in FAULTS for c in f.classes} - fleet.monitoring.classes)
    if missing:
        problems.append(f"no alert rule of class {', '.join(missing)}")
    plan = assign_faults(fleet.hosts, [f for f in FAULTS if f.classes <= fleet.monitoring.classes])
    fleet.monitoring.host_files(fleet.hosts)  # the hosts' labels, as the run's host files give them
    expected = {(rule.name, host.url): Expected(fault, host, rule) for fault, host in plan
                for rule in (fleet.monitoring.rule_for(c, host) for c in fault.classes)}
    figures = fleet.figures
    figures["form"] = form.name
    figures["overlay"] = dict(dataclasses.asdict(overlay), factor=round(fleet.monitoring.factor(overlay), 2))
    figures["jobs"] = fleet.monitoring.jobs
    figures["faults"] = {f.name: h.name for f, h in plan}
    with fleet:
        watched = time.time()
        wait_for("an answer to every probe of every host", fleet.every_probe_answered,
                 60 + 4 * overlay.scrape_interval)
        # The monitoring's own jobs scraped too, and the rules evaluated
        # since: until then a job's absence is the start's, not a fault.
        wait_for("every scrape job scraped", fleet.every_job_scraped, 60 + 4 * overlay.scrape_interval)
        time.sleep(2 * overlay.scrape_interval)
        early = fleet.alerts("firing", "pending")
        if early:
            problems.append(f"alerts before any fault: {sorted(early)}")
        log("the fleet answers every probe; laying faults")
        problems += _faults_and_healing(fleet, plan, expected, figures, log)
        problems += _notified_once(fleet, expected, figures.pop("_healed", time.time()))
        problems += _restarts(fleet, figures, log)
        # Of the fleet's hosts; the stack's alerts about itself (a watchdog
        # that always fires, its own failures) are counted apart.
        stray = sorted({(a.labels.get("alertname", ""), a.labels.get("instance", ""), a.status)
                        for a in fleet.receiver.alerts() if _key(a) not in expected and _key(a)[1] in fleet.urls})
        if stray:
            problems.append(f"notifications no fault explains: {stray}")
        figures["stack_alerts_notified"] = sorted({a.labels.get("alertname", "") for a in fleet.receiver.alerts()
                                                   if _key(a)[1] not in fleet.urls})
        figures["probe_duration"] = _quantiles(fleet.samples("probe_duration_seconds", time.time() - watched))
        figures["probes_per_second"] = round(
            len(fleet.hosts) * len(fleet.monitoring.jobs) / overlay.scrape_interval, 1)
        figures["stack"] = fleet.stack_usage(time.time() - watched)
    figures["problems"] = problems
    figures["run_seconds"] = round(time.time() - began, 1)
    return figures


def _key(alert: Any) -> tuple[str, str]:
    return _key_of(alert.labels)


def _first(fleet: Fleet, status: str, since: float) -> dict[tuple[str, str], float]:
    """When each alert was first notified in that status since then."""
    first: dict[tuple[str, str], float] = {}
    for alert in fleet.receiver.alerts():
        if alert.status == status and alert.received >= since:
            first.setdefault(_key(alert), alert.received)
    return first


def _by_class(times: dict[tuple[str, str], float], expected: dict[tuple[str, str], Expected],
              since: dict[str, float]) -> dict[str, dict[str, float]]:
    per_class: dict[str, list[float]] = {}
    for key, when in times.items():
        if key in expected:
            e = expected[key]
            per_class.setdefault(f"{e.rule.cls} ({e.rule.severity})", []).append(when - since[e.host.name])
    return {c: _spread(v) for c, v in sorted(per_class.items())}


def _faults_and_healing(fleet: Fleet, plan: list[tuple[Fault, Host]], expected: dict[tuple[str, str], Expected],
                        figures: dict, log: Callable[[str], None]) -> list[str]:
    problems = []
    bound = fleet.monitoring.notification_bound(fleet.overlay)
    figures["notification_bound_seconds"] = round(bound, 1)
    laid = {}
    for fault, host in plan:
        host.tb.run(["/bin/sh", "-c", fault.apply, IMPOSTOR_SERVER], timeout=60)
        laid[host.name] = time.time()
    began = min(laid.values())
    try:
        wait_for("a notification of every fault", lambda: set(expected) <= set(_first(fleet, "firing", began)),
                 2 * bound + 30)
    except FleetError as e:
        problems.append(f"{e}: none for {sorted(set(expected) - set(_first(fleet, 'firing', began)))}")
    # As long again for anything that should not come.
    time.sleep(bound / 2)
    firing = fleet.alerts("firing")
    figures["firing_in_prometheus"] = len(firing)
    if firing != set(expected):
        problems.append(f"Prometheus fires {sorted(firing - set(expected))} that no fault explains, "
                        f"and not {sorted(set(expected) - firing)}")
    problems += _check_labels(fleet, expected)
    figures["fault_to_notification_seconds"] = _by_class(_first(fleet, "firing", began), expected, laid)
    log("notified: " + json.dumps(figures["fault_to_notification_seconds"]))

    if len(fleet.form.prometheus) > 1 or fleet.form.peers > 1:
        problems += _kill_one_of_each(fleet, expected, figures, log)
    healed = {}
    for fault, host in plan:
        host.tb.run(["/bin/sh", "-c", fault.heal], timeout=60)
        healed[host.name] = time.time()
    began = min(healed.values())
    figures["_healed"] = began
    try:
        wait_for("every alert to be resolved in a notification",
                 lambda: set(expected) <= set(_first(fleet, "resolved", began)), 2 * bound + 30)
    except FleetError as e:
        problems.append(f"{e}: unresolved {sorted(set(expected) - set(_first(fleet, 'resolved', began)))}")
    try:
        wait_for("Prometheus to hold no alert", lambda: not fleet.alerts("firing", "pending"), 2 * bound + 30)
    except FleetError as e:
        problems.append(str(e))
    figures["heal_to_resolved_seconds"] = _by_class(_first(fleet, "resolved", began), expected, healed)
    for host in fleet.hosts:
        status, _, body = host.tb.http("GET", "/health")
        if (status, body) != (200, common.HEALTHY):
            problems.append(f"{host.name} answers {status} {body!r} after healing")
    return problems


# How long, in scrape intervals, the first replica runs without its exporter
# before it is killed too: past the rules' window of three minutes at the
# CI pace, so that its rules have had time to resolve what it no longer sees
# and to raise TessarynHealthNotProbed, which they must not send as a
# resolution of a standing fault (docs/fleet.md, "The highly available
# form").
BLIND = 6


def _kill_one_of_each(fleet: Fleet, expected: dict[tuple[str, str], Expected], figures: dict,
                      log: Callable[[str], None]) -> list[str]:
    """While the faults stand, SIGKILL to the Alertmanager peer that sends
    the notifications (the first in the cluster's order) and, among
    replicas, to the first one's exporter and, BLIND scrapes later, to
    that Prometheus itself, the survivors left to carry on. After half as
    long as a notification may take, every fault must still fire in
    Prometheus; that none was notified again or resolved is judged with the
    rest of the run by _notified_once."""
    problems = []
    killed = {}
    began = time.time()
    if fleet.form.peers > 1:
        name = fleet.sending_peer()
        killed[name] = fleet.kill(name)
        time.sleep(2 * fleet.overlay.scrape_interval)
    if len(fleet.form.prometheus) > 1 and not fleet.form.partitioned:
        killed[fleet.name("blackbox", 0)] = fleet.kill(fleet.name("blackbox", 0))
        time.sleep(BLIND * fleet.overlay.scrape_interval)
        killed[fleet.name("prometheus", 0)] = fleet.kill(fleet.name("prometheus", 0))
    log(f"killed {killed}")
    time.sleep(fleet.monitoring.notification_bound(fleet.overlay) / 2)
    firing = fleet.alerts("firing")
    figures["killed"] = {"programs": killed, "firing_in_prometheus_after": len(firing),
                         "seconds": round(time.time() - began, 1)}
    if firing != set(expected):
        problems.append(f"after the kills, Prometheus fires {sorted(firing - set(expected))} that no fault "
                        f"explains, and not {sorted(set(expected) - firing)}")
    return problems


def _notified_once(fleet: Fleet, expected: dict[tuple[str, str], Expected], healed: float) -> list[str]:
    """No notification of a host's alerts sent twice (the same group with the
    same alerts in the same states: what peers that do not share their log
    send), no fault notified as several alerts (what replicas whose alerts'
    labels differ send), and no alert of a fault notified resolved before the
    healing."""
    problems = []
    seen: dict[tuple, float] = {}
    for received, receiver, payload in fleet.receiver.notifications():
        keys = [_key_of(a.get("labels", {})) for a in payload.get("alerts", [])]
        if not any(key[1] in fleet.urls for key in keys):
            continue
        several = sorted({key for key in keys if keys.count(key) > 1})
        if several:
            problems.append(f"notified as several alerts: {several}")
        alerts = frozenset((_key_of(a.get("labels", {})), a.get("status", "")) for a in payload.get("alerts", []))
        note = (receiver, payload.get("groupKey", ""), alerts)
        if note in seen:
            problems.append(f"notified twice, {received - seen[note]:.1f} s apart: {receiver} {sorted(alerts)}")
        seen.setdefault(note, received)
        early = sorted(key for key, status in alerts if status == "resolved" and key in expected and received < healed)
        if early:
            problems.append(f"resolved while the fault stood: {early}")
    return problems


def _key_of(labels: dict[str, str]) -> tuple[str, str]:
    return labels.get("alertname", ""), labels.get("instance", "")


def _check_labels(fleet: Fleet, expected: dict[tuple[str, str], Expected]) -> list[str]:
    """Each alert notified with the class and severity of the rule that must
    raise it, by the receiver the shipped routing gives those labels."""
    problems = set()
    for alert in fleet.receiver.alerts():
        e = expected.get(_key(alert))
        if e is None:
            continue
        got = (alert.labels.get("class"), alert.labels.get("severity"))
        if got != (e.rule.cls, e.rule.severity):
            problems.add(f"{_key(alert)} came with class and severity {got}, not "
                         f"{(e.rule.cls, e.rule.severity)}")
        receiver = route_receiver(fleet.monitoring, alert.labels)
        if receiver is not None and alert.receiver != receiver:
            problems.add(f"{_key(alert)} came from receiver {alert.receiver}, not {receiver}")
    return sorted(problems)


def route_receiver(monitoring: Monitoring, labels: dict[str, str]) -> str | None:
    """The receiver the shipped alertmanager.yml routes these labels to, as
    amtool tells (None without amtool)."""
    if not shutil.which("amtool"):
        return None
    result = subprocess.run(["amtool", "config", "routes", "test",
                             f"--config.file={os.path.join(monitoring.directory, 'alertmanager.yml')}",
                             *(f"{k}={v}" for k, v in sorted(labels.items()))],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            timeout=30, check=True)
    return result.stdout.decode().strip()


def _restarts(fleet: Fleet, figures: dict, log: Callable[[str], None]) -> list[str]:
    """The daemons restarted twice over, and what that costs must fire
    nothing: by systemctl restart, one host after another as the package's
    upgrade does, then each ended by SIGTERM and started again by its unit.
    Each part is judged on the time from its start to the next's (the last,
    once a notification of what it cost would have come)."""
    parts = [("rolling_restart", *_rolling_restart(fleet))]
    restart_sec = unit_restart_seconds(fleet.unit_text)
    if 2 * restart_sec < fleet.overlay.scrape_interval:
        parts.append(("killed_daemons", *_killed_daemons(fleet)))
    else:
        # Without a listener for RestartSec, a daemon could miss two probes
        # in a row at this pace, which it cannot at the shipped one.
        figures["killed_daemons"] = (f"not run: RestartSec={restart_sec:g}s is not under half "
                                     f"the {fleet.overlay.scrape_interval:g} s scrape interval")
    time.sleep(fleet.monitoring.notification_bound(fleet.overlay))
    problems = []
    for i, (name, began, ended, seconds) in enumerate(parts):
        until = parts[i + 1][1] if i + 1 < len(parts) else time.time()
        window = duration(until - began)
        fired = [r for r in fleet.query(f'max_over_time(ALERTS{{alertstate="firing"}}[{window}])', at=until)
                 if r["metric"].get("instance") in fleet.urls]
        pending = [r for r in fleet.query(f'max_over_time(ALERTS{{alertstate="pending"}}[{window}])', at=until)
                   if r["metric"].get("instance") in fleet.urls]
        notes = [a for a in fleet.receiver.alerts() if began <= a.received < until and _key(a)[1] in fleet.urls]
        settled = min(until, ended + 2 * fleet.overlay.scrape_interval)
        codes = fleet.samples("probe_http_status_code", settled - began, at=settled)
        figures[name] = {
            "hosts": len(fleet.hosts), "seconds": round(ended - began, 1),
            "restart_to_answer_seconds": {k: round(v, 2) for k, v in _spread(seconds).items() if k != "n"},
            "probes": len(codes), "unanswered_probes": sum(1 for c in codes if c == 0),
            "alerts_pending": len(pending), "alerts_fired": len(fired), "notifications": len(notes),
        }
        log(f"{name}: " + json.dumps(figures[name]))
        if fired or notes:
            problems.append(f"{name} fired {[r['metric'] for r in fired]} "
                            f"and sent {[(a.status, a.labels) for a in notes]}")
    return problems


def _rolling_restart(fleet: Fleet) -> tuple[float, float, list[float]]:
    """systemctl restart of the daemon on one host after another, each once
    the one before answers again. Returns when it began and ended, and each
    host's seconds from the restart to an answer."""
    began = time.time()
    seconds = []
    for host in fleet.hosts:
        t = time.monotonic()
        host.tb.systemctl("restart", UNIT)
        host.tb.wait_port(common.PORT, timeout=30)
        seconds.append(time.monotonic() - t)
    return began, time.time(), seconds


KILL_WAVES = 16


def unit_restart_seconds(unit_text: str) -> float:
    """The unit's RestartSec= (systemd's default 100 ms when unset)."""
    found = re.findall(r"^RestartSec=\s*(\S+)\s*$", unit_text, re.MULTILINE)
    if not found:
        return 0.1
    value = found[-1]
    return float(value) if re.fullmatch(r"[0-9.]+", value) else parse_duration(value)


def _killed_daemons(fleet: Fleet) -> tuple[float, float, list[float]]:
    """Every daemon ended by SIGTERM (systemctl kill), the fleet in 16 waves
    of hosts at once; the unit starts each again by itself. Returns as
    _rolling_restart does (a wave's hosts are waited for one after another,
    so a time is at least that of the host before it)."""
    began = time.time()
    seconds = []
    size = -(-len(fleet.hosts) // KILL_WAVES)
    for start in range(0, len(fleet.hosts), size):
        wave = fleet.hosts[start:start + size]
        restarts = {h.name: h.tb.unit_properties(UNIT, "NRestarts")["NRestarts"] for h in wave}
        t = time.monotonic()
        for host in wave:
            host.tb.systemctl("kill", "--signal=SIGTERM", UNIT)
        for host in wave:
            wait_for(f"{host.name}'s unit to start the daemon again",
                     lambda: host.tb.unit_properties(UNIT, "NRestarts")["NRestarts"] != restarts[host.name],
                     30, interval=0.05)
            host.tb.wait_port(common.PORT, timeout=30)
            seconds.append(time.monotonic() - t)
    return began, time.time(), seconds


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
    parser.add_argument("--form", choices=sorted(FORMS), default="single",
                        help="the stack as monitoring/ has it: one of each, two replicas (ha) or two shards")
    parser.add_argument("--lifetime", type=int, default=1800, help="hard bound on every bed's life, seconds")
    parser.add_argument("--json", help="write the figures here too")
    parser.add_argument("--raise-inotify", type=int, default=4096, metavar="N",
                        help="raise root's inotify instance limit to N for the run when the fleet would take "
                        "more than half of it, and put it back after (0: never)")
    args = parser.parse_args(argv)
    # Under timeout(1), whose TERM comes first: tear down and put the limit
    # back as on any other ending.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    testbed.skip_unless_possible()
    missing = missing_tools()
    if missing:
        print("SKIP: the fleet cannot run here: missing " + ", ".join(missing), file=sys.stderr)
        return 77
    needed, used, limit = inotify_room(args.hosts)
    restore = None
    # The limit is shared with every root process, other beds started
    # during the run included: a fleet takes at most half of it.
    if needed + used > limit // 2:
        if not args.raise_inotify or args.raise_inotify // 2 < needed + used:
            print(f"the fleet needs {needed} of root's inotify instances, {used} of {limit} are in use",
                  file=sys.stderr)
            return 1
        restore = limit
        with open(INOTIFY_LIMIT, "w") as f:
            f.write(str(args.raise_inotify))
        print(f"fs.inotify.max_user_instances {limit} -> {args.raise_inotify} for the run", file=sys.stderr)
    try:
        figures = run(args.hosts, CI_OVERLAY if args.ci else HAND_OVERLAY, parallel=args.parallel,
                      lifetime=args.lifetime, log=lambda s: print(s, file=sys.stderr, flush=True),
                      form=FORMS[args.form])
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
