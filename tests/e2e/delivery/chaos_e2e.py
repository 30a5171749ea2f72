#!/usr/bin/python3
"""zelkomail killed with SIGKILL at random moments while parallel clients
send it mail, and started again each time.

usage: chaos_e2e.py DIST_DIR [SEED]

Uses the world of the delivery tests, zelko_e2e.World (dnsmasq, smtp-sink
on 198.51.100.9:25 with one dump file per transaction, zelkomail on 2525), in a
network namespace of its own. Every message carries a unique token (Subject and Message-ID) and
has one recipient: a user of one or two registered instances, or an address
of remote.test (smtp-sink). A message counts as acknowledged only when the
client heard "250 Message received"; nothing is sent twice.

After the last start and once the outbound spool is empty:
  - every acknowledged local message is in each of its mail folders exactly
    once, byte for byte; no file in a mail folder is partial, unknown or a
    second copy (also of messages that were not acknowledged);
  - every acknowledged remote message reached smtp-sink whole at least
    once. A kill between the exchanger's 250 and the removal of the queue
    files sends the message again: such duplicates are counted, printed and
    allowed up to the number of kills.
"""
import glob
import os
import random
import re
import signal
import smtplib
import sys
import threading
import time

import zelko_e2e as e2e

MESSAGES = 1000
CLIENTS = 25
REMOTE_SHARE = 0.45
# Local users: bob has a mail folder in both instances.
INSTANCES = {"one": ["bob", "dave"], "two": ["bob", "erin"]}
TOKEN = re.compile(rb"^Subject: chaos ([0-9a-z]+)\r?$", re.MULTILINE)


class Message:
    def __init__(self, rng, index):
        self.token = "m%04d%06x" % (index, rng.getrandbits(24))
        if rng.random() < REMOTE_SHARE:
            self.user, self.rcpt = None, "r%04d@remote.test" % index
        else:
            self.user = rng.choice(["bob", "dave", "erin"])
            self.rcpt = self.user + "@zelko.test"
        lines = [b"From: " + e2e.SENDER.encode(), b"To: " + self.rcpt.encode(),
                 b"Subject: chaos " + self.token.encode(), b"Message-ID: <" + self.token.encode() + b"@client.test>",
                 b""]
        alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 .,;:-_=+"
        for _ in range(rng.randint(1, 200)):
            line = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 120)))
            lines.append(b"." + line if rng.random() < 0.05 else line)
        self.body = b"\r\n".join(lines) + b"\r\n"

    def in_mail_folder(self):
        """The bytes of the file in a mail folder: as received, dot-stuffed."""
        return e2e.dot_stuffed(self.body)

    def at_sink(self):
        """The end of smtp-sink's dump: LF line ends, then an empty line."""
        return b"\n" + self.body.replace(b"\r\n", b"\n") + b"\n"


def send_all(messages, acknowledged, lock, failures):
    """One client: a connection kept over RSET; a message whose transaction
    broke is not sent again, the next one goes over a new connection."""
    smtp = None

    def drop():
        nonlocal smtp
        if smtp is not None:
            try:
                smtp.close()
            except OSError:
                pass
        smtp = None

    for message in messages:
        deadline = time.monotonic() + 60
        while True:
            try:
                if smtp is None:
                    smtp = smtplib.SMTP("127.0.0.1", e2e.PORT, local_hostname="client.test", timeout=30)
                    code, _ = smtp.helo("client.test")
                else:
                    code, _ = smtp.rset()
                if code == 250:
                    break
            except (OSError, smtplib.SMTPException):
                pass
            drop()
            if time.monotonic() > deadline:
                with lock:
                    failures.append("a client found no zelkomail for 60 s")
                return
            time.sleep(0.05)
        try:
            if smtp.mail(e2e.SENDER)[0] != 250 or smtp.rcpt(message.rcpt)[0] != 250:
                drop()
                continue
            code, text = smtp.data(message.body)
            if code == 250 and text.startswith(b"Message received"):
                with lock:
                    acknowledged.add(message.token)
        except (OSError, smtplib.SMTPException):
            drop()
    if smtp is not None:
        try:
            smtp.quit()
        except (OSError, smtplib.SMTPException):
            pass
        drop()


def kill_and_start(world, kills):
    kills.append(time.time())
    world.mail.send_signal(signal.SIGKILL)
    world.mail.wait()
    world.start_mail()


