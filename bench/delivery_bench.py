#!/usr/bin/python3
"""Delivery timings of zelkomail against the pacing its waits allow.

usage: bench/delivery_bench.sh   (runs this inside a network namespace)

Uses the end-to-end world of the delivery tests, zelko_e2e.World of tests/e2e
(dnsmasq, smtp-sink on 198.51.100.9:25 of another host, zelkomail on 2525) and measures:
  - end of DATA to the file in the mail folder (a local user);
  - end of DATA to the message saved by smtp-sink (a remote user);
  - draining a spool of N queued messages to smtp-sink.
"""
import os
import sys
import time

import pacing_model as pacing
import zelko_e2e as e2e


def local_and_remote(dist, rounds):
    world = e2e.World(dist)
    try:
        folder = world.instance("one", ["bob"])
        world.start_mail()
        local, remote = [], []
        for _ in range(rounds):
            before = set(world.mailbox(folder))
            start, _ = e2e.timed_send(e2e.PORT, ["bob@zelko.test"])
            e2e.wait_for(lambda: set(world.mailbox(folder)) - before, "mail file")
            local.append(time.monotonic() - start)
            count = len(world.sink_messages())
            start, _ = e2e.timed_send(e2e.PORT, ["carol@remote.test"])
            e2e.wait_for(lambda: len(world.sink_messages()) > count, "at the sink", 60)
            remote.append(time.monotonic() - start)
        return local, remote
    finally:
        world.cleanup()


def drain(dist, count):
    world = e2e.World(dist)
    try:
        spool = os.path.join(world.start, "s_spool")
        os.makedirs(spool)
        stamp = e2e.spool_stamp()
        for i in range(count):
            e2e.queue_message(os.path.join(spool, "%s%d" % (stamp, 100000 + i)), e2e.dot_stuffed(e2e.MESSAGE),
                              "r%d@remote.test" % i, due=stamp)
        start = time.monotonic()
        world.start_mail()
        e2e.wait_for(lambda: not world.spool_busy(), "spool drained", 1200)
        e2e.wait_for(lambda: len(world.sink_messages()) >= count, "all at the sink", 120)
        return time.monotonic() - start
    finally:
        world.cleanup()


def main():
    dist = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    local, remote = local_and_remote(dist, rounds)
    avg = lambda xs: sum(xs) / len(xs)
    print("pacing (read from the product): " + pacing.describe())
    limit = pacing.acknowledgement(1, remote=False)
    print("end of DATA -> mail folder:  mean %.3f s, max %.3f s; the waits allow %.3f s: ratio %.2f"
          % (avg(local), max(local), limit, avg(local) / limit))
    limit = pacing.acknowledgement(1) + pacing.fresh_seconds()
    print("end of DATA -> smtp-sink:    mean %.3f s, max %.3f s; the waits allow %.3f s (+ up to %.1f s of spool"
          " polling): ratio %.2f" % (avg(remote), max(remote), limit, pacing.EMPTY_SPOOL, avg(remote) / limit))
    seconds = drain(dist, count)
    # The scanner's waits for each retry file; the attempts run beside it.
    limit = pacing.queued_drain_seconds(count)
    print("drain %d queued messages:  %.1f s (%.1f messages/s); the scanner's waits allow %.1f s: ratio %.2f"
          % (count, seconds, count / seconds, limit, seconds / limit))


if __name__ == "__main__":
    main()
