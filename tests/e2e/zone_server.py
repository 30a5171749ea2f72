"""A small authoritative DNS server of the tests that writes its replies as
BIND, NSD and unbound do: a name, or any suffix of it, that the message
already holds is written as a compression pointer to it (RFC 1035 4.1.4),
so an exchanger "mx.zone.test" in a reply for "sub.zone.test" goes out as
the label "mx" and a pointer into the question. A UDP reply longer than 512
bytes goes out cut to its question with TC set; over TCP it comes whole.

Records: {name: [(type, data)]} with type "MX" (data (preference,
exchange), exchange "" for the root of a null MX), "A" (dotted quad) or
"AAAA" (IPv6 text). A name of `zones` without records is NXDOMAIN; other
names are REFUSED. Runs as threads of the test's process.
"""
import socket
import struct
import threading

TYPES = {"A": 1, "MX": 15, "AAAA": 28}
UDP_LIMIT = 512


class Message:
    """A reply being written, with the offsets of the names it holds."""

    def __init__(self):
        self.data = b""
        self.names = {}

    def name(self, name, at=None):
        """The name's bytes to put at offset `at` (the end of the message
        when not given), pointing at the longest suffix written before."""
        at = len(self.data) if at is None else at
        labels = [label for label in name.split(".") if label]
        out = b""
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.names:
                return out + struct.pack(">H", 0xC000 | self.names[suffix])
            if at + len(out) < 0x3FFF:
                self.names[suffix] = at + len(out)
            out += bytes([len(labels[i])]) + labels[i].encode()
        return out + b"\0"


def read_question(query):
    """(id, flags, name, type) of a query, or None."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack(">HHH", query[:6])
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        if length & 0xC0:
            return None
        labels.append(query[at + 1:at + 1 + length].decode("latin-1"))
        at += 1 + length
    if qdcount != 1 or at + 5 > len(query):
        return None
    qtype, = struct.unpack(">H", query[at + 1:at + 3])
    return ident, flags, ".".join(labels), qtype, query[12:at + 5]


class ZoneServer:
    def __init__(self, records, zones=("test",), address="127.0.0.53", port=53):
        self.records = {name.lower(): list(entries) for name, entries in records.items()}
        self.zones = zones
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((address, port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, port))
        self.tcp.listen(8)
        self.tcp_queries = 0
        for target in (self.serve_udp, self.serve_tcp):
            threading.Thread(target=target, daemon=True).start()

    def reply(self, query):
        question = read_question(query)
        if question is None:
            return None
        ident, flags, name, qtype, question_bytes = question
        key = name.lower()
        known = key in self.records
        inside = any(key == z or key.endswith("." + z) for z in self.zones)
        rcode = 0 if known else (3 if inside else 5)
        answers = [data for kind, data in self.records.get(key, []) if TYPES[kind] == qtype]
        message = Message()
        message.data = struct.pack(">HHHHHH", ident, 0x8400 | (flags & 0x0100) | rcode, 1, len(answers), 0, 0)
        message.data += message.name(name) + question_bytes[-4:]
        for data in answers:
            owner = message.name(name)
            fixed = struct.pack(">HHI", qtype, 1, 3600)
            if qtype == TYPES["MX"]:
                preference, exchange = data
                rdata_at = len(message.data) + len(owner) + len(fixed) + 2 + 2
                rdata = struct.pack(">H", preference) + message.name(exchange, rdata_at)
            elif qtype == TYPES["A"]:
                rdata = socket.inet_pton(socket.AF_INET, data)
            else:
                rdata = socket.inet_pton(socket.AF_INET6, data)
            message.data += owner + fixed + struct.pack(">H", len(rdata)) + rdata
        return message.data

    def serve_udp(self):
        while True:
            try:
                query, peer = self.udp.recvfrom(4096)
            except OSError:
                return
            reply = self.reply(query)
            if reply is None:
                continue
            if len(reply) > UDP_LIMIT:
                question = read_question(query)
                flags, = struct.unpack(">H", reply[2:4])
                reply = reply[:2] + struct.pack(">HHHHH", flags | 0x0200, 1, 0, 0, 0) + reply[12:12 + len(question[4])]
            self.udp.sendto(reply, peer)

    def serve_tcp(self):
        while True:
            try:
                peer, _ = self.tcp.accept()
            except OSError:
                return
            with peer:
                peer.settimeout(10)
                try:
                    length, = struct.unpack(">H", peer.recv(2, socket.MSG_WAITALL))
                    query = peer.recv(length, socket.MSG_WAITALL)
                except (OSError, struct.error):
                    continue
                self.tcp_queries += 1
                reply = self.reply(query)
                if reply is not None:
                    peer.sendall(struct.pack(">H", len(reply)) + reply)

    def ask(self, name, qtype="MX"):
        """The raw UDP reply of this server to a query for `name`."""
        query = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
        query += b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
        query += struct.pack(">HH", TYPES[qtype], 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(query, self.udp.getsockname())
            return s.recv(4096)

    def close(self):
        self.udp.close()
        self.tcp.close()
