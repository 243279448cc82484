"""What the integration scenarios share: where the build is, raw HTTP
exchanges, the host fixtures at their fixed paths and buses of their own.
The daemon is run by sampler.start_daemon, its port is limits.PORT and
answers are read by wire."""

from __future__ import annotations

import os
import socket
import subprocess
import time
from collections.abc import Container, Iterable
from typing import Any

from testkit import limits, testbed, wire

HERE = os.path.dirname(os.path.abspath(__file__))
# The folder PYTHONPATH names for the kit, for Python started inside a bed.
KIT_PATH = os.path.dirname(HERE)
REPO = os.path.dirname(KIT_PATH)
BUILD = os.environ.get("TESSARYN_BUILD_DIR", os.path.join(REPO, "build"))
DAEMON = os.path.join(BUILD, "tessaryn-health")
FAKE_MANAGER = os.path.join(BUILD, "tests", "fake_manager")

CONF = "/usr/share/nginx/www/tessaryn_conf.py"
MGMT_SITE = "/etc/nginx/sites-enabled/tessarynmgmt"
ONE_CONTEXT = "/etc/one-context.d"
PRESSURE = "/proc/pressure/io"
PORT = limits.PORT

HEALTHY = b"System is healthy\n"
NOT_PROVISIONED = b"Not provisioned\n"
UNCHECKED = b"Couldn't check services\n"
HOST_UNCHECKED = b"Couldn't check host: the health check is out of file descriptors or memory\n"
NOT_MOUNTED = b"Storage pool is not mounted\n"
READ_ONLY = b"Storage pool: read-only filesystem\n"
WRONG_LOCAL = b"Storage pool: wrong type of local filesystem\n"
WRONG_REMOTE = b"Storage pool: wrong type of remote filesystem\n"
IO_STALL = b"Some process spending >90% time during the last 5 minutes on IO. Stale disk?\n"

COMMON_UNITS = [
    "nginx.service", "celeryd.service", "redis-server.service", "ostrelle.service",
    "brindavel.service", "pellacord.service", "quimbrel.service", "fennarock.service",
    "sollivane.service", "heddimore.service", "marrowick.service", "zentaloft.service",
    "ulverstane.service", "grisholm.service", "kestrabel.service", "norwhistle.service",
    "yarrowdene.service",
]
MGMT_UNITS = ["ostrelle.service", "brindavel.service", "pellacord.service",
              "calvorine.service", "dunmoraste.service"]
STORAGE_UNITS = ["tavrenhold.service"] + COMMON_UNITS


def not_running(*units: str) -> bytes:
    return b"".join(b"Service %s is not running\n" % u.encode() for u in units)


def build_shares() -> list[str]:
    """What a bed must be shown for the build: the checkout is always
    visible in the bed; a build elsewhere is shared too."""
    inside_checkout = os.path.realpath(BUILD).startswith(os.path.realpath(REPO) + os.sep)
    return [] if inside_checkout else [BUILD]


def new_testbed(units: dict[str, str] | None = None, wants: list[str] | None = None) -> testbed.Testbed:
    return testbed.Testbed(units=units, wants=wants, share=build_shares())


def watched_testbed() -> testbed.Testbed:
    """A bed with every watched unit of both roles, active."""
    units = {name: testbed.active_unit() for name in STORAGE_UNITS + MGMT_UNITS}
    return new_testbed(units=units, wants=list(units))


def exchange(tb: testbed.Testbed, data: bytes, host: str = "127.0.0.1", half_close: bool = False,
             timeout: float = 10) -> bytes:
    """Sends raw bytes and reads until the server closes or stays silent."""
    with tb.connect(host, PORT) as conn:
        conn.sendall(data)
        if half_close:
            conn.shutdown(socket.SHUT_WR)
        return read_until_close(conn, timeout)


def read_until_close(conn: socket.socket, timeout: float = 10) -> bytes:
    conn.settimeout(timeout)
    received = b""
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        pass
    return received


def parse_responses(data: bytes, head: bool | Container[int] = False) -> list[tuple[int, dict[str, str], bytes]]:
    """Splits a byte stream into (status, headers, body) answers; see wire."""
    return wire.parse_responses(data, head)


def get(tb: testbed.Testbed, path: str = "/health", **kw: Any) -> tuple[int, dict, bytes]:
    return tb.http("GET", path, **kw)


def provision(tb: testbed.Testbed, server_id: str = '"srv-0001"', mode: int = 0o644,
              owner: str | None = None) -> None:
    tb.write_file(CONF, "DEBUG = False\nserver_id=%s\n" % server_id, mode=mode, owner=owner)


def unprovision(tb: testbed.Testbed) -> None:
    tb.remove(CONF)


def set_role(tb: testbed.Testbed, mgmt: bool) -> None:
    if mgmt:
        tb.write_file(MGMT_SITE, "server {}\n")
    else:
        tb.remove(MGMT_SITE)


