#!/usr/bin/python3
"""What a "250" promises, end to end, with real peers (the world of
zelko_e2e.World: dnsmasq, smtp-sink, zelkomail on 2525):

- stranger_data: a client outside the trusted networks (an address added to
  lo after the server started) sends an empty message, 5 MiB without SIZE=,
  a message that has passed 51 relays, and 1 MiB before it goes away;
- flip: a DNS server of the test whose MX answer for flip.test names this
  machine first and the exchanger of remote.test afterwards;
- spool_full: the outbound spool on a small tmpfs, full when a trusted
  client's message arrives;
- spool_full_many: unpaced, the outbound spool on a tmpfs with room for
  about 300 recipients: a message to 1,000 recipients runs out of room in the
  middle of its copies, one to 200 fits and reaches the exchanger once for
  each recipient;
- loop: zelkomail on port 25, a trusted client's mail for addresses that
  are this machine (127.0.0.2, 0.0.0.0, a domain whose exchanger is there);
- deferral_disk_full, deferral_disk_full_restart: the outbound spool on a
  tmpfs of 512 KiB; the exchanger answers RCPT with 451 once the test has
  filled the tmpfs; then the test frees it: the message is still listed by
  `qzctl mail queue` and reaches the exchanger at its retry (after a restart
  of the server, in the second).

usage: kept_e2e.py DIST_DIR SCENARIO (in a network namespace of its own)
"""
import contextlib
import glob
import os
import re
import smtplib
import socket
import struct
import subprocess
import threading

from mail_queue_e2e import qzctl, queued_id
from zelko_e2e import (LENIENT_ADDRESS, MESSAGE, PORT, SINK_ADDRESS, STRANGER_ADDRESS, Exchanger, Stranger, World,
                       check, read, run_scenario, wait_for)

LOCAL_ERROR = b"451 Request action aborted: local error in processing\r\n"
TOO_LARGE = b"552 Requested mail action aborted: exceeded storage allocation\r\n"
TOO_MANY_HOPS = b"554 Too many hops\r\n"


class Client:
    """A raw SMTP client: each command's reply line as the server sent it."""

    def __init__(self, source=None, port=PORT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                             source_address=(source, 0) if source else None)
        self.lines = self.sock.makefile("rb")
        self.lines.readline()  # greeting

    def say(self, data):
        self.sock.sendall(data)
        return self.lines.readline()

    def transaction(self, rcpt="bob@zelko.test"):
        for command in (b"RSET\r\n", b"MAIL FROM:<victim@sender.test>\r\n",
                        b"RCPT TO:<" + rcpt.encode() + b">\r\n"):
            reply = self.say(command)
            check(reply.startswith(b"250"), (command, reply))
        check(self.say(b"DATA\r\n").startswith(b"354"), "354")

    def close(self):
        self.lines.close()
        self.sock.close()


def spool_files(folder):
    return sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))


def tmp_files(world):
    return os.listdir(os.path.join(world.start, "tmp"))


