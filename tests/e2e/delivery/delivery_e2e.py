#!/usr/bin/python3
"""End-to-end delivery of zelkomail with real peers: dnsmasq answers the MX
and A records of the test domains, Postfix's smtp-sink is the remote
exchanger (and, always accepting, the exchanger of the senders' domain),
swaks and smtplib are the clients.

usage: delivery_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own (smtp-sink on 127.0.0.9:25 and
dnsmasq on 127.0.0.53:53 are fixed ports). zelkomail listens on 2525.
"""
import glob
import os
import pwd
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

REGISTRY_KEY = "HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/SERVER_LIST"
MESSAGE = b"From: alice@sender.test\r\nSubject: e2e\r\n\r\nfirst line\r\n.leading dot\r\nlast line\r\n"
SINK_ADDRESS = "127.0.0.9"
SENDER_SINK_ADDRESS = "127.0.0.10"
LENIENT_ADDRESS = "127.0.0.11"
STRANGER_ADDRESS = "192.0.2.10"
DNS_ADDRESS = "127.0.0.53"
PORT = 2525


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def wait_for(predicate, text, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out: " + text)


def dot_stuffed(data):
    lines = data.split(b"\r\n")
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines) + b".\r\n"


class World:
    """dnsmasq, smtp-sink, a start folder with mail_dns.inf and
    localhost.inf, a profile store with instances, and zelkomail."""

    def __init__(self, dist, sink_args=()):
        self.dist = dist
        self.root = tempfile.mkdtemp(prefix="zelko-delivery.")
        os.chmod(self.root, 0o755)
        self.start = os.path.join(self.root, "start")
        os.makedirs(self.start)
        self.registry = os.path.join(self.root, "registry")
        self.sink_dir = os.path.join(self.root, "sink")
        self.sender_sink_dir = os.path.join(self.root, "sender-sink")
        nobody = pwd.getpwnam("nobody")
        for folder in (self.sink_dir, self.sender_sink_dir):
            os.makedirs(folder)
            os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(self.start, "mail_dns.inf"), "w") as f:
            f.write(DNS_ADDRESS + "\r\n")
        with open(os.path.join(self.start, "localhost.inf"), "w") as f:
            f.write("zelko.test\n")
        self.processes = []
        self.dns = self.spawn(["dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                               "--keep-in-foreground", "--listen-address=" + DNS_ADDRESS, "--bind-interfaces",
                               "--port=53", "--local=/test/",
                               "--mx-host=remote.test,mx.remote.test,10", "--host-record=mx.remote.test," + SINK_ADDRESS,
                               "--mx-host=sender.test,mx.sender.test,10", "--host-record=mx.sender.test," + SENDER_SINK_ADDRESS,
                               "--mx-host=lenient.test,mx.lenient.test,10",
                               "--host-record=mx.lenient.test," + LENIENT_ADDRESS])
        self.sink = self.spawn(["smtp-sink", "-u", "nobody", "-d", os.path.join(self.sink_dir, "%M."),
                                "-h", "sink.test", *sink_args, SINK_ADDRESS + ":25", "64"])
        self.spawn(["smtp-sink", "-u", "nobody", "-d", os.path.join(self.sender_sink_dir, "%M."),
                    "-h", "sender.test", SENDER_SINK_ADDRESS + ":25", "64"])
        wait_for(lambda: self.port_open(SINK_ADDRESS, 25), "smtp-sink")
        wait_for(lambda: self.port_open(SENDER_SINK_ADDRESS, 25), "the senders' smtp-sink")
        self.mail = None
        self.instances = 0

    def spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)
        self.processes.append(process)
        return process

    @staticmethod
    def port_open(address, port):
        try:
            with socket.create_connection((address, port), timeout=1):
                return True
        except OSError:
            return False

    def instance(self, name, users):
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        for user in users:
            subprocess.run([os.path.join(self.dist, "zelko-user"), "add", folder, user], check=True,
                           capture_output=True)
        self.instances += 1
        key = os.path.join(self.registry, REGISTRY_KEY)
        os.makedirs(key, exist_ok=True)
        with open(os.path.join(key, "S%02d" % self.instances), "w") as f:
            f.write("%s;%d;" % (folder, 8000 + self.instances))
        return folder

    def start_mail(self):
        env = dict(os.environ, ZELKOMAIL_PORT=str(PORT), ZELKO_REGISTRY_ROOT=self.registry)
        self.mail = self.spawn([os.path.join(self.dist, "zelkomail")], cwd=self.start, env=env)
        wait_for(lambda: self.mail.poll() is not None or self.port_open("127.0.0.1", PORT), "zelkomail")
        if self.mail.poll() is not None:
            raise AssertionError("zelkomail ended: %r" % (self.mail.stderr.read(),))

    def send(self, recipients, source=None):
        """Sends MESSAGE; returns the RCPT replies and the DATA reply."""
        with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60,
                          source_address=(source, 0) if source else None) as smtp:
            smtp.helo("client.test")
            smtp.mail("alice@sender.test")
            replies = [smtp.rcpt(r) for r in recipients]
            data = smtp.data(MESSAGE) if any(code == 250 for code, _ in replies) else None
            return replies, data

    def sink_messages(self, folders=None):
        """What the exchangers received (both, unless `folders` names some)."""
        found = []
        for path in [p for f in folders or (self.sink_dir, self.sender_sink_dir) for p in glob.glob(os.path.join(f, "*"))]:
            with open(path, "rb") as f:
                found.append(f.read())
        return found

    def mailbox(self, folder):
        return sorted(glob.glob(os.path.join(folder, "data", "email", "*.*")))

    def spool_logs(self):
        text = b""
        for path in glob.glob(os.path.join(self.start, "s_spool", "*.log")):
            with open(path, "rb") as f:
                text += f.read()
        return text

    def spool_report(self):
        """The retry files and logs of the outbound spool, for a failure's
        message."""
        lines = []
        for path in sorted(glob.glob(os.path.join(self.start, "s_spool", "**", "*.*"), recursive=True)):
            if path.endswith((".try", ".log")):
                with open(path, "rb") as f:
                    lines.append("%s:\n%s" % (path, f.read().decode("latin-1")))
        return "\n".join(lines) or "(no retry files or logs)"

    def cleanup(self):
        if sys.exc_info()[0] is not None:
            print(self.spool_report(), file=sys.stderr)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def scenario_local_users(dist):
    world = World(dist)
    try:
        one = world.instance("one", ["bob"])
        two = world.instance("two", ["bob"])
        world.start_mail()
        replies, data = world.send(["bob@zelko.test"])
        check(replies == [(250, b"bob@zelko.test")], replies)
        check(data[0] == 250, data)
        first, second = world.mailbox(one), world.mailbox(two)
        check(len(first) == 1 and len(second) == 1, (first, second))
        check(os.path.basename(first[0]) == os.path.basename(second[0]), (first, second))
        check(os.path.basename(first[0]).startswith("bob."), first)
        check(read(first[0]) == dot_stuffed(MESSAGE), read(first[0]))
        check(os.listdir(os.path.join(world.start, "tmp")) == [], "received file left")
    finally:
        world.cleanup()


