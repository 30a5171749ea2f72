#!/usr/bin/python3
"""zelkomail paced, zelkomail unpaced (ZELKOMAIL_PACING=off) and a full
Postfix relay side by side, on the same load and the same world.

usage: bench/mail_scale.sh   (runs this inside a network namespace of its own)
       mail_scale.py DIST_DIR

The world, made afresh for every measurement with the helpers of
tests/e2e/zelko_e2e.py: dnsmasq on 127.0.0.53 answers the MX of remote.test
(smtp-sink on 198.51.100.9:25 of another host, dumping each message to a file) and of
deferred.test (smtp-sink on 198.51.100.12:25 that answers every
RCPT TO with "451 4.3.0 Try again later"). zelkomail listens on 2525; Postfix
(master, smtpd, cleanup, qmgr, smtp, ... of the Debian package) on 2526
with a configuration folder and queue folder of its own in the run's
temporary folder, relaying by MX through the namespace's dnsmasq.

Measures (each server in turn):
  ack    end of data to "250" for a message to 1, 10, 100, 1,000 remote
         recipients (ACK_RECIPIENTS);
  fresh  a fresh message's "250" to its arrival at the exchanger beside 0,
         1,000 and 10,000 deferred messages (DEFERRED; FRESH_SAMPLES each),
         and the server's idle CPU before it (IDLE_SECONDS). zelkomail's
         deferred messages are written into its spool (a retry file due in
         an hour, as tests/e2e/delivery does); Postfix's are sent to
         deferred.test, tried once and deferred by its 451;
  load   smtp-source at 1, 10, 100, 500 sessions (LOAD, for the paced
         engine PACED_LOAD: SESSIONS:MESSAGES ...): messages per second
         received (smtp-source's run) and delivered (all at the exchanger),
         CPU of all the server's processes per message, peak PSS.
CPU is utime + stime (+ cutime + cstime of reaped children) of the
server's process and every live descendant (for Postfix the master and all
its children), PSS the sum of /proc/PID/smaps_rollup over the same
processes, sampled every SAMPLE_SECONDS.
SERVERS (paced unpaced postfix) and PARTS (ack fresh load) choose runs.
A load run whose exchanger sees no new message for STALL_SECONDS (20)
stops waiting, prints what the spool's logs say and counts the rate over
the messages that arrived. PROFILE="unpaced postfix" records a system-wide
perf profile of those servers' load runs (and of the idle time beside the
most deferred messages) and prints it; PROFILE_DIR keeps the data.
"""
import os
import pwd
import random
import socket
import statistics
import subprocess
import sys
import threading
import time

from zelko_e2e import (PORT, SINK_ADDRESS, Peers, port_open, prepare_start_folder, proc_stat, queue_message,
                       smtp_source, spool_stamp, timed_send, wait_for)

DEFER_ADDRESS = "198.51.100.12"  # on the other host (zelko_e2e.RemoteHost)
POSTFIX_PORT = 2526
TICKS = os.sysconf("SC_CLK_TCK")
MESSAGE = b"From: alice@sender.test\r\nSubject: scale\r\n\r\n" + b"x" * 70 + b"\r\n"


def env_list(name, default):
    return os.environ.get(name, default).split()


ACK_RECIPIENTS = [int(n) for n in env_list("ACK_RECIPIENTS", "1 10 100 1000")]
DEFERRED = [int(n) for n in env_list("DEFERRED", "0 1000 10000")]
FRESH_SAMPLES = int(os.environ.get("FRESH_SAMPLES", "5"))
IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "15"))
SAMPLE_SECONDS = float(os.environ.get("SAMPLE_SECONDS", "0.2"))
LOAD = env_list("LOAD", "1:200 10:1000 100:2000 500:2000")
PACED_LOAD = env_list("PACED_LOAD", "1:20 10:100 100:300 500:500")
SERVERS = env_list("SERVERS", "paced unpaced postfix")
PROFILE = env_list("PROFILE", "")
PARTS = env_list("PARTS", "ack fresh load")

