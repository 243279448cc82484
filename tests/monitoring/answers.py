"""What each blackbox module of monitoring/blackbox.yml makes of each kind of
answer, as one table that the rule tests and the check of the modules share.

Each module's probe yields probe_success and probe_failed_due_to_regex; a
cell says which of them is 1:
  S  probe_success 1 (an answer the module accepts, no expression failed)
  R  probe_failed_due_to_regex 1 (a status it accepts, an expression failed)
  -  neither (no answer, or a status it does not accept)
The "other" module accepts every status, so to it "-" is no answer at all.
"""

from testkit.common import (HEALTHY, HOST_UNCHECKED, IO_STALL, NOT_MOUNTED, NOT_PROVISIONED,
                            READ_ONLY, UNCHECKED, WRONG_LOCAL, WRONG_REMOTE, not_running)

# The daemon's answer when a check failed outright (error_body of
# server/answer_writer.cpp for 500).
WORKER_FAILED = b"500 Internal Server Error\n"

# The modules in the order of the table's columns, with the job of
# monitoring/prometheus.yml that probes each.
MODULES = ["tessaryn_health", "tessaryn_health_units", "tessaryn_health_pressure",
           "tessaryn_health_pool", "tessaryn_health_shortage", "tessaryn_health_other"]
JOBS = {module: module.replace("_", "-") for module in MODULES}

UNIT_DOWN = not_running("tavrenhold.service")

# kind: (status, body or None for no answer, the modules' cells in order).
# The daemon's answers first, then what something else on the port gives.
KINDS = {
    "healthy":         (200, HEALTHY,                  "S - - - - S"),
    "not_provisioned": (200, NOT_PROVISIONED,          "R - - - - S"),
    "unit_down":       (500, UNIT_DOWN,                "- R S S S S"),
    "services_unchecked": (500, UNCHECKED,             "- R S S S S"),
    "io_stall":        (500, IO_STALL,                 "- S R S S S"),
    "pool_not_mounted": (500, NOT_MOUNTED,             "- S S R S S"),
    "pool_read_only":  (500, READ_ONLY,                "- S S R S S"),
    "pool_wrong_local": (500, WRONG_LOCAL,             "- S S R S S"),
    "pool_wrong_remote": (500, WRONG_REMOTE,           "- S S R S S"),
    "host_unchecked":  (500, HOST_UNCHECKED,           "- S S S R S"),
    "unit_down_and_pool_read_only": (500, UNIT_DOWN + READ_ONLY, "- R S R S S"),
    "unit_down_and_io_stall": (500, UNIT_DOWN + IO_STALL, "- R R S S S"),
    "pool_and_short":  (500, NOT_MOUNTED + HOST_UNCHECKED, "- S S R R S"),
    # A check that failed outright (the daemon ran out of memory).
    "check_failed":    (500, WORKER_FAILED,            "- S S S R S"),
    # Another program on the port, a proxy, or a wrong path: never a class
    # of finding nor "Not provisioned", whatever the status.
    "foreign_200":     (200, b"<html><body>It works!</body></html>\n", "R - - - - R"),
    "foreign_200_empty": (200, b"",                    "R - - - - R"),
    "foreign_healthy_and_more": (200, HEALTHY + b"and more\n", "R - - - - R"),
    "foreign_500":     (500, b"Something else answers here\n", "- S S S S R"),
    "finding_and_foreign": (500, UNIT_DOWN + b"<p>error</p>\n", "- S S S S R"),
    "not_found":       (404, b"404 page not found\n",  "- - - - - R"),
    "unavailable":     (503, b"Service Unavailable\n", "- - - - - R"),
    "forbidden":       (403, b"",                      "- - - - - R"),
    "bad_gateway":     (502, b"<html>502 Bad Gateway</html>\n", "- - - - - R"),
    "no_answer":       (None, None,                    "- - - - - -"),
}


def cells(kind):
    """{module: (probe_success, probe_failed_due_to_regex)} for a kind."""
    codes = KINDS[kind][2].split()
    values = {"S": (1, 0), "R": (0, 1), "-": (0, 0)}
    return {module: values[code] for module, code in zip(MODULES, codes)}