def scenario_remote_and_unknown(dist):
    world = World(dist)
    try:
        world.instance("one", ["bob"])
        world.start_mail()
        replies, data = world.send(["carol@remote.test", "nobody@zelko.test"])
        check([code for code, _ in replies] == [250, 250], replies)
        check(data[0] == 250, data)
        # smtp-sink writes its files as the data arrives: wait for both whole.
        def both():
            found = world.sink_messages()
            done = [m for m in found if m.endswith(b"\n\n") and (b"carol@remote.test" in m or b"Error log" in m)]
            return len(done) >= 2 and found
        messages = wait_for(both, "the message and the report at the sink")
        remote = [m for m in messages if b"carol@remote.test" in m]
        report = [m for m in messages if b"RCPT User not Found (RCPT user not Zelko user!!!)" in m]
        # smtp-sink saves lines ended by LF, the dot-stuffing undone, after
        # its own X- lines and Received line.
        check(len(remote) == 1, messages)
        check(b"X-Mail-Args: <alice@sender.test>\n" in remote[0], remote)
        check(remote[0].endswith(b"Subject: e2e\n\nfirst line\n.leading dot\nlast line\n\n"), remote)
        check(len(report) == 1, messages)
        check(b"X-Rcpt-Args: <alice@sender.test>\n" in report[0], report[0])
        check(b"\nFrom: postmaster@" in report[0], report[0])
        wait_for(lambda: not glob.glob(os.path.join(world.start, "s_spool", "*.try")), "spool drained")
    finally:
        world.cleanup()


