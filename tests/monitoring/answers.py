"""What each blackbox module of monitoring/blackbox.yml makes of each kind of
answer, as one table that the rule tests and the check of the modules share.

Each module's probe yields probe_success and probe_failed_due_to_regex; a
cell says which of them is 1:
  S  probe_success 1 (an answer the module accepts, no expression failed)
  R  probe_failed_due_to_regex 1 (a status it accepts, an expression failed)
  -  neither (no answer, or a status it does not accept)
"""

from testkit.common import (HEALTHY, HOST_UNCHECKED, IO_STALL, NOT_MOUNTED, NOT_PROVISIONED,
                            READ_ONLY, UNCHECKED, WRONG_LOCAL, WRONG_REMOTE, not_running)

# The modules in the order of the table's columns, with the job of
# monitoring/prometheus.yml that probes each.
MODULES = ["tessaryn_health", "tessaryn_health_units", "tessaryn_health_pressure",
           "tessaryn_health_pool", "tessaryn_health_shortage", "tessaryn_health_other"]
JOBS = {module: module.replace("_", "-") for module in MODULES}

UNIT_DOWN = not_running("tavrenhold.service")

# kind: (status, body or None for no answer, the modules' cells in order).
KINDS = {
    "healthy":         (200, HEALTHY,                  "S S S S S R"),
    "not_provisioned": (200, NOT_PROVISIONED,          "R S S S S R"),
    "unit_down":       (500, UNIT_DOWN,                "- R S S S R"),
    "services_unchecked": (500, UNCHECKED,             "- R S S S R"),
    "io_stall":        (500, IO_STALL,                 "- S R S S R"),
    "pool_not_mounted": (500, NOT_MOUNTED,             "- S S R S R"),
    "pool_read_only":  (500, READ_ONLY,                "- S S R S R"),
    "pool_wrong_local": (500, WRONG_LOCAL,             "- S S R S R"),
    "pool_wrong_remote": (500, WRONG_REMOTE,           "- S S R S R"),
    "host_unchecked":  (500, HOST_UNCHECKED,           "- S S S R R"),
    "unit_down_and_pool_read_only": (500, UNIT_DOWN + READ_ONLY, "- R S R S R"),
    "unit_down_and_io_stall": (500, UNIT_DOWN + IO_STALL, "- R R S S R"),
    # The answer of a worker that failed, or any 500 without a known line.
    "unexplained":     (500, b"Internal Server Error\n", "- S S S S S"),
    # Something else on the port, or a monitor asking the wrong path.
    "foreign":         (404, b"404 page not found\n",  "- - - - - -"),
    "no_answer":       (None, None,                    "- - - - - -"),
}


def cells(kind):
    """{module: (probe_success, probe_failed_due_to_regex)} for a kind."""
    codes = KINDS[kind][2].split()
    values = {"S": (1, 0), "R": (0, 1), "-": (0, 0)}
    return {module: values[code] for module, code in zip(MODULES, codes)}
