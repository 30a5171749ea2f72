#!/usr/bin/python3
"""The paced zelkomail under load from Postfix's smtp-source, with its spool
drained to smtp-sink.

usage: bench/smtp_load.sh   (runs this inside a network namespace)
       smtp_load.py DIST_DIR [SESSIONS:MESSAGES[:drain] | sink:SESSIONS:MESSAGES | idle:CONNECTIONS]...

The world and the servers are those of the mail benchmarks (mail_servers.py:
dnsmasq answering the MX of remote.test, smtp-sink on 198.51.100.9:25 of
another host as its exchanger, zelkomail with its defaults on 2525). For
each run, in a world of its own: smtp-source sends MESSAGES messages of
1 KiB to r@remote.test over SESSIONS parallel sessions (one message per
connection); with ":drain" the run goes on until the spool is empty and
smtp-sink holds every message. "sink:SESSIONS:MESSAGES" sends the same to
an smtp-sink of its own as the reference. Prints one table row per run,
beside what the pacing allows (pacing_model.py). "idle:N" holds N greeted
connections open and prints what one costs the server.
"""
import socket
import sys
import threading
import time

import pacing_model as pacing
from mail_servers import SinkReference, World, Zelkomail, in_world
from zelko_e2e import check, smtp_source, wait_for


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
                values = status(self.pid)
            except OSError:
                return
            self.threads, self.hwm = max(self.threads, values["Threads"]), max(self.hwm, values["VmHWM"])
            time.sleep(0.02)


def status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmSize", "VmHWM"):
                values[key] = int(value.split()[0])
    return values


def make_server(kind, world, dist):
    """The paced zelkomail with its defaults, or the reference smtp-sink."""
    return SinkReference(world) if kind == "smtp-sink" else Zelkomail(world, dist, paced=True)


def run(dist, kind, sessions, count, drain):
    def work(world, server, _):
        sink_cpu, cpu, overflows = world.exchanger_cpu_ms(), server.cpu_ms(), listen_overflows()
        watch = Watch(server.pid)
        watch.start()
        start = time.monotonic()
        source = smtp_source("%s:%d" % (server.address(), server.port), sessions, count, "r@remote.test")
        seconds = time.monotonic() - start
        failed = [line for line in source.stderr.splitlines() if line.strip()]
        row = {"seconds": seconds, "rate": count / seconds, "failed": len(failed) + (source.returncode != 0),
               "overflows": listen_overflows() - overflows}
        if drain:
            wait_for(lambda: not server.spool_busy(), "spool drained", 1800)
            wait_for(lambda: world.arrived() >= count, "all at the sink", 120)
            row["drained"] = time.monotonic() - start
        if drain or not server.relays:
            # Every message received (and, by a relay, delivered).
            row["server_cpu"] = (server.cpu_ms() - cpu) / count
            if server.relays:
                row["sink_cpu"] = (world.exchanger_cpu_ms() - sink_cpu) / count
        row["paced"] = server.paced
        watch.stop.set()
        watch.join()
        row["threads"], row["hwm"] = watch.threads, watch.hwm
        for line in failed[:5]:
            print("smtp-source: " + line, file=sys.stderr)
        return row
    return in_world(World, lambda world: make_server(kind, world, dist), work)


def idle(dist, count):
    """Threads and memory of `count` connections that were greeted and then
    say nothing (40 per client address)."""
    def work(world, server, _):
        connections = []
        try:
            time.sleep(0.5)  # the start's probe connection has ended
            before = status(server.pid)
            for i in range(count):
                connection = socket.create_connection((server.address(), server.port), timeout=30,
                                                      source_address=("127.0.0.%d" % (100 + i // 40), 0))
                connections.append(connection)
                greeting = b""
                while not greeting.endswith(b"\r\n"):
                    piece = connection.recv(512)
                    check(piece, "connection %d closed before its greeting" % i)
                    greeting += piece
                check(greeting.startswith(b"220 "), greeting)
            time.sleep(0.5)
            after = status(server.pid)
            return {key: (after[key] - before[key]) / count for key in after}
        finally:
            for connection in connections:
                connection.close()
    return in_world(World, lambda world: make_server("zelkomail", world, dist), work)


def cpu(row, key):
    return "%.2f" % row[key] if key in row else "-"


def main():
    dist = sys.argv[1]
    runs = sys.argv[2:] or ["10:200", "100:1000", "500:2000:drain", "sink:500:2000", "idle:200"]
    print("pacing (read from the product): " + pacing.describe(), flush=True)
    header, drains = True, []
    for text in runs:
        parts = text.split(":")
        if parts[0] == "idle":
            cost = idle(dist, int(parts[1]))
            print("%s idle connections: per connection %.2f threads, %.1f kB VmRSS, %.0f kB VmSize" %
                  (parts[1], cost["Threads"], cost["VmRSS"], cost["VmSize"]), flush=True)
            continue
        kind = "smtp-sink" if parts[0] == "sink" else "zelkomail"
        if kind == "smtp-sink":
            parts = parts[1:]
        sessions, count, drain = int(parts[0]), int(parts[1]), parts[2:] == ["drain"]
        r = run(dist, kind, sessions, count, drain)
        if header:
            print("| server | sessions | messages | seconds | messages/s | waits allow | ratio | failed replies |"
                  " listen overflows | all at smtp-sink after | server CPU ms/msg | smtp-sink CPU ms/msg |"
                  " peak threads | VmHWM (kB) |")
            print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
            header = False
        limit = pacing.received_rate(sessions, count) if r["paced"] else None
        print("| %s | %d | %d | %.1f | %.2f | %s | %s | %d | %d | %s | %s | %s | %d | %d |" %
              (kind, sessions, count, r["seconds"], r["rate"], "%.2f" % limit if limit else "-",
               "%.2f" % (r["rate"] / limit) if limit else "-", r["failed"], r["overflows"],
               "%.1f s" % r["drained"] if "drained" in r else "-", cpu(r, "server_cpu"), cpu(r, "sink_cpu"),
               r["threads"], r["hwm"]), flush=True)
        if drain:
            drains.append((count, r["drained"], pacing.drain_seconds(count)))
    for count, seconds, limit in drains:
        print("drain of %d messages: all at smtp-sink after %.1f s; the scanner's waits allow %.1f s: ratio %.2f" %
              (count, seconds, limit, limit / seconds))


if __name__ == "__main__":
    main()
