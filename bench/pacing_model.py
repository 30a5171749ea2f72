"""What the paced engine's deliberate waits allow: the one model of them for
every benchmark, with the values read at run time from the product's own
headers, so a changed wait changes the model too.

Where each wait is taken (the product's code):
  listener            accept        after each accept (one listener thread)
  connection thread   command       before each command is read: HELO, MAIL,
                                    each RCPT, DATA, QUIT
  routing             recipient     before the first recipient and between
                                    recipients, before the reply to the data
                      nowStamp      before the clock is read for a NowStamp:
                                    once for each remote recipient's retry file
  scanner             afterRead     after reading a retry file that is due
                      afterStart    after starting its attempt (the scanner's
                                    own wait: the attempt runs beside it)
                      nowStamp      once a pass, for the due-time check
  attempt             deliveryStart before it looks up and connects
  scanner             emptySpool    a pass that started nothing waits this
                                    long (outbound_spool.h; not a pacing wait,
                                    it stays with ZELKOMAIL_PACING=off)
MakeStamp, which names the queued copies, takes no wait: only NowStamp
(retry files' times) waits, nowStamp long.
"""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACING_HEADER = os.path.join(ROOT, "mailserver", "context", "pacing.h")
SPOOL_HEADER = os.path.join(ROOT, "mailserver", "delivery", "outbound_spool.h")
FIELDS = ("accept", "command", "recipient", "afterRead", "skipEntry", "afterStart", "deliveryStart", "nowStamp")


def _milliseconds(path, text, names):
    """{name: seconds} of each `std::chrono::milliseconds NAME{N}` in `text`
    (read from `path`); every one of `names` must be there."""
    found = {m.group(1): int(m.group(2)) / 1000.0
             for m in re.finditer(r"std::chrono::milliseconds\s+(\w+)\{(\d+)\};", text)}
    missing = [n for n in names if n not in found]
    if missing:
        raise RuntimeError("%s: no value for %s (bench/pacing_model.py needs updating)" % (path, ", ".join(missing)))
    return found


def _read():
    with open(PACING_HEADER) as f:
        struct = re.search(r"struct Pacing \{(.*?)\n\};", f.read(), re.S)
    if not struct:
        raise RuntimeError(PACING_HEADER + ": no struct Pacing (bench/pacing_model.py needs updating)")
    with open(SPOOL_HEADER) as f:
        spool = _milliseconds(SPOOL_HEADER, f.read(), ["kEmptySpoolWait"])
    return _milliseconds(PACING_HEADER, struct.group(1), FIELDS), spool["kEmptySpoolWait"]


WAITS, EMPTY_SPOOL = _read()
ACCEPT = WAITS["accept"]
COMMAND = WAITS["command"]
RECIPIENT = WAITS["recipient"]
AFTER_READ = WAITS["afterRead"]
AFTER_START = WAITS["afterStart"]
DELIVERY_START = WAITS["deliveryStart"]
NOW_STAMP = WAITS["nowStamp"]


def session(recipients=1, remote=True):
    """Seconds of waits one connection spends on one message: the wait after
    its accept, one before each of HELO, MAIL, the RCPTs, DATA and QUIT, and
    routing's before the reply to the data (with a retry file's NowStamp for
    each remote recipient)."""
    return ACCEPT + (4 + recipients) * COMMAND + acknowledgement(recipients, remote)


def acknowledgement(recipients=1, remote=True):
    """Seconds of waits between the end of the data and its "250": routing's
    wait before each recipient, and for a remote one the NowStamp of its
    retry file."""
    return recipients * (RECIPIENT + (NOW_STAMP if remote else 0.0))


def received_rate(sessions, count):
    """Messages per second that the waits allow for `count` messages, one a
    connection, over `sessions` parallel sessions: each session spends
    session() on a message and the one listener accepts a connection per
    ACCEPT, so the last of them is accepted (count - 1) * ACCEPT after the
    first at the earliest, and the sessions' starts are spread as much."""
    rounds = -(-count // sessions)
    seconds = max((count - 1) * ACCEPT + session(),
                  rounds * session() + (min(sessions, count) - 1) * ACCEPT)
    return count / seconds


def _scanner(count):
    """Seconds of the serial scanner's waits until it has started the last
    of `count` due files: AFTER_READ + AFTER_START for each before it, then
    the last one's AFTER_READ."""
    return (count - 1) * (AFTER_READ + AFTER_START) + AFTER_READ


def drain_seconds(count):
    """Seconds from the start until the last of `count` messages can be at
    the exchanger when reception outruns the serial scanner: the first retry
    file appears after one session, then the scanner's waits, then the last
    attempt's DELIVERY_START."""
    return session() + _scanner(count) + DELIVERY_START


def delivered_rate(sessions, count):
    """Messages per second from the start until the last is at the
    exchanger: reception's time to the last message and the scanner's wait
    to start it, or the scanner's waits for all of them, whichever is
    longer, and the last attempt's wait."""
    seconds = max(count / received_rate(sessions, count) + AFTER_READ, session() + _scanner(count)) + DELIVERY_START
    return count / seconds


def queued_drain_seconds(count):
    """Seconds to drain `count` messages that were queued before the start:
    the scanner's waits for each and the last attempt's."""
    return _scanner(count) + DELIVERY_START


def fresh_seconds():
    """Seconds of waits from a fresh message's "250" to its connection to
    the exchanger, once the pass that finds it has begun: the pass's clock
    reading, the wait after reading the retry file and the attempt's wait
    (the scanner's wait after the start runs beside it). Before that pass:
    0 to EMPTY_SPOOL."""
    return NOW_STAMP + AFTER_READ + DELIVERY_START


def describe():
    return ", ".join("%s %g ms" % (name, WAITS[name] * 1000) for name in FIELDS) + \
        "; empty spool %g ms (from %s)" % (EMPTY_SPOOL * 1000, os.path.relpath(PACING_HEADER, ROOT))
