"""A throwaway host for integration tests: the host's own systemd as PID 1
of private namespaces, with its own system D-Bus daemon.

    tb = Testbed(units={"nginx.service": active_unit()}, wants=["nginx.service"])
    with tb:
        tb.popen(["/path/to/daemon"])
        tb.wait_port()
        status, headers, body = tb.http("GET", "/health")

The test bed boots a target of its own with DefaultDependencies=no that wants
only dbus.socket, dbus.service and the test's units; it never boots
default.target, basic.target or sysinit.target, whose tmpfiles run would empty
/tmp. Its root is an overlay of the host's root with a tmpfs upper layer, and it
has fresh tmpfs instances on /tmp, /run and /var/tmp, so writes inside never
reach the host. Host paths the test needs (a build directory, say) are shown at
the same path through `share`.

Where systemd is PID 1 (as on a stock Debian host) it owns the cgroup tree,
so the launcher runs in a transient scope with Delegate=yes and the test
bed's cgroup is made inside that scope; elsewhere it is made below the
owner's own cgroup. The scope ends by itself once the test bed is gone.

Its life is bounded twice: `timeout -s KILL LIFETIME` runs the whole chain, and
a reaper process outside it cleans up as soon as the owning Python process ends
(normally through stop(), or by dying), or a little after LIFETIME.

Only the Python standard library and the kit's own facts (limits: the port
asked by default) and wire reader are used; the machine needs systemd, dbus,
util-linux, bsdutils (script), mount, coreutils, iproute2 and bash (and
systemd-run, part of systemd, where systemd is PID 1).
"""

from __future__ import annotations

import atexit
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Iterable, TypeVar

from testkit import limits, wire

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(TESTS_DIR)
SCRIPTS_DIR = os.path.join(TESTS_DIR, "testbed")
LAUNCHER = os.path.join(SCRIPTS_DIR, "testbed-launch.sh")
INIT = os.path.join(SCRIPTS_DIR, "testbed-init.sh")
REAPER = os.path.join(SCRIPTS_DIR, "testbed-reaper.sh")
# Kills, waits for and removes a cgroup subtree; the release check uses it too.
REAP_CGROUP = os.path.join(REPO_DIR, "scripts", "reap-cgroup.sh")

BOOT_TARGET = "tessaryn-testbed.target"
NAME_PREFIX = "tessaryn-testbed."
DEFAULT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
DEFAULT_ENV = {"PATH": DEFAULT_PATH}
SYSTEMD = "/lib/systemd/systemd"
NSENTER_NAMESPACES = ["-m", "-u", "-i", "-n", "-p", "-C", "-r"]
UNPRIVILEGED_CAPS = ["--inh-caps=-all", "--bounding-set=-all"]
# The reaper waits this long past the lifetime before cleaning up on its own,
# so that the lifetime bound, not the reaper, ends a test bed whose owner hangs.
REAPER_GRACE_SECONDS = 10
BOOT_TIMEOUT_SECONDS = 30.0
TEARDOWN_TIMEOUT_SECONDS = 15.0


def _reap_remove_seconds() -> float:
    """How long reap-cgroup.sh retries removing a cgroup at most, read from
    the script, its one home."""
    with open(REAP_CGROUP, encoding="utf-8") as f:
        found = re.findall(r"^readonly kRemoveUs=(\d+)$", f.read(), re.M)
    if len(found) != 1:
        raise TestbedError(f"expected one kRemoveUs in {REAP_CGROUP}, found {found!r}")
    return int(found[0]) / 1e6


# How sd_booted() tells that systemd is the running init: systemd makes this
# directory early in boot, and nothing else does.
SYSTEMD_BOOTED_DIR = "/run/systemd/system"
SCOPE_PREFIX = "tessaryn-testbed-"
REQUIRED_TOOLS = ["unshare", "nsenter", "setpriv", "script", "timeout", "setsid", "ip",
                  "mount", "umount", "pivot_root", "systemctl", "busctl", "dbus-daemon", "bash"]

# Host paths that must never be shown inside: they are exactly what the fresh
# tmpfs and API mounts of the test bed hide.
UNSHAREABLE = ["/", "/tmp", "/run", "/var", "/var/tmp", "/proc", "/sys", "/dev"]

DBUS_SOCKET_UNIT = """\
[Unit]
Description=D-Bus System Message Bus Socket (test bed)
DefaultDependencies=no

[Socket]
ListenStream=/run/dbus/system_bus_socket
"""

# Like Debian's own dbus.service but without --syslog-only: there is no syslog
# inside, and its complaints belong on the console log.
DBUS_SERVICE_UNIT = """\
[Unit]
Description=D-Bus System Message Bus (test bed)
DefaultDependencies=no
Requires=dbus.socket
After=dbus.socket

[Service]
Type=notify
NotifyAccess=main
ExecStart=/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile --systemd-activation
ExecReload=/usr/bin/dbus-send --print-reply --system --type=method_call --dest=org.freedesktop.DBus / org.freedesktop.DBus.ReloadConfig
"""

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

T = TypeVar("T")


class TestbedError(RuntimeError):
    """The test bed could not boot, or did not go away cleanly."""


class TestbedCommandError(subprocess.CalledProcessError):
    """A command inside the test bed exited non-zero; the message shows its output."""

    def __str__(self) -> str:
        text = super().__str__()
        for name, data in (("stdout", self.stdout), ("stderr", self.stderr)):
            if data:
                shown = data.decode(errors="replace") if isinstance(data, bytes) else data
                text += f"\n--- {name} ---\n{shown[-4000:]}"
        return text


# ---------------------------------------------------------------------------
# Unit texts. Every one uses DefaultDependencies=no: with the default
# dependencies a unit would pull in sysinit.target and basic.target.

