"""The service as it ships, under the real systemd of the test bed.

The source package's own files are checked here too: debian/watch as uscan
reads it against a directory of release tarballs served on loopback, and
debian/rules' choice of what the build tests, with and without nocheck.

The Debian package is built once with dpkg-buildpackage from a copy of the
checkout. It is clean under lintian, leaves nothing behind in the tree it
was built in, and installs, starts, restarts on upgrade, stops and goes away
the way Debian services do, with or without a running systemd. It ships the
monitoring configuration of monitoring/ as examples. Its unit confines the
daemon without making a probe lie, scores within the exposure budget, passes
systemd-analyze verify, and is restarted when the daemon dies.

Run from the repository root: scripts/kit-python tests/integration/test_packaging.py
The package is built afresh from the sources; no build directory is used.
Exits 77 when the machine cannot host a test bed.
"""

import functools
import glob
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

from testkit import common, testbed
from testkit.common import HEALTHY, IO_STALL, NOT_PROVISIONED, READ_ONLY, WRONG_LOCAL

UNIT = "tessaryn-health.service"
PACKAGE = "tessaryn-health"
DEFAULT_MAINTAINER = "tessaryn-health maintainers <tessaryn-health@example.org>"
INSTALLED_BINARY = "/usr/sbin/tessaryn-health"
MAX_EXPOSURE = 1.5

# The confined service gets a /proc of its own, where a bind made in the bed
# does not show; a drop-in binds the fixture inside the service instead.
PRESSURE_FIXTURE = "/run/tessaryn-test/pressure-io"
PRESSURE_DROP_IN = "/run/systemd/system/%s.d/test-pressure.conf" % UNIT
CALM_PRESSURE = ("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                 "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")
STALLED_PRESSURE = ("some avg10=97.00 avg60=96.00 avg300=95.00 total=1\n"
                    "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n")

# Takes the daemon's port on every IPv4 address, as another program might.
# Earlier answers leave connections in TIME_WAIT on that port; SO_REUSEADDR
# steps over those, and no second listener can bind beside this one.
HOLD_PORT = """
import socket, time
holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
holder.bind(("0.0.0.0", %d))
holder.listen()
print("listening", flush=True)
time.sleep(600)
""" % common.PORT

# Upper bound on how long systemd may take to bring the service back; a
# safety net against a hung test, not a measure of anything.
WAIT_SECONDS = 60


def lintian_accepted():
    """The I: and P: tags that this host's release's lintian shows and that
    scripts/release-check/lintian-accepted.txt accepts there, with reasons."""
    with open("/etc/os-release") as f:
        release = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M)
    with open(os.path.join(common.REPO, "scripts", "release-check", "lintian-accepted.txt")) as f:
        table = [line.split() for line in f if line.strip() and not line.startswith("#")]
    return {words[1] for words in table if release and words[0] == release.group(1)}


def host_scratch():
    return tempfile.mkdtemp(prefix="tessaryn-packaging.")


def run_on_host(command, timeout=600, **kw):
    """Runs a build tool on the host, where the build directory is writable
    (inside the bed the checkout is read-only)."""
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout, **kw)
    if result.returncode != 0:
        raise AssertionError("%s failed:\n%s" % (" ".join(command),
                                                  result.stdout.decode(errors="replace")))
    return result


def wait_until(what, predicate, timeout=WAIT_SECONDS):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s" % what)
        time.sleep(0.05)


def unit_state(tb, *names):
    return tb.unit_properties(UNIT, *names)


