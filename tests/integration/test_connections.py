"""How the daemon deals with connections that end or vanish in ways a plain
client's do not: clients that shut down their sending side after the
request, clients that hang up behind a large pipeline while the probes
hang, peers that vanish without a word, and a port that another program
holds for IPv6 alone. The manager is the held stand-in, so each scenario
chooses whether the probes answer at once or hang."""

import itertools
import select
import socket
import subprocess
import time
import unittest

from testkit import client, common, faults, limits, sampler, scenarios, testbed
from testkit.client import HEALTHZ_KEEP_ALIVE, HEALTH_CLOSE, HEALTH_KEEP_ALIVE
from testkit.scenarios import HELD_LINE

HEALTH_1_0 = b"GET /health HTTP/1.0\r\n\r\n"

# The request forms a client that shuts down its sending side may send, and
# the statuses of the answers it must get.
HALF_CLOSED_FORMS = [
    ("HTTP/1.0", HEALTH_1_0, [500]),
    ("HTTP/1.1 with Connection: close", HEALTH_CLOSE, [500]),
    ("HTTP/1.1 kept alive", HEALTH_KEEP_ALIVE, [500]),
    ("two pipelined, kept alive", HEALTH_KEEP_ALIVE * 2, [500, 500]),
]

# More than the daemon takes in behind a request that waits for its probes
# (kPipelinedLimit, 64 KiB).
PIPELINED = 2400
BEYOND_PIPELINE_LIMIT = HEALTH_KEEP_ALIVE + HEALTHZ_KEEP_ALIVE * PIPELINED


def half_closed(sock, raw, one_segment=False):
    if one_segment:
        # Corked, the request and the end of stream leave in one segment.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    sock.sendall(raw)
    sock.shutdown(socket.SHUT_WR)
    return sock


def read_to_close(sock, timeout):
    """What sock received, and whether the server closed it within timeout."""
    sock.settimeout(timeout)
    received = b""
    try:
        while chunk := sock.recv(65536):
            received += chunk
    except socket.timeout:
        return received, False
    except ConnectionResetError:
        pass
    return received, True


