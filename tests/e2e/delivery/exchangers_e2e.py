#!/usr/bin/python3
"""How zelkomail finds and tries a domain's exchangers, with real peers: a
DNS server of the test that compresses names as BIND, NSD and unbound do
(zone_server.py), or dnsmasq with a reply too long for UDP; exchangers on
the other host (smtp-sink, and listeners of the test that greet with 421
or answer in pieces). Every message here must arrive on its first attempt
(or be refused at once).

usage: exchangers_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own (port 53 on 127.0.0.53 and port 25
on the other host are fixed); zelkomail listens on 2525.
"""
import glob
import os
import re
import smtplib
import socket
import struct
import time

from zelko_e2e import (DNS_ADDRESS, MESSAGE, PORT, SENDER, SENDER_SINK_ADDRESS, SINK_ADDRESS, Exchanger, Peers,
                       check, dns_answers, prepare_start_folder, queue_message, read, run_scenario, wait_for)
from zone_server import ZoneServer

GREETS_421_ADDRESS = "198.51.100.11"
DEAD_ADDRESS = "198.51.100.12"  # an address of the other host where nothing listens
SPLIT_ADDRESS = "198.51.100.13"
BACKUP_ADDRESS = "198.51.100.14"


class Mail(Peers):
    """A start folder asking DNS_ADDRESS, sender.test's exchanger (smtp-sink
    on SENDER_SINK_ADDRESS, for reports), and zelkomail once started."""

    def __init__(self, dist):
        super().__init__("zelko-mx.")
        self.dist = dist
        self.start = os.path.join(self.root, "start")
        prepare_start_folder(self.start)
        self.registry = os.path.join(self.root, "registry")
        self.sender_sink = self.nobody_folder("sender-sink")
        self.start_sink(SENDER_SINK_ADDRESS, "sender.test", self.sender_sink)

    def start_mail(self):
        self.start_zelkomail(self.dist, self.start, self.registry)

    def send(self, recipient):
        """MESSAGE from a trusted client; the RCPT reply and the DATA reply."""
        with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60) as smtp:
            smtp.helo("client.test")
            smtp.mail(SENDER)
            reply = smtp.rcpt(recipient)
            return reply, smtp.data(MESSAGE) if reply[0] == 250 else None

    def log(self):
        path = os.path.join(self.start, "zelkomail.log")
        return read(path).decode("latin-1") if os.path.exists(path) else ""

    def delivered_line(self, recipient):
        """The mail log's "delivered" line for `recipient`, once it is there."""
        def line():
            for entry in self.log().splitlines():
                if entry.split(" ")[3:4] == ["delivered"] and "to=<%s>" % recipient in entry:
                    return entry
            return None
        return wait_for(line, "delivered to " + recipient)

    def messages(self, folder):
        def whole():
            found = [read(p) for p in glob.glob(os.path.join(folder, "*"))]
            return [m for m in found if m.endswith(b"\n\n")]
        return wait_for(whole, "a message in " + folder)


def zone(extra):
    records = {"ready.test": [("A", "192.0.2.1")],
               "sender.test": [("MX", (10, "mx.sender.test"))],
               "mx.sender.test": [("A", SENDER_SINK_ADDRESS)]}
    records.update(extra)
    return records


def mx_bytes(reply):
    """The RDATA of each MX answer of a raw reply (after the question)."""
    count, = struct.unpack(">H", reply[6:8])
    at = 12
    while reply[at] != 0:
        at += 1 + reply[at]
    at += 5
    found = []
    for _ in range(count):
        at += 2  # the owner: a pointer
        _, _, _, length = struct.unpack(">HHIH", reply[at:at + 10])
        found.append(reply[at + 10:at + 10 + length])
        at += 10 + length
    return found


def first_attempt(mail, recipient):
    """The delivered line names no earlier attempt (tries counts them)."""
    line = mail.delivered_line(recipient)
    check(re.search(r" tries=0( |$)", line), line)
    return line


