"""The rule tests of monitoring/rules/tessaryn-health.test.yml, written from
the table of hosts below and the modules' table in answers.py.

    scripts/kit-python tests/monitoring/rule_tests.py --write   # writes the file
    scripts/kit-python tests/monitoring/rule_tests.py           # fails if it is stale

promtool test rules runs the file (ctest: lint.monitoring.promtool-test-rules);
this script keeps it in step with the tables.
"""

import os
import re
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

# Kinds of a host's probe in which some jobs' probes are not made (the
# scrape of the exporter fails, up 0): the exporter down, or one module
# missing: {kind: (the modules whose probes are not made, the answer the
# others meet)}. "removed": the host is taken out of the host files, and its
# series end.
UNPROBED = {"unprobed": (set(MODULES), None),
            "units_unprobed": ({"tessaryn_health_units"}, "unit_down")}
ALL_JOBS = tuple(JOBS[m] for m in MODULES)



def faulty(name, role, kind, alert):
    """A host handed out with a fault of that kind from 2 minutes on: its
    alert fires at the second probe that meets it, and stays."""
    return (name, role, True, [("healthy", FAULT), (kind, None)], [(alert, "critical", 150, None)])


def held(name, role, kind, alert, healed=False):
    """A host handed out with a fault of that kind from 2 minutes on, whose
    probes are not made for five minutes from 4 (the exporter down), and
    then meet the fault again, or a healthy host. Its alert fires at the
    second probe and holds: to the end, or, healed, until three minutes of
    probes are in again."""
    return (name, role, True,
            [("healthy", FAULT), (kind, 4), ("unprobed", 10), ("healthy" if healed else kind, None)],
            [(alert, "critical", 150, 690 if healed else None),
             ("TessarynHealthNotProbed", "critical", 270, 660, ALL_JOBS)])


# A host's probes: runs of (kind of answer, number of probes), the last run
# lasting to the end. Then the alerts expected: (alert, severity, first
# evaluation it fires at, last one, or None for to the end), in seconds;
# TessarynHealthNotProbed, one alert per job, names the jobs last.
HOSTS = [
    ("healthy", "storage", True, [("healthy", None)], []),
    faulty("unit-down", "management", "unit_down", "TessarynServicesNotRunning"),
    faulty("bus-down", "management", "services_unchecked", "TessarynServicesNotRunning"),
    faulty("io-stall", "storage", "io_stall", "TessarynIoPressureHigh"),
    faulty("pool-missing", "storage", "pool_not_mounted", "TessarynStoragePoolFaulty"),
    faulty("pool-read-only", "storage", "pool_read_only", "TessarynStoragePoolFaulty"),
    faulty("pool-bare", "storage", "pool_wrong_local", "TessarynStoragePoolFaulty"),
    faulty("short", "storage", "host_unchecked", "TessarynHostUnchecked"),
    faulty("check-failed", "storage", "check_failed", "TessarynHostUnchecked"),
    ("unit-and-pool", "storage", True,
     [("healthy", FAULT), ("unit_down_and_pool_read_only", None)],
     [("TessarynServicesNotRunning", "critical", 150, None),
      ("TessarynStoragePoolFaulty", "critical", 150, None)]),
    # Handed out, and lost its server_id: a page.
    faulty("lost-id", "storage", "not_provisioned", "TessarynNotProvisioned"),
    # Not yet handed out: a warning, ten minutes after the rule first held
    # (at 30 s, the second probe).
    ("blank", "storage", False, [("not_provisioned", None)],
     [("TessarynNotProvisioned", "warning", 630, None)]),
    faulty("down", "storage", "no_answer", "TessarynHealthUnreachable"),
    # Answers that are not the daemon's: never a class, nor Not provisioned.
    faulty("port-taken", "management", "foreign_200", "TessarynHealthForeignAnswer"),
    faulty("empty-200", "storage", "foreign_200_empty", "TessarynHealthForeignAnswer"),
    faulty("wrong-path", "storage", "not_found", "TessarynHealthForeignAnswer"),
    faulty("proxy-503", "management", "unavailable", "TessarynHealthForeignAnswer"),
    faulty("other-500", "storage", "foreign_500", "TessarynHealthForeignAnswer"),
    faulty("unit-in-html", "storage", "finding_and_foreign", "TessarynHealthForeignAnswer"),
    # Lost its server_id, then another program took the port: the page
    # ends with the first foreign answer, and the foreign one fires.
    ("lost-then-taken", "storage", True,
     [("healthy", FAULT), ("not_provisioned", 6), ("foreign_200", None)],
     [("TessarynNotProvisioned", "critical", 150, 270),
      ("TessarynHealthForeignAnswer", "critical", 330, None)]),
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
     [("TessarynServicesNotRunning", "critical", 150, 420)]),
    ("unprobed", "storage", True, [("healthy", FAULT), ("unprobed", None)],
     [("TessarynHealthNotProbed", "critical", 150, None, ALL_JOBS)]),
    # Not probed for five minutes in the midst of a fault (the exporter
    # down): held, neither resolved nor fired anew when probes resume.
    held("held", "storage", "unit_down", "TessarynServicesNotRunning"),
    held("held-pool", "storage", "pool_not_mounted", "TessarynStoragePoolFaulty"),
    held("held-id", "management", "not_provisioned", "TessarynNotProvisioned"),
    held("held-down", "storage", "no_answer", "TessarynHealthUnreachable"),
    # Healed while not probed: held until three minutes of probes are in
    # again, then resolved once.
    held("healed-unseen", "management", "unit_down", "TessarynServicesNotRunning", healed=True),
    # Only the units module missing from the exporter: its job's alert held.
    ("module-gone", "management", True,
     [("healthy", FAULT), ("unit_down", 4), ("units_unprobed", None)],
     [("TessarynServicesNotRunning", "critical", 150, None),
      ("TessarynHealthNotProbed", "critical", 270, None, ("tessaryn-health-units",))]),
    # Taken out of the host files in the midst of a fault: its series end,
    # and its alert resolves within three minutes, as a healed one does.
    ("removed", "storage", True,
     [("healthy", FAULT), ("unit_down", 7), ("removed", None)],
     [("TessarynServicesNotRunning", "critical", 150, 450)]),
]

