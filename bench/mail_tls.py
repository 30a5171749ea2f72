#!/usr/bin/python3
"""STARTTLS in and out: zelkomail (ZELKOMAIL_PACING=off) beside Postfix,
side by side in each of RUNS runs; what TLS adds to a message received, to
a message relayed and to an idle session.

usage: bench/mail_tls.sh   (runs this inside a network namespace of its own)
       mail_tls.py DIST_DIR

The servers, the world and the certificate are mail_scale.py's (bench
mail_servers.py): both servers have TLS set up in every measure; "TLS" and
"plain" differ only in the peer. Postfix may run IDLE + 100 processes of a
kind, zelkomail take IDLE + 100 connections.

  receive  RECEIVE (10:1000: SESSIONS:MESSAGES) messages of 1 KiB, one a
           connection, from the asyncio client (EHLO, STARTTLS, EHLO, MAIL,
           RCPT, DATA, QUIT; plain without STARTTLS and the second EHLO) to
           a local mailbox: zelkomail's user bob of a registered instance,
           Postfix's virtual(8) Maildir. Messages per second over the
           client's run, CPU of all the server's processes until every
           message is in the mailbox, per message.
  relay    mail_scale.py's load measure with RELAY (10:1000): smtp-source in
           clear text to r@remote.test, whose exchanger is a Postfix that
           offers STARTTLS (plain: does not) and says in its Received:
           header whether the hop used TLS.
  idle     IDLE (500) sessions held open from one client: greeted, EHLO and,
           for TLS, STARTTLS with its handshake done, then nothing. The PSS
           of all the server's processes with them open, less before them,
           per session.
PARTS (receive relay idle), MODES (tls plain), RUNS (3); PROFILE as
mail_scale.py.
"""
import os
import shutil
import socket
import sys
import tempfile
import time

from bench_world import (Goal, Row, Runs, client_context, env_int, env_list, field, make_certificate, maybe_profile,
                         send_load)
from mail_scale import measure_load, show_load
from mail_servers import LOCAL_DOMAIN, Postfix, World, Zelkomail, in_world
from zelko_e2e import check, wait_for

RECEIVE = tuple(int(v) for v in os.environ.get("RECEIVE", "10:1000").split(":"))
RELAY = tuple(int(v) for v in os.environ.get("RELAY", "10:1000").split(":"))
IDLE = env_int("IDLE", 500)
PARTS = env_list("PARTS", "receive relay idle")
MODES = env_list("MODES", "tls plain")
RUNS = env_int("RUNS", 3)


def make_server(kind, world, dist, certificate):
    if kind == "postfix":
        return Postfix(world, certificate, {"default_process_limit": str(IDLE + 100)})
    return Zelkomail(world, dist, paced=False, certificate=certificate, users=["bob"],
                     settings={"ZELKOMAIL_MAX_CONNECTIONS": str(IDLE + 100),
                               "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT": str(IDLE + 100)})


def measure_receive(kind, servers, tls, folder):
    sessions, count = RECEIVE

    def work(world, server, watch):
        perf = maybe_profile("%s-receive-%s" % (kind, "tls" if tls else "plain"), kind, server, folder)
        cpu = server.cpu_ms()
        start = time.monotonic()
        failures = send_load(server.address(), server.port, sessions, count, "bob@" + LOCAL_DOMAIN, tls)
        received = time.monotonic() - start
        for text in failures[:3]:
            print("%s client: %s" % (kind, text), file=sys.stderr)
        wait_for(lambda: server.stored() >= count - len(failures), "%d messages in %s's mailbox" % (count, kind),
                 300, 0.01)
        time.sleep(0.5)  # the last processes done
        if perf:
            perf.report()
        return {"received": count / received, "cpu": (server.cpu_ms() - cpu) / count, "failed": len(failures),
                "pss": watch.peak}
    return in_world(World, lambda world: servers(kind, world), work)


def reply(connection):
    """One SMTP reply, all its lines."""
    text = b""
    while not text.endswith(b"\r\n") or text.split(b"\r\n")[-2][3:4] == b"-":
        piece = connection.recv(4096)
        check(piece, "the server closed the session: %r" % text)
        text += piece
    return text