def port_refuses(tb):
    try:
        tb.connect("127.0.0.1", common.PORT, timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def daemon_processes(tb):
    """PIDs inside the bed running the installed binary, even one already deleted."""
    script = ('for p in /proc/[0-9]*; do exe=$(readlink "$p/exe" 2>/dev/null) || continue; '
              'case "$exe" in "$1"|"$1 (deleted)") echo "${p#/proc/}";; esac; done')
    out = tb.run(["/bin/sh", "-c", script, "sh", INSTALLED_BINARY]).stdout.decode()
    return out.split()


def answer(tb):
    status, _, body = common.get(tb)
    return status, body


class InstalledUnitTest(unittest.TestCase):
    """The package installed on a healthy OpenNebula storage node: every
    watched unit active, /tank a writable ext4 filesystem, the provisioning
    file readable only by www-data and its group."""

    @classmethod
    def setUpClass(cls):
        built = built_package()
        units = {name: testbed.active_unit() for name in common.STORAGE_UNITS}
        cls.tb = testbed.Testbed(units=units, wants=list(units), share=[built.packages])
        try:
            cls.tb.start()
            # Whether dpkg starts the service here or not (a policy-rc.d may
            # forbid it), it is restarted once the fixtures are laid.
            cls.tb.run(["dpkg", "--install", built.deb], timeout=120)
            cls.unit_path = cls.tb.unit_properties(UNIT, "FragmentPath")["FragmentPath"]
            common.provision(cls.tb, mode=0o640, owner="www-data:www-data")
            common.set_opennebula(cls.tb, True)
            common.tank_mount(cls.tb, "ext4")
            cls.has_pressure = os.path.exists(common.PRESSURE)
            if cls.has_pressure:
                cls.tb.write_file(PRESSURE_FIXTURE, CALM_PRESSURE)
                cls.tb.write_file(PRESSURE_DROP_IN, "[Service]\nBindReadOnlyPaths=%s:%s\n"
                                  % (PRESSURE_FIXTURE, common.PRESSURE))
            cls.tb.systemctl("daemon-reload")
            cls.tb.systemctl("restart", UNIT)
            cls.tb.wait_port(common.PORT)
        except BaseException:
            cls.tb.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    def assertAnswer(self, status, body):
        self.assertEqual(answer(self.tb), (status, body))

    def test_unit_verifies(self):
        self.assertTrue(self.unit_path.endswith("/" + UNIT), self.unit_path)
        result = self.tb.run(["systemd-analyze", "verify", self.unit_path], check=False)
        complaints = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, complaints)
        self.assertNotIn(UNIT, complaints)

    def test_exposure_within_budget(self):
        # The bed's /run is its own tmpfs, where --offline=true may leave its
        # notes.
        result = self.tb.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                              self.unit_path])
        table = result.stdout.decode(errors="replace")
        found = re.search(r"^→ Overall exposure level for %s: (\d+\.\d+)" % re.escape(UNIT),
                          table, re.MULTILINE)
        self.assertIsNotNone(found, table)
        self.assertLessEqual(float(found.group(1)), MAX_EXPOSURE, table)

    def test_healthy_storage_node(self):
        # A writable ext4 pool reads as writable inside the confined service,
        # and the one listener takes IPv6 and IPv4 alike.
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                status, _, body = common.get(self.tb, host=host)
                self.assertEqual((status, body), (200, HEALTHY))
        self.assertEqual(self.tb.run(["findmnt", "-n", "-o", "FSTYPE", "/tank"]).stdout, b"ext4\n")

    def test_provisioning_file_owners(self):
        # The service holds no capability: what root may read there is what
        # the file's owner, group and mode grant, with www-data as one of its
        # groups.
        cases = [
            ("www-data:www-data", 0o640, HEALTHY),
            ("root:www-data", 0o640, HEALTHY),
            ("root:root", 0o600, HEALTHY),
            ("www-data:www-data", 0o600, NOT_PROVISIONED),
        ]
        try:
            for owner, mode, body in cases:
                with self.subTest(owner=owner, mode=oct(mode)):
                    common.provision(self.tb, mode=mode, owner=owner)
                    self.assertAnswer(200, body)
        finally:
            common.provision(self.tb, mode=0o640, owner="www-data:www-data")

    def test_pool_changes_after_start(self):
        # The service's mount namespace follows the host's: a remount, an
        # unmount and a new mount after start all show.
        try:
            self.tb.run(["mount", "-o", "remount,ro", "/tank"])
            self.assertAnswer(500, READ_ONLY)
            self.tb.run(["mount", "-o", "remount,rw", "/tank"])
            self.assertAnswer(200, HEALTHY)
            common.unmount_tank(self.tb)
            # The bare directory on the bed's overlay root is not ext4.
            self.assertAnswer(500, WRONG_LOCAL)
        finally:
            common.tank_mount(self.tb, "ext4")
        self.assertAnswer(200, HEALTHY)

    def test_failed_unit_reported(self):
        watched = "kestrabel.service"
        self.tb.systemctl("kill", "--signal=KILL", watched)
        try:
            self.tb.wait_active_state(watched, "failed", timeout=WAIT_SECONDS)
            self.assertAnswer(500, common.not_running(watched))
        finally:
            self.tb.systemctl("reset-failed", watched)
            self.tb.systemctl("start", watched)
        self.assertAnswer(200, HEALTHY)

    def test_bus_down_falls_back_to_private_socket(self):
        # Root without capabilities, in its own user namespace and with only
        # AF_UNIX among local socket families, still reaches systemd directly.
        self.tb.stop_bus()
        try:
            self.assertAnswer(200, HEALTHY)
        finally:
            self.tb.start_bus()

    def test_io_stall_reported(self):
        if not self.has_pressure:
            self.skipTest("this kernel has no %s" % common.PRESSURE)
        self.tb.write_file(PRESSURE_FIXTURE, STALLED_PRESSURE)
        try:
            self.assertAnswer(500, IO_STALL)
        finally:
            self.tb.write_file(PRESSURE_FIXTURE, CALM_PRESSURE)

    def test_open_file_limit_raised(self):
        # The system call filter must leave the daemon its raise of the soft
        # limit to the hard one.
        pid = unit_state(self.tb, "MainPID")["MainPID"]
        limits = self.tb.read_file("/proc/%s/limits" % pid).decode()
        fields = [line.split() for line in limits.splitlines() if line.startswith("Max open files")]
        self.assertEqual(len(fields), 1, limits)
        soft, hard = fields[0][3:5]
        started_with = self.tb.systemctl("show", "--value", "--property=DefaultLimitNOFILESoft")
        if started_with.stdout.decode().strip() == hard:
            self.skipTest("services start with the soft limit at the hard one already")
        self.assertEqual(soft, hard)

    def test_restarted_after_kill(self):
        # However the daemon ends: SIGTERM (kill, systemctl kill), which
        # Restart=on-failure would take as a clean end, or SIGKILL.
        for signal in ("TERM", "KILL"):
            with self.subTest(signal=signal):
                before = unit_state(self.tb, "MainPID", "NRestarts")
                self.assertNotEqual(before["MainPID"], "0")
                self.tb.run(["kill", "-" + signal, before["MainPID"]])

                def restarted():
                    now = unit_state(self.tb, "MainPID", "ActiveState", "NRestarts")
                    return (now["ActiveState"] == "active"
                            and now["MainPID"] not in ("0", before["MainPID"]) and now)

                after = wait_until("systemd to restart the daemon", restarted)
                self.assertEqual(int(after["NRestarts"]), int(before["NRestarts"]) + 1)
                self.tb.wait_port(common.PORT, timeout=WAIT_SECONDS)
                self.assertAnswer(200, HEALTHY)

    def test_restarted_while_port_taken(self):
        # The daemon fails when it cannot listen; systemd must go on starting
        # it until the port is free again.
        self.tb.systemctl("stop", UNIT)
        holder = self.tb.popen(["/usr/bin/python3", "-c", HOLD_PORT], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"listening\n")
            self.tb.systemctl("start", UNIT)
            first = int(unit_state(self.tb, "NRestarts")["NRestarts"])

            statuses = set()

            def restarted_often():
                now = unit_state(self.tb, "NRestarts", "ActiveState", "SubState", "ExecMainStatus")
                if now["ActiveState"] in ("failed", "inactive"):
                    raise AssertionError("systemd gave up on the daemon: %r" % now)
                # Waiting to start again: what the last start ended with.
                if now["SubState"] == "auto-restart":
                    statuses.add(now["ExecMainStatus"])
                return int(now["NRestarts"]) >= first + 6

            wait_until("six restarts on a taken port", restarted_often)
            # The starts failed, and said so.
            self.assertEqual(statuses, {"1"})
        finally:
            holder.kill()
            holder.communicate()
        wait_until("the daemon to listen again",
                   lambda: unit_state(self.tb, "ActiveState")["ActiveState"] == "active"
                   and not port_refuses(self.tb) and answer(self.tb) == (200, HEALTHY))


