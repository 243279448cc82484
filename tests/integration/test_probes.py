"""The IO-pressure and storage-pool findings at their real paths, and the
whole report in its order on both roles."""

import unittest

from testkit import common, sampler, testbed
from testkit.common import (HEALTHY, IO_STALL, NOT_MOUNTED, NOT_PROVISIONED, READ_ONLY,
                    WRONG_LOCAL, WRONG_REMOTE)


class ProbesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tb = common.watched_testbed()
        cls.tb.start()
        common.provision(cls.tb)
        cls.daemon = sampler.start_daemon(cls.tb)
        cls.daemon.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.__exit__(None, None, None)
        cls.tb.stop()

    def setUp(self):
        common.set_role(self.tb, mgmt=False)
        common.set_opennebula(self.tb, False)
        common.set_pressure(self.tb, "0.00")
        common.tank_missing(self.tb)

    def answer(self):
        status, _, body = common.get(self.tb)
        return status, body

    def test_io_pressure(self):
        common.set_role(self.tb, mgmt=True)
        cases = [
            ("low", dict(some_avg300="1.50"), HEALTHY),
            ("at the threshold", dict(some_avg300="90.00"), HEALTHY),
            ("just above", dict(some_avg300="90.01"), IO_STALL),
            ("full line high only", dict(some_avg300="10.00", full_avg300="99.00"), HEALTHY),
            ("short averages high only",
             dict(text="some avg10=99.00 avg60=99.00 avg300=5.00 total=1\n"), HEALTHY),
            ("not a number", dict(some_avg300="abc"), HEALTHY),
            ("two stalled some lines",
             dict(text="some avg10=0 avg60=0 avg300=95.00 total=1\n"
                       "some avg10=0 avg60=0 avg300=96.00 total=1\n"), IO_STALL + IO_STALL),
        ]
        for name, fixture, body in cases:
            with self.subTest(name):
                common.set_pressure(self.tb, **fixture)
                self.assertEqual(self.answer(), (200 if body == HEALTHY else 500, body))

    def test_storage_pool(self):
        cases = [
            ("missing", None, False, NOT_MOUNTED),
            ("missing on an OpenNebula host", None, True, NOT_MOUNTED),
            ("tmpfs", "tmpfs", False, WRONG_REMOTE),
            ("read-only tmpfs", "tmpfs-ro", False, READ_ONLY + WRONG_REMOTE),
            ("writable ext4, OpenNebula", "ext4", True, HEALTHY),
            ("writable ext4 elsewhere", "ext4", False, WRONG_REMOTE),
            ("read-only ext4, OpenNebula", "ext4-ro", True, READ_ONLY),
            ("ext4 read-only after an error", "ext4-error", True, READ_ONLY),
            ("ext4 that goes on after an error", "ext4-error-continue", True, HEALTHY),
            ("read-only tmpfs, OpenNebula", "tmpfs-ro", True, READ_ONLY + WRONG_LOCAL),
        ]
        for name, kind, opennebula, body in cases:
            with self.subTest(name):
                common.set_opennebula(self.tb, opennebula)
                if kind is None:
                    common.tank_missing(self.tb)
                else:
                    common.tank_mount(self.tb, kind)
                self.assertEqual(self.answer(), (200 if body == HEALTHY else 500, body))
        common.tank_missing(self.tb)
        self.tb.remove("/run/tank.img")

    def test_plain_directory_is_judged_by_the_filesystem_holding_it(self):
        self.tb.run(["mkdir", "-p", "/tank"])
        self.assertEqual(self.answer(), (500, WRONG_REMOTE))

    def test_whole_report_in_probe_order(self):
        common.set_pressure(self.tb, "97.25")
        self.tb.systemctl("stop", "sollivane.service", "calvorine.service")
        try:
            # A storage node: units, then pressure, then the pool.
            self.assertEqual(self.answer(), (500, common.not_running("sollivane.service")
                                             + IO_STALL + NOT_MOUNTED))
            # A management server never looks at the pool.
            common.set_role(self.tb, mgmt=True)
            self.assertEqual(self.answer(), (500, common.not_running("calvorine.service")
                                             + IO_STALL))
            # An unprovisioned host says only that.
            common.unprovision(self.tb)
            self.assertEqual(self.answer(), (200, NOT_PROVISIONED))
        finally:
            common.provision(self.tb)
            self.tb.systemctl("start", "sollivane.service", "calvorine.service")

    def test_role_follows_symbolic_links(self):
        common.set_pressure(self.tb, "0.00")
        self.tb.run(["mkdir", "-p", "/etc/nginx/sites-enabled"])
        self.tb.run(["ln", "-sfn", "/etc/nginx/sites-available/missing", common.MGMT_SITE])
        # A dangling link is a storage node: the pool is looked at.
        self.assertEqual(self.answer(), (500, NOT_MOUNTED))
        self.tb.write_file("/etc/nginx/sites-available/missing", "server {}\n")
        self.assertEqual(self.answer(), (200, HEALTHY))
        self.tb.remove("/etc/nginx/sites-available/missing")


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
