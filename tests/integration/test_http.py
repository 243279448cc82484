"""The daemon's HTTP face, driven over real sockets inside the test bed: the
provisioning gate, the single route, methods, HEAD, keep-alive, pipelining,
request bodies, malformed requests and the listener."""

import re
import subprocess
import threading
import unittest

from testkit import common, sampler, testbed
from testkit.common import HEALTHY, NOT_PROVISIONED

NOT_FOUND = b"404 page not found\n"
PLAIN = "text/plain; charset=utf-8"


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A management server whose watched units all run: healthy once provisioned.
        units = {name: testbed.active_unit() for name in common.MGMT_UNITS}
        cls.tb = common.new_testbed(units=units, wants=list(units))
        cls.tb.start()
        common.set_role(cls.tb, mgmt=True)
        common.set_pressure(cls.tb, "0.00")
        common.provision(cls.tb)
        cls.daemon = sampler.start_daemon(cls.tb)
        cls.daemon.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.tb.stop()

    def test_provisioning_gate(self):
        cases = [
            ('"srv-0001"', 200, HEALTHY),
            ('""', 200, NOT_PROVISIONED),
            ("", 200, NOT_PROVISIONED),
            (None, 200, NOT_PROVISIONED),
        ]
        try:
            for server_id, status, body in cases:
                with self.subTest(server_id=server_id):
                    if server_id is None:
                        common.unprovision(self.tb)
                    else:
                        common.provision(self.tb, server_id)
                    got_status, headers, got_body = common.get(self.tb)
                    self.assertEqual((got_status, got_body), (status, body))
                    self.assertEqual(headers["content-type"], PLAIN)
                    self.assertEqual(headers["content-length"], str(len(body)))
        finally:
            common.provision(self.tb)

    def test_one_exact_route_for_every_method(self):
        cases = [
            ("GET", "/health", 200, HEALTHY),
            ("GET", "/health?verbose=1&x", 200, HEALTHY),
            ("GET", "/health?", 200, HEALTHY),
            ("POST", "/health", 200, HEALTHY),
            ("PUT", "/health", 200, HEALTHY),
            ("DELETE", "/health", 200, HEALTHY),
            ("OPTIONS", "/health", 200, HEALTHY),
            ("FOO", "/health", 200, HEALTHY),
            ("GET", "/health/", 404, NOT_FOUND),
            ("GET", "/healthz", 404, NOT_FOUND),
            ("GET", "/Health", 404, NOT_FOUND),
            ("GET", "/", 404, NOT_FOUND),
            ("GET", "/health/../health", 404, NOT_FOUND),
            ("POST", "/metrics", 404, NOT_FOUND),
        ]
        for method, target, status, body in cases:
            with self.subTest(method=method, target=target):
                got_status, headers, got_body = self.tb.http(method, target)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(headers["content-type"], PLAIN)
                if status == 404:
                    self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_absolute_form_is_routed_by_its_path(self):
        data = common.exchange(
            self.tb, b"GET http://monitor.example/health?x=1 HTTP/1.1\r\nHost: h\r\n"
                     b"Connection: close\r\n\r\n"
                     )
        self.assertEqual(common.parse_responses(data)[0][2], HEALTHY)

    def test_head_tells_the_length_without_the_body(self):
        for target, status, body in [("/health", 200, HEALTHY), ("/nope", 404, NOT_FOUND)]:
            with self.subTest(target=target):
                data = common.exchange(
                    self.tb, b"HEAD %s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                    % target.encode())
                head_end = data.index(b"\r\n\r\n") + 4
                self.assertEqual(data[head_end:], b"", "HEAD answer carries a body")
                (got_status, headers, _), = common.parse_responses(data, head=True)
                self.assertEqual(got_status, status)
                self.assertEqual(headers["content-length"], str(len(body)))

    def test_keep_alive_pipelining_and_bodies_stay_in_step(self):
        requests = (
            b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
            b"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
            b"GET /nope HTTP/1.1\r\nHost: h\r\n\r\n"
            b"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5\r\nGET /\r\n7;ext=1\r\nhealthz\r\n0\r\nTrailer: x\r\n\r\n"
            b"HEAD /health HTTP/1.1\r\nHost: h\r\n\r\n"
            b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
        )
        with self.tb.connect() as conn:
            conn.sendall(requests)
            data = common.read_until_close(conn)
        answers = common.parse_responses(data, head={4})
        self.assertEqual([(s, b) for s, _, b in answers],
                         [(200, HEALTHY), (200, HEALTHY), (404, NOT_FOUND), (200, HEALTHY),
                          (200, b""), (200, HEALTHY)])
        self.assertEqual(answers[4][1]["content-length"], str(len(HEALTHY)))

    def test_expect_continue_gets_the_interim_answer(self):
        with self.tb.connect() as conn:
            conn.sendall(b"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                         b"Expect: 100-continue\r\nConnection: close\r\n\r\n")
            conn.settimeout(10)
            interim = conn.recv(4096)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), interim)
            conn.sendall(b"body")
            data = interim[len(b"HTTP/1.1 100 Continue\r\n\r\n"):] + common.read_until_close(conn)
        self.assertEqual([(s, b) for s, _, b in common.parse_responses(data)], [(200, HEALTHY)])

    def test_http10_closes_unless_kept_alive(self):
        data = common.exchange(self.tb, b"GET /health HTTP/1.0\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
        self.assertTrue(data.endswith(HEALTHY))

    def test_malformed_requests_get_an_error_and_a_close(self):
        big = b"X-Filler: " + b"a" * (70 * 1024) + b"\r\n"
        cases = [
            ("bad request line", b"GARBAGE\r\n\r\n", 400),
            ("bad version", b"GET /health HTTP/9\r\nHost: h\r\n\r\n", 400),
            ("bad header", b"GET /health HTTP/1.1\r\nHost: h\r\nNo colon here\r\n\r\n", 400),
            ("no host", b"GET /health HTTP/1.1\r\n\r\n", 400),
            ("two hosts", b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("host with a space and a path", b"GET /health HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400),
            ("host with user", b"GET /health HTTP/1.0\r\nHost: user@h\r\n\r\n", 400),
            ("host with a bad port", b"GET /health HTTP/1.1\r\nHost: h:80x\r\n\r\n", 400),
            ("other major version", b"GET /health HTTP/2.0\r\nHost: h\r\n\r\n", 505),
            ("two lengths", b"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n"
                            b"Content-Length: 2\r\n\r\nab", 400),
            ("length and chunked", b"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("bad chunk", b"POST /health HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                          b"\r\nzz\r\n", 400),
            ("headers too long", b"GET /health HTTP/1.1\r\nHost: h\r\n" + big + b"\r\n", 431),
            ("request line too long", b"GET /" + b"a" * (1024 * 1024) + b" HTTP/1.1\r\n\r\n", 431),
            ("body too long", b"POST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n",
             413),
            ("nul byte", b"GET /health HTTP/1.1\r\nHost: h\0\r\n\r\n", 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                # A second, valid request behind the bad one must never be answered.
                data = common.exchange(self.tb, request + b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n")
                answers = common.parse_responses(data)
                self.assertEqual(len(answers), 1, data[:300])
                got_status, headers, _ = answers[0]
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("connection"), "close")
        # The daemon is still there.
        self.assertEqual(common.get(self.tb)[0], 200)

    def test_host_forms_that_are_served(self):
        for host in [b"monitor.example", b"monitor.example:9199", b"127.0.0.1:9199",
                     b"[::1]:9199", b"[v1.x]", b"%41b", b""]:
            with self.subTest(host=host):
                data = common.exchange(self.tb, b"GET /health HTTP/1.1\r\nHost: %s\r\n"
                                       b"Connection: close\r\n\r\n" % host)
                self.assertEqual([(s, b) for s, _, b in common.parse_responses(data)],
                                 [(200, HEALTHY)])

    def test_later_minor_version_is_served_as_http11(self):
        data = common.exchange(self.tb, b"GET /health HTTP/1.2\r\nHost: h\r\n"
                                        b"Connection: close\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        self.assertTrue(data.endswith(HEALTHY), data)

    def test_http10_with_transfer_encoding_is_refused_and_closed(self):
        # HTTP/1.0 never had transfer codings, so the framing cannot be
        # trusted: refused, and what follows is never read as a request.
        data = common.exchange(
            self.tb, b"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
                     b"Connection: keep-alive\r\n\r\n4\r\nbody\r\n0\r\n\r\n"
                     b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertEqual([(s, b) for s, _, b in common.parse_responses(data)],
                         [(400, b"400 Bad Request\n")])

    def test_a_line_ended_by_a_bare_lf_is_refused_at_once(self):
        # The client waits with its side open: a held request gets nothing
        # by the read's deadline.
        for request in [b"GET /health HTTP/1.0\n\n", b"GET /health HTTP/1.1\r\nHost: h\n\n"]:
            with self.subTest(request=request):
                data = common.exchange(self.tb, request, timeout=5)
                self.assertEqual([(s, b) for s, _, b in common.parse_responses(data)],
                                 [(400, b"400 Bad Request\n")])

    def test_empty_lines_before_a_request_are_ignored(self):
        data = common.exchange(
            self.tb, b"\r\nPOST /health HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody\r\n"
                     b"GET /health HTTP/1.1\r\nHost: h\r\n\r\n"
                     b"\r\n\r\nGET /nope HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        self.assertEqual([(s, b) for s, _, b in common.parse_responses(data)],
                         [(200, HEALTHY), (200, HEALTHY), (404, NOT_FOUND)])

    def test_endless_chunk_line_is_refused(self):
        # The chunk line never ends: the daemon must answer and close once its
        # bound is passed instead of buffering all of it.
        endless = {
            "extension": b"1;ext=",
            "size": b"1",
            "trailer": b"0\r\nX-Trailer: ",
        }
        for name, start in endless.items():
            with self.subTest(name):
                with self.tb.connect() as conn:
                    conn.sendall(b"POST /health HTTP/1.1\r\nHost: h\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n" + start)

                    def flood(conn=conn):
                        filler = (b"0" if name == "size" else b"a") * 65536
                        try:
                            for _ in range(50 * 16):
                                conn.sendall(filler)
                        except OSError:
                            pass
                    sender = threading.Thread(target=flood)
                    sender.start()
                    data = common.read_until_close(conn, timeout=10)
                    sender.join()
                answers = common.parse_responses(data)
                self.assertEqual([s for s, _, _ in answers], [400], data[:300])
                self.assertEqual(answers[0][1].get("connection"), "close")
        self.assertEqual(common.get(self.tb)[0], 200)

    def test_both_address_families(self):
        for host in ["127.0.0.1", "::1"]:
            with self.subTest(host=host):
                self.assertEqual(common.get(self.tb, host=host)[2], HEALTHY)

    def test_port_already_taken_is_a_failure_with_its_reason(self):
        second = self.tb.popen([common.DAEMON], env={"PATH": "/usr/bin:/bin"},
                               stdout=common.subprocess.PIPE, stderr=common.subprocess.PIPE)
        out, err = second.communicate(timeout=20)
        self.assertEqual((second.returncode, out), (1, b""))
        self.assertEqual(err, b"tessaryn-health: cannot listen on port %d: Address already in use\n"
                         % common.PORT)

    def test_started_through_the_dynamic_loader(self):
        # "ld.so DAEMON": the daemon's /proc/self/exe is then the loader, so
        # nothing of its start may rest on that path.
        headers = subprocess.run(["readelf", "--program-headers", common.DAEMON],
                                 capture_output=True, text=True, check=True).stdout
        loader = re.search(r"Requesting program interpreter: (\S+)\]", headers).group(1)
        type(self).daemon.__exit__(None, None, None)
        try:
            with sampler.start_daemon(self.tb, prefix=[loader]) as daemon:
                self.assertEqual(common.get(self.tb)[::2], (200, HEALTHY))
                self.assertTrue(daemon.alive())
                daemon.stop()
                self.assertEqual(daemon.stderr(), b"")
        finally:
            type(self).daemon = sampler.start_daemon(self.tb)
            type(self).daemon.__enter__()


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
