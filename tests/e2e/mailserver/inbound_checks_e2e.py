#!/usr/bin/python3
"""Received mail that says who really sent it, end to end: zelkomail with
dnsmasq publishing SPF records, DKIM keys, DMARC policies and a blocklist,
and strangers on another host (a network namespace of this run, behind a
veth pair) sending messages that python3-dkim signed.

usage: inbound_checks_e2e.py DIST_DIR all

One server (ZELKOMAIL_DNSBL=bl.test) and, in turn: a signed message that
passes SPF, DKIM and DMARC; the same with a forged Authentication-Results
field naming this host; a forgery of a p=reject domain, alone or behind a
second From field (refused after its data, nothing kept); a signed message altered on the way (delivered under
p=quarantine with dkim=fail); a client the blocklist lists (554 at RCPT TO)
and one it answers with an error code (let in, logged); a trusted client's
mail, which gets no field. Runs inside the isolation harness, in a network
namespace of its own (ports 25 and 53).
"""
import base64
import ctypes
import glob
import os
import shutil
import smtplib
import socket
import subprocess
import tempfile

import dkim

from zelko_e2e import (CLONE_NEWNET, HERE_ADDRESS, PORT, World, check, read, remote_host, run_scenario)

GOOD_CLIENT = "198.51.100.12"
LISTED_CLIENT = "198.51.100.13"
ERROR_CODED_CLIENT = "198.51.100.14"


def reversed_name(address, zone):
    return ".".join(reversed(address.split("."))) + "." + zone