# The deliberate waits of the paced engine (mailserver/context/pacing.h), s.
ACCEPT, COMMAND, RECIPIENT, NOW_STAMP = 0.030, 0.030, 0.010, 0.001
AFTER_READ, AFTER_START, DELIVERY_START, EMPTY_SPOOL = 0.010, 0.050, 0.100, 0.500
SESSION = ACCEPT + 5 * COMMAND + RECIPIENT + NOW_STAMP


# --- processes -------------------------------------------------------------

def parent_and_ticks(pid):
    """The parent and the CPU ticks: utime, stime, cutime and cstime."""
    fields = proc_stat(pid)
    return int(fields[1]), sum(int(v) for v in fields[11:15])


def tree(root):
    """The root and every live descendant."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                children.setdefault(parent_and_ticks(int(name))[0], []).append(int(name))
            except OSError:
                pass
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def tree_cpu_ms(root):
    """CPU of the root and its descendants: ended children that were reaped
    are in their parent's cutime and cstime."""
    total = 0
    for pid in tree(root):
        try:
            total += parent_and_ticks(pid)[1]
        except OSError:
            pass
    return total * 1000.0 / TICKS


def tree_pss_kb(root):
    total = 0
    for pid in tree(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


class PssWatch(threading.Thread):
    """Peak PSS of a process tree, sampled every SAMPLE_SECONDS."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root, self.peak, self.stop = root, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, tree_pss_kb(self.root))
            self.stop.wait(SAMPLE_SECONDS)

    def finish(self):
        self.stop.set()
        self.join()
        return self.peak


# --- the world -------------------------------------------------------------

class World(Peers):
    """dnsmasq, the exchanger of remote.test and the 451 exchanger of
    deferred.test, in a temporary folder."""

    def __init__(self):
        super().__init__("zelko-scale.")
        self.sink_dir = self.nobody_folder("sink")
        self.start_dns({"remote.test": SINK_ADDRESS, "deferred.test": DEFER_ADDRESS})
        self.sink = self.start_sink(SINK_ADDRESS, "sink.test", self.sink_dir, backlog=socket.SOMAXCONN)
        self.start_sink(DEFER_ADDRESS, "deferred.test", options=["-r", "RCPT", "-b", "451 4.3.0 Try again later"],
                        backlog=socket.SOMAXCONN)

    def arrived(self):
        return len(os.listdir(self.sink_dir))


# --- the servers -----------------------------------------------------------

class Zelkomail:
    def __init__(self, world, dist, paced):
        self.world, self.dist, self.paced = world, dist, paced
        self.name = "zelkomail paced" if paced else "zelkomail unpaced"
        self.port = PORT
        self.start_dir = os.path.join(world.root, "start")
        self.spool = os.path.join(self.start_dir, "s_spool")
        prepare_start_folder(self.start_dir)
        self.registry = os.path.join(world.root, "registry")
        os.makedirs(self.registry)

    def start(self):
        # 500 sessions from 127.0.0.1 at once, as Postfix lets $mynetworks have them
        env = {"ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT": "500"}
        if not self.paced:
            env["ZELKOMAIL_PACING"] = "off"
        self.log = open(os.path.join(self.world.root, "zelkomail.stderr"), "wb")
        self.process = self.world.start_zelkomail(self.dist, self.start_dir, self.registry, self.port, env, seconds=60,
                                                  stderr=self.log)
        self.pid = self.process.pid

    def fill_deferred(self, count):
        """Messages whose retry time lies an hour ahead, written before the
        start (as tests/e2e/delivery's scenario_deferred_queue does)."""
        os.makedirs(self.spool, exist_ok=True)
        later = spool_stamp(3600)
        for i in range(count):
            queue_message(os.path.join(self.spool, "deferred%05d" % i), MESSAGE + b".\r\n", "dave%d@deferred.test" % i,
                          tries=1, due=later)

    def settle(self, count):
        # The first pass reads every retry file once; then a pass finds
        # nothing due and waits. Let a few go by.
        time.sleep(2 + count / 5000)

    def waiting(self):
        """The distinct lines of the spool's logs."""
        lines = set()
        for name in os.listdir(self.spool):
            if name.endswith(".log"):
                with open(os.path.join(self.spool, name), "rb") as f:
                    lines.update(l.decode("latin-1").strip() for l in f if l.strip())
        return "; ".join(sorted(lines)[:6])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


MASTER_CF = """\
{port} inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
proxywrite unix - - n - 1 proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.test
mydomain = relay.test
myorigin = relay.test
mydestination =
local_recipient_maps =
relay_domains =
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtpd_tls_security_level = none
smtp_tls_security_level = none
biff = no
append_dot_mydomain = no
maillog_file_prefixes = {dir}
maillog_file = {dir}/maillog
"""


class Postfix:
    """A full Postfix relay from the Debian package, with a configuration
    folder and a queue folder of its own; nothing is chrooted, so its
    programs use the namespace's /etc/resolv.conf."""

    def __init__(self, world):
        self.world, self.name, self.port = world, "Postfix", POSTFIX_PORT
        self.dir = os.path.join(world.root, "postfix")
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(dir=self.dir))
        with open(os.path.join(self.dir, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=self.port))
        self.queue = os.path.join(self.dir, "queue")
        os.makedirs(self.queue)  # root's; Postfix makes its folders inside
        data = os.path.join(self.dir, "data")
        os.makedirs(data)
        owner = pwd.getpwnam("postfix")
        os.chown(data, owner.pw_uid, owner.pw_gid)

    def postfix(self, *args):
        result = subprocess.run(["postfix", "-c", self.dir, *args], capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("postfix %s: %s%s" % (" ".join(args), result.stdout, result.stderr))

    def start(self):
        self.postfix("start")
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        wait_for(lambda: os.path.exists(pid_file) and port_open("127.0.0.1", self.port), "Postfix", 60, 0.05)
        with open(pid_file) as f:
            self.pid = int(f.read().split()[0])
        # qmgr and the rest have started
        wait_for(lambda: len(tree(self.pid)) >= 3, "Postfix's qmgr", 10, 0.05)

    def queued(self, *queues):
        count = 0
        for queue in queues:
            for _, _, files in os.walk(os.path.join(self.queue, queue)):
                count += len(files)
        return count

    def fill_deferred(self, count):
        """Messages to deferred.test, each tried once and deferred by the
        exchanger's 451 (sent after the start)."""
        self.pending_fill = count

    def settle(self, count):
        if count:
            source = smtp_source("127.0.0.1:%d" % self.port, 100, count, "dave@deferred.test")
            if source.returncode:
                print("smtp-source (fill): " + source.stderr[:400], file=sys.stderr)
            wait_for(lambda: self.queued("deferred") >= count and self.queued("incoming", "active") == 0,
                     "%d messages deferred by Postfix" % count, 900, 0.5)
        time.sleep(2)

    def connection_reuse(self):
        """Deliveries to remote.test's exchanger, and those of them over a
        connection that an earlier delivery had opened."""
        with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
            sent = [l for l in f if "status=sent" in l and "mx.remote.test" in l]
        return len(sent), sum("conn_use=" in l for l in sent)

    def waiting(self):
        with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
            deferred = [l for l in f if "status=deferred" in l]
        return "%d deferred in the log; %s" % (len(deferred), deferred[-1].strip() if deferred else "")

    def stop(self):
        try:
            self.postfix("stop")
        except AssertionError as error:
            print(error, file=sys.stderr)
        try:
            wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), "Postfix's master to end", 10, 0.05)
        except AssertionError:
            os.kill(self.pid, 9)


