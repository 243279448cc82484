"""The shipped monitoring at the shipped pace, live on loopback ports of
its own (19090 Prometheus, 19093 Alertmanager, 19115 the exporter, 19095 a
webhook receiver, 19199 the host): one host handed out whose watched unit
is down throughout, the exporter stopped for five minutes in the midst of
the fault and started again. Prints every notification as (seconds from
the start, receiver, status, alert, job); docs/monitoring.md has a run.

By hand, from the repository root (about 14 minutes):
    scripts/kit-python tests/monitoring/live_outage.py
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from testkit.common import REPO

PORTS = {"prometheus": 19090, "alertmanager": 19093, "exporter": 19115, "webhook": 19095,
         "host": 19199}
BODY = b"Service tavrenhold.service is not running\n"
BEFORE, OUTAGE, AFTER = 240, 300, 300   # seconds


def edit(path, pairs):
    with open(path) as f:
        text = f.read()
    for old, new in pairs:
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)


def configure(root):
    config = os.path.join(root, "config")
    shutil.copytree(os.path.join(REPO, "monitoring"), config)
    edit(os.path.join(config, "prometheus.yml"),
         [("127.0.0.1:%d" % port, "127.0.0.1:%d" % PORTS[name])
          for name, port in (("exporter", 9115), ("prometheus", 9090), ("alertmanager", 9093))])
    hook = "http://127.0.0.1:%d/" % PORTS["webhook"]
    edit(os.path.join(config, "alertmanager.yml"),
         [("http://pager.example.net:9095/alerts", hook + "pager"),
          ("http://tickets.example.net:9095/alerts", hook + "tickets"),
          ("http://deadman.example.net:9095/ping", hook + "deadman")])
    targets = os.path.join(config, "targets")
    shutil.rmtree(targets)
    os.mkdir(targets)
    with open(os.path.join(targets, "storage.yml"), "w") as f:
        f.write("- labels: {role: storage, provisioned: 'yes'}\n"
                "  targets: ['127.0.0.1:%d']\n" % PORTS["host"])
    return config


def serve(handler, port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Host(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(500)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def main():
    began = time.monotonic()
    notes = []

    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            doc = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            for alert in doc["alerts"]:
                notes.append((round(time.monotonic() - began), self.path.lstrip("/"), alert["status"],
                              alert["labels"].get("alertname"), alert["labels"].get("job", "")))
                print(notes[-1], flush=True)
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    with tempfile.TemporaryDirectory() as root:
        config = configure(root)
        servers = [serve(Host, PORTS["host"]), serve(Hook, PORTS["webhook"])]
        log = open(os.path.join(root, "stack.log"), "w")

        def start(cmd):
            return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)

        def exporter():
            return start(["prometheus-blackbox-exporter", "--config.file=%s/blackbox.yml" % config,
                          "--web.listen-address=127.0.0.1:%d" % PORTS["exporter"]])

        stack = [start(["prometheus", "--config.file=%s/prometheus.yml" % config,
                        "--web.listen-address=127.0.0.1:%d" % PORTS["prometheus"],
                        "--storage.tsdb.path=%s/data" % root]),
                 start(["prometheus-alertmanager", "--config.file=%s/alertmanager.yml" % config,
                        "--web.listen-address=127.0.0.1:%d" % PORTS["alertmanager"],
                        "--cluster.listen-address=", "--storage.path=%s/am" % root])]
        box = exporter()
        try:
            time.sleep(BEFORE)
            print("the exporter stopped at %d s" % round(time.monotonic() - began), flush=True)
            box.terminate()
            box.wait(timeout=30)
            time.sleep(OUTAGE)
            print("the exporter started at %d s" % round(time.monotonic() - began), flush=True)
            box = exporter()
            time.sleep(AFTER)
        finally:
            for process in stack + [box]:
                process.terminate()
                process.wait(timeout=30)
            for server in servers:
                server.shutdown()
                server.server_close()
    held = [n for n in notes if n[3] == "TessarynServicesNotRunning"]
    print("the standing fault: %s" % held)
    return 0 if [n[2] for n in held] == ["firing"] else 1


if __name__ == "__main__":
    sys.exit(main())