def scenario_parent_pointer(dist):
    """Item: an exchanger in the parent domain, written as a label and a
    pointer into the question."""
    mail = Mail(dist)
    dns = ZoneServer(zone({"sub.zone.test": [("MX", (10, "mx.zone.test"))],
                           "mx.zone.test": [("A", SINK_ADDRESS)]}))
    try:
        wait_for(lambda: dns_answers(DNS_ADDRESS), "the zone server")
        check(mx_bytes(dns.ask("sub.zone.test")) == [b"\x00\x0a\x02mx\xc0\x10"], dns.ask("sub.zone.test"))
        sink = mail.nobody_folder("sink")
        mail.start_sink(SINK_ADDRESS, "mx.zone.test", sink)
        mail.start_mail()
        reply, data = mail.send("bob@sub.zone.test")
        check(reply[0] == 250 and data[0] == 250, (reply, data))
        line = first_attempt(mail, "bob@sub.zone.test")
        check("relay=mx.zone.test[%s]" % SINK_ADDRESS in line, line)
        check(b"X-Rcpt-Args: <bob@sub.zone.test>" in mail.messages(sink)[0], mail.messages(sink))
    finally:
        dns.close()
        mail.cleanup()


def scenario_preference(dist):
    """Item: the backup (20) listed before the primary (10)."""
    mail = Mail(dist)
    dns = ZoneServer(zone({"two.test": [("MX", (20, "backup.two.test")), ("MX", (10, "primary.two.test"))],
                           "backup.two.test": [("A", BACKUP_ADDRESS)],
                           "primary.two.test": [("A", SINK_ADDRESS)]}))
    try:
        primary, backup = mail.nobody_folder("primary"), mail.nobody_folder("backup")
        mail.start_sink(SINK_ADDRESS, "primary.two.test", primary)
        mail.start_sink(BACKUP_ADDRESS, "backup.two.test", backup)
        mail.start_mail()
        for n in range(3):
            reply, data = mail.send("bob%d@two.test" % n)
            check(reply[0] == 250 and data[0] == 250, (reply, data))
            line = first_attempt(mail, "bob%d@two.test" % n)
            check("relay=primary.two.test[%s]" % SINK_ADDRESS in line, line)
        check(glob.glob(os.path.join(backup, "*")) == [], "the backup got mail")
    finally:
        dns.close()
        mail.cleanup()


class Greets421(Exchanger):
    def take(self, peer):
        with peer:
            peer.sendall(b"421 4.3.2 greets.test Service not available\r\n")


class SplitReplies(Exchanger):
    """Takes every message, each reply in two segments 0.3 s apart (a
    multi-line reply as its first line, then its last)."""

    def __init__(self, address):
        self.received = []
        super().__init__(address)

    def take(self, peer):
        peer.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def say(first, last):
            peer.sendall(first)
            time.sleep(0.3)
            peer.sendall(last)

        with peer, peer.makefile("rb") as lines:
            say(b"220-split.test\r\n", b"220 split.test ready\r\n")
            data = None
            for line in lines:
                if data is not None:
                    if line == b".\r\n":
                        self.received.append(data)
                        data = None
                        say(b"250-2.0.0 queued\r\n", b"250 2.0.0 Ok: queued\r\n")
                    else:
                        data += line
                    continue
                verb = line[:4].upper()
                if verb in (b"HELO", b"EHLO"):
                    say(b"250-split.test\r\n", b"250 8BITMIME\r\n")
                elif verb == b"MAIL":
                    say(b"250-2.1.0 Ok\r\n", b"250 2.1.0 Sender ok\r\n")
                elif verb == b"RCPT":
                    say(b"25", b"0 2.1.5 Recipient ok\r\n")
                elif verb == b"DATA":
                    say(b"354 End data with <CR><LF>.<CR><LF>\r\n", b"")
                    data = b""
                elif verb == b"QUIT":
                    say(b"221 2.0.0 Bye\r\n", b"")
                    return
                else:
                    say(b"250 2.0.0 Ok\r\n", b"")