def make_server(kind, world, dist):
    if kind == "postfix":
        return Postfix(world)
    return Zelkomail(world, dist, kind == "paced")


# --- measures --------------------------------------------------------------

def send(port, recipients):
    """One message; returns the seconds from the end of the data to the
    "250" and the time of the reply (monotonic)."""
    start, replied = timed_send(port, recipients, MESSAGE, timeout=900)
    return replied - start, replied


def in_world(kind, dist, work, deferred=0):
    world = World()
    server = make_server(kind, world, dist)
    try:
        if deferred and kind != "postfix":
            server.fill_deferred(deferred)
        server.start()
        watch = PssWatch(server.pid)
        watch.start()
        try:
            if kind == "postfix":
                server.fill_deferred(deferred)
            return work(world, server, watch)
        finally:
            watch.finish()
            server.stop()
    except Exception:
        log = os.path.join(world.root, "postfix", "maillog") if kind == "postfix" else \
            os.path.join(world.root, "zelkomail.stderr")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                print("%s: last lines of %s:\n%s" % (kind, log, "".join(f.readlines()[-20:])), file=sys.stderr)
        raise
    finally:
        world.cleanup()


def measure_ack(kind, dist, count):
    def work(world, server, watch):
        seconds, _ = send(server.port, ["r%d@remote.test" % i for i in range(count)])
        return seconds
    return in_world(kind, dist, work)