def copy_checkout(destination):
    """Copies the files git knows in the checkout, tracked or not yet added
    but not ignored, as a fresh clone with the working tree's changes would
    hold them. Symbolic links stay links."""
    listing = subprocess.run(["git", "-C", common.REPO, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], stdout=subprocess.PIPE, check=True).stdout
    for name in sorted(set(listing.decode().split("\0")) - {""}):
        source = os.path.join(common.REPO, name)
        if not os.path.lexists(source):
            continue  # deleted in the working tree, not yet in the index
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)


def package_build(source, env=None, *options):
    """dpkg-buildpackage of a binary-only package in source; what it makes goes
    to source's parent directory."""
    # The building user's own settings for dpkg-buildpackage stay out.
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("DEB_", "DPKG_", "DH_"))}
    environment.update(env or {})
    run_on_host(["dpkg-buildpackage", "-us", "-uc", "-b", *options], cwd=source,
                env=environment, timeout=1800)


def control_fields(deb, *names):
    fields = run_on_host(["dpkg-deb", "--field", deb, *names]).stdout.decode()
    if len(names) == 1:
        # Asked for one field, dpkg-deb prints its value alone.
        return {names[0]: fields.strip()}
    return dict(line.split(": ", 1) for line in fields.splitlines())


class BuiltPackage:
    """The package dpkg-buildpackage made from a copy of the checkout, once
    for every scenario of the run."""

    def __init__(self):
        self.scratch = host_scratch()
        try:
            self.source = os.path.join(self.scratch, "src")
            copy_checkout(self.source)
            # The copy becomes a repository of its own, its files staged, so
            # that git shows afterwards what the build left behind.
            run_on_host(["git", "init", "-q", self.source])
            run_on_host(["git", "-C", self.source, "add", "-A"])
            package_build(self.source)
            # Moved aside, so that a later build in the same tree cannot
            # overwrite what the scenarios install.
            self.packages = os.path.join(self.scratch, "packages")
            os.mkdir(self.packages)
            for name in os.listdir(self.scratch):
                if name.endswith((".deb", ".changes", ".buildinfo")):
                    os.rename(os.path.join(self.scratch, name), os.path.join(self.packages, name))
            made = sorted(os.listdir(self.packages))
            debs = [name for name in made if name.startswith(PACKAGE + "_") and name.endswith(".deb")]
            changes = [name for name in made if name.endswith(".changes")]
            if len(debs) != 1 or len(changes) != 1:
                raise AssertionError("dpkg-buildpackage made %r" % made)
            self.deb = os.path.join(self.packages, debs[0])
            self.changes = os.path.join(self.packages, changes[0])
        except BaseException:
            self.remove()
            raise

    def remove(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


_built = None


def built_package():
    global _built
    if _built is None:
        _built = BuiltPackage()
    return _built


def tearDownModule():
    if _built is not None:
        _built.remove()


class DebianPackageTest(unittest.TestCase):
    """The package, installed with dpkg in a bed where nothing of it was
    installed before, and the tree it was built in."""

    @classmethod
    def setUpClass(cls):
        built = built_package()
        cls.scratch, cls.source = built.scratch, built.source
        cls.deb, cls.changes = built.deb, built.changes
        cls.tb = testbed.Testbed(share=[built.packages])
        try:
            cls.tb.start()
            # Container images carry a policy-rc.d that forbids starting
            # services during package installation; a real host has none.
            cls.tb.remove("/usr/sbin/policy-rc.d")
        except BaseException:
            cls.tb.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tb.stop()

    def tearDown(self):
        self.tb.run(["dpkg", "--purge", PACKAGE], check=False)

    def dpkg(self, *args, offline=False):
        command = ["dpkg", *args]
        if offline:
            # A private mount namespace without /run/systemd looks like a
            # chroot or an image being built: no systemd runs there.
            command = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                       'mount -t tmpfs none /run/systemd && exec "$@"', "sh", *command]
        self.tb.run(command, timeout=120)

    def assertNothingLeftRunning(self):
        self.assertNotEqual(unit_state(self.tb, "ActiveState")["ActiveState"], "active")
        self.assertEqual(daemon_processes(self.tb), [])
        self.assertTrue(port_refuses(self.tb))

    def assertServiceAnswers(self):
        self.assertEqual(self.tb.systemctl("is-enabled", UNIT).stdout.strip(), b"enabled")
        self.tb.wait_active_state(UNIT, "active", timeout=WAIT_SECONDS)
        self.tb.wait_port(common.PORT, timeout=WAIT_SECONDS)
        self.assertEqual(answer(self.tb), (200, NOT_PROVISIONED))

    def assertLintianClean(self, *paths):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed: the package's lintian check is not run")
        # The pedantic and informational tags too, as the release check asks
        # for them; the ones the package keeps are overridden, with the
        # reason, in debian/.
        result = subprocess.run(["lintian", "--pedantic", "--display-info", *paths],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=600)
        report = result.stdout.decode(errors="replace")
        complaints = [line for line in report.splitlines() if re.match(r"[EWIP]: ", line)]
        accepted = lintian_accepted()
        complaints = [line for line in complaints
                      if not re.match(r"[IP]: [^:]+: (%s)( |$)" % "|".join(map(re.escape, accepted)),
                                      line) or not accepted]
        self.assertEqual(complaints, [], report)

    def test_lintian_clean(self):
        self.assertLintianClean(self.changes, self.deb)

    def test_lintian_clean_source(self):
        # debian/control's own fields (Standards-Version, Build-Depends) are
        # only looked at in a source package, which a binary-only build does
        # not make: one is made here from a fresh copy and its upstream part.
        work = tempfile.mkdtemp(dir=self.scratch)
        version = run_on_host(["dpkg-parsechangelog", "-S", "Version"],
                              cwd=self.source).stdout.decode().strip()
        upstream = version.rsplit("-", 1)[0]
        tree = "%s-%s" % (PACKAGE, upstream)
        copy_checkout(os.path.join(work, tree))
        run_on_host(["tar", "-C", work, "--exclude", tree + "/debian", "-cJf",
                     os.path.join(work, "%s_%s.orig.tar.xz" % (PACKAGE, upstream)), tree])
        run_on_host(["dpkg-source", "-b", tree], cwd=work)
        self.assertLintianClean(os.path.join(work, "%s_%s.dsc" % (PACKAGE, version)))

    def test_build_leaves_tree_clean(self):
        # Everything the build made in the tree is ignored by git, and no file
        # of the tree was changed.
        git = ["git", "-C", self.source]
        untracked = run_on_host(git + ["ls-files", "--others", "--exclude-standard"]).stdout
        self.assertEqual(untracked.decode(), "")
        self.assertEqual(run_on_host(git + ["diff", "--stat"]).stdout.decode(), "")
        ignored = run_on_host(git + ["ls-files", "--others", "--ignored", "--exclude-standard",
                                     "--directory"]).stdout.decode().split()
        self.assertIn("debian/%s/" % PACKAGE, ignored)

    def test_package_metadata_and_contents(self):
        control = control_fields(self.deb, "Package", "Maintainer", "Depends")
        self.assertEqual(control["Package"], PACKAGE)
        self.assertEqual(control["Maintainer"], DEFAULT_MAINTAINER)
        # Computed from the binary's shared libraries, not written by hand:
        # libstdc++ is linked in, so it is not among them.
        for library in ("libc6", "libdbus-1-3"):
            self.assertRegex(control["Depends"], r"(^|, )%s( \(|,|$)" % re.escape(library))
        self.assertNotIn("libstdc++", control["Depends"])

        listing = run_on_host(["dpkg-deb", "--contents", self.deb]).stdout.decode()
        paths = {line.split()[-1] for line in listing.splitlines()}
        self.assertIn("." + INSTALLED_BINARY, paths)
        self.assertIn("./usr/share/man/man8/tessaryn-health.8.gz", paths)
        self.assertIn("./usr/share/doc/tessaryn-health/copyright", paths)
        units = [p for p in paths if p.endswith("/systemd/system/" + UNIT)]
        self.assertEqual(len(units), 1, sorted(paths))

        # The monitoring configuration ships as the tree holds it, every file
        # of monitoring/ but the Nagios plugin, below the package's examples;
        # the plugin, executable, where Nagios and Icinga look for plugins.
        monitoring = os.path.join(common.REPO, "monitoring")
        shipped = sorted(os.path.relpath(os.path.join(folder, name), monitoring)
                         for folder, _, names in os.walk(monitoring) for name in names
                         if os.path.relpath(folder, monitoring) != "plugins")
        self.assertIn("prometheus.yml", shipped)
        plugin = "./usr/lib/nagios/plugins/check_tessaryn_health"
        self.assertRegex(listing, r"(?m)^-rwxr-xr-x .* %s$" % re.escape(plugin))
        text = run_on_host("dpkg-deb --fsys-tarfile %s | tar -xOf - %s" % (self.deb, plugin),
                           shell=True).stdout
        with open(os.path.join(monitoring, "plugins", "check_tessaryn_health"), "rb") as f:
            self.assertEqual(text, f.read())
        for name in shipped:
            with self.subTest(example=name):
                member = "./usr/share/doc/%s/examples/%s" % (PACKAGE, name)
                self.assertIn(member, paths)
                text = run_on_host("dpkg-deb --fsys-tarfile %s | tar -xOf - %s" % (self.deb, member),
                                   shell=True).stdout
                with open(os.path.join(monitoring, name), "rb") as f:
                    self.assertEqual(text, f.read())

        # The unit ships as the tree holds it.
        unit_text = run_on_host("dpkg-deb --fsys-tarfile %s | tar -xOf - %s" % (self.deb, units[0]),
                                shell=True).stdout
        with open(os.path.join(common.REPO, "packaging", UNIT), "rb") as f:
            self.assertEqual(unit_text, f.read())

        # The compiler and the linker saw the hardening flags that
        # dpkg-buildflags hands out.
        (build_dir,) = glob.glob(os.path.join(self.source, "obj-*"))
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            commands = f.read()
        for flag in ("-fstack-protector-strong", "-D_FORTIFY_SOURCE="):
            self.assertIn(flag, commands)
        binary = os.path.join(build_dir, "tessaryn-health")
        self.assertIn("GNU_RELRO", run_on_host(["readelf", "-lW", binary]).stdout.decode())
        self.assertRegex(run_on_host(["readelf", "-dW", binary]).stdout.decode(),
                         r"\(FLAGS(_1)?\)\s+Flags:.*\bNOW\b")

        # The maintainer scripts are debhelper's, for the unit.
        info = run_on_host(["dpkg-deb", "--info", self.deb]).stdout.decode()
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, r"\n\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s" % script)
        postinst = run_on_host("dpkg-deb --ctrl-tarfile %s | tar -xOf - ./postinst" % self.deb,
                               shell=True).stdout.decode()
        self.assertIn("deb-systemd-helper", postinst)
        self.assertIn(UNIT, postinst)

    def test_maintainer_set_at_build_time(self):
        # Rebuilt in the same tree without cleaning it: only the packaging
        # steps run again.
        other = "Fleet operations <ops@example.net>"
        package_build(self.source, {"TESSARYN_MAINTAINER": other}, "-nc")
        rebuilt = os.path.join(self.scratch, os.path.basename(self.deb))
        self.assertEqual(control_fields(rebuilt, "Maintainer")["Maintainer"], other)

    def test_life_cycle(self):
        self.dpkg("--install", self.deb)
        self.assertServiceAnswers()
        self.assertIn(b"/usr/share/man/man8/tessaryn-health.8",
                      self.tb.run(["man", "-w", "tessaryn-health"]).stdout)

        # Installing over itself is an upgrade: the daemon is restarted.
        first = unit_state(self.tb, "MainPID")["MainPID"]
        self.dpkg("--install", self.deb)
        self.assertNotEqual(unit_state(self.tb, "MainPID")["MainPID"], first)
        self.assertServiceAnswers()

        self.dpkg("--remove", PACKAGE)
        self.assertNothingLeftRunning()
        self.assertNotEqual(self.tb.run(["test", "-e", INSTALLED_BINARY], check=False).returncode, 0,
                            "%s is still there" % INSTALLED_BINARY)

        # What removal left to keep the service from starting is lifted again.
        self.dpkg("--install", self.deb)
        self.assertServiceAnswers()

        self.dpkg("--purge", PACKAGE)
        self.assertNothingLeftRunning()
        leftovers = self.tb.run(["find", "/etc/systemd", "/var/lib/systemd", "-name", UNIT + "*"])
        self.assertEqual(leftovers.stdout, b"")

    def test_policy_refuses(self):
        # An image whose policy-rc.d refuses every action: dpkg neither starts
        # the service on installation nor stops it on removal.
        self.tb.write_file("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", mode=0o755)
        try:
            self.dpkg("--install", self.deb)
            self.assertEqual(self.tb.systemctl("is-enabled", UNIT).stdout.strip(), b"enabled")
            self.assertNothingLeftRunning()
            self.tb.systemctl("start", UNIT)
            self.tb.wait_port(common.PORT, timeout=WAIT_SECONDS)
            running = daemon_processes(self.tb)
            self.dpkg("--remove", PACKAGE)
            self.assertEqual(daemon_processes(self.tb), running)
        finally:
            self.tb.remove("/usr/sbin/policy-rc.d")
            self.tb.systemctl("stop", UNIT, check=False)
        self.assertNothingLeftRunning()

    def test_install_without_running_systemd(self):
        self.dpkg("--install", self.deb, offline=True)
        self.tb.systemctl("daemon-reload")
        # Enabled for the next boot, and not started.
        self.assertEqual(self.tb.systemctl("is-enabled", UNIT).stdout.strip(), b"enabled")
        self.assertNothingLeftRunning()

        self.dpkg("--purge", PACKAGE, offline=True)
        self.tb.systemctl("daemon-reload")
        self.assertEqual(self.tb.run(["find", "/etc/systemd", "-name", UNIT + "*"]).stdout, b"")