def set_opennebula(tb: testbed.Testbed, opennebula: bool) -> None:
    if opennebula:
        tb.run(["mkdir", "-p", ONE_CONTEXT])
    else:
        tb.remove(ONE_CONTEXT)


def set_pressure(tb: testbed.Testbed, some_avg300: str = "0.00", full_avg300: str = "0.00",
                 text: str | None = None) -> None:
    """The kernel's IO pressure file reads these averages, or text."""
    if text is None:
        text = ("some avg10=0.00 avg60=0.00 avg300=%s total=100\n"
                "full avg10=0.00 avg60=0.00 avg300=%s total=50\n" % (some_avg300, full_avg300))
    tb.set_psi_io(text)


def unmount_tank(tb: testbed.Testbed) -> None:
    tb.run("while grep -q ' /tank ' /proc/self/mountinfo; do umount -l /tank || break; done",
           check=False)


def tank_missing(tb: testbed.Testbed) -> None:
    unmount_tank(tb)
    tb.remove("/tank")


def tank_mount(tb: testbed.Testbed, kind: str) -> None:
    """Lays /tank as one of: tmpfs, tmpfs-ro, ext4, ext4-ro, ext4-error (mounted
    errors=remount-ro, then an error), ext4-error-continue (errors=continue,
    then an error: it goes on taking writes)."""
    unmount_tank(tb)
    tb.run(["mkdir", "-p", "/tank"])
    if kind.startswith("tmpfs"):
        options = "ro" if kind.endswith("-ro") else "rw"
        tb.run(["mount", "-t", "tmpfs", "-o", options, "tank", "/tank"])
        return
    tb.run("test -f /run/tank.img || { truncate -s 32M /run/tank.img &&"
           " mkfs.ext4 -q -F /run/tank.img; }")
    errors = "continue" if kind == "ext4-error-continue" else "remount-ro"
    tb.run(["mount", "-o", "loop,errors=" + errors, "/run/tank.img", "/tank"])
    if kind == "ext4-ro":
        tb.run(["mount", "-o", "remount,ro", "/tank"])
    elif kind.startswith("ext4-error"):
        tb.trigger_ext4_error("/tank")
        if kind == "ext4-error-continue":
            return
        # The error turns the filesystem read-only; wait until a write fails.
        for _ in range(50):
            if tb.run(["touch", "/tank/probe"], check=False).returncode != 0:
                break
            time.sleep(0.1)


def manager_units(tb: testbed.Testbed) -> list[tuple[str, str]]:
    """(name, active state) of every unit, in the order the manager lists them."""
    import json
    out = tb.run(["busctl", "--system", "--json=short", "call", "org.freedesktop.systemd1",
                  "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                  "ListUnits"]).stdout
    return [(entry[0], entry[3]) for entry in json.loads(out)["data"][0]]


def expected_unit_lines(tb: testbed.Testbed, watched: Container[str]) -> bytes:
    return not_running(*[name for name, state in manager_units(tb)
                         if name in watched and state != "active"])


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/bus</listen>
  <listen>tcp:host=127.0.0.1,port=0</listen>
  <listen>nonce-tcp:host=127.0.0.1,port=0</listen>
  <auth>EXTERNAL</auth>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def start_bus(tb: testbed.Testbed, directory: str) -> tuple[testbed.TestbedPopen, dict[str, str]]:
    """A dbus-daemon of the scenario's own inside the bed, listening on
    DIRECTORY/bus, TCP and nonce-TCP; returns it and its addresses by
    transport."""
    tb.run(["mkdir", "-p", directory])
    tb.write_file(directory + "/bus.conf", BUS_CONFIG.format(dir=directory))
    bus = tb.popen(["dbus-daemon", "--config-file=" + directory + "/bus.conf",
                    "--nofork", "--print-address=1"],
                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    addresses = bus.stdout.readline().decode().strip().split(";")
    return bus, {a.split(":", 1)[0]: a for a in addresses}


class PrivateBus:
    """A dbus-daemon of the scenario's own inside the bed, listening on a
    unix socket, TCP and nonce-TCP, with a stand-in manager on it."""

    def __init__(self, tb: testbed.Testbed, mode: str, units: Iterable[tuple[str, str]] = (),
                 name: str = "testbus") -> None:
        self.tb = tb
        self.dir = "/run/" + name
        self.bus, self.address = start_bus(tb, self.dir)
        tb.write_file(self.dir + "/units", "".join("%s %s\n" % u for u in units))
        self.manager = tb.popen([FAKE_MANAGER, self.address["unix"], mode, self.dir + "/units"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.manager.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("stand-in manager did not start: %r %r"
                               % (ready, self.manager.stderr.read()))

    def kill_bus(self) -> None:
        self.bus.kill()
        self.bus.wait(timeout=10)

    def close(self) -> None:
        for process in (self.manager, self.bus):
            process.kill()
            process.wait(timeout=10)
        self.tb.remove(self.dir)

    def __enter__(self) -> PrivateBus:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
