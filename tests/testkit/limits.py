"""The daemon's own bounds, as the scenarios that check them need them.

The daemon's sources are their one home: the bound on probe threads is
read from the definition of kMaxProbeThreads under server/, so a change
there is what the scenarios assert at once, with nothing to keep in step.
"""

from __future__ import annotations

import glob
import os
import re

from testkit import common

_DEFINITION = re.compile(r"\bconstexpr\s+(?:std::)?size_t\s+kMaxProbeThreads\s*=\s*(\d+)\s*;")


def read_constant(sources: list[str], pattern: re.Pattern[str], name: str) -> int:
    """The value of the one definition that pattern finds in the files of
    sources; RuntimeError when there is none or more than one, so a renamed
    or moved constant stops the scenarios instead of leaving a stale copy."""
    found = []
    for path in sources:
        with open(path, encoding="utf-8") as f:
            found += [(path, int(value)) for value in pattern.findall(f.read())]
    if len(found) != 1:
        raise RuntimeError("expected one definition of %s in %s, found %r"
                           % (name, ", ".join(sources), found))
    return found[0][1]


def _server_sources() -> list[str]:
    server = os.path.join(common.REPO, "server")
    return sorted(glob.glob(os.path.join(server, "*.cpp")) + glob.glob(os.path.join(server, "*.h")))


# The most threads the worker pool runs probes on at once.
MAX_PROBE_THREADS = read_constant(_server_sources(), _DEFINITION, "kMaxProbeThreads")
# Threads beyond the workers: the event loop, and one a sanitizer runtime
# may start for itself.
THREAD_SLACK = 2
