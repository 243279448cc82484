"""The daemon's own facts, as the scenarios that check them need them.

The daemon's sources are their one home: each is read by its name from the
one definition of it among the files of server/, wherever it lives, so a
change there is what the scenarios assert at once, with nothing to keep in
step. This module needs nothing else of the kit, so every other
module, the test bed's included, may take its facts from here.
"""

from __future__ import annotations

import glob
import os
import re

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# An integer constant: constexpr TYPE NAME = VALUE; or TYPE{VALUE} or a
# chrono duration, milliseconds(VALUE) or seconds(VALUE).
_DEFINITION = (r"\bconstexpr\s+[\w:<>]+\s+{name}\s*=\s*"
               r"(?:(?:std::)?(?:chrono::)?(?P<unit>seconds|milliseconds)\s*\(\s*(?P<duration>\d+)\s*\)"
               r"|(?:[\w:]+\s*\{{\s*)?(?P<value>\d+)\s*\}}?)\s*;")


def server_sources() -> list[str]:
    server = os.path.join(REPO, "server")
    return sorted(glob.glob(os.path.join(server, "*.h")) + glob.glob(os.path.join(server, "*.cpp")))


def _definitions(name: str) -> list[tuple[str, re.Match[str]]]:
    pattern = re.compile(_DEFINITION.format(name=re.escape(name)))
    found = []
    for path in server_sources():
        with open(path, encoding="utf-8") as f:
            found += [(path, match) for match in pattern.finditer(f.read())]
    if len(found) != 1:
        raise RuntimeError("expected one definition of %s in server/, found %r"
                           % (name, [(path, match.group(0)) for path, match in found]))
    return found


def constant(name: str) -> int:
    """The integer constant name, as defined once in server/."""
    (_, match), = _definitions(name)
    if match.group("value") is None:
        raise RuntimeError("%s is a duration: %s" % (name, match.group(0)))
    return int(match.group("value"))


def seconds(name: str) -> float:
    """The duration constant name, as defined once in server/, in seconds."""
    (_, match), = _definitions(name)
    if match.group("duration") is None:
        raise RuntimeError("%s is not a duration in seconds or milliseconds: %s"
                           % (name, match.group(0)))
    value = int(match.group("duration"))
    return value / 1000 if match.group("unit") == "milliseconds" else float(value)


# The port the daemon serves.
PORT = constant("kHealthPort")
# The most threads the worker pool runs probes on at once.
MAX_PROBE_THREADS = constant("kMaxProbeThreads")
# Threads beyond the workers: the event loop, and one a sanitizer runtime
# may start for itself.
THREAD_SLACK = 2
# Requests whose client ended its side are kept this long, and this many.
ENDED_KEPT_SECONDS = seconds("kEndedKeptFor")
MOST_ENDED_KEPT = constant("kMostEndedKept")
