#!/usr/bin/python3
"""Mail out through a relay host ("smarthost"), end to end: the operator
sets the relay with `qzctl mail relay` (the password on standard input) and
the CA of the test with `qzctl mail set`; zelkomail sends a remote
recipient's message to the relay of the test (written here with Python's
ssl module, on the other host) over TLS whose certificate it verifies
against that CA and the relay's name, authenticates, and the remote
domain's own exchanger (smtp-sink) gets nothing. A relay without STARTTLS,
one whose certificate comes from another authority and one whose
certificate names another host never see the credentials or the message; a
refused login (535) leaves the message queued without a report, while the
relay's 550 for a recipient gives the usual report and a 451 a retry; an
unpaced server's connection to the relay carries further messages; port
465 speaks TLS from the first byte, and AUTH LOGIN where only that is
offered; a password file that others may read stops zelkomail at its start.

usage: relay_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own (the world of zelko_e2e.World:
dnsmasq on 127.0.0.53:53 naming relay.test, exchangers on the other host).
"""
import base64
import os
import re
import shutil
import smtplib
import ssl
import subprocess
import threading

from zelko_e2e import (PORT, SENDER, World, check, read, remote_host, run_scenario, wait_for)

RELAY_NAME = "relay.test"
RELAY_ADDRESS = "198.51.100.12"
USER = "alice@sender.test"
PASSWORD = "s3cret relay pass"


def openssl(*argv):
    subprocess.run(["openssl", *argv], check=True, capture_output=True)


class TestCa:
    """An authority of the test and the relay's certificates it signs."""

    def __init__(self, folder, name="Zelko Test CA"):
        self.folder = folder
        self.key, self.crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                "-keyout", self.key, "-out", self.crt)

    def sign(self, name):
        """A key and a certificate for the DNS name `name`."""
        key, csr, crt = (os.path.join(self.folder, name + suffix) for suffix in (".key", ".csr", ".crt"))
        extensions = os.path.join(self.folder, name + ".ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=DNS:%s\n" % name)
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", key, "-out", csr)
        openssl("x509", "-req", "-in", csr, "-CA", self.crt, "-CAkey", self.key, "-CAcreateserial", "-days", "2",
                "-extfile", extensions, "-out", crt)
        return crt, key


