"""What the mail benchmarks share besides their servers (mail_servers.py):
settings from the environment, the CPU and PSS of process trees, whether
the machine was quiet, the clients, the run's certificate, perf profiles,
and runs of measures side by side with their table of medians and goals.
"""
import asyncio
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import threading
import time
import types

from zelko_e2e import SENDER, check, proc_stat, remote_host

TICKS = os.sysconf("SC_CLK_TCK")


def env_list(name, default):
    return os.environ.get(name, default).split()


def env_int(name, default):
    return int(os.environ.get(name, str(default)))


SAMPLE_SECONDS = float(os.environ.get("SAMPLE_SECONDS", "0.2"))


# --- processes ---------------------------------------------------------------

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
    """Peak PSS of a server's processes (its pss_kb()), sampled every
    SAMPLE_SECONDS."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.peak, self.stop = server, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.server.pss_kb())
            self.stop.wait(SAMPLE_SECONDS)

    def finish(self):
        self.stop.set()
        self.join()
        return self.peak


# --- the machine -------------------------------------------------------------

def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


def machine_text():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s; %s; %d CPUs; kernel %s" % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), model,
                                          os.cpu_count(), os.uname().release)


def busy_seconds():
    """CPU seconds the whole machine has spent busy since boot (/proc/stat:
    all but idle and iowait)."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:9]]
    return (sum(values) - values[3] - values[4]) / TICKS


class OtherWork(threading.Thread):
    """CPU seconds used outside this run's network namespaces, sampled every
    second: by other processes (other people's builds and tests) and by the
    kernel's threads (among them the writeback and softirq work of this
    run's own disk and loopback traffic). What each process used while it
    was seen: one that lived less than a second, and the last second of the
    others, are missed, so they are lower bounds. Beside them, the whole
    machine's busy time (/proc/stat). The load average cannot tell whether
    the machine was quiet: the run alone takes it to 2 to 5."""

    PF_KTHREAD = 0x00200000

    def __init__(self):
        super().__init__(daemon=True)
        self.ours = {os.readlink("/proc/self/ns/net"), os.readlink("/proc/%d/ns/net" % remote_host().holder.pid)}
        self.seen, self.stop, self.lock = {}, threading.Event(), threading.Lock()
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
            with self.lock:
                # a process first seen after the start began during the run
                self.used[kind] += (ticks - self.seen.get(key, ticks if first else 0)) / TICKS
                self.seen[key] = ticks

    def run(self):
        while not self.stop.wait(1):
            self.sample()

    def snapshot(self):
        with self.lock:
            return dict(self.used, time=time.monotonic(), busy=busy_seconds(), load=load_average())

    @staticmethod
    def text(before, after):
        seconds = after["time"] - before["time"]
        cpus = os.cpu_count()
        share = lambda kind: 100 * (after[kind] - before[kind]) / seconds / cpus
        return ("in %.0f s: other processes used at least %.1f CPU seconds (%.0f %% of the %d CPUs), the kernel's "
                "threads %.1f (%.0f %%); the machine was busy %.1f CPU seconds (%.0f %%), the rest is this run's; "
                "load average %s before, %s after" % (
                    seconds, after["processes"] - before["processes"], share("processes"), cpus,
                    after["kernel"] - before["kernel"], share("kernel"), after["busy"] - before["busy"],
                    share("busy"), before["load"], after["load"]))


# --- clients -----------------------------------------------------------------

# 1 KiB, as smtp-source -l 1024 sends
HEADER = b"From: alice@sender.test\r\nSubject: bench\r\n\r\n"
MESSAGE = HEADER + (b"x" * 78 + b"\r\n") * ((1024 - len(HEADER)) // 80)


def client_context():
    """Opportunistic, as mail servers speak to each other: any certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


async def _reply(reader, expected):
    text = b""
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("the server closed the session after %r" % text)
        text += line
        if line[3:4] != b"-":
            break
    if not text.startswith(expected):
        raise ConnectionError("expected %s, got %r" % (expected.decode(), text))
    return text


async def _message(host, port, recipient, context):
    """One message on a connection of its own: EHLO, (STARTTLS, EHLO,) MAIL,
    RCPT, DATA, QUIT."""
    reader, writer = await asyncio.open_connection(host, port)
    try:
        async def say(line, expected):
            writer.write(line)
            return await _reply(reader, expected)

        await _reply(reader, b"220")
        ehlo = await say(b"EHLO client.test\r\n", b"250")
        if context:
            check(b"STARTTLS" in ehlo, "STARTTLS not offered: %r" % ehlo)
            await say(b"STARTTLS\r\n", b"220")
            await writer.start_tls(context)
            await say(b"EHLO client.test\r\n", b"250")
        await say(b"MAIL FROM:<%s>\r\n" % SENDER.encode(), b"250")
        await say(b"RCPT TO:<%s>\r\n" % recipient.encode(), b"250")
        await say(b"DATA\r\n", b"354")
        await say(MESSAGE + b".\r\n", b"250")
        await say(b"QUIT\r\n", b"221")
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (OSError, ssl.SSLError):
            pass


def send_load(host, port, sessions, count, recipient, tls):
    """`count` messages of 1 KiB to `recipient`, one a connection, over
    `sessions` parallel sessions of one asyncio client (what smtp-source
    does, with STARTTLS when `tls`); returns the failures' texts."""
    context = client_context() if tls else None
    failures, left = [], [count]

    async def session():
        while left[0] > 0:
            left[0] -= 1
            try:
                await asyncio.wait_for(_message(host, port, recipient, context), 120)
            except (OSError, ssl.SSLError, asyncio.TimeoutError, AssertionError) as error:
                failures.append(repr(error))

    async def main():
        await asyncio.gather(*(session() for _ in range(sessions)))

    asyncio.run(main())
    return failures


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


# --- profiles ----------------------------------------------------------------

class Profile:
    """A system-wide perf profile (call graphs) from now until report(),
    which prints where the server's processes (its `comms`) spent their
    CPU; the data stays in PROFILE_DIR if that is set, else in `folder`."""

    def __init__(self, name, server, folder):
        self.name, self.comms = name, server.comms
        self.data = os.path.join(os.environ.get("PROFILE_DIR") or folder, "perf-%s.data" % name)
        self.process = subprocess.Popen(["perf", "record", "-a", "-g", "-F", "499", "-o", self.data],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)

    def report(self):
        self.process.send_signal(2)
        self.process.wait()
        command = ["perf", "report", "-i", self.data, "--stdio", "--no-children", "-g", "none"]
        for title, extra in (("the whole machine, by command", ["--sort", "comm", "--percent-limit", "1"]),
                             ("its processes, by function (share of their samples)",
                              ["--comms", ",".join(self.comms), "--percentage", "relative", "--sort", "comm,dso,sym",
                               "--percent-limit", "0.8"])):
            text = subprocess.run(command + extra, capture_output=True, text=True).stdout
            print("profile %s, %s:" % (self.name, title))
            print("\n".join(l for l in text.splitlines() if l.strip() and not l.startswith("#")), flush=True)


def maybe_profile(name, kind, server, folder):
    """A Profile when PROFILE names this kind of server, else None."""
    return Profile(name, server, folder) if kind in env_list("PROFILE", "") else None


# --- runs side by side -------------------------------------------------------

KINDS = ("zelkomail", "postfix")
LABEL = {"zelkomail": "zelkomail", "postfix": "Postfix"}


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100:
        return "%.0f" % value
    if abs(value) >= 1:
        return "%.2f" % value
    return "%.4f" % value


def spread(values):
    """median (least to most) of the values that exist"""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0])
    return "%s (%s to %s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


