"""The test bed on a host whose PID 1 is systemd: a bed inside a bed.

An outer test bed is a machine where systemd is PID 1 and owns the cgroup
tree, as on a stock Debian host. Scenarios run inside it against this
checkout, so the inner beds take the systemd road (a delegated transient
scope of the outer systemd) and boot on an overlay whose lower layer is the
outer bed's own overlay root.

Run from the repository root:
    scripts/kit-python tests/integration/test_testbed_nested.py
        the bed's self-tests and the HTTP scenario inside an outer bed; both
        must run every test without a skip, and pass
    scripts/kit-python tests/integration/test_testbed_nested.py --all
        every other test_*.py scenario inside one outer bed, one line each
        (--all test_packaging.py ... runs only those named)
Exits 77 when the machine cannot host a test bed.
"""

import glob
import os
import re
import sys
import time
import unittest

from testkit import common, testbed

HERE = os.path.dirname(os.path.abspath(__file__))
THIS = os.path.basename(__file__)
# The scenario tests write the ext4 error trigger through the sysfs of the
# machine they run on, which a bed has read-only. The outer bed shows the
# host's ext4 directory writable; the helpers that write there accept loop
# devices only.
EXT4_SYSFS = "/sys/fs/ext4"
SCENARIO_TIMEOUT_SECONDS = 840
OUTER_LIFETIME_SECONDS = 3600


def outer_testbed():
    """An empty bed whose systemd is PID 1 and owns its cgroup tree, with the
    build shown writable (the packaging scenario installs from it, as it does
    on a host) and the ext4 error trigger reachable."""
    shares = [common.BUILD]
    if os.path.isdir(EXT4_SYSFS):
        shares.append(EXT4_SYSFS)
    return testbed.Testbed(share=shares, lifetime=OUTER_LIFETIME_SECONDS)


def run_scenario(outer, name):
    """Runs one scenario file inside `outer`; returns (exit status, output)."""
    env = {"PATH": testbed.DEFAULT_PATH, "PYTHONDONTWRITEBYTECODE": "1",
           "PYTHONPATH": common.KIT_PATH, "TESSARYN_BUILD_DIR": os.path.realpath(common.BUILD)}
    result = outer.run(["/usr/bin/python3", os.path.join(HERE, name)], env=env, check=False,
                       timeout=SCENARIO_TIMEOUT_SECONDS)
    return result.returncode, (result.stdout + result.stderr).decode(errors="replace")


def summary(output):
    """(tests run, skipped) from unittest's closing lines, or None."""
    ran = re.search(r"^Ran (\d+) tests? in", output, re.MULTILINE)
    if ran is None:
        return None
    skipped = re.search(r"^(?:OK|FAILED) \(.*skipped=(\d+)", output, re.MULTILINE)
    return int(ran.group(1)), int(skipped.group(1)) if skipped else 0


class NestedTestbed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outer = outer_testbed()
        cls.outer.start()

    @classmethod
    def tearDownClass(cls):
        cls.outer.stop()

    def test_outer_systemd_owns_its_cgroup_tree(self):
        # What the inner beds detect: systemd as init, reachable as root
        # without a bus, in a cgroup namespace of its own.
        self.assertEqual(self.outer.run(["test", "-d", "/run/systemd/system"], check=False).returncode, 0)
        self.assertEqual(self.outer.run(["cat", "/proc/1/comm"]).stdout, b"systemd\n")
        self.assertEqual(self.outer.run(["sed", "-n", "s/^0:://p", "/proc/1/cgroup"]).stdout, b"/init.scope\n")
        self.outer.run(["systemctl", "show", "--property=Version"])

    def assert_ran_without_skips(self, name):
        status, output = run_scenario(self.outer, name)
        counts = summary(output)
        self.assertEqual(status, 0, f"{name} inside the outer bed:\n{output[-6000:]}")
        self.assertIsNotNone(counts, f"{name} printed no unittest summary:\n{output[-3000:]}")
        ran, skipped = counts
        self.assertGreater(ran, 0)
        self.assertEqual(skipped, 0, f"{name} skipped tests inside the outer bed:\n{output[-3000:]}")

    def test_testbed_self_tests_inside(self):
        self.assert_ran_without_skips("test_testbed.py")

    def test_http_scenario_inside(self):
        self.assert_ran_without_skips("test_http.py")


def run_all(only):
    """Every scenario but this one (or those in `only`), inside one outer bed.
    Returns the exit status."""
    names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(HERE, "test_*.py")))
    names.remove(THIS)
    unknown = set(only) - set(names)
    if unknown:
        print("no such scenario: " + ", ".join(sorted(unknown)), file=sys.stderr)
        return 2
    names = [name for name in names if not only or name in only]
    outer = outer_testbed()
    failed = []
    with outer:
        print(f"outer bed booted in {outer.boot_seconds:.1f} s", flush=True)
        for name in names:
            began = time.monotonic()
            status, output = run_scenario(outer, name)
            counts = summary(output)
            shown = "no summary" if counts is None else f"{counts[0]} tests, {counts[1]} skipped"
            verdict = {0: "ok", 77: "SKIPPED"}.get(status, f"FAILED (exit {status})")
            print(f"{name}: {verdict}, {shown}, {time.monotonic() - began:.0f} s", flush=True)
            if status != 0:
                failed.append(name)
                print(output[-8000:], flush=True)
    print("all passed" if not failed else "not passed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    testbed.skip_unless_possible()
    if sys.argv[1:2] == ["--all"]:
        sys.exit(run_all(sys.argv[2:]))
    unittest.main(verbosity=2)