class Relay:
    """The relay of the test on RELAY_ADDRESS:port of the other host. Keeps
    every line it received (and whether over TLS), the credentials of each
    AUTH, and each message with its envelope. `starttls` offers STARTTLS,
    `implicit` speaks TLS from the first byte, `mechanisms` are offered
    after TLS, `accept` says whether a login is taken (else 535)."""

    def __init__(self, certificate, port=587, starttls=True, implicit=False, mechanisms=("PLAIN", "LOGIN"),
                 accept=True, refuse=None):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*certificate)
        self.starttls, self.implicit = starttls, implicit
        self.mechanisms, self.accept = mechanisms, accept
        self.refuse = refuse or {}  # a recipient's part of RCPT TO -> the reply to it
        self.lines, self.logins, self.messages, self.handshakes = [], [], [], []
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = remote_host().listener(RELAY_ADDRESS, port)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.session, args=(peer,), daemon=True).start()

    def note(self, **what):
        with self.lock:
            for name, value in what.items():
                getattr(self, name).append(value)

    def received(self):
        """Every byte the relay received, as one text (TLS records
        decrypted: what its application saw)."""
        with self.lock:
            return b"\n".join(line for _, line in self.lines)

    def session(self, peer):
        try:
            stream, tls = peer, False
            if self.implicit:
                stream, tls = self.handshake(peer)
            stream.sendall(b"220 relay.test ESMTP\r\n")
            while stream is not None:
                stream, tls = self.dialogue(peer, stream, tls)
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            peer.close()

    def handshake(self, peer):
        try:
            stream = self.context.wrap_socket(peer, server_side=True)
        except (OSError, ssl.SSLError) as error:
            self.note(handshakes="failed: %s" % error)
            raise
        self.note(handshakes=stream.version())
        return stream, True

    def dialogue(self, peer, stream, tls):
        """Answers until QUIT (None) or STARTTLS (the TLS stream)."""
        lines = stream.makefile("rb")
        data, envelope, pending = None, [], None
        for line in lines:
            line = line.rstrip(b"\r\n")
            self.note(lines=(tls, line))
            if data is not None:
                if line == b".":
                    self.note(messages=(tls, envelope, b"".join(data)))
                    data, envelope = None, []
                    stream.sendall(b"250 2.0.0 queued\r\n")
                else:
                    data.append((line[1:] if line.startswith(b".") else line) + b"\r\n")
                continue
            if pending is not None:  # AUTH LOGIN's user, then its password
                pending.append(base64.b64decode(line))
                if len(pending) == 1:
                    stream.sendall(b"334 UGFzc3dvcmQ6\r\n")
                    continue
                self.login(stream, tls, b"\0" + pending[0] + b"\0" + pending[1], b"LOGIN")
                pending = None
                continue
            verb = line[:4].upper()
            if verb == b"EHLO":
                offered = [b"250-relay.test"]
                if self.starttls and not tls:
                    offered.append(b"250-STARTTLS")
                if tls and self.mechanisms:
                    offered.append(b"250-AUTH " + " ".join(self.mechanisms).encode())
                stream.sendall(b"\r\n".join(offered) + b"\r\n250 8BITMIME\r\n")
            elif line.upper() == b"STARTTLS" and self.starttls and not tls:
                stream.sendall(b"220 2.0.0 Ready to start TLS\r\n")
                return self.handshake(peer)
            elif line.upper().startswith(b"AUTH PLAIN "):
                self.login(stream, tls, base64.b64decode(line[11:]), b"PLAIN")
            elif line.upper() == b"AUTH LOGIN":
                pending = []
                stream.sendall(b"334 VXNlcm5hbWU6\r\n")
            elif verb in (b"MAIL", b"RCPT"):
                refusal = [reply for part, reply in self.refuse.items() if verb == b"RCPT" and part in line]
                if refusal:
                    stream.sendall(refusal[0])
                    continue
                envelope.append(line)
                stream.sendall(b"250 ok\r\n")
            elif verb == b"DATA":
                data = []
                stream.sendall(b"354 go on\r\n")
            elif verb == b"QUIT":
                stream.sendall(b"221 bye\r\n")
                return None, tls
            else:
                stream.sendall(b"250 ok\r\n")
        return None, tls

    def login(self, stream, tls, credentials, mechanism):
        self.note(logins=(tls, mechanism, credentials))
        stream.sendall(b"235 2.7.0 Authentication successful\r\n" if self.accept
                       else b"535 5.7.8 Authentication credentials invalid\r\n")

    def close(self):
        self.listener.close()


class RelayWorld(World):
    """The delivery world with relay.test in the DNS, a CA of the test and
    qzctl beside the start folder's settings."""

    def __init__(self, dist):
        super().__init__(dist, hosts=[(RELAY_NAME, RELAY_ADDRESS)])
        self.ca = TestCa(self.root)
        self.relay = None
        # qzctl works in the folder its program lies in.
        shutil.copy2(os.path.join(dist, "qzctl"), self.start)

    def qzctl(self, *argv, stdin=None):
        result = subprocess.run([os.path.join(self.start, "qzctl"), "mail", *argv], cwd=self.start, input=stdin,
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, ZELKO_REGISTRY_ROOT=self.registry))
        check(result.returncode == 0, "qzctl mail %s: %s%s" % (" ".join(argv), result.stdout, result.stderr))
        return result.stdout

    def set_relay(self, port=587, user=USER):
        """The operator's commands; the password goes in on standard input."""
        said = self.qzctl("relay", "%s:%d" % (RELAY_NAME, port), user, stdin=PASSWORD + "\n")
        self.qzctl("set", "ZELKOMAIL_RELAY_CA_FILE", self.ca.crt)
        check(PASSWORD not in said, said)
        shown = self.qzctl("relay")
        check("%s:%d" % (RELAY_NAME, port) in shown and "password stored" in shown and PASSWORD not in shown, shown)
        tls = self.qzctl("tls")
        check("Outbound: through the relay %s:%d" % (RELAY_NAME, port) in tls, tls)
        listed = self.qzctl("set")
        check(PASSWORD not in listed and "ZELKOMAIL_RELAY_HOST=%s:%d (file)" % (RELAY_NAME, port) in listed, listed)
        password = os.path.join(self.start, "relay_password")
        check(os.stat(password).st_mode & 0o777 == 0o600, oct(os.stat(password).st_mode))
        check(read(password) == PASSWORD.encode() + b"\n", "the password file")

    def mail_log(self):
        path = os.path.join(self.start, "zelkomail.log")
        return read(path).decode(errors="replace") if os.path.exists(path) else ""

    def deferred_line(self):
        return wait_for(lambda: [l for l in self.mail_log().splitlines() if " deferred " in l], "a deferral")[0]

    def check_nothing_left(self):
        """Neither the domain's own exchanger nor the sender (a report) got
        anything."""
        check(self.sink_messages() == [], "an exchanger got mail: %r" % self.sink_messages())

    def check_secret_kept(self):
        """The password stood in no log."""
        check(PASSWORD not in self.mail_log(), self.mail_log())
        check(PASSWORD.encode() not in self.spool_logs(), self.spool_logs())
        encoded = base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())
        check(encoded.decode() not in self.mail_log(), self.mail_log())

    def cleanup(self):
        if self.relay:
            self.relay.close()
        super().cleanup()


