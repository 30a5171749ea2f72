#!/usr/bin/python3
"""Checks one signed message with python3-dkim, a verifier of its own.

usage: verify_dkim.py WIRE_FILE RECORD_NAME RECORD_VALUE

WIRE_FILE holds what delivery sends after DATA: the DKIM-Signature field,
then the message in SMTP transfer form up to CR LF "." CR LF. The message is
stored as an SMTP server stores it (dot stuffing undone, the end of data
dropped) and verified with the TXT record RECORD_NAME = RECORD_VALUE, given
to the verifier directly: no DNS is asked. Changes that a verifier must
notice (a changed body; a From:, To:, Cc:, Subject:, Reply-To:, Date:,
Message-ID:, MIME-Version:, Content-Type:, In-Reply-To: or References: field
added above the signed ones) must make it fail. Exits 0 when all is as expected, else 1 with the reasons on
standard error.
"""
import logging
import sys

import dkim


def stored_message(wire):
    lines = wire.split(b"\r\n")
    message = []
    for line in lines:
        if line == b".":
            return b"".join(message)
        if line.startswith(b"."):
            line = line[1:]
        message.append(line + b"\r\n")
    raise SystemExit("the wire has no end of data")


def main():
    wire_path, record_name, record_value = sys.argv[1:4]
    with open(wire_path, "rb") as wire_file:
        message = stored_message(wire_file.read())
    asked = []

    def dnsfunc(name, timeout=5):
        asked.append(name)
        if name.rstrip(b".").lower() == record_name.lower().encode():
            return record_value.encode()
        return None

    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG, format="dkim: %(message)s")
    logger = logging.getLogger("dkim")
    failures = []
    if not dkim.verify(message, logger=logger, dnsfunc=dnsfunc):
        failures.append("the signed message does not verify")
    has_body = message.startswith(b"\r\n") or b"\r\n\r\n" in message
    if dkim.verify(message + (b"" if has_body else b"\r\n") + b"changed\r\n", dnsfunc=dnsfunc):
        failures.append("a changed body verifies")
    # Each field RFC 6376 8.15 names, added above the signed ones (where a
    # reader's program shows the topmost): the signature must not cover it.
    for added in (b"From: Mallory <mallory@evil.test>", b"To: victim@remote.test", b"Cc: victim@remote.test",
                  b"Subject: urgent: new bank details", b"Reply-To: mallory@evil.test",
                  b"Date: Mon, 1 Jan 2024 00:00:00 +0000", b"Message-ID: <forged@evil.test>",
                  b"MIME-Version: 1.0", b"Content-Type: text/html", b"In-Reply-To: <forged@evil.test>",
                  b"References: <forged@evil.test>"):
        if dkim.verify(added + b"\r\n" + message, dnsfunc=dnsfunc):
            failures.append("a field added above the signed ones verifies: %s" % added.decode())
    if not asked:
        failures.append("the verifier asked for no record")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(message.decode("utf-8", "replace")[:4000], file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
