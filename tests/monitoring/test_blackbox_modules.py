"""The modules of monitoring/blackbox.yml, run by Debian's blackbox exporter
against a stand-in server on loopback that gives each of the daemon's
answers: every module must make of every answer what the table of
answers.py says, which is what the alert rules and their tests rely on.

Run from the repository root: scripts/kit-python tests/monitoring/test_blackbox_modules.py
Exits 77 when prometheus-blackbox-exporter is not installed.
"""

import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import yaml

from answers import KINDS, MODULES, cells
from testkit.common import REPO

EXPORTER = "prometheus-blackbox-exporter"
CONFIG = os.path.join(REPO, "monitoring", "blackbox.yml")
README = os.path.join(REPO, "README.md")
DEBIAN_FILE = "/etc/prometheus/blackbox.yml"
# The shape of Debian's file: modules: its last key, no final newline.
DEBIAN_LIKE = ("modules:\n  http_2xx:\n    prober: http\n  icmp:\n    prober: icmp\n"
               "    icmp:\n      ttl: 5")
# A safety net against a hung test, not a measure of anything.
START_SECONDS = 30
# Prometheus tells the exporter its scrape timeout; the exporter gives the
# probe that less 0.5 s, or the module's timeout when that is less.
SCRAPE_TIMEOUT = "2"


class StandIn(http.server.BaseHTTPRequestHandler):
    """Answers GET /KIND with the status and body of that kind; GET /hang is
    never answered."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        kind = self.path.lstrip("/")
        if kind == "hang":
            self.server.release.wait(30)
            return
        status, body, _ = KINDS[kind]
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_stand_in():
    """The stand-in, serving on a loopback port of its own."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
    server.daemon_threads = True
    server.release = threading.Event()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_stand_in(server):
    server.release.set()
    server.shutdown()
    server.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metrics(text):
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


class BlackboxModulesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = start_stand_in()
        cls.port = free_port()
        cls.logs = tempfile.TemporaryFile()
        cls.exporter = subprocess.Popen(
            [shutil.which(EXPORTER), "--config.file=" + CONFIG,
             "--web.listen-address=127.0.0.1:%d" % cls.port],
            stdin=subprocess.DEVNULL, stdout=cls.logs, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_SECONDS
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.exporter.poll() is not None or time.monotonic() > deadline:
                    cls.tearDownClass()
                    raise AssertionError("the exporter did not listen:\n" + cls.exporter_log())
                time.sleep(0.05)

    @classmethod
    def exporter_log(cls):
        cls.logs.seek(0)
        return cls.logs.read().decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        cls.exporter.terminate()
        cls.exporter.wait(timeout=30)
        stop_stand_in(cls.server)

    def probe(self, module, target):
        query = urllib.parse.urlencode({"module": module, "target": target})
        request = urllib.request.Request(
            "http://127.0.0.1:%d/probe?%s" % (self.port, query),
            headers={"X-Prometheus-Scrape-Timeout-Seconds": SCRAPE_TIMEOUT})
        with urllib.request.urlopen(request, timeout=START_SECONDS) as answer:
            found = metrics(answer.read().decode())
        return int(found["probe_success"]), int(found["probe_failed_due_to_regex"])

    def target(self, kind):
        if kind == "no_answer":
            # Nothing listens there.
            return "http://127.0.0.1:%d/health" % free_port()
        return "http://127.0.0.1:%d/%s" % (self.server.server_port, kind)

    def test_every_answer_in_every_module(self):
        for kind in KINDS:
            expected = cells(kind)
            for module in MODULES:
                with self.subTest(kind=kind, module=module):
                    self.assertEqual(self.probe(module, self.target(kind)), expected[module])

    def test_readme_merge_onto_a_file_without_final_newline(self):
        # Debian's /etc/prometheus/blackbox.yml ends without a newline; the
        # README's commands append the modules to such a file.
        with open(README) as f:
            steps = [line.strip() for line in f
                     if line.startswith("    ") and DEBIAN_FILE in line
                     and line.split()[0] in ("echo", "sed")]
        self.assertEqual(len(steps), 2, steps)
        with tempfile.TemporaryDirectory() as root:
            merged = os.path.join(root, "blackbox.yml")
            with open(merged, "w") as f:
                f.write(DEBIAN_LIKE)
            for step in steps:
                subprocess.run(["/bin/sh", "-ec", step.replace(DEBIAN_FILE, merged)],
                               cwd=os.path.dirname(CONFIG), check=True)
            check = subprocess.run([shutil.which(EXPORTER), "--config.check",
                                    "--config.file=" + merged], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)
            with open(merged) as f:
                modules = yaml.safe_load(f)["modules"]
            self.assertEqual(set(modules), set(MODULES) | {"http_2xx", "icmp"})
            self.assertEqual(modules["icmp"]["icmp"]["ttl"], 5)

    def test_answer_that_never_comes(self):
        # Within the scrape timeout less the exporter's offset, the probe
        # gives up: to every module the host gave no answer.
        for module in MODULES:
            with self.subTest(module=module):
                self.assertEqual(self.probe(module, self.target("hang")),
                                 cells("no_answer")[module])


if __name__ == "__main__":
    if shutil.which(EXPORTER) is None:
        print("%s is not installed (Debian: prometheus-blackbox-exporter): "
              "the modules are not checked" % EXPORTER)
        sys.exit(77)
    unittest.main()
