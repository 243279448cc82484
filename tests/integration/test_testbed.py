"""Checks of the systemd test bed itself: that it shows systemd's unit states
as the scenario tests expect them, that commands and sockets really run
inside, that the host stays untouched, and that nothing is left behind after
stop(), after the owning process dies, or after the lifetime runs out.

Run from the repository root: scripts/kit-python tests/integration/test_testbed.py
Exits 77 when the machine cannot host a test bed.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from testkit.testbed import (
    REAP_CGROUP, Testbed, TestbedCommandError, TestbedError, activating_unit, active_unit, deactivating_unit,
    failed_unit, inactive_unit, referencing_unit, reloading_unit, skip_unless_possible)

# What each unit's ActiveState and LoadState must be once the test bed has
# booted and the *_no_block calls below have been made.
EXPECTED_STATES = [
    # unit, load state, active state
    ("nginx.service", "loaded", "active"),
    ("redis-server.service", "loaded", "failed"),
    ("libvirtd.service", "loaded", "inactive"),
    ("ceph-mon.service", "loaded", "activating"),
    ("haproxy.service", "loaded", "reloading"),
    ("ssh.service", "loaded", "deactivating"),
    ("opennebula.service", "not-found", "inactive"),     # wanted by the boot target, no file
    ("ceph-osd.service", "not-found", "inactive"),       # referenced by holder.service, no file
]

STATE_UNITS = {
    "nginx.service": active_unit(),
    "redis-server.service": failed_unit(),
    "libvirtd.service": inactive_unit(),
    "ceph-mon.service": activating_unit(),
    "haproxy.service": reloading_unit(),
    "ssh.service": deactivating_unit(),
    "holder.service": referencing_unit("ceph-osd.service"),
}
BOOT_WANTS = ["nginx.service", "redis-server.service", "libvirtd.service", "haproxy.service",
              "ssh.service", "holder.service", "opennebula.service"]

LIST_UNITS = ["busctl", "--system", "--json=short", "call", "org.freedesktop.systemd1",
              "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "ListUnits"]


# Mounts of test beds already there when this module started: none on a
# plain host, but the outer test bed's own when these tests run inside one.
MOUNTS_AT_START: set[str] = set()


def setUpModule():
    skip_unless_possible()
    MOUNTS_AT_START.update(host_mount_lines())


def free_host_port() -> int:
    """A TCP port nothing listens on in the host's network namespace."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_mount_lines() -> list[str]:
    with open("/proc/self/mountinfo") as f:
        return f.read().splitlines()


def bound_loop_devices() -> set[str]:
    return {name for name in os.listdir("/sys/block")
            if name.startswith("loop") and os.path.exists(f"/sys/block/{name}/loop/backing_file")}


def host_pids_running(argv: list[str]) -> list[int]:
    """Host PIDs of processes, in any PID namespace, whose command line is ARGV."""
    wanted = "".join(arg + "\0" for arg in argv).encode()
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if entry.isdigit() and f.read() == wanted:
                    found.append(int(entry))
        except OSError:
            pass
    return found


