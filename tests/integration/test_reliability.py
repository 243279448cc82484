"""The daemon under faults, load and hostile input, at sizes a CI run can
afford: probes that hang cost a bounded number of threads and descriptors
and leave nothing behind once released, running out of open files or of
tasks is survived, a system bus that keeps dying never breaks an answer, idle and
trickling connections and many requests leave nothing behind, no request
is ever smuggled behind a malformed one, requests that never end cannot
take the daemon past its memory bound and what they took is given back,
silent connections never shut a monitor out, clients that pipeline
without reading never make an answer false nor shut a monitor out, a
request line that ends in a bare LF is answered, one host's many IPv6
addresses cannot hold every probe thread, clients that keep the daemon
busy never keep a monitor from its answer within 5 s, and memory after
rounds of churn levels off. The same drivers at full
size, with their timings, are reliability/run.sh; docs/reliability.md has
the figures."""

import asyncio
import os
import subprocess
import time
import unittest

from testkit import client, common, faults, limits, sampler, scenarios, testbed
from testkit.scenarios import HELD_LINE, HELD_UNITS, UNIT_LINE, lay_host

THREAD_BOUND = limits.MAX_PROBE_THREADS + limits.THREAD_SLACK
LOW_FILE_LIMIT = 64

# The most resident memory the daemon may take, whatever its clients send.
RSS_BOUND_KIB = 64 * 1024
# A sanitizer's allocator keeps freed memory in quarantine and adds its own
# shadow, so the daemon's memory figures say nothing of its bounds there.
MEMORY_FIGURES_TELL = not os.environ.get("TESSARYN_SANITIZE")
# Header lines that never end, 65,000 bytes each: about 93 MiB in all,
# well past the bound were the daemon to keep them all.
UNFINISHED_CONNECTIONS = 1500
# Fewer, about 9.3 MiB in all: within the 12 MiB of request bytes the
# daemon keeps, so none is closed before the clients go, and within the
# memory bound even where nothing bounds them, so that what is left after
# they close is the give-back's doing alone.
CHURNED_CONNECTIONS = 150
# Memory is given back when at most this much above the baseline stays
# once the connections have gone, or a quarter of what they took.
GIVEN_BACK_SLACK_KIB = 4 * 1024
# Churn rounds: clients of every kind, from many addresses, 200 at once,
# each round followed by a quiet phase longer than the second after which
# memory is given back. After the first round, what stays after each quiet
# phase is within the level slack of what stayed after the first, and all
# along within the fresh slack of a fresh daemon's (the pool's threads and
# the loop's state for the most connections met).
CHURN_ROUNDS = 5
CHURN_SESSIONS = 1400
CHURN_PEAK = 200
CHURN_QUIET_SECONDS = 2.5
CHURN_LEVEL_SLACK_KIB = 128
CHURN_FRESH_SLACK_KIB = 2 * 1024
# Silent connections as many as the daemon's descriptors, all it can hold
# and more, and the limit they fill.
SILENT_FILE_LIMIT = 1100
# Clients that each pipeline 70 KB of /health and do not read, against a
# limit of files that the old one-epoll-a-stalled-watch overran.
# Connections with a /health being answered while silent ones fill the budget.
ANSWERING = 8
PIPELINING_FILE_LIMIT = 400
PIPELINERS = 300
# Clients that never read, under a limit of files whose budget they and
# silent connections fill: (form, clients, silent connections).
UNREAD_FILE_LIMIT = 200
# Past the daemon's send time limit, a moment for its timer and the
# scenario's polling.
SEND_LIMIT_SLACK = 5.0
UNREAD_LOADS = [
    ("expect", 80, 200),
    ("answers", 150, 0),
]

# Busy loads at a CI's size: clients that keep their pipelines full and
# read every answer fill the budget of a low file limit (about 137 places),
# and a monitor from another address asks once a second.
BUSY_LOADS = ["busy-one-address", "busy-eight-addresses", "busy-expect"]
BUSY_ASKS = 5