def refusal(dist, sink_args, line, permanent):
    """A refusal is logged with `line`. A permanent one (5xx) returns the
    message to its sender at once; a temporary one (4xx) leaves a retry
    file due five minutes later."""
    world = World(dist, sink_args)
    try:
        world.start_mail()
        replies, data = world.send(["carol@remote.test"])
        check(data[0] == 250, data)
        if permanent:
            reports = wait_for(lambda: [m for m in world.sink_messages([world.sender_sink_dir])
                                        if m.endswith(b"\n\n") and line in m], "the report at the sender's exchanger")
            check(b"X-Rcpt-Args: <alice@sender.test>\n" in reports[0], reports[0])
            check(len(world.sink_messages([world.sender_sink_dir])) == 1, "one report only")
            wait_for(lambda: not glob.glob(os.path.join(world.start, "s_spool", "*.try")), "spool drained")
            return
        wait_for(lambda: line in world.spool_logs(), "log line %r" % line)
        retry = wait_for(lambda: [read(p) for p in glob.glob(os.path.join(world.start, "s_spool", "*.try"))],
                         "the retry file")
        check(b"TRY_:1\n" in retry[0], retry[0])
        due = re.search(rb"TIME:(\d{4})(\d\d)(\d\d)\d(\d\d)(\d\d)(\d\d)\n", retry[0]).groups()
        wait = time.mktime(tuple(int(x) for x in due) + (0, 0, -1)) - time.time()
        check(4 * 60 < wait <= 5 * 60 + 5, "next attempt in %.0f s" % wait)
        check(not world.sink_messages([world.sender_sink_dir]), "no report")
    finally:
        world.cleanup()


def scenario_refused_greeting(dist):
    refusal(dist, ["-f", "CONNECT", "-B", "554 5.7.1 Go away"], b"Server not Service : 554 5.7.1 Go away", True)


def scenario_refused_rcpt(dist):
    refusal(dist, ["-f", "RCPT", "-B", "550 5.1.1 No such user here"],
            b"RCPT TO failed : 550 5.1.1 No such user here", True)


def scenario_refused_data(dist):
    refusal(dist, ["-r", "DATA", "-b", "451 4.3.0 Try again later"],
            b"DATA command error : 451 4.3.0 Try again later", False)


def scenario_relay_denied(dist):
    world = World(dist)
    try:
        world.instance("one", ["bob"])
        world.start_mail()
        # An address that the server did not have at its start stands for
        # another machine of the network.
        subprocess.run(["ip", "addr", "add", "192.0.2.10/32", "dev", "lo"], check=True)
        try:
            replies, data = world.send(["carol@remote.test", "bob@zelko.test"], source="192.0.2.10")
        finally:
            subprocess.run(["ip", "addr", "del", "192.0.2.10/32", "dev", "lo"], check=False)
        check(replies[0] == (550, b"Relaying denied"), replies)
        check(replies[1][0] == 250, replies)
        check(data[0] == 250, data)
    finally:
        world.cleanup()


class Stranger:
    """An address that the server did not have at its start, on lo: a
    client from another machine, outside the trusted networks."""

    def __enter__(self):
        subprocess.run(["ip", "addr", "add", STRANGER_ADDRESS + "/32", "dev", "lo"], check=True)
        return self

    def __exit__(self, *args):
        subprocess.run(["ip", "addr", "del", STRANGER_ADDRESS + "/32", "dev", "lo"], check=False)


# Every form in which relay tests write a remote address, and local forms
# that name no user: each is refused to a stranger, and nothing of theirs
# leaves the machine, neither as a relayed copy nor as a report.
STRANGER_FORMS = [
    ("<DAVE@REMOTE.TEST>", 550),
    ("<dave@remote.test.>", 550),
    ("<dave@[127.0.0.9]>", 550),
    ("<dave@127.0.0.9>", 550),
    ("<dave@remote.test >", 550),
    ("<dave@remote.test\t>", 501),
    ("<dave@remote.test@zelko.test>", 501),
    ("<dave@zelko.test@remote.test>", 501),
    ("<@zelko.test:dave@remote.test>", 501),
    ("<\"dave@remote.test\"@zelko.test>", 550),
    ("<dave%remote.test@zelko.test>", 550),
    ("<remote.test!dave@zelko.test>", 550),
    ("<dave@2130706433>", 501),
    ("<nobody-here@zelko.test>", 550),
]


