#!/usr/bin/python3
"""End-to-end checks of the real zelkomail program with real SMTP clients.

usage: zelkomail_e2e.py DIST_DIR SCENARIO

Each scenario starts build/dist/zelkomail in a fresh temporary working folder
(ZELKOMAIL_PORT and ZELKO_REGISTRY_ROOT set) with one registered instance
whose user "r" is local ("d.test" in localhost.inf), talks to it and checks
the message in that user's mail folder byte for byte. Runs inside the isolation harness;
"port25" expects a network namespace of its own.
"""
import os
import pwd
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time

from zelko_e2e import add_user, check, dot_stuffed, free_port, register_instance, run_scenario

MESSAGE = (b"From: a@b.test\r\nTo: r@d.test\r\nSubject: e2e\r\n\r\n"
           b"first line\r\n.leading dot\r\n..two dots\r\n.\r\nlast line\r\n")
PORT_ERROR = b"Zelko Mail Server Error: port(25) initialization error!!!\nAlready used server port.\n"


class Server:
    def __init__(self, dist, port=None, folder=None, start=True):
        fresh = folder is None
        self.dist = dist
        self.folder = folder or tempfile.mkdtemp(prefix="zelkomail-e2e.")
        self.port = port if port is not None else free_port()
        self.instance = os.path.join(self.folder, "instance")
        self.delivered = set()
        if fresh:  # a given folder is left as it is
            os.makedirs(self.instance)
            add_user(dist, self.instance, "r")
            register_instance(os.path.join(self.folder, "registry"), 1, self.instance, 8080)
            with open(os.path.join(self.folder, "localhost.inf"), "w") as f:
                f.write("d.test\n")
        self.env = dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(self.folder, "registry"))
        self.env.pop("ZELKOMAIL_PORT", None)
        if port != 25:
            self.env["ZELKOMAIL_PORT"] = str(self.port)
        self.process = None
        if start:
            self.start()

    def start(self):
        self.process = subprocess.Popen([os.path.join(self.dist, "zelkomail")], cwd=self.folder, env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait_ready(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("zelkomail ended early: %r" % (self.process.communicate(),))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    if s.recv(512).startswith(b"220 "):
                        return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("zelkomail did not answer on port %d" % self.port)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, out, err

    def received(self, message_id):
        """The one new file in the user's mail folder; the received file in
        "tmp" is gone once routing has copied it."""
        name = message_id.split("@", 1)[0]
        check(not os.path.exists(os.path.join(self.folder, "tmp", name)), "received file left in tmp")
        mailbox = os.path.join(self.instance, "data", "email")
        new = [f for f in os.listdir(mailbox) if f.startswith("r.") and f not in self.delivered]
        check(len(new) == 1, "mail files %r" % new)
        self.delivered.add(new[0])
        with open(os.path.join(mailbox, new[0]), "rb") as f:
            return f.read()

    def message_file(self):
        """MESSAGE in a file of the folder, for the clients that send one."""
        path = os.path.join(self.folder, "message.eml")
        with open(path, "wb") as f:
            f.write(MESSAGE)
        return path

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def expect_received(server, reply_text, expected):
    match = re.search(r"250 Message received: (\S+)", reply_text)
    check(match, "no 250 Message received reply in %r" % reply_text)
    stored = server.received(match.group(1))
    check(stored == expected, "stored %r, expected %r" % (stored, expected))


def send_with_smtplib(server, port=None):
    with smtplib.SMTP("127.0.0.1", port or server.port, local_hostname="client.test", timeout=30) as smtp:
        code, text = smtp.helo("client.test")
        check(code == 250 and text == b"client.test Hello [127.0.0.1]", (code, text))
        check(smtp.mail("a@b.test") == (250, b"a@b.test....Sender OK"), "MAIL")
        check(smtp.rcpt("r@d.test") == (250, b"r@d.test"), "RCPT")
        code, text = smtp.data(MESSAGE)
        check(code == 250, (code, text))
        expect_received(server, "250 " + text.decode(), dot_stuffed(MESSAGE))
        check(smtp.rset() == (250, b"Resetting"), "RSET")


def scenario_smtplib(dist):
    server = Server(dist).wait_ready()
    try:
        send_with_smtplib(server)
        rc, _, err = server.stop()
        check(rc == 0, "exit code %d, %r" % (rc, err))
    finally:
        server.cleanup()


def scenario_swaks(dist):
    server = Server(dist).wait_ready()
    try:
        data = server.message_file()
        result = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % server.port, "--helo", "client.test",
                                 "--from", "a@b.test", "--to", "r@d.test", "--data", "@" + data],
                                capture_output=True, timeout=60)
        out = result.stdout.decode(errors="replace")
        check(result.returncode == 0, out + result.stderr.decode(errors="replace"))
        # swaks sends the file dot-stuffed and always ends it with CRLF "." CRLF,
        # even after a last line that has its own CRLF.
        expect_received(server, out, dot_stuffed(MESSAGE + b"\r\n"))
    finally:
        server.cleanup()