EVALUATIONS = [90, 120, 150, 180, 210, 270, 300, 330, 390, 420, 450, 480, 600, 630, 660, 690,
               720, 900, 1140]

ALERTS = ["TessarynHealthUnreachable", "TessarynHealthForeignAnswer",
          "TessarynServicesNotRunning", "TessarynIoPressureHigh", "TessarynStoragePoolFaulty",
          "TessarynHostUnchecked", "TessarynNotProvisioned", "TessarynHealthNotProbed"]


def timeline(runs):
    kinds = []
    for kind, count in runs:
        kinds += [kind] * (SAMPLES - len(kinds) if count is None else count)
    assert len(kinds) == SAMPLES, runs
    return kinds


def values(samples):
    """promtool's notation: "1x3" is four samples of 1, "_" one missing,
    "stale" a staleness marker."""
    parts, i = [], 0
    while i < len(samples):
        j = i
        while j < len(samples) and samples[j] == samples[i]:
            j += 1
        if samples[i] is None or samples[i] == "stale":
            parts += ["_" if samples[i] is None else "stale"] * (j - i)
        else:
            parts.append(str(samples[i]) if j - i == 1 else "%d x%d" % (samples[i], j - i - 1))
        i = j
    return " ".join(parts).replace(" x", "x")


def probe_samples(kinds, module):
    """up, probe_success and probe_failed_due_to_regex of one module's job."""
    up, success, regex = [], [], []
    for i, kind in enumerate(kinds):
        if kind == "removed":
            mark = "stale" if kinds[i - 1] != "removed" else None
            up.append(mark)
            success.append(mark)
            regex.append(mark)
        elif module in UNPROBED.get(kind, ((), None))[0]:
            up.append(0)
            success.append(None)
            regex.append(None)
        else:
            up.append(1)
            answer = UNPROBED[kind][1] if kind in UNPROBED else kind
            success.append(cells(answer)[module][0])
            regex.append(cells(answer)[module][1])
    return up, success, regex


TEMPLATE = re.compile(r"\{\{ \$labels\.(\w+) \}\}")


def expand(text, labels):
    """The annotation as Prometheus makes it of the alert's labels."""
    return TEMPLATE.sub(lambda m: labels.get(m.group(1), ""), text)


def instance(name):
    return "http://%s.example.net:9199/health" % name


def host_labels(name, role, provisioned):
    labels = {"instance": instance(name), "role": role}
    if provisioned:
        labels["provisioned"] = "yes"
    return labels


def selector(metric, labels):
    return "%s{%s}" % (metric, ",".join('%s="%s"' % item for item in labels.items()))


