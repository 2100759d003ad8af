"""UDP helpers for checking home routers, run inside a namespace:
  reflect ADDR PORT   answers each datagram with the "ip:port" it came from;
                      prints "ready" once bound, serves until stdin closes
  probe PORT SERVER...   binds PORT, sends one datagram to each SERVER
                      ("ip:port") and prints what each saw as one JSON line
                      {"ip:port": "seen-ip:seen-port"}; then reads commands:
                      "count" prints how many other datagrams arrived so far
  send HOST PORT [SOURCEPORT]   one datagram, nothing awaited
  allocate HOST PORT USER PASSWORD   a relay allocation (TURN over UDP) with
                      those credentials: prints the relayed "ip:port", or
                      the error code and exits 1"""
import hashlib
import hmac
import json
import os
import struct
import select
import socket
import sys
import time


def reflect(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.readline():
            return
        if s in ready:
            data, (ip, sport) = s.recvfrom(2048)
            s.sendto(f"{ip}:{sport}".encode(), (ip, sport))


def probe(port, servers):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", int(port)))
    targets = {}
    for text in servers:
        host, p = text.rsplit(":", 1)
        targets[(host, int(p))] = text
    seen = {}
    others = 0
    # Datagrams may be lost on a busy machine: ask again until answered.
    deadline = time.monotonic() + 20
    while len(seen) < len(targets) and time.monotonic() < deadline:
        for target in targets:
            if targets[target] not in seen:
                s.sendto(b"probe", target)
        ready, _, _ = select.select([s], [], [], 0.2)
        while ready:
            data, source = s.recvfrom(2048)
            if source in targets:
                seen[targets[source]] = data.decode()
            else:
                others += 1
            ready, _, _ = select.select([s], [], [], 0)
    print(json.dumps(seen), flush=True)
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        if line.strip() == "count":
            ready, _, _ = select.select([s], [], [], 0)
            while ready:
                _, source = s.recvfrom(2048)
                if source not in targets:
                    others += 1
                ready, _, _ = select.select([s], [], [], 0)
            print(others, flush=True)


def send(host, port, source_port=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if source_port:
        s.bind(("0.0.0.0", int(source_port)))
    s.sendto(b"unasked", (host, int(port)))


COOKIE = 0x2112A442


def _attribute(kind, value):
    return struct.pack(">HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def _attributes(body):
    out, pos = {}, 0
    while pos + 4 <= len(body):
        kind, size = struct.unpack_from(">HH", body, pos)
        out.setdefault(kind, body[pos + 4:pos + 4 + size])
        pos += 4 + size + (-size % 4)
    return out


def _exchange(s, server, kind, attributes, key=None):
    transaction = os.urandom(12)
    body = b"".join(attributes)
    if key is not None:
        # The integrity covers the header with a length that counts it.
        header = struct.pack(">HHI", kind, len(body) + 24, COOKIE) + transaction
        body += _attribute(0x0008, hmac.new(key, header + body, hashlib.sha1).digest())
    s.sendto(struct.pack(">HHI", kind, len(body), COOKIE) + transaction + body, server)
    for _ in range(50):
        if select.select([s], [], [], 0.2)[0]:
            data = s.recv(4096)
            if data[8:20] == transaction:
                return struct.unpack_from(">H", data)[0], _attributes(data[20:])
        else:
            s.sendto(struct.pack(">HHI", kind, len(body), COOKIE) + transaction + body, server)
    raise SystemExit("no answer")


def allocate(host, port, user, password):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server = (host, int(port))
    udp = _attribute(0x0019, bytes([17, 0, 0, 0]))
    kind, attrs = _exchange(s, server, 0x0003, [udp])
    if kind == 0x0113 and 0x0014 in attrs and 0x0015 in attrs:
        realm, nonce = attrs[0x0014], attrs[0x0015]
        key = hashlib.md5(user.encode() + b":" + realm + b":" + password.encode()).digest()
        kind, attrs = _exchange(s, server, 0x0003, [udp, _attribute(0x0006, user.encode()),
                                                    _attribute(0x0014, realm),
                                                    _attribute(0x0015, nonce)], key)
    if kind != 0x0103:
        error = attrs.get(0x0009, b"\0\0\0\0")
        print(error[2] * 100 + error[3])
        sys.exit(1)
    relayed = attrs[0x0016]
    xport = struct.unpack_from(">H", relayed, 2)[0] ^ (COOKIE >> 16)
    xip = struct.unpack_from(">I", relayed, 4)[0] ^ COOKIE
    print(f"{socket.inet_ntoa(struct.pack('>I', xip))}:{xport}")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"reflect": reflect, "send": send, "allocate": allocate}.get(command, lambda *a: probe(a[0], a[1:]))(*args)
