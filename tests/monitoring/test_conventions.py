"""The alert rules' conventions, those of the monitoring mixins: every
alert's runbook_url is a section of monitoring/runbook.md (installed with
the package's examples, where the URL points), which says what it means,
how to confirm it and what to do; every description names the instance,
or, for an alert that has none, what it has instead.

Run from the repository root: scripts/kit-python tests/monitoring/test_conventions.py
"""

import os
import re
import unittest

import yaml

from testkit.common import REPO

MONITORING = os.path.join(REPO, "monitoring")
RUNBOOK_URL = "file:///usr/share/doc/tessaryn-health/examples/runbook.md#"
EXAMPLES = os.path.join(REPO, "debian", "tessaryn-health.examples")
# Alerts whose expressions aggregate the instance away, and the label each
# names instead.
WITHOUT_INSTANCE = {"Watchdog": None, "TessarynHealthModuleMissing": "job",
                    "TessarynMonitoringJobAbsent": "job", "TessarynHostFileEmptied": "role",
                    "AlertmanagerConfigInconsistent": "job", "AlertmanagerClusterDown": "job"}


def rules():
    with open(os.path.join(MONITORING, "rules", "tessaryn-health.rules.yml")) as f:
        return [rule for group in yaml.safe_load(f)["groups"] for rule in group["rules"]]


def runbook_sections():
    """{anchor: the section's text} of runbook.md's second-level headings."""
    with open(os.path.join(MONITORING, "runbook.md")) as f:
        parts = re.split(r"^## (.+)$", f.read(), flags=re.M)
    return {title.strip().lower(): body for title, body in zip(parts[1::2], parts[2::2])}


class ConventionsTest(unittest.TestCase):

    def test_every_alert_has_its_runbook_section(self):
        sections = runbook_sections()
        for rule in rules():
            with self.subTest(alert=rule["alert"]):
                url = rule["annotations"].get("runbook_url", "")
                self.assertEqual(url, RUNBOOK_URL + rule["alert"].lower())
                body = sections.get(rule["alert"].lower())
                self.assertIsNotNone(body, "no section %s in runbook.md" % rule["alert"])
                for part in ("**Means:**", "**Confirm:**", "**Do:**", "**Why"):
                    self.assertIn(part, body)

    def test_every_description_names_what_it_is_about(self):
        for rule in rules():
            with self.subTest(alert=rule["alert"]):
                label = WITHOUT_INSTANCE.get(rule["alert"], "instance")
                if label:
                    self.assertIn("{{ $labels.%s }}" % label, rule["annotations"]["description"])

    def test_runbook_is_installed_where_the_urls_point(self):
        with open(EXAMPLES) as f:
            self.assertIn("monitoring/runbook.md", f.read().split())


if __name__ == "__main__":
    unittest.main()