def scenario_stranger(dist):
    world = World(dist)
    try:
        one = world.instance("one", ["bob"])
        world.start_mail()
        with Stranger():
            with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60,
                              source_address=(STRANGER_ADDRESS, 0)) as smtp:
                smtp.helo("client.test")
                for rcpt, code in STRANGER_FORMS:
                    check(smtp.docmd("RSET")[0] == 250, "rset")
                    check(smtp.docmd("MAIL FROM:<victim@sender.test>")[0] == 250, "mail from")
                    reply = smtp.docmd("RCPT TO:" + rcpt)
                    check(reply[0] == code, (rcpt, reply))
                    if reply[0] == 250:
                        smtp.data(MESSAGE)
                check(smtp.docmd("RCPT TO:<nobody-here@zelko.test>") == (550, b"User unknown"), "unknown user")
                # The local user still gets mail from anyone.
                smtp.docmd("RSET")
                smtp.docmd("MAIL FROM:<victim@sender.test>")
                check(smtp.docmd("RCPT TO:<bob@zelko.test>")[0] == 250, "bob")
                check(smtp.data(MESSAGE)[0] == 250, "data to bob")
        # Routing runs before the reply: a queued copy or report would be here.
        spooled = [p for p in glob.glob(os.path.join(world.start, "s_spool", "*")) if os.path.isfile(p)]
        check(spooled == [], spooled)
        check(len(world.mailbox(one)) == 1, world.mailbox(one))
        time.sleep(2)
        check(world.sink_messages() == [], "something reached an exchanger")
    finally:
        world.cleanup()


class LenientExchanger:
    """An exchanger as many were before 2024: it ends a line at a bare LF,
    so LF "." LF ends its data. Counts the messages it takes."""

    def __init__(self):
        self.messages = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LENIENT_ADDRESS, 25))
        self.listener.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(peer,), daemon=True).start()

    def session(self, peer):
        with peer, peer.makefile("rb") as lines:
            peer.sendall(b"220 lenient.test\r\n")
            data = None
            for line in lines:
                line = line.rstrip(b"\r\n")
                if data is not None:
                    if line == b".":
                        self.messages.append(b"\n".join(data))
                        data = None
                        peer.sendall(b"250 queued\r\n")
                    else:
                        data.append(line[1:] if line.startswith(b".") else line)
                elif line.upper() == b"DATA":
                    data = []
                    peer.sendall(b"354 go on\r\n")
                elif line.upper() == b"QUIT":
                    peer.sendall(b"221 bye\r\n")
                    return
                else:
                    peer.sendall(b"250 ok\r\n")

    def close(self):
        self.listener.close()


def raw_session(commands):
    """Sends each of `commands` in one piece and returns the reply to each
    (b"" when none came within two seconds)."""
    replies = []
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as client:
        client.recv(512)
        for command in commands:
            client.sendall(command)
            client.settimeout(2)
            try:
                replies.append(client.recv(512))
            except socket.timeout:
                replies.append(b"")
            client.settimeout(60)
    return replies


SMUGGLED = (b"MAIL FROM:<forger@sender.test>\r\nRCPT TO:<victim@lenient.test>\r\nDATA\r\n"
            b"Subject: forged\r\n\r\nforged\r\n")


