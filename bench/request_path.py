#!/usr/bin/env python3
"""The path of one /health request through the units of server/, counted.

    scripts/kit-python bench/request_path.py [TREE] [--build-dir DIR] [--json FILE]

TREE is a source tree of the daemon (default: the tree this script is in);
a unit is one server/NAME.cpp with its server/NAME.h (or a header alone).
It builds the daemon of TREE into DIR (default TREE/build-request-path) with
-finstrument-functions, every function of the tree instrumented and none of
/usr/include (Boost, the standard library), at -O1 -g; it builds
bench/request_path_hooks.c, which it preloads into the daemon, and runs the
daemon in a network namespace of its own (unshare --net as root, else
unshare -rn) with loopback up and no bus. After one warm-up request and a
quiet spell (the idle probe threads and the loop's thread have ended, as
between two scrapes of a monitor), it turns the recording on, sends one
GET /health HTTP/1.1 on a fresh connection, reads the whole answer, lets
the daemon settle (it waits for the connection's next request), turns the
recording off and ends the daemon by its PID. So the path runs from the
accept of the connection to the written answer and the wait for the next
request; start-up, the warm-up and the connection's close are not in it.

What is counted, from the recorded entries and exits of each thread (the
caller of an entry is the innermost instrumented function the thread is in;
for a thread inside a function entered before the recording, the tree's
function that holds the call site):

  - a call: a function of one server/ unit entering a function of another.
    Calls through inlined or out-of-line library code between the two (a
    std::function, a completion handler run in place) count; the caller is
    the last project function on the thread's stack.
  - not a call: the resumption of a coroutine (GCC's ".actor" function, the
    first run of its body included; the call is the one into its ramp,
    which has the coroutine's name), a coroutine frame's ".destroy", and a
    function entered with no project function below it on its thread: a
    handler the event loop runs, a thread's start. These are listed, marked.
  - outside server/: calls from a server/ unit into the tree's other files
    (health.cpp, probes/, common/), counted apart.
  - returns: a call from unit W into unit U where U was first entered
    before W along the path, i.e. a call back into a unit the path had
    entered and left for one it entered later. Also given: calls into any
    unit entered before (the second and later entries of a unit).

It prints the ordered list, the total, the count per callee unit, the
returns, and the totals under narrower rules (named calls only, leaving out
constructors, destructors and assignments; each distinct caller and callee
once). Nothing is written outside DIR but the --json file.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from testkit import wire

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
HOOKS_SOURCE = os.path.join(BENCH, "request_path_hooks.c")

PORT = 9199
TARGET = "tessaryn-health"
# -O1: every function, inline ones of headers too, still enters and leaves
# through the hooks (GCC instruments before it inlines), and no sibling calls
# (-O2) hide a caller; the rest of the build's flags are the project's own.
# GCC 12 warns wrongly of a mismatched delete of Asio's coroutine frames and
# of maybe-uninitialized values in Beast once instrumented, as it does under
# the sanitizers (CMakeLists.txt), and -Werror would stop the build.
INSTRUMENT_FLAGS = ["-finstrument-functions", "-finstrument-functions-exclude-file-list=/usr/include",
                    "-Wno-mismatched-new-delete", "-Wno-maybe-uninitialized"]
OPTIMISE_FLAGS = "{level} -g -DNDEBUG"
# After the warm-up: past the pool's idle threads' end (0.5 s) and the loop's
# give-back (kQuietAfter, 1 s). After the answer: long enough for the daemon
# to be waiting again, short of both.
QUIET_SECONDS = 3.0
SETTLE_SECONDS = 0.2
ENTER, EXIT = 1, 2
TRACE_MAGIC = 0x3168746170717274
HEADER = struct.Struct("<4Q")
EVENT = struct.Struct("<QQII")
REQUEST = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def build(tree, build_dir, level):
    subprocess.run(["cmake", "-S", tree, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DBUILD_TESTING=OFF", "-DCMAKE_CXX_FLAGS=" + " ".join(INSTRUMENT_FLAGS),
                    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=" + OPTIMISE_FLAGS.format(level=level)],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j3", "--target", TARGET], check=True,
                   stdout=subprocess.DEVNULL)
    hooks = os.path.join(build_dir, "request_path_hooks.so")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o", hooks,
                    HOOKS_SOURCE], check=True)
    return os.path.join(build_dir, TARGET), hooks


# --- inside the namespace ---------------------------------------------------

def wait_for_port(daemon, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            raise SystemExit(f"the daemon ended with status {daemon.returncode} before it listened")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"the daemon did not listen on port {PORT} within {seconds} s")


def ask(conn):
    """The status and body of the answer to REQUEST on conn."""
    conn.settimeout(20)
    conn.sendall(REQUEST)
    status, _, body, _ = wire.read_answer(conn)
    return status, body.decode(errors="replace")


def wait_for_trace(path, seconds=10):
    """The trace the hooks write on SIGUSR2, once it is whole."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= HEADER.size:
            with open(path, "rb") as f:
                data = f.read()
            magic, _, kept, _ = HEADER.unpack_from(data)
            if magic == TRACE_MAGIC and len(data) == HEADER.size + kept * EVENT.size:
                return
        time.sleep(0.05)
    raise SystemExit(f"no whole trace in {path} within {seconds} s")


