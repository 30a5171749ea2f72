#!/usr/bin/python3
"""zelkomail under load from Postfix's smtp-source, with its spool drained to
smtp-sink.

usage: bench/smtp_load.sh   (runs this inside a network namespace)
       smtp_load.py DIST_DIR [SESSIONS:MESSAGES[:drain] | idle:CONNECTIONS]...

Uses the end-to-end world of the delivery tests, zelko_e2e.World of
tests/e2e (dnsmasq answering the MX of remote.test, smtp-sink on
198.51.100.9:25 of another host as its exchanger, zelkomail on 2525).
For each run, in a world of its own: smtp-source sends MESSAGES messages of
1 KiB to r@remote.test over SESSIONS parallel sessions (one message per
connection); with ":drain" the run goes on until the spool is empty and
smtp-sink holds every message. "sink:SESSIONS:MESSAGES" sends the same to
an smtp-sink of its own as the reference. Prints one table row per run. "idle:N"
holds N greeted connections open and prints what one costs the server.
"""
import os
import socket
import sys
import threading
import time

import zelko_e2e as e2e

TICKS = os.sysconf("SC_CLK_TCK")
REFERENCE_ADDRESS = "198.51.100.13"  # on the other host (zelko_e2e.RemoteHost)
# The waits of one message on its connection (seconds): the listener's wait
# after the accept, the wait before each of HELO, MAIL, RCPT, DATA and QUIT,
# and routing's wait, MakeStamp's second and NowStamp's millisecond before
# the reply to the data.
ACCEPT_WAIT = 0.030
SESSION_WAITS = ACCEPT_WAIT + 5 * 0.030 + 0.010 + 1.000 + 0.001


