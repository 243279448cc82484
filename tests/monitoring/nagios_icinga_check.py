"""Loads the shipped Nagios and Icinga 2 definitions into Debian 12's Nagios
4 and Icinga 2 and runs the plugin through each of them against stand-in
servers on loopback. Not part of ctest: CI has neither program. It runs the
programs inside a Debian 12 root of one's own, made for instance with

    mmdebstrap --variant=apt \\
        --include=nagios4-core,icinga2-bin,icinga2-common,monitoring-plugins-basic,curl \\
        bookworm /tmp/nagroot

and, as root, from the repository root:

    scripts/kit-python tests/monitoring/nagios_icinga_check.py /tmp/nagroot

It leaves the root as it found it but for a folder under its /tmp, which it
removes at the end (kept with --keep). Each step prints what the program
said; the exit status is 1 when a program refused a file or a check ended
in another state or status line than the plugin's own tests expect.

The steps:
  1. nagios4 -v: a minimal main configuration (Debian's templates.cfg, a
     time period, a contact, a host) with the shipped file as a cfg_file.
  2. nagios4 -v: Debian's own nagios.cfg with the shipped file in conf.d,
     as the README says to install it.
  3. icinga2 daemon -C: a minimal configuration (the ITL and its plugin
     commands, a host) including the shipped file, and the README's
     "http" service.
  4. icinga2 daemon -C: Debian's own icinga2.conf with the shipped file in
     conf.d.
  5. icinga2 object list: the services the apply rules made.
  6. Nagios 4 and Icinga 2 run, each with one host per answer on a loopback
     address of its own at port 9199, until every service has been checked:
     each service's state and status line.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from answers import KINDS
from test_blackbox_modules import StandIn
from test_plugin import EXPECTED
from testkit.common import REPO

NAGIOS_FILE = os.path.join(REPO, "monitoring", "nagios", "tessaryn-health.cfg")
ICINGA_FILE = os.path.join(REPO, "monitoring", "icinga2", "tessaryn-health.conf")
PLUGIN = os.path.join(REPO, "monitoring", "plugins", "check_tessaryn_health")
README = os.path.join(REPO, "README.md")
PORT = 9199
# Hosts: (name, the answer its stand-in gives, not yet handed out). The
# last is no answer at all: nothing listens on its address.
HOSTS = [
    ("healthy", "healthy", False),
    ("not-provisioned", "not_provisioned", False),
    ("not-handed-out", "not_provisioned", True),
    ("findings", "unit_down_and_pool_read_only", False),
    ("check-failed", "check_failed", False),
    ("foreign", "foreign_200", False),
    ("not-found", "not_found", False),
    ("no-answer", "no_answer", False),
]
STATES = ["OK", "WARNING", "CRITICAL", "UNKNOWN"]
# A safety net against a program that never checks, not a measure.
RUN_SECONDS = 120

TIMEPERIOD = """define timeperiod {
    timeperiod_name 24x7
    alias           always
%s}
""" % "".join("    %-15s 00:00-24:00\n" % day for day in
              ("sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"))

NAGIOS_OBJECTS = TIMEPERIOD + """
define contact {
    use             generic-contact
    contact_name    root
    email           root@localhost
}

define contactgroup {
    contactgroup_name   admins
    alias               admins
    members             root
}

define command {
    command_name    notify-service-by-email
    command_line    /bin/true
}

define command {
    command_name    notify-host-by-email
    command_line    /bin/true
}

