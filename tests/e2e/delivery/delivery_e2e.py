#!/usr/bin/python3
"""End-to-end delivery of zelkomail with real peers: dnsmasq answers the MX
and A records of the test domains, Postfix's smtp-sink is the remote
exchanger (and, always accepting, the exchanger of the senders' domain),
swaks and smtplib are the clients.

usage: delivery_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own (smtp-sink on 198.51.100.9:25, on
the other host of zelko_e2e.RemoteHost, and dnsmasq on 127.0.0.53:53 are
fixed ports). zelkomail listens on 2525. The
world of these peers is zelko_e2e.World (tests/e2e/zelko_e2e.py).
"""
import glob
import os
import re
import signal
import smtplib
import socket
import subprocess
import threading
import time

from zelko_e2e import (HERE_ADDRESS6, LENIENT_ADDRESS, MESSAGE, PORT, STRANGER_ADDRESS, STRANGER_ADDRESS6,
                       Exchanger, Stranger, World, check, dot_stuffed, queue_message, read, remote_host,
                       run_scenario, spool_stamp, wait_for)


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
        with Stranger():
            replies, data = world.send(["carol@remote.test", "bob@zelko.test"], source=STRANGER_ADDRESS)
        check(replies[0] == (550, b"Relaying denied"), replies)
        check(replies[1][0] == 250, replies)
        check(data[0] == 250, data)
    finally:
        world.cleanup()