# The monitoring's own faults, each a test of its own: what it lays
# (series in promtool's notation), then (evaluation, alert, [(severity,
# labels)]) expected.
EXPORTER = {"job": "blackbox-exporter", "instance": "127.0.0.1:9115"}
PROMETHEUS = {"job": "prometheus", "instance": "127.0.0.1:9090"}
ALERTMANAGER = {"job": "alertmanager", "instance": "127.0.0.1:9093"}
RULE_GROUP = "/etc/prometheus/rules/tessaryn-health.rules.yml;tessaryn-health"
AM_URL = "http://127.0.0.1:9093/api/v2/alerts"
HOST_A = {"job": "tessaryn-health-pool", "instance": instance("a"), "role": "storage"}
HOST_B = {"job": "tessaryn-health-pool", "instance": instance("b"), "role": "storage"}


def series(metric, labels, samples):
    return (selector(metric, labels), samples)


MONITORING = [
    {"what": "the watchdog fires always",
     "series": [series("up", PROMETHEUS, "1x10")],
     "alerts": [(0, "Watchdog", [("none", {})]), (300, "Watchdog", [("none", {})])]},
    {"what": "the exporter down from 2 to 7 minutes: firing a minute past its window",
     "series": [series("up", EXPORTER, "1x3 0x9 1x20")],
     "alerts": [(120, "TessarynBlackboxExporterDown", []),
                (150, "TessarynBlackboxExporterDown", [("critical", EXPORTER)]),
                (600, "TessarynBlackboxExporterDown", [("critical", EXPORTER)]),
                (630, "TessarynBlackboxExporterDown", [])]},
    {"what": "the pool module missing from 2 to 7 minutes: firing three minutes past",
     "series": [series("up", HOST_A, "1x3 0x9 1x20"), series("up", HOST_B, "1x3 0x9 1x20"),
                series("up", dict(HOST_A, job="tessaryn-health"), "1x33"),
                series("up", EXPORTER, "1x33"),
                series("blackbox_module_unknown_total", EXPORTER, "0x3 1+2x9 21x20")],
     "alerts": [(90, "TessarynHealthModuleMissing", []),
                (120, "TessarynHealthModuleMissing",
                 [("critical", {"job": "tessaryn-health-pool"})]),
                (570, "TessarynHealthModuleMissing",
                 [("critical", {"job": "tessaryn-health-pool"})]),
                (600, "TessarynHealthModuleMissing", []),
                (120, "TessarynBlackboxExporterDown", [])]},
    {"what": "every probe of a job failing, the exporter knowing its module: not a missing module",
     "series": [series("up", HOST_A, "1x3 0x10"), series("up", EXPORTER, "1x13"),
                series("blackbox_module_unknown_total", EXPORTER, "0x13")],
     "alerts": [(180, "TessarynHealthModuleMissing", [])]},
    {"what": "two jobs that scrape nothing",
     "series": [series("up", {"job": job, "instance": instance("a")}, "1x10")
                for job in ALL_JOBS if job != "tessaryn-health-pool"]
     + [series("up", EXPORTER, "1x10"), series("up", PROMETHEUS, "1x10")],
     "alerts": [(90, "TessarynMonitoringJobAbsent", []),
                (150, "TessarynMonitoringJobAbsent",
                 [("critical", {"job": "tessaryn-health-pool"}),
                  ("critical", {"job": "alertmanager"})])]},
    {"what": "the storage host file emptied at an hour",
     "interval": "1m",
     "series": [series("up", {"job": "tessaryn-health", "instance": instance("s"), "role": "storage"},
                       "1x60 stale"),
                series("up", {"job": "tessaryn-health", "instance": instance("m"),
                              "role": "management"}, "1x150")],
     "alerts": [(50 * 60, "TessarynHostFileEmptied", []),
                (100 * 60, "TessarynHostFileEmptied", [("critical", {"role": "storage"})]),
                (130 * 60, "TessarynHostFileEmptied", [])]},
    {"what": "a host file unreadable at 3 minutes",
     "series": [series("prometheus_sd_file_read_errors_total", PROMETHEUS, "0x5 1x20")],
     "alerts": [(150, "TessarynHostFileUnreadable", []),
                (180, "TessarynHostFileUnreadable", [("warning", PROMETHEUS)]),
                (600, "TessarynHostFileUnreadable", [])]},
    {"what": "a rule failing at every evaluation from 5.5 minutes on",
     "series": [series("prometheus_rule_evaluation_failures_total",
                       dict(PROMETHEUS, rule_group=RULE_GROUP), "0x10 1+1x60"),
                series("prometheus_rule_group_iterations_missed_total",
                       dict(PROMETHEUS, rule_group=RULE_GROUP), "0x10 1+1x60")],
     "alerts": [(1200, "PrometheusRuleFailures", []),
                (1260, "PrometheusRuleFailures",
                 [("critical", dict(PROMETHEUS, rule_group=RULE_GROUP))]),
                (1260, "PrometheusMissingRuleEvaluations",
                 [("warning", dict(PROMETHEUS, rule_group=RULE_GROUP))])]},
    {"what": "no alert reaching the one Alertmanager",
     "series": [series("prometheus_notifications_errors_total",
                       dict(PROMETHEUS, alertmanager=AM_URL), "0+10x60"),
                series("prometheus_notifications_sent_total",
                       dict(PROMETHEUS, alertmanager=AM_URL), "0+10x60")],
     "alerts": [(600, "PrometheusErrorSendingAlertsToAnyAlertmanager", []),
                (1000, "PrometheusErrorSendingAlertsToAnyAlertmanager",
                 [("critical", PROMETHEUS)]),
                (1000, "PrometheusErrorSendingAlertsToSomeAlertmanagers",
                 [("warning", dict(PROMETHEUS, alertmanager=AM_URL))])]},
    {"what": "Prometheus's alert queue filling, and no Alertmanager configured",
     "series": [series("prometheus_notifications_queue_length", PROMETHEUS, "0+200x60"),
                series("prometheus_notifications_queue_capacity", PROMETHEUS, "10000x60"),
                series("prometheus_notifications_alertmanagers_discovered", PROMETHEUS, "0x60")],
     "alerts": [(960, "PrometheusNotificationQueueRunningFull", [("warning", PROMETHEUS)]),
                (630, "PrometheusNotConnectedToAlertmanagers", [("warning", PROMETHEUS)])]},
    {"what": "half the webhook notifications failing, none of mail",
     "series": [series("alertmanager_notifications_failed_total",
                       dict(ALERTMANAGER, integration="webhook"), "0+1x30"),
                series("alertmanager_notifications_total",
                       dict(ALERTMANAGER, integration="webhook"), "0+2x30"),
                series("alertmanager_notifications_failed_total",
                       dict(ALERTMANAGER, integration="email"), "0x30"),
                series("alertmanager_notifications_total",
                       dict(ALERTMANAGER, integration="email"), "0x30")],
     "alerts": [(240, "AlertmanagerFailedToSendAlerts", []),
                (360, "AlertmanagerFailedToSendAlerts",
                 [("warning", dict(ALERTMANAGER, integration="webhook"))])]},
    {"what": "reloads failing from 2.5 minutes on",
     "series": [series("prometheus_config_last_reload_successful", PROMETHEUS, "1x5 0x40"),
                series("alertmanager_config_last_reload_successful", ALERTMANAGER, "1x5 0x40")],
     "alerts": [(900, "PrometheusConfigReloadFailed", []),
                (1080, "PrometheusConfigReloadFailed", [("warning", PROMETHEUS)]),
                (1080, "AlertmanagerFailedReload", [("critical", ALERTMANAGER)])]},
    {"what": "two Alertmanager peers of different configurations, one of them down",
     "series": [series("alertmanager_config_hash", dict(ALERTMANAGER, instance="10.0.0.1:9093"),
                       "123x50"),
                series("alertmanager_config_hash", dict(ALERTMANAGER, instance="10.0.0.2:9093"),
                       "456x50"),
                series("up", dict(ALERTMANAGER, instance="10.0.0.1:9093"), "1x50"),
                series("up", dict(ALERTMANAGER, instance="10.0.0.2:9093"), "0x50")],
     "alerts": [(1260, "AlertmanagerConfigInconsistent", [("critical", {"job": "alertmanager"})]),
                (420, "AlertmanagerClusterDown", [("critical", {"job": "alertmanager"})])]},
]