def unit(exec_start: str = "/bin/sleep infinity", *, type: str = "simple", description: str | None = None,
         unit_lines: Iterable[str] = (), service_lines: Iterable[str] = ()) -> str:
    """A service unit text; extra lines go into [Unit] and [Service] as given.

        unit("/usr/bin/true", type="oneshot", service_lines=["RemainAfterExit=yes"])
    """
    unit_section = ["[Unit]", f"Description={description or 'test bed unit'}",
                    "DefaultDependencies=no", *unit_lines]
    service_section = ["[Service]", f"Type={type}", f"ExecStart={exec_start}", *service_lines]
    return "\n".join(unit_section + [""] + service_section) + "\n"


service_unit = unit


def active_unit(description: str | None = None) -> str:
    """Active (running) once the boot target is reached."""
    return unit("/bin/sleep infinity", description=description)


def failed_unit(description: str | None = None) -> str:
    """Failed by the time boot is over. Oneshot, so boot does not finish before it
    has failed; a simple service would look active for a moment first."""
    return unit("/bin/false", type="oneshot", description=description)


def inactive_unit(description: str | None = None) -> str:
    """Loaded but inactive (dead): its start condition is false, so the start
    job succeeds without running anything."""
    return unit("/bin/sleep infinity", description=description,
                        unit_lines=["ConditionPathExists=/nonexistent/tessaryn-testbed"])


def activating_unit(description: str | None = None) -> str:
    """Stays "activating" for ever once started: a notify service that never
    sends READY=1. Do not list it in wants (it would hold the boot open); start
    it after boot with Testbed.start_no_block()."""
    return unit("/bin/sleep infinity", type="notify", description=description,
                        service_lines=["TimeoutStartSec=infinity"])


def reloading_unit(description: str | None = None) -> str:
    """Active, and "reloading" for ten minutes after Testbed.reload_no_block()."""
    return unit("/bin/sleep infinity", description=description,
                        service_lines=["ExecReload=/bin/sleep 600", "TimeoutSec=infinity"])


def deactivating_unit(description: str | None = None) -> str:
    """Active, and "deactivating" for ten minutes after Testbed.stop_no_block()."""
    return unit("/bin/sleep infinity", description=description,
                        service_lines=["ExecStop=/bin/sleep 600", "TimeoutStopSec=infinity"])


def referencing_unit(*names: str, description: str | None = None) -> str:
    """A unit that only refers to `names` (After=) and is active itself. Units
    named here that have no file stay loaded with load state "not-found" and
    active state "inactive" for as long as this unit is loaded. Naming a unit
    without a file in `wants` has the same effect through the boot target."""
    return unit("/bin/sleep infinity", description=description,
                        unit_lines=[f"After={' '.join(names)}"])


def many_units(count: int, prefix: str = "scale-", text: str | None = None) -> dict[str, str]:
    """`count` units named PREFIXNNNN.service, all with the same text (active by default)."""
    body = text if text is not None else active_unit()
    return {f"{prefix}{i:04d}.service": body for i in range(count)}


# ---------------------------------------------------------------------------
# Host-side helpers.