def scenario_smuggling(dist):
    """One message sent, at most one received: a body that a lenient peer
    would cut in two is refused, a second message behind the end of the
    first is dropped, and a stored file with bare line ends goes out in
    transfer form."""
    world = World(dist)
    lenient = LenientExchanger()
    try:
        # A file left in the spool with bare line ends (written by an older
        # version, say): sent with CR LF and the dotted line stuffed.
        spool = os.path.join(world.start, "s_spool")
        os.makedirs(spool)
        stored = os.path.join(spool, "stored1")
        with open(stored, "wb") as f:
            f.write(b"Subject: old\r\n\r\nold\n.\n" + SMUGGLED.replace(b"\r\n", b"\n") + b".\r\n")
        with open(stored + ".try", "wb") as f:
            f.write(b"TRY_:0\nTIME:0\nFROM:alice@sender.test\nRCPT:carol@lenient.test\nFILE:%s\n" % stored.encode())
        world.start_mail()
        hello = [b"HELO client.test\r\n", b"MAIL FROM:<alice@sender.test>\r\n",
                 b"RCPT TO:<carol@lenient.test>\r\n", b"DATA\r\n"]
        refused = b"554 Message refused: bare CR or LF in the data\r\n"
        for body in (b"Subject: a\r\n\r\nx\n.\n" + SMUGGLED.replace(b"\r\n", b"\n") + b"\r\n.\r\n",
                     b"Subject: a\r\n\r\nx\n.\r\n" + SMUGGLED + b".\r\n",
                     b"Subject: a\r\n\r\nx\r\n.\n" + SMUGGLED + b".\r\n",
                     b"Subject: a\r\n\r\nx\r.\r" + SMUGGLED + b".\r\n"):
            replies = raw_session(hello + [body, b"QUIT\r\n"])
            check(replies[4] == refused, replies)
            check(replies[5] == b"221 Goodbye\r\n", replies)
        check([p for p in glob.glob(os.path.join(spool, "*")) if os.path.isfile(p) and "stored1" not in p] == [],
              "a refused message was queued")
        # The end of the first message and a second one in one packet.
        replies = raw_session(hello + [b"Subject: real\r\n\r\nreal\r\n.\r\n" + SMUGGLED + b".\r\n",
                                       b"QUIT\r\n"])
        check(replies[4].startswith(b"250 Message received: "), replies)
        check(replies[5] == b"221 Goodbye\r\n", replies)
        wait_for(lambda: len(lenient.messages) >= 2, "both messages at the lenient exchanger")
        time.sleep(2)
        check(len(lenient.messages) == 2, lenient.messages)
        real = [m for m in lenient.messages if m.startswith(b"Subject: real")]
        check(real == [b"Subject: real\n\nreal"], lenient.messages)
        # The old file's smuggled commands arrive as lines of its body.
        old = [m for m in lenient.messages if m.startswith(b"Subject: old\n\nold\n.\nMAIL FROM:<forger@")]
        check(len(old) == 1, lenient.messages)
    finally:
        lenient.close()
        world.cleanup()


def scenario_deferred_queue(dist):
    """3,000 messages wait for a later try; a fresh one goes out at once."""
    world = World(dist)
    try:
        spool = os.path.join(world.start, "s_spool")
        os.makedirs(spool)
        later = time.strftime("%Y%m%d%w%H%M%S", time.localtime(time.time() + 3600)).encode()
        for i in range(3000):
            path = os.path.join(spool, "deferred%04d" % i)
            with open(path, "wb") as f:
                f.write(MESSAGE + b".\r\n")
            with open(path + ".try", "wb") as f:
                f.write(b"TRY_:1\nTIME:%s\nFROM:alice@sender.test\nRCPT:dave@remote.test\nFILE:%s\n"
                        % (later, path.encode()))
            open(path + ".log", "wb").close()
        world.start_mail()
        time.sleep(1)  # the scanner's first pass has read them
        replies, data = world.send(["carol@remote.test"])
        acknowledged = time.time()
        check(data[0] == 250, data)
        wait_for(lambda: any(b"carol@remote.test" in m for m in world.sink_messages()), "the fresh message", 20)
        print("fresh message at the exchanger %.2f s after its 250, beside 3,000 deferred"
              % (time.time() - acknowledged))
        check(len(glob.glob(os.path.join(spool, "*.try"))) == 3000, "the deferred ones wait")
    finally:
        world.cleanup()


def scenario_kill_after_accept(dist):
    world = World(dist)
    try:
        one = world.instance("one", ["bob"])
        world.start_mail()
        replies, data = world.send(["bob@zelko.test", "carol@remote.test"])
        check(data[0] == 250, data)
        world.mail.send_signal(signal.SIGKILL)
        world.mail.wait()
        check(len(world.mailbox(one)) == 1, world.mailbox(one))
        world.start_mail()
        wait_for(lambda: any(b"carol@remote.test" in m for m in world.sink_messages()), "message at the sink")
    finally:
        world.cleanup()


def main():
    dist, scenario = sys.argv[1], sys.argv[2]
    globals()["scenario_" + scenario](dist)
    print("ok", scenario)


if __name__ == "__main__":
    main()
