#!/usr/bin/python3
"""The engine at scale: zelkomail (ZELKOMAIL_PACING=off) beside a full
Postfix relay, side by side in each of RUNS runs, in clear text and with
STARTTLS in and out.

usage: bench/mail_scale.sh   (runs this inside a network namespace of its own)
       mail_scale.py DIST_DIR

Each measure gets a fresh world (mail_servers.World: dnsmasq on 127.0.0.53,
remote.test's exchanger on 198.51.100.9:25 of another host, deferred.test's
451 exchanger on 198.51.100.12:25). Both servers have TLS set up in every
measure, with the run's certificate (made by `qzctl mail tls self-signed`):
zelkomail finds mail_tls.crt and mail_tls.key (0600) in its working folder,
Postfix has smtpd_tls_security_level = may, smtp_tls_security_level = may
and the two files as smtpd_tls_chain_files. Plain and TLS differ in the
peers only: whether the client says STARTTLS, whether the exchanger offers
it.

  ack    one message to ACK_RECIPIENTS (1000) recipients at remote.test
         (smtplib): end of the data to the "250";
  fresh  a fresh message to remote.test, from its "250" to its file at the
         exchanger (smtp-sink, polled every 2 ms), mean of FRESH_SAMPLES (5)
         at random gaps of 0.2 to 1.2 s, with an empty queue and beside
         DEFERRED (10000) deferred messages: zelkomail's are written into its
         spool before the start (retry files due in an hour), Postfix's are
         sent to deferred.test and deferred by its 451;
  load   LOAD (10:1000 100:2000: SESSIONS:MESSAGES) in MODES (plain tls), 1
         KiB messages to r@remote.test, one a connection. plain: Postfix's
         smtp-source, the exchanger smtp-sink (dumping each message to a
         file); tls: an asyncio client with STARTTLS (smtp-source has no
         TLS), the exchanger a Postfix that offers STARTTLS and stores each
         message in a Maildir (smtp-sink has no TLS). Received msg/s over the
         client's run, delivered msg/s until the exchanger holds them all,
         CPU of all the server's processes over the whole run per message,
         the exchanger's CPU per message and the connections it accepted per
         message (PassiveOpens of its host).
CPU is utime + stime (+ cutime + cstime of reaped children) of every process
of the server's tree (for Postfix the master and all its children); PSS the
sum of /proc/PID/smaps_rollup over them, sampled every SAMPLE_SECONDS in
every measure, the peak of a run.

RUNS (3), PARTS (ack fresh load) and the settings above choose the runs;
STALL_SECONDS (20): a load run whose exchanger sees no new message for that
long stops waiting, prints what the server's logs say and counts the
delivered rate over the messages that arrived. PROFILE="zelkomail postfix"
prints a system-wide perf profile of those servers' load runs (PROFILE_DIR
keeps the data).
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

from bench_world import (MESSAGE, Goal, Row, Runs, env_int, env_list, field, make_certificate, maybe_profile,
                         send_load)
from mail_servers import Postfix, World, Zelkomail, in_world
from zelko_e2e import smtp_source, timed_send, wait_for

RUNS = env_int("RUNS", 3)
PARTS = env_list("PARTS", "ack fresh load")
ACK_RECIPIENTS = env_int("ACK_RECIPIENTS", 1000)
DEFERRED = env_int("DEFERRED", 10000)
FRESH_SAMPLES = env_int("FRESH_SAMPLES", 5)
LOAD = [tuple(int(v) for v in run.split(":")) for run in env_list("LOAD", "10:1000 100:2000")]
MODES = env_list("MODES", "plain tls")
STALL_SECONDS = float(os.environ.get("STALL_SECONDS", "20"))


def make_server(kind, world, dist, certificate):
    """zelkomail unpaced (500 sessions from 127.0.0.1 at once, as Postfix
    lets $mynetworks have them) or the Postfix relay, both with TLS."""
    if kind == "postfix":
        return Postfix(world, certificate)
    return Zelkomail(world, dist, paced=False, certificate=certificate,
                     settings={"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT": "500"})


# --- measures ----------------------------------------------------------------

def measure_ack(kind, servers, recipients):
    def work(world, server, watch):
        start, replied = timed_send(server.port, ["r%d@remote.test" % i for i in range(recipients)], MESSAGE,
                                    timeout=900)
        return {"seconds": replied - start, "pss": watch.peak}
    return in_world(World, lambda world: servers(kind, world), work)


def measure_fresh(kind, servers, deferred):
    def work(world, server, watch):
        # Gaps of random length, so the samples do not keep one phase of
        # the spool scanner's period.
        gaps = random.Random(deferred)
        latencies = []
        for i in range(FRESH_SAMPLES):
            before = world.arrived()
            _, replied = timed_send(server.port, ["fresh%d@remote.test" % i], MESSAGE, timeout=300)
            wait_for(lambda: world.arrived() > before, "the fresh message at the exchanger", 300, 0.002)
            latencies.append(time.monotonic() - replied)
            time.sleep(gaps.uniform(0.2, 1.2))
        return {"latency": statistics.mean(latencies), "latencies": latencies, "pss": watch.peak}
    return in_world(lambda: World(deferred=True), lambda world: servers(kind, world), work, deferred)


def wait_arrivals(world, count):
    """The time when the exchanger held `count` messages, or, when none
    arrived for STALL_SECONDS, None and the time of the last one."""
    seen, last = world.arrived(), time.monotonic()
    while seen < count:
        time.sleep(0.01)
        now, arrived = time.monotonic(), world.arrived()
        if arrived > seen:
            seen, last = arrived, now
        elif now - last > STALL_SECONDS:
            return None, last
    return last, last


def measure_load(kind, servers, sessions, count, client_tls, exchanger, certificate, folder):
    """`count` messages to r@remote.test over `sessions` sessions, from
    smtp-source or (client_tls) the asyncio client with STARTTLS, relayed to
    an exchanger of World's `exchanger` kind."""
    def work(world, server, watch):
        perf = maybe_profile("%s-load-%d-%s" % (kind, sessions, exchanger), kind, server, folder)
        cpu, sink_cpu, connections = server.cpu_ms(), world.exchanger_cpu_ms(), world.exchanger_connections()
        start = time.monotonic()
        if client_tls:
            failed = send_load(server.address(), server.port, sessions, count, "r@remote.test", tls=True)
        else:
            source = smtp_source("%s:%d" % (server.address(), server.port), sessions, count, "r@remote.test")
            failed = [line for line in source.stderr.splitlines() if line.strip()]
            failed += ["smtp-source ended with %d" % source.returncode] if source.returncode else []
        received = time.monotonic() - start
        for line in failed[:3]:
            print("%s client: %s" % (kind, line), file=sys.stderr)
        done, last = wait_arrivals(world, count)
        if done is None:
            print("%s: %d of %d messages at the exchanger, the rest wait: %s" %
                  (kind, world.arrived(), count, server.waiting()), file=sys.stderr, flush=True)
        time.sleep(0.5)  # the last files removed, the last processes done
        if perf:
            perf.report()
        for line in server.notes():
            print(line, file=sys.stderr, flush=True)
        arrived, over_tls = world.over_tls()
        if exchanger == "postfix-tls" and over_tls != arrived:
            print("%s: only %d of %d messages came to the exchanger over TLS" % (kind, over_tls, arrived),
                  file=sys.stderr)
        return {"received": count / received, "delivered": arrived / (last - start),
                "cpu": (server.cpu_ms() - cpu) / count, "sink_cpu": (world.exchanger_cpu_ms() - sink_cpu) / count,
                "connections": (world.exchanger_connections() - connections) / max(arrived, 1),
                "arrived": arrived, "over_tls": over_tls, "failed": len(failed), "pss": watch.peak}
    return in_world(lambda: World(exchanger, certificate=certificate), lambda world: servers(kind, world), work)


