"""What the end-to-end scripts and the benchmarks share: checks and waits,
ports and processes, the transfer form of a message, and the world of the
mail tests (dnsmasq answering for the test domains, Postfix's smtp-sink as
their exchangers, zelkomail in a start folder with a profile store of its
own).

The scripts import it by name: CMake puts this folder on PYTHONPATH for each
test, the benchmarks' shell scripts do the same.
"""
import atexit
import ctypes
import fcntl
import glob
import os
import pwd
import random
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

REGISTRY_KEY = "HKEY_CURRENT_USER/Software/Trelvan Manager/QzManager/SERVER_LIST"
MESSAGE = b"From: alice@sender.test\r\nSubject: e2e\r\n\r\nfirst line\r\n.leading dot\r\nlast line\r\n"
SENDER = "alice@sender.test"
DNS_ADDRESS = "127.0.0.53"
# The exchangers live on another host (RemoteHost): every address of
# 127.0.0.0/8 is this machine, whose mail never goes out over SMTP.
HERE_ADDRESS = "198.51.100.1"
SINK_ADDRESS = "198.51.100.9"
SENDER_SINK_ADDRESS = "198.51.100.10"
LENIENT_ADDRESS = "198.51.100.11"
REMOTE_ADDRESSES = ["198.51.100.%d" % n for n in range(9, 16)]
PORT = 2525
STRANGER_ADDRESS = "192.0.2.10"
# IPv6 on the veth pair to the other host (RemoteHost.add_ipv6).
HERE_ADDRESS6 = "2001:db8::1"
STRANGER_ADDRESS6 = "2001:db8::10"


# --- checks, waits, files ---------------------------------------------------

def check(condition, text):
    if not condition:
        raise AssertionError(text)


def wait_for(predicate, text, seconds=90, step=0.1):
    """The first true value of predicate(), asked every `step` seconds. The
    limit only bounds a run that went wrong: on a busy machine a sanitized
    build's first attempt may take many seconds to come."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out: " + text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def dot_stuffed(data):
    """What a client puts on the wire for `data` (CRLF lines, ending in
    CRLF): each line that starts with a dot gets one more, then the end of
    data."""
    lines = data.split(b"\r\n")
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in lines) + b".\r\n"


def run_scenario(scenarios):
    """usage: SCRIPT DIST_DIR SCENARIO; runs scenarios["scenario_" + SCENARIO](DIST_DIR)."""
    dist, scenario = sys.argv[1], sys.argv[2]
    scenarios["scenario_" + scenario](dist)
    print("ok", scenario)


# --- ports and processes ------------------------------------------------------

# A port that a test picks and a server binds later can be taken in between
# by anything that the system gives a port of its own choice: a client's
# connection, another test's bind(0). So the ports handed out here come from
# below (or above) the system's automatic range, and each is reserved for the
# rest of this process by a lock file that every test process (this module
# and tests/support/tcp.cpp alike) takes before it hands the port out.
_reserved = []


def _candidate_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(n) for n in f.read().split())
    return range(10000, low) if low - 10000 >= 1000 else range(high + 1, 65536)


def _reserve(port):
    folder = os.path.join(tempfile.gettempdir(), "zelko-test-ports-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _reserved.append(fd)  # held until this process ends
    return True


def _binds(address, port):
    """Without SO_REUSEADDR: a port that still has connections in TIME_WAIT
    is passed over too."""
    with socket.socket() as s:
        try:
            s.bind((address, port))
            return True
        except OSError:
            return False


def free_port(address="127.0.0.1", count=1):
    """The first of `count` consecutive ports on which nothing listens now,
    reserved for this process (see above)."""
    candidates = _candidate_ports()
    span = len(candidates) - count
    start = random.randrange(span)
    for i in range(span):
        first = candidates[(start + i) % span]
        ports = range(first, first + count)
        if all(_reserve(p) for p in ports) and all(_binds(address, p) for p in ports):
            return first
    raise AssertionError("no free port left")


def port_open(address, port):
    try:
        with socket.create_connection((address, port), timeout=1):
            return True
    except OSError:
        return False


def dns_answers(address, name="ready.test"):
    """Whether a DNS server on address:53 answers a query for `name`."""
    query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    query += b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\x00\x00\x01\x00\x01"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(query, (address, 53))
            return s.recv(512)[:2] == b"\x12\x34"
        except OSError:
            return False


# Never through a proxy from the environment: every page is on this machine.
_LOCAL_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_get(port, path="/", host="127.0.0.1", timeout=30):
    """(status, body bytes) of GET http://host:port/path."""
    with _LOCAL_OPENER.open("http://%s:%d%s" % (host, port, path), timeout=timeout) as reply:
        return reply.status, reply.read()


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command's name: [0] is field 3
    (state), [1] the parent, [11] and [12] utime and stime."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def smtp_source(address, sessions, count, recipient):
    """Postfix's smtp-source: `count` messages of 1 KiB from SENDER to
    `recipient`, one per connection, over `sessions` parallel sessions."""
    return subprocess.run(["smtp-source", "-A", "-s", str(sessions), "-m", str(count), "-l", "1024", "-M",
                           "client.test", "-f", SENDER, "-t", recipient, address], capture_output=True, text=True)


