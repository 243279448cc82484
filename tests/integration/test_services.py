"""Which watched units the service manager reports as not active, asked of
a real systemd over a real system bus, its private socket, and stand-in
managers on private buses."""

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest
import unittest.mock

from testkit import common, limits, sampler, testbed
from testkit.common import NOT_MOUNTED, UNCHECKED

SYSTEM_BUS = "unix:path=/run/dbus/system_bus_socket"
FAKE_BUS = os.path.join(common.BUILD, "tests", "fake_bus")


def bed_units():
    """Watched units in every active state, plus units nobody watches."""
    units = {name: testbed.active_unit() for name in common.COMMON_UNITS + common.MGMT_UNITS}
    units["redis-server.service"] = testbed.failed_unit()
    units["calvorine.service"] = testbed.failed_unit()
    units["celeryd.service"] = testbed.inactive_unit()
    units["tavrenhold.service"] = testbed.activating_unit()
    units["fennarock.service"] = testbed.reloading_unit()
    units["unwatched-failure.service"] = testbed.failed_unit()
    # Not installed: the manager does not list it, so it gives no line.
    del units["heddimore.service"]
    # Wanted but without a unit file: listed as not-found and inactive.
    del units["quimbrel.service"]
    return units


class FakeBus:
    """tests/tools/fake_bus inside the bed: a bus whose Hello comes after
    `hello` milliseconds, never, or wrong, and which answers ListUnits with
    `units` itself."""

    def __init__(self, tb, hello, units=()):
        self.tb = tb
        self.dir = "/run/fake-bus"
        tb.run(["mkdir", "-p", self.dir])
        tb.write_file(self.dir + "/units", "".join("%s %s\n" % u for u in units))
        self.address = "unix:path=%s/bus" % self.dir
        self.process = tb.popen([FAKE_BUS, self.dir + "/bus", str(hello), self.dir + "/units"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("fake bus did not start: %r %r" % (ready, self.process.stderr.read()))

    def close(self):
        self.process.kill()
        self.process.communicate(timeout=10)
        self.tb.remove(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        units = bed_units()
        wants = [name for name in units if name != "tavrenhold.service"] + ["quimbrel.service"]
        cls.tb = common.new_testbed(units=units, wants=wants)
        cls.tb.start()
        cls.tb.systemctl("start", "--no-block", "tavrenhold.service")
        cls.tb.systemctl("reload", "--no-block", "fennarock.service")
        common.provision(cls.tb)
        common.set_pressure(cls.tb, "0.00")
        common.tank_missing(cls.tb)
        cls.wait_for_states(cls.tb)

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    @staticmethod
    def wait_for_states(tb):
        for _ in range(100):
            states = dict(common.manager_units(tb))
            if (states.get("tavrenhold.service") == "activating"
                    and states.get("fennarock.service") == "reloading"):
                return
            time.sleep(0.1)
        raise AssertionError("test units did not reach their states: %r" % states)

    def ask(self, env=None, user=None, mgmt=False):
        common.set_role(self.tb, mgmt)
        with sampler.start_daemon(self.tb, env=env, user=user):
            return common.get(self.tb)

    def test_manager_states_as_listed(self):
        listed = dict(common.manager_units(self.tb))
        self.assertEqual(listed["quimbrel.service"], "inactive")
        self.assertNotIn("heddimore.service", listed)

    def test_watch_lists_by_role_in_manager_order(self):
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS)
        # Failed, activating, inactive, reloading and not-found units all count;
        # the unit the manager does not hold and unwatched ones do not.
        self.assertEqual(sorted(storage.splitlines(keepends=True)), sorted(common.not_running(
            "redis-server.service", "tavrenhold.service", "celeryd.service",
            "fennarock.service", "quimbrel.service").splitlines(keepends=True)))
        status, _, body = self.ask()
        self.assertEqual((status, body), (500, storage + NOT_MOUNTED))

        # A management server watches its own list: a stopped nginx or
        # tavrenhold is no concern of it, a stopped calvorine is.
        self.tb.systemctl("stop", "nginx.service")
        try:
            status, _, body = self.ask(mgmt=True)
            self.assertEqual((status, body), (500, common.not_running("calvorine.service")))
        finally:
            self.tb.systemctl("start", "nginx.service")

    def test_bus_addresses(self):
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS) + NOT_MOUNTED
        dead = "unix:path=/run/no-such-bus"
        cases = [
            ("default", None, None, storage),
            ("as nobody", None, "nobody", storage),
            ("explicit address", {"DBUS_SYSTEM_BUS_ADDRESS": SYSTEM_BUS}, "nobody", storage),
            ("empty address means default", {"DBUS_SYSTEM_BUS_ADDRESS": ""}, "nobody", storage),
            ("first of a list is dead", {"DBUS_SYSTEM_BUS_ADDRESS": dead + ";" + SYSTEM_BUS},
             "nobody", storage),
            ("dead bus, not root", {"DBUS_SYSTEM_BUS_ADDRESS": dead}, "nobody",
             UNCHECKED + NOT_MOUNTED),
            ("dead bus, root uses the private socket", {"DBUS_SYSTEM_BUS_ADDRESS": dead}, None,
             storage),
            ("not an address", {"DBUS_SYSTEM_BUS_ADDRESS": "nonsense"}, "nobody",
             UNCHECKED + NOT_MOUNTED),
        ]
        for name, env, user, body in cases:
            with self.subTest(name):
                self.assertEqual(self.ask(env=env, user=user), (500, unittest.mock.ANY, body))

    def test_transports_that_run_programs_are_passed_over(self):
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS) + NOT_MOUNTED
        marker = "/tmp/ran-from-bus-address"
        unixexec = "unixexec:path=/usr/bin/touch,argv0=touch,argv1=" + marker
        cases = [
            ("unixexec before the bus", unixexec + ";" + SYSTEM_BUS, "nobody", storage),
            ("unixexec alone, not root", unixexec, "nobody", UNCHECKED + NOT_MOUNTED),
            ("unixexec alone, root uses the private socket", unixexec, None, storage),
            ("autolaunch before the bus", "autolaunch:;" + SYSTEM_BUS, "nobody", storage),
        ]
        for name, address, user, body in cases:
            with self.subTest(name):
                env = {"DBUS_SYSTEM_BUS_ADDRESS": address}
                self.assertEqual(self.ask(env=env, user=user), (500, unittest.mock.ANY, body))
                ran = self.tb.run(["test", "-e", marker], check=False).returncode == 0
                self.tb.run(["rm", "-f", marker])
                self.assertFalse(ran, "the bus address made the daemon run a program")

    def test_system_bus_down(self):
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS) + NOT_MOUNTED
        self.tb.systemctl("stop", "dbus.socket", "dbus.service")
        try:
            self.assertEqual(self.ask(user="nobody")[2], UNCHECKED + NOT_MOUNTED)
            self.assertEqual(self.ask()[2], storage)
        finally:
            self.tb.systemctl("start", "dbus.socket", "dbus.service")

    def test_manager_that_stops_reading_gets_one_ping_a_link(self):
        # Links to systemd's private socket nudge a slow reply with a Ping.
        # Stopped while links wait for their unit lists, systemd reads none of
        # them; each link may have one Ping out then, not one a second.
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS) + NOT_MOUNTED
        trace_file = os.path.join(self.tb.state_dir, "daemon.strace")
        self.tb.systemctl("stop", "dbus.socket", "dbus.service")
        try:
            with sampler.start_daemon(self.tb) as daemon:
                trace = subprocess.Popen(
                    ["strace", "-f", "-qq", "-e", "trace=connect,write,writev,sendmsg,sendto", "-s", "1024",
                     "-o", trace_file, "-p", str(daemon.pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(1)
                    answers, caught = [], {}
                    # A link is caught only when the stop comes while it waits
                    # for its list, so a few rounds may be needed.
                    for _ in range(5):
                        answers += self.ask_while_manager_stopped(seconds=6)
                        caught = self.pings_per_link(trace_file)
                        if caught:
                            break
                finally:
                    trace.terminate()
                    trace.wait(timeout=10)
            self.assertTrue(caught, "no link was caught waiting for its unit list")
            self.assertEqual(max(caught.values()), 1, caught)
            self.assertTrue(answers)
            for status, _, body in answers:
                self.assertEqual((status, body), (500, storage))
        finally:
            self.tb.systemctl("start", "dbus.socket", "dbus.service")

    def ask_while_manager_stopped(self, seconds):
        """Answers of clients that kept asking while systemd was stopped for
        the given seconds, once it went on."""
        answers, stop = [], threading.Event()

        def keep_asking():
            while not stop.is_set():
                answers.append(common.get(self.tb, timeout=120))

        clients = [threading.Thread(target=keep_asking) for _ in range(8)]
        for client in clients:
            client.start()
        time.sleep(0.5)
        os.kill(self.tb.pid, signal.SIGSTOP)
        try:
            time.sleep(seconds)
        finally:
            os.kill(self.tb.pid, signal.SIGCONT)
            stop.set()
            for client in clients:
                client.join(timeout=150)
        return answers

    @staticmethod
    def pings_per_link(trace_file):
        """Pings the daemon wrote, by link: a link is a thread's descriptor
        from its connect on."""
        pings, links = {}, {}
        with open(trace_file, errors="replace") as trace:
            for line in trace:
                match = re.match(r"(\d+)\s+(\w+)\((\d+),", line)
                if not match:
                    continue
                thread, call, fd = match.groups()
                if call == "connect":
                    links[thread, fd] = links.get((thread, fd), 0) + 1
                elif "org.freedesktop.DBus.Peer" in line and "Ping" in line:
                    link = (thread, fd, links.get((thread, fd), 0))
                    pings[link] = pings.get(link, 0) + 1
        return pings

    def test_stand_in_managers(self):
        units = [("redis-server.service", "failed"), ("nginx.service", "active"),
                 ("tavrenhold.service", "reloading"), ("calvorine.service", "failed")]
        listed = common.not_running("redis-server.service", "tavrenhold.service") + NOT_MOUNTED
        with common.PrivateBus(self.tb, "units", units) as bus:
            for transport in ["unix", "tcp", "nonce-tcp"]:
                with self.subTest(transport=transport):
                    env = {"DBUS_SYSTEM_BUS_ADDRESS": bus.address[transport]}
                    self.assertEqual(self.ask(env=env)[2], listed)
        for mode in ["error", "signature", "hang-up"]:
            with self.subTest(mode=mode), common.PrivateBus(self.tb, mode) as bus:
                env = {"DBUS_SYSTEM_BUS_ADDRESS": bus.address["unix"]}
                self.assertEqual(self.ask(env=env), (500, unittest.mock.ANY, UNCHECKED + NOT_MOUNTED))

    def test_manager_that_never_answers(self):
        common.set_role(self.tb, False)
        with common.PrivateBus(self.tb, "black-hole") as bus, \
                sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address["unix"]}):
            hung = self.tb.connect()
            hung.sendall(b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n")
            hung.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                hung.recv(100)
            # The listener and the other paths go on answering meanwhile, and so
            # do health requests that never reach the manager.
            self.assertEqual(common.get(self.tb, "/healthz")[0], 404)
            common.unprovision(self.tb)
            try:
                self.assertEqual(common.get(self.tb)[2], common.NOT_PROVISIONED)
            finally:
                common.provision(self.tb)
            # A client that gives up leaves no half-closed socket behind once
            # the daemon stops keeping the request for a client that may only
            # have ended its side (10 s).
            hung.close()
            deadline = time.monotonic() + 20
            while True:
                waiting = self.tb.run(["ss", "-Htn", "state", "close-wait", "sport", "= :%d" % common.PORT])
                if not waiting.stdout.strip() or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            self.assertEqual(waiting.stdout.strip(), b"")

            # The bus dies in the middle of a call: the answer says so.
            answers = []
            asker = threading.Thread(target=lambda: answers.append(common.get(self.tb)))
            asker.start()
            time.sleep(0.5)
            bus.kill_bus()
            asker.join(timeout=30)
            self.assertEqual(answers, [(500, unittest.mock.ANY, UNCHECKED + NOT_MOUNTED)])

    def test_bus_that_never_answers_hello(self):
        # Authenticated, but Hello never answered: each request waits for its
        # own link for as long as the bus keeps it, with no time limit of its
        # own; more requests than probe threads cost no more threads.
        common.set_role(self.tb, False)
        held_count = limits.MAX_PROBE_THREADS + 8
        with FakeBus(self.tb, "never") as bus, \
                sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address},
                                     user="nobody") as daemon:
            held = []
            try:
                for _ in range(held_count):
                    conn = self.tb.connect()
                    conn.sendall(b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                    held.append(conn)
                self.assertEqual(common.get(self.tb, "/healthz")[0], 404)
                # Past libdbus's own 25 s limit for a call, nothing has answered.
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    readable, _, _ = select.select(held, [], [], deadline - time.monotonic())
                    self.assertEqual(readable, [], "answered while the bus kept Hello")
                self.assertEqual(common.get(self.tb, "/healthz")[0], 404)
                self.assertLessEqual(daemon.threads(),
                                     limits.MAX_PROBE_THREADS + limits.THREAD_SLACK)
                # The bus goes away: every request, held or queued, is answered.
                bus.process.kill()
                for conn in held:
                    answer = common.parse_responses(common.read_until_close(conn, timeout=20))
                    self.assertEqual([(status, body) for status, _, body in answer],
                                     [(500, UNCHECKED + NOT_MOUNTED)])
            finally:
                for conn in held:
                    conn.close()

    def test_late_hello_delays_each_request_once(self):
        # Two requests at once on a bus that answers each link's Hello after
        # 4 s: each link waits for its own answer, side by side.
        common.set_role(self.tb, False)
        delay = 4.0
        units = [("redis-server.service", "failed"), ("nginx.service", "active")]
        expected = (500, common.not_running("redis-server.service") + NOT_MOUNTED)
        with FakeBus(self.tb, int(delay * 1000), units) as bus, \
                sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address},
                                     user="nobody"):
            answers = {}

            def ask(key):
                started = time.monotonic()
                status, _, body = common.get(self.tb)
                answers[key] = (status, body, time.monotonic() - started)

            askers = [threading.Thread(target=ask, args=(key,)) for key in range(2)]
            for asker in askers:
                asker.start()
            for asker in askers:
                asker.join(timeout=30)
            self.assertEqual(sorted(answers), [0, 1], answers)
            for status, body, elapsed in answers.values():
                self.assertEqual((status, body), expected)
                self.assertGreaterEqual(elapsed, delay - 0.1, answers)
                self.assertLess(elapsed, 1.5 * delay, answers)

    def test_hello_answered_wrongly(self):
        # An error or a reply of the wrong shape is a failed connection, not
        # a crash: as nobody the services are unchecked, as root the private
        # socket answers instead.
        storage = common.expected_unit_lines(self.tb, common.STORAGE_UNITS) + NOT_MOUNTED
        for hello in ["error", "signature"]:
            with FakeBus(self.tb, hello) as bus:
                env = {"DBUS_SYSTEM_BUS_ADDRESS": bus.address}
                for user, body in [("nobody", UNCHECKED + NOT_MOUNTED), (None, storage)]:
                    with self.subTest(hello=hello, user=user):
                        self.assertEqual(self.ask(env=env, user=user), (500, unittest.mock.ANY, body))


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
