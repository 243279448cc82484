"""Follows the README's "Monitoring a fleet" literally on this Debian 12
machine's own prometheus, prometheus-blackbox-exporter and
prometheus-alertmanager, through Debian's units, in a test bed (systemd as
PID 1 over an overlay of the live root, so every edit of /etc lands in the
bed's copy). Not part of ctest: it takes about five minutes, most of it
waiting for a page.

The bed's own business, which the README does not ask of an operator: the
example hosts' names in the bed's /etc/hosts (the fleet's hosts on
127.0.0.2, where nothing listens, so that they page; the receivers on
127.0.0.1, where a stand-in webhook writes what it is sent; the three
Alertmanager peers on 192.0.2.11-13 on the bed's loopback), and the
second and third Alertmanager peers and replica b run by hand beside
Debian's units.

Run as root from the repository root:
    scripts/kit-python tests/monitoring/readme_walk.py
"""

import json
import os
import sys
import time

from testkit import testbed
from testkit.common import REPO

EXAMPLES = "/usr/share/doc/tessaryn-health/examples"
README = open(os.path.join(REPO, "README.md")).read()

HOSTS = """
127.0.0.1 localhost
127.0.0.2 storage7.example.net storage8.example.net storage9.example.net
127.0.0.2 mgmt1.example.net mgmt2.example.net mgmt3.example.net
127.0.0.1 pager.example.net tickets.example.net deadman.example.net
192.0.2.11 alertmanager-1.example.net
192.0.2.12 alertmanager-2.example.net
192.0.2.13 alertmanager-3.example.net
"""

RECEIVER = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open("/run/received", "ab") as f:
            f.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(200); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", 9095), H).serve_forever()
