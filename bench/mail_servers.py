"""The mail benchmarks' world and servers, one adapter a server: each owns
its start-up, its configuration, its queue of deferred mail and the
accounting of its processes (CPU, PSS), so the measures never ask which
server they have.

  World           dnsmasq on 127.0.0.53 answering the MX of remote.test (and
                  deferred.test), and remote.test's exchanger on another host
                  (zelko_e2e.RemoteHost): smtp-sink dumping each message to a
                  file, or a Postfix that stores it in a Maildir and may offer
                  STARTTLS; deferred.test's exchanger answers every RCPT TO
                  with 451.
  Zelkomail       zelkomail of DIST_DIR on 2525 in a start folder of its own,
                  paced or not, with the run's certificate when given.
  Postfix         a full Postfix relay from the Debian package on 2526, TLS
                  set up in and out, zelko.test delivered by virtual(8).
  SinkReference   an smtp-sink of its own on the other host, as the
                  reference receiver of smtp_load.py.
"""
import glob
import os
import pwd
import socket
import subprocess
import sys
import time

from bench_world import PssWatch, tree, tree_cpu_ms, tree_pss_kb
from zelko_e2e import (PORT, SINK_ADDRESS, Peers, add_user, check, port_open, prepare_start_folder, queue_message,
                       register_instance, remote_host, smtp_source, spool_stamp, wait_for)

DEFER_ADDRESS = "198.51.100.12"  # on the other host
REFERENCE_ADDRESS = "198.51.100.13"  # on the other host
POSTFIX_PORT = 2526
NOBODY = 65534
LOCAL_DOMAIN = "zelko.test"
DEFERRED_MESSAGE = b"From: alice@sender.test\r\nSubject: deferred\r\n\r\n" + b"x" * 70 + b"\r\n"


# --- the world ---------------------------------------------------------------

class World(Peers):
    """dnsmasq and the exchangers, in a temporary folder. `exchanger`:
    "sink" (smtp-sink), "postfix" (Postfix without STARTTLS) or
    "postfix-tls" (Postfix offering it); `deferred`: also deferred.test's
    451 exchanger. `certificate` is the run's (for a Postfix exchanger)."""

    def __init__(self, exchanger="sink", deferred=False, certificate=None):
        super().__init__("zelko-bench.")
        self.start_dns({"remote.test": SINK_ADDRESS, "deferred.test": DEFER_ADDRESS})
        self.exchanger = None
        if exchanger == "sink":
            self.sink_dir = self.nobody_folder("sink")
            self.sink = self.start_sink(SINK_ADDRESS, "sink.test", self.sink_dir, backlog=socket.SOMAXCONN)
            self.sink_pid = self.sink.pid
        else:
            self.exchanger = PostfixExchanger(os.path.join(self.root, "exchanger"), certificate,
                                              exchanger == "postfix-tls")
            self.exchanger.start()
            self.sink_pid = self.exchanger.pid
        if deferred:
            self.start_sink(DEFER_ADDRESS, "deferred.test", options=["-r", "RCPT", "-b", "451 4.3.0 Try again later"],
                            backlog=socket.SOMAXCONN)

    def arrived(self):
        """Messages at remote.test's exchanger."""
        return self.exchanger.stored() if self.exchanger else len(os.listdir(self.sink_dir))

    def exchanger_cpu_ms(self):
        return tree_cpu_ms(self.sink_pid)

    @staticmethod
    def exchanger_connections():
        """Connections accepted so far on the other host, where the
        exchangers are (its PassiveOpens)."""
        with open("/proc/%d/net/snmp" % remote_host().holder.pid) as f:
            lines = [l.split() for l in f if l.startswith("Tcp:")]
        return int(lines[1][lines[0].index("PassiveOpens")])

    def over_tls(self):
        """The messages at a Postfix exchanger, and those of them that came
        over TLS (its Received: header says so)."""
        return self.exchanger.hops() if self.exchanger else (self.arrived(), 0)

    def cleanup(self):
        if self.exchanger:
            self.exchanger.stop()
        super().cleanup()


# --- the servers -------------------------------------------------------------