# The release directory of debian/watch, which a site replaces with its own.
WATCH_TEMPLATE_URL = "https://releases.example.org/tessaryn-health/"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class WatchFileTest(unittest.TestCase):
    """debian/watch pointed at release directories served on loopback, as a
    site points it at its own, and read by uscan."""

    # The files of a release directory, the version debian/changelog would
    # hold, and what uscan must find (its version and file): the newest by
    # version, not by name; any of the archive kinds; never a signature or
    # another program's tarball.
    CASES = [
        ("only the packaged release", ["tessaryn-health-0.1.0.tar.xz"], "0.1.0",
         ("0.1.0", "tessaryn-health-0.1.0.tar.xz"), "up to date"),
        ("a later release by version order",
         ["tessaryn-health-0.1.0.tar.xz", "tessaryn-health-0.2.0.tar.xz",
          "tessaryn-health-0.10.0.tar.xz", "other-tool-9.9.9.tar.xz"], "0.1.0",
         ("0.10.0", "tessaryn-health-0.10.0.tar.xz"), "newer package available"),
        ("other archive kinds", ["tessaryn-health-0.2.0.tar.gz", "tessaryn-health-0.3.0.tar.bz2"],
         "0.1.0", ("0.3.0", "tessaryn-health-0.3.0.tar.bz2"), "newer package available"),
        ("a signature is no release",
         ["tessaryn-health-0.3.0.tar.xz", "tessaryn-health-0.4.0.tar.xz.asc"], "0.3.0",
         ("0.3.0", "tessaryn-health-0.3.0.tar.xz"), "up to date"),
    ]

    @classmethod
    def setUpClass(cls):
        if shutil.which("uscan") is None:
            raise unittest.SkipTest("uscan is not installed (Debian: devscripts): debian/watch is not read")
        cls.site = tempfile.mkdtemp(prefix="tessaryn-watch.")
        for number, (_, files, _, _, _) in enumerate(cls.CASES):
            os.mkdir(os.path.join(cls.site, str(number)))
            for name in files:
                with open(os.path.join(cls.site, str(number), name), "wb") as f:
                    f.write(b"release\n")
        handler = functools.partial(QuietHandler, directory=cls.site)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.serving = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.serving.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.serving.join()
        cls.server.server_close()
        shutil.rmtree(cls.site, ignore_errors=True)

    def watch_for(self, url):
        with open(os.path.join(common.REPO, "debian", "watch")) as f:
            template = f.read()
        # The template's one release directory, on a line of its own.
        self.assertEqual(re.findall(r"^%s " % re.escape(WATCH_TEMPLATE_URL), template, re.M),
                         [WATCH_TEMPLATE_URL + " "])
        path = os.path.join(self.site, "watch")
        with open(path, "w") as f:
            f.write(template.replace(WATCH_TEMPLATE_URL, url))
        return path

    def test_uscan_finds_the_newest_release(self):
        port = self.server.server_address[1]
        for number, (what, _, packaged, (newest, newest_file), status) in enumerate(self.CASES):
            with self.subTest(what):
                directory = "http://127.0.0.1:%d/%d/" % (port, number)
                watch = self.watch_for(directory)
                result = subprocess.run(
                    ["uscan", "--no-conf", "--report", "--dehs", "--watchfile", watch,
                     "--package", PACKAGE, "--upstream-version", packaged],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=120)
                report = result.stdout.decode() + result.stderr.decode()
                dehs = ElementTree.fromstring(result.stdout)
                self.assertIsNone(dehs.find("errors"), report)
                self.assertIsNone(dehs.find("warnings"), report)
                self.assertNotRegex(result.stderr.decode(), r"uscan (warn|die)", report)
                self.assertEqual(dehs.findtext("upstream-version"), newest, report)
                self.assertEqual(dehs.findtext("status"), status, report)
                self.assertEqual(dehs.findtext("upstream-url"), directory + newest_file, report)