def measure_fresh(kind, dist, deferred):
    def work(world, server, watch):
        server.settle(deferred)
        perf = Profile(kind + "-idle", world, server.pid) if kind in PROFILE and deferred == max(DEFERRED) else None
        cpu = tree_cpu_ms(server.pid)
        time.sleep(IDLE_SECONDS)
        idle = (tree_cpu_ms(server.pid) - cpu) / IDLE_SECONDS
        if perf:
            perf.report()
        # Gaps of random length, so the samples do not keep one phase of
        # the spool scanner's period.
        gaps = random.Random(deferred)
        latencies = []
        for i in range(FRESH_SAMPLES):
            before = world.arrived()
            _, replied = send(server.port, ["fresh%d@remote.test" % i])
            wait_for(lambda: world.arrived() > before, "the fresh message at the exchanger", 300, 0.002)
            latencies.append(time.monotonic() - replied)
            time.sleep(gaps.uniform(0.2, 1.2))
        return {"idle": idle, "latencies": latencies, "pss": watch.peak}
    return in_world(kind, dist, work, deferred)


STALL_SECONDS = float(os.environ.get("STALL_SECONDS", "20"))


def wait_arrivals(world, count):
    """The time when the exchanger held `count` messages, or None when none
    arrived for STALL_SECONDS (world.last_arrival then holds the time of
    the last one)."""
    seen, world.last_arrival = world.arrived(), time.monotonic()
    while seen < count:
        time.sleep(0.01)
        now, arrived = time.monotonic(), world.arrived()
        if arrived > seen:
            seen, world.last_arrival = arrived, now
        elif now - world.last_arrival > STALL_SECONDS:
            return None
    return world.last_arrival


def measure_load(kind, dist, sessions, count):
    def work(world, server, watch):
        perf = Profile(kind, world, server.pid) if kind in PROFILE else None
        cpu, sink_cpu = tree_cpu_ms(server.pid), tree_cpu_ms(world.sink.pid)
        start = time.monotonic()
        source = smtp_source("127.0.0.1:%d" % server.port, sessions, count, "r@remote.test")
        received = time.monotonic() - start
        failed = [line for line in source.stderr.splitlines() if line.strip()]
        for line in failed[:3]:
            print("%s smtp-source: %s" % (kind, line), file=sys.stderr)
        delivered = wait_arrivals(world, count)
        if delivered is None:  # some wait for a later try: the rate of those that arrived
            delivered = world.last_arrival
            print("%s: %d of %d messages at the exchanger, the rest wait: %s" %
                  (kind, world.arrived(), count, server.waiting()), file=sys.stderr, flush=True)
        delivered -= start
        time.sleep(0.5)  # the last files removed
        if perf:
            perf.report()
        if kind == "postfix":
            sent, reused = server.connection_reuse()
            print("postfix: %d of %d deliveries over a cached connection (conn_use)" % (reused, sent),
                  file=sys.stderr, flush=True)
        return {"received": count / received, "delivered": world.arrived() / delivered,
                "cpu": (tree_cpu_ms(server.pid) - cpu) / count,
                "sink_cpu": (tree_cpu_ms(world.sink.pid) - sink_cpu) / count,
                "failed": len(failed) + (source.returncode != 0), "pss": watch.peak,
                "arrived": world.arrived(), "messages": count}
    return in_world(kind, dist, work)