def timed_send(port, recipients, message=MESSAGE, timeout=60):
    """Sends one message; returns the moments (monotonic) of the end of its
    data and of the server's 250."""
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=timeout) as smtp:
        smtp.helo("client.test")
        smtp.mail(SENDER)
        for rcpt in recipients:
            code, text = smtp.rcpt(rcpt)
            check(code == 250, "RCPT %s: %d %r" % (rcpt, code, text))
        code, text = smtp.docmd("DATA")
        check(code == 354, "DATA: %d %r" % (code, text))
        smtp.send(message + b".\r\n")
        start = time.monotonic()
        code, text = smtp.getreply()
        replied = time.monotonic()
        check(code == 250, "end of data: %d %r" % (code, text))
        return start, replied


# --- the profile store, instances and the spool -------------------------------

def register_instance(registry, number, folder, port):
    """Lists an instance in the profile store at `registry` as the manager
    does (value S<number> of the server list)."""
    key = os.path.join(registry, REGISTRY_KEY)
    os.makedirs(key, exist_ok=True)
    with open(os.path.join(key, "S%02d" % number), "w") as f:
        f.write("%s;%d;" % (folder, port))


def add_user(dist, folder, user):
    subprocess.run([os.path.join(dist, "zelko-user"), "add", folder, user], check=True, capture_output=True)


def prepare_start_folder(start, local_domains="zelko.test\n"):
    """The folder zelkomail starts in, asking dnsmasq (mail_dns.inf) and
    taking mail for `local_domains` (localhost.inf)."""
    os.makedirs(start)
    with open(os.path.join(start, "mail_dns.inf"), "w") as f:
        f.write(DNS_ADDRESS + "\r\n")
    with open(os.path.join(start, "localhost.inf"), "w") as f:
        f.write(local_domains)


def spool_stamp(seconds_ahead=0):
    """A retry file's TIME: local time as "%Y%m%d%w%H%M%S"."""
    return time.strftime("%Y%m%d%w%H%M%S", time.localtime(time.time() + seconds_ahead))


def queue_message(path, data, recipient, tries=0, due="0", log=True):
    """A message in the outbound spool as zelkomail leaves one: the data at
    `path`, its retry file (attempts made, next attempt, sender, recipient)
    and, with `log`, an empty log."""
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".try", "wb") as f:
        f.write(b"TRY_:%d\nTIME:%s\nFROM:%s\nRCPT:%s\nFILE:%s\n"
                % (tries, due.encode(), SENDER.encode(), recipient.encode(), path.encode()))
    if log:
        open(path + ".log", "wb").close()


# --- another host -------------------------------------------------------------

CLONE_NEWNET = 0x40000000


