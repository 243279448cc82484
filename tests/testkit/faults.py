"""Faults to put the daemon under inside the bed: a storage pool whose
statfs hangs (stallfs) and a service manager that keeps its answers back
(held_manager), both while a hold file exists in the bed; the manager
serves newcomers meanwhile while a pass file exists too.
"""

from __future__ import annotations

import os
import subprocess
from collections.abc import Sequence

from testkit import common, testbed

STALLFS = os.path.join(common.BUILD, "reliability", "stallfs")
HELD_MANAGER = os.path.join(common.BUILD, "reliability", "held_manager")

HOLD_DIR = "/run/reliability"
HOLD_FILE = HOLD_DIR + "/hold"
PASS_FILE = HOLD_DIR + "/pass"


def hold(tb: testbed.Testbed) -> None:
    tb.run(["mkdir", "-p", HOLD_DIR])
    tb.run(["rm", "-f", PASS_FILE])
    tb.run(["touch", HOLD_FILE])


def pass_newcomers(tb: testbed.Testbed) -> None:
    """The held manager answers the calls that come from now on at once and
    keeps those it holds until release()."""
    tb.run(["touch", PASS_FILE])


def release(tb: testbed.Testbed) -> None:
    tb.run(["rm", "-f", HOLD_FILE, PASS_FILE])


class StalledPool:
    """stallfs mounted on /tank: while held, every statfs of /tank hangs.
    close() always releases before it unmounts, so no caller stays stuck."""

    def __init__(self, tb: testbed.Testbed) -> None:
        if not os.access(STALLFS, os.X_OK):
            raise RuntimeError("%s is not built (needs libfuse3-dev)" % STALLFS)
        self.tb = tb
        common.unmount_tank(tb)
        tb.run(["mkdir", "-p", "/tank", HOLD_DIR])
        tb.run(["test", "-c", "/dev/fuse"])
        self.process = tb.popen([STALLFS, "/tank", HOLD_FILE],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.process.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("stallfs did not mount: %r %r" % (ready, self.process.stderr.read()))

    def close(self):
        release(self.tb)
        self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate(timeout=10)
        common.unmount_tank(self.tb)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class HeldManager:
    """A bus of its own inside the bed with held_manager owning the manager's
    name: while held, ListUnits calls wait. The address handed to the daemon
    carries no guid, so a bus started again at the same path serves it too."""

    def __init__(self, tb: testbed.Testbed, units: Sequence[tuple[str, str]],
                 name: str = "heldbus") -> None:
        if not os.access(HELD_MANAGER, os.X_OK):
            raise RuntimeError("%s is not built" % HELD_MANAGER)
        self.tb = tb
        self.dir = "/run/" + name
        tb.run(["mkdir", "-p", HOLD_DIR])
        self.bus, _ = common.start_bus(tb, self.dir)
        tb.write_file(self.dir + "/units", "".join("%s %s\n" % u for u in units))
        self.address = "unix:path=%s/bus" % self.dir
        self.manager = tb.popen([HELD_MANAGER, self.address, self.dir + "/units", HOLD_FILE,
                                 PASS_FILE],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.manager.stdout.readline()
        if ready != b"ready\n":
            raise RuntimeError("held_manager did not start: %r %r"
                               % (ready, self.manager.stderr.read()))

    def close(self):
        release(self.tb)
        for process in (self.manager, self.bus):
            process.kill()
            process.communicate(timeout=10)
        self.tb.remove(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
