#!/usr/bin/python3
"""What the large providers ask of a sender, end to end: zelkomail with a
certificate and a DKIM key relays to an exchanger that offers STARTTLS (one
written here with Python's ssl module) over TLS, and the message verifies
with an independent DKIM verifier (Debian's python3-dkim) that reads the
published key from dnsmasq; an exchanger whose handshake fails gets the
message in clear text on the next attempt, still signed; a report to the
sender is signed with the key of the host's domain.

usage: tls_delivery_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own (the world of zelko_e2e.World: dnsmasq
on 127.0.0.53:53, exchangers on the other host). The key is made with the
operator's command, `qzctl mail dkim`, and published through dnsmasq's
--txt-record.
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

import dkim
import dns.resolver

from zelko_e2e import (DNS_ADDRESS, HERE_ADDRESS, LENIENT_ADDRESS, PORT, Exchanger, World, check, port_open,
                       read, run_scenario, wait_for)

HOST = "mail.sender.test"
MESSAGE = (b"From: Alice <alice@sender.test>\r\nTo: carol@lenient.test\r\nSubject: signed\r\n"
           b"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@sender.test>\r\n\r\n"
           b"first line  with  blanks \r\n.leading dot\r\n\r\nlast line\r\n\r\n")


def make_dkim_key(dist, domain, selector):
    """A key made by `qzctl mail dkim` in a folder of its own (qzctl works
    where its program lies); returns the folder and the TXT value."""
    folder = tempfile.mkdtemp(prefix="zelko-dkim.")
    shutil.copy2(os.path.join(dist, "qzctl"), folder)
    result = subprocess.run([os.path.join(folder, "qzctl"), "mail", "dkim", domain, selector], cwd=folder,
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(folder, "registry")))
    check(result.returncode == 0, result.stdout + result.stderr)
    name = "%s._domainkey.%s" % (selector, domain)
    record = re.search(r'^%s TXT "(v=DKIM1; k=rsa; p=[A-Za-z0-9+/=]+)"$' % re.escape(name), result.stdout, re.M)
    check(record, result.stdout)
    return folder, name, record.group(1)


def txt_argument(value):
    """dnsmasq's --txt-record takes strings of at most 255 characters,
    separated by commas; a verifier joins them."""
    return ",".join(value[i:i + 255] for i in range(0, len(value), 255))


def verify(message):
    """python3-dkim's verdict, the key asked of the test's dnsmasq only."""
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = [DNS_ADDRESS]

    def txt(name, timeout=5):
        answer = resolver.resolve(name.decode().rstrip("."), "TXT", lifetime=timeout)
        return b"".join(b"".join(r.strings) for r in answer)

    return dkim.verify(message, dnsfunc=txt)


def certificate(folder, name):
    key, crt = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return crt, key


class TlsExchanger(Exchanger):
    """lenient.test's exchanger, offering STARTTLS. Keeps each message with
    the TLS version it came over (None: clear text) and the commands it got.
    `broken` handshakes fail (the reply 220, then the connection closed);
    recipients in `refuse` get 550."""

    def __init__(self, folder, broken=0, refuse=()):
        crt, key = certificate(folder, "mx.lenient.test")
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(crt, key)
        self.broken, self.refuse = broken, refuse
        self.messages, self.commands = [], []
        self.lock = threading.Lock()
        super().__init__(LENIENT_ADDRESS)

    def take(self, peer):
        threading.Thread(target=self.session, args=(peer,), daemon=True).start()

    def session(self, peer):
        """The dialogue in clear text until STARTTLS, then the same over TLS
        (which no longer offers STARTTLS)."""
        stream, version = peer, None
        stream.sendall(b"220 lenient.test ESMTP\r\n")
        try:
            while stream is not None:
                stream, version = self.dialogue(peer, stream, version)
        except (OSError, ssl.SSLError):
            return
        finally:
            peer.close()

    def dialogue(self, peer, stream, version):
        """Answers commands until QUIT (returns None) or an accepted
        STARTTLS (returns the TLS stream and its version)."""
        data = None
        for line in stream.makefile("rb"):
            line = line.rstrip(b"\r\n")
            if data is not None:
                if line == b".":
                    with self.lock:
                        self.messages.append((version, b"".join(data)))
                    data = None
                    stream.sendall(b"250 2.0.0 queued\r\n")
                else:
                    data.append((line[1:] if line.startswith(b".") else line) + b"\r\n")
                continue
            with self.lock:
                self.commands.append(line)
            verb = line[:4].upper()
            if line.upper() == b"STARTTLS" and version is None:
                stream.sendall(b"220 2.0.0 Ready to start TLS\r\n")
                with self.lock:
                    broken = self.broken > 0
                    self.broken -= 1 if broken else 0
                if broken:
                    return None, version
                tls = self.context.wrap_socket(peer, server_side=True)
                return tls, tls.version()
            elif verb == b"EHLO":
                extensions = b"" if version else b"250-STARTTLS\r\n"
                stream.sendall(b"250-lenient.test\r\n" + extensions + b"250 8BITMIME\r\n")
            elif verb == b"RCPT" and any(r.encode() in line for r in self.refuse):
                stream.sendall(b"550 5.1.1 No such user here\r\n")
            elif verb == b"DATA":
                data = []
                stream.sendall(b"354 go on\r\n")
            elif verb == b"QUIT":
                stream.sendall(b"221 bye\r\n")
                return None, version
            else:
                stream.sendall(b"250 ok\r\n")
        return None, version


class SignedWorld(World):
    """The delivery world with a DKIM key for sender.test published, and
    zelkomail working with a certificate of its own and that key."""

    def __init__(self, dist, extra_env=None):
        self.key_folder, name, value = make_dkim_key(dist, "sender.test", "sel")
        super().__init__(dist, hosts=[(HOST, HERE_ADDRESS)], texts=[(name, txt_argument(value))])
        shutil.copytree(os.path.join(self.key_folder, "dkim"), os.path.join(self.start, "dkim"))
        crt, key = certificate(self.root, HOST)
        shutil.copy2(crt, os.path.join(self.start, "mail_tls.crt"))
        shutil.copy2(key, os.path.join(self.start, "mail_tls.key"))
        self.extra_env = extra_env or {}

    def start_signed_mail(self):
        """zelkomail in a UTS namespace of its own whose host name is HOST,
        so that its reports come from postmaster@mail.sender.test."""
        env = dict(os.environ, ZELKOMAIL_PORT=str(PORT), ZELKO_REGISTRY_ROOT=self.registry, **self.extra_env)
        self.mail = self.spawn(["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$1"', HOST,
                                os.path.join(self.dist, "zelkomail")], cwd=self.start, env=env)
        wait_for(lambda: self.mail.poll() is not None or port_open("127.0.0.1", PORT), "zelkomail")
        if self.mail.poll() is not None:
            raise AssertionError("zelkomail ended: %r" % (self.mail.stderr.read(),))

    def send_message(self, recipient):
        import smtplib
        with smtplib.SMTP("127.0.0.1", PORT, local_hostname="client.test", timeout=60) as smtp:
            smtp.helo("client.test")
            smtp.sendmail("alice@sender.test", [recipient], MESSAGE)

    def mail_log(self):
        return read(os.path.join(self.start, "zelkomail.log")).decode(errors="replace")

    def cleanup(self):
        shutil.rmtree(self.key_folder, ignore_errors=True)
        super().cleanup()


def signature_fields(message):
    head = message.split(b"\r\n\r\n", 1)[0]
    return re.findall(rb"^DKIM-Signature:.*?(?=\r\n\S|\Z)", head, re.M | re.S)


def scenario_starttls_signed(dist):
    """Encrypted and signed: STARTTLS after EHLO, the message over TLS, a
    signature that python3-dkim verifies; the log says which TLS."""
    world = SignedWorld(dist)
    exchanger = TlsExchanger(world.root)
    try:
        world.start_signed_mail()
        world.send_message("carol@lenient.test")
        wait_for(lambda: exchanger.messages, "the message at the TLS exchanger")
        version, message = exchanger.messages[0]
        check(version in ("TLSv1.2", "TLSv1.3"), "sent in clear text: %r" % (exchanger.commands,))
        check(exchanger.commands[:2] == [b"EHLO " + HOST.encode(), b"STARTTLS"], exchanger.commands)
        check(len(signature_fields(message)) == 1, message)
        check(b" d=sender.test;" in message and b" s=sel;" in message, message)
        check(message.endswith(MESSAGE.replace(b"\r\n.leading", b"\r\n.leading")), message)
        check(verify(message), "python3-dkim refused the signature:\n%r" % message)
        delivered = wait_for(lambda: [l for l in world.mail_log().splitlines() if " delivered " in l], "the log")
        check(re.search(r" tls=TLSv1\.[23]/\S+ ", delivered[0]), delivered[0])
        # The spool kept the message as it came: nothing of the signature.
        check(not world.spool_busy(), world.spool_report())
    finally:
        exchanger.close()
        world.cleanup()


def scenario_broken_tls(dist):
    """After a handshake that fails, the same message goes at once in clear
    text with HELO on a new connection (its first attempt), and still
    verifies."""
    world = SignedWorld(dist, extra_env={"ZELKOMAIL_RETRY_DELAYS": "0"})
    exchanger = TlsExchanger(world.root, broken=1)
    try:
        world.start_signed_mail()
        world.send_message("carol@lenient.test")
        wait_for(lambda: exchanger.messages, "the message after the failed handshake", seconds=60)
        version, message = exchanger.messages[0]
        check(version is None, version)
        check(exchanger.commands[:3] == [b"EHLO " + HOST.encode(), b"STARTTLS", b"HELO " + HOST.encode()],
              exchanger.commands)
        check(verify(message), "python3-dkim refused the signature after a retry:\n%r" % message)
        delivered = wait_for(lambda: [l for l in world.mail_log().splitlines() if " delivered " in l],
                             "the delivered line")
        log = world.mail_log()
        check(" deferred " not in log, log)
        check(" tls=none " in delivered[0] and " tries=0 " in delivered[0], log)
    finally:
        exchanger.close()
        world.cleanup()


def scenario_report_signed(dist):
    """A refused recipient's report to the sender comes from
    postmaster@mail.sender.test and is signed with sender.test's key."""
    world = SignedWorld(dist)
    exchanger = TlsExchanger(world.root, refuse=["nobody@lenient.test"])
    try:
        world.start_signed_mail()
        world.send_message("nobody@lenient.test")

        def report():
            found = [m for m in world.sink_messages([world.sender_sink_dir]) if b"Error log" in m]
            return found and found[0].endswith(b"\n\n") and found[0]
        saved = wait_for(report, "the report at sender.test's exchanger")
        # smtp-sink keeps the message after its own header lines, with LF line ends.
        message = saved[saved.index(b"DKIM-Signature:"):].rstrip(b"\n").replace(b"\n", b"\r\n") + b"\r\n"
        check(b"From: postmaster@" + HOST.encode() in message, message)
        check(verify(message), "python3-dkim refused the report's signature:\n%r" % message)
    finally:
        exchanger.close()
        world.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