def scenario_stranger_data(dist):
    world = World(dist)
    try:
        one = world.instance("one", ["bob"])
        world.start_mail()
        with Stranger():
            client = Client(STRANGER_ADDRESS)
            check(client.say(b"HELO client.test\r\n").startswith(b"250"), "helo")
            # The CR LF of the DATA line starts the data: "." ends it at once.
            client.transaction()
            check(client.say(b".\r\n").startswith(b"250 Message received: "), "empty message")
            # 5 MiB without SIZE=: read to the end, refused, nothing kept.
            client.transaction()
            line = b"x" * 998 + b"\r\n"
            client.sock.sendall(line * (5 * 1024 * 1024 // len(line)) + b".\r\n")
            check(client.lines.readline() == TOO_LARGE, "5 MiB")
            check(client.say(b"NOOP\r\n") == b"250 OK\r\n", "the rest was no command")
            # More than 50 hops: a loop.
            client.transaction()
            hops = b"Received: from a.test by b.test; Mon, 14 Dec 2026 12:00:00 +0000\r\n" * 51
            check(client.say(hops + b"Subject: loop\r\n\r\nbody\r\n.\r\n") == TOO_MANY_HOPS, "51 hops")
            check(tmp_files(world) == [], tmp_files(world))
            check(len(world.mailbox(one)) == 1, world.mailbox(one))
            # 1 MiB, then gone: nothing stays in tmp.
            client.transaction()
            client.sock.sendall(b"y" * (1024 * 1024))
            client.close()
            # (The address stays until then: without it the rest of the
            # data would never arrive, and the server would wait for its
            # idle limit, which removes the file too.)
            wait_for(lambda: tmp_files(world) == [], "tmp emptied after the client left")
        # A stranger's message, empty too, begins with the verdicts on it.
        check(re.fullmatch(rb"Authentication-Results: [^;\r\n]+; spf=none smtp\.mailfrom=sender\.test; dkim=none; "
                           rb"dmarc=permerror\r\n\.\r\n", read(world.mailbox(one)[0])),
              read(world.mailbox(one)[0]))
        log = read(os.path.join(world.start, "zelkomail.log"))
        check(b'reply="552 Requested mail action aborted: exceeded storage allocation"' in log, log)
        check(b'reply="554 Too many hops"' in log, log)
        # What the server makes is its user's only.
        for path in (world.mailbox(one)[0], os.path.join(world.start, "zelkomail.log")):
            check(os.stat(path).st_mode & 0o777 == 0o600, "%s: %o" % (path, os.stat(path).st_mode))
        check(os.stat(os.path.join(one, "data", "email")).st_mode & 0o777 == 0o700, "mail folder")
    finally:
        world.cleanup()


class FlippingDns:
    """Answers MX queries for flip.test on address:53: the first names
    mx1.flip.test (this machine, by dnsmasq), every later one mx2.flip.test
    (remote.test's exchanger). Other names: no answer records."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.answers = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            self.sock.sendto(self.reply(query), peer)

    def reply(self, query):
        end = 12
        while query[end] != 0:
            end += 1 + query[end]
        question = query[12:end + 5]
        name = b".".join(query[i + 1:i + 1 + query[i]] for i in self.labels(query, 12)).lower()
        qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
        header = query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 0, 0, 0)
        if name != b"flip.test" or qtype != 15:
            return header + question
        host = b"mx1" if self.answers == 0 else b"mx2"
        self.answers += 1
        exchange = b"".join(bytes([len(l)]) + l for l in (host, b"flip", b"test")) + b"\x00"
        record = b"\xc0\x0c" + struct.pack(">HHIHH", 15, 1, 60, len(exchange) + 2, 10) + exchange
        return query[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0) + question + record

    @staticmethod
    def labels(data, at):
        while data[at] != 0:
            yield at
            at += 1 + data[at]

    def close(self):
        self.sock.close()


def scenario_flip(dist):
    """Decided once: the stranger was let in because flip.test's exchanger
    was this machine; the next answer (another host) changes nothing."""
    world = World(dist, hosts=[("mx1.flip.test", "127.0.1.1"), ("mx2.flip.test", SINK_ADDRESS)])
    flipping = FlippingDns("127.0.0.54")
    try:
        one = world.instance("one", ["alice"])
        with open(os.path.join(world.start, "mail_dns.inf"), "w") as f:
            f.write("127.0.0.54\r\n")
        world.start_mail()
        with Stranger():
            replies, data = world.send(["alice@flip.test"], source=STRANGER_ADDRESS)
        check(replies == [(250, b"alice@flip.test")], replies)
        check(data[0] == 250, data)
        check(len(world.mailbox(one)) == 1, world.mailbox(one))
        spooled = [p for p in glob.glob(os.path.join(world.start, "s_spool", "*")) if os.path.isfile(p)]
        check(spooled == [], spooled)
        check(world.sink_messages() == [], "relayed")
    finally:
        flipping.close()
        world.cleanup()


@contextlib.contextmanager
def spool_on_tmpfs(world, options):
    """The world's s_spool on a tmpfs mounted with `options`; the world is
    cleaned up afterwards."""
    spool = os.path.join(world.start, "s_spool")
    try:
        os.makedirs(spool)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", spool], check=True)
        yield spool
    finally:
        subprocess.run(["umount", "-l", spool], check=False)
        world.cleanup()


def scenario_spool_full(dist):
    """A copy that cannot be written is no "250": the client hears 451 and
    nothing of the message stays; once there is room again its retry is
    taken and delivered."""
    world = World(dist)
    with spool_on_tmpfs(world, "size=1m") as spool:
        world.start_mail()
        filler = os.path.join(spool, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        client = Client()
        check(client.say(b"HELO client.test\r\n").startswith(b"250"), "helo")
        client.transaction("carol@remote.test")
        check(client.say(MESSAGE + b".\r\n") == LOCAL_ERROR, "451 on a full spool")
        client.close()
        check(spool_files(spool) == ["filler"], os.listdir(spool))
        check(tmp_files(world) == [], tmp_files(world))
        os.remove(filler)
        replies, data = world.send(["carol@remote.test"])
        check(data[0] == 250, data)
        wait_for(lambda: [m for m in world.sink_messages([world.sink_dir]) if m.endswith(b"\n\n")],
                 "the retried message at the exchanger %r %r" % (world.sink_messages(), open(os.path.join(world.start, "zelkomail.log")).read()))
        log = read(os.path.join(world.start, "zelkomail.log"))
        check(b"route-failed" in log, log)


def many_recipients(count, start=0):
    return ["r%d@remote.test" % i for i in range(start, start + count)]


def send_many(recipients):
    """One message to every recipient; the reply to its data."""
    with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=120) as smtp:
        smtp.helo("client.test")
        smtp.mail("victim@sender.test")
        for rcpt in recipients:
            code, text = smtp.rcpt(rcpt)
            check(code == 250, (rcpt, code, text))
        return smtp.data(MESSAGE)


def scenario_spool_full_many(dist):
    """The "250" for many recipients waits until every one's files are on
    disk: when the spool has no room for all of them, the client hears 451
    and none of them stays; when it has, each is delivered once."""
    os.environ["ZELKOMAIL_PACING"] = "off"
    world = World(dist)
    # tmpfs counts every name as an inode: a recipient's copy and retry file
    # take two, so there is room for about 300 recipients.
    with spool_on_tmpfs(world, "size=64m,nr_inodes=600") as spool:
        world.start_mail()
        code, text = send_many(many_recipients(1000))
        check((code, text) == (451, b"Request action aborted: local error in processing"), (code, text))
        check(spool_files(spool) == [], spool_files(spool))
        check(tmp_files(world) == [], tmp_files(world))
        log = read(os.path.join(world.start, "zelkomail.log"))
        check(b"route-failed" in log and b" queued " not in log, log)

        recipients = many_recipients(200, start=1000)
        code, text = send_many(recipients)
        check(code == 250, (code, text))
        wait_for(lambda: len(world.sink_messages([world.sink_dir])) >= len(recipients),
                 "%d messages at the exchanger" % len(recipients), seconds=120)
        got = sorted(re.search(rb"X-Rcpt-Args: <([^>]*)>", m).group(1).decode()
                     for m in world.sink_messages([world.sink_dir]))
        check(got == sorted(recipients), got)
        wait_for(lambda: not world.spool_busy(), "an empty spool")
        # Delivered at their first attempt, the copies never had a log.
        check(glob.glob(os.path.join(spool, "*.log")) == [], os.listdir(spool))


def scenario_loop(dist):
    """Addresses of this machine are local on port 25: delivered, or
    reported, never sent over SMTP to ourselves."""
    world = World(dist, hosts=[("loop.test", "127.0.0.2")])
    try:
        one = world.instance("one", ["alice"])
        # Port 25 of every address is the server's own: no exchanger here.
        for process in world.processes:
            if process.args[0] == "smtp-sink":
                process.kill()
                process.wait()
        world.start_mail(port=25)
        # loop.test has no exchanger and its own address is 127.0.0.2.
        for rcpt in ("alice@[127.0.0.2]", "alice@[0.0.0.0]", "alice@loop.test"):
            replies, data = world.send([rcpt], port=25)
            check(replies[0][0] == 250 and data[0] == 250, (rcpt, replies, data))
        check(len(world.mailbox(one)) == 3, world.mailbox(one))
        check(spool_files(os.path.join(world.start, "s_spool")) == [], "queued for delivery to ourselves")
        log = read(os.path.join(world.start, "zelkomail.log"))
        check(log.count(b" received ") == 3, log)
    finally:
        world.cleanup()


class PausingExchanger(Exchanger):
    """lenient.test's exchanger: its first session stops before its reply
    to RCPT (`waiting` set) until the test lets it go on (`go`), then
    answers 451; later sessions take the message (`messages`)."""

    def __init__(self):
        self.sessions = 0
        self.waiting = threading.Event()
        self.go = threading.Event()
        self.messages = []
        super().__init__(LENIENT_ADDRESS)

    def take(self, peer):
        self.sessions += 1
        threading.Thread(target=self.session, args=(peer, self.sessions == 1), daemon=True).start()

    def session(self, peer, deferring):
        with peer, peer.makefile("rb") as lines:
            peer.sendall(b"220 lenient.test\r\n")
            data = None
            for line in lines:
                if data is not None:
                    if line == b".\r\n":
                        self.messages.append(b"".join(data))
                        data = None
                        peer.sendall(b"250 queued\r\n")
                    else:
                        data.append(line)
                    continue
                command = line[:4].upper()
                if command == b"RCPT" and deferring:
                    self.waiting.set()
                    self.go.wait(120)
                    peer.sendall(b"451 4.3.0 Try again later\r\n")
                elif command == b"DATA":
                    data = []
                    peer.sendall(b"354 go on\r\n")
                elif command == b"QUIT":
                    peer.sendall(b"221 bye\r\n")
                    return
                else:
                    peer.sendall(b"250 ok\r\n")


def fill(folder):
    """A file that takes the file system's last byte; its path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
    return filler


def deferral_disk_full(dist, restart):
    os.environ["ZELKOMAIL_RETRY_DELAYS"] = "3"
    world = World(dist)
    exchanger = PausingExchanger()
    with spool_on_tmpfs(world, "size=512k") as spool:
        world.start_mail()
        replies, data = world.send(["dave@lenient.test"])
        check(data[0] == 250, data)
        spool_id = queued_id(world, "dave@lenient.test")
        check(exchanger.waiting.wait(90), "the attempt at the exchanger")
        filler = fill(spool)
        exchanger.go.set()
        log_path = os.path.join(world.start, "zelkomail.log")
        wait_for(lambda: b"settle-failed id=" + spool_id.encode() in read(log_path), "the failed settling")
        log = read(log_path)
        check(b" deferred id=" + spool_id.encode() not in log, "deferred without a retry file: %r" % log)
        check(os.path.exists(os.path.join(spool, spool_id)), "the message stays")
        check(spool_id in qzctl(world, "mail", "queue"), "listed while the disk is full")
        if restart:
            world.mail.terminate()
            world.mail.wait()
            world.processes.remove(world.mail)
        os.remove(filler)
        if restart:
            world.start_mail()
        wait_for(lambda: exchanger.messages, "the message at the exchanger at its retry %r" % read(log_path))
        check(exchanger.messages[0].endswith(b"last line\r\n"), exchanger.messages)
        wait_for(lambda: b"delivered id=" + spool_id.encode() in read(log_path), "delivered line")
        check(spool_id not in qzctl(world, "mail", "queue"), "gone from the queue once delivered")
        check(sorted(os.listdir(spool)) == ["try_backup"], os.listdir(spool))
        check(os.listdir(os.path.join(spool, "try_backup")) == [], "no backup left")
    exchanger.close()


def scenario_deferral_disk_full(dist):
    """The disk fills while an attempt waits for the exchanger's 451: the
    retry file cannot be written, so the backup stays (never "deferred"
    without a file); once there is room the queue writes it and the message
    is delivered at its retry."""
    deferral_disk_full(dist, restart=False)


def scenario_deferral_disk_full_restart(dist):
    """As deferral_disk_full, with the server stopped while the disk is full
    and started once there is room: the start puts the backup back."""
    deferral_disk_full(dist, restart=True)


if __name__ == "__main__":
    run_scenario(globals())