def scenario_curl(dist):
    server = Server(dist).wait_ready()
    try:
        data = server.message_file()
        result = subprocess.run(["curl", "-sS", "-v", "--noproxy", "*",
                                 "--url", "smtp://127.0.0.1:%d/client.test" % server.port,
                                 "--mail-from", "a@b.test", "--mail-rcpt", "r@d.test", "--upload-file", data],
                                capture_output=True, timeout=60)
        err = result.stderr.decode(errors="replace")
        check(result.returncode == 0, err)
        expect_received(server, err, dot_stuffed(MESSAGE))
    finally:
        server.cleanup()


def scenario_second_instance(dist):
    first = Server(dist).wait_ready()
    second = None
    try:
        folder = tempfile.mkdtemp(prefix="zelkomail-e2e-second.")
        second = Server(dist, port=first.port, folder=folder)
        _, err = second.process.communicate(timeout=30)
        rc = second.process.returncode
        check(rc == 0, "second instance exit code %d" % rc)
        check(err == PORT_ERROR, "second instance said %r" % err)
        check(os.listdir(folder) == [], "second instance created %r" % os.listdir(folder))
        send_with_smtplib(first)  # the first one goes on serving
    finally:
        first.cleanup()
        if second:
            second.cleanup()


def scenario_start_folder_gone(dist):
    """Started in a folder that is removed before the program runs: one error
    line, exit code 1, and no spool folders in the root folder."""
    folder = tempfile.mkdtemp(prefix="zelkomail-e2e-gone.")
    root_before = {name: os.path.exists(os.path.join("/", name)) for name in ("s_spool", "r_spool")}
    env = dict(os.environ, ZELKOMAIL_PORT=str(free_port()), ZELKO_REGISTRY_ROOT=os.path.join(folder, "registry"))
    result = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", folder,
                             os.path.join(dist, "zelkomail")], env=env, capture_output=True, timeout=30)
    check(result.returncode == 1, "exit code %d, %r" % (result.returncode, result.stderr))
    check(result.stderr == b"Zelko Mail Server Error: cannot read the current folder\n", "said %r" % result.stderr)
    for name, existed in root_before.items():
        check(existed or not os.path.exists(os.path.join("/", name)), "/%s was created" % name)
    check(not os.path.exists(folder), "the removed folder came back")