class Profile:
    """A system-wide perf profile (call graphs) from now until report(),
    which prints where the server's processes spent their CPU; the data
    stays in PROFILE_DIR if that is set."""

    def __init__(self, name, world, root):
        self.name, self.root = name, root
        folder = os.environ.get("PROFILE_DIR") or world.root
        self.data = os.path.join(folder, "perf-%s.data" % name)
        self.process = world.spawn(["perf", "record", "-a", "-g", "-F", "499", "-o", self.data])
        time.sleep(1)

    def report(self):
        if self.name.startswith("postfix"):
            comms = ["master", "smtpd", "cleanup", "qmgr", "smtp", "trivial-rewrite", "anvil", "scache", "postlogd",
                     "proxymap", "bounce"]
        else:
            comms = ["zelkomail"]
        self.process.send_signal(2)
        self.process.wait()
        command = ["perf", "report", "-i", self.data, "--stdio", "--no-children", "-g", "none"]
        for title, extra in (("the whole machine, by command", ["--sort", "comm", "--percent-limit", "1"]),
                             ("its processes, by function (share of their samples)",
                              ["--comms", ",".join(comms), "--percentage", "relative", "--sort", "comm,dso,sym",
                               "--percent-limit", "0.8"])):
            text = subprocess.run(command + extra, capture_output=True, text=True).stdout
            print("profile %s, %s:" % (self.name, title))
            print("\n".join(l for l in text.splitlines() if l.strip() and not l.startswith("#")), flush=True)


# --- what the paced engine's waits allow ---------------------------------

def paced_ack(count):
    """Routing's wait before each recipient and the wait before the time
    stamp of each one's retry file."""
    return count * (RECIPIENT + NOW_STAMP)


def paced_received(sessions, count):
    rounds = -(-count // sessions)
    seconds = max((count - 1) * ACCEPT + SESSION, rounds * SESSION + (min(sessions, count) - 1) * ACCEPT)
    return count / seconds


def paced_delivered(sessions, count):
    """Reception's time to the last message plus the scanner's waits for
    each retry file (it cannot run ahead of reception)."""
    per_file = AFTER_READ + AFTER_START
    seconds = max(count / paced_received(sessions, count), SESSION + count * per_file) + DELIVERY_START
    return count / seconds


# --- report ----------------------------------------------------------------

LABEL = {"paced": "zelkomail paced", "unpaced": "zelkomail unpaced", "postfix": "Postfix"}


def fmt(value, unit=""):
    if value is None:
        return "-"
    if value >= 100:
        return "%.0f%s" % (value, unit)
    if value >= 1:
        return "%.2f%s" % (value, unit)
    return "%.4f%s" % (value, unit)


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return "-"
    return "%.2f" % (ours / theirs)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "?"


def main():
    dist = sys.argv[1]
    servers = [s for s in ("paced", "unpaced", "postfix") if s in SERVERS]
    results = {s: {} for s in servers}
    print("date %s; %s; %d CPUs; %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                                        cpu_model(),
                                        os.cpu_count(), subprocess.run(["uname", "-r"], capture_output=True,
                                                                       text=True).stdout.strip()), flush=True)
    if "ack" in PARTS:
        for kind in servers:
            for count in ACK_RECIPIENTS:
                seconds = measure_ack(kind, dist, count)
                results[kind][("ack", count)] = seconds
                print("ack %-8s %5d recipients: %.4f s" % (kind, count, seconds), flush=True)
    if "fresh" in PARTS:
        for kind in servers:
            for deferred in DEFERRED:
                r = measure_fresh(kind, dist, deferred)
                results[kind][("fresh", deferred)] = r
                print("fresh %-8s %5d deferred: latency mean %.4f s max %.4f s (%s); idle CPU %.2f ms/s; peak PSS %d kB"
                      % (kind, deferred, statistics.mean(r["latencies"]), max(r["latencies"]),
                         " ".join("%.3f" % l for l in r["latencies"]), r["idle"], r["pss"]), flush=True)
    if "load" in PARTS:
        for kind in servers:
            for run in (PACED_LOAD if kind == "paced" else LOAD):
                sessions, count = (int(v) for v in run.split(":"))
                r = measure_load(kind, dist, sessions, count)
                results[kind][("load", sessions)] = dict(r, messages=count)
                print("load %-8s %3d sessions %5d messages (%d at the exchanger): received %.2f/s delivered %.2f/s; CPU %.3f ms/msg;"
                      " exchanger CPU %.3f ms/msg; peak PSS %d kB; failed replies %d" %
                      (kind, sessions, count, r["arrived"], r["received"], r["delivered"], r["cpu"], r["sink_cpu"], r["pss"],
                       r["failed"]), flush=True)
    report(servers, results)