def scenario_starttls_auth(dist):
    """587: STARTTLS, a verified certificate, AUTH PLAIN, then the message;
    remote.test's exchanger gets nothing."""
    world = RelayWorld(dist)
    try:
        world.relay = Relay(world.ca.sign(RELAY_NAME))
        world.set_relay()
        world.start_mail()
        replies, data = world.send(["carol@remote.test"])
        check(data and data[0] == 250, (replies, data))
        tls, envelope, message = wait_for(lambda: world.relay.messages, "the message at the relay")[0]
        check(tls, "the message came in clear text")
        check(envelope == [b"MAIL FROM: <%s>" % SENDER.encode(), b"RCPT TO: <carol@remote.test>"], envelope)
        check(message.endswith(b"first line\r\n.leading dot\r\nlast line\r\n"), message)
        check(world.relay.logins == [(True, b"PLAIN", b"\0" + USER.encode() + b"\0" + PASSWORD.encode())],
              world.relay.logins)
        clear = [line for tls, line in world.relay.lines if not tls]
        check(len(clear) == 2 and clear[0].startswith(b"EHLO ") and clear[1] == b"STARTTLS", clear)
        delivered = wait_for(lambda: [l for l in world.mail_log().splitlines() if " delivered " in l], "the log")[0]
        check("relay=%s[%s]" % (RELAY_NAME, RELAY_ADDRESS) in delivered and " tls=TLSv1." in delivered, delivered)
        wait_for(lambda: not world.spool_busy(), "the spool emptied")
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def scenario_implicit_login(dist):
    """465: TLS from the first byte, AUTH LOGIN where only that is offered."""
    world = RelayWorld(dist)
    try:
        world.relay = Relay(world.ca.sign(RELAY_NAME), port=465, starttls=False, implicit=True,
                            mechanisms=("LOGIN",))
        world.set_relay(port=465)
        world.start_mail()
        world.send(["carol@remote.test"])
        tls, envelope, _ = wait_for(lambda: world.relay.messages, "the message at the relay")[0]
        check(tls and envelope[1] == b"RCPT TO: <carol@remote.test>", envelope)
        check(all(tls for tls, _ in world.relay.lines), "a line in clear text: %r" % world.relay.lines)
        check(world.relay.logins == [(True, b"LOGIN", b"\0" + USER.encode() + b"\0" + PASSWORD.encode())],
              world.relay.logins)
        wait_for(lambda: not world.spool_busy(), "the spool emptied")
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def refused_before_credentials(dist, relay_of, reason):
    """A relay that must not get the credentials: it gets no AUTH and no
    message; the message stays queued, deferred with `reason` in the log."""
    world = RelayWorld(dist)
    try:
        world.relay = relay_of(world)
        world.set_relay()
        world.start_mail()
        world.send(["carol@remote.test"])
        deferred = world.deferred_line()
        check(reason in deferred, deferred)
        check(world.relay.logins == [] and world.relay.messages == [], (world.relay.logins, world.relay.messages))
        received = world.relay.received()
        check(b"AUTH" not in received.upper() and PASSWORD.encode() not in received and
              b"RCPT" not in received.upper(), received)
        check(len(world.spool_busy()) == 1, world.spool_report())
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def scenario_no_starttls(dist):
    """EHLO without STARTTLS: the attempt ends there."""
    refused_before_credentials(dist, lambda w: Relay(w.ca.sign(RELAY_NAME), starttls=False),
                               "Relay offers no STARTTLS")


def scenario_unknown_certificate(dist):
    """A certificate for the relay's name from an authority not trusted."""
    def relay_of(world):
        folder = os.path.join(world.root, "other")
        os.makedirs(folder)
        return Relay(TestCa(folder, "Another CA").sign(RELAY_NAME))
    refused_before_credentials(dist, relay_of, "certificate verify failed")


