"""The rule tests of monitoring/rules/tessaryn-health.test.yml, written from
the table of hosts below and the modules' table in answers.py.

    scripts/kit-python tests/monitoring/rule_tests.py --write   # writes the file
    scripts/kit-python tests/monitoring/rule_tests.py           # fails if it is stale

promtool test rules runs the file (ctest: lint.monitoring.promtool-test-rules);
this script keeps it in step with the tables.
"""

import os
import sys

import yaml

from answers import JOBS, MODULES, cells
from testkit.common import REPO

RULES_DIR = os.path.join(REPO, "monitoring", "rules")
RULES = os.path.join(RULES_DIR, "tessaryn-health.rules.yml")
TEST_FILE = os.path.join(RULES_DIR, "tessaryn-health.test.yml")

INTERVAL = 30  # seconds between probes, as prometheus.yml scrapes
SAMPLES = 40   # twenty minutes of probes
FAULT = 4      # the probe at 2 minutes is the first to meet a fault

# A host's probes: runs of (kind of answer, number of probes), the last run
# lasting to the end. "unprobed": the exporter does not answer the scrape.
# Then the alerts expected: (alert, severity, first evaluation it fires at,
# last one, or None for to the end), in seconds.
HOSTS = [
    ("healthy", "storage", True, [("healthy", None)], []),
    ("unit-down", "management", True, [("healthy", FAULT), ("unit_down", None)],
     [("TessarynServicesNotRunning", "critical", 150, None)]),
    ("bus-down", "management", True, [("healthy", FAULT), ("services_unchecked", None)],
     [("TessarynServicesNotRunning", "critical", 150, None)]),
    ("io-stall", "storage", True, [("healthy", FAULT), ("io_stall", None)],
     [("TessarynIoPressureHigh", "critical", 150, None)]),
    ("pool-missing", "storage", True, [("healthy", FAULT), ("pool_not_mounted", None)],
     [("TessarynStoragePoolFaulty", "critical", 150, None)]),
    ("pool-read-only", "storage", True, [("healthy", FAULT), ("pool_read_only", None)],
     [("TessarynStoragePoolFaulty", "critical", 150, None)]),
    ("pool-bare", "storage", True, [("healthy", FAULT), ("pool_wrong_local", None)],
     [("TessarynStoragePoolFaulty", "critical", 150, None)]),
    ("short", "storage", True, [("healthy", FAULT), ("host_unchecked", None)],
     [("TessarynHostUnchecked", "critical", 150, None)]),
    ("worker-failed", "storage", True, [("healthy", FAULT), ("unexplained", None)],
     [("TessarynHostUnhealthy", "critical", 150, None)]),
    ("unit-and-pool", "storage", True,
     [("healthy", FAULT), ("unit_down_and_pool_read_only", None)],
     [("TessarynServicesNotRunning", "critical", 150, None),
      ("TessarynStoragePoolFaulty", "critical", 150, None)]),
    # Handed out, and lost its server_id: a page.
    ("lost-id", "storage", True, [("healthy", FAULT), ("not_provisioned", None)],
     [("TessarynNotProvisioned", "critical", 150, None)]),
    # Not yet handed out: a warning, ten minutes after the rule first held
    # (at 30 s, the second probe).
    ("blank", "storage", False, [("not_provisioned", None)],
     [("TessarynNotProvisioned", "warning", 630, None)]),
    ("down", "storage", True, [("healthy", FAULT), ("no_answer", None)],
     [("TessarynHealthUnreachable", "critical", 150, None)]),
    ("port-taken", "management", True, [("healthy", FAULT), ("foreign", None)],
     [("TessarynHealthUnreachable", "critical", 150, None)]),
    # One probe lost while the daemon restarts: nothing.
    ("restarted", "storage", True, [("healthy", 7), ("no_answer", 1), ("healthy", None)], []),
    # A unit down at every other probe: it fires at the second, and keeps
    # firing.
    ("flapping", "management", True,
     [("healthy", FAULT)] + [("unit_down", 1), ("healthy", 1)] * 18,
     [("TessarynServicesNotRunning", "critical", 180, None)]),
    # Down from 2 to 5 minutes: it fires, and is resolved within three
    # minutes of the last probe that found it.
    ("healed", "management", True,
     [("healthy", FAULT), ("unit_down", 6), ("healthy", None)],
     [("TessarynServicesNotRunning", "critical", 150, 390)]),
    ("unprobed", "storage", True, [("healthy", FAULT), ("unprobed", None)],
     [("TessarynHealthNotProbed", "critical", 150, None)]),
]

EVALUATIONS = [90, 120, 150, 180, 210, 300, 390, 480, 600, 660]

ALERTS = ["TessarynHealthUnreachable", "TessarynServicesNotRunning", "TessarynIoPressureHigh",
          "TessarynStoragePoolFaulty", "TessarynHostUnchecked", "TessarynHostUnhealthy",
          "TessarynNotProvisioned", "TessarynHealthNotProbed"]


