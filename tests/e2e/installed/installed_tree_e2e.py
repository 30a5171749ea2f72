#!/usr/bin/python3
"""The installed tree as a normal user meets it: `cmake --install` into a
temporary prefix, then, as the user nobody with a home folder of the test's
own and <prefix>/bin on PATH, qzctl from another folder installs an instance
(a relative path), starts it, a page is fetched, the mail server is started
and a message is delivered to a user of the instance, both are stopped and
the instance is removed (by its relative path). Throughout, the source
folder stays the per-user folder, the servers' files appear there, and not
one file of the installed tree changes.

usage: installed_tree_e2e.py BUILD_DIR SCENARIO
  plain       the mail server on ZELKOMAIL_PORT; the program files as built
  privileged  the launcher and zelkomail given cap_net_bind_service, as the
              package's postinst does: an instance on port 80 and the mail
              server on port 25 (a network namespace of its own), which also
              shows that the launcher, in secure-execution mode, still finds
              libzelkoweb.so
  refused     without that capability: qzctl start zelkomail on port 25 prints
              the server's reason, exits 1 and leaves nothing running

Needs root (to become nobody) and the isolation harness.
"""
import glob
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile

from zelko_e2e import check, free_port, http_get, port_open, proc_stat, timed_send, wait_for

SKIP = 77
SOURCE_VALUE = "registry/HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/cab/source"
MESSAGE = b"From: alice@sender.test\r\nSubject: installed\r\n\r\nHello from the installed tree.\r\n"


def snapshot(tree):
    """Every entry of a folder with what a write would change."""
    entries = {}
    for folder, folders, files in os.walk(tree):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            link = os.readlink(path) if os.path.islink(path) else None
            entries[os.path.relpath(path, tree)] = (info.st_mode, info.st_size, info.st_mtime_ns, link)
    return entries


