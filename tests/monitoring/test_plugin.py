"""monitoring/plugins/check_tessaryn_health against a stand-in server on
loopback giving each answer of answers.py (the daemon's, and those of
something else on its port), and against no answer: its state, its one
status line naming the findings, its performance data, and its refusal of
arguments it cannot use. tests/integration/test_nagios_plugin.py runs it
against the real daemon.

Run from the repository root: scripts/kit-python tests/monitoring/test_plugin.py
Exits 77 when curl is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

from answers import KINDS, UNIT_DOWN
from test_blackbox_modules import free_port, start_stand_in, stop_stand_in
from testkit.common import REPO, READ_ONLY

PLUGIN = os.path.join(REPO, "monitoring", "plugins", "check_tessaryn_health")
OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3
STATUS_LINE = re.compile(r"TESSARYN-HEALTH (OK|WARNING|CRITICAL|UNKNOWN) - ([^|\n]+)"
                         r"\|time=[0-9.]+s;;;0\.000000;[0-9]+\.000000\n")
FOREIGN = "not tessaryn-health's answer: HTTP "

# kind: (state, the status line's text, or its start with "...").
EXPECTED = {
    "healthy": (OK, "System is healthy"),
    "not_provisioned": (CRITICAL, "Not provisioned"),
    "unit_down": (CRITICAL, UNIT_DOWN.decode().strip()),
    "services_unchecked": (CRITICAL, "Couldn't check services"),
    "io_stall": (CRITICAL,
                 "Some process spending >90% time during the last 5 minutes on IO. Stale disk?"),
    "pool_not_mounted": (CRITICAL, "Storage pool is not mounted"),
    "pool_read_only": (CRITICAL, READ_ONLY.decode().strip()),
    "pool_wrong_local": (CRITICAL, "Storage pool: wrong type of local filesystem"),
    "pool_wrong_remote": (CRITICAL, "Storage pool: wrong type of remote filesystem"),
    "host_unchecked": (CRITICAL,
                       "Couldn't check host: the health check is out of file descriptors or memory"),
    "unit_down_and_pool_read_only": (CRITICAL, "Service tavrenhold.service is not running, "
                                     "Storage pool: read-only filesystem"),
    "unit_down_and_io_stall": (CRITICAL, "Service tavrenhold.service is not running, Some process "
                               "spending >90% time during the last 5 minutes on IO. Stale disk?"),
    "pool_and_short": (CRITICAL, "Storage pool is not mounted, Couldn't check host: the health "
                       "check is out of file descriptors or memory"),
    "check_failed": (CRITICAL, "a check failed outright (500 Internal Server Error): "
                     "the host could not be judged"),
    "foreign_200": (CRITICAL, FOREIGN + "200 ..."),
    "foreign_200_empty": (CRITICAL, FOREIGN + "200 ..."),
    "foreign_healthy_and_more": (CRITICAL, FOREIGN + "200 ..."),
    "foreign_500": (CRITICAL, FOREIGN + "500 ..."),
    "finding_and_foreign": (CRITICAL, FOREIGN + "500 ..."),
    "not_found": (CRITICAL, FOREIGN + "404 ..."),
    "unavailable": (CRITICAL, FOREIGN + "503 ..."),
    "forbidden": (CRITICAL, FOREIGN + "403 ..."),
    "bad_gateway": (CRITICAL, FOREIGN + "502 ..."),
    "no_answer": (CRITICAL, "no answer from ..."),
}


def run(*args, timeout=30):
    return subprocess.run([PLUGIN, *args], capture_output=True, text=True, timeout=timeout,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})


class PluginTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = start_stand_in()

    @classmethod
    def tearDownClass(cls):
        stop_stand_in(cls.server)

    def check(self, kind, *extra):
        port = free_port() if kind == "no_answer" else self.server.server_port
        return run("-H", "127.0.0.1", "-p", str(port), "-u", "/" + kind, *extra)

    def assert_status(self, done, state, text):
        self.assertEqual(done.returncode, state, done.stdout + done.stderr)
        line = STATUS_LINE.fullmatch(done.stdout)
        self.assertIsNotNone(line, done.stdout)
        if text.endswith(" ..."):
            self.assertTrue(line.group(2).startswith(text[:-4]), line.group(2))
        else:
            self.assertEqual(line.group(2), text)
        self.assertEqual(done.stderr, "")

    def test_every_answer(self):
        self.assertEqual(set(EXPECTED), set(KINDS))
        for kind, (state, text) in EXPECTED.items():
            with self.subTest(kind):
                self.assert_status(self.check(kind), state, text)

    def test_not_provisioned_on_a_host_not_handed_out_is_a_warning(self):
        self.assert_status(self.check("not_provisioned", "-n"), WARNING, "Not provisioned")
        self.assert_status(self.check("unit_down", "--not-handed-out"), CRITICAL,
                           UNIT_DOWN.decode().strip())

    def test_an_answer_that_never_comes_is_no_answer_within_the_timeout(self):
        self.assert_status(self.check("hang", "-t", "1"), CRITICAL, "no answer from ...")

    def test_arguments_it_cannot_use_are_unknown(self):
        cases = [
            ("no host", []),
            ("a host with a command", ["-H", "a;touch /tmp/x"]),
            ("a host with a space", ["-H", "a b"]),
            ("no such option", ["-H", "a", "-x"]),
            ("a port by name", ["-H", "a", "-p", "http"]),
            ("a port too high", ["-H", "a", "-p", "65536"]),
            ("a path without its slash", ["-H", "a", "-u", "health"]),
            ("a path with a query", ["-H", "a", "-u", "/health?x=1"]),
            ("no timeout", ["-H", "a", "-t", "0"]),
            ("a value missing", ["-H"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                done = run(*args)
                self.assertEqual(done.returncode, UNKNOWN, done.stdout)
                self.assertTrue(done.stdout.splitlines()[-1].startswith("TESSARYN-HEALTH UNKNOWN - "),
                                done.stdout)

    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["--version"], ["-V"]):
            with self.subTest(args):
                done = run(*args)
                self.assertEqual(done.returncode, UNKNOWN)
                self.assertIn("check_tessaryn_health", done.stdout)
        self.assertIn("--timeout", run("--help").stdout)

    def test_long_options_with_values(self):
        done = run("--hostname=127.0.0.1", "--port=%d" % self.server.server_port,
                   "--url=/healthy", "--timeout=5")
        self.assert_status(done, OK, "System is healthy")


if __name__ == "__main__":
    if shutil.which("curl") is None:
        print("curl is not installed (Debian: curl): the plugin is not checked")
        sys.exit(77)
    unittest.main()
