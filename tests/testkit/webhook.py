"""A webhook receiver for Alertmanager that records every notification.

    receiver = WebhookReceiver(netns_pid=outer.pid)   # listen inside a namespace
    receiver.start()
    receiver.url("tessaryn-page")    # http://127.0.0.1:PORT/tessaryn-page
    ...
    for alert in receiver.alerts(): alert.status, alert.labels, alert.received

Alertmanager posts one JSON document per notification (version 4 of its
webhook payload): a group of alerts, each with its status, labels and
times. Each is kept with the time it arrived here and the path it was
posted to, which names the receiver of Alertmanager's routing tree that
sent it. Only the standard library is used. Run by hand it prints one JSON
line per notification:

    python3 -m testkit.webhook --port 9095
"""

from __future__ import annotations

import argparse
import dataclasses
import http.server
import json
import socket
import sys
import threading
import time
import urllib.parse
from typing import Any

from testkit import testbed

# An alert that has no JSON body or too big a one is refused: 1 MiB holds
# thousands of alerts, far more than a group of the fleet's.
MOST_BODY_BYTES = 1 << 20


@dataclasses.dataclass(frozen=True)
class Alert:
    """One alert of one notification."""
    received: float          # time.time() when the notification arrived
    receiver: str            # the path it was posted to, without the "/"
    status: str              # "firing" or "resolved"
    labels: dict[str, str]
    starts_at: str
    ends_at: str


class WebhookReceiver:
    def __init__(self, netns_pid: int | None = None, host: str = "127.0.0.1", port: int = 0) -> None:
        """netns_pid: listen in the network namespace of this process (the
        fleet's own, say); None listens where this process is."""
        self.netns_pid = netns_pid
        self.host = host
        self.port = port
        self._lock = threading.Lock()
        self._notifications: list[tuple[float, str, dict[str, Any]]] = []
        self._server: http.server.ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def _listen(self) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, self.port))
            sock.listen(64)
        except BaseException:
            sock.close()
            raise
        return sock

    def start(self) -> None:
        # A socket stays in the namespace it was made in, whichever thread
        # accepts on it later.
        if self.netns_pid is None:
            sock = self._listen()
        else:
            sock = testbed.in_netns_of(self.netns_pid, self._listen)
        self.port = sock.getsockname()[1]
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                received = time.time()
                length = int(self.headers.get("Content-Length") or 0)
                if not 0 < length <= MOST_BODY_BYTES:
                    self.send_error(400, "a JSON body of at most 1 MiB is wanted")
                    return
                try:
                    payload = json.loads(self.rfile.read(length))
                except ValueError:
                    self.send_error(400, "not JSON")
                    return
                with owner._lock:
                    owner._notifications.append((received, urllib.parse.unquote(self.path.lstrip("/")), payload))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, format: str, *args: Any) -> None:
                pass

        server = http.server.ThreadingHTTPServer((self.host, self.port), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = sock
        server.daemon_threads = True
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="webhook-receiver", daemon=True)
        self._thread.start()

    def url(self, receiver: str) -> str:
        return f"http://{self.host}:{self.port}/{urllib.parse.quote(receiver, safe='')}"

    def notifications(self) -> list[tuple[float, str, dict[str, Any]]]:
        """(arrival time, receiver, payload) of every notification so far."""
        with self._lock:
            return list(self._notifications)

    def alerts(self) -> list[Alert]:
        """Every alert of every notification so far, in order of arrival."""
        found = []
        for received, receiver, payload in self.notifications():
            for alert in payload.get("alerts", []):
                found.append(Alert(received, receiver, alert.get("status", ""), dict(alert.get("labels", {})),
                                   alert.get("startsAt", ""), alert.get("endsAt", "")))
        return found

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=10)
            self._thread = None

    def __enter__(self) -> WebhookReceiver:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=9095)
    args = parser.parse_args(argv)
    receiver = WebhookReceiver(host=args.host, port=args.port)
    receiver.start()
    print(f"listening on {receiver.url('')}", file=sys.stderr, flush=True)
    seen = 0
    try:
        while True:
            time.sleep(0.2)
            notes = receiver.notifications()
            for received, name, payload in notes[seen:]:
                print(json.dumps({"received": received, "receiver": name, "payload": payload}), flush=True)
            seen = len(notes)
    except KeyboardInterrupt:
        return 0
    finally:
        receiver.stop()


if __name__ == "__main__":
    sys.exit(main())