class InstalledTree:
    def __init__(self, build):
        self.root = tempfile.mkdtemp(prefix="zelko-installed.")
        os.chmod(self.root, 0o755)
        self.prefix = os.path.join(self.root, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", self.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        self.lib = os.path.join(self.prefix, "lib", "zelko")
        self.user = pwd.getpwnam("nobody")
        self.home = os.path.join(self.root, "home")
        self.elsewhere = os.path.join(self.home, "elsewhere")
        os.makedirs(self.elsewhere)
        for folder in (self.home, self.elsewhere):
            os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        self.per_user = os.path.join(self.home, ".local", "share", "zelko")
        self.before = None

    def freeze(self):
        self.before = snapshot(self.prefix)

    def env(self, extra=None):
        env = {"HOME": self.home, "PATH": os.path.join(self.prefix, "bin") + ":/usr/bin:/bin",
               "LANG": "C.UTF-8", "ZELKOWEB_STOP_GRACE": "1"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def as_user(self, argv, extra_env=None, cwd=None):
        """Runs argv as nobody; returns (exit code, stdout, stderr)."""
        process = subprocess.run(["setpriv", "--reuid=nobody", "--regid=" + str(self.user.pw_gid),
                                  "--clear-groups", "--"] + argv, cwd=cwd or self.elsewhere,
                                 env=self.env(extra_env), capture_output=True, timeout=120)
        return process.returncode, process.stdout.decode(), process.stderr.decode()

    def qzctl(self, *args, extra_env=None, expect=0):
        code, out, err = self.as_user(["qzctl", "--yes"] + list(args), extra_env)
        check(code == expect, "qzctl %s: exit %d, expected %d\n%s%s" % (" ".join(args), code, expect, out, err))
        # Whatever the command, from whatever folder: the source folder is the
        # per-user folder.
        with open(os.path.join(self.home, ".config", "zelko", SOURCE_VALUE)) as f:
            source = f.read()
        check(source == self.per_user, "the source folder became %r" % source)
        return out

    def check_installed_tree_untouched(self):
        after = snapshot(self.prefix)
        changed = sorted(k for k in set(self.before) | set(after) if self.before.get(k) != after.get(k))
        check(not changed, "written into the installed tree: %s" % changed)

    def cleanup(self):
        for pattern in ("zelkomail.pid", "zelkochat.pid"):
            for path in glob.glob(os.path.join(self.per_user, pattern)):
                kill_named(path)
        for path in glob.glob(os.path.join(self.home, "elsewhere", "*", "*", "data", "*.pid")):
            kill_named(path)
        shutil.rmtree(self.root, ignore_errors=True)


def kill_named(path):
    try:
        with open(path) as f:
            for word in f.read().split():
                try:
                    os.kill(int(word), signal.SIGKILL)
                except (ValueError, OSError):
                    pass
    except OSError:
        pass


def working_in(folder):
    """The live processes whose current folder is `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            state = proc_stat(int(pid))[0]
            if state not in ("Z", "X") and os.readlink("/proc/%s/cwd" % pid) == folder:
                found.append(int(pid))
        except (OSError, IndexError):
            pass
    return found


def whole_round(tree, web_port, mail_port):
    mail_env = {"ZELKOMAIL_PORT": str(mail_port)} if mail_port != 25 else None
    relative = os.path.join("sites", "zelko%d" % web_port)
    folder = os.path.join(tree.elsewhere, relative)
    out = tree.qzctl("install", relative, str(web_port), "installed e2e")
    check(out.startswith("Successfully Installed!!!"), out)
    check(os.path.isfile(os.path.join(folder, "www", "index.html")), "unpacked into " + folder)
    # Made on first use, private, with links to the installed files.
    check(os.stat(tree.per_user).st_mode & 0o777 == 0o700, "per-user folder mode")
    for name in ("zelko", "zelkomail", "zelkochat", "libzelkoweb.so", "zelko.cab"):
        check(os.readlink(os.path.join(tree.per_user, name)) == os.path.join(tree.lib, name), name)

    # A start report later than the manager's probes (a loaded machine, a
    # sanitizer build) is told as a failed start; the instance still comes up.
    code, out, err = tree.as_user(["qzctl", "start", str(web_port)])
    check(code == 0 or out == "Can't Starting Zelko Service\n", "qzctl start: exit %d\n%s%s" % (code, out, err))
    wait_for(lambda: port_open("127.0.0.1", web_port), "the instance answers")
    status, page = http_get(web_port)
    check(status == 200 and len(page) > 0, "GET / gave %d" % status)
    code, out, err = tree.as_user([os.path.join(tree.lib, "zelko-user"), "add", folder, "bob"])
    check(code == 0, "zelko-user: %s%s" % (out, err))

    with open(os.path.join(tree.per_user, "localhost.inf"), "w") as f:
        f.write("zelko.test\n")
    tree.qzctl("start", "zelkomail", extra_env=mail_env)
    check(os.path.isfile(os.path.join(tree.per_user, "zelkomail.pid")), "zelkomail.pid in the per-user folder")
    wait_for(lambda: port_open("127.0.0.1", mail_port), "the mail server answers")
    timed_send(mail_port, ["bob@zelko.test"], MESSAGE)
    delivered = glob.glob(os.path.join(folder, "data", "email", "bob.*"))
    check(len(delivered) == 1, "bob's mail folder: %s" % delivered)
    with open(delivered[0], "rb") as f:
        check(f.read().endswith(b"Hello from the installed tree.\r\n.\r\n"), "the message whole")
    for name in ("tmp", "s_spool", "r_spool"):
        check(os.path.exists(os.path.join(tree.per_user, name)), name + " in the per-user folder")

    listed = tree.qzctl("list", extra_env=mail_env)
    check("zelkomail\t%d\tRunning" % mail_port in listed, listed)
    check("%s\t%d\tRunning" % (folder, web_port) in listed, listed)
    tree.qzctl("stop", "zelkomail", extra_env=mail_env)
    # Back in the shell, the mail server has let go of its port: the next
    # command finds it stopped, with nothing to say about its pid file.
    check(not port_open("127.0.0.1", mail_port), "the mail port is free when qzctl stop returns")
    listed = tree.qzctl("list", extra_env=mail_env)
    check("zelkomail\t%d\tStop" % mail_port in listed and "manual-stopping" not in listed, listed)
    tree.qzctl("stop", relative)
    wait_for(lambda: not port_open("127.0.0.1", mail_port) and not port_open("127.0.0.1", web_port), "both stopped")
    out = tree.qzctl("remove", relative)
    check("Remove Complete!!!" in out, out)
    check(not os.path.exists(folder), "the instance folder is gone")
    wait_for(lambda: not working_in(tree.per_user), "nothing left running", seconds=10)
    check(not os.path.isfile(os.path.join(tree.per_user, "error.log")), "no failed start report")


def scenario_plain(tree):
    whole_round(tree, free_port(), free_port())


def scenario_privileged(tree):
    for program in ("zelko", "zelkomail"):
        subprocess.run(["setcap", "cap_net_bind_service=+ep", os.path.join(tree.lib, program)], check=True)
    tree.freeze()
    whole_round(tree, 80, 25)


def scenario_refused(tree):
    code, out, err = tree.as_user(["qzctl", "start", "zelkomail"])
    check(code == 1, "exit %d: %s%s" % (code, out, err))
    check(out == "Zelko Mail Server Error: port(25) initialization error!!!\nPermission denied. "
          "Ports below 1024 need root or the cap_net_bind_service capability.\n", repr(out + err))
    check(not os.path.exists(os.path.join(tree.per_user, "zelkomail.pid")), "no pid file")
    check(not working_in(tree.per_user), "still running in the per-user folder: %s" % working_in(tree.per_user))
    with open(os.path.join(tree.per_user, "zelkomail.stderr")) as f:
        check("Permission denied" in f.read(), "the server's own words kept beside its pid file")


def main():
    build, scenario = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or os.environ.get("ZELKO_ISOLATED") != "1":
        print("skipped: needs root inside scripts/isolate.sh")
        return SKIP
    if scenario in ("privileged", "refused"):
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) <= 25:
                print("skipped: every user may bind port 25 here")
                return SKIP
    tree = InstalledTree(build)
    try:
        if tree.before is None:
            tree.freeze()
        globals()["scenario_" + scenario](tree)
        tree.check_installed_tree_untouched()
    finally:
        tree.cleanup()
    print("ok", scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