def rule_annotations():
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    found = {}
    for group in groups:
        for rule in group["rules"]:
            key = (rule["alert"], rule["labels"]["severity"])
            found[key] = (rule["labels"], rule["annotations"])
    return found


def flow(labels):
    return "{%s}" % ", ".join(
        "%s: %s" % (k, yaml.safe_dump(v, default_flow_style=True).strip().removesuffix("...").strip())
        for k, v in sorted(labels.items()))


def eval_time(at):
    hours, rest = divmod(at, 3600)
    minutes, seconds = divmod(rest, 60)
    return "".join("%d%s" % (n, unit) for n, unit in ((hours, "h"), (minutes, "m"), (seconds, "s"))
                   if n) or "0s"


def expected_alerts(out, rules, alert, firing, anchors):
    """exp_alerts of one evaluation: firing is [(severity, labels)]."""
    if not firing:
        out.append("        exp_alerts: []")
        return
    out.append("        exp_alerts:")
    for severity, own in firing:
        rule_labels, annotations = rules[(alert, severity)]
        labels = dict(own)
        labels.update(rule_labels)
        labels_text = flow(labels)
        out.append("          - exp_labels: %s" % labels_text)
        key = (alert, labels_text)
        if key in anchors:
            out.append("            exp_annotations: *%s" % anchors[key])
            continue
        anchors[key] = "a%d" % len(anchors)
        out.append("            exp_annotations: &%s" % anchors[key])
        for key, text in sorted(annotations.items()):
            out.append("              %s: %s" % (key, yaml.safe_dump(
                expand(text, labels), default_style='"', width=1 << 20).strip()))


