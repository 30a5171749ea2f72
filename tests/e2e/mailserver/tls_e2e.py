#!/usr/bin/python3
"""STARTTLS of the real zelkomail with real clients: swaks --tls and
Python's smtplib deliver to a local user over TLS; the dialogue without a
certificate stays as it was; the commands a client sends behind STARTTLS
before the handshake are dropped; a renewed certificate counts from the next
connection without a restart; a failed handshake ends that connection only.

usage: tls_e2e.py DIST_DIR SCENARIO

The certificate is made by the operator's command, `qzctl mail tls
self-signed`, run from a copy of qzctl in the server's working folder (qzctl
works in the folder its program lies in). Runs inside the isolation harness.
"""
import os
import re
import shutil
import smtplib
import socket
import ssl
import subprocess

from zelko_e2e import check, dot_stuffed, run_scenario, wait_for
from zelkomail_e2e import MESSAGE, Server, expect_received


def qzctl(server, *args, code=0):
    program = os.path.join(server.folder, "qzctl")
    if not os.path.exists(program):
        shutil.copy2(os.path.join(server.dist, "qzctl"), program)
    result = subprocess.run([program, *args], cwd=server.folder, capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, ZELKO_REGISTRY_ROOT=os.path.join(server.folder, "registry")))
    check(result.returncode == code, "qzctl %s: %d %r %r" % (args, result.returncode, result.stdout, result.stderr))
    return result.stdout


def tls_server(dist):
    """A server whose folder has a self-signed certificate from the start."""
    server = Server(dist, start=False)
    said = qzctl(server, "mail", "tls", "self-signed")
    check("Made a key and a self-signed certificate for" in said and "TLS: on" in said, said)
    key = os.path.join(server.folder, "mail_tls.key")
    check(os.stat(key).st_mode & 0o777 == 0o600, oct(os.stat(key).st_mode))
    return server.start().wait_ready()


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def mail_log(server):
    with open(os.path.join(server.folder, "zelkomail.log"), encoding="utf-8", errors="replace") as f:
        return f.read()