class Goal:
    """A limit on the median of zelkomail's figure over Postfix's (`of`
    "ratio") or of zelkomail's own figure (`of` "zelkomail"): figure <= limit,
    or >= with at_least."""

    def __init__(self, limit, of="ratio", at_least=False):
        self.limit, self.of, self.at_least = limit, of, at_least

    def text(self):
        sign = ">=" if self.at_least else "<="
        return ("%s %g x Postfix's" if self.of == "ratio" else "zelkomail's %s %g") % (sign, self.limit)

    def met(self, value):
        return value >= self.limit if self.at_least else value <= self.limit


class Row:
    """A line of the table: value(results, kind) is the figure of one server
    in one run's results ({(measure key, kind): result}), or None."""

    def __init__(self, label, value, goal=None):
        self.label, self.value, self.goal = label, value, goal


def field(key, name):
    """A Row's value: the field `name` of measure `key`."""
    def value(results, kind):
        result = results.get((key, kind))
        return None if result is None else result.get(name)
    return value


class Runs:
    """RUNS runs of measures, each server after the other in each (the order
    alternates from run to run), with what else the machine did meanwhile;
    report() prints the median of the runs, the least and the most, the
    ratios of zelkomail's figure over Postfix's of the same run, and the
    goals."""

    def __init__(self, runs):
        self.count, self.runs = runs, []
        print("date %s; load average before: %s" % (machine_text(), load_average()), flush=True)
        self.others = OtherWork()
        self.others.start()
        self.first = self.others.snapshot()

    def run(self, measures):
        """measures: (key, measure(kind) -> dict of figures, show(dict) -> text)."""
        for number in range(self.count):
            results = {}
            self.runs.append(results)
            order = KINDS if number % 2 == 0 else KINDS[::-1]
            before = self.others.snapshot()
            print("run %d of %d" % (number + 1, self.count), flush=True)
            for key, measure, show in measures:
                for kind in order:
                    result = measure(kind)
                    results[(key, kind)] = result
                    print("%-22s %-9s %s" % (key, kind, show(result)), flush=True)
            print("run %d: %s" % (number + 1, OtherWork.text(before, self.others.snapshot())), flush=True)
        print("all %d runs: %s" % (self.count, OtherWork.text(self.first, self.others.snapshot())), flush=True)

    def figures(self, row):
        by_kind = {k: [row.value(results, k) for results in self.runs] for k in KINDS}
        ratios = [None if z is None or p is None or p <= 0 else z / p
                  for z, p in zip(by_kind["zelkomail"], by_kind["postfix"])]
        return by_kind, ratios

    def report(self, rows):
        print()
        print("| measure | zelkomail | Postfix | zelkomail / Postfix | goal | met |")
        print("|---|---|---|---|---|---|")
        verdicts = []
        for row in rows:
            by_kind, ratios = self.figures(row)
            if all(v is None for v in by_kind["zelkomail"] + by_kind["postfix"]):
                continue
            goal, met = "", ""
            if row.goal:
                judged = [v for v in (ratios if row.goal.of == "ratio" else by_kind["zelkomail"]) if v is not None]
                goal = row.goal.text()
                if judged:
                    median = statistics.median(judged)
                    met = "met" if row.goal.met(median) else "missed"
                    verdicts.append("goal: %s: %s: %s (median %s; runs %s)" % (
                        row.label, goal, met, fmt(median), ", ".join(fmt(v) for v in judged)))
            print("| %s | %s | %s | %s | %s | %s |" % (row.label, spread(by_kind["zelkomail"]),
                                                       spread(by_kind["postfix"]), spread(ratios), goal, met))
        print()
        for line in verdicts:
            print(line)
        sys.stdout.flush()