def pacing_limit(sessions, count):
    """Messages per second that the waits allow over a whole run: each
    session spends SESSION_WAITS on a message, and the one listener takes a
    connection per ACCEPT_WAIT, so the last of `count` connections is
    accepted (count - 1) * ACCEPT_WAIT after the first at the earliest."""
    rounds = -(-count // sessions)
    seconds = max((count - 1) * ACCEPT_WAIT + SESSION_WAITS,
                  rounds * SESSION_WAITS + (min(sessions, count) - 1) * ACCEPT_WAIT)
    return count / seconds


def drain_limit(count):
    """Seconds until the last of `count` messages can be at smtp-sink: the
    first retry file appears after one session's waits; the scanner then
    waits 10 ms after reading a retry file and 50 ms after starting its
    attempt (its due-time check reads the clock once a pass, 1 ms, left out
    here), and an attempt waits 100 ms
    before it connects. (Reception is faster than the scanner, so the
    scanner never runs out of work.)"""
    return SESSION_WAITS + count * (0.010 + 0.050) + 0.100


def cpu_ms(pid):
    fields = e2e.proc_stat(pid)
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def listen_overflows():
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    return int(lines[1][lines[0].index("ListenOverflows")])


class Watch(threading.Thread):
    """Samples threads and VmHWM of a process every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.hwm, self.stop = pid, 0, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        key, _, value = line.partition(":")
                        if key == "Threads":
                            self.threads = max(self.threads, int(value))
                        elif key == "VmHWM":
                            self.hwm = max(self.hwm, int(value.split()[0]))
            except OSError:
                return
            time.sleep(0.02)


def run(dist, server, sessions, count, drain):
    """smtp-source against zelkomail (on 2525) or, as the reference, against
    an smtp-sink of its own."""
    world = e2e.World(dist)
    try:
        sink = world.sink.pid
        if server == "zelkomail":
            world.start_mail()
            pid, address = world.mail.pid, "127.0.0.1:%d" % e2e.PORT
        else:
            # As the world's exchanger, dumping every message to a file, but
            # with the longest listen queue, as zelkomail has.
            reference = world.start_sink(REFERENCE_ADDRESS, "sink.test", world.nobody_folder("reference"),
                                         backlog=socket.SOMAXCONN)
            pid, address = reference.pid, REFERENCE_ADDRESS + ":25"
        mail_cpu, sink_cpu, overflows = cpu_ms(pid), cpu_ms(sink), listen_overflows()
        watch = Watch(pid)
        watch.start()
        start = time.monotonic()
        source = e2e.smtp_source(address, sessions, count, "r@remote.test")
        seconds = time.monotonic() - start
        failed = [line for line in source.stderr.splitlines() if line.strip()]
        overflows = listen_overflows() - overflows
        row = {"server": server, "sessions": sessions, "messages": count, "seconds": seconds, "rate": count / seconds,
               "failed": len(failed) + (source.returncode != 0), "overflows": overflows}
        if drain:
            e2e.wait_for(lambda: not world.spool_busy(), "spool drained", 1800)
            e2e.wait_for(lambda: len(world.sink_messages([world.sink_dir])) >= count, "all at the sink", 120)
            row["drained"] = time.monotonic() - start
        if drain or server != "zelkomail":
            # Every message received (and, for zelkomail, delivered).
            row["server_cpu"] = (cpu_ms(pid) - mail_cpu) / count
            if server == "zelkomail":
                row["sink_cpu"] = (cpu_ms(sink) - sink_cpu) / count
        watch.stop.set()
        watch.join()
        row["threads"], row["hwm"] = watch.threads, watch.hwm
        for line in failed[:5]:
            print("smtp-source: " + line, file=sys.stderr)
        return row
    finally:
        world.cleanup()


def status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmSize"):
                values[key] = int(value.split()[0])
    return values


def idle(dist, count):
    """Threads and memory of `count` connections that were greeted and then
    say nothing (40 per client address)."""
    world = e2e.World(dist)
    connections = []
    try:
        world.start_mail()
        pid = world.mail.pid
        time.sleep(0.5)  # the start's probe connection has ended
        before = status(pid)
        for i in range(count):
            connection = socket.create_connection(("127.0.0.1", e2e.PORT), timeout=30,
                                                  source_address=("127.0.0.%d" % (100 + i // 40), 0))
            connections.append(connection)
            greeting = b""
            while not greeting.endswith(b"\r\n"):
                piece = connection.recv(512)
                e2e.check(piece, "connection %d closed before its greeting" % i)
                greeting += piece
            e2e.check(greeting.startswith(b"220 "), greeting)
        time.sleep(0.5)
        after = status(pid)
        return {key: (after[key] - before[key]) / count for key in after}
    finally:
        for connection in connections:
            connection.close()
        world.cleanup()


def cpu(row, key):
    return "%.2f" % row[key] if key in row else "-"


def main():
    dist = sys.argv[1]
    runs = sys.argv[2:] or ["10:200", "100:1000", "500:2000:drain", "sink:500:2000", "idle:200"]
    header, drains = True, []
    for text in runs:
        parts = text.split(":")
        if parts[0] == "idle":
            cost = idle(dist, int(parts[1]))
            print("%s idle connections: per connection %.2f threads, %.1f kB VmRSS, %.0f kB VmSize" %
                  (parts[1], cost["Threads"], cost["VmRSS"], cost["VmSize"]), flush=True)
            continue
        server = "smtp-sink" if parts[0] == "sink" else "zelkomail"
        if server == "smtp-sink":
            parts = parts[1:]
        sessions, count, drain = int(parts[0]), int(parts[1]), parts[2:] == ["drain"]
        r = run(dist, server, sessions, count, drain)
        if header:
            print("| server | sessions | messages | seconds | messages/s | waits allow | ratio | failed replies |"
                  " listen overflows | all at smtp-sink after | server CPU ms/msg | smtp-sink CPU ms/msg |"
                  " peak threads | VmHWM (kB) |")
            print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
            header = False
        limit = pacing_limit(sessions, count) if server == "zelkomail" else None
        print("| %s | %d | %d | %.1f | %.2f | %s | %s | %d | %d | %s | %s | %s | %d | %d |" %
              (server, sessions, count, r["seconds"], r["rate"], "%.2f" % limit if limit else "-",
               "%.2f" % (r["rate"] / limit) if limit else "-", r["failed"], r["overflows"],
               "%.1f s" % r["drained"] if "drained" in r else "-", cpu(r, "server_cpu"), cpu(r, "sink_cpu"),
               r["threads"], r["hwm"]), flush=True)
        if drain:
            drains.append((count, r["drained"], drain_limit(count)))
    for count, seconds, limit in drains:
        print("drain of %d messages: all at smtp-sink after %.1f s; the scanner's waits allow %.1f s: ratio %.2f" %
              (count, seconds, limit, limit / seconds))


if __name__ == "__main__":
    main()