def ehlo_reply(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        client.recv(512)
        client.sendall(b"EHLO client.test\r\n")
        reply = b""
        while not re.search(rb"(^|\n)\d\d\d [^\n]*\n$", reply):
            piece = client.recv(512)
            check(piece, "connection closed after %r" % reply)
            reply += piece
        client.sendall(b"STARTTLS\r\n")
        return reply, client.recv(512)


def scenario_without_certificate(dist):
    """Nothing changes without a certificate: one line to EHLO, and
    STARTTLS is an unknown command."""
    server = Server(dist).wait_ready()
    try:
        reply, starttls = ehlo_reply(server.port)
        check(reply == b"250 hello\r\n", reply)
        check(starttls == b"500 Syntex error, command unrecognized\r\n", starttls)
    finally:
        server.cleanup()


def scenario_swaks(dist):
    server = tls_server(dist)
    try:
        reply, starttls = ehlo_reply(server.port)
        size = 3 * 1024 * 1024
        check(reply == b"250-hello\r\n250-SIZE %d\r\n250 STARTTLS\r\n" % size, reply)
        check(starttls == b"220 Ready to start TLS\r\n", starttls)
        data = server.message_file()
        result = subprocess.run(["swaks", "--tls", "--server", "127.0.0.1:%d" % server.port, "--helo", "client.test",
                                 "--from", "a@b.test", "--to", "r@d.test", "--data", "@" + data],
                                capture_output=True, timeout=60)
        out = result.stdout.decode(errors="replace")
        check(result.returncode == 0, out + result.stderr.decode(errors="replace"))
        check("TLS started" in out, out)
        expect_received(server, out, dot_stuffed(MESSAGE + b"\r\n"))
        log = mail_log(server)
        received = [line for line in log.splitlines() if " received " in line]
        check(len(received) == 1 and re.search(r" tls=TLSv1\.[23]/\S+", received[0]), log)
    finally:
        server.cleanup()


def scenario_smtplib(dist):
    """smtplib's starttls(); in TLS, EHLO offers STARTTLS no more, and the
    HELO name said before the handshake is forgotten."""
    server = tls_server(dist)
    try:
        with smtplib.SMTP("127.0.0.1", server.port, local_hostname="client.test", timeout=30) as smtp:
            smtp.ehlo("before.test")
            check(smtp.has_extn("starttls"), smtp.esmtp_features)
            code, text = smtp.starttls(context=client_context())
            check(code == 220 and text == b"Ready to start TLS", (code, text))
            check(smtp.sock.version() in ("TLSv1.2", "TLSv1.3"), smtp.sock.version())
            # Said hello before the handshake: not after it.
            check(smtp.docmd("MAIL FROM:<a@b.test>") == (503, b"Send hello first"), "MAIL before EHLO")
            code, text = smtp.ehlo("client.test")
            check(code == 250 and text == b"hello\nSIZE 3145728", (code, text))
            check(smtp.docmd("STARTTLS") == (503, b"TLS already active"), "STARTTLS twice")
            check(smtp.mail("a@b.test") == (250, b"a@b.test....Sender OK"), "MAIL")
            check(smtp.rcpt("r@d.test") == (250, b"r@d.test"), "RCPT")
            code, text = smtp.data(MESSAGE)
            check(code == 250, (code, text))
            expect_received(server, "250 " + text.decode(), dot_stuffed(MESSAGE))
        check("helo=before.test" not in [l for l in mail_log(server).splitlines() if " received " in l][0],
              mail_log(server))
    finally:
        server.cleanup()


def scenario_injection(dist):
    """Commands sent behind STARTTLS in the same packet are never answered
    (the injection of CVE-2011-0411): the first reply in TLS is to the
    first command sent in TLS."""
    server = tls_server(dist)
    try:
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
            raw.recv(512)
            raw.sendall(b"EHLO client.test\r\n")
            wait_for(lambda: raw.recv(512).endswith(b"250 STARTTLS\r\n"), "EHLO's reply")
            raw.sendall(b"STARTTLS\r\nRSET\r\nMAIL FROM:<x@y.test>\r\n")
            check(raw.recv(512) == b"220 Ready to start TLS\r\n", "STARTTLS")
            with client_context().wrap_socket(raw) as tls:
                tls.sendall(b"NOOP\r\n")
                first = tls.recv(512)
                check(first == b"250 OK\r\n", first)
                tls.sendall(b"MAIL FROM:<a@b.test>\r\n")
                check(tls.recv(512) == b"503 Send hello first\r\n", "the injected MAIL counted")
        # Plain bytes sent after the reply, before any handshake: the
        # handshake fails on them and this connection ends.
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
            raw.recv(512)
            raw.sendall(b"EHLO client.test\r\n")
            wait_for(lambda: raw.recv(512).endswith(b"250 STARTTLS\r\n"), "EHLO's reply")
            raw.sendall(b"STARTTLS\r\n")
            check(raw.recv(512) == b"220 Ready to start TLS\r\n", "STARTTLS")
            raw.sendall(b"RSET\r\n")
            rest = b""
            try:
                while True:
                    piece = raw.recv(512)
                    if not piece:
                        break
                    rest += piece
            except ConnectionResetError:
                pass
            check(b"250" not in rest, rest)
        check(re.search(r"tls-failed client=127\.0\.0\.1", mail_log(server)), mail_log(server))
        # The server goes on.
        reply, _ = ehlo_reply(server.port)
        check(reply.endswith(b"250 STARTTLS\r\n"), reply)
    finally:
        server.cleanup()


def peer_certificate(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        raw.recv(512)
        raw.sendall(b"EHLO client.test\r\n")
        wait_for(lambda: raw.recv(512).endswith(b"250 STARTTLS\r\n"), "EHLO's reply")
        raw.sendall(b"STARTTLS\r\n")
        check(raw.recv(512) == b"220 Ready to start TLS\r\n", "STARTTLS")
        with client_context().wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def scenario_renewal(dist):
    """A certificate replaced while the server runs is used from the next
    connection on; `qzctl mail tls off` stops the offer."""
    server = tls_server(dist)
    try:
        first = peer_certificate(server.port)
        qzctl(server, "mail", "tls", "self-signed")
        second = peer_certificate(server.port)
        check(first != second, "the old certificate is still used")
        with open(os.path.join(server.folder, "mail_tls.crt"), "rb") as f:
            check(ssl.PEM_cert_to_DER_cert(f.read().decode()) == second, "not the file's certificate")
        said = qzctl(server, "mail", "tls", "off")
        check("TLS is off" in said, said)
        reply, starttls = ehlo_reply(server.port)
        check(reply == b"250 hello\r\n" and starttls.startswith(b"500 "), (reply, starttls))
    finally:
        server.cleanup()


def scenario_operator(dist):
    """qzctl mail tls: the state, the operator's own files checked and
    copied, a key of another certificate refused."""
    server = Server(dist, start=False)
    try:
        said = qzctl(server, "mail", "tls")
        check(said.startswith("TLS: off") and "Outbound: off (clear text)" in said, said)
        own = os.path.join(server.folder, "own")
        os.makedirs(own)
        for name in ("a", "b"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                            "-subj", "/CN=mail.example.test", "-keyout", os.path.join(own, name + ".key"),
                            "-out", os.path.join(own, name + ".crt")], check=True, capture_output=True)
        said = qzctl(server, "mail", "tls", "own/a.crt", "own/b.key", code=1)
        said = qzctl(server, "mail", "tls", "own/a.crt", "own/a.key")
        check("Subject: CN = mail.example.test" in said and "(self-signed)" in said, said)
        check("qzctl mail tls %s %s" % (os.path.join(own, "a.crt"), os.path.join(own, "a.key")) in said, said)
        check("Outbound: opportunistic" in said, said)
        check(os.stat(os.path.join(server.folder, "mail_tls.key")).st_mode & 0o777 == 0o600, "key mode")
        qzctl(server, "mail", "tls", "own/missing.crt", "own/a.key", code=1)
        check(qzctl(server, "mail", "tls").startswith("TLS: on"), "state")
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