# The task limit scenario runs the daemon as a user of its own that no
# other process runs as: the kernel counts tasks per user across every test
# bed on the machine, and other scenarios run their daemons as nobody.
TASK_LIMIT_USER = "tasklimit"
TASK_LIMIT_UID = 59123
TASK_LIMIT = 48
# More requests than the pool has threads, each of which would have cost a
# place in the pool's count when its thread start failed.
REQUESTS_WHILE_NO_TASKS = limits.MAX_PROBE_THREADS + 8


def add_task_limited_user(tb):
    """Enters the user in the bed's own /etc (the system bus asks for the
    name of every user that connects)."""
    tb.run(["/bin/sh", "-c",
            'getent passwd "$2" >/dev/null || {'
            ' echo "$1:x:$2:$2::/nonexistent:/usr/sbin/nologin" >>/etc/passwd;'
            ' echo "$1:x:$2:" >>/etc/group; }',
            "sh", TASK_LIMIT_USER, str(TASK_LIMIT_UID)])


def as_task_limited_user(limit):
    """A command prefix: the task limit, then the user of its own without
    groups or capabilities."""
    uid = str(TASK_LIMIT_UID)
    return ["prlimit", "--nproc=%d:%d" % (limit, limit), "--",
            "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--"]


# Run as the limited user: starts threads until the kernel refuses one,
# says how many it holds, and keeps them until its standard input closes.
TASK_HOLDER = """
import sys, threading
threading.stack_size(64 * 1024)
forever = threading.Event()
held = 0
while True:
    try:
        threading.Thread(target=forever.wait, daemon=True).start()
    except RuntimeError:
        break
    held += 1
print(held, flush=True)
sys.stdin.read()
"""