def main():
    dist = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261213
    rng = random.Random(seed)
    # Failed deliveries are tried again at once (the server's default waits
    # minutes between attempts).
    os.environ["ZELKOMAIL_RETRY_DELAYS"] = "0"
    messages = [Message(rng, i) for i in range(MESSAGES)]
    by_token = {m.token: m for m in messages}
    world = e2e.World(dist)
    try:
        folders = {name: world.instance(name, users) for name, users in INSTANCES.items()}
        world.start_mail()
        acknowledged, lock, failures = set(), threading.Lock(), []
        clients = [threading.Thread(target=send_all, args=(messages[i::CLIENTS], acknowledged, lock, failures),
                                    daemon=True)
                   for i in range(CLIENTS)]
        started = time.monotonic()
        for client in clients:
            client.start()
        kills = []
        begun = time.time()
        # While the clients send: a kill every 1.5 to 6 s.
        while any(c.is_alive() for c in clients):
            wake = time.monotonic() + rng.uniform(1.5, 6.0)
            while time.monotonic() < wake and any(c.is_alive() for c in clients):
                time.sleep(0.05)
            if not any(c.is_alive() for c in clients):
                break
            kill_and_start(world, kills)
            e2e.check(time.monotonic() - started < 150, "the clients took too long")
        # While the spool drains: up to three more, during deliveries.
        for _ in range(3):
            time.sleep(rng.uniform(0.3, 1.5))
            if not world.spool_busy():
                break
            kill_and_start(world, kills)
        sent = time.monotonic() - started

        remote = {m.token for m in messages if m.user is None and m.token in acknowledged}
        local = {m.token for m in messages if m.user is not None and m.token in acknowledged}

        def sink_copies():
            """Token -> times the whole copies were written; the partial ones."""
            whole, partial = {}, 0
            for path in glob.glob(os.path.join(world.sink_dir, "*")):
                data = e2e.read(path)
                found = TOKEN.search(data)
                message = by_token.get(found.group(1).decode()) if found else None
                if message is not None and data.endswith(message.at_sink()):
                    whole.setdefault(message.token, []).append(os.stat(path).st_mtime - begun)
                else:
                    partial += 1
            return whole, partial

        e2e.wait_for(lambda: not world.spool_busy(), "outbound spool drained", 120)
        e2e.wait_for(lambda: remote <= set(sink_copies()[0]), "acknowledged remote messages at the sink", 60)
        whole, partial = sink_copies()

        # Mail folders: each file whole, known, addressed to that user, once.
        problems = []
        for name, folder in folders.items():
            seen = {}
            for path in glob.glob(os.path.join(folder, "data", "email", "*")):
                data = e2e.read(path)
                found = TOKEN.search(data)
                message = by_token.get(found.group(1).decode()) if found else None
                user = os.path.basename(path).split(".", 1)[0]
                if message is None or data != message.in_mail_folder():
                    problems.append("partial or unknown file %s (%d bytes)" % (path, len(data)))
                elif message.user != user or user not in INSTANCES[name]:
                    problems.append("%s in the folder of %s" % (message.token, user))
                elif message.token in seen:
                    problems.append("%s twice in %s: %s %s" % (message.token, name, seen[message.token], path))
                else:
                    seen[message.token] = path
            for token in local:
                if by_token[token].user in INSTANCES[name] and token not in seen:
                    problems.append("acknowledged %s missing from %s" % (token, name))
        for token in sorted(remote - set(whole)):
            problems.append("acknowledged %s never reached the sink whole" % token)
        duplicates = {t: sorted(times) for t, times in whole.items() if len(times) > 1}
        extra = sum(len(times) - 1 for times in duplicates.values())
        moments = ["%.2f" % (k - begun) for k in kills]
        print("kills at +%s s" % ", +".join(moments))
        for token, times in sorted(duplicates.items()):
            print("remote duplicate: %s at smtp-sink at +%s s" % (token, ", +".join("%.2f" % t for t in times)))
        leftovers = os.listdir(os.path.join(world.start, "tmp"))
        orphans = [n for n in os.listdir(os.path.join(world.start, "s_spool")) if n not in ("try_backup",)]
        print("chaos (seed %d): %d messages, %d acknowledged (%d local, %d remote), %d kills, %d remote duplicates, "
              "%d partial dumps at the sink, %d files left in tmp, %d in s_spool; %.1f s of sending"
              % (seed, MESSAGES, len(acknowledged), len(local), len(remote), len(kills), extra, partial, len(leftovers),
                 len(orphans), sent))
        for problem in problems[:50]:
            print(problem)
        e2e.check(not failures, failures)
        e2e.check(not problems, "%d problems" % len(problems))
        e2e.check(extra <= len(kills), "%d remote duplicates for %d kills" % (extra, len(kills)))
        e2e.check(len(acknowledged) >= MESSAGES // 3, "fewer than a third acknowledged: %d" % len(acknowledged))
    finally:
        world.cleanup()


if __name__ == "__main__":
    main()