define command {
    command_name    check-host-alive
    command_line    /bin/true
}
"""

NAGIOS_HOST = """
define host {
    use             generic-host
    host_name       %s
    address         %s
    hostgroups      tessaryn-health
    check_period    24x7
    contact_groups  admins
    max_check_attempts      1
    notification_interval   0
    notification_period     24x7
}
"""

# The check_http command on the same hosts, beside the shipped service.
NAGIOS_HTTP_SERVICE = """
define service {
    use                     generic-service
    hostgroup_name          tessaryn-health
    service_description     tessaryn-health-http
    check_command           check_tessaryn_health_http
}
"""

ICINGA_HOST = """
object Host "%s" {
  check_command = "dummy"
  address = "%s"
  vars.tessaryn = true
%s}
"""


class Root:
    """The Debian root and a folder of this run under its /tmp."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.work = tempfile.mkdtemp(prefix="tessaryn-check.", dir=os.path.join(self.path, "tmp"))
        os.chmod(self.work, 0o755)
        self.inside = "/tmp/" + os.path.basename(self.work)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return self.inside + "/" + name

    def copy(self, source, name, mode=0o644):
        with open(source) as f:
            return self.write(name, f.read(), mode)

    def command(self, *args):
        """args run in the root, in a mount and PID namespace of their own
        with its own /proc (Icinga 2 reads /proc/self/fd)."""
        return ["unshare", "--mount", "--pid", "--fork", "--kill-child=SIGTERM",
                "--mount-proc=" + os.path.join(self.path, "proc"), "chroot", self.path, *args]

    def icinga2(self, *args):
        """icinga2 with its state, cache, log, spool and PID file in a
        folder of this run, not in the root's /var and /run."""
        where = self.var("icinga2")
        for name in ("data", "cache", "log", "spool", "icinga2"):
            self.var("icinga2/" + name)
        return ["icinga2", *args, "-DInitRunDir=" + where] + [
            "-D%s=%s/%s" % (constant, where, name) for constant, name in (
                ("DataDir", "data"), ("CacheDir", "cache"), ("LogDir", "log"),
                ("SpoolDir", "spool"))]

    def run(self, *args):
        done = subprocess.run(self.command(*args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout + done.stderr

    def var(self, name):
        """A folder the programs, which run as nagios, write to."""
        path = self.inside + "/" + name
        os.makedirs(self.path + path, exist_ok=True)
        self.run("chown", "-R", "nagios:nagios", path)
        return path

    def read(self, inside_path):
        try:
            with open(self.path + inside_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def address(index):
    return "127.77.0.%d" % (index + 1)


def readme_icinga_http_service():
    """The README's Icinga 2 service with the ITL's "http" command."""
    with open(README) as f:
        text = f.read()
    found = re.search(r'```\n(apply Service "tessaryn-health-http" \{\n.*?\n\}\n)```', text, re.S)
    if not found:
        raise SystemExit("README.md: no Icinga 2 service with the \"http\" command")
    return found.group(1)


def plugins(root):
    """The shipped plugin and Debian's check_http in one plugin folder,
    $USER1$ for Nagios and PluginDir for Icinga 2."""
    folder = root.copy(PLUGIN, "plugins/check_tessaryn_health", 0o755).rsplit("/", 1)[0]
    os.symlink("/usr/lib/nagios/plugins/check_http",
               os.path.join(root.work, "plugins", "check_http"))
    return folder


def nagios_main(root, objects, var, extra=""):
    shipped = root.copy(NAGIOS_FILE, "nagios/tessaryn-health.cfg")
    lines = ["cfg_file=/etc/nagios4/objects/templates.cfg"]
    lines += ["cfg_file=" + root.write("nagios/%s.cfg" % name, text) for name, text in objects]
    lines += [
        "cfg_file=" + shipped,
        "resource_file=" + root.write("nagios/resource.cfg", "$USER1$=%s\n" % root.plugins),
        "nagios_user=nagios",
        "nagios_group=nagios",
        "illegal_macro_output_chars=`~$&|'\"<>",
        "check_external_commands=0",
        "retain_state_information=0",
    ]
    lines += ["%s=%s/%s" % (key, var, name) for key, name in (
        ("log_file", "nagios.log"), ("status_file", "status.dat"), ("lock_file", "nagios.lock"),
        ("temp_file", "nagios.tmp"), ("object_cache_file", "objects.cache"),
        ("precached_object_file", "objects.precache"), ("query_socket", "nagios.qh"),
        ("state_retention_file", "retention.dat"))]
    lines.append("check_result_path=" + var)
    return root.write("nagios/nagios.cfg", "\n".join(lines) + "\n" + extra)


def step(title, code, said):
    print("==== %s: exit status %d" % (title, code))
    print(said.rstrip())
    print()


def nagios_verified(code, said):
    return code == 0 and "Total Warnings: 0" in said and "Total Errors:   0" in said


def icinga_verified(code, said, warnings_allowed=()):
    warnings = [line for line in said.splitlines()
                if "warning/" in line and not any(w in line for w in warnings_allowed)]
    return code == 0 and not warnings and "critical/" not in said


def verify_nagios(root):
    var = root.var("nagios-verify")
    objects = NAGIOS_OBJECTS + NAGIOS_HOST % ("storage7", "127.0.0.1")
    main = nagios_main(root, [("objects", objects)], var)
    code, said = root.run("nagios4", "-v", main)
    step("nagios4 -v, a minimal configuration with the shipped file", code, said)
    ok = nagios_verified(code, said)

    # Debian's nagios.cfg as it is, the shipped file in its conf.d (a copy
    # of the folder, so that the root's own stays as it is).
    conf_d = root.inside + "/debian-nagios/conf.d"
    shutil.copytree(root.path + "/etc/nagios4/conf.d", root.path + conf_d)
    shutil.copy(NAGIOS_FILE, root.path + conf_d)
    with open(root.path + "/etc/nagios4/nagios.cfg") as f:
        debian = f.read().replace("cfg_dir=/etc/nagios4/conf.d", "cfg_dir=" + conf_d)
    main = root.write("debian-nagios/nagios.cfg", debian)
    code, said = root.run("nagios4", "-v", main)
    step("nagios4 -v, Debian's nagios.cfg with the shipped file in conf.d", code, said)
    return nagios_verified(code, said) and ok


def icinga_main(root, name, hosts, extra=""):
    shipped = root.copy(ICINGA_FILE, name + "/tessaryn-health.conf")
    text = ("include <itl>\ninclude <plugins>\n\nconst PluginDir = \"%s\"\n" % root.plugins
            + hosts + "\n" + readme_icinga_http_service() + extra
            + "\ninclude \"%s\"\n" % shipped)
    return root.write(name + "/icinga2.conf", text)


def verify_icinga(root):
    main = icinga_main(root, "icinga-verify", ICINGA_HOST % ("storage7", "127.0.0.1", ""))
    code, said = root.run(*root.icinga2("daemon", "-C", "-c", main))
    step("icinga2 daemon -C, a minimal configuration with the shipped file", code, said)
    ok = icinga_verified(code, said)

    code, listed = root.run(*root.icinga2("object", "list", "--type", "Service"))
    # The objects' names, their commands and their custom variables.
    step("icinga2 object list --type Service", code, "\n".join(
        line for line in listed.splitlines()
        if line.startswith("Object ")
        or re.match(r"  \* (check_command|vars)|    \* (?!first_|last_|path )", line)))
    ok = ok and code == 0 and "Object 'storage7!tessaryn-health' of type 'Service'" in listed

    # Debian's /etc/icinga2 as it is, the shipped file in its conf.d.
    etc = root.inside + "/debian-icinga2"
    shutil.copytree(root.path + "/etc/icinga2", root.path + etc, symlinks=True)
    shutil.copy(ICINGA_FILE, root.path + etc + "/conf.d")
    root.var("debian-icinga2")
    code, said = root.run(*root.icinga2("daemon", "-C", "-c", etc + "/icinga2.conf"))
    step("icinga2 daemon -C, Debian's icinga2.conf with the shipped file in conf.d", code, said)
    # Debian's configuration has no host with vars.tessaryn yet.
    return icinga_verified(code, said, ["Apply rule 'tessaryn-health' "]) and ok


class FixedAnswer(StandIn):
    """The stand-in's answer of its server's kind, whatever the path."""

    def do_GET(self):
        self.path = "/" + self.server.kind
        StandIn.do_GET(self)


def start_stand_ins():
    servers = []
    for index, (_, kind, _) in enumerate(HOSTS):
        if kind == "no_answer":
            continue
        server = http.server.ThreadingHTTPServer((address(index), PORT), FixedAnswer)
        server.daemon_threads = True
        server.kind = kind
        server.release = threading.Event()
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    return servers


def expected(kind, not_handed_out, command):
    """(state, status line or its start ending in " ...")."""
    if command == "http":
        return ("OK", "HTTP OK ...") if kind == "healthy" else ("CRITICAL", "...")
    state, text = EXPECTED[kind]
    if not_handed_out and kind == "not_provisioned":
        state = 1
    return STATES[state], "TESSARYN-HEALTH %s - %s" % (STATES[state], text)


def matches(text, pattern):
    if pattern == "...":
        return True
    if pattern.endswith(" ..."):
        return text.startswith(pattern[:-4])
    return text == pattern


def judge(program, results):
    """results: {(host, service): (state, status line)}; prints each, returns
    whether all are as expected."""
    ok = True
    for host, kind, not_handed_out in HOSTS:
        for service, command in (("tessaryn-health", "plugin"), ("tessaryn-health-http", "http")):
            got = results.get((host, service))
            # The Nagios command has no -n: a site gives hosts not yet handed
            # out a service of their own; here the host is one handed out.
            want = expected(kind, not_handed_out and program != "Nagios", command)
            good = got is not None and got[0] == want[0] and matches(got[1], want[1])
            ok = ok and good
            print("%-4s %s %s!%s: %s" % ("ok" if good else "BAD", program, host, service,
                                         "%s %s" % got if got else "never checked"))
    print()
    return ok


def run_until_checked(root, args, results_of, title):
    """Runs a program in the root until results_of() has every service."""
    logs = tempfile.TemporaryFile()
    program = subprocess.Popen(root.command(*args), stdin=subprocess.DEVNULL, stdout=logs,
                               stderr=subprocess.STDOUT)
    start = time.monotonic()
    deadline = start + RUN_SECONDS
    results = {}
    try:
        while time.monotonic() < deadline and program.poll() is None:
            results = results_of()
            if len(results) == 2 * len(HOSTS):
                break
            time.sleep(1)
    finally:
        print("%s: %d of %d services checked in %.0f s" % (title, len(results), 2 * len(HOSTS),
                                                          time.monotonic() - start))
        if program.poll() is None:
            # unshare ignores SIGTERM: the program it started (its one
            # child, the first process of the PID namespace) is asked to
            # stop, and unshare ends with it. Killing that first process
            # ends every process of the namespace.
            with open("/proc/%d/task/%d/children" % (program.pid, program.pid)) as f:
                children = [int(child) for child in f.read().split()]
            for child in children:
                os.kill(child, signal.SIGTERM)
            try:
                program.wait(30)
            except subprocess.TimeoutExpired:
                for child in children:
                    os.kill(child, signal.SIGKILL)
                program.wait()
    if len(results) < 2 * len(HOSTS):
        logs.seek(0)
        step(title + " (not every service checked)", program.returncode,
             logs.read().decode(errors="replace")[-4000:])
    return results


def nagios_status(text):
    results = {}
    for block in re.findall(r"servicestatus \{\n(.*?)\n\t\}", text, re.S):
        fields = dict(line.strip().split("=", 1) for line in block.splitlines() if "=" in line)
        if fields.get("has_been_checked") == "1":
            results[(fields["host_name"], fields["service_description"])] = (
                STATES[int(fields["current_state"])], fields["plugin_output"])
    return results


def run_nagios(root):
    var = root.var("nagios-run")
    hosts = "".join(NAGIOS_HOST % (host, address(index))
                    for index, (host, _, _) in enumerate(HOSTS))
    # Seconds for minutes, every check spread over two seconds.
    extra = "interval_length=1\nmax_service_check_spread=2\nmax_host_check_spread=2\n" \
            "status_update_interval=1\ncheck_result_reaper_frequency=1\n"
    main = nagios_main(root, [("objects", NAGIOS_OBJECTS + hosts + NAGIOS_HTTP_SERVICE)], var,
                       extra)
    results = run_until_checked(root, ["nagios4", main],
                                lambda: nagios_status(root.read(var + "/status.dat")), "nagios4")
    return judge("Nagios", results)


ICINGA_RUN = """
object CheckerComponent "checker" { }

object PerfdataWriter "results" {
  service_temp_path = "%(var)s/service-results"
  host_temp_path = "%(var)s/host-results"
  service_perfdata_path = "%(var)s/service-results.done"
  host_perfdata_path = "%(var)s/host-results.done"
  service_format_template = "$host.name$\\t$service.name$\\t$service.state$\\t$service.output$"
  rotation_interval = 1s
}
"""


def icinga_results(root, var):
    results = {}
    folder = root.path + var
    for name in sorted(os.listdir(folder)):
        if name.startswith("service-results.done"):
            with open(os.path.join(folder, name)) as f:
                for line in f:
                    # check_http's further lines of output stand alone.
                    fields = line.rstrip("\n").split("\t", 3)
                    if len(fields) == 4:
                        results[(fields[0], fields[1])] = (fields[2], fields[3])
    return results


def run_icinga(root):
    var = root.var("icinga-run")
    hosts = "".join(ICINGA_HOST % (host, address(index),
                                   "  vars.tessaryn_not_handed_out = true\n" if later else "")
                    for index, (host, _, later) in enumerate(HOSTS))
    main = icinga_main(root, "icinga-run", hosts, ICINGA_RUN % {"var": var})
    results = run_until_checked(root, root.icinga2("daemon", "-c", main),
                                lambda: icinga_results(root, var), "icinga2 daemon")
    return judge("Icinga 2", results)


def versions(root):
    for args in (["nagios4", "-V"], ["icinga2", "--version"],
                 ["dpkg-query", "-W", "nagios4-core", "icinga2-bin", "icinga2-common",
                  "monitoring-plugins-basic", "curl"]):
        code, said = root.run(*args)
        lines = [line for line in said.splitlines() if line.strip()]
        print("\n".join(lines[:1] if args[0] != "dpkg-query" else lines))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", help="a Debian 12 root with Nagios 4, Icinga 2 and curl")
    parser.add_argument("--keep", action="store_true", help="keep the folder under ROOT/tmp")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run as root: chroot")
    assert set(kind for _, kind, _ in HOSTS) <= set(KINDS) | {"no_answer"}
    root = Root(options.root)
    root.plugins = plugins(root)
    servers = []
    try:
        versions(root)
        ok = verify_nagios(root)
        ok = verify_icinga(root) and ok
        servers = start_stand_ins()
        ok = run_nagios(root) and ok
        ok = run_icinga(root) and ok
    finally:
        for server in servers:
            server.release.set()
            server.shutdown()
            server.server_close()
        if options.keep:
            print("kept", root.work)
        else:
            shutil.rmtree(root.work)
    print("all as expected" if ok else "NOT as expected")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
