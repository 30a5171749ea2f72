#!/usr/bin/python3
"""STARTTLS in and out: zelkomail (ZELKOMAIL_PACING=off) beside Postfix,
side by side in each run, RUNS runs.

usage: bench/mail_tls.sh   (runs this inside a network namespace of its own)
       mail_tls.py DIST_DIR

Both servers have TLS set up in every measure, with the same certificate and
key (RSA 2048, made once by `qzctl mail tls self-signed` from a copy of qzctl
in a folder of the run): zelkomail with mail_tls.crt and mail_tls.key in its
working folder, Postfix (mail_scale.py's relay, on 2526) with
smtpd_tls_security_level = may, smtp_tls_security_level = may and the two
files as smtpd_tls_chain_files. What changes between "TLS" and "plain" is the
peer: whether the client says STARTTLS, whether the exchanger offers it.

  receive  SESSIONS parallel sessions of Python's smtplib (threads, one
           message of 1 KiB per connection: EHLO, STARTTLS, EHLO again,
           MAIL, RCPT, DATA, QUIT; "plain" leaves out STARTTLS and the second
           EHLO) to a local mailbox: zelkomail's user bob of a registered
           instance, Postfix's virtual(8) Maildir. Messages per second over
           the client's run, CPU of all the server's processes until every
           message is in the mailbox, per message. (RECEIVE=SESSIONS:MESSAGES)
  relay    mail_scale.py's load measure: smtp-source (clear text, HELO) to
           r@remote.test, whose exchanger is a second Postfix on
           198.51.100.9:25 of the other host (zelko_e2e.RemoteHost) that
           offers STARTTLS ("plain": does not), stores every message in a
           Maildir and says in its Received: header whether the hop used
           TLS. Received and delivered messages per second, CPU of the
           relaying server's processes until all are at the exchanger, per
           message, and the exchanger's. (RELAY=SESSIONS:MESSAGES)
  idle     IDLE sessions held open from one client: connected, greeted, EHLO,
           and for "TLS" STARTTLS with its handshake done, then nothing. The
           PSS of all the server's processes with them open, less before
           them, per session.
CPU and PSS are mail_scale.py's (tree_cpu_ms, tree_pss_kb): every process of
the server's tree, ended children through cutime and cstime. Each measure
gets a fresh world (mail_scale.in_world). In each run the two servers take
each measure one after the other (the order alternates from run to run); a
ratio is zelkomail's figure over Postfix's of the same run. The table gives
the median of the runs with the least and the most beside it.

PARTS (receive relay idle), MODES (tls plain), RUNS (3); PROFILE="zelkomail
postfix" records mail_scale.py's perf profile of those servers' receive and
relay measures and prints it (PROFILE_DIR keeps the data).
"""
import contextlib
import glob
import os
import shutil
import smtplib
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types

import mail_scale as scale
from mail_scale import Postfix, Zelkomail, cpu_model, env_list, fmt, tree, tree_cpu_ms, tree_pss_kb
from zelko_e2e import (SENDER, SINK_ADDRESS, Peers, add_user, check, port_open, proc_stat, register_instance,
                       remote_host, wait_for)