class Server:
    """What every adapter has: `name`, `port` and `pid` (the root of its
    processes once started)."""

    name = port = pid = None
    comms = ()  # command names of its processes, for a profile
    relays = True  # it passes its mail on to the exchanger
    paced = False  # it takes the deliberate waits of pacing_model.py

    def address(self):
        """Where its clients connect (with `port`)."""
        return "127.0.0.1"

    def processes(self):
        return tree(self.pid)

    def cpu_ms(self):
        """CPU of all its processes so far, ended children included."""
        return tree_cpu_ms(self.pid)

    def pss_kb(self):
        return tree_pss_kb(self.pid)

    def start(self, deferred=0):
        """Starts the server with `deferred` messages for deferred.test
        waiting in its queue; returns once they wait and the queue is
        quiet."""
        raise NotImplementedError

    def notes(self):
        """Lines worth printing after a load measure."""
        return []

    def waiting(self):
        """What its logs say about messages that wait, for a stalled run."""
        return ""

    def log_tail(self):
        return ""

    def stop(self):
        raise NotImplementedError


def write_private(path, data):
    """A file of mode 0600 from the start, as qzctl leaves keys."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


class Zelkomail(Server):
    """zelkomail on PORT in a start folder of the world's, asking its dnsmasq.
    paced=False sets ZELKOMAIL_PACING=off; `certificate` puts mail_tls.crt
    and mail_tls.key (0600) in the working folder; `users` makes a
    registered instance with those users of zelko.test; `settings` are more
    variables (ZELKOMAIL_MAX_CONNECTIONS_PER_CLIENT, ...)."""

    comms = ("zelkomail",)

    def __init__(self, world, dist, paced=False, certificate=None, users=(), settings=None):
        self.world, self.dist, self.paced = world, dist, paced
        self.name, self.port = "zelkomail", PORT
        self.start_dir = os.path.join(world.root, "start")
        self.spool = os.path.join(self.start_dir, "s_spool")
        prepare_start_folder(self.start_dir)
        self.registry = os.path.join(world.root, "registry")
        os.makedirs(self.registry)
        if certificate:
            for source, name in ((certificate.certificate, "mail_tls.crt"), (certificate.key, "mail_tls.key")):
                with open(source, "rb") as f:
                    write_private(os.path.join(self.start_dir, name), f.read())
        self.instance = None
        if users:
            self.instance = os.path.join(world.root, "instance")
            os.makedirs(self.instance)
            for user in users:
                add_user(dist, self.instance, user)
            register_instance(self.registry, 1, self.instance, 8001)
        self.env = dict(settings or {})
        if not paced:
            self.env["ZELKOMAIL_PACING"] = "off"
        self.log_path = os.path.join(world.root, "zelkomail.stderr")

    def start(self, deferred=0):
        self._fill_deferred(deferred)
        with open(self.log_path, "wb") as log:
            self.process = self.world.start_zelkomail(self.dist, self.start_dir, self.registry, self.port, self.env,
                                                      seconds=60, stderr=log)
        self.pid = self.process.pid
        if deferred:
            # The first pass reads every retry file once; then passes find
            # nothing due and wait. Let a few go by.
            time.sleep(2 + deferred / 5000)

    def _fill_deferred(self, count):
        """Messages whose retry time lies an hour ahead, written before the
        start (as tests/e2e/delivery's deferred queue)."""
        if not count:
            return
        os.makedirs(self.spool, exist_ok=True)
        later = spool_stamp(3600)
        for i in range(count):
            queue_message(os.path.join(self.spool, "deferred%05d" % i), DEFERRED_MESSAGE + b".\r\n",
                          "dave%d@deferred.test" % i, tries=1, due=later)

    def stored(self):
        """Messages in the mail folders of the instance's users."""
        return len(glob.glob(os.path.join(self.instance, "data", "email", "*.*")))

    def spool_busy(self):
        """The retry files of the outbound spool, also those of attempts
        that run (try_backup)."""
        return glob.glob(os.path.join(self.spool, "*.try")) + glob.glob(os.path.join(self.spool, "try_backup", "*.try"))

    def waiting(self):
        """The distinct lines of the spool's logs."""
        lines = set()
        for path in glob.glob(os.path.join(self.spool, "*.log")):
            with open(path, "rb") as f:
                lines.update(l.decode("latin-1").strip() for l in f if l.strip())
        return "; ".join(sorted(lines)[:6])

    def log_tail(self):
        return _tail(self.log_path)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


MASTER_CF = """\
{port} inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
tlsmgr unix - - n 1000? 1 tlsmgr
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
virtual unix - n n - - virtual
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
"""

# (name, value) in main.cf's order; {dir}, {key} and {certificate} filled in
MAIN_CF = [
    ("compatibility_level", "3.6"),
    ("queue_directory", "{dir}/queue"),
    ("data_directory", "{dir}/data"),
    ("mail_owner", "postfix"),
    ("setgid_group", "postdrop"),
    ("myhostname", "relay.test"),
    ("mydomain", "relay.test"),
    ("myorigin", "relay.test"),
    ("mydestination", ""),
    ("local_recipient_maps", ""),
    ("relay_domains", ""),
    ("alias_maps", ""),
    ("alias_database", ""),
    ("mynetworks", "127.0.0.0/8"),
    ("inet_interfaces", "127.0.0.1"),
    ("inet_protocols", "ipv4"),
    ("smtpd_relay_restrictions", "permit_mynetworks, reject_unauth_destination"),
    ("smtpd_tls_security_level", "may"),
    ("smtp_tls_security_level", "may"),
    ("smtpd_tls_chain_files", "{key}, {certificate}"),
    ("virtual_mailbox_domains", LOCAL_DOMAIN),
    ("virtual_mailbox_base", "{dir}/mail"),
    ("virtual_mailbox_maps", "static:box/"),
    ("virtual_uid_maps", "static:%d" % NOBODY),
    ("virtual_gid_maps", "static:%d" % NOBODY),
    ("biff", "no"),
    ("append_dot_mydomain", "no"),
    ("maillog_file_prefixes", "{dir}"),
    ("maillog_file", "{dir}/maillog"),
]


class Postfix(Server):
    """A full Postfix relay from the Debian package, as root with mail_owner
    postfix, with a configuration, queue and mail folder of its own in the
    world's folder; nothing is chrooted, so its programs use the
    namespace's /etc/resolv.conf. TLS is set up in and out (`may`) with the
    run's certificate; zelko.test goes by virtual(8) into one Maildir.
    `settings` change or add main.cf's values."""

    comms = ("master", "smtpd", "cleanup", "qmgr", "smtp", "trivial-rewrite", "anvil", "scache", "postlogd",
             "proxymap", "bounce", "tlsmgr", "virtual")

    listen = ("127.0.0.1", POSTFIX_PORT)

    def __init__(self, world, certificate, settings=None, folder=None):
        self.name, self.port = "postfix", self.listen[1]
        self.dir = folder or os.path.join(world.root, "postfix")
        os.makedirs(self.dir)
        fill = {"dir": self.dir, "key": certificate.key, "certificate": certificate.certificate}
        main = {name: value.format(**fill) for name, value in MAIN_CF}
        main.update(settings or {})
        with open(os.path.join(self.dir, "main.cf"), "w") as f:
            f.write("".join("%s = %s\n" % item for item in main.items()))
        with open(os.path.join(self.dir, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=self.port))
        self.queue = os.path.join(self.dir, "queue")
        os.makedirs(self.queue)  # root's; Postfix makes its folders inside
        owner = pwd.getpwnam("postfix")
        os.makedirs(os.path.join(self.dir, "data"))
        os.chown(os.path.join(self.dir, "data"), owner.pw_uid, owner.pw_gid)
        self.mail = os.path.join(self.dir, "mail")
        os.makedirs(self.mail)
        os.chown(self.mail, NOBODY, NOBODY)

    def address(self):
        return self.listen[0]

    def command(self, argv):
        """argv as run where this Postfix lives."""
        return argv

    def postfix(self, *args):
        result = subprocess.run(self.command(["postfix", "-c", self.dir, *args]), capture_output=True, text=True)
        check(result.returncode == 0, "postfix %s: %s%s" % (" ".join(args), result.stdout, result.stderr))

    def start(self, deferred=0):
        self.postfix("start")
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        wait_for(lambda: os.path.exists(pid_file) and port_open(self.address(), self.port), self.name, 60, 0.05)
        with open(pid_file) as f:
            self.pid = int(f.read().split()[0])
        # qmgr and the rest have started
        wait_for(lambda: len(tree(self.pid)) >= 3, "%s's qmgr" % self.name, 10, 0.05)
        if deferred:
            self._fill_deferred(deferred)
        time.sleep(1)

    def _fill_deferred(self, count):
        """Messages to deferred.test, each tried once and deferred by the
        exchanger's 451 (sent after the start: Postfix makes its own queue
        files)."""
        source = smtp_source("127.0.0.1:%d" % self.port, 100, count, "dave@deferred.test")
        if source.returncode:
            print("smtp-source (deferred): " + source.stderr[:400], file=sys.stderr)
        wait_for(lambda: self.queued("deferred") >= count and self.queued("incoming", "active") == 0,
                 "%d messages deferred by Postfix" % count, 900, 0.5)

    def queued(self, *queues):
        return sum(len(files) for queue in queues for _, _, files in os.walk(os.path.join(self.queue, queue)))

    def stored(self):
        """Messages in the Maildir of zelko.test."""
        folder = os.path.join(self.mail, "box", "new")
        return len(os.listdir(folder)) if os.path.isdir(folder) else 0

    def _log(self):
        try:
            with open(os.path.join(self.dir, "maillog"), errors="replace") as f:
                return f.readlines()
        except FileNotFoundError:
            return []

    def notes(self):
        sent = [l for l in self._log() if "status=sent" in l and "mx.remote.test" in l]
        return ["postfix: %d of %d deliveries over a cached connection (conn_use)" %
                (sum("conn_use=" in l for l in sent), len(sent))]

    def waiting(self):
        deferred = [l for l in self._log() if "status=deferred" in l]
        return "%d deferred in the log; %s" % (len(deferred), deferred[-1].strip() if deferred else "")

    def log_tail(self):
        return "".join(self._log()[-20:])

    def stop(self):
        try:
            self.postfix("stop")
        except AssertionError as error:
            print(error, file=sys.stderr)
        try:
            wait_for(lambda: not os.path.exists("/proc/%d" % self.pid), "%s's master to end" % self.name, 10, 0.05)
        except AssertionError:
            os.kill(self.pid, 9)


class PostfixExchanger(Postfix):
    """remote.test's exchanger: Postfix on SINK_ADDRESS:25 of the other host,
    offering STARTTLS when `tls`, storing every message in its Maildir with
    a Received: header that names the TLS of the hop."""

    listen = (SINK_ADDRESS, 25)

    def __init__(self, folder, certificate, tls):
        super().__init__(None, certificate, folder=folder, settings={
            "inet_interfaces": SINK_ADDRESS,
            "myhostname": "mx.remote.test",
            "mynetworks": "127.0.0.0/8, 198.51.100.0/24",
            "smtpd_peername_lookup": "no",
            "smtpd_tls_security_level": "may" if tls else "none",
            "smtpd_tls_received_header": "yes",
            "virtual_mailbox_domains": "remote.test",
            "default_process_limit": "600"})
        self.name = "the exchanger"

    def command(self, argv):
        return remote_host().command(argv)

    def hops(self):
        """The messages in the Maildir, and those that came over TLS."""
        folder = os.path.join(self.mail, "box", "new")
        names = os.listdir(folder) if os.path.isdir(folder) else []
        over_tls = 0
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                over_tls += b"(using TLS" in f.read(2048)
        return len(names), over_tls


class SinkReference(Server):
    """smtp-sink of its own on the other host, as the world's exchanger but
    with the longest listen queue (as zelkomail's): what the machine and
    the client can do."""

    comms = ("smtp-sink",)
    relays = False

    def __init__(self, world):
        self.world, self.name, self.port = world, "smtp-sink", 25
        self.folder = world.nobody_folder("reference")

    def start(self, deferred=0):
        check(not deferred, "smtp-sink keeps no queue")
        self.process = self.world.start_sink(REFERENCE_ADDRESS, "reference.test", self.folder,
                                             backlog=socket.SOMAXCONN)
        # nsenter execs smtp-sink: the same process
        self.pid = self.process.pid

    def address(self):
        return REFERENCE_ADDRESS

    def stop(self):
        pass  # the world ends it


def _tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return ""


def in_world(make_world, make_server, work, deferred=0):
    """work(world, server, watch) in a fresh world with a started server
    (`deferred` messages waiting in its queue), its PSS watched; the
    server's last log lines on a failure."""
    world = make_world()
    server = None
    try:
        server = make_server(world)
        server.start(deferred)
        watch = PssWatch(server)
        watch.start()
        try:
            return work(world, server, watch)
        finally:
            watch.finish()
            server.stop()
    except Exception:
        if server is not None:
            print("%s: its last log lines:\n%s" % (server.name, server.log_tail()), file=sys.stderr)
        raise
    finally:
        world.cleanup()

