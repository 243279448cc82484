"""The README quotes the monitoring configuration from the files of
monitoring/, which are its one home: every fenced block that follows a line

    <!-- excerpt: monitoring/FILE -->

must stand in FILE as it is, line for line and in one piece.

Run from the repository root: scripts/kit-python tests/monitoring/readme_excerpts.py
"""

import os
import re
import sys

from testkit.common import REPO

MARK = re.compile(r"^<!-- excerpt: (\S+) -->$")
FENCE = re.compile(r"^(```|~~~)")


def excerpts(lines):
    """(line number, file named, the block's lines) for every marked block."""
    found = []
    for number, line in enumerate(lines):
        mark = MARK.match(line)
        if not mark:
            continue
        start = number + 1
        if start >= len(lines) or not FENCE.match(lines[start]):
            found.append((number + 1, mark.group(1), None))
            continue
        end = start + 1
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        found.append((number + 1, mark.group(1), lines[start + 1:end]))
    return found


def holds(text, block):
    lines = text.splitlines()
    return any(lines[i:i + len(block)] == block for i in range(len(lines) - len(block) + 1))


def faults(readme_path):
    with open(readme_path) as f:
        lines = f.read().splitlines()
    found = []
    for number, name, block in excerpts(lines):
        where = "README.md:%d" % number
        path = os.path.join(REPO, name)
        if block is None:
            found.append("%s: no fenced block follows the excerpt mark of %s" % (where, name))
        elif not block:
            found.append("%s: the excerpt of %s is empty" % (where, name))
        elif not os.path.isfile(path):
            found.append("%s: %s does not exist" % (where, name))
        else:
            with open(path) as f:
                if not holds(f.read(), block):
                    found.append("%s: the excerpt is not in %s as it stands there" % (where, name))
    return found


if __name__ == "__main__":
    problems = faults(os.path.join(REPO, "README.md"))
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)
