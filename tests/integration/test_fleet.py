"""A small fleet under the monitoring the project ships in its highly
available form: 16 hosts, each a test bed with the daemon under the
package's unit, on one bridge of a network namespace of their own, watched
by two Prometheus replicas (monitoring/ha/prometheus.yml), each with its own
blackbox exporter, sending to a cluster of three Alertmanager peers, all
Debian's, with CI's short intervals.

Faults of every class on known hosts must be notified for exactly those
hosts, with each alert's class and severity as its rule says, and nothing
for any other host. While they stand, the Alertmanager peer that sends,
the first replica's exporter and that replica are killed: nothing is
notified again or resolved, and every alert is resolved, once, when the
faults are healed; a restart of every daemon, one host after another, fires
nothing. The
figures (fault to notification, probe durations, failed probes of the
restart, boot time, memory) are printed; docs/fleet.md has those of a
run at 200 hosts.

Run from the repository root: scripts/kit-python tests/integration/test_fleet.py
Exits 77 when the machine cannot host a test bed or lacks the monitoring
packages (prometheus, prometheus-blackbox-exporter, prometheus-alertmanager,
python3-yaml).
"""

import sys
import unittest

from testkit import fleet, testbed

HOSTS = 16


def skip_unless_possible():
    testbed.skip_unless_possible()
    reason = None
    missing = fleet.missing_tools()
    if missing:
        reason = "missing " + ", ".join(missing)
    else:
        needed, used, limit = fleet.inotify_room(HOSTS)
        if needed + used > limit:
            reason = (f"{HOSTS} hosts take {needed} of root's inotify instances; {used} of "
                      f"{limit} (fs.inotify.max_user_instances) are in use")
    if reason:
        sys.stderr.write(f"SKIP: the fleet cannot run here: {reason}\n")
        sys.exit(77)


class FleetTest(unittest.TestCase):
    def test_the_monitoring_tells_exactly_what_is_wrong_and_where(self):
        figures = fleet.run(HOSTS, fleet.CI_OVERLAY, parallel=8, lifetime=700,
                            log=lambda line: print(line, file=sys.stderr, flush=True), form=fleet.HA)
        fleet.print_summary(figures, sys.stderr)
        self.assertEqual(figures["problems"], [])


if __name__ == "__main__":
    skip_unless_possible()
    unittest.main()