def get(results, kind, key, field=None):
    value = results.get(kind, {}).get(key)
    if value is None or field is None:
        return value
    if field == "latency":
        return statistics.mean(value["latencies"])
    return value.get(field)


def report(servers, results):
    cols = [LABEL[s] for s in servers]
    pf = "postfix" in servers
    head = "| measure | " + " | ".join(cols) + (" | unpaced / Postfix | paced / Postfix" if pf else "") + \
        (" | paced: waits allow | paced / allowed" if "paced" in servers else "") + " |"
    print()
    print(head)
    print("|" + "---|" * (head.count("|") - 1))

    def row(label, key, field=None, unit="", allowed=None):
        values = {s: get(results, s, key, field) for s in servers}
        if all(v is None for v in values.values()):
            return
        cells = [fmt(values[s], unit) for s in servers]
        if pf:
            cells.append(ratio(values.get("unpaced"), values["postfix"]))
            cells.append(ratio(values.get("paced"), values["postfix"]))
        if "paced" in servers:
            cells.append(fmt(allowed, unit) if allowed is not None else "-")
            cells.append(ratio(values["paced"], allowed) if allowed is not None else "-")
        print("| %s | %s |" % (label, " | ".join(cells)))

    for count in ACK_RECIPIENTS:
        row("end of data to 250, %d recipients" % count, ("ack", count), unit=" s", allowed=paced_ack(count))
    for deferred in DEFERRED:
        row("fresh message 250 to exchanger, %d deferred (mean)" % deferred, ("fresh", deferred), "latency", " s",
            allowed=AFTER_READ + AFTER_START + DELIVERY_START)
    for deferred in DEFERRED:
        row("idle CPU, %d deferred (ms/s)" % deferred, ("fresh", deferred), "idle")
    for run in LOAD:
        sessions = int(run.split(":")[0])
        count = {int(p.split(":")[0]): int(p.split(":")[1]) for p in PACED_LOAD}.get(sessions)
        row("received msg/s, %d sessions" % sessions, ("load", sessions), "received",
            allowed=paced_received(sessions, count) if count else None)
        row("delivered msg/s, %d sessions" % sessions, ("load", sessions), "delivered",
            allowed=paced_delivered(sessions, count) if count else None)
    for run in LOAD:
        sessions = int(run.split(":")[0])
        row("CPU ms per message, %d sessions (all processes)" % sessions, ("load", sessions), "cpu")
    for run in LOAD:
        sessions = int(run.split(":")[0])
        row("exchanger CPU ms per message, %d sessions" % sessions, ("load", sessions), "sink_cpu")
    peaks = {}
    for s in servers:
        values = [v["pss"] for k, v in results[s].items() if isinstance(v, dict) and "pss" in v]
        peaks[s] = max(values) / 1024.0 if values else None
    if any(v is not None for v in peaks.values()):
        cells = [fmt(peaks[s], " MB") for s in servers]
        if pf:
            cells += [ratio(peaks.get("unpaced"), peaks["postfix"]), ratio(peaks.get("paced"), peaks["postfix"])]
        if "paced" in servers:
            cells += ["-", "-"]
        print("| peak PSS, all processes, over all runs | %s |" % " | ".join(cells))


if __name__ == "__main__":
    main()