def timeline(runs):
    kinds = []
    for kind, count in runs:
        kinds += [kind] * (SAMPLES - len(kinds) if count is None else count)
    assert len(kinds) == SAMPLES, runs
    return kinds


def values(samples):
    """promtool's notation: "1x3" is four samples of 1, "_" one missing."""
    parts, i = [], 0
    while i < len(samples):
        j = i
        while j < len(samples) and samples[j] == samples[i]:
            j += 1
        if samples[i] is None:
            parts += ["_"] * (j - i)
        else:
            parts.append(str(samples[i]) if j - i == 1 else "%d x%d" % (samples[i], j - i - 1))
        i = j
    return " ".join(parts).replace(" x", "x")


def instance(name):
    return "http://%s.example.net:9199/health" % name


def host_labels(name, role, provisioned):
    labels = {"instance": instance(name), "role": role}
    if provisioned:
        labels["provisioned"] = "yes"
    return labels


def selector(metric, labels):
    return "%s{%s}" % (metric, ",".join('%s="%s"' % item for item in labels.items()))


def rule_annotations():
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    found = {}
    for group in groups:
        for rule in group["rules"]:
            key = (rule["alert"], rule["labels"]["severity"])
            found[key] = (rule["labels"], rule["annotations"])
    return found


def test_file():
    rules = rule_annotations()
    out = ["# promtool test rules for tessaryn-health.rules.yml: a fleet of hosts, each",
           "# probed every %d s by the six modules of blackbox.yml, with the alerts" % INTERVAL,
           "# expected of each. Written by tests/monitoring/rule_tests.py from its table",
           "# of hosts; change the table and run it with --write, not this file.",
           "#",
           "# Hosts (a fault from the probe at 2 minutes on):"]
    for name, role, provisioned, runs, expected in HOSTS:
        fires = ", ".join("%s (%s)" % (alert, severity) for alert, severity, _, _ in expected)
        out.append("#   %-14s %s" % (name, fires or "no alert"))
    out += ["", "rule_files:", "  - tessaryn-health.rules.yml", "",
            "evaluation_interval: %ds" % INTERVAL, "", "tests:",
            "  - interval: %ds" % INTERVAL, "    input_series:"]
    for name, role, provisioned, runs, expected in HOSTS:
        kinds = timeline(runs)
        out.append("      # %s: %s" % (name, ", then ".join(
            "%s%s" % (kind, "" if count is None else " x%d" % count) for kind, count in runs[:6])
            + (", ..." if len(runs) > 6 else "")))
        labels = host_labels(name, role, provisioned)
        for module in MODULES:
            job = {"job": JOBS[module]}
            job.update(labels)
            up = [0 if kind == "unprobed" else 1 for kind in kinds]
            success = [None if kind == "unprobed" else cells(kind)[module][0] for kind in kinds]
            regex = [None if kind == "unprobed" else cells(kind)[module][1] for kind in kinds]
            for metric, samples in (("up", up), ("probe_success", success),
                                    ("probe_failed_due_to_regex", regex)):
                out.append("      - series: '%s'" % selector(metric, job))
                out.append("        values: '%s'" % values(samples))
    out.append("    alert_rule_test:")
    anchors = set()
    for at in EVALUATIONS:
        for alert in ALERTS:
            out.append("      - eval_time: %dm%ds" % divmod(at, 60) if at % 60 else
                       "      - eval_time: %dm" % (at // 60))
            out.append("        alertname: %s" % alert)
            firing = []
            for name, role, provisioned, runs, expected in HOSTS:
                for name_, severity, first, last in expected:
                    if name_ == alert and first <= at and (last is None or at <= last):
                        firing.append((name, role, provisioned, severity))
            if not firing:
                out.append("        exp_alerts: []")
                continue
            out.append("        exp_alerts:")
            for name, role, provisioned, severity in firing:
                rule_labels, annotations = rules[(alert, severity)]
                labels = host_labels(name, role, provisioned)
                labels["job"] = "tessaryn-health"
                labels.update(rule_labels)
                anchor = "%s-%s" % (alert, severity)
                out.append("          - exp_labels: {%s}" % ", ".join(
                    "%s: %s" % (k, yaml.safe_dump(v, default_flow_style=True).strip()
                                .removesuffix("...").strip())
                    for k, v in sorted(labels.items())))
                if anchor in anchors:
                    out.append("            exp_annotations: *%s" % anchor)
                else:
                    anchors.add(anchor)
                    out.append("            exp_annotations: &%s" % anchor)
                    for key, text in sorted(annotations.items()):
                        out.append("              %s: %s" % (key, yaml.safe_dump(
                            text, default_style='"', width=1 << 20).strip()))
    return "\n".join(out) + "\n"


def main():
    text = test_file()
    if sys.argv[1:] == ["--write"]:
        with open(TEST_FILE, "w") as f:
            f.write(text)
        return 0
    with open(TEST_FILE) as f:
        if f.read() != text:
            print("%s is not what %s writes from its tables: run it with --write"
                  % (os.path.relpath(TEST_FILE, REPO), os.path.relpath(__file__, REPO)))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