def wait_for_file(path, seconds=10):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"the hooks did not make {path} within {seconds} s: is the hook library preloaded?")
        time.sleep(0.01)


def drive(binary, hooks, trace, daemon_log):
    """Runs in the private network namespace; prints the answer as JSON."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    started = trace + ".on"
    for path in (trace, started):
        if os.path.exists(path):
            os.unlink(path)
    env = {**os.environ, "LD_PRELOAD": hooks, "REQUEST_PATH_TRACE": trace}
    with open(daemon_log, "w") as out:
        daemon = subprocess.Popen([binary], env=env, stdout=out, stderr=out)
    try:
        wait_for_port(daemon)
        with socket.create_connection(("127.0.0.1", PORT)) as warm:
            ask(warm)
        time.sleep(QUIET_SECONDS)
        os.kill(daemon.pid, signal.SIGUSR1)
        wait_for_file(started)
        with socket.create_connection(("127.0.0.1", PORT)) as conn:
            status, body = ask(conn)
            time.sleep(SETTLE_SECONDS)
            os.kill(daemon.pid, signal.SIGUSR2)
            wait_for_trace(trace)
    finally:
        if daemon.poll() is None:
            os.kill(daemon.pid, signal.SIGTERM)
        daemon.wait(timeout=10)
    print(json.dumps({"status": status, "body": body}))


def run_in_namespace(binary, hooks, trace, daemon_log):
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "-rn"]
    out = subprocess.run([*unshare, "--", sys.executable, os.path.abspath(__file__), "--drive", binary, hooks,
                          trace, daemon_log], check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- reading the trace ------------------------------------------------------

def read_trace(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, bias, kept, lost = HEADER.unpack_from(data)
    if magic != TRACE_MAGIC:
        raise SystemExit(f"{path} is not a trace of request_path_hooks")
    events = [EVENT.unpack_from(data, HEADER.size + i * EVENT.size) for i in range(kept)]
    # A slot still being written when the recording stopped has kind 0.
    return bias, [e for e in events if e[3] in (ENTER, EXIT)], lost


def text_symbols(binary):
    """Address to raw symbol name, for GCC's coroutine suffixes."""
    out = subprocess.run(["nm", "--defined-only", binary], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols[int(parts[0], 16)] = parts[2]
    return symbols


def resolve(binary, addresses):
    """Address to its chain of (function, file, line), innermost first."""
    addresses = sorted(addresses)
    out = subprocess.run(["addr2line", "-a", "-f", "-C", "-i", "-e", binary],
                         input="\n".join(hex(a) for a in addresses), check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()
    chains = {}
    lines = iter(out)
    current = None
    for line in lines:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = chains.setdefault(int(line, 16), [])
            continue
        where = next(lines, "??:0")
        path, _, number = where.partition(" (")[0].rpartition(":")
        current.append((line, path, number))
    return chains


def short_name(name):
    """A demangled name without its argument and template lists."""
    name = re.sub(r" \[clone [^]]*\]", "", name.replace("[abi:cxx11]", ""))
    name = name.replace("(anonymous namespace)", "{anonymous}")
    kept, depth = [], 0
    for ch in name:
        if ch in "(<":
            if depth == 0:
                kept.append(ch)
            depth += 1
        elif ch in ")>":
            depth -= 1
            if depth == 0:
                kept.append(ch)
        elif depth == 0:
            kept.append(ch)
    short = re.sub(r"\s+const$", "", "".join(kept).replace("<>", ""))
    # A function template's name comes with its return type first.
    if " " in short and "operator" not in short:
        short = short.rsplit(" ", 1)[1]
    # The demangler names a closure's constructor and destructor after the
    # last name it read (~function(), ~message()): they are the lambda's own.
    return re.sub(r"(\{lambda\(\)#\d+\})::(~?)(?!operator)\w+\(\)$", r"\1::\2lambda()", short)


def is_special_member(name):
    """A constructor, destructor or assignment, by its short name."""
    parts = re.sub(r"\(\)$", "", name).split("::")
    if len(parts) < 2:
        return False
    last = parts[-1]
    return last == parts[-2] or last.startswith("~") or last.startswith("operator=")


class Function:
    def __init__(self, name, path, tree, raw_symbol):
        self.name = short_name(name)
        self.kind = ("resume" if raw_symbol.endswith(".actor")
                     else "destroy" if raw_symbol.endswith(".destroy") else "call")
        rel = os.path.relpath(path, tree) if path.startswith(tree + os.sep) else None
        self.path = rel
        if rel is None:
            self.unit, self.outside = None, False
        elif rel.startswith("server" + os.sep):
            self.unit, self.outside = os.path.splitext(os.path.basename(rel))[0], False
        else:
            self.unit, self.outside = rel, True

    @property
    def server(self):
        return self.unit is not None and not self.outside

    def label(self):
        return f"{self.unit}:{self.name}" + (" (coroutine)" if self.kind == "resume" else "")


def walk(binary, tree, trace):
    bias, events, lost = read_trace(trace)
    if not events:
        raise SystemExit("the hooks kept no event: the daemon's __cyg_profile_func_enter did not bind to "
                         "the preloaded library, or the recording never started")
    symbols = text_symbols(binary)
    chains = resolve(binary, {e[0] - bias for e in events} | {e[1] - bias - 1 for e in events})
    functions = {}
    for address in {e[0] - bias for e in events}:
        chain = chains.get(address) or [("??", "??", "0")]
        name, path, _ = chain[-1]
        functions[address] = Function(name, path, tree, symbols.get(address, ""))

    def call_site(site):
        """file:line of a call site, the innermost frame of the tree's files."""
        for _, path, number in chains.get(site - bias - 1, []):
            if path.startswith(tree + os.sep):
                return f"{os.path.relpath(path, tree)}:{number}"
        return None

    def caller_at(site):
        """The caller by its call site, for a thread inside a function
        entered before the recording: the innermost of the tree's frames,
        if the code holding the call site is the tree's own."""
        chain = chains.get(site - bias - 1, [])
        if not chain or not chain[-1][1].startswith(tree + os.sep):
            return None
        name, path, _ = next(frame for frame in chain if frame[1].startswith(tree + os.sep))
        return Function(name, path, tree, "")

    stacks = collections.defaultdict(list)
    steps = []
    for function, site, thread, kind in events:
        address = function - bias
        stack = stacks[thread]
        if kind == EXIT:
            if address in stack:
                del stack[len(stack) - 1 - stack[::-1].index(address):]
            continue
        callee = functions[address]
        caller = functions[stack[-1]] if stack else caller_at(site)
        stack.append(address)
        if callee.unit is None:
            continue
        if callee.kind != "call":
            if callee.server:
                steps.append({"kind": callee.kind, "thread": thread, "callee": callee})
            continue
        if caller is None or caller.unit is None:
            if callee.server:
                steps.append({"kind": "from library", "thread": thread, "callee": callee})
            continue
        if caller.unit == callee.unit or not (caller.server or callee.server):
            continue
        kind = "call" if caller.server and callee.server else "outside" if caller.server else "into server"
        steps.append({"kind": kind, "thread": thread, "caller": caller, "callee": callee,
                      "site": call_site(site)})
    foreign = sorted({f.name for f in functions.values() if f.unit is None})
    return steps, {"events": len(events), "lost_events": lost, "threads": len(stacks),
                   "functions": len(functions), "functions_outside_the_tree": foreign}


def thread_names(steps):
    """The loop is the thread that ran the listener; every other a worker."""
    loop = {s["thread"] for s in steps
            if "listener" in (s["callee"].unit, s["caller"].unit if s.get("caller") else None)}
    names, workers = {}, 0
    for step in steps:
        thread = step["thread"]
        if thread not in names:
            if thread in loop:
                names[thread] = "loop"
            else:
                workers += 1
                names[thread] = f"worker{workers}"
    return names


def summarise(steps):
    names = thread_names(steps)
    first_entry = {}
    # Which units each unit has called so far on the path.
    called = collections.defaultdict(set)

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            unit = todo.pop()
            if unit == goal:
                return True
            if unit not in seen:
                seen.add(unit)
                todo.extend(called[unit])
        return False

    calls, outside, into_server, others = [], [], [], []
    for step in steps:
        callee = step["callee"]
        caller = step.get("caller")
        item = {"kind": step["kind"], "thread": names[step["thread"]], "callee": callee.label()}
        if caller is not None:
            item["caller"] = caller.label()
            item["site"] = step["site"]
        if step["kind"] == "call":
            item["into_entered_before"] = callee.unit in first_entry
            item["return"] = (callee.unit in first_entry and caller.unit in first_entry
                              and first_entry[callee.unit] < first_entry[caller.unit])
            item["call_back"] = reaches(callee.unit, caller.unit)
            called[caller.unit].add(callee.unit)
            item["special_member"] = is_special_member(callee.name)
            item["number"] = len(calls) + 1
            calls.append(item)
        elif step["kind"] == "outside":
            outside.append(item)
        elif step["kind"] == "into server":
            into_server.append(item)
        else:
            others.append(item)
        for unit in (caller.unit if caller is not None and caller.server else None,
                     callee.unit if callee.server else None):
            if unit is not None and unit not in first_entry:
                first_entry[unit] = len(first_entry)
        item["order"] = len(calls) + len(outside) + len(into_server) + len(others)
    named = [c for c in calls if not c["special_member"]]

    def per_unit(items):
        return dict(collections.Counter(c["callee"].split(":")[0] for c in items).most_common())

    def rule(items, distinct=False):
        if distinct:
            pairs = {(c["caller"], c["callee"]): c for c in items}
            items = list(pairs.values())
        return {"calls": len(items), "per_callee_unit": per_unit(items)}

    return {
        "units_in_order_of_first_entry": sorted(first_entry, key=first_entry.get),
        "steps": sorted(calls + outside + into_server + others, key=lambda s: s["order"]),
        "calls": len(calls),
        "calls_per_callee_unit": per_unit(calls),
        "returns": sum(c["return"] for c in calls),
        "returns_per_callee_unit": per_unit([c for c in calls if c["return"]]),
        "calls_into_unit_entered_before": sum(c["into_entered_before"] for c in calls),
        "calls_back": sum(c["call_back"] for c in calls),
        "calls_back_list": [f'{c["caller"]} -> {c["callee"]}' for c in calls if c["call_back"]],
        "outside_server": len(outside),
        "outside_server_per_file": per_unit(outside),
        "into_server_from_outside": len(into_server),
        "resumptions": sum(s["kind"] == "resume" for s in others),
        "rules": {
            "every call": rule(calls),
            "named calls (no constructor, destructor, assignment)": rule(named),
            "distinct caller and callee": rule(calls, distinct=True),
            "distinct named caller and callee": rule(named, distinct=True),
            "distinct named caller and callee, with the calls out of server/":
                rule(named + [c for c in outside if not is_special_member(c["callee"].split(":", 1)[1])],
                     distinct=True),
        },
    }


def report(tree, answer, summary, recorded):
    print(f"tree: {tree}")
    print(f"answer: status {answer['status']}; body: {answer['body'].strip()!r}")
    print(f"recorded: {recorded['events']} entries and exits of {recorded['functions']} functions "
          f"on {recorded['threads']} threads")
    if recorded["lost_events"]:
        print(f"WARNING: {recorded['lost_events']} events lost to a full buffer")
    if recorded["functions_outside_the_tree"]:
        print("WARNING: instrumented functions outside the tree: "
              + ", ".join(recorded["functions_outside_the_tree"][:5]))
    print("units in order of first entry: " + ", ".join(summary["units_in_order_of_first_entry"]))
    print()
    print("  #  thread   caller -> callee   (R: a return; *: into a unit entered before)")
    for step in summary["steps"]:
        if step["kind"] == "call":
            mark = "R" if step["return"] else "*" if step["into_entered_before"] else " "
            site = f"  [{step['site']}]" if step["site"] else ""
            print(f"{step['number']:3}{mark} {step['thread']:8} {step['caller']} -> {step['callee']}{site}")
        elif step["kind"] in ("outside", "into server"):
            print(f"   - {step['thread']:8} {step['caller']} -> {step['callee']}   ({step['kind']})")
        else:
            print(f"   . {step['thread']:8} {step['kind']}: {step['callee']}")
    print()
    print(f"cross-unit calls in server/: {summary['calls']}")
    for unit, count in summary["calls_per_callee_unit"].items():
        print(f"  into {unit}: {count}")
    print(f"returns (a call back into a unit first entered before the caller's): {summary['returns']}"
          + "".join(f"; into {u}: {n}" for u, n in summary["returns_per_callee_unit"].items()))
    print(f"calls into a unit entered before: {summary['calls_into_unit_entered_before']}")
    print(f"calls back (into a unit that had called, itself or through others, the caller's): "
          f"{summary['calls_back']}" + "".join(f"\n  {c}" for c in summary["calls_back_list"]))
    print(f"calls from server/ into the tree's other files: {summary['outside_server']}"
          + "".join(f"; {f}: {n}" for f, n in summary["outside_server_per_file"].items()))
    print(f"calls into server/ from the tree's other files: {summary['into_server_from_outside']}")
    print(f"coroutine resumptions (not calls): {summary['resumptions']}")
    print()
    print("under other rules (total; budget; watch):")
    for rule, figures in summary["rules"].items():
        per = figures["per_callee_unit"]
        print(f"  {rule}: {figures['calls']}; {per.get('connection_budget', 0)}; {per.get('hangup_watch', 0)}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--drive":
        drive(*sys.argv[2:6])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tree", nargs="?", default=REPO, help="the source tree (default: this one)")
    parser.add_argument("--build-dir", help="where it builds (default: TREE/build-request-path)")
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    parser.add_argument("--optimise", default="-O1", choices=["-O0", "-O1"],
                        help="the build's optimisation (default -O1; -O0 gives the same path)")
    parser.add_argument("--json", help="also write the figures and the path to this file")
    args = parser.parse_args()
    tree = os.path.realpath(args.tree)
    build_dir = os.path.realpath(args.build_dir or os.path.join(tree, "build-request-path"))
    for tool in ("cmake", "cc", "addr2line", "nm", "unshare", "ip"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed and not found")
    if args.no_build:
        binary, hooks = os.path.join(build_dir, TARGET), os.path.join(build_dir, "request_path_hooks.so")
    else:
        log(f"building {TARGET} of {tree} in {build_dir}")
        binary, hooks = build(tree, build_dir, args.optimise)
    trace = os.path.join(build_dir, "request_path.trace")
    answer = run_in_namespace(binary, hooks, trace, os.path.join(build_dir, "request_path.daemon.log"))
    steps, recorded = walk(binary, tree, trace)
    summary = summarise(steps)
    report(tree, answer, summary, recorded)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"tree": tree, "answer": answer, "recorded": recorded, **summary}, f, indent=1)


if __name__ == "__main__":
    main()
