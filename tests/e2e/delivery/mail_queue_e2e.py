#!/usr/bin/python3
"""The operator's view of the mail server end to end: zelkomail with dnsmasq
and smtp-sink (zelko_e2e.World), the mail log it writes, and
`qzctl mail queue/retry/remove/log` run from the mail server's working
folder while the server runs.

usage: mail_queue_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own, like delivery_e2e.py.
"""
import glob
import json
import os
import queue
import re
import shutil
import subprocess
import threading
import time

from zelko_e2e import LENIENT_ADDRESS, SINK_ADDRESS, Exchanger, World, check, run_scenario, wait_for

DEFER = ["-r", "DATA", "-b", "451 4.3.0 Try again later"]
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} [a-z-]+( [a-z_]+=(<[^>]*>|\"([^\"\\]|\\.)*\"|\S+))*$")


def qzctl_program(world):
    """qzctl works in the folder its program lies in, as the manager does:
    a copy beside the mail server's spool stands for a manager that started
    the server there."""
    program = os.path.join(world.start, "qzctl")
    if not os.path.exists(program):
        shutil.copy2(os.path.join(world.dist, "qzctl"), program)
    return program


def qzctl(world, *args, code=0):
    result = subprocess.run([qzctl_program(world), *args], cwd=world.root, capture_output=True,
                            text=True, env=dict(os.environ, ZELKO_REGISTRY_ROOT=world.registry), timeout=60)
    check(result.returncode == code, "qzctl %s: exit %d, %r %r" % (args, result.returncode, result.stdout,
                                                                   result.stderr))
    return result.stdout + result.stderr


def mail_log(world):
    with open(os.path.join(world.start, "zelkomail.log"), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def queued_id(world, recipient):
    """The spool name the log gives the copy for `recipient`."""
    line = wait_for(lambda: [l for l in mail_log(world) if " queued " in l and "to=<%s>" % recipient in l],
                    "queued line")[0]
    return re.search(r"queue_id=(\S+)", line).group(1)


def restart_sink(world, sink_args=()):
    world.sink.kill()
    world.sink.wait()
    world.processes.remove(world.sink)
    world.start_remote_sink(sink_args)


def spool_files(world, spool_id):
    return [p for p in glob.glob(os.path.join(world.start, "s_spool", "**", "*"), recursive=True)
            + glob.glob(os.path.join(world.start, "s_spool", "**", ".*"), recursive=True) if spool_id in p]


def scenario_retry(dist):
    """451, then accepted: the queue shows the reply and the next try; retry
    delivers at once; the log tells the whole story under the copy's id."""
    world = World(dist, DEFER)
    try:
        world.start_mail()
        replies, data = world.send(["carol@remote.test"])
        check(data[0] == 250, data)
        spool_id = queued_id(world, "carol@remote.test")
        wait_for(lambda: [l for l in mail_log(world) if " deferred id=" + spool_id in l], "deferred line")

        listing = qzctl(world, "mail", "queue")
        row = [l for l in listing.splitlines() if l.startswith(spool_id)]
        check(len(row) == 1, listing)
        check("alice@sender.test" in row[0] and "carol@remote.test" in row[0], listing)
        next_try = re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row[0]).group(0)
        wait = time.mktime(time.strptime(next_try, "%Y-%m-%d %H:%M:%S")) - time.time()
        check(4 * 60 < wait <= 5 * 60 + 5, "next try in %.0f s: %s" % (wait, listing))
        check("451 4.3.0 Try again later" in listing, listing)

        entries = json.loads(qzctl(world, "mail", "queue", "--json"))
        check(len(entries) == 1, entries)
        entry = entries[0]
        check({"id", "sender", "recipient", "size", "tries", "next_try", "last_log"} <= set(entry), entry)
        check((entry["id"], entry["sender"], entry["recipient"], entry["tries"]) ==
              (spool_id, "alice@sender.test", "carol@remote.test", 1), entry)
        check(entry["size"] == os.path.getsize(os.path.join(world.start, "s_spool", spool_id)), entry)
        check(next_try.replace(" ", "T") == entry["next_try"], entry)
        check("451 4.3.0 Try again later" in entry["last_log"], entry)

        restart_sink(world)
        check("due now" in qzctl(world, "mail", "retry", spool_id), "retry")
        wait_for(lambda: any(b"carol@remote.test" in m for m in world.sink_messages([world.sink_dir])),
                 "the message at the exchanger after retry", seconds=10)
        wait_for(lambda: "Mail queue is empty" in qzctl(world, "mail", "queue"), "empty queue")

        story = qzctl(world, "mail", "log", spool_id).splitlines()
        events = [line.split(" ")[3] for line in story]
        check(events == ["received", "queued", "deferred", "retry-requested", "delivered"], story)
        relay = "relay=mx.remote.test[%s]" % SINK_ADDRESS
        check(relay in story[2] and "next_try=" in story[2], story)
        check(relay in story[4] and 'reply="250' in story[4], story)
        # The same story by address, with the client's connection.
        by_address = qzctl(world, "mail", "log", "CAROL@remote.test").splitlines()
        check([l.split(" ")[3] for l in by_address] == events, by_address)
        check("client=127.0.0.1" in by_address[0] and "helo=client.test" in by_address[0], by_address)
        for line in mail_log(world):
            check(LINE.match(line), "malformed log line %r" % line)
    finally:
        world.cleanup()


class StallingExchanger(Exchanger):
    """Takes connections on lenient.test's exchanger and never answers, so a
    delivery attempt runs until its read times out."""

    def __init__(self):
        self.peers = []
        super().__init__(LENIENT_ADDRESS)

    def take(self, peer):
        self.peers.append(peer)

    def close(self):
        super().close()
        for peer in self.peers:
            peer.close()


def scenario_remove(dist):
    """remove while the server runs: the waiting message goes with all its
    files and is never tried again; one whose attempt runs stays."""
    world = World(dist, DEFER)
    stalling = StallingExchanger()
    try:
        world.start_mail()
        world.send(["carol@remote.test"])
        waiting = queued_id(world, "carol@remote.test")
        wait_for(lambda: [l for l in mail_log(world) if " deferred id=" + waiting in l], "deferred line")
        world.send(["dave@lenient.test"])
        running = queued_id(world, "dave@lenient.test")
        wait_for(lambda: stalling.peers, "the attempt at the stalling exchanger")

        out = qzctl(world, "mail", "remove", running, code=1)
        check("a delivery attempt is running now" in out, out)
        check(os.path.exists(os.path.join(world.start, "s_spool", running)), "message of the running attempt")
        check(os.path.exists(os.path.join(world.start, "s_spool", "try_backup", running + ".try")), "its backup")

        check("removed" in qzctl(world, "mail", "remove", waiting), "remove")
        check(spool_files(world, waiting) == [], spool_files(world, waiting))
        out = qzctl(world, "mail", "remove", waiting, code=1)
        check("no such message" in out, out)
        for bad in ("../zelkomail.log", "x.try", ".hidden", "a/b"):
            check("not a queue id" in qzctl(world, "mail", "remove", bad, code=1), bad)

        # Nothing of the removed message is tried again, even when asked.
        restart_sink(world)
        qzctl(world, "mail", "retry")
        time.sleep(3)
        check(not any(b"carol@remote.test" in m for m in world.sink_messages([world.sink_dir])), "delivered")
        check(spool_files(world, waiting) == [], spool_files(world, waiting))
        lines = [l for l in mail_log(world) if waiting in l]
        check(lines[-1].split(" ")[3] == "removed", lines)
        listing = json.loads(qzctl(world, "mail", "queue", "--json"))
        check([(e["id"], e["running"]) for e in listing] == [(running, True)], listing)
    finally:
        stalling.close()
        world.cleanup()


def scenario_follow(dist):
    """log -f shows the lines of an address as they are written."""
    world = World(dist)
    follower = None
    try:
        world.start_mail()
        follower = subprocess.Popen([qzctl_program(world), "mail", "log", "-f", "erin@remote.test"],
                                    cwd=world.start, stdout=subprocess.PIPE, text=True,
                                    env=dict(os.environ, ZELKO_REGISTRY_ROOT=world.registry))
        time.sleep(1)
        world.send(["erin@remote.test", "frank@remote.test"])
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in follower.stdout],
                         daemon=True).start()
        seen = []
        deadline = time.monotonic() + 60
        while not seen or seen[-1].split(" ")[3:4] != ["delivered"]:
            try:
                seen.append(lines.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                check(False, "no delivered line within 60 s: %s" % seen)
        check([l.split(" ")[3] for l in seen] == ["received", "queued", "delivered"], seen)
        check(all("frank@" not in l for l in seen[1:]), seen)
    finally:
        if follower:
            follower.kill()
            follower.wait()
        world.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