def make_key(folder):
    """An RSA key for good.test and news.test: the PEM and the key's TXT
    record in dnsmasq's form (strings of at most 255 bytes, comma-separated)."""
    path = os.path.join(folder, "dkim.key")
    subprocess.run(["openssl", "genrsa", "-out", path, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    public = base64.b64encode(der).decode()
    return read(path), "v=DKIM1; k=rsa; p=" + public[:200] + "," + public[200:]


def records(key_txt):
    """The test's zone: (name, text) TXT records and (name, address) hosts."""
    texts = [
        ("good.test", "v=spf1 ip4:%s -all" % GOOD_CLIENT),
        ("sel._domainkey.good.test", key_txt),
        ("_dmarc.good.test", "v=DMARC1; p=reject"),
        ("news.test", "v=spf1 -all"),
        ("sel._domainkey.news.test", key_txt),
        ("_dmarc.news.test", "v=DMARC1; p=quarantine"),
        ("bank.test", "v=spf1 ip4:198.51.100.20 -all"),
        ("_dmarc.bank.test", "v=DMARC1; p=reject"),
    ]
    hosts = [(reversed_name(LISTED_CLIENT, "bl.test"), "127.0.0.2"),
             (reversed_name(ERROR_CODED_CLIENT, "bl.test"), "127.255.255.254")]
    return texts, hosts


def signed(key, sender, subject, extra=b""):
    message = (extra + b"From: Sender <" + sender + b">\r\nTo: bob@zelko.test\r\nSubject: " + subject +
               b"\r\n\r\nHello from " + sender + b".\r\n")
    domain = sender.split(b"@")[1]
    field = dkim.sign(message, b"sel", domain, key, include_headers=[b"from", b"to", b"subject"])
    return field + message


class StrangerSMTP(smtplib.SMTP):
    """An SMTP client whose socket belongs to the other host, bound to
    `source` there: its connections come from another machine."""

    def __init__(self, source):
        self.stranger_source = source
        super().__init__(local_hostname="stranger.test", timeout=60)

    def _get_socket(self, host, port, timeout):
        libc = ctypes.CDLL(None, use_errno=True)
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open("/proc/%d/ns/net" % remote_host().holder.pid, os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                sock = socket.socket()
                sock.bind((self.stranger_source, 0))
            finally:
                libc.setns(here, CLONE_NEWNET)
        finally:
            os.close(here)
            os.close(there)
        sock.settimeout(timeout)
        sock.connect((host, port))
        return sock


def send(source, sender, message, host=HERE_ADDRESS):
    """MAIL FROM `sender` to bob; returns (RCPT reply, DATA reply or None)
    and the server's host name from its greeting."""
    smtp = StrangerSMTP(source) if source else smtplib.SMTP(local_hostname="client.test", timeout=60)
    try:
        greeting = smtp.connect(host, PORT)[1].split()[0]
        smtp.helo("client.test")
        smtp.mail(sender)
        rcpt = smtp.rcpt("bob@zelko.test")
        data = None
        if rcpt[0] == 250:
            try:
                data = smtp.data(message)
            except smtplib.SMTPDataError as error:
                data = (error.smtp_code, error.smtp_error)
        smtp.quit()
        return rcpt, data, greeting
    finally:
        smtp.close()


def header_of(message):
    return message.split(b"\r\n\r\n", 1)[0]


def scenario_all(dist):
    keys = tempfile.mkdtemp(prefix="zelko-auth-keys.")
    try:
        key, key_txt = make_key(keys)
    finally:
        shutil.rmtree(keys, ignore_errors=True)
    texts, hosts = records(key_txt)
    world = World(dist, hosts=hosts, texts=texts)
    try:
        one = world.instance("one", ["bob"])
        world.mail = world.start_zelkomail(world.dist, world.start, world.registry,
                                           extra_env={"ZELKOMAIL_DNSBL": "bl.test"})
        log_path = os.path.join(world.start, "zelkomail.log")
        remote_host()
        delivered = []

        def newest():
            boxes = world.mailbox(one)
            fresh = [b for b in boxes if b not in delivered]
            check(len(fresh) == 1, "one new mail: %r" % fresh)
            delivered.extend(fresh)
            return read(fresh[0])

        # A signed message from the domain's own address: all pass.
        message = signed(key, b"alice@good.test", b"pass")
        rcpt, data, host = send(GOOD_CLIENT, "alice@good.test", message)
        check(rcpt[0] == 250 and data[0] == 250, (rcpt, data))
        field = (b"Authentication-Results: " + host + b"; spf=pass smtp.mailfrom=good.test; dkim=pass "
                 b"header.d=good.test header.s=sel; dmarc=pass header.from=good.test\r\n")
        mail = newest()
        check(mail == field + message + b".\r\n", mail)
        check(b"auth=spf:pass,dkim:pass,dmarc:pass" in read(log_path), read(log_path))

        # The same with a forged verdict of ours: it goes, ours stays.
        forged = b"Authentication-Results: " + host + b"; spf=pass; dkim=pass header.d=bank.test; dmarc=pass\r\n"
        message = signed(key, b"alice@good.test", b"forged field", extra=forged)
        rcpt, data, _ = send(GOOD_CLIENT, "alice@good.test", message)
        check(data[0] == 250, data)
        mail = newest()
        check(header_of(mail).count(b"Authentication-Results:") == 1, mail)
        check(mail.startswith(field) and forged not in mail, mail)

        # A forgery of a reject domain: refused after its data, nothing kept.
        message = b"From: CEO <ceo@bank.test>\r\nTo: bob@zelko.test\r\nSubject: pay now\r\n\r\nurgent\r\n"
        rcpt, data, _ = send(GOOD_CLIENT, "ceo@bank.test", message)
        check(rcpt[0] == 250, rcpt)
        check(data == (550, b"DMARC policy of bank.test rejects this message"), data)
        check(len(world.mailbox(one)) == len(delivered), "the forgery reached a mail folder")
        check(glob.glob(os.path.join(world.start, "tmp", "*")) == [], "left in tmp")
        check(b"auth=spf:fail,dkim:none,dmarc:fail" in read(log_path), read(log_path))

        # A second From field hides nothing: bank.test's policy still bites.
        message = (b"From: alice@good.test\r\nFrom: CEO <ceo@bank.test>\r\nTo: bob@zelko.test\r\n"
                   b"Subject: pay now\r\n\r\nurgent\r\n")
        rcpt, data, _ = send(GOOD_CLIENT, "alice@good.test", message)
        check(data == (550, b"DMARC policy of bank.test rejects this message"), data)
        check(len(world.mailbox(one)) == len(delivered), "the forgery reached a mail folder")

        # Altered on the way: the signature fails; quarantine is delivered.
        message = signed(key, b"editor@news.test", b"altered").replace(b"Hello from", b"Goodbye from")
        rcpt, data, _ = send(GOOD_CLIENT, "editor@news.test", message)
        check(data[0] == 250, data)
        mail = newest()
        check(mail.startswith(b"Authentication-Results: " + host + b"; spf=fail smtp.mailfrom=news.test; dkim=fail "
                              b"header.d=news.test header.s=sel; dmarc=fail header.from=news.test\r\n"), mail)

        # Blocklists: a listing refuses at RCPT TO; an error code is no listing.
        rcpt, data, _ = send(LISTED_CLIENT, "alice@good.test", signed(key, b"alice@good.test", b"listed"))
        check(rcpt == (554, ("Client host [%s] blocked using bl.test" % LISTED_CLIENT).encode()), rcpt)
        check(data is None, data)
        rcpt, data, _ = send(ERROR_CODED_CLIENT, "alice@good.test", signed(key, b"alice@good.test", b"coded"))
        check(rcpt[0] == 250 and data[0] == 250, (rcpt, data))
        newest()
        log = read(log_path)
        check(("dnsbl-error client=%s zone=bl.test answer=127.255.255.254" % ERROR_CODED_CLIENT).encode() in log, log)
        check(("reply=\"554 Client host [%s] blocked using bl.test\"" % LISTED_CLIENT).encode() in log, log)

        # A trusted client: neither checked nor marked.
        message = b"From: ceo@bank.test\r\nTo: bob@zelko.test\r\nSubject: inside\r\n\r\nfrom here\r\n"
        rcpt, data, _ = send(None, "ceo@bank.test", message, host="127.0.0.1")
        check(data[0] == 250, data)
        check(newest() == message + b".\r\n", "a trusted client's mail changed")
    finally:
        world.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