def closed_without_answer(sock):
    """True once the server has closed sock without sending anything, False
    while it is open and silent; fails if the server sent bytes."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        peeked = sock.recv(1, socket.MSG_PEEK)
    except ConnectionResetError:
        return True
    if peeked:
        raise AssertionError("answered while the manager was held: %r" % sock.recv(4096))
    return True


class ConnectionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenarios.raise_own_open_file_limit()
        cls.tb = scenarios.new_bed()
        cls.tb.start()
        scenarios.lay_host(cls.tb, mgmt=True)
        cls.manager = faults.HeldManager(cls.tb, scenarios.HELD_UNITS)

    @classmethod
    def tearDownClass(cls):
        cls.manager.close()
        cls.tb.stop()

    def tearDown(self):
        faults.release(self.tb)

    def daemon(self):
        return sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": self.manager.address})

    def sockets(self, count):
        """count sockets connected to the daemon inside the bed."""
        def connect_all():
            made = []
            for _ in range(count):
                sock = socket.create_connection((client.HOST, client.PORT), timeout=10)
                made.append(sock)
            return made
        return client.in_netns(self.tb, connect_all)

    def assertAnswers(self, sock, statuses, name):
        """sock's client has ended its side: it gets answers of statuses,
        and then the daemon closes the connection."""
        received, closed = read_to_close(sock, timeout=20)
        self.assertTrue(closed, "%s: the daemon kept the connection open" % name)
        answers = common.parse_responses(received)
        self.assertEqual([status for status, _, _ in answers], statuses, name)
        bodies = {500: HELD_LINE, 200: common.NOT_PROVISIONED}
        for status, _, body in answers:
            if status in bodies:
                self.assertEqual(body, bodies[status], name)

    def test_client_that_ends_its_side_gets_its_answer(self):
        with self.daemon() as daemon:
            # Quick, the probes answer in a few milliseconds, about as soon
            # as the end of stream is read. Instant, on a host that is not
            # provisioned, the answer is mostly back before the connection's
            # read behind the request meets the end.
            for probes, (name, raw, statuses), one_segment in itertools.product(
                    ("quick", "instant"), HALF_CLOSED_FORMS, (False, True)):
                with self.subTest(probes=probes, form=name, one_segment=one_segment):
                    if probes == "instant":
                        common.unprovision(self.tb)
                        statuses = [200] * len(statuses)
                    try:
                        for sock in self.sockets(30):
                            with sock:
                                self.assertAnswers(half_closed(sock, raw, one_segment),
                                                   statuses, name)
                    finally:
                        common.provision(self.tb)
            for name, raw, statuses in HALF_CLOSED_FORMS:
                with self.subTest(probes="held", form=name):
                    faults.hold(self.tb)
                    socks = [half_closed(sock, raw) for sock in self.sockets(5)]
                    try:
                        # Long enough for the daemon to read every end of stream.
                        time.sleep(1.0)
                        self.assertEqual([closed_without_answer(s) for s in socks], [False] * 5)
                        faults.release(self.tb)
                        for sock in socks:
                            self.assertAnswers(sock, statuses, name)
                    finally:
                        for sock in socks:
                            sock.close()
            self.assertTrue(daemon.alive())

    def test_clients_that_left_are_kept_for_a_while_and_a_count(self):
        extra = 10
        with self.daemon() as daemon:
            faults.hold(self.tb)
            socks = [half_closed(sock, HEALTH_KEEP_ALIVE)
                     for sock in self.sockets(limits.MOST_ENDED_KEPT + extra)]
            try:
                # Past the count, the ones that have waited longest go at once.
                sampler.wait_until(lambda: sum(map(closed_without_answer, socks)) >= extra, 3)
                time.sleep(0.3)
                closed = [i for i, sock in enumerate(socks) if closed_without_answer(sock)]
                self.assertEqual(len(closed), extra, closed)
                # The daemon counts the clients in the order it reads their
                # ends of stream, which only roughly follows the order they
                # were made in; the newest are kept whatever the order.
                self.assertTrue(all(i < len(socks) - 3 * extra for i in closed), closed)
                # The rest go once they have been kept for the time, while
                # the probes still hang, and nothing stays in CLOSE_WAIT.
                self.assertTrue(sampler.wait_until(
                    lambda: all(map(closed_without_answer, socks)), limits.ENDED_KEPT_SECONDS + 10))
                self.assertTrue(sampler.wait_until(lambda: daemon.close_wait() == 0, 5))
            finally:
                for sock in socks:
                    sock.close()
            faults.release(self.tb)
            self.assertEqual(client.fresh_get(self.tb)[1], HELD_LINE)

    def test_hang_up_behind_a_full_pipeline_is_seen(self):
        with self.daemon() as daemon:
            for how in ("end of stream", "reset"):
                with self.subTest(how=how):
                    faults.hold(self.tb)
                    time.sleep(0.3)
                    before = sampler.settled_vitals(daemon)["fds"]
                    (sock,) = self.sockets(1)
                    sock.sendall(BEYOND_PIPELINE_LIMIT)
                    # Until the daemon has taken in all it will and stopped reading.
                    time.sleep(1.0)
                    if how == "reset":
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    sock.close()
                    # What stays is the stuck probe's own link to the bus.
                    gone = sampler.wait_until(
                        lambda: daemon.close_wait() == 0 and daemon.fds() <= before + 1,
                        limits.ENDED_KEPT_SECONDS + 10)
                    self.assertTrue(gone, (how, daemon.close_wait(), daemon.fds(), before))
                    faults.release(self.tb)
            with self.subTest(how="sending side shut down, answered"):
                faults.hold(self.tb)
                (sock,) = self.sockets(1)
                with sock:
                    sock.sendall(BEYOND_PIPELINE_LIMIT)
                    time.sleep(1.0)
                    sock.shutdown(socket.SHUT_WR)
                    time.sleep(0.5)
                    faults.release(self.tb)
                    self.assertAnswers(sock, [500] + [404] * PIPELINED, "pipelined")

    def test_connections_are_kept_alive_by_probes(self):
        with self.daemon():
            (sock,) = self.sockets(1)
            with sock:
                sock.sendall(HEALTHZ_KEEP_ALIVE)
                sock.recv(4096)
                shown = self.tb.run(["ss", "-tno", "state", "established",
                                     "( sport = :%d )" % common.PORT]).stdout.decode()
        # e.g. timer:(keepalive,4min59sec,0)
        self.assertIn("timer:(keepalive,", shown)
        timer = shown.split("timer:(keepalive,", 1)[1].split(",", 1)[0]
        self.assertTrue(timer.startswith(("4min", "5min")), shown)

    def test_port_taken_for_ipv6_alone_is_a_failure(self):
        holder = self.tb.popen(
            ["/usr/bin/python3", "-c",
             "import socket, sys, time\n"
             "s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
             "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
             "s.bind(('::', %d))\n"
             "s.listen()\n"
             "print('ready', flush=True)\n"
             "time.sleep(120)\n" % common.PORT],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"ready\n")
            daemon = self.tb.popen([common.DAEMON], env={"PATH": testbed.DEFAULT_PATH},
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                out, err = daemon.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.communicate(timeout=10)
                self.fail("the daemon kept running on IPv4 alone")
            self.assertEqual((daemon.returncode, out), (1, b""))
            self.assertEqual(err, b"tessaryn-health: cannot listen on port %d: Address already in use\n"
                             % common.PORT)
        finally:
            holder.kill()
            holder.communicate(timeout=10)


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