def _read_stat(pid: int) -> list[str] | None:
    """Fields of /proc/PID/stat from field 3 on (state first), or None if gone.
    The command name in field 2 may hold spaces and parentheses, so split after
    its last closing parenthesis."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError):
        return None
    return data[data.rfind(")") + 2:].split()


def _start_time(pid: int) -> int | None:
    fields = _read_stat(pid)
    if fields is None or len(fields) < 20 or fields[0] == "Z":
        return None
    return int(fields[19])


def _children(pid: int) -> list[int]:
    # /proc/PID/task/TID/children needs CONFIG_PROC_CHILDREN, which not every
    # kernel has; scanning parent PIDs always works.
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _read_stat(int(entry))
            if fields and len(fields) > 1 and fields[1] == str(pid):
                found.append(int(entry))
    return found


def _mountinfo(pid: int | str = "self") -> list[list[str]]:
    with open(f"/proc/{pid}/mountinfo") as f:
        return [line.split() for line in f]


def _cgroup2_mount() -> str | None:
    """Where the host has the unified cgroup hierarchy mounted, or None."""
    for fields in _mountinfo():
        if "-" in fields:
            sep = fields.index("-")
            if len(fields) > sep + 1 and fields[sep + 1] == "cgroup2" and fields[3] == "/":
                return fields[4]
    return None


def _own_cgroup2_path() -> str:
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                return line[3:].strip()
    return "/"


def _systemd_is_init() -> bool:
    """Whether systemd runs this machine (or this namespace) as PID 1, and so
    owns the cgroup tree."""
    return os.path.isdir(SYSTEMD_BOOTED_DIR)


def _why_no_systemd_scope(env_path: str) -> str | None:
    """Where systemd is PID 1: None if a delegated transient scope can be made
    and a test bed's cgroup made inside it, else why not. As root, systemctl
    and systemd-run --scope reach the manager on its private socket, so no
    system bus is needed."""
    if shutil.which("systemd-run", path=env_path) is None:
        return "systemd is PID 1 here but systemd-run is missing"
    env = {"PATH": env_path}
    try:
        version = subprocess.run(["systemctl", "show", "--property=Version", "--value"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=30, env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"systemd is PID 1 here but systemctl cannot reach it: {e}"
    if version.returncode != 0:
        return ("systemd is PID 1 here but systemctl cannot reach it: "
                + version.stdout.decode(errors="replace").strip())
    probe_script = ('set -e; own=$(sed -n "s/^0:://p" /proc/self/cgroup); d="$1$own/$2"; mkdir "$d"; '
                    'test -e "$d/cgroup.kill" || { rmdir "$d"; echo "the kernel has no cgroup.kill '
                    '(Linux 5.14 or later is needed)"; exit 1; }; rmdir "$d"')
    try:
        result = subprocess.run(
            ["systemd-run", "--scope", "--quiet", "--collect", "-p", "Delegate=yes",
             f"--unit={SCOPE_PREFIX}probe-{os.getpid()}", "--description=tessaryn-health test bed probe",
             "--", "/bin/sh", "-c", probe_script, "sh", _cgroup2_mount() or "", f"{NAME_PREFIX}probe"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30, env=env)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"cannot run a delegated scope under systemd: {e}"
    if result.returncode != 0:
        return ("cannot make a test bed cgroup in a delegated systemd scope: "
                + result.stdout.decode(errors="replace").strip())
    return None


def _loop_bound(name: str) -> bool:
    return os.path.exists(f"/sys/block/{name}/loop/backing_file")


def _is_ancestor_or_same(parent: str, path: str) -> bool:
    return path == parent or path.startswith(parent.rstrip("/") + "/")


_skip_checked = False


def skip_unless_possible() -> None:
    """Exit the process with code 77 and a message on stderr unless this machine
    can host a test bed: root, the tools, a cgroup2 hierarchy, and namespaces
    with an overlay root."""
    global _skip_checked
    if _skip_checked:
        return
    reason = _why_impossible()
    if reason:
        # One line, whatever the probes printed.
        reason = "; ".join(line.strip() for line in reason.splitlines() if line.strip())
        sys.stderr.write(f"SKIP: the systemd test bed cannot run here: {reason}\n")
        sys.stderr.flush()
        sys.exit(77)
    _skip_checked = True


def _why_impossible() -> str | None:
    if os.geteuid() != 0:
        return "needs root"
    env_path = os.environ.get("PATH", "") + ":" + DEFAULT_PATH
    missing = [t for t in REQUIRED_TOOLS if shutil.which(t, path=env_path) is None]
    if not os.access(SYSTEMD, os.X_OK):
        missing.append(SYSTEMD)
    if missing:
        return "missing " + ", ".join(missing)
    for script_path in (LAUNCHER, INIT, REAPER, REAP_CGROUP):
        if not os.path.isfile(script_path):
            return f"missing {script_path}"
    cgroup_root = _cgroup2_mount()
    if cgroup_root is None:
        return "no cgroup2 hierarchy is mounted on the host"
    if _systemd_is_init():
        # A cgroup made in the caller's own cgroup would sit in systemd's tree
        # without its leave; the probe goes where the test bed will go.
        reason = _why_no_systemd_scope(env_path)
        if reason:
            return reason
    else:
        reason = _why_no_own_cgroup(cgroup_root)
        if reason:
            return reason
    return _why_no_namespaces(env_path)


def _why_no_own_cgroup(cgroup_root: str) -> str | None:
    probe = os.path.join(cgroup_root + _own_cgroup2_path(), f"{NAME_PREFIX}probe-{os.getpid()}")
    try:
        os.mkdir(probe)
        has_kill = os.path.exists(os.path.join(probe, "cgroup.kill"))
        os.rmdir(probe)
    except OSError as e:
        return f"cannot make a cgroup under {cgroup_root}: {e}"
    if not has_kill:
        return "the kernel has no cgroup.kill (Linux 5.14 or later is needed)"
    return None


def _why_no_namespaces(env_path: str) -> str | None:
    scratch = tempfile.mkdtemp(prefix=NAME_PREFIX + "probe.")
    try:
        # The same namespaces and overlay root that testbed-init.sh makes, in a
        # private mount namespace that ends with the command.
        probe_script = ('set -e; mount -t tmpfs none "$1"; mkdir "$1/u" "$1/w" "$1/r"; '
                        'mount -t overlay -o "lowerdir=/,upperdir=$1/u,workdir=$1/w" none "$1/r"; '
                        'mount -t proc proc "$1/r/proc"; mount -t sysfs -o ro sysfs "$1/r/sys"; '
                        'mount -t cgroup2 cgroup2 "$1/r/sys/fs/cgroup"')
        result = subprocess.run(
            ["unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--mount", "--propagation", "private",
             "--net", "--uts", "--ipc", "--cgroup", "/bin/sh", "-c", probe_script, "sh", scratch],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30,
            env={"PATH": env_path})
        if result.returncode != 0:
            return "cannot make namespaces with an overlay root: " + result.stdout.decode(errors="replace").strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"cannot make namespaces: {e}"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return None


# ---------------------------------------------------------------------------

class TestbedPopen(subprocess.Popen):
    """A process inside the test bed. The Popen's own PID is nsenter on the host,
    which only waits for its child and passes on its exit status; signals are
    sent to that child, the command itself, so terminate() reaches the daemon
    under test. The exit status is the command's (a signal death shows as the
    same negative return code)."""

    def inner_pid(self, timeout: float = 5.0) -> int | None:
        """Host PID of the command inside, or None once it has gone."""
        cached = getattr(self, "_inner", None)
        if cached is not None:
            fields = _read_stat(cached)
            if fields and len(fields) > 1 and fields[1] == str(self.pid) and fields[0] != "Z":
                return cached
            return None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.poll() is None:
            kids = _children(self.pid)
            if kids and _comm(self.pid) == "nsenter":
                self._inner = kids[0]
                return kids[0]
            time.sleep(0.002)
        return None

    def send_signal(self, sig: int) -> None:
        if self.poll() is not None:
            return
        inner = self.inner_pid()
        if inner is None:
            super().send_signal(sig)
            return
        try:
            os.kill(inner, sig)
        except ProcessLookupError:
            pass

    def kill(self) -> None:
        """SIGKILL to the command and to its process group (nsenter's own,
        as it runs in a session of its own), which ends helpers it started."""
        self.send_signal(signal.SIGKILL)
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


def _comm(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class Testbed:
    def __init__(self, units: dict[str, str] | None = None, wants: list[str] | None = None,
                 share: list[str] | None = None, lifetime: int = 900):
        """units: unit file name -> unit file text, written into /run/systemd/system
        of the test bed. wants: unit names the boot target Wants= (a name without a
        unit file shows as load state not-found). share: host paths shown at the
        same path inside, read-write, mounted after the fresh tmpfs on /tmp, /run
        and /var/tmp; the checkout holding this file is always shown, read-only.
        lifetime: hard upper bound on the test bed's life in seconds."""
        self.units = dict(units or {})
        self.wants = list(wants or [])
        self.lifetime = int(lifetime)
        if self.lifetime <= 0:
            raise ValueError("lifetime must be positive")
        for name in list(self.units) + self.wants:
            if not re.fullmatch(r"[A-Za-z0-9:_.@\\-]+\.[a-z]+", name):
                raise ValueError(f"not a unit name: {name!r}")
        reserved = {"dbus.socket", "dbus.service", BOOT_TARGET} & set(self.units)
        if reserved:
            raise ValueError(f"the test bed brings its own {', '.join(sorted(reserved))}")
        self.shares = self._check_shares(share or [])
        self._pid: int | None = None
        self._pid_start: int | None = None
        self._state: str | None = None
        self._cgroup: str | None = None
        self._cgroup_mount: str | None = None
        self._scope: str | None = None
        self._launcher: subprocess.Popen | None = None
        self._reaper: subprocess.Popen | None = None
        self._reaper_pipe: int | None = None
        self._groups: dict[str, str] = {"nobody": "nogroup"}
        self.boot_seconds: float | None = None
        self.teardown_seconds: float | None = None

    @staticmethod
    def _check_shares(paths: list[str]) -> list[tuple[str, str]]:
        # The checkout these tests run from is always shown, read-only, so that
        # fixtures and an in-tree build are there even when the clone lives
        # under the host's /tmp, which is hidden inside.
        auto = os.path.realpath(REPO_DIR)
        if any(_is_ancestor_or_same(auto, hidden) for hidden in UNSHAREABLE):
            auto = os.path.realpath(TESTS_DIR)
        wanted: dict[str, str] = {auto: "ro"}
        for p in paths:
            if not os.path.isabs(p):
                raise ValueError(f"share path must be absolute: {p!r}")
            real = os.path.realpath(p)
            if "\n" in real:
                raise ValueError(f"share path has a newline: {p!r}")
            if not os.path.exists(real):
                raise ValueError(f"share path does not exist: {p!r}")
            for hidden in UNSHAREABLE:
                if _is_ancestor_or_same(real, hidden):
                    raise ValueError(f"refusing to share {p!r}: it would show the host's {hidden}")
            wanted[real] = "rw"
        # Parents first, so a child's bind lands on top of its parent's.
        return sorted(((access, path) for path, access in wanted.items()),
                      key=lambda item: (item[1].rstrip("/").count("/"), item[1]))

    # -- life cycle ---------------------------------------------------------

    def __enter__(self) -> "Testbed":
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        try:
            self.stop()
        except TestbedError as e:
            if exc_type is None:
                raise
            sys.stderr.write(f"testbed: {e}\n")

    @property
    def pid(self) -> int:
        """Host PID of the test bed's PID 1 (systemd)."""
        if self._pid is None:
            raise TestbedError("the test bed is not running")
        return self._pid

    @property
    def state_dir(self) -> str | None:
        """The host directory holding the console log; gone after stop()."""
        return self._state

    @property
    def cgroup(self) -> str | None:
        """The host cgroup2 directory of the test bed, known once start() has
        returned (the directory is gone after stop(); the path stays for
        checking that)."""
        return self._cgroup

    @property
    def scope(self) -> str | None:
        """The transient scope unit the test bed runs in where systemd is the
        host's PID 1, else None."""
        return self._scope

    def alive(self) -> bool:
        """Whether the recorded PID 1 still runs (and is still the same process)."""
        return self._pid is not None and _start_time(self._pid) == self._pid_start

    def start(self, timeout: float = BOOT_TIMEOUT_SECONDS) -> None:
        """Boot, and wait until systemd says running or degraded and answers on
        the system bus. Raises TestbedError with the console log otherwise."""
        if self._state is not None:
            raise TestbedError("start() called twice")
        began = time.monotonic()
        _running.add(self)
        try:
            self._prepare()
            self._launch()
            self._wait_ready(began + timeout)
        except BaseException as e:
            log = self.console_log()
            try:
                self.stop()
            except TestbedError as teardown:
                log += f"\n[teardown after the failed boot: {teardown}]"
            if isinstance(e, TestbedError):
                raise TestbedError(f"{e}\n--- console log ---\n{log}") from None
            raise
        self.boot_seconds = time.monotonic() - began

    def _prepare(self) -> None:
        self._state = tempfile.mkdtemp(prefix=NAME_PREFIX)
        os.chmod(self._state, 0o700)
        units_dir = os.path.join(self._state, "units")
        os.mkdir(units_dir)
        os.mkdir(os.path.join(self._state, "mnt"))
        all_units = dict(self.units)
        all_units["dbus.socket"] = DBUS_SOCKET_UNIT
        all_units["dbus.service"] = DBUS_SERVICE_UNIT
        wants = ["dbus.socket", "dbus.service"] + self.wants
        target = ["[Unit]", "Description=tessaryn-health test bed", "DefaultDependencies=no"]
        target += [f"Wants={' '.join(wants[i:i + 32])}" for i in range(0, len(wants), 32)]
        all_units[BOOT_TARGET] = "\n".join(target) + "\n"
        for name, text in all_units.items():
            with open(os.path.join(units_dir, name), "w") as f:
                f.write(text)
        with open(os.path.join(self._state, "shares"), "w") as f:
            for access, path in self.shares:
                if _is_ancestor_or_same(path, self._state):
                    raise ValueError(f"refusing to share {path!r}: it holds the test bed's own state")
                f.write(f"{access} {path}\n")
        with open(os.path.join(self._state, "target"), "w") as f:
            f.write(BOOT_TARGET + "\n")

        self._cgroup_mount = _cgroup2_mount()
        if self._cgroup_mount is None:
            raise TestbedError("no cgroup2 hierarchy is mounted on the host")
        if _systemd_is_init():
            self._scope = SCOPE_PREFIX + os.path.basename(self._state)[len(NAME_PREFIX):] + ".scope"

    def _launch(self) -> None:
        assert self._state and self._cgroup_mount
        env = {"PATH": DEFAULT_PATH}
        # The reaper comes first: from here on, whatever happens to this
        # process, something will clean up.
        read_end, write_end = os.pipe()
        try:
            self._reaper = subprocess.Popen(
                ["/bin/bash", REAPER, self._state, str(self.lifetime + REAPER_GRACE_SECONDS)],
                stdin=read_end, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True, env=env)
        finally:
            os.close(read_end)
        self._reaper_pipe = write_end
        argv = ["/bin/bash", LAUNCHER, self._cgroup_mount, self._state, str(self.lifetime)]
        if self._scope is not None:
            # systemd-run --scope makes the scope, moves itself into it and
            # then becomes the launcher, so the launcher's PID is still ours to
            # wait for. --collect unloads the scope even if it ends "failed".
            argv = ["systemd-run", "--scope", "--quiet", "--collect", "-p", "Delegate=yes",
                    f"--unit={self._scope}", "--description=tessaryn-health test bed", "--", *argv]
        with open(os.path.join(self._state, "launcher.log"), "wb") as err:
            self._launcher = subprocess.Popen(argv,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)

    def _wait_ready(self, deadline: float) -> None:
        assert self._state and self._launcher
        pid_file = os.path.join(self._state, "pid")
        phase = "the namespace init to start"
        while True:
            if time.monotonic() > deadline:
                raise TestbedError(f"timed out waiting for {phase}")
            if self._launcher.poll() is not None:
                raise TestbedError(f"the launcher exited with status {self._launcher.returncode} "
                                   f"while waiting for {phase}")
            if self._pid is None:
                if os.path.exists(pid_file):
                    # The launcher records its cgroup before it starts the init.
                    self._cgroup = self._recorded_cgroup()
                    if self._cgroup is None:
                        raise TestbedError("the launcher recorded no cgroup")
                    with open(pid_file) as f:
                        pid = int(f.read())
                    self._pid_start = _start_time(pid)
                    if self._pid_start is None or not _is_namespace_init(pid):
                        raise TestbedError(f"PID {pid} from the init script is not a namespace's PID 1")
                    self._pid = pid
                    phase = "systemd to start"
            elif phase == "systemd to start":
                if not self.alive():
                    raise TestbedError("the namespace's PID 1 died during boot")
                if _comm(self._pid) == "systemd":
                    phase = "systemd to reach its boot target"
            elif phase == "systemd to reach its boot target":
                state = self.run(["systemctl", "is-system-running"], check=False, timeout=10)
                answer = state.stdout.decode().strip()
                if answer in ("running", "degraded"):
                    phase = "systemd to answer on the system bus"
                elif answer in ("stopping", "offline", "maintenance"):
                    raise TestbedError(f"systemd is {answer}")
            else:
                ping = self.run(["busctl", "--system", "--timeout=2", "call", "org.freedesktop.systemd1",
                                 "/org/freedesktop/systemd1", "org.freedesktop.DBus.Peer", "Ping"],
                                check=False, timeout=10)
                if ping.returncode == 0:
                    return
            time.sleep(0.02)

    def stop(self) -> None:
        """Tear down: kill the namespace's PID 1 (which ends every process in its
        PID namespace), wait until the launcher and its cgroup are gone, release
        loop devices mounted inside, remove the state directory. Idempotent.
        Raises TestbedError if anything could not be removed."""
        if self._state is None:
            return
        began = time.monotonic()
        problems: list[str] = []
        if self._cgroup is None:
            try:
                self._cgroup = self._recorded_cgroup()
            except TestbedError as e:
                problems.append(str(e))
        loops: set[str] = set()
        if self.alive():
            try:
                loops = _loop_devices_mounted(self._pid)
            except OSError:
                pass
            try:
                os.kill(self._pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + TEARDOWN_TIMEOUT_SECONDS
        if self._launcher is not None:
            try:
                self._launcher.wait(timeout=max(0.1, deadline - time.monotonic()) / 2)
            except subprocess.TimeoutExpired:
                # Killing PID 1 should have ended the whole chain. Say so, but
                # carry on: cgroup.kill ends it for certain.
                sys.stderr.write("testbed: the launcher outlived its PID 1; killing its cgroup\n")
                if self._cgroup is None:
                    try:
                        self._cgroup = self._recorded_cgroup()
                    except TestbedError:
                        pass
                if self._cgroup is not None:
                    # What this leaves behind, if anything, the reaping
                    # below finds and reports.
                    self._reap_cgroup(0.0, max(0.1, deadline - time.monotonic()))
                else:
                    # It never got as far as making a cgroup (systemd-run
                    # hanging, say), so it is a single process.
                    self._launcher.kill()
                try:
                    self._launcher.wait(timeout=max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    problems.append(f"launcher PID {self._launcher.pid} still runs")
        if self._cgroup is not None:
            # Killing PID 1 empties the cgroup by itself; only what is still
            # there once the deadline has passed is killed.
            left = self._reap_cgroup(deadline - time.monotonic(), 5.0)
            problems += left
            if not left and self._scope is not None and not self._wait_scope_gone(time.monotonic() + 10):
                problems.append(f"scope {self._scope} still has its cgroup")
        problems += _release_loops(loops, time.monotonic() + 5)
        if self._reaper_pipe is not None:
            os.close(self._reaper_pipe)
            self._reaper_pipe = None
        if self._reaper is not None:
            try:
                self._reaper.wait(timeout=10)
            except subprocess.TimeoutExpired:
                problems.append(f"reaper PID {self._reaper.pid} did not end")
        shutil.rmtree(self._state, ignore_errors=True)
        if os.path.exists(self._state):
            problems.append(f"cannot remove {self._state}")
        self._state = None
        self._pid = None
        _running.discard(self)
        self.teardown_seconds = time.monotonic() - began
        if problems:
            raise TestbedError("teardown left things behind: " + "; ".join(problems))

    def _recorded_cgroup(self) -> str | None:
        """The cgroup the launcher wrote to the state directory, if it got that
        far and the path is one of ours."""
        try:
            with open(os.path.join(self._state, "cgroup")) as f:
                path = f.read().strip()
        except OSError:
            return None
        if os.path.basename(path) != os.path.basename(self._state) or not path.startswith(self._cgroup_mount or "/"):
            raise TestbedError(f"the launcher recorded a cgroup that is not the test bed's: {path!r}")
        return path

    def _wait_scope_gone(self, deadline: float) -> bool:
        # systemd stops a scope once its cgroup has no processes, and removes
        # the cgroup (our test bed's was the only thing below it) as it does.
        scope_cgroup = os.path.dirname(self._cgroup)
        if os.path.basename(scope_cgroup) != self._scope:
            return True
        while os.path.exists(scope_cgroup):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def _reap_cgroup(self, grace: float, wait: float) -> list[str]:
        """Runs reap-cgroup.sh on the test bed's cgroup: waits up to GRACE
        seconds for it to empty, then kills what is left and waits up to WAIT
        seconds more, then removes the tree. Returns what it could not do."""
        grace = max(0.0, grace)
        argv = ["/bin/bash", REAP_CGROUP, "--grace", f"{grace:.3f}", "--wait", f"{wait:.3f}", self._cgroup]
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=DEFAULT_ENV,
                                  timeout=grace + wait + _reap_remove_seconds() + 10)
        except subprocess.TimeoutExpired:
            return [f"reap-cgroup.sh did not end on cgroup {self._cgroup}"]
        if done.returncode == 0:
            return []
        lines = [line.removeprefix("reap-cgroup: ")
                 for line in done.stderr.decode(errors="replace").splitlines() if line.strip()]
        return lines or [f"reap-cgroup.sh exited with status {done.returncode} on cgroup {self._cgroup}"]

    def console_log(self) -> str:
        """What systemd and its services wrote to the console so far, plus the
        launcher's own errors."""
        if self._state is None:
            return ""
        parts = []
        for name in ("console.log", "launcher.log"):
            try:
                with open(os.path.join(self._state, name), "rb") as f:
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            if text.strip():
                parts.append(text if name == "console.log" else f"[{name}]\n{text}")
        return "\n".join(parts)

    # -- running things inside ---------------------------------------------

    def _enter_argv(self, cmd: list[str] | str, user: str | None, env: dict | None,
                    cwd: str | None = None) -> list[str]:
        if not self.alive():
            raise TestbedError("the test bed is not running")
        argv = ["/bin/sh", "-c", cmd] if isinstance(cmd, str) else [str(c) for c in cmd]
        if user is not None and user != "root":
            name, _, group = user.partition(":")
            group = group or self._primary_group(name)
            argv = ["setpriv", f"--reuid={name}", f"--regid={group}", "--init-groups",
                    *UNPRIVILEGED_CAPS, "--", *argv]
        environment = DEFAULT_ENV if env is None else env
        pairs = [f"{k}={v}" for k, v in environment.items()]
        # The host-side process first joins the test bed's cgroup so that
        # teardown accounts for it too, then env -i gives the command exactly the
        # environment asked for (sh would add variables of its own).
        return ["/bin/sh", "-c", 'echo $$ >"$0" && exec "$@"', os.path.join(self._cgroup, "cgroup.procs"),
                "/usr/bin/env", "-i", *pairs, "nsenter", "-t", str(self._pid), *NSENTER_NAMESPACES,
                f"--wdns={cwd}" if cwd else "-w", "--", *argv]

    def _primary_group(self, user: str) -> str:
        if user not in self._groups:
            out = self.run(["id", "-gn", user]).stdout.decode().strip()
            self._groups[user] = out
        return self._groups[user]

    def popen(self, cmd: list[str], user: str | None = None, env: dict | None = None,
              **kw) -> TestbedPopen:
        """Start a long-running command inside (the daemon under test, say) and
        return once it runs in the test bed's namespaces (or nsenter has failed,
        which shows in its exit status). Keyword arguments go to
        subprocess.Popen; stdin defaults to /dev/null, and cwd is a directory
        inside (default /). The command runs in a session of its own, away from
        the test's terminal."""
        proc = self._popen(cmd, user, env, **kw)
        proc.inner_pid()
        return proc

    def _popen(self, cmd: list[str] | str, user: str | None, env: dict | None, **kw) -> TestbedPopen:
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("start_new_session", True)
        if "env" in kw:
            raise TypeError("pass env as the env argument")
        cwd = kw.pop("cwd", None)
        return TestbedPopen(self._enter_argv(cmd, user, env, None if cwd is None else os.fspath(cwd)),
                            env={}, **kw)

    def run(self, cmd: list[str] | str, user: str | None = None, env: dict | None = None,
            check: bool = True, input: bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
        """Run a command inside all of the test bed's namespaces and wait for it.
        A str is run with /bin/sh -c. stdout and stderr are captured as bytes.
        On timeout the command and its process group are killed."""
        # No wait for the command to be inside, as popen() does: on a timeout
        # the kill goes to nsenter's process group, which the command is in.
        proc = self._popen(cmd, user, env, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise subprocess.TimeoutExpired(cmd, timeout, out, err) from None
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        if check and proc.returncode != 0:
            raise TestbedCommandError(proc.returncode, cmd, out, err)
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)

    def write_file(self, path: str, data: str | bytes, mode: int = 0o644, owner: str | None = None) -> None:
        """Write a file inside (creating parent directories), then set its mode
        and, if given, its owner ("user" or "user:group"). An existing file is
        rewritten in place, so a bind mount of it sees the new content."""
        if isinstance(data, str):
            data = data.encode()
        script = ('set -e; mkdir -p -- "$(dirname -- "$1")"; cat >"$1"; chmod "$2" -- "$1"; '
                  'if [ -n "$3" ]; then chown -- "$3" "$1"; fi')
        self.run(["/bin/sh", "-c", script, "sh", path, format(mode, "o"), owner or ""], input=data)

    def read_file(self, path: str) -> bytes:
        return self.run(["cat", "--", path]).stdout

    def symlink(self, target: str, path: str) -> None:
        """Make (or replace) a symbolic link inside; the target need not exist."""
        self.run(["/bin/sh", "-c", 'mkdir -p -- "$(dirname -- "$2")" && ln -sfn -- "$1" "$2"', "sh", target, path])

    def remove(self, path: str) -> None:
        """rm -rf inside."""
        self.run(["rm", "-rf", "--", path])

    def bind_file(self, source: str, target: str) -> None:
        """Bind-mount `source` over `target`, both inside (e.g. a fixture over
        /proc/pressure/io). Services with their own /proc do not see it."""
        self.run(["mount", "--bind", source, target])

    def set_psi_io(self, text: str) -> None:
        """Make /proc/pressure/io read `text` for processes sharing the test bed's
        /proc. Later calls change the content; the mount is made once."""
        fixture = "/run/testbed-fixtures/pressure-io"
        self.write_file(fixture, text)
        mounted = self.run(["/bin/sh", "-c", "grep -q ' /proc/pressure/io ' /proc/self/mountinfo"], check=False)
        if mounted.returncode != 0:
            self.bind_file(fixture, "/proc/pressure/io")

    def trigger_ext4_error(self, mountpoint: str) -> None:
        """Make the kernel record an error on the ext4 file system mounted at
        `mountpoint` inside (with errors=remount-ro it turns read-only). Only
        loop devices are accepted, so a typo cannot reach a host disk; the write
        goes through the host's /sys, which the test bed has read-only."""
        source = None
        for fields in _mountinfo(self.pid):
            if len(fields) > 4 and fields[4] == mountpoint and "-" in fields:
                sep = fields.index("-")
                if fields[sep + 1] == "ext4":
                    source = fields[sep + 2]
        if source is None or not re.fullmatch(r"/dev/loop[0-9]+", source):
            raise TestbedError(f"{mountpoint} is not an ext4 file system on a loop device inside")
        with open(f"/sys/fs/ext4/{os.path.basename(source)}/trigger_fs_error", "w") as f:
            f.write("1")

    # -- systemd -----------------------------------------------------------

    def systemctl(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return self.run(["systemctl", *args], check=check)

    def start_no_block(self, *units: str) -> None:
        self.systemctl("start", "--no-block", *units)

    def reload_no_block(self, *units: str) -> None:
        self.systemctl("reload", "--no-block", *units)

    def stop_no_block(self, *units: str) -> None:
        self.systemctl("stop", "--no-block", *units)

    def unit_properties(self, unit: str, *names: str) -> dict[str, str]:
        """Properties of a unit as systemctl show prints them."""
        out = self.systemctl("show", f"--property={','.join(names)}", "--", unit).stdout.decode()
        props = {}
        for line in out.splitlines():
            key, sep, value = line.partition("=")
            if sep:
                props[key] = value
        return props

    def active_state(self, unit: str) -> str:
        return self.unit_properties(unit, "ActiveState")["ActiveState"]

    def wait_active_state(self, unit: str, state: str, timeout: float = 10) -> None:
        deadline = time.monotonic() + timeout
        while True:
            current = self.active_state(unit)
            if current == state:
                return
            if time.monotonic() > deadline:
                raise TestbedError(f"{unit} is {current}, not {state}, after {timeout} s")
            time.sleep(0.02)

    def bus_answers(self) -> bool:
        """Whether systemd answers on the system bus."""
        return self.run(["busctl", "--system", "--timeout=2", "call", "org.freedesktop.systemd1",
                         "/org/freedesktop/systemd1", "org.freedesktop.DBus.Peer", "Ping"],
                        check=False).returncode == 0

    def stop_bus(self) -> None:
        """Stop the system bus (socket and daemon). systemd itself keeps
        answering on /run/systemd/private."""
        self.systemctl("stop", "dbus.socket", "dbus.service")

    def start_bus(self, timeout: float = 10) -> None:
        """Start the system bus again and wait until systemd is back on it."""
        self.systemctl("start", "dbus.socket", "dbus.service")
        deadline = time.monotonic() + timeout
        while not self.bus_answers():
            if time.monotonic() > deadline:
                raise TestbedError("systemd did not come back on the system bus")
            time.sleep(0.05)

    # -- network -----------------------------------------------------------

    def in_netns(self, function: Callable[..., T], *args: Any) -> T:
        """Runs function(*args) on a short-lived thread that has joined the
        test bed's network namespace, and returns its result: every socket
        it makes is made there, and stays there whichever thread uses it
        later."""
        return in_netns_of(self.pid, function, *args)

    def connect(self, host: str = "127.0.0.1", port: int = limits.PORT,
                timeout: float = 10) -> socket.socket:
        """A TCP socket connected inside the test bed's network namespace."""
        def connected() -> socket.socket:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            try:
                sock.settimeout(timeout)
                sock.connect((host, port))
            except BaseException:
                sock.close()
                raise
            return sock

        return self.in_netns(connected)

    def wait_port(self, port: int = limits.PORT, host: str = "127.0.0.1", timeout: float = 10) -> None:
        """Wait until something accepts connections on host:port inside."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.connect(host, port, timeout=max(0.1, min(1.0, deadline - time.monotonic()))).close()
                return
            except OSError as e:
                if time.monotonic() > deadline:
                    raise TestbedError(f"nothing accepts connections on {host} port {port} "
                                       f"after {timeout} s ({e})") from None
            time.sleep(0.02)

    def http(self, method: str, path: str, host: str = "127.0.0.1", port: int = limits.PORT,
             headers: dict | None = None, body: bytes | None = None,
             timeout: float = 30) -> tuple[int, dict, bytes]:
        """One HTTP/1.1 request on a fresh connection with Connection: close.
        Returns (status, headers with lower-case names, body); repeated headers
        are joined with ", "."""
        sock = self.connect(host, port, timeout)
        try:
            given = {k.lower() for k in (headers or {})}
            host_header = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
            lines = [f"{method} {path} HTTP/1.1"]
            if "host" not in given:
                lines.append(f"Host: {host_header}")
            if "connection" not in given:
                lines.append("Connection: close")
            if body is not None and "content-length" not in given:
                lines.append(f"Content-Length: {len(body)}")
            lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
            sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b""))
            data = b""
            while wire.HEAD_END not in data:
                data += _received(sock)
            head, _, data = data.partition(wire.HEAD_END)
            status, received = wire.parse_head(head)
            if "content-length" in received or method == "HEAD" or status < 200:
                length = wire.body_length(status, received, head=method == "HEAD")
                while len(data) < length:
                    data += _received(sock)
                return status, received, data[:length]
            # No length: the body ends with the connection, in chunks if the
            # server chose them (Prometheus does for a long answer).
            while chunk := sock.recv(65536):
                data += chunk
            if "chunked" in received.get("transfer-encoding", "").lower():
                data = wire.dechunk(data)
            return status, received, data
        finally:
            sock.close()


def _received(sock: socket.socket) -> bytes:
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("the server closed the connection within its answer")
    return chunk


# Test beds that were started and not yet stopped. A test that forgets stop()
# still gets an orderly teardown when the interpreter exits; one that dies
# without running atexit handlers is left to the reaper.
_running: set[Testbed] = set()


@atexit.register
def _stop_all() -> None:
    for testbed in list(_running):
        try:
            testbed.stop()
        except TestbedError as e:
            sys.stderr.write(f"testbed: {e}\n")


def _is_namespace_init(pid: int) -> bool:
    """Whether PID is PID 1 of a PID namespace below ours."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("NSpid:"):
                    ids = line.split()[1:]
                    return len(ids) >= 2 and ids[-1] == "1"
    except OSError:
        pass
    return False


def _loop_devices_mounted(pid: int) -> set[str]:
    """Names (loopN) of loop devices mounted in PID's mount namespace."""
    found = set()
    for fields in _mountinfo(pid):
        if "-" in fields:
            sep = fields.index("-")
            if len(fields) > sep + 2:
                m = re.fullmatch(r"/dev/(loop[0-9]+)", fields[sep + 2])
                if m:
                    found.add(m.group(1))
    return found


def _release_loops(loops: set[str], deadline: float) -> list[str]:
    """Wait for loop devices mounted inside to detach themselves (mount -o loop
    sets autoclear, and the kernel clears them a moment after the last mount
    goes with the namespace); detach any that were set up without it."""
    pending = set(loops)
    while pending and time.monotonic() < deadline:
        pending = {name for name in pending if _loop_bound(name)}
        if pending:
            time.sleep(0.02)
    problems = []
    for name in sorted(pending):
        subprocess.run(["losetup", "-d", f"/dev/{name}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if _loop_bound(name):
            problems.append(f"loop device {name} stays attached")
    return problems


__all__ = [
    "Testbed", "TestbedError", "TestbedCommandError", "TestbedPopen", "skip_unless_possible",
    "unit", "service_unit", "active_unit", "failed_unit", "inactive_unit", "activating_unit",
    "reloading_unit", "deactivating_unit", "referencing_unit", "many_units",
    "BOOT_TARGET", "DEFAULT_PATH",
]


def in_netns_of(pid: int, function: Callable[..., T], *args: Any) -> T:
    """Runs function(*args) on a short-lived thread that has joined the
    network namespace of process pid, and returns its result (or raises what
    it raised); the one way the kit enters a namespace's network."""
    result: dict = {}
    netns = f"/proc/{pid}/ns/net"

    def worker() -> None:
        try:
            fd = os.open(netns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns({netns}): {os.strerror(err)}")
            finally:
                os.close(fd)
            result["value"] = function(*args)
        except BaseException as e:  # handed to the caller
            result["error"] = e

    thread = threading.Thread(target=worker, name="testbed-netns", daemon=True)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]