def scenario_wrong_name(dist):
    """The right authority, but a certificate for another host."""
    refused_before_credentials(dist, lambda w: Relay(w.ca.sign("other.test")), "certificate verify failed")


def scenario_auth_refused(dist):
    """535: deferred, not returned: the message stays queued, the sender
    gets no report, the log says the login was refused."""
    world = RelayWorld(dist)
    try:
        world.relay = Relay(world.ca.sign(RELAY_NAME), accept=False)
        world.set_relay()
        world.start_mail()
        world.send(["carol@remote.test"])
        deferred = world.deferred_line()
        check("Relay refused the login" in deferred and "535" in deferred and " tries=1 " in deferred, deferred)
        check(world.relay.messages == [] and len(world.relay.logins) == 1, world.relay.logins)
        busy = world.spool_busy()
        check(len(busy) == 1 and b"TRY_:1\n" in read(busy[0]), world.spool_report())
        events = [line.split()[3] for line in world.mail_log().splitlines()]
        check("gave-up" not in events and "refused" not in events, world.mail_log())
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def scenario_refused_recipient(dist):
    """After the login the relay's replies count as any exchanger's: a 550
    for a recipient gives the sender a report (itself sent through the
    relay), a 451 a retry."""
    world = RelayWorld(dist)
    try:
        world.relay = Relay(world.ca.sign(RELAY_NAME), refuse={b"nobody@": b"550 5.1.1 No such user here\r\n",
                                                               b"later@": b"451 4.3.0 Try again later\r\n"})
        world.set_relay()
        world.start_mail()
        world.send(["nobody@remote.test"])
        world.send(["later@remote.test"])

        def report():
            return [m for m in world.relay.messages if m[1][1] == b"RCPT TO: <%s>" % SENDER.encode()]
        tls, envelope, message = wait_for(report, "the report to the sender at the relay")[0]
        check(tls and b"Error log" in message and b"nobody@remote.test" in message, message)
        deferred = world.deferred_line()
        check("later@remote.test" in deferred and "451 4.3.0" in deferred, deferred)
        wait_for(lambda: len(world.spool_busy()) == 1, "only the deferred message queued")
        check(b"later@remote.test" in read(world.spool_busy()[0]), world.spool_report())
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def scenario_reuse(dist):
    """Unpaced, the relay's connection carries further messages as any
    exchanger's does: one login a connection, fewer connections than
    messages."""
    world = RelayWorld(dist)
    try:
        world.relay = Relay(world.ca.sign(RELAY_NAME))
        world.set_relay()
        world.qzctl("set", "ZELKOMAIL_PACING", "off")
        world.start_mail()
        count = 30
        with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60) as smtp:
            smtp.helo("client.test")
            for i in range(count):
                smtp.sendmail(SENDER, ["user%d@remote.test" % i], b"Subject: %d\r\n\r\nbody\r\n" % i)
                smtp.rset()
        wait_for(lambda: len(world.relay.messages) >= count, "the messages at the relay", seconds=120)
        check(len(world.relay.messages) == count, len(world.relay.messages))
        check(world.relay.connections < count, "%d connections" % world.relay.connections)
        check(len(world.relay.logins) == world.relay.connections, (len(world.relay.logins), world.relay.connections))
        def all_delivered():
            lines = [line for line in world.mail_log().splitlines() if " delivered " in line]
            return lines if len(lines) == count else None
        delivered = wait_for(all_delivered, "every delivery logged")
        uses = sorted(int(re.search(r" conn_use=(\d+) ", l).group(1)) for l in delivered)
        check(uses[-1] > 1, uses)
        world.check_nothing_left()
        world.check_secret_kept()
    finally:
        world.cleanup()


def scenario_password_mode(dist):
    """A password file that others may read: zelkomail does not start, and
    says which file."""
    world = RelayWorld(dist)
    try:
        world.set_relay()
        password = os.path.join(world.start, "relay_password")
        os.chmod(password, 0o644)
        env = dict(os.environ, ZELKOMAIL_PORT=str(PORT), ZELKO_REGISTRY_ROOT=world.registry)
        result = subprocess.run([os.path.join(dist, "zelkomail")], cwd=world.start, env=env, capture_output=True,
                                text=True, timeout=60)
        check(result.returncode == 1, "exit %d: %s" % (result.returncode, result.stderr))
        check("relay_password may be read by other users" in result.stderr, result.stderr)
        check(PASSWORD not in result.stderr, result.stderr)
    finally:
        world.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