class TaskHolder:
    """Uses up the limited user's task limit until closed."""

    def __init__(self, tb, limit):
        self.process = tb.popen([*as_task_limited_user(limit), "/usr/bin/python3", "-c", TASK_HOLDER],
                                env={"PATH": testbed.DEFAULT_PATH}, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.close()
            raise RuntimeError("the task holder did not start: %r" % line)
        self.threads = int(line)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        self.process.stdout.close()

# Asked after each hostile request on the same connection. Its path answers
# 404, and nothing else in these exchanges does: a 404 means bytes the
# daemon should have refused or read as a body were served as a request.
# It ends the exchange when it is answered.
HIDDEN = b"GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"


def post(headers, body=b""):
    return b"POST /health HTTP/1.1\r\nHost: h\r\n" + headers + b"\r\n" + body


# Hostile requests the HTTP scenarios do not already cover, each refused
# with 400 and a close. HIDDEN follows each one.
# A version the daemon does not speak gets 505 and a close instead.
UNSUPPORTED_VERSION = [
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
]
REFUSED = [
    ("TLS client hello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\0" * 32),
    ("HTTP/0.9 request line", b"GET /health\r\n\r\n"),
    ("lower-case version", b"GET /health http/1.1\r\nHost: h\r\n\r\n"),
    ("two spaces after the method", b"GET  /health HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("space inside the target", b"GET /health /healthz HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("NUL in the method", b"G\0T /health HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("NUL in the target", b"GET /hea\0lth HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("bare LF line ends", b"GET /health HTTP/1.1\nHost: h\n\n"),
    ("bare CR line ends", b"GET /health HTTP/1.1\rHost: h\r\r"),
    ("folded first header", b"GET /health HTTP/1.1\r\n Host: h\r\n\r\n"),
    ("space in a header name", b"GET /health HTTP/1.1\r\nHost: h\r\nX Y: z\r\n\r\n"),
    ("empty header name", b"GET /health HTTP/1.1\r\nHost: h\r\n: z\r\n\r\n"),
    ("DEL in a header value", b"GET /health HTTP/1.1\r\nHost: h\r\nX: a\x7fb\r\n\r\n"),
    # Request smuggling: framing that two parsers could read two ways.
    ("CL.TE", post(b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % (5 + len(HIDDEN)),
                   b"0\r\n\r\n" + HIDDEN)),
    ("TE.CL", post(b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
                   b"%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n")),
    ("TE folded onto the next line", post(b"Content-Length: 5\r\nTransfer-Encoding:\r\n chunked\r\n",
                                          b"0\r\n\r\n")),
    ("TE twice", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", b"0\r\n\r\n")),
    ("TE with a space before the colon", post(b"Transfer-Encoding : chunked\r\n", b"0\r\n\r\n")),
    ("CL with a plus sign", post(b"Content-Length: +%d\r\n" % len(HIDDEN))),
    ("CL in hexadecimal", post(b"Content-Length: 0x10\r\n")),
    ("CL negative", post(b"Content-Length: -1\r\n")),
    ("CL past 64 bits", post(b"Content-Length: 99999999999999999999999\r\n")),
    ("chunk size past 64 bits", post(b"Transfer-Encoding: chunked\r\n", b"ffffffffffffffffff1\r\n")),
    ("chunk data longer than its size", post(b"Transfer-Encoding: chunked\r\n", b"1\r\nxy0\r\n\r\n")),
    ("chunks with bare LF", post(b"Transfer-Encoding: chunked\r\n", b"1\nx\n0\n\n")),
]

# Odd but well-formed requests, answered: (name, bytes, statuses of the
# answers, HIDDEN included where it follows as a request of its own). The
# bed's /health answers 500 with UNIT_LINE.
ACCEPTED = [
    # RFC 9112 lets a server replace obs-fold with a space.
    ("obs-fold in a header value", b"GET /health HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n",
     [500, 404]),
    ("bytes above ASCII in a value", b"GET /health HTTP/1.1\r\nHost: h\r\nX: \xff\xfe\r\n\r\n",
     [500, 404]),
    # A list of equal lengths is one length (RFC 9110); HIDDEN is its body.
    ("CL as a list of equal values", post(b"Content-Length: %d, %d\r\n" % (len(HIDDEN), len(HIDDEN))),
     [500]),
    ("chunked last among the codings", post(b"Transfer-Encoding: identity, chunked\r\n", b"0\r\n\r\n"),
     [500, 404]),
    ("an expectation nobody knows", b"GET /health HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n",
     [500, 404]),
    ("an upgrade to h2c, ignored",
     b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
     b"HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n", [500, 404]),
    ("Connection: close ends the exchange",
     b"GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", [500]),
]


class ReliabilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenarios.raise_own_open_file_limit()
        cls.tb = scenarios.new_bed()
        cls.tb.start()

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    def assertCleanExit(self, daemon):
        """Still running at the end, and nothing on standard error, where
        only a sanitizer or a crash would write."""
        self.assertTrue(daemon.alive(), "the daemon died")
        daemon.stop()
        self.assertEqual(daemon.stderr(), b"")

    def assertHungProbeBounded(self, figures, expected, stuck_links):
        self.assertEqual(figures["answered_while_held"], 0, figures)
        self.assertLessEqual(figures["max_threads"], THREAD_BOUND, figures)
        self.assertEqual(figures["healthz_statuses"], [404], figures)
        self.assertGreater(figures["healthz"]["n"], 0, figures)
        # Once the clients have gone, what is left is the stuck probes' own.
        baseline_fds = figures["baseline"]["fds"]
        self.assertLessEqual(figures["after_clients_gone"]["fds"], baseline_fds + stuck_links, figures)
        self.assertEqual(figures["close_wait"], 0, figures)
        # Released, the next poll tells the truth and nothing stays.
        self.assertEqual(figures["after_release"]["body"], expected.decode(), figures)
        self.assertEqual(figures["after_release_vitals"]["fds"], baseline_fds, figures)
        self.assertLessEqual(figures["after_release_vitals"]["threads"], THREAD_BOUND, figures)
        self.assertTrue(figures["alive"])

    def test_manager_that_stops_answering(self):
        lay_host(self.tb, mgmt=True)
        with faults.HeldManager(self.tb, HELD_UNITS) as manager, \
                sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": manager.address}) as daemon:
            # Twice the worker bound, so that requests also wait in the queue.
            figures = scenarios.hung_probe(self.tb, daemon, HELD_LINE, polls=2 * limits.MAX_PROBE_THREADS,
                                         concurrency=limits.MAX_PROBE_THREADS)
            # Each stuck probe holds its link to the bus until the answer comes.
            self.assertHungProbeBounded(figures, HELD_LINE, stuck_links=limits.MAX_PROBE_THREADS)
            self.assertCleanExit(daemon)

    def test_storage_pool_whose_statfs_hangs(self):
        if not os.path.exists("/dev/fuse"):
            self.skipTest("this machine has no /dev/fuse for the hung storage pool")
        lay_host(self.tb, mgmt=False)
        with sampler.start_daemon(self.tb) as daemon, faults.StalledPool(self.tb):
            figures = scenarios.hung_probe(self.tb, daemon, common.WRONG_REMOTE,
                                         polls=2 * limits.MAX_PROBE_THREADS,
                                         concurrency=limits.MAX_PROBE_THREADS)
            # A statfs holds no descriptor.
            self.assertHungProbeBounded(figures, common.WRONG_REMOTE, stuck_links=0)
            self.assertCleanExit(daemon)

    def test_open_file_limit_reached_then_accepting_again(self):
        lay_host(self.tb, mgmt=True)
        prefix = sampler.file_limited(LOW_FILE_LIMIT)
        with sampler.start_daemon(self.tb, prefix=prefix) as daemon:
            figures = scenarios.exhaust_open_files(self.tb, daemon, UNIT_LINE, hogs=2 * LOW_FILE_LIMIT)
            self.assertEqual(figures["fd_limit"], LOW_FILE_LIMIT)
            self.assertTrue(figures["alive_when_full"], figures)
            # Connections stop short of the limit: the last descriptors are the probes'.
            self.assertLessEqual(figures["fds_when_full"], LOW_FILE_LIMIT, figures)
            # The request that waited in the backlog is served once there is room.
            self.assertEqual(figures["queued_request"]["body"], UNIT_LINE.decode(), figures)
            self.assertTrue(figures["fresh_after"]["true_answer"], figures)
            self.assertEqual(figures["after"]["fds"], figures["baseline"]["fds"], figures)
            self.assertCleanExit(daemon)

    def test_last_descriptor_never_reads_as_not_provisioned(self):
        # Were the request to take the last descriptor, the provisioning file
        # could not be opened and the host would read "Not provisioned", 200.
        lay_host(self.tb, mgmt=True)
        prefix = sampler.file_limited(LOW_FILE_LIMIT)
        with sampler.start_daemon(self.tb, prefix=prefix) as daemon:
            client.fresh_get(self.tb)
            baseline = sampler.settled_vitals(daemon)

            async def scenario():
                held = []
                try:
                    # More connections than there are descriptors: the
                    # daemon takes what it will, the rest wait in the backlog.
                    for _ in range(LOW_FILE_LIMIT):
                        held.append(await client.connect())
                    full = sampler.settled_vitals(daemon)["fds"]
                    reader, writer = await client.connect()
                    writer.write(client.HEALTH_CLOSE)
                    await writer.drain()
                    answer = asyncio.ensure_future(client.read_response(reader))
                    await asyncio.sleep(1.0)
                    early = answer.result() if answer.done() else None
                finally:
                    for _, held_writer in held:
                        await client.close(held_writer)
                try:
                    status, _, body = await asyncio.wait_for(answer, 30)
                    return full, early, (status, body)
                finally:
                    await client.close(writer)

            full, early, answer = client.run_async(self.tb, scenario)
            # The fill reached the daemon's ceiling: it left connections
            # waiting, and that ceiling leaves a probe its two descriptors.
            self.assertLess(full - baseline["fds"], LOW_FILE_LIMIT, (full, baseline))
            self.assertLessEqual(full, LOW_FILE_LIMIT - 2, (full, baseline))
            # No answer while full is fine; a false one is not.
            if early is not None:
                self.assertEqual(early[2], UNIT_LINE, early)
            self.assertEqual(answer, (500, UNIT_LINE))
            self.assertTrue(sampler.wait_until(lambda: daemon.fds() <= baseline["fds"], 10))
            self.assertCleanExit(daemon)

    def test_task_limit_reached_then_starting_threads_again(self):
        # The daemon starts with its one thread and no worker, so every
        # request needs a thread the kernel will not give while the limit
        # is used up. The requests must wait, not cost the pool a place
        # each, and be answered once tasks free.
        lay_host(self.tb, mgmt=True)
        add_task_limited_user(self.tb)
        with sampler.start_daemon(self.tb, prefix=as_task_limited_user(TASK_LIMIT)) as daemon:
            threads_at_start = daemon.threads()
            holder = TaskHolder(self.tb, TASK_LIMIT)
            try:
                self.assertGreater(holder.threads, 0)

                async def scenario():
                    connections = [await client.connect() for _ in range(REQUESTS_WHILE_NO_TASKS)]
                    for _, writer in connections:
                        writer.write(client.HEALTH_CLOSE)
                        await writer.drain()
                    answers = [asyncio.ensure_future(client.read_response(reader))
                               for reader, _ in connections]
                    # Long enough for the pool to have tried and been
                    # refused several times over.
                    await asyncio.sleep(2.0)
                    settled_while_held = [answer.done() for answer in answers]
                    threads_while_held = daemon.threads()
                    holder.close()
                    freed_at = time.monotonic()
                    results = await asyncio.gather(*[asyncio.wait_for(answer, 30) for answer in answers],
                                                   return_exceptions=True)
                    seconds = time.monotonic() - freed_at
                    for _, writer in connections:
                        await client.close(writer)
                    return settled_while_held, threads_while_held, results, seconds

                settled, threads_held, results, seconds = client.run_async(self.tb, scenario)
            finally:
                holder.close()
            self.assertEqual(threads_at_start, 1)
            self.assertEqual(threads_held, 1, "a thread started while the limit was used up")
            # Held, not failed: no request was closed or answered meanwhile.
            self.assertEqual(settled.count(True), 0, settled)
            answers = [(r[0], r[2]) if isinstance(r, tuple) else repr(r) for r in results]
            self.assertEqual(answers, [(500, UNIT_LINE)] * REQUESTS_WHILE_NO_TASKS, seconds)
            status, body, _ = client.fresh_get(self.tb, timeout=10)
            self.assertEqual((status, body), (500, UNIT_LINE))
            self.assertLessEqual(daemon.threads(), THREAD_BOUND)
            self.assertCleanExit(daemon)

    def test_system_bus_killed_and_restarted(self):
        lay_host(self.tb, mgmt=True, stalled=True)
        valid = {UNIT_LINE + common.IO_STALL, common.UNCHECKED + common.IO_STALL}
        for user in ["nobody", "root"]:
            with self.subTest(user=user), sampler.start_daemon(self.tb, user=user) as daemon:
                figures = scenarios.bus_flap(self.tb, daemon, valid, seconds=8, clients=4)
                self.assertGreater(figures["bus_kills"] + figures["bus_stops"], 0, figures)
                self.assertEqual(figures["bad_count"], 0, figures)
                self.assertTrue(sum(figures["answers"].values()) > 0, figures)
                self.assertCleanExit(daemon)

    def test_idle_and_trickling_connections(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.many_connections(self.tb, daemon, idle=500, slow=100, hold_seconds=3,
                                               samples=10)
            self.assertEqual(figures["bodies"], [UNIT_LINE.decode()], figures)
            self.assertGreater(figures["idle_sampled_still_served"], 0, figures)
            self.assertEqual(figures["vitals_after"]["fds"], figures["vitals_before"]["fds"], figures)
            self.assertCleanExit(daemon)

    def test_many_requests_leave_nothing_behind(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.soak(self.tb, daemon, total=3000, checkpoint=1000, clients=4,
                                   expected=UNIT_LINE)
            self.assertEqual(figures["wrong_answers"], 0, figures)
            self.assertEqual(figures["at_end"]["fds"], figures["baseline"]["fds"], figures)
            self.assertLessEqual(figures["at_end"]["threads"], THREAD_BOUND, figures)
            self.assertCleanExit(daemon)

    def assertGivenBack(self, figures):
        """What the connections took is given back once they have gone,
        with no request asked meanwhile."""
        baseline = figures["baseline"]["rss_kib"]
        allowed = max(GIVEN_BACK_SLACK_KIB, (figures["peak_rss_kib"] - baseline) // 4)
        self.assertLessEqual(figures["after"]["rss_kib"], baseline + allowed, figures)

    def test_unfinished_requests_never_pass_the_memory_bound(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.unfinished_requests(self.tb, daemon,
                                                    connections=UNFINISHED_CONNECTIONS)
            self.assertEqual(figures["could_not_connect"], 0, figures)
            # A monitor's complete request is served meanwhile.
            self.assertEqual((figures["monitor"]["status"], figures["monitor"]["body"]),
                             (500, UNIT_LINE.decode()), figures)
            if MEMORY_FIGURES_TELL:
                self.assertLessEqual(figures["peak_rss_kib"], RSS_BOUND_KIB, figures)
                self.assertGivenBack(figures)
            self.assertCleanExit(daemon)

    @unittest.skipUnless(MEMORY_FIGURES_TELL, "memory figures of a sanitizer build")
    def test_memory_given_back_once_connections_close(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.unfinished_requests(self.tb, daemon, connections=CHURNED_CONNECTIONS,
                                                    monitor=False)
            self.assertEqual(figures["could_not_connect"], 0, figures)
            # They took memory worth giving back, well past the slack.
            self.assertGreater(figures["peak_rss_kib"] - figures["baseline"]["rss_kib"],
                               2 * GIVEN_BACK_SLACK_KIB, figures)
            self.assertGivenBack(figures)
            self.assertCleanExit(daemon)

    @unittest.skipUnless(MEMORY_FIGURES_TELL, "memory figures of a sanitizer build")
    def test_memory_levels_off_over_churn_rounds(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.churn_rounds(self.tb, daemon, rounds=CHURN_ROUNDS,
                                             sessions=CHURN_SESSIONS, peak=CHURN_PEAK,
                                             quiet_seconds=CHURN_QUIET_SECONDS)
            rounds = figures["after_each_quiet_phase"]
            self.assertEqual([r["sessions_failed"] for r in rounds], [0] * CHURN_ROUNDS, figures)
            self.assertEqual([r["fds"] for r in rounds], [figures["fresh"]["fds"]] * CHURN_ROUNDS,
                             figures)
            self.assertEqual(figures["answer_after"]["body"], UNIT_LINE.decode(), figures)
            for kind in ("rss_kib", "heap_kib"):
                first = rounds[0][kind]
                with self.subTest(kind):
                    self.assertLessEqual(max(r[kind] for r in rounds) - first,
                                         CHURN_LEVEL_SLACK_KIB, figures)
            self.assertLessEqual(max(r["rss_kib"] for r in rounds),
                                 figures["fresh"]["rss_kib"] + CHURN_FRESH_SLACK_KIB, figures)
            self.assertCleanExit(daemon)

    def test_monitor_answered_while_silent_connections_fill_the_budget(self):
        lay_host(self.tb, mgmt=True)
        prefix = sampler.file_limited(SILENT_FILE_LIMIT)
        with sampler.start_daemon(self.tb, prefix=prefix) as daemon:
            figures = scenarios.silent_connections(self.tb, daemon, silent=SILENT_FILE_LIMIT)
            self.assertEqual(figures["fd_limit"], SILENT_FILE_LIMIT)
            self.assertEqual(figures["could_not_connect"], 0, figures)
            # The daemon was full: it held as many as it could keep.
            self.assertGreater(figures["fds_when_full"], SILENT_FILE_LIMIT // 2, figures)
            # Each monitor in a row was answered, and truthfully.
            self.assertEqual([(a["status"], a["body"]) for a in figures["monitor"]],
                             [(500, UNIT_LINE.decode())] * 3, figures)
            self.assertEqual(figures["monitor_after"]["body"], UNIT_LINE.decode(), figures)
            self.assertEqual(figures["after"]["fds"], figures["baseline"]["fds"], figures)
            self.assertCleanExit(daemon)

    def test_connection_being_answered_is_closed_after_silent_ones(self):
        # The connections whose /health is being probed are the oldest of
        # all while silent ones fill the budget and the monitor comes: room
        # is made from the silent ones alone.
        lay_host(self.tb, mgmt=True)
        prefix = sampler.file_limited(SILENT_FILE_LIMIT)
        with faults.HeldManager(self.tb, HELD_UNITS) as manager, \
                sampler.start_daemon(self.tb, prefix=prefix,
                                     env={"DBUS_SYSTEM_BUS_ADDRESS": manager.address}) as daemon:
            figures = scenarios.silent_connections(self.tb, daemon, silent=SILENT_FILE_LIMIT,
                                                   answering=ANSWERING, monitors=1,
                                                   monitor_raw=client.HEALTHZ_CLOSE)
            self.assertEqual(figures["could_not_connect"], 0, figures)
            # The monitor was let in (its /healthz is answered on the loop,
            # probes or not), so room was made.
            self.assertEqual([a["status"] for a in figures["monitor"]], [404], figures)
            self.assertGreater(figures["silent_closed_by_daemon"], 0, figures)
            self.assertEqual(figures["answering_answers"],
                             [[500, HELD_LINE.decode()]] * ANSWERING, figures)
            self.assertCleanExit(daemon)

    def test_busy_clients_never_shut_a_monitor_out(self):
        # Every place holds a request being answered or pipelined ones
        # waiting; the monitor's place is taken from the address holding
        # most, and its turns on the loop and among the probes are its own.
        for name in BUSY_LOADS:
            load = dict(scenarios.BUSY_LOADS[name])
            prefix = sampler.file_limited(load.pop("file_limit"))
            with self.subTest(load=name):
                lay_host(self.tb, mgmt=True)
                with sampler.start_daemon(self.tb, prefix=prefix) as daemon:
                    figures = scenarios.busy_clients(self.tb, daemon, asks=BUSY_ASKS, **load)
                    self.assertEqual(figures["busy_connect_failed"], 0, figures)
                    self.assertGreater(figures["busy_answers_per_second"], 0, figures)
                    self.assertEqual([(a["status"], a["body"]) for a in figures["monitor"]],
                                     [(500, UNIT_LINE.decode())] * BUSY_ASKS, figures)
                    self.assertTrue(figures["monitor_passed"], figures)
                    self.assertTrue(figures["settled"], figures)
                    self.assertCleanExit(daemon)

    def test_pipelining_clients_never_make_the_monitor_lie(self):
        # Were descriptors held beyond what the connection budget counts,
        # the probes would find none: the host would read as unchecked, or
        # worse as "Couldn't check services", or the monitor would not even
        # be let in.
        lay_host(self.tb, mgmt=True)
        prefix = sampler.file_limited(PIPELINING_FILE_LIMIT)
        with sampler.start_daemon(self.tb, prefix=prefix) as daemon:
            figures = scenarios.pipeliners(self.tb, daemon, clients=PIPELINERS, seconds=10)
            self.assertEqual(figures["could_not_connect"], 0, figures)
            # With every descriptor counted the probes always have theirs,
            # so not even the line owning up to a shortage may come: every
            # answer, the monitor's and the pipelined ones, is the true one.
            true_answer = "500 " + UNIT_LINE.decode()
            self.assertEqual(list(figures["monitor"]), [true_answer], figures)
            self.assertEqual(list(figures["pipelined_answers"]), [true_answer], figures)
            self.assertEqual(figures["monitor_after"]["body"], UNIT_LINE.decode(), figures)
            self.assertCleanExit(daemon)

    def test_clients_that_never_read_never_shut_a_monitor_out(self):
        # Each client stops reading with writes of the daemon waiting on
        # it: a 100 Continue between requests, or answers. Such a
        # connection must be closable for room like an idle one, so the
        # monitor is let in and answered within the deadline.
        lay_host(self.tb, mgmt=True)
        for form, clients, silent in UNREAD_LOADS:
            with self.subTest(form=form), \
                    sampler.start_daemon(self.tb, prefix=sampler.file_limited(UNREAD_FILE_LIMIT)) as daemon:
                pipelines = scenarios.unread_pipelines(form, clients)
                figures = scenarios.unread_answers(self.tb, daemon, pipelines, silent=silent)
                self.assertEqual(figures["could_not_connect"], 0, figures)
                # The budget was full.
                self.assertGreater(figures["fds_when_full"], UNREAD_FILE_LIMIT // 2, figures)
                self.assertEqual((figures["monitor"]["status"], figures["monitor"]["body"]),
                                 (500, UNIT_LINE.decode()), figures)
                self.assertEqual(figures["monitor_after"]["body"], UNIT_LINE.decode(), figures)
                self.assertCleanExit(daemon)

    def test_client_that_never_reads_is_closed(self):
        # Its writes wait on it for ever unless the daemon gives up on a
        # client that takes nothing of them for its send time limit.
        try:
            send_limit = limits.seconds("kLimitSinceLastByteTaken")
        except RuntimeError as e:
            self.fail("the daemon has no send time limit: %s" % e)
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.unread_client_closed(self.tb, daemon,
                                                     give_up=send_limit + SEND_LIMIT_SLACK)
            self.assertIsNotNone(figures["kept_s"], figures)
            self.assertEqual(figures["after"]["fds"], figures["baseline"]["fds"], figures)
            self.assertCleanExit(daemon)

    def test_request_line_ending_in_a_bare_lf_is_answered(self):
        # Whether the bare LF ends the line or the request is refused, the
        # client gets an answer, whether it waits or ends its side.
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            figures = scenarios.bare_lf_request(self.tb)
            for form, seen in figures.items():
                with self.subTest(form=form):
                    self.assertIn(list(zip(seen["statuses"], seen["bodies"])),
                                  [[(400, "400 Bad Request\n")], [(500, UNIT_LINE.decode())]], figures)
            self.assertCleanExit(daemon)

    def test_one_host_of_many_addresses_cannot_hold_every_probe_thread(self):
        # Eight addresses of one /64 each ask /health on eight connections
        # while the manager holds every call; then it serves newcomers, and
        # a monitor from another host must find a thread free.
        lay_host(self.tb, mgmt=True)
        with faults.HeldManager(self.tb, HELD_UNITS) as manager, \
                sampler.start_daemon(self.tb, env={"DBUS_SYSTEM_BUS_ADDRESS": manager.address}) as daemon:
            figures = scenarios.one_host_many_addresses(self.tb, daemon)
            self.assertEqual((figures["monitor"]["status"], figures["monitor"]["body"]),
                             (500, HELD_LINE.decode()), figures)
            self.assertEqual(figures["flood_answers"], {"500 " + HELD_LINE.decode(): 64}, figures)
            self.assertCleanExit(daemon)

    def exchange(self, request):
        data = common.exchange(self.tb, request + HIDDEN, timeout=3)
        return common.parse_responses(data)

    def test_hostile_requests_are_refused_and_nothing_follows(self):
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            refused = [(name, request, 400) for name, request in REFUSED]
            refused += [(name, request, 505) for name, request in UNSUPPORTED_VERSION]
            for name, request, status in refused:
                with self.subTest(name):
                    answers = self.exchange(request)
                    self.assertEqual([status for status, _, _ in answers], [status])
                    self.assertEqual(answers[0][1].get("connection"), "close")
            for name, request, statuses in ACCEPTED:
                with self.subTest(name):
                    answers = self.exchange(request)
                    self.assertEqual([status for status, _, _ in answers], statuses)
                    self.assertEqual(answers[0][2], UNIT_LINE)
            self.assertCleanExit(daemon)

    def test_body_of_an_unknown_transfer_coding_is_never_a_request(self):
        # A request whose Transfer-Encoding does not end in chunked has a body
        # of unknown length; read as empty, its body would be served as the
        # next request. RFC 9112 section 6.3 answers it with 400 and a close.
        lay_host(self.tb, mgmt=True)
        with sampler.start_daemon(self.tb) as daemon:
            for coding in [b"xchunked", b"chunked, identity", b"gzip"]:
                with self.subTest(coding=coding):
                    answers = self.exchange(post(b"Transfer-Encoding: " + coding + b"\r\n"))
                    self.assertEqual([status for status, _, _ in answers], [400])
            self.assertCleanExit(daemon)


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