def show_load(r):
    return ("received %.1f/s, delivered %.1f/s; CPU %.3f ms/msg, exchanger %.3f ms/msg, %.3f connections/msg; "
            "%d at the exchanger, %d over TLS; failed %d; peak PSS %d kB" % (
                r["received"], r["delivered"], r["cpu"], r["sink_cpu"], r["connections"], r["arrived"],
                r["over_tls"], r["failed"], r["pss"]))


# --- the table ---------------------------------------------------------------

def peak_pss(results, kind):
    """The highest PSS of the server's processes in any measure of the run."""
    peaks = [r["pss"] / 1024.0 for (_, k), r in results.items() if k == kind and "pss" in r]
    return max(peaks) if peaks else None


def fresh_ratio(results, kind):
    """Fresh latency beside the deferred messages over that of an empty
    spool, of the same server in the same run."""
    full, empty = results.get(("fresh %d" % DEFERRED, kind)), results.get(("fresh 0", kind))
    return None if not full or not empty else full["latency"] / empty["latency"]


MODE_TEXT = {"plain": "plain", "tls": "TLS"}


def rows():
    table = [Row('end of data to "250", %d recipients (s)' % ACK_RECIPIENTS, field("ack", "seconds"), Goal(10))]
    table += [Row('fresh message, "250" to exchanger, empty spool (s, mean of %d)' % FRESH_SAMPLES,
                  field("fresh 0", "latency")),
              Row('the same beside %d deferred (s)' % DEFERRED, field("fresh %d" % DEFERRED, "latency")),
              Row("the same, %d deferred over empty spool" % DEFERRED, fresh_ratio, Goal(2, of="zelkomail"))]
    for mode in MODES:
        for sessions, count in LOAD:
            key, text = "load %s %d" % (mode, sessions), "%d sessions, %s" % (sessions, MODE_TEXT[mode])
            table += [Row("received msg/s, %s" % text, field(key, "received")),
                      Row("delivered msg/s, %s" % text, field(key, "delivered"), Goal(1.2, at_least=True)),
                      Row("CPU ms per message (all processes), %s" % text, field(key, "cpu"), Goal(0.7)),
                      Row("the exchanger's CPU ms per message, %s" % text, field(key, "sink_cpu"), Goal(1.0)),
                      Row("connections per message at the exchanger, %s" % text, field(key, "connections"))]
    table.append(Row("peak PSS, all processes, over the run's measures (MB)", peak_pss, Goal(1.0)))
    return table