def scenario_bad_port(dist):
    """A ZELKOMAIL_PORT that is not a port number, or a limit that is not a
    number: one line naming it, exit code 1, nothing created and no port 25
    taken."""
    cases = [("ZELKOMAIL_PORT", value, b"is not a port number (1-65535)") for value in ("abc", "70000", "0", "")]
    # The limits are refused the same way.
    cases += [("ZELKOMAIL_MAX_CONNECTIONS", "-1", b"is not a number from 1 to 1000000"),
              ("ZELKOMAIL_IDLE_TIMEOUT", "5 min", b"is not a number of seconds from 1 to 1000000"),
              ("ZELKOMAIL_RETRY_DELAYS", "60;120", b"is not a comma-separated list of seconds")]
    for name, value, why in cases:
        folder = tempfile.mkdtemp(prefix="zelkomail-e2e-port.")
        try:
            env = dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(folder, "registry"))
            env[name] = value
            result = subprocess.run([os.path.join(dist, "zelkomail")], cwd=folder, env=env, capture_output=True,
                                    timeout=30)
            check(result.returncode == 1, "%r: exit code %d, %r" % (value, result.returncode, result.stderr))
            expected = name.encode() + b" " + why + b': "' + value.encode() + b'"\n'
            check(result.stderr == expected, "%r: said %r" % (value, result.stderr))
            check(os.listdir(folder) == [], "%r: created %r" % (value, os.listdir(folder)))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def scenario_bind_fails(dist):
    """The port is held on 127.0.0.1 only: the probe (on this machine's own
    address) finds it free, the bind to every address fails."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        server = Server(dist, port=holder.getsockname()[1])
        try:
            _, err = server.process.communicate(timeout=30)
            rc = server.process.returncode
            check(rc == 1, "exit code %d, %r" % (rc, err))
            check(err == PORT_ERROR, "said %r" % err)
        finally:
            server.cleanup()


def scenario_stop_signals(dist):
    for sig in (signal.SIGTERM, signal.SIGINT):
        server = Server(dist).wait_ready()
        try:
            idle = socket.create_connection(("127.0.0.1", server.port))  # a live connection does not hold it up
            started = time.time()
            rc, _, err = server.stop(sig)
            idle.close()
            check(rc == 0, "exit code %d after %s, %r" % (rc, sig, err))
            check(time.time() - started < 3, "stopping took %.1f s" % (time.time() - started))
            for folder in ("tmp", "s_spool", "r_spool"):
                check(os.path.isdir(os.path.join(server.folder, folder)), folder)
        finally:
            server.cleanup()


def scenario_port25(dist):
    server = Server(dist, port=25).wait_ready()
    try:
        send_with_smtplib(server, port=25)
        rc, _, err = server.stop()
        check(rc == 0, "exit code %d, %r" % (rc, err))
    finally:
        server.cleanup()


def scenario_bind_denied(dist):
    """Port 25 as a user without the right to bind ports below 1024 (nobody,
    which the harness's root becomes): the system's reason is named, not a
    port in use."""
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        check(int(f.read()) > 25, "this system lets every user bind port 25")
    folder = tempfile.mkdtemp(prefix="zelkomail-e2e.")
    try:
        env = dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(folder, "registry"))
        env.pop("ZELKOMAIL_PORT", None)
        run = lambda: subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      os.path.join(dist, "zelkomail")], cwd=folder, env=env, capture_output=True,
                                     timeout=60)
        # A working folder of another user's is refused before anything else.
        os.chmod(folder, 0o777)
        process = run()
        check(process.returncode == 1, "exit code %d, %r" % (process.returncode, process.stderr))
        check(process.stderr == ("Zelko Mail Server Error: the working folder %s is not safe: it belongs to "
                                 "another user\n" % folder).encode(), "said %r" % process.stderr)
        nobody = pwd.getpwnam("nobody")
        os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        os.chmod(folder, 0o755)
        process = run()
        check(process.returncode == 1, "exit code %d, %r" % (process.returncode, process.stderr))
        check(process.stderr == b"Zelko Mail Server Error: port(25) initialization error!!!\nPermission denied. "
              b"Ports below 1024 need root or the cap_net_bind_service capability.\n", "said %r" % process.stderr)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def scenario_settings_file(dist):
    """A zelkomail.conf that is there but cannot be read (a folder; for a user
    who may not read it, a file of mode 000 or a link to one) stops zelkomail
    and qzctl mail set with one line naming it and exit code 1, and qzctl
    writes nothing over it. Six qzctl mail set at once keep all six settings."""
    folder = tempfile.mkdtemp(prefix="zelkomail-e2e-conf.")
    try:
        conf = os.path.join(folder, "zelkomail.conf")
        qzctl_program = os.path.join(folder, "qzctl")
        shutil.copy2(os.path.join(dist, "qzctl"), qzctl_program)
        env = dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(folder, "registry"), ZELKOMAIL_PORT=str(free_port()))
        for name in ("ZELKOMAIL_MAX_RECIPIENTS", "ZELKOMAIL_IDLE_TIMEOUT", "ZELKOMAIL_PACING"):
            env.pop(name, None)
        nobody = pwd.getpwnam("nobody")
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []

        def run(argv, user=()):
            return subprocess.run(list(user) + argv, cwd=folder, env=env, capture_output=True, timeout=60)

        def refused(result, what, error):
            said = ("%s\n" % error).encode()
            check(result.returncode == 1, "%s: exit code %d, %r" % (what, result.returncode, result.stderr))
            check(result.stderr.endswith(said), "%s: said %r, not %r" % (what, result.stderr, said))

        kept = "# mine\nZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_PACING=off\n"
        for case in ("folder", "unreadable", "link"):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if name != "qzctl":
                    shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
            user = ()
            if case == "folder":
                os.mkdir(conf)
                why = "Is a directory"
            else:
                target = conf if case == "unreadable" else os.path.join(folder, "elsewhere.conf")
                with open(target, "w") as f:
                    f.write(kept)
                os.chmod(target, 0)
                if case == "link":
                    os.symlink(target, conf)
                user = as_nobody
                os.chown(folder, nobody.pw_uid, nobody.pw_gid)
                os.chmod(folder, 0o700)
                why = "Permission denied"
            refused(run([os.path.join(dist, "zelkomail")], user), case + ": zelkomail",
                    "cannot read zelkomail.conf: " + why)
            refused(run([qzctl_program, "mail", "set"], user), case + ": qzctl mail set",
                    "cannot read %s: %s" % (conf, why))
            refused(run([qzctl_program, "mail", "set", "ZELKOMAIL_IDLE_TIMEOUT", "60"], user),
                    case + ": qzctl mail set NAME VALUE", "cannot read %s: %s" % (conf, why))
            if case != "folder":
                os.chmod(target, 0o600)
                with open(target) as f:
                    check(f.read() == kept, "%s: the file was changed" % case)
            os.chown(folder, 0, 0)

        # Writers at once: each reads, changes and replaces the file under
        # the lock, so none starts from a text without another's setting.
        settings = [("ZELKOMAIL_MAX_RECIPIENTS", "11"), ("ZELKOMAIL_MAX_CONNECTIONS", "12"),
                    ("ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT", "13"), ("ZELKOMAIL_IDLE_TIMEOUT", "14"),
                    ("ZELKOMAIL_MAX_DELIVERIES", "15"), ("ZELKOMAIL_MAX_MESSAGE_SIZE", "16")]
        for round in range(5):
            if os.path.lexists(conf):
                os.remove(conf)
            writers = [subprocess.Popen([qzctl_program, "mail", "set", name, value], cwd=folder, env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                       for name, value in settings]
            for writer in writers:
                _, err = writer.communicate(timeout=60)
                check(writer.returncode == 0, "round %d: exit code %d, %r" % (round, writer.returncode, err))
            with open(conf) as f:
                lines = sorted(f.read().splitlines())
            check(lines == sorted("%s=%s" % s for s in settings), "round %d: kept %r" % (round, lines))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    run_scenario(globals())