# Every form in which relay tests write a remote address, and local forms
# that name no user: each is refused to a stranger, and nothing of theirs
# leaves the machine, neither as a relayed copy nor as a report.
STRANGER_FORMS = [
    ("<DAVE@REMOTE.TEST>", 550),
    ("<dave@remote.test.>", 550),
    ("<dave@[198.51.100.9]>", 550),
    ("<dave@198.51.100.9>", 550),
    ("<dave@[127.0.0.9]>", 550),  # this machine: no user dave
    ("<dave@[0.0.0.0]>", 550),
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


def swaks(argv, to, server, port=PORT):
    """swaks over IPv6 to [server]:port for `to`; its exit code and output."""
    done = subprocess.run(argv + ["swaks", "-6", "--server", server, "--port", str(port), "--helo", "client.test",
                                  "--from", "alice@sender.test", "--to", to, "--timeout", "60"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode("latin-1")


# IPv6 in: the server listens on one port for both families. A client over
# ::1 is this machine and may relay; a stranger on the other host (an IPv6
# address of 2001:db8::/32 behind the veth pair) may write to local users
# only and gets the IPv4 stranger's refusal for a remote recipient; the log
# names the IPv6 clients; IPv4 clients arrive as before; an IPv6 prefix in
# relay_networks.inf makes that client trusted.
def scenario_ipv6_in(dist):
    world = World(dist)
    try:
        one = world.instance("one", ["bob"])
        remote_host().add_ipv6()
        world.start_mail()
        code, said = swaks([], "carol@remote.test", "::1")
        check(code == 0, said)
        wait_for(lambda: any(b"carol@remote.test" in m for m in world.sink_messages()), "relayed from ::1")
        stranger = remote_host().command([])
        code, said = swaks(stranger, "bob@zelko.test", HERE_ADDRESS6)
        check(code == 0, said)
        check(len(world.mailbox(one)) == 1, world.mailbox(one))
        code, said = swaks(stranger, "dave@remote.test", HERE_ADDRESS6)
        check(code != 0 and "<** 550 Relaying denied" in said, said)
        replies, data = world.send(["bob@zelko.test"])  # IPv4 still, on the same port
        check(replies == [(250, b"bob@zelko.test")] and data[0] == 250, (replies, data))
        log = read(os.path.join(world.start, "zelkomail.log")).decode()
        check("client=" + STRANGER_ADDRESS6 in log.replace(" client=[", " client="), log)
        time.sleep(2)
        check(not any(b"dave@remote.test" in m for m in world.sink_messages()), "the stranger relayed")
        # Listed by its IPv6 prefix in relay_networks.inf, the same client is
        # trusted after a restart.
        world.mail.kill()
        world.mail.wait()
        with open(os.path.join(world.start, "relay_networks.inf"), "w") as f:
            f.write("2001:db8::/32\n")
        world.start_mail()
        code, said = swaks(stranger, "erin@remote.test", HERE_ADDRESS6)
        check(code == 0, said)
        wait_for(lambda: any(b"erin@remote.test" in m for m in world.sink_messages()), "relayed for 2001:db8::/32")
    finally:
        world.cleanup()


class LenientExchanger(Exchanger):
    """An exchanger as many were before 2024: it ends a line at a bare LF,
    so LF "." LF ends its data. Counts the messages it takes."""

    def __init__(self):
        self.messages = []
        super().__init__(LENIENT_ADDRESS)

    def take(self, peer):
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


class CountingExchanger(Exchanger):
    """lenient.test's exchanger that accepts everything and counts its
    connections and the messages on each."""

    def __init__(self):
        self.connections = 0
        self.messages = []
        self.lock = threading.Lock()
        super().__init__(LENIENT_ADDRESS)

    def take(self, peer):
        with self.lock:
            self.connections += 1
            number = self.connections
        threading.Thread(target=self.session, args=(peer, number), daemon=True).start()

    def session(self, peer, number):
        with peer, peer.makefile("rb") as lines:
            peer.sendall(b"220 lenient.test\r\n")
            data = None
            for line in lines:
                if data is not None:
                    if line == b".\r\n":
                        with self.lock:
                            self.messages.append((number, b"".join(data)))
                        data = None
                        peer.sendall(b"250 queued\r\n")
                    else:
                        data.append(line)
                elif line.upper().startswith(b"DATA"):
                    data = []
                    peer.sendall(b"354 go on\r\n")
                elif line.upper().startswith(b"QUIT"):
                    peer.sendall(b"221 bye\r\n")
                    return
                else:
                    peer.sendall(b"250 ok\r\n")


def scenario_reuse(dist):
    """Unpaced, 200 messages to one domain reach its exchanger over a handful
    of connections; each message is logged as delivered once, with the
    number of messages its connection had carried."""
    os.environ["ZELKOMAIL_PACING"] = "off"
    world = World(dist)
    exchanger = CountingExchanger()
    try:
        world.start_mail()
        with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60) as smtp:
            smtp.helo("client.test")
            for i in range(200):
                smtp.sendmail("alice@sender.test", ["user%d@lenient.test" % i], MESSAGE)
                smtp.rset()  # this server takes one message a transaction
        wait_for(lambda: len(exchanger.messages) >= 200, "200 messages at the exchanger", seconds=120)
        check(len(exchanger.messages) == 200, len(exchanger.messages))
        check(exchanger.connections <= 10, "%d connections for 200 messages" % exchanger.connections)
        # The log's line comes once the message's files are gone, a moment
        # after the exchanger has the message.
        def delivered_lines():
            log = read(os.path.join(world.start, "zelkomail.log")).decode()
            lines = [l for l in log.splitlines() if " delivered " in l]
            return len(lines) >= 200 and lines
        delivered = wait_for(delivered_lines, "200 delivered lines")
        check(len(delivered) == 200, len(delivered))
        uses = sorted(int(re.search(r" conn_use=(\d+) ", l).group(1)) for l in delivered)
        check(uses[-1] > 1, uses)
        check(not world.spool_busy(), world.spool_report())
    finally:
        exchanger.close()
        world.cleanup()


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
        queue_message(os.path.join(spool, "stored1"),
                      b"Subject: old\r\n\r\nold\n.\n" + SMUGGLED.replace(b"\r\n", b"\n") + b".\r\n",
                      "carol@lenient.test", log=False)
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
        later = spool_stamp(3600)
        for i in range(3000):
            queue_message(os.path.join(spool, "deferred%04d" % i), MESSAGE + b".\r\n", "dave@remote.test", tries=1,
                          due=later)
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


if __name__ == "__main__":
    run_scenario(globals())