def host_tests(rules, out, anchors):
    out += ["  - interval: %ds" % INTERVAL, "    input_series:"]
    for name, role, provisioned, runs, expected in HOSTS:
        kinds = timeline(runs)
        out.append("      # %s: %s" % (name, ", then ".join(
            "%s%s" % (kind, "" if count is None else " x%d" % count) for kind, count in runs[:6])
            + (", ..." if len(runs) > 6 else "")))
        labels = host_labels(name, role, provisioned)
        for module in MODULES:
            job = {"job": JOBS[module]}
            job.update(labels)
            for metric, samples in zip(("up", "probe_success", "probe_failed_due_to_regex"),
                                       probe_samples(kinds, module)):
                out.append("      - series: '%s'" % selector(metric, job))
                out.append("        values: '%s'" % values(samples))
    out.append("    alert_rule_test:")
    for at in EVALUATIONS:
        for alert in ALERTS:
            out.append("      - eval_time: %s" % eval_time(at))
            out.append("        alertname: %s" % alert)
            firing = []
            for name, role, provisioned, runs, expected in HOSTS:
                for alert_, severity, first, last, *jobs in expected:
                    if alert_ == alert and first <= at and (last is None or at <= last):
                        for job in (jobs[0] if jobs else ("tessaryn-health",)):
                            labels = host_labels(name, role, provisioned)
                            labels["job"] = job
                            firing.append((severity, labels))
            expected_alerts(out, rules, alert, firing, anchors)


def monitoring_tests(rules, out, anchors):
    for case in MONITORING:
        out.append("  # %s" % case["what"])
        out += ["  - interval: %s" % case.get("interval", "%ds" % INTERVAL), "    input_series:"]
        for series, samples in case["series"]:
            out.append("      - series: '%s'" % series)
            out.append("        values: '%s'" % samples)
        out.append("    alert_rule_test:")
        for at, alert, firing in case["alerts"]:
            out.append("      - eval_time: %s" % eval_time(at))
            out.append("        alertname: %s" % alert)
            expected_alerts(out, rules, alert, firing, anchors)


def test_file():
    rules = rule_annotations()
    out = ["# promtool test rules for tessaryn-health.rules.yml: a fleet of hosts, each",
           "# probed every %d s by the six modules of blackbox.yml, with the alerts" % INTERVAL,
           "# expected of each, then the monitoring's own faults. Written by",
           "# tests/monitoring/rule_tests.py from its tables; change them and run it",
           "# with --write, not this file.",
           "#",
           "# Hosts (a fault from the probe at 2 minutes on):"]
    for name, role, provisioned, runs, expected in HOSTS:
        fires = ", ".join("%s (%s)" % (e[0], e[1]) for e in expected)
        out.append("#   %-16s %s" % (name, fires or "no alert"))
    out.append("# The monitoring:")
    for case in MONITORING:
        out.append("#   %s" % case["what"])
    out += ["", "rule_files:", "  - tessaryn-health.rules.yml", "",
            "evaluation_interval: %ds" % INTERVAL, "", "tests:"]
    anchors = {}
    host_tests(rules, out, anchors)
    monitoring_tests(rules, out, anchors)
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
