"""The Nagios plugin (monitoring/plugins/check_tessaryn_health) against the
real daemon in the bed, for each answer it gives, and against no answer
and a foreign server on its port: the state and the one status line that
names the findings. tests/monitoring/test_plugin.py runs it against a
stand-in for every answer of the table, the bodies no client can bring
about among them."""

import os
import re
import subprocess
import unittest

from testkit import common, sampler, testbed
from testkit.common import IO_STALL, NOT_MOUNTED, UNCHECKED
from testkit.limits import PORT

PLUGIN = os.path.join(common.REPO, "monitoring", "plugins", "check_tessaryn_health")
OK, WARNING, CRITICAL = 0, 1, 2
STATUS_LINE = re.compile(r"TESSARYN-HEALTH (OK|WARNING|CRITICAL) - ([^|\n]+)"
                         r"\|time=[0-9.]+s;;;0\.000000;10\.000000\n")
DEAD_BUS = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/run/no-such-bus"}
FOREIGN_SERVER = ("import http.server\n"
                  "class H(http.server.BaseHTTPRequestHandler):\n"
                  "    def do_GET(self):\n"
                  "        body = b'<html>It works!</html>\\n'\n"
                  "        self.send_response(200)\n"
                  "        self.send_header('Content-Length', str(len(body)))\n"
                  "        self.end_headers()\n"
                  "        self.wfile.write(body)\n"
                  "    def log_message(self, *a):\n"
                  "        pass\n"
                  f"http.server.HTTPServer(('127.0.0.1', {PORT}), H).serve_forever()\n")


def line(body: bytes) -> str:
    return ", ".join(body.decode().splitlines())


class NagiosPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = common.watched_testbed()
        cls.tb.start()

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    def setUp(self):
        common.provision(self.tb)
        common.set_role(self.tb, mgmt=True)
        common.set_pressure(self.tb, "0.00")
        common.tank_missing(self.tb)

    def check(self, *args: str) -> tuple[int, str]:
        done = self.tb.run([PLUGIN, "-H", "127.0.0.1", *args], env={"PATH": testbed.DEFAULT_PATH},
                           check=False)
        out = done.stdout.decode()
        found = STATUS_LINE.fullmatch(out)
        self.assertIsNotNone(found, out + done.stderr.decode())
        self.assertEqual(done.stderr, b"")
        self.assertEqual(found.group(1), {OK: "OK", WARNING: "WARNING", CRITICAL: "CRITICAL"}
                         [done.returncode], out)
        return done.returncode, found.group(2)

    def test_the_daemons_answers(self):
        def stop_unit():
            self.tb.systemctl("stop", "calvorine.service")
            self.addCleanup(self.tb.systemctl, "start", "calvorine.service")

        cases = [
            ("healthy", lambda: None, (), None, None, (OK, "System is healthy")),
            ("not provisioned, handed out", lambda: common.unprovision(self.tb), (), None, None,
             (CRITICAL, "Not provisioned")),
            ("not provisioned, not handed out", lambda: common.unprovision(self.tb), ("-n",), None,
             None, (WARNING, "Not provisioned")),
            ("a unit stopped", stop_unit, (), None, None,
             (CRITICAL, line(common.not_running("calvorine.service")))),
            ("IO stalled", lambda: common.set_pressure(self.tb, "97.25"), (), None, None,
             (CRITICAL, line(IO_STALL))),
            ("the pool missing", lambda: common.set_role(self.tb, mgmt=False), (), None, None,
             (CRITICAL, None)),
            ("services not checked", lambda: None, (), DEAD_BUS, "nobody",
             (CRITICAL, line(UNCHECKED))),
            ("the daemon's 404 of another path", lambda: None, ("-u", "/other"), None, None,
             (CRITICAL, "not tessaryn-health's answer: HTTP 404 from http://127.0.0.1:9199/other")),
        ]
        for name, lay, args, env, user, (state, text) in cases:
            with self.subTest(name):
                self.setUp()
                lay()
                with sampler.start_daemon(self.tb, env=env, user=user):
                    expected_body = common.get(self.tb)[2]
                    got = self.check(*args)
                self.assertEqual(got, (state, text or line(expected_body)))
                if text is None:
                    self.assertIn(line(NOT_MOUNTED), got[1])
                self.doCleanups()

    def test_no_answer(self):
        # Nothing listens: curl's own words say why.
        state, text = self.check()
        self.assertEqual(state, CRITICAL)
        self.assertRegex(text, r"^no answer from http://127\.0\.0\.1:9199/health: Failed to "
                               r"connect to 127\.0\.0\.1 port 9199 .*Couldn't connect to server$")

    def test_another_program_on_the_port(self):
        server = self.tb.popen(["/usr/bin/python3", "-c", FOREIGN_SERVER],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, timeout=30)
        self.addCleanup(server.terminate)
        self.tb.wait_port(PORT)
        self.assertEqual(self.check(), (CRITICAL, "not tessaryn-health's answer: HTTP 200 from "
                                                  "http://127.0.0.1:9199/health"))


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