def scenario_next_exchanger(dist):
    """Item: the first exchanger refuses connections, the second greets with
    421, the third (answering in pieces) takes the message, all in one
    attempt."""
    mail = Mail(dist)
    dns = ZoneServer(zone({"three.test": [("MX", (10, "dead.three.test")), ("MX", (20, "busy.three.test")),
                                          ("MX", (30, "split.three.test"))],
                           "dead.three.test": [("A", DEAD_ADDRESS)],
                           "busy.three.test": [("A", GREETS_421_ADDRESS)],
                           "split.three.test": [("A", SPLIT_ADDRESS)]}))
    busy, split = Greets421(GREETS_421_ADDRESS), SplitReplies(SPLIT_ADDRESS)
    try:
        mail.start_mail()
        reply, data = mail.send("bob@three.test")
        check(reply[0] == 250 and data[0] == 250, (reply, data))
        line = first_attempt(mail, "bob@three.test")
        check("relay=split.three.test[%s]" % SPLIT_ADDRESS in line, line)
        check(len(split.received) == 1 and split.received[0].endswith(b"last line\r\n"), split.received)
        check("deferred" not in mail.log(), mail.log())
    finally:
        busy.close()
        split.close()
        dns.close()
        mail.cleanup()


def scenario_truncated(dist):
    """Item: 40 MX records from dnsmasq, too many for a UDP reply (TC set):
    asked again over TCP, the most preferred one gets the message."""
    mail = Mail(dist)
    argv = ["dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--keep-in-foreground",
            "--listen-address=" + DNS_ADDRESS, "--bind-interfaces", "--port=53", "--local=/test/",
            "--host-record=ready.test,192.0.2.1", "--mx-host=sender.test,mx.sender.test,10",
            "--host-record=mx.sender.test," + SENDER_SINK_ADDRESS, "--host-record=mx38.many.test," + SINK_ADDRESS]
    argv += ["--mx-host=many.test,mx%02d.many.test,%d" % (n, 100 - n) for n in range(1, 41)]
    mail.spawn(argv)
    try:
        wait_for(lambda: dns_answers(DNS_ADDRESS), "dnsmasq")
        query = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x04many\x04test\x00" + struct.pack(">HH", 15, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(query, (DNS_ADDRESS, 53))
            flags, = struct.unpack(">H", s.recv(4096)[2:4])
        check(flags & 0x0200, "dnsmasq's UDP reply is not truncated: %x" % flags)
        # mx40 (preference 60) and mx39 do not resolve; mx38 (62) is the
        # first that does: the order needs every record of the whole reply.
        sink = mail.nobody_folder("sink")
        mail.start_sink(SINK_ADDRESS, "mx38.many.test", sink)
        mail.start_mail()
        reply, data = mail.send("bob@many.test")
        check(reply[0] == 250 and data[0] == 250, (reply, data))
        line = first_attempt(mail, "bob@many.test")
        check("relay=mx38.many.test[%s]" % SINK_ADDRESS in line, line)
    finally:
        mail.cleanup()


def scenario_null_mx(dist):
    """Item: a domain with a null MX is refused at RCPT TO (a trusted client
    too), and a message already queued for it is returned at once."""
    mail = Mail(dist)
    dns = ZoneServer(zone({"nomail.test": [("MX", (0, "")), ("A", SINK_ADDRESS)]}))
    try:
        check(mx_bytes(dns.ask("nomail.test")) == [b"\x00\x00\x00"], dns.ask("nomail.test"))
        spool = os.path.join(mail.start, "s_spool")
        os.makedirs(spool)
        queue_message(os.path.join(spool, "20260101000000123"), MESSAGE + b".\r\n", "carol@nomail.test", tries=1)
        mail.start_mail()
        reply, data = mail.send("bob@nomail.test")
        check(reply == (556, b"Domain does not accept mail"), reply)
        report = mail.messages(mail.sender_sink)
        check(len(report) == 1 and b"Domain does not accept mail (null MX)" in report[0], report)
        check(b"X-Rcpt-Args: <%s>" % SENDER.encode() in report[0], report[0])
        wait_for(lambda: not glob.glob(os.path.join(spool, "*.try")), "the spool drained")
        check(re.search(r" refused .*to=<carol@nomail\.test>", mail.log()), mail.log())
    finally:
        dns.close()
        mail.cleanup()


if __name__ == "__main__":
    run_scenario({name: value for name, value in globals().items() if name.startswith("scenario_")})