RECEIVE = os.environ.get("RECEIVE", "10:1000")
RELAY = os.environ.get("RELAY", "10:1000")
IDLE = int(os.environ.get("IDLE", "500"))
PARTS = env_list("PARTS", "receive relay idle")
MODES = env_list("MODES", "tls plain")
RUNS = int(os.environ.get("RUNS", "3"))
KINDS = ("zelkomail", "postfix")
LOCAL_RECIPIENT = "bob@zelko.test"
# 1 KiB, as smtp-source -l 1024 sends
HEADER = b"From: alice@sender.test\r\nTo: bob@zelko.test\r\nSubject: tls\r\n\r\n"
MESSAGE = HEADER + (b"x" * 78 + b"\r\n") * ((1024 - len(HEADER)) // 80)
NOBODY = "65534"
TICKS = os.sysconf("SC_CLK_TCK")


def make_certificate(dist, folder):
    """The one certificate and key of the run, made the way an operator
    makes them: qzctl, copied into the folder it is to set up."""
    os.makedirs(folder, mode=0o700)
    shutil.copy(os.path.join(dist, "qzctl"), folder)
    made = subprocess.run([os.path.join(folder, "qzctl"), "mail", "tls", "self-signed"], cwd=folder,
                          capture_output=True, text=True)
    check(made.returncode == 0, "qzctl mail tls self-signed: %s%s" % (made.stdout, made.stderr))
    return types.SimpleNamespace(certificate=os.path.join(folder, "mail_tls.crt"),
                                 key=os.path.join(folder, "mail_tls.key"))


def maildir_count(folder):
    try:
        return len(os.listdir(folder))
    except FileNotFoundError:
        return 0


# --- the servers -----------------------------------------------------------


class TlsZelkomail(Zelkomail):
    """mail_scale's unpaced zelkomail with the run's certificate in its
    working folder and a registered instance with the user bob."""

    def __init__(self, world, dist, certificate):
        super().__init__(world, dist, paced=False)
        for source, name in ((certificate.certificate, "mail_tls.crt"), (certificate.key, "mail_tls.key")):
            with open(source, "rb") as f:
                data = f.read()
            # 0600 from the start, as qzctl leaves them: the key is never readable by others
            target = os.open(os.path.join(self.start_dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(target, "wb") as f:
                f.write(data)
        self.instance = os.path.join(world.root, "instance")
        os.makedirs(self.instance)
        add_user(dist, self.instance, "bob")
        register_instance(self.registry, 1, self.instance, 8001)

    def start(self):
        # IDLE sessions from 127.0.0.1 at once, as Postfix lets $mynetworks have them
        env = {"ZELKOMAIL_PACING": "off", "ZELKOMAIL_MAX_CONNECTIONS": str(IDLE + 100),
               "ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT": str(IDLE + 100)}
        self.log = open(os.path.join(self.world.root, "zelkomail.stderr"), "wb")
        self.process = self.world.start_zelkomail(self.dist, self.start_dir, self.registry, self.port, env, seconds=60,
                                                  stderr=self.log)
        self.pid = self.process.pid

    def stored(self):
        return len(glob.glob(os.path.join(self.instance, "data", "email", "*.*")))


MORE_MASTER_CF = """\
virtual unix - n n - - virtual
tlsmgr unix - - n 1000? 1 tlsmgr
"""


class TlsPostfix(Postfix):
    """mail_scale's Postfix relay with TLS set up in and out, IDLE + 100
    processes of a kind, and the domain zelko.test delivered by virtual(8)
    into one Maildir (box/new of the mail folder)."""

    def __init__(self, world, certificate, settings=None):
        super().__init__(world)
        with open(os.path.join(self.dir, "master.cf"), "a") as f:
            f.write(MORE_MASTER_CF)
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.mail)
        os.chown(self.mail, int(NOBODY), int(NOBODY))
        main = {"default_process_limit": str(IDLE + 100),
                "smtpd_tls_security_level": "may",
                "smtp_tls_security_level": "may",
                "smtpd_tls_chain_files": "%s, %s" % (certificate.key, certificate.certificate),
                "virtual_mailbox_domains": "zelko.test",
                "virtual_mailbox_base": self.mail,
                "virtual_mailbox_maps": "static:box/",
                "virtual_uid_maps": "static:" + NOBODY,
                "virtual_gid_maps": "static:" + NOBODY}
        main.update(settings or {})
        result = subprocess.run(["postconf", "-c", self.dir, "-e", *("%s = %s" % item for item in main.items())],
                                capture_output=True, text=True)
        check(result.returncode == 0, "postconf: " + result.stderr)

    def stored(self):
        return maildir_count(os.path.join(self.mail, "box", "new"))


class TlsExchanger(TlsPostfix):
    """remote.test's exchanger: Postfix on SINK_ADDRESS:25 of the other
    host, offering STARTTLS when `tls`, delivering every message into its
    Maildir with a Received: header that names the TLS of the hop."""

    def __init__(self, folder, certificate, tls):
        os.makedirs(folder)
        super().__init__(types.SimpleNamespace(root=folder), certificate,
                         {"inet_interfaces": SINK_ADDRESS,
                          "myhostname": "mx.remote.test",
                          "mynetworks": "127.0.0.0/8, 198.51.100.0/24",
                          "smtpd_peername_lookup": "no",
                          "smtpd_tls_security_level": "may" if tls else "none",
                          "smtpd_tls_received_header": "yes",
                          "virtual_mailbox_domains": "remote.test"})
        with open(os.path.join(self.dir, "master.cf")) as f:
            master = f.read()
        with open(os.path.join(self.dir, "master.cf"), "w") as f:
            f.write(master.replace("%d inet" % self.port, "25 inet", 1))
        self.port = 25

    def postfix(self, *args):
        result = subprocess.run(remote_host().command(["postfix", "-c", self.dir, *args]), capture_output=True,
                                text=True)
        check(result.returncode == 0, "postfix %s: %s%s" % (" ".join(args), result.stdout, result.stderr))

    def start(self):
        self.postfix("start")
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        wait_for(lambda: os.path.exists(pid_file) and port_open(SINK_ADDRESS, 25), "the exchanger", 60, 0.05)
        with open(pid_file) as f:
            self.pid = int(f.read().split()[0])

    def hops(self):
        """The messages in the Maildir, and those that came over TLS."""
        folder = os.path.join(self.mail, "box", "new")
        names = os.listdir(folder) if os.path.isdir(folder) else []
        over_tls = 0
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                over_tls += b"(using TLS" in f.read(2048)
        return len(names), over_tls


class TlsWorld(Peers):
    """dnsmasq (remote.test's MX at SINK_ADDRESS) and, for the relay,
    TlsExchanger there. cleanup() notes in `hops` what the exchanger got."""

    hops = []

    def __init__(self, certificate, exchanger_tls=None):
        super().__init__("zelko-tls.")
        self.start_dns({"remote.test": SINK_ADDRESS})
        self.exchanger = self.sink = None
        if exchanger_tls is not None:
            self.exchanger = self.sink = TlsExchanger(os.path.join(self.root, "exchanger"), certificate, exchanger_tls)
            self.exchanger.start()

    def arrived(self):
        return self.exchanger.stored()

    def cleanup(self):
        if self.exchanger:
            TlsWorld.hops.append(self.exchanger.hops())
            self.exchanger.stop()
        super().cleanup()


@contextlib.contextmanager
def tls_world(certificate, exchanger_tls=None):
    """mail_scale's in_world() and measures run in a TlsWorld with these
    servers: they make mail_scale.World() and call mail_scale.make_server."""
    saved = scale.World, scale.make_server
    scale.World = lambda: TlsWorld(certificate, exchanger_tls)
    scale.make_server = lambda kind, world, dist: (TlsPostfix(world, certificate) if kind == "postfix" else
                                                   TlsZelkomail(world, dist, certificate))
    try:
        yield
    finally:
        scale.World, scale.make_server = saved


# --- clients ---------------------------------------------------------------


def client_context():
    """Opportunistic, as mail servers speak to each other: any certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def send_messages(port, sessions, count, tls):
    """`count` messages to LOCAL_RECIPIENT over `sessions` threads, one per
    connection; returns the failures (text of each)."""
    context, lock, failures, next_number = client_context(), threading.Lock(), [], iter(range(count))

    def session():
        while True:
            with lock:
                if next(next_number, None) is None:
                    return
            try:
                with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=60) as smtp:
                    smtp.ehlo()
                    if tls:
                        smtp.starttls(context=context)
                        smtp.ehlo()
                    smtp.sendmail(SENDER, [LOCAL_RECIPIENT], MESSAGE)
            except (OSError, smtplib.SMTPException) as error:
                with lock:
                    failures.append(repr(error))

    threads = [threading.Thread(target=session) for _ in range(sessions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def reply(connection):
    """One SMTP reply, all its lines."""
    text = b""
    while not text.endswith(b"\r\n") or text.split(b"\r\n")[-2][3:4] == b"-":
        piece = connection.recv(4096)
        check(piece, "the server closed the session: %r" % text)
        text += piece
    return text


def idle_session(port, tls, context):
    """A session that has been greeted, said EHLO and, with `tls`, finished
    its STARTTLS handshake; nothing more is said on it."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=60)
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


# --- measures --------------------------------------------------------------


def measure_receive(kind, dist, certificate, tls):
    sessions, count = (int(v) for v in RECEIVE.split(":"))

    def work(world, server, watch):
        perf = scale.Profile("%s-receive-%s" % (kind, "tls" if tls else "plain"), world, server.pid) \
            if kind in scale.PROFILE else None
        cpu = tree_cpu_ms(server.pid)
        start = time.monotonic()
        failures = send_messages(server.port, sessions, count, tls)
        received = time.monotonic() - start
        for text in failures[:3]:
            print("%s client: %s" % (kind, text), file=sys.stderr)
        wait_for(lambda: server.stored() >= count - len(failures), "%d messages in %s's mailbox" % (count, kind), 300,
                 0.01)
        time.sleep(0.5)  # the last processes done
        if perf:
            perf.report()
        return {"received": count / received, "cpu": (tree_cpu_ms(server.pid) - cpu) / count,
                "failed": len(failures), "pss": watch.peak}

    with tls_world(certificate):
        return scale.in_world(kind, dist, work)


def measure_relay(kind, dist, certificate, tls):
    sessions, count = (int(v) for v in RELAY.split(":"))
    with tls_world(certificate, exchanger_tls=tls):
        result = scale.measure_load(kind, dist, sessions, count)
    result["at exchanger"], result["over TLS"] = TlsWorld.hops.pop()
    if result["over TLS"] != (result["at exchanger"] if tls else 0):
        print("%s: %d of %d messages came to the exchanger over TLS" % (kind, result["over TLS"],
                                                                        result["at exchanger"]), file=sys.stderr)
    return result


def measure_idle(kind, dist, certificate, tls):
    def work(world, server, watch):
        time.sleep(0.5)  # the start's probe connection has ended
        before = tree_pss_kb(server.pid)
        context, sessions = client_context(), []
        try:
            for _ in range(IDLE):
                sessions.append(idle_session(server.port, tls, context))
            time.sleep(1)
            held = tree_pss_kb(server.pid)
            processes = len(tree(server.pid))
        finally:
            for connection in sessions:
                connection.close()
        return {"per session": (held - before) / IDLE, "before": before, "held": held, "processes": processes}

    with tls_world(certificate):
        return scale.in_world(kind, dist, work)


MEASURES = {"receive": measure_receive, "relay": measure_relay, "idle": measure_idle}


def show(part, mode, kind, r):
    if part == "idle":
        text = "%d sessions: PSS %d kB before, %d kB with them (%d processes): %.1f kB a session" % (
            IDLE, r["before"], r["held"], r["processes"], r["per session"])
    elif part == "receive":
        text = "received %.1f/s; CPU %.3f ms/msg; failed %d" % (r["received"], r["cpu"], r["failed"])
    else:
        text = "received %.1f/s, delivered %.1f/s; CPU %.3f ms/msg, exchanger %.3f ms/msg; %d at the exchanger, " \
               "%d over TLS; failed %d" % (r["received"], r["delivered"], r["cpu"], r["sink_cpu"], r["at exchanger"],
                                           r["over TLS"], r["failed"])
    print("%-7s %-5s %-9s %s" % (part, mode, kind, text), flush=True)


# --- report ----------------------------------------------------------------

# (label, part, field)
ROWS = [("received msg/s, %s" % RECEIVE.replace(":", " sessions, ") + " messages", "receive", "received"),
        ("CPU ms per message received (all processes)", "receive", "cpu"),
        ("relayed: received msg/s, %s" % RELAY.replace(":", " sessions, ") + " messages", "relay", "received"),
        ("relayed: delivered msg/s", "relay", "delivered"),
        ("CPU ms per message relayed (all processes)", "relay", "cpu"),
        ("the exchanger's CPU ms per message", "relay", "sink_cpu"),
        ("PSS KiB per idle session (%d sessions)" % IDLE, "idle", "per session")]
MODE_TEXT = {"tls": "yes", "plain": "no", None: "yes less no"}


def spread(values):
    """median (least to most)"""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return "%s (%s to %s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def figure(run, part, mode, kind, field):
    """The figure of one server in one run; mode None: TLS less plain."""
    if mode is None:
        tls, plain = (figure(run, part, m, kind, field) for m in ("tls", "plain"))
        return None if tls is None or plain is None else tls - plain
    result = run.get((part, mode, kind))
    return None if result is None else result[field]


def figures(runs, part, mode, field):
    """Each server's figure and zelkomail's over Postfix's, run by run."""
    by_kind = {k: [figure(run, part, mode, k, field) for run in runs] for k in KINDS}
    ratios = [None if z is None or p is None or p <= 0 else z / p
              for z, p in zip(by_kind["zelkomail"], by_kind["postfix"])]
    return by_kind, ratios


def report(runs):
    print()
    print("| measure | TLS | zelkomail | Postfix | zelkomail / Postfix |")
    print("|---|---|---|---|---|")
    modes = [m for m in ("tls", "plain") if m in MODES] + ([None] if len(MODES) == 2 else [])
    for label, part, field in ROWS:
        for mode in modes:
            if part not in PARTS or (mode is None and field in ("received", "delivered")):
                continue
            by_kind, ratios = figures(runs, part, mode, field)
            print("| %s | %s | %s | %s | %s |" % (label, MODE_TEXT[mode], spread(by_kind["zelkomail"]),
                                                  spread(by_kind["postfix"]), spread(ratios)))
    print()
    goals = []
    if "tls" in MODES:
        for part in ("receive", "relay"):
            if part in PARTS:
                ratio = statistics.median(figures(runs, part, "tls", "cpu")[1])
                goals.append(("CPU per message %s over TLS <= Postfix's" % {"receive": "received",
                                                                               "relay": "relayed"}[part],
                              "%.2f x Postfix's" % ratio, ratio <= 1))
    if "idle" in PARTS and len(MODES) == 2:
        extra = statistics.median(figures(runs, "idle", None, "per session")[0]["zelkomail"])
        goals.append(("PSS of an idle TLS session <= 64 KiB above a plain one", "%.1f KiB above" % extra,
                      extra <= 64))
    for goal, result, met in goals:
        print("goal: %s: %s (median): %s" % (goal, result, "met" if met else "missed"))


def load_text():
    return "%.2f %.2f %.2f" % os.getloadavg()


class OtherWork(threading.Thread):
    """CPU seconds used outside this run's network namespaces, sampled every
    second: by other processes (other people's builds and tests) and by the
    kernel's threads (among them the writeback and softirq work of this
    run's own disk and loopback traffic). What each process used while it
    was seen: one that lived less than a second, and the last second of the
    others, are missed, so they are lower bounds. The load average cannot
    tell: this run alone keeps it at 2 to 5."""

    PF_KTHREAD = 0x00200000

    def __init__(self):
        super().__init__(daemon=True)
        self.ours = {os.readlink("/proc/self/ns/net"), os.readlink("/proc/%d/ns/net" % remote_host().holder.pid)}
        self.seen, self.stop = {}, threading.Event()
        self.used = {"processes": 0.0, "kernel": 0.0}
        self.sample(first=True)

    def sample(self, first=False):
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % name) in self.ours:
                    continue
                fields = proc_stat(int(name))
            except OSError:
                continue
            key, ticks = (name, fields[19]), int(fields[11]) + int(fields[12])
            kind = "kernel" if int(fields[6]) & self.PF_KTHREAD else "processes"
            # a process first seen after the start began during the run
            self.used[kind] += (ticks - self.seen.get(key, ticks if first else 0)) / TICKS
            self.seen[key] = ticks

    def run(self):
        while not self.stop.wait(1):
            self.sample()

    def snapshot(self):
        return dict(self.used, time=time.monotonic())

    @staticmethod
    def text(before, after):
        seconds = after["time"] - before["time"]
        share = lambda kind: 100 * (after[kind] - before[kind]) / seconds / os.cpu_count()
        return ("other processes used at least %.1f CPU seconds (%.0f %% of the %d CPUs), the kernel's threads %.1f"
                " (%.0f %%), in %.0f s" % (after["processes"] - before["processes"], share("processes"),
                                           os.cpu_count(), after["kernel"] - before["kernel"], share("kernel"),
                                           seconds))


def main():
    dist = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="zelko-tls.")
    certificate = make_certificate(dist, os.path.join(folder, "tls"))
    load_before = load_text()
    print("date %s; %s; %d CPUs; kernel %s; load average before: %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cpu_model(), os.cpu_count(),
        os.uname().release, load_before), flush=True)
    runs, others = [], OtherWork()
    others.start()
    first = others.snapshot()
    try:
        for run in range(RUNS):
            runs.append({})
            order = KINDS if run % 2 == 0 else KINDS[::-1]
            before = others.snapshot()
            print("run %d of %d, load average %s" % (run + 1, RUNS, load_text()), flush=True)
            for part in PARTS:
                for mode in MODES:
                    for kind in order:
                        r = MEASURES[part](kind, dist, certificate, mode == "tls")
                        runs[-1][(part, mode, kind)] = r
                        show(part, mode, kind, r)
            print("run %d: %s" % (run + 1, OtherWork.text(before, others.snapshot())), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("load average before %s, after %s (1, 5, 15 minutes); %d runs: %s" % (
        load_before, load_text(), RUNS, OtherWork.text(first, others.snapshot())))
    report(runs)


if __name__ == "__main__":
    main()