def main():
    dist = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="zelko-scale.")
    try:
        certificate = make_certificate(dist, os.path.join(folder, "tls"))
        servers = lambda kind, world: make_server(kind, world, dist, certificate)
        print("RUNS=%d PARTS=%r ACK_RECIPIENTS=%d DEFERRED=%d FRESH_SAMPLES=%d LOAD=%r MODES=%r" %
              (RUNS, " ".join(PARTS), ACK_RECIPIENTS, DEFERRED, FRESH_SAMPLES,
               " ".join("%d:%d" % l for l in LOAD), " ".join(MODES)))
        measures = []
        if "ack" in PARTS:
            measures.append(("ack", lambda kind: measure_ack(kind, servers, ACK_RECIPIENTS),
                             lambda r: "%d recipients: %.4f s" % (ACK_RECIPIENTS, r["seconds"])))
        if "fresh" in PARTS:
            for deferred in (0, DEFERRED):
                measures.append(("fresh %d" % deferred, lambda kind, d=deferred: measure_fresh(kind, servers, d),
                                 lambda r: "latency mean %.4f s (%s); peak PSS %d kB" % (
                                     r["latency"], " ".join("%.3f" % l for l in r["latencies"]), r["pss"])))
        if "load" in PARTS:
            for mode in MODES:
                for sessions, count in LOAD:
                    tls = mode == "tls"
                    measures.append(("load %s %d" % (mode, sessions),
                                     lambda kind, s=sessions, c=count, t=tls: measure_load(
                                         kind, servers, s, c, t, "postfix-tls" if t else "sink", certificate,
                                         folder),
                                     show_load))
        runs = Runs(RUNS)
        runs.run(measures)
        runs.report(rows())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