class BuildTestsTest(unittest.TestCase):
    """What debian/rules configures and runs for the tests, as make would
    run it, with the build options, profiles and host type that
    dpkg-buildpackage passes."""

    CASES = [
        ("default", {}, "ON", "1"),
        ("parallel", {"DEB_BUILD_OPTIONS": "parallel=4"}, "ON", "4"),
        ("nocheck option", {"DEB_BUILD_OPTIONS": "nocheck parallel=4"}, "OFF", None),
        ("nocheck profile", {"DEB_BUILD_PROFILES": "nocheck"}, "OFF", None),
        ("cross build", {"DEB_HOST_GNU_TYPE": "aarch64-linux-gnu"}, "OFF", None),
    ]

    def test_unit_label_runs_unless_nocheck(self):
        base = {k: v for k, v in os.environ.items() if not k.startswith(("DEB_", "DPKG_", "DH_"))}
        for what, env, testing, jobs in self.CASES:
            with self.subTest(what):
                commands = run_on_host(
                    ["make", "-s", "-n", "-f", "debian/rules", "override_dh_auto_configure",
                     "override_dh_auto_test"], cwd=common.REPO, env={**base, **env}).stdout.decode()
                self.assertIn("-DBUILD_TESTING=%s " % testing, commands)
                ctest = [line for line in commands.replace("\\\n", " ").splitlines()
                         if line.lstrip().startswith("ctest ")]
                if jobs is None:
                    self.assertEqual(ctest, [], commands)
                else:
                    self.assertEqual(len(ctest), 1, commands)
                    self.assertRegex(ctest[0], r"--parallel %s .*-L '\^unit\$'" % jobs)


if __name__ == "__main__":
    testbed.skip_unless_possible()
    unittest.main()