def wait_until(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def process_gone(pid: int, start_time: str | None) -> bool:
    """Whether PID no longer names the process that had START_TIME (field 22 of stat)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return True
    return fields[0] == "Z" or fields[19] != start_time


def stat_start_time(pid: int) -> str:
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]


class BootedTestbed(unittest.TestCase):
    """One test bed, booted once, with a unit in every active state."""

    @classmethod
    def setUpClass(cls):
        cls.host_dir = tempfile.mkdtemp(prefix="tessaryn-testbed-selftest.")
        cls.canary = os.path.join(cls.host_dir, "canary")
        with open(cls.canary, "w") as f:
            f.write("still here\n")
        cls.shared = os.path.join(cls.host_dir, "shared")
        os.mkdir(cls.shared)
        with open(os.path.join(cls.shared, "from-host"), "w") as f:
            f.write("host data\n")
        cls.host_had_private_socket = os.path.exists("/run/systemd/private")
        cls.tb = Testbed(units=STATE_UNITS, wants=BOOT_WANTS, share=[cls.shared], lifetime=600)
        cls.tb.start()
        cls.tb.start_no_block("ceph-mon.service")
        cls.tb.reload_no_block("haproxy.service")
        cls.tb.stop_no_block("ssh.service")
        for unit, _, state in EXPECTED_STATES:
            cls.tb.wait_active_state(unit, state)

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()
        try:
            with open(cls.canary) as f:
                assert f.read() == "still here\n", "the canary in the host's /tmp changed"
        finally:
            shutil.rmtree(cls.host_dir)

    def test_list_units_shows_every_state(self):
        reply = json.loads(self.tb.run(LIST_UNITS).stdout)
        listed = {row[0]: (row[2], row[3]) for row in reply["data"][0]}
        for unit, load_state, active_state in EXPECTED_STATES:
            with self.subTest(unit=unit):
                self.assertIn(unit, listed)
                self.assertEqual(listed[unit], (load_state, active_state))
        # A unit nothing refers to is not loaded at all: ListUnits omits it and
        # GetUnit says NoSuchUnit, unlike the not-found units above.
        self.assertNotIn("unheard-of.service", listed)
        get_unit = self.tb.run(["busctl", "--system", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                "org.freedesktop.systemd1.Manager", "GetUnit", "s", "unheard-of.service"], check=False)
        self.assertNotEqual(get_unit.returncode, 0)
        self.assertIn(b"not loaded", get_unit.stderr)

    def test_systemd_private_socket_and_bus_socket_exist(self):
        for path in ("/run/systemd/private", "/run/dbus/system_bus_socket"):
            with self.subTest(path=path):
                self.tb.run(["test", "-S", path])

    def test_systemd_is_pid_1_inside(self):
        self.assertEqual(self.tb.run(["cat", "/proc/1/comm"]).stdout, b"systemd\n")
        with open(f"/proc/{self.tb.pid}/comm") as f:
            self.assertEqual(f.read(), "systemd\n")

    def test_run_as_nobody_is_unprivileged(self):
        out = self.tb.run("id -un; id -gn; grep -E '^Cap(Eff|Prm|Bnd):' /proc/self/status", user="nobody").stdout
        lines = out.decode().split("\n")
        self.assertEqual(lines[:2], ["nobody", "nogroup"])
        for line in lines[2:5]:
            self.assertTrue(line.endswith("0000000000000000"), line)
        refused = self.tb.run(["touch", "/etc/written-by-nobody"], user="nobody", check=False)
        self.assertNotEqual(refused.returncode, 0)

    def test_run_environment_is_exact(self):
        cases = [
            (None, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}),
            ({"PATH": "/usr/bin:/bin", "ODD": "a b=c"}, {"PATH": "/usr/bin:/bin", "ODD": "a b=c"}),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                out = self.tb.run(["/usr/bin/env", "-0"], env=env).stdout
                got = dict(item.split("=", 1) for item in out.decode().split("\0") if item)
                self.assertEqual(got, expected)

    def test_run_input_exit_status_and_check(self):
        self.assertEqual(self.tb.run(["cat"], input=b"\x00bytes\xff").stdout, b"\x00bytes\xff")
        self.assertEqual(self.tb.run("exit 3", check=False).returncode, 3)
        with self.assertRaises(TestbedCommandError) as caught:
            self.tb.run("echo the reason >&2; exit 4")
        self.assertEqual(caught.exception.returncode, 4)
        self.assertIn("the reason", str(caught.exception))

    def test_run_timeout_kills_the_command_inside(self):
        argv = ["sleep", f"31.{os.getpid()}"]  # unique, should another run share the host
        with self.assertRaises(subprocess.TimeoutExpired):
            self.tb.run(argv, timeout=0.5)
        self.assertEqual(host_pids_running(argv), [])

    def test_popen_terminate_reaches_the_command(self):
        proc = self.tb.popen(["sleep", "300"])
        inner = proc.inner_pid()
        self.assertIsNotNone(inner)
        inner_start = stat_start_time(inner)
        with open(f"/proc/{inner}/status") as f:
            nspid = [line.split()[1:] for line in f if line.startswith("NSpid:")][0]
        self.assertEqual(len(nspid), 2, "the command must be in the test bed's PID namespace")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=10), -signal.SIGTERM)
        self.assertTrue(process_gone(inner, inner_start))

    def test_write_file_mode_owner_and_rewrite_in_place(self):
        path = "/etc/tessaryn-selftest/deep/er/file.conf"
        self.tb.write_file(path, "first\n", mode=0o640, owner="nobody:nogroup")
        self.assertEqual(self.tb.run(["stat", "-c", "%a %U %G", path]).stdout, b"640 nobody nogroup\n")
        inode = self.tb.run(["stat", "-c", "%i", path]).stdout
        self.tb.write_file(path, b"second\n")
        self.assertEqual(self.tb.read_file(path), b"second\n")
        self.assertEqual(self.tb.run(["stat", "-c", "%i %a", path]).stdout, inode.strip() + b" 644\n")
        self.tb.symlink("/etc/tessaryn-selftest/missing", "/etc/tessaryn-selftest/dangling")
        self.assertEqual(self.tb.run(["readlink", "/etc/tessaryn-selftest/dangling"]).stdout,
                         b"/etc/tessaryn-selftest/missing\n")
        self.tb.remove("/etc/tessaryn-selftest")
        self.assertNotEqual(self.tb.run(["test", "-e", "/etc/tessaryn-selftest"], check=False).returncode, 0)
        self.assertFalse(os.path.exists("/etc/tessaryn-selftest"))

    def test_connect_and_http_reach_listeners_inside_only(self):
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                port = free_host_port()
                server = self.tb.popen(["python3", "-m", "http.server", "--bind", host, "--directory", "/etc",
                                        str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    self.tb.wait_port(port, host=host, timeout=20)
                    status, headers, body = self.tb.http("GET", "/hostname", host=host, port=port)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-length"], str(len(body)))
                    self.assertEqual(body, self.tb.read_file("/etc/hostname"))
                    status, _, _ = self.tb.http("POST", "/", host=host, port=port, body=b"x" * 10)
                    self.assertEqual(status, 501)
                    family = socket.AF_INET6 if ":" in host else socket.AF_INET
                    with socket.socket(family) as outside, self.assertRaises(ConnectionRefusedError):
                        outside.connect((host, port))
                finally:
                    server.kill()
                    server.wait(timeout=10)

    def test_host_tmp_run_and_root_untouched(self):
        # Inside, the host's /tmp is hidden behind a fresh tmpfs, and writes to
        # /tmp, /run, /var/tmp and the root land in the test bed only.
        self.assertNotEqual(self.tb.run(["test", "-e", self.canary], check=False).returncode, 0)
        markers = [f"{d}/tessaryn-selftest-marker-{os.getpid()}" for d in ("/tmp", "/run", "/var/tmp", "/etc")]
        for marker in markers:
            self.tb.write_file(marker, "inside\n")
        for marker in markers:
            with self.subTest(marker=marker):
                self.assertFalse(os.path.exists(marker))
        self.assertEqual(os.path.exists("/run/systemd/private"), self.host_had_private_socket)
        with open(self.canary) as f:
            self.assertEqual(f.read(), "still here\n")

    def test_shared_paths_show_at_the_same_path(self):
        self.assertEqual(self.tb.read_file(os.path.join(self.shared, "from-host")), b"host data\n")
        self.tb.write_file(os.path.join(self.shared, "from-inside"), "inside\n")
        with open(os.path.join(self.shared, "from-inside")) as f:
            self.assertEqual(f.read(), "inside\n")
        # The checkout holding the harness is always there, read-only.
        here = os.path.abspath(__file__)
        with open(here, "rb") as f:
            self.assertEqual(self.tb.read_file(here), f.read())
        written = os.path.join(os.path.dirname(here), "written-inside")
        self.addCleanup(lambda: os.path.exists(written) and os.remove(written))
        refused = self.tb.run(["touch", written], check=False)
        self.assertNotEqual(refused.returncode, 0)


    def test_real_system_cannot_boot_by_accident(self):
        # Units with default dependencies and transient units must not pull in
        # sysinit.target (its tmpfiles run would empty /tmp, shared paths too),
        # and the big targets refuse to start at all.
        self.tb.write_file("/run/systemd/system/plain.service", "[Service]\nExecStart=/bin/sleep infinity\n")
        self.tb.systemctl("daemon-reload")
        self.tb.systemctl("start", "plain.service")
        self.assertEqual(self.tb.run(["systemd-run", "--wait", "--pipe", "--quiet", "echo", "transient"]).stdout,
                         b"transient\n")
        for target in ("sysinit.target", "basic.target", "multi-user.target", "default.target",
                       "systemd-tmpfiles-setup.service"):
            with self.subTest(target=target):
                started = self.tb.systemctl("start", target, check=False)
                self.assertNotEqual(started.returncode, 0)
                self.assertIn(b"masked", started.stderr)
        self.assertEqual(self.tb.active_state("sysinit.target"), "inactive")
        self.assertTrue(os.path.exists(os.path.join(self.shared, "from-host")))

    def test_popen_cwd_is_inside(self):
        proc = self.tb.popen(["pwd"], cwd="/etc/systemd", stdout=subprocess.PIPE)
        self.assertEqual(proc.communicate(timeout=10)[0], b"/etc/systemd\n")


class TestbedFixtures(unittest.TestCase):
    """The fixture helpers and bus control, on a test bed of their own since
    they change it."""

    def setUp(self):
        self.tb = Testbed(units={"nginx.service": active_unit()}, wants=["nginx.service"], lifetime=300)
        self.tb.start()
        self.addCleanup(self.tb.stop)

    def test_bus_stop_and_start(self):
        self.assertTrue(self.tb.bus_answers())
        self.tb.stop_bus()
        self.assertFalse(self.tb.bus_answers())
        # systemd still answers on its private socket while the bus is down.
        self.assertEqual(self.tb.systemctl("is-active", "nginx.service").stdout, b"active\n")
        self.tb.start_bus()
        self.assertTrue(self.tb.bus_answers())

    def test_psi_io_fixture(self):
        for text in ("some avg10=1.00 avg60=2.00 avg300=3.00 total=4\n"
                     "full avg10=0.50 avg60=0.60 avg300=0.70 total=8\n", "garbage\n"):
            self.tb.set_psi_io(text)
            self.assertEqual(self.tb.read_file("/proc/pressure/io").decode(), text)
        with open("/proc/pressure/io") as f:
            self.assertNotEqual(f.read(), "garbage\n")

    def test_ext4_error_turns_loop_mount_read_only(self):
        self.tb.run("truncate -s 32M /tmp/tank.img && mkfs.ext4 -q -F /tmp/tank.img && mkdir -p /tank && "
                    "mount -o loop,errors=remount-ro /tmp/tank.img /tank && touch /tank/ok")
        with self.assertRaises(TestbedError):
            self.tb.trigger_ext4_error("/")
        self.tb.trigger_ext4_error("/tank")
        # What the mount table shows then depends on the kernel ("emergency_ro"
        # from 6.15 on, plain "rw" before); that writes fail does not.
        self.assertNotEqual(self.tb.run(["touch", "/tank/after-error"], check=False).returncode, 0)


class TestbedConstruction(unittest.TestCase):
    def test_refuses_unsafe_or_malformed_arguments(self):
        cases = [
            {"share": ["/tmp"]},
            {"share": ["/"]},
            {"share": ["/run"]},
            {"share": ["relative/path"]},
            {"share": ["/nonexistent/tessaryn"]},
            {"units": {"dbus.service": active_unit()}},
            {"units": {"no-suffix": active_unit()}},
            {"wants": ["../escape.service"]},
            {"lifetime": 0},
        ]
        for kwargs in cases:
            with self.subTest(kwargs=kwargs), self.assertRaises(ValueError):
                Testbed(**kwargs)


class TestbedTeardown(unittest.TestCase):
    """Whatever ends a test bed, nothing of it may stay on the host."""

    def assert_nothing_left(self, pid, pid_start, cgroup, state_dir, loops=()):
        self.assertTrue(process_gone(pid, pid_start), f"PID {pid} still runs")
        self.assertFalse(os.path.exists(cgroup), f"cgroup {cgroup} is left")
        self.assertFalse(os.path.exists(state_dir), f"{state_dir} is left")
        left = [line for line in host_mount_lines()
                if ("tessaryn-testbed" in line or "testbed-" in line) and line not in MOUNTS_AT_START]
        self.assertEqual(left, [])
        self.assertEqual(set(loops) & bound_loop_devices(), set())

    def assert_cgroup_placed(self, cgroup, scope):
        """Where systemd is PID 1 the test bed's cgroup sits in a delegated
        scope of its own; elsewhere below this process's cgroup."""
        with open("/proc/self/cgroup") as f:
            own = [line[3:].strip() for line in f if line.startswith("0::")][0]
        if os.path.isdir("/run/systemd/system"):
            self.assertIsNotNone(scope)
            self.assertEqual(os.path.basename(os.path.dirname(cgroup)), scope)
            props = subprocess.run(["systemctl", "show", "--property=Delegate,ActiveState", "--", scope],
                                   stdout=subprocess.PIPE, check=True).stdout.decode().split()
            self.assertEqual(sorted(props), ["ActiveState=active", "Delegate=yes"])
        else:
            self.assertIsNone(scope)
            self.assertTrue(cgroup.endswith(own.rstrip("/") + "/" + os.path.basename(cgroup)), cgroup)

    def assert_scope_gone(self, scope):
        if scope is None:
            return
        wait_until(lambda: subprocess.run(["systemctl", "show", "--property=LoadState", "--value", "--", scope],
                                          stdout=subprocess.PIPE).stdout.strip() == b"not-found",
                   10, f"systemd to collect {scope}")

    def test_stop_leaves_nothing(self):
        mounts_before = host_mount_lines()
        tb = Testbed(lifetime=300)
        tb.start()
        tb.run("truncate -s 16M /tmp/img && mkfs.ext4 -q -F /tmp/img && mkdir /tank && mount -o loop /tmp/img /tank")
        loop = tb.run("findmnt -n -o SOURCE /tank").stdout.decode().strip()
        self.assertRegex(loop, r"^/dev/loop[0-9]+$")
        daemon = tb.popen(["sleep", "300"])
        pid, pid_start, cgroup, state_dir = tb.pid, stat_start_time(tb.pid), tb.cgroup, tb.state_dir
        reaper = tb._reaper
        scope = tb.scope
        self.assert_cgroup_placed(cgroup, scope)
        tb.stop()
        print(f"\n  boot {tb.boot_seconds:.2f} s, teardown {tb.teardown_seconds:.2f} s", file=sys.stderr)
        self.assert_nothing_left(pid, pid_start, cgroup, state_dir, [os.path.basename(loop)])
        self.assertEqual(host_mount_lines(), mounts_before)
        self.assertIsNotNone(reaper.poll(), "the reaper still runs")
        self.assert_scope_gone(scope)
        self.assertEqual(daemon.wait(timeout=10), -signal.SIGKILL)
        tb.stop()  # a second stop is harmless

    def test_owner_killed_reaper_cleans_up(self):
        owner_code = textwrap.dedent(f"""
            import time
            from testkit.testbed import Testbed
            tb = Testbed(lifetime=600)
            tb.start()
            start = open(f"/proc/{{tb.pid}}/stat").read().rsplit(")", 1)[1].split()[19]
            print(tb.pid, start, tb.cgroup, tb.state_dir, tb.scope or "-", flush=True)
            time.sleep(600)
        """)
        owner = subprocess.Popen([sys.executable, "-c", owner_code], stdout=subprocess.PIPE, text=True)
        try:
            pid, pid_start, cgroup, state_dir, scope = owner.stdout.readline().split()
        finally:
            owner.kill()
            owner.wait()
            owner.stdout.close()
        wait_until(lambda: process_gone(int(pid), pid_start) and not os.path.exists(state_dir), 30,
                   "the reaper to end the test bed of a killed owner")
        self.assert_nothing_left(int(pid), pid_start, cgroup, state_dir)
        self.assert_scope_gone(None if scope == "-" else scope)

    def test_lifetime_bound_kills_the_test_bed(self):
        # Long enough that a slow boot (a loaded machine, or inside an outer
        # bed) is over before the bound strikes.
        tb = Testbed(lifetime=20)
        tb.start()
        pid, pid_start, cgroup, state_dir = tb.pid, stat_start_time(tb.pid), tb.cgroup, tb.state_dir
        wait_until(lambda: process_gone(pid, pid_start), 60, "the lifetime bound to end the test bed")
        # The reaper waits until well past the lifetime, so if it still runs it
        # was timeout(1) that ended the test bed.
        self.assertIsNone(tb._reaper.poll(), "the reaper, not the lifetime bound, ended the test bed")
        with self.assertRaises(TestbedError):
            tb.run(["true"])
        tb.stop()
        self.assert_nothing_left(pid, pid_start, cgroup, state_dir)
        self.assert_scope_gone(tb.scope)


class ReapCgroup(unittest.TestCase):
    """scripts/reap-cgroup.sh, which every teardown of a test bed or a release
    check's cgroup goes through, run inside a bed whose cgroup tree is its own
    to spoil."""

    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed(lifetime=300)
        cls.tb.start()

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    def reap(self, *args: str) -> subprocess.CompletedProcess:
        return self.tb.run(["/bin/bash", REAP_CGROUP, *args], check=False, timeout=60)

    def exists(self, path: str) -> bool:
        return self.tb.run(["test", "-e", path], check=False).returncode == 0

    def test_kills_every_process_and_removes_the_tree(self):
        argv = ["sleep", f"1001.{os.getpid()}"]  # unique, should another run share the host
        cg = "/sys/fs/cgroup/reap-populated"
        # One process deep down, one in a session of its own: cgroup.kill
        # reaches both, where a signal to a process group would not.
        self.tb.run(["/bin/bash", "-c", f"""
            set -e
            mkdir -p {cg}/a/b {cg}/c
            (echo $BASHPID >{cg}/a/b/cgroup.procs; exec {' '.join(argv)}) >/dev/null 2>&1 &
            (echo $BASHPID >{cg}/c/cgroup.procs; exec setsid {' '.join(argv)}) >/dev/null 2>&1 &
            until grep -qx 'populated 1' {cg}/a/b/cgroup.events && grep -qx 'populated 1' {cg}/c/cgroup.events
            do sleep 0.01; done
        """])
        self.assertEqual(len(host_pids_running(argv)), 2)
        done = self.reap(cg)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertFalse(self.exists(cg))
        wait_until(lambda: host_pids_running(argv) == [], 5, "the killed processes to be reaped")
        # Gone already is reaped.
        self.assertEqual(self.reap(cg).returncode, 0)

    def test_refuses_what_is_not_a_cgroup_below_sys_fs_cgroup(self):
        # Empty directories, which the removal would take if it got that far,
        # and a second view of the bed's whole cgroup tree.
        canaries = ["/tmp/canary/empty", "/sys/fs/cgroup/canary-cgroup"]
        view = "/sys/fs/cgroup/holder/other-view"
        self.tb.run(f"mkdir -p {' '.join(canaries)} {view} && mount -t cgroup2 none {view}")
        self.addCleanup(self.tb.run, f"umount {view}; rmdir {view} {os.path.dirname(view)}")
        outside = b"not a path below /sys/fs/cgroup"
        cases = [
            (["/tmp/canary"], outside),
            (["/sys/fs/cgroup/../../tmp/canary"], outside),
            (["/sys/fs/cgroup/canary-cgroup/../../../tmp/canary"], outside),
            (["/sys/fs/cgroup/./canary-cgroup"], outside),
            (["tmp/canary"], outside),
            (["/sys/fs/cgroup"], outside),
            (["/sys/fs/cgroup/"], outside),
            ([view], b"the root of a cgroup2 mount"),
            ([os.path.dirname(view)], b"something is mounted below it"),
            (["--wait", "soon", "/sys/fs/cgroup/canary-cgroup"], b"--wait wants seconds"),
            (["/sys/fs/cgroup/canary-cgroup", "/sys/fs/cgroup/canary-cgroup"], b"usage:"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                done = self.reap(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(reason, done.stderr)
                for path in canaries:
                    self.assertTrue(self.exists(path), f"{path} was removed")
        # Run from inside the cgroup it is given, it would kill itself.
        done = self.tb.run(["/bin/bash", "-c", 'echo $$ >"$1/cgroup.procs" && exec /bin/bash "$0" "$1"',
                            REAP_CGROUP, "/sys/fs/cgroup/canary-cgroup"], check=False)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn(b"it holds this process", done.stderr)
        self.assertTrue(self.exists("/sys/fs/cgroup/canary-cgroup"))

    def test_a_cgroup_that_cannot_be_removed_is_reported_left(self):
        cg = "/sys/fs/cgroup/reap-unremovable"
        self.tb.run(["mkdir", "-p", f"{cg}/a", "/run/reap-no-rmdir"])
        # An rmdir that always fails stands for a cgroup the kernel keeps busy.
        self.tb.write_file("/run/reap-no-rmdir/rmdir", "#!/bin/sh\nexit 1\n", mode=0o755)
        try:
            done = self.tb.run(["/usr/bin/env", "PATH=/run/reap-no-rmdir:/usr/bin:/bin",
                                "/bin/bash", REAP_CGROUP, "--wait", "1", cg],
                               check=False, timeout=60)
        finally:
            self.tb.remove("/run/reap-no-rmdir/rmdir")
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"reap-cgroup: cannot remove cgroup {cg}\n".encode(), done.stderr)
        self.assertTrue(self.exists(f"{cg}/a"))
        self.assertEqual(self.reap(cg).returncode, 0)
        self.assertFalse(self.exists(cg))

if __name__ == "__main__":
    skip_unless_possible()
    unittest.main(verbosity=2)
