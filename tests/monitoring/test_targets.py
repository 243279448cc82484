"""The host files' forms, through prometheus.yml's relabelling as Prometheus
itself does it (promtool check service-discovery): a host, host:port,
[v6]:port or a URL is each probed at the daemon's /health, and the URL
probed is the instance; any other form is refused here, as it cannot be
probed. The shipped host files are held to the same.

Run from the repository root: scripts/kit-python tests/monitoring/test_targets.py
Exits 77 when promtool is not installed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

from answers import JOBS
from testkit.common import REPO

MONITORING = os.path.join(REPO, "monitoring")
CONFIG = os.path.join(MONITORING, "prometheus.yml")
EXPORTER = "127.0.0.1:9115"

# A URL the exporter can probe at the daemon's path: http or https, a host
# name, an IPv4 address or a bracketed IPv6 one, a port or none, a path
# ending in /health.
PROBEABLE = re.compile(r"https?://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]+)?(/[^?#]*)?/health")

# Written in a host file: the URL probed, or None where it cannot be.
FORMS = {
    "storage7.example.net": "http://storage7.example.net:9199/health",
    "10.200.0.2": "http://10.200.0.2:9199/health",
    "[fd00::2]": "http://[fd00::2]:9199/health",
    "storage7.example.net:9200": "http://storage7.example.net:9200/health",
    "10.200.0.2:9199": "http://10.200.0.2:9199/health",
    "[fd00::2]:9199": "http://[fd00::2]:9199/health",
    "http://10.200.0.2:9199/health": "http://10.200.0.2:9199/health",
    "https://proxy.example.net/fleet/storage7/health": "https://proxy.example.net/fleet/storage7/health",
    "fd00::2": None,                          # IPv6 without brackets
    "http://10.200.0.2:9199/": None,          # not the daemon's path
    "10.200.0.2:9199/health": None,           # a path without a scheme
    "storage7.example.net:http": None,        # a port by name
}


def discovered(config, job):
    """{address written: labels after relabelling} of a job. promtool waits
    out its timeout; the host files are read at once."""
    run = subprocess.run(["promtool", "check", "service-discovery", "--timeout=1s", config, job],
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError("promtool check service-discovery %s: %s" % (job, run.stderr))
    return {t["discoveredLabels"]["__address__"]: t["labels"] for t in json.loads(run.stdout)}


def probed(labels):
    """The URL a target's scrape asks the exporter to probe, or None."""
    url = labels.get("instance")
    return url if url and PROBEABLE.fullmatch(url) else None


class TargetsTest(unittest.TestCase):

    def test_every_form_of_a_host(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copy(CONFIG, root)
            shutil.copytree(os.path.join(MONITORING, "rules"), os.path.join(root, "rules"))
            os.mkdir(os.path.join(root, "targets"))
            with open(os.path.join(root, "targets", "forms.yml"), "w") as f:
                yaml.safe_dump([{"labels": {"role": "storage"}, "targets": list(FORMS)}], f)
            for job in JOBS.values():
                found = discovered(os.path.join(root, "prometheus.yml"), job)
                self.assertEqual(set(found), set(FORMS), job)
                for written, url in FORMS.items():
                    with self.subTest(job=job, target=written):
                        labels = found[written]
                        self.assertEqual(probed(labels), url)
                        if url:
                            self.assertEqual(labels["__param_target"], url)
                            self.assertEqual(labels["__address__"], EXPORTER)
                            self.assertEqual(labels["__param_module"], job.replace("-", "_"))

    def test_shipped_host_files_can_be_probed(self):
        for job in JOBS.values():
            found = discovered(CONFIG, job)
            self.assertTrue(found, job)
            for written, labels in found.items():
                with self.subTest(job=job, target=written):
                    self.assertIsNotNone(probed(labels), "%s cannot be probed" % written)


if __name__ == "__main__":
    if shutil.which("promtool") is None:
        print("promtool is not installed (Debian: prometheus): the host files are not checked")
        sys.exit(77)
    unittest.main()