class RemoteHost:
    """Another machine for the exchangers: a network namespace made by this
    run (held by a sleeping process) with REMOTE_ADDRESSES, joined to this
    one by a veth pair whose end here has HERE_ADDRESS. Programs run there
    through command(); sockets are made there by listener()."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        here = os.readlink("/proc/self/ns/net")
        wait_for(lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid) != here, "the other host", step=0.01)
        pid = str(self.holder.pid)
        near, far = "zh%d" % os.getpid(), "zt%d" % os.getpid()
        self.near, self.far = near, far
        commands = [["ip", "link", "add", near, "type", "veth", "peer", "name", far],
                    ["ip", "link", "set", far, "netns", pid],
                    ["ip", "addr", "add", HERE_ADDRESS + "/24", "dev", near],
                    ["ip", "link", "set", near, "up"],
                    self.command(["ip", "link", "set", "lo", "up"]),
                    self.command(["ip", "link", "set", far, "up"])]
        commands += [self.command(["ip", "addr", "add", a + "/24", "dev", far]) for a in REMOTE_ADDRESSES]
        for command in commands:
            subprocess.run(command, check=True)

    def command(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def add_ipv6(self, here=HERE_ADDRESS6, there=STRANGER_ADDRESS6):
        """IPv6 addresses on both ends of the veth pair (2001:db8::/64),
        usable at once (nodad: no duplicate address detection to wait for)."""
        for command in (["ip", "-6", "addr", "add", here + "/64", "dev", self.near, "nodad"],
                        self.command(["ip", "-6", "addr", "add", there + "/64", "dev", self.far, "nodad"])):
            subprocess.run(command, check=True)

    def listener(self, address, port, backlog=16):
        """A TCP socket of the other host, listening on address:port."""
        libc = ctypes.CDLL(None, use_errno=True)
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open("/proc/%d/ns/net" % self.holder.pid, os.O_RDONLY)
        try:
            if libc.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                listener = socket.socket()
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((address, port))
                listener.listen(backlog)
            finally:
                libc.setns(here, CLONE_NEWNET)
        finally:
            os.close(here)
            os.close(there)
        return listener

    def close(self):
        self.holder.kill()
        self.holder.wait()


_remote_host = None


def remote_host():
    """The one other host of this process, made on first use."""
    global _remote_host
    if _remote_host is None:
        _remote_host = RemoteHost()
        atexit.register(_remote_host.close)
    return _remote_host


# --- peers ------------------------------------------------------------------

class Peers:
    """A temporary folder and the programs started for a run (dnsmasq,
    smtp-sink, the server under test): cleanup() ends them, the last started
    first, and removes the folder. Their output goes nowhere unless `stderr`
    (or a spawn's own arguments) says otherwise."""

    def __init__(self, prefix, stderr=subprocess.DEVNULL):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.stderr = stderr
        self.processes = []

    def spawn(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", self.stderr)
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def nobody_folder(self, name):
        """A folder of the root that smtp-sink, running as nobody, may write."""
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        nobody = pwd.getpwnam("nobody")
        os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        return folder

    def start_dns(self, exchangers, hosts=(), texts=()):
        """dnsmasq on DNS_ADDRESS:53; for each domain of `exchangers` an MX
        record naming mx.<domain> at the given address, an address record
        for each (name, address) of `hosts` and a TXT record for each (name,
        text) of `texts`. Other names under .test are unknown, the rest
        refused. Returns once it answers."""
        argv = ["dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--keep-in-foreground",
                "--listen-address=" + DNS_ADDRESS, "--bind-interfaces", "--port=53", "--local=/test/"]
        for domain, address in exchangers.items():
            argv += ["--mx-host=%s,mx.%s,10" % (domain, domain), "--host-record=mx.%s,%s" % (domain, address)]
        argv += ["--host-record=%s,%s" % host for host in hosts]
        argv += ["--txt-record=%s,%s" % text for text in texts]
        process = self.spawn(argv)
        wait_for(lambda: dns_answers(DNS_ADDRESS), "dnsmasq on " + DNS_ADDRESS)
        return process

    def start_sink(self, address, name, folder=None, options=(), backlog=64):
        """smtp-sink on address:25 as nobody, greeting as `name`, saving each
        message into `folder` (when given); returns once it answers."""
        argv = ["smtp-sink", "-u", "nobody"]
        if folder:
            argv += ["-d", os.path.join(folder, "%M.")]
        argv += ["-h", name, *options, address + ":25", str(backlog)]
        if address in REMOTE_ADDRESSES:
            argv = remote_host().command(argv)
        process = self.spawn(argv)
        wait_for(lambda: port_open(address, 25), "smtp-sink %s on %s" % (name, address))
        return process

    def start_zelkomail(self, dist, folder, registry, port=PORT, extra_env=None, seconds=30, **kwargs):
        """zelkomail working in `folder`, returned once it answers on `port`."""
        env = dict(os.environ, ZELKOMAIL_PORT=str(port), ZELKO_REGISTRY_ROOT=registry, **(extra_env or {}))
        process = self.spawn([os.path.join(dist, "zelkomail")], cwd=folder, env=env, **kwargs)
        wait_for(lambda: process.poll() is not None or port_open("127.0.0.1", port), "zelkomail", seconds)
        if process.poll() is not None:
            said = process.stderr.read() if process.stderr else b""
            raise AssertionError("zelkomail ended with %d: %r" % (process.returncode, said))
        return process

    def cleanup(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class World(Peers):
    """The world of the delivery tests: dnsmasq with the exchangers of
    remote.test (smtp-sink, `sink_args` may make it refuse), sender.test
    (smtp-sink, always accepting) and lenient.test (none: a test may listen
    there); a start folder with mail_dns.inf and localhost.inf (zelko.test);
    a profile store with instances; and zelkomail on PORT."""

    def __init__(self, dist, sink_args=(), hosts=(), texts=()):
        super().__init__("zelko-delivery.", stderr=subprocess.PIPE)
        self.dist = dist
        self.start = os.path.join(self.root, "start")
        prepare_start_folder(self.start)
        self.registry = os.path.join(self.root, "registry")
        self.sink_dir = self.nobody_folder("sink")
        self.sender_sink_dir = self.nobody_folder("sender-sink")
        self.dns = self.start_dns({"remote.test": SINK_ADDRESS, "sender.test": SENDER_SINK_ADDRESS,
                                   "lenient.test": LENIENT_ADDRESS}, hosts, texts)
        self.sink = None
        self.start_remote_sink(sink_args)
        self.start_sink(SENDER_SINK_ADDRESS, "sender.test", self.sender_sink_dir)
        self.mail = None
        self.instances = 0

    def start_remote_sink(self, sink_args=()):
        """remote.test's exchanger, saving into sink_dir."""
        self.sink = self.start_sink(SINK_ADDRESS, "sink.test", self.sink_dir, sink_args)

    def instance(self, name, users):
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        for user in users:
            add_user(self.dist, folder, user)
        self.instances += 1
        register_instance(self.registry, self.instances, folder, 8000 + self.instances)
        return folder

    def start_mail(self, port=PORT):
        self.mail = self.start_zelkomail(self.dist, self.start, self.registry, port)

    def send(self, recipients, source=None, port=PORT):
        """Sends MESSAGE; returns the RCPT replies and the DATA reply."""
        with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=60,
                          source_address=(source, 0) if source else None) as smtp:
            smtp.helo("client.test")
            smtp.mail(SENDER)
            replies = [smtp.rcpt(r) for r in recipients]
            data = smtp.data(MESSAGE) if any(code == 250 for code, _ in replies) else None
            return replies, data

    def sink_messages(self, folders=None):
        """What the exchangers received (both, unless `folders` names some)."""
        folders = folders or (self.sink_dir, self.sender_sink_dir)
        return [read(path) for folder in folders for path in glob.glob(os.path.join(folder, "*"))]

    def mailbox(self, folder):
        return sorted(glob.glob(os.path.join(folder, "data", "email", "*.*")))

    def spool_busy(self):
        """The retry files of the outbound spool, also those of attempts
        that run (try_backup)."""
        spool = os.path.join(self.start, "s_spool")
        return glob.glob(os.path.join(spool, "*.try")) + glob.glob(os.path.join(spool, "try_backup", "*.try"))

    def spool_logs(self):
        text = b""
        for path in glob.glob(os.path.join(self.start, "s_spool", "*.log")):
            text += read(path)
        return text

    def spool_report(self):
        """The retry files and logs of the outbound spool, for a failure's
        message."""
        lines = []
        for path in sorted(glob.glob(os.path.join(self.start, "s_spool", "**", "*.*"), recursive=True)):
            if path.endswith((".try", ".log")):
                lines.append("%s:\n%s" % (path, read(path).decode("latin-1")))
        return "\n".join(lines) or "(no retry files or logs)"

    def cleanup(self):
        if sys.exc_info()[0] is not None:
            print(self.spool_report(), file=sys.stderr)
        super().cleanup()


class Stranger:
    """An address that the server did not have at its start, on lo: a
    client from another machine, outside the trusted networks."""

    def __enter__(self):
        subprocess.run(["ip", "addr", "add", STRANGER_ADDRESS + "/32", "dev", "lo"], check=True)
        return self

    def __exit__(self, *args):
        subprocess.run(["ip", "addr", "del", STRANGER_ADDRESS + "/32", "dev", "lo"], check=False)


class Exchanger:
    """A listener of a test's own on address:25 of the other host (an
    exchanger that dnsmasq names, such as lenient.test's); take(peer) gets
    each connection."""

    def __init__(self, address):
        self.listener = remote_host().listener(address, 25)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            self.take(peer)

    def take(self, peer):
        raise NotImplementedError

    def close(self):
        self.listener.close()