def idle_session(server, tls, context):
    """A session that has been greeted, said EHLO and, with `tls`, finished
    its STARTTLS handshake; nothing more is said on it."""
    connection = socket.create_connection((server.address(), server.port), timeout=60)
    check(reply(connection).startswith(b"220"), "no greeting")
    connection.sendall(b"EHLO client.test\r\n")
    ehlo = reply(connection)
    check(ehlo.startswith(b"250"), ehlo)
    if not tls:
        return connection
    check(b"STARTTLS" in ehlo, "STARTTLS not offered: %r" % ehlo)
    connection.sendall(b"STARTTLS\r\n")
    check(reply(connection).startswith(b"220"), "STARTTLS refused")
    return context.wrap_socket(connection)


def measure_idle(kind, servers, tls):
    def work(world, server, watch):
        time.sleep(0.5)  # the start's probe connection has ended
        before = server.pss_kb()
        context, sessions = client_context(), []
        try:
            for _ in range(IDLE):
                sessions.append(idle_session(server, tls, context))
            time.sleep(1)
            held, processes = server.pss_kb(), len(server.processes())
        finally:
            for connection in sessions:
                connection.close()
        return {"per session": (held - before) / IDLE, "before": before, "held": held, "processes": processes}
    return in_world(World, lambda world: servers(kind, world), work)


def less(key_tls, key_plain, name):
    """A Row's value: the TLS figure less the plain one."""
    def value(results, kind):
        tls, plain = field(key_tls, name)(results, kind), field(key_plain, name)(results, kind)
        return None if tls is None or plain is None else tls - plain
    return value


def rows():
    table = []
    texts = {"tls": "TLS", "plain": "plain"}
    both = len(MODES) == 2
    for label, part, name, goal in (
            ("received msg/s, %d sessions, %d messages" % RECEIVE, "receive", "received", None),
            ("CPU ms per message received (all processes)", "receive", "cpu", Goal(1.0)),
            ("relayed: received msg/s, %d sessions, %d messages" % RELAY, "relay", "received", None),
            ("relayed: delivered msg/s", "relay", "delivered", None),
            ("CPU ms per message relayed (all processes)", "relay", "cpu", Goal(1.0)),
            ("the exchanger's CPU ms per message", "relay", "sink_cpu", None),
            ("connections per message at the exchanger", "relay", "connections", None),
            ("PSS KiB per idle session (%d sessions)" % IDLE, "idle", "per session", None)):
        for mode in MODES:
            table.append(Row("%s, %s" % (label, texts[mode]), field("%s %s" % (part, mode), name),
                             goal if mode == "tls" else None))
        if both and name not in ("received", "delivered", "connections"):
            table.append(Row("%s, TLS less plain" % label, less(part + " tls", part + " plain", name),
                             Goal(64, of="zelkomail") if part == "idle" else None))
    return table


def show(part, r):
    if part == "idle":
        return "%d sessions: PSS %d kB before, %d kB with them (%d processes): %.1f kB a session" % (
            IDLE, r["before"], r["held"], r["processes"], r["per session"])
    if part == "receive":
        return "received %.1f/s; CPU %.3f ms/msg; failed %d" % (r["received"], r["cpu"], r["failed"])
    return show_load(r)


def main():
    dist = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="zelko-tls.")
    try:
        certificate = make_certificate(dist, os.path.join(folder, "tls"))
        servers = lambda kind, world: make_server(kind, world, dist, certificate)
        part_measures = {
            "receive": lambda kind, tls: measure_receive(kind, servers, tls, folder),
            "relay": lambda kind, tls: measure_load(kind, servers, RELAY[0], RELAY[1], False,
                                                    "postfix-tls" if tls else "postfix", certificate, folder),
            "idle": lambda kind, tls: measure_idle(kind, servers, tls)}
        measures = [("%s %s" % (part, mode), lambda kind, p=part, t=(mode == "tls"): part_measures[p](kind, t),
                     lambda r, p=part: show(p, r))
                    for part in PARTS for mode in MODES]
        runs = Runs(RUNS)
        runs.run(measures)
        runs.report(rows())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