"""

results = []
START = time.monotonic()


def stamp():
    return f"[{time.monotonic() - START:5.0f} s]"


def step(bed, command, cwd="/", expect=0, quoted=True, timeout=60):
    """Runs one of the README's commands as it is written; quoted: whether
    the README holds the command verbatim (a check of this walk itself)."""
    if quoted and command not in README:
        raise SystemExit(f"not in the README as written: {command!r}")
    done = bed.run(["/bin/bash", "-c", f"cd {cwd} && {command}"], check=False, timeout=timeout)
    out = (done.stdout + done.stderr).decode(errors="replace").strip()
    ok = done.returncode == expect
    results.append((command, done.returncode, ok, out))
    print(f"{stamp()} {'ok ' if ok else 'BAD'} rc={done.returncode} $ {command}\n    " +
          "\n    ".join(out.splitlines()[-8:]), flush=True)
    return done


def check(what, ok, detail=""):
    results.append((what, None, ok, detail))
    print(f"{stamp()} {'ok ' if ok else 'BAD'} {what} {detail}", flush=True)
    return ok


def sh(bed, command, timeout=60):
    return bed.run(["/bin/bash", "-c", command], timeout=timeout).stdout.decode()


def wait_for(bed, command, deadline_s, what):
    end = time.monotonic() + deadline_s
    while True:
        done = bed.run(["/bin/bash", "-c", command], check=False)
        if done.returncode == 0:
            return check(what, True, done.stdout.decode().strip()[:300])
        if time.monotonic() >= end:
            last = (done.stdout + done.stderr).decode(errors="replace").strip()[-600:]
            return check(what, False, f"not within {deadline_s} s; last: {last}")
        time.sleep(5)


def install_examples(bed):
    """What the package's dh_installexamples lays down (debhelper 13 leaves
    examples/ uncompressed)."""
    listed = open(os.path.join(REPO, "debian/tessaryn-health.examples")).read().split()
    cmds = [f"mkdir -p {EXAMPLES}"] + [f"cp -r {os.path.join(REPO, p)} {EXAMPLES}/" for p in listed]
    sh(bed, " && ".join(cmds))


def single(bed):
    if 'ARGS="--cluster.listen-address="' not in README:
        raise SystemExit("the README no longer turns the single Alertmanager's cluster off")
    print("== the single stack", flush=True)
    # What apt install leaves: the three services running with Debian's files.
    sh(bed, "systemctl start prometheus prometheus-blackbox-exporter prometheus-alertmanager")
    wait_for(bed, "curl -sf http://127.0.0.1:9090/-/ready && curl -sf http://127.0.0.1:9093/-/ready"
             " && curl -sf http://127.0.0.1:9115/metrics >/dev/null", 60, "Debian's three units run")
    ex = EXAMPLES
    step(bed, "cd /usr/share/doc/tessaryn-health/examples")
    step(bed, "echo >> /etc/prometheus/blackbox.yml", cwd=ex)
    step(bed, "sed '1,/^modules:$/d' blackbox.yml >> /etc/prometheus/blackbox.yml", cwd=ex)
    step(bed, "mkdir -p /etc/prometheus/rules /etc/prometheus/targets", cwd=ex)
    step(bed, "cp rules/tessaryn-health.rules.yml rules/tessaryn-health.test.yml /etc/prometheus/rules/", cwd=ex)
    step(bed, "cp targets/*.yml /etc/prometheus/targets/", cwd=ex)
    for command in PROMETHEUS_YML_STEPS:
        step(bed, command, cwd=ex, quoted=command == PROMETHEUS_YML_STEPS[0] or command in README)
    step(bed, "promtool check config /etc/prometheus/prometheus.yml")
    step(bed, "promtool test rules /etc/prometheus/rules/tessaryn-health.test.yml", timeout=120)
    step(bed, "amtool check-config /etc/prometheus/alertmanager.yml")
    step(bed, "prometheus-blackbox-exporter --config.check --config.file=/etc/prometheus/blackbox.yml")
    step(bed, "systemctl reload prometheus prometheus-alertmanager prometheus-blackbox-exporter")
    time.sleep(3)
    cfg = sh(bed, "curl -s http://127.0.0.1:9115/config")
    check("the exporter holds the six modules after the reload",
          all(f"tessaryn_health{m}:" in cfg for m in ("", "_units", "_pressure", "_pool", "_shortage", "_other")))
    rules = json.loads(sh(bed, "curl -s http://127.0.0.1:9090/api/v1/rules"))
    groups = [g["name"] for g in rules["data"]["groups"]]
    check("Prometheus loaded the rule groups", len(groups) >= 2, str(groups))
    ams = sh(bed, "curl -s http://127.0.0.1:9093/api/v2/status")
    check("Alertmanager loaded the shipped route", "fleet-pager" in ams)
    check("Alertmanager runs without a cluster", '"status":"disabled"' in ams)
    wait_for(bed, "curl -s 'http://127.0.0.1:9090/api/v1/targets?state=active' | python3 -c "
             "'import json,sys; t=json.load(sys.stdin)[\"data\"][\"activeTargets\"]; "
             "jobs={x[\"labels\"][\"job\"] for x in t if x[\"health\"]==\"up\"}; print(sorted(jobs)); "
             "sys.exit(0 if {\"blackbox-exporter\",\"prometheus\",\"alertmanager\",\"tessaryn-health\"} <= jobs else 1)'",
             90, "every job scrapes (the probes themselves fail: nothing answers for the hosts)")
    wait_for(bed, "grep -a TessarynHealthUnreachable /run/received | grep -a '/alerts' | grep -a firing", 240,
             "TessarynHealthUnreachable paged at the pager's webhook")
    wait_for(bed, "grep -a /ping /run/received | grep -a Watchdog", 60, "the Watchdog reached the dead man's switch")
    # The table's silence for a host not yet handed out, with its URL for
    # the README's URL (Debian's amtool asks localhost:9093 by default).
    silence = "amtool silence add -d 720h -c 'not handed out' alertname=TessarynNotProvisioned instance="
    if silence + "URL" not in README:
        raise SystemExit("the README's silence is not as this walk has it")
    step(bed, silence + "http://storage9.example.net:9199/health", quoted=False)
    check("the silence stands", "storage9" in sh(bed, "amtool silence query"))
    check("no page for a job of Debian's sample (node) or the monitoring itself",
          not any(n in sh(bed, "cat /run/received") for n in ("TessarynMonitoringJobAbsent", "TargetDown")))


# The README's step that puts the shipped prometheus.yml and
# alertmanager.yml in place.
PROMETHEUS_YML_STEPS = [
    "cp prometheus.yml alertmanager.yml /etc/prometheus/",
    # The README's edit of /etc/default/prometheus-alertmanager, then its restart.
    """sed -i 's/^ARGS=.*/ARGS="--cluster.listen-address="/' /etc/default/prometheus-alertmanager""",
    "systemctl restart prometheus-alertmanager",
]


def ha(bed):
    print("== the highly available form", flush=True)
    step(bed, "mkdir -p /etc/prometheus/ha")
    step(bed, "cp /usr/share/doc/tessaryn-health/examples/ha/prometheus.yml /etc/prometheus/ha/")
    args = 'ARGS="--config.file=/etc/prometheus/ha/prometheus.yml --enable-feature=expand-external-labels"'
    for line in (args, "TESSARYN_REPLICA=a"):
        if line not in README:
            raise SystemExit(f"not in the README: {line}")
    sh(bed, f"cat > /etc/default/prometheus <<'EOF'\n{args}\nTESSARYN_REPLICA=a\nEOF")
    step(bed, "promtool check config /etc/prometheus/ha/prometheus.yml")
    step(bed, "systemctl restart prometheus")
    wait_for(bed, "curl -sf http://127.0.0.1:9090/-/ready", 60, "replica a runs through Debian's unit")
    pid = sh(bed, "systemctl show -p MainPID --value prometheus").strip()
    env = sh(bed, f"tr '\\0' '\\n' < /proc/{pid}/environ")
    check("TESSARYN_REPLICA reaches the process through EnvironmentFile=", "TESSARYN_REPLICA=a" in env)
    cfg = sh(bed, "curl -s http://127.0.0.1:9090/api/v1/status/config")
    check("the external label is expanded to replica: a", "replica: a" in cfg,
          [line for line in json.loads(cfg)["data"]["yaml"].splitlines() if "replica" in line][0].strip())
    flags = sh(bed, "curl -s http://127.0.0.1:9090/api/v1/status/flags")
    check("the process runs the ha file", "/etc/prometheus/ha/prometheus.yml" in flags)

    am_args = ('ARGS="--cluster.listen-address=192.0.2.11:9094 --cluster.peer=alertmanager-2.example.net:9094 '
               '--cluster.peer=alertmanager-3.example.net:9094"')
    if am_args not in README:
        raise SystemExit("the Alertmanager ARGS are not in the README as written")
    sh(bed, f"cat > /etc/default/prometheus-alertmanager <<'EOF'\n{am_args}\nEOF")
    step(bed, "systemctl restart prometheus-alertmanager")
    wait_for(bed, "curl -sf http://127.0.0.1:9093/-/ready", 60, "peer 1 runs through Debian's unit")
    # Peers 2 and 3 by hand on their own addresses, with their web ports
    # elsewhere (peer 1 takes *:9093 as Debian's unit has it), so that in
    # the bed every alertmanager-N.example.net:9093 reaches peer 1: which
    # peers take the replicas' alerts is not seen here (docs/fleet.md's run
    # has the cluster on hosts of its own).
    for n, port in ((2, 9193), (3, 9293)):
        sh(bed, f"mkdir -p /var/tmp/am{n} && systemd-run --unit=am{n} -p StandardOutput=file:/var/tmp/am{n}.log "
                f"prometheus-alertmanager "
                f"--config.file=/etc/prometheus/alertmanager.yml --storage.path=/var/tmp/am{n} "
                f"--web.listen-address=127.0.0.1:{port} --cluster.listen-address=192.0.2.1{n}:9094 "
                f"--cluster.peer=alertmanager-1.example.net:9094")
    wait_for(bed, "amtool cluster show --alertmanager.url=http://alertmanager-1.example.net:9093 "
                  "| grep -c '^ *Name\\|^ *[0-9A-Z]\\{26\\}' ; "
                  "curl -s http://127.0.0.1:9093/api/v2/status | python3 -c "
                  "'import json,sys; p=json.load(sys.stdin)[\"cluster\"][\"peers\"]; print(len(p)); sys.exit(len(p)!=3)'",
             60, "the cluster holds three peers")
    done = step(bed, "amtool cluster show -o extended --alertmanager.url=http://alertmanager-1.example.net:9093")
    check("amtool cluster show -o extended lists three peers", done.stdout.decode().count("192.0.2.1") == 3)
    done = step(bed, "curl -s http://localhost:9090/api/v1/alertmanagers")
    active = json.loads(done.stdout)["data"]["activeAlertmanagers"]
    check("replica a lists three active Alertmanagers", len(active) == 3, str([a["url"] for a in active]))
    # Replica b by hand, as Debian's unit would run it with TESSARYN_REPLICA=b.
    sh(bed, "mkdir -p /var/tmp/b && chown prometheus /var/tmp/b && systemd-run --unit=replica-b "
            "-p User=prometheus -p Environment=TESSARYN_REPLICA=b -p StandardOutput=file:/var/tmp/b.log "
            "prometheus --config.file=/etc/prometheus/ha/prometheus.yml --enable-feature=expand-external-labels "
            "--storage.tsdb.path=/var/tmp/b --web.listen-address=127.0.0.1:9190")
    wait_for(bed, "curl -s http://127.0.0.1:9190/api/v1/status/config | grep -q 'replica: b'", 60,
             "replica b runs with replica: b")
    wait_for(bed, "curl -s http://127.0.0.1:9093/api/v2/alerts | python3 -c "
                  "'import json,sys; a=[x for x in json.load(sys.stdin) if x[\"labels\"][\"alertname\"]"
                  "==\"TessarynHealthUnreachable\"]; print(len(a), sorted({k for x in a for k in x[\"labels\"]})); "
                  "sys.exit(not a or any(\"replica\" in x[\"labels\"] for x in a))'",
             240, "the replicas' alerts reach the cluster without the replica label")
    flags = sh(bed, "curl -s http://127.0.0.1:9190/api/v1/status/flags")
    check("replica b was run by hand", "9190" in flags)


def sharded(bed):
    print("== past one Prometheus: shard 0", flush=True)
    step(bed, "mkdir -p /etc/prometheus/sharded")
    step(bed, "cp /usr/share/doc/tessaryn-health/examples/sharded/prometheus-0.yml /etc/prometheus/sharded/")
    args = 'ARGS="--config.file=/etc/prometheus/sharded/prometheus-0.yml"'
    if args not in README:
        raise SystemExit(f"not in the README: {args}")
    sh(bed, f"cat > /etc/default/prometheus <<'EOF'\n{args}\nEOF")
    step(bed, "promtool check config /etc/prometheus/sharded/prometheus-0.yml", quoted=False)
    step(bed, "systemctl restart prometheus")
    hosts = int(sh(bed, "cat /etc/prometheus/targets/*.yml | grep -c 'example.net$'"))
    # Its targets, not count(up): the replica's series of all five hosts
    # stay in the same data for the 5 min lookback after the restart.
    wait_for(bed, "curl -s http://127.0.0.1:9090/api/v1/targets?state=active | python3 -c "
                  "'import json,sys; t=json.load(sys.stdin)[\"data\"][\"activeTargets\"]; "
                  "n=len([x for x in t if x[\"labels\"][\"job\"]==\"tessaryn-health\"]); "
                  f"print(n, \"of {hosts}\"); sys.exit(not 0 < n < {hosts})'",
             90, "shard 0 probes some of the hosts, not all")


def main():
    testbed.skip_unless_possible()
    with testbed.Testbed(lifetime=900) as bed:
        sh(bed, f"cat > /etc/hosts <<'EOF'{HOSTS}EOF")
        # Alertmanager's gossip (on by default) wants a private address to
        # advertise, as a real host has: the bed has only loopback.
        sh(bed, "ip addr add 10.254.0.1/32 dev lo; for n in 11 12 13; do ip addr add 192.0.2.$n/32 dev lo; done")
        # Debian's prometheus.service cannot write to the bed's console (a
        # pty; status 209/STDOUT): its output goes to a file instead.
        sh(bed, "mkdir -p /run/systemd/system/prometheus.service.d && printf '[Service]\\nStandardOutput="
                "append:/run/prometheus.log\\nStandardError=inherit\\n' >/run/systemd/system/prometheus.service.d/"
                "bed.conf && systemctl daemon-reload")
        install_examples(bed)
        sh(bed, f"cat > /run/receiver.py <<'EOF'{RECEIVER}EOF\n"
                "systemd-run --unit=receiver /usr/bin/python3 /run/receiver.py")
        try:
            single(bed)
            ha(bed)
            sharded(bed)
        finally:
            print("--- the bed's console, last lines\n" + "\n".join(bed.console_log().splitlines()[-25:]))
    bad = [r for r in results if not r[2]]
    print(f"\n{len(results) - len(bad)} of {len(results)} steps as written")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
