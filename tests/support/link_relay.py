#!/usr/bin/env python3
"""A user-space relay between two clients on loopback that impairs their
voice, for tests and benchmarks on machines without kernel netem.

Each client is known to the directory by a public address where the relay
listens; the client itself runs on a private one. Whatever reaches A's
public address (TCP 6711, UDP 9555) is passed to A's private address, sent
from B's public address, and the other way round, so each client sees its
peer only at the peer's public address. Voice datagrams get a random delay
of 0..JITTER ms on top of DELAY (without overtaking one another, as in one
queue), are dropped with probability LOSS, and a share REORDER is held back
behind the next one.

    link = Link(("127.0.0.12", "127.0.0.2"), ("127.0.0.13", "127.0.0.3"),
                jitter=60, loss=0.03, reorder=0.01).start()
    ...
    link.stop()
"""
import heapq
import random
import select
import socket
import threading
import time

SIGNAL_PORT = 6711
VOICE_PORT = 9555


class UdpImpair:
    """Reads datagrams from rx and sends them through tx to target, impaired."""

    def __init__(self, rx, tx, target, delay=0.0, jitter=0.0, loss=0.0, reorder=0.0, seed=1):
        self.rx, self.tx, self.target = rx, tx, target
        self.delay, self.jitter = delay / 1000.0, jitter / 1000.0
        self.loss, self.reorder = loss, reorder
        self.rng = random.Random(seed)
        self.queue = []  # (due, order, payload)
        self.order = 0
        self.held = None
        self.last_due = 0.0
        self.stopping = threading.Event()
        self.counts = {"in": 0, "out": 0, "lost": 0, "reordered": 0}

    def _schedule(self, payload, now):
        # Jitter alone does not reorder: a datagram leaves no earlier than
        # the one before it, as on a link with one queue. Reordering is
        # the REORDER share only.
        self.order += 1
        due = max(now + self.delay + self.rng.uniform(0, self.jitter), self.last_due)
        self.last_due = due
        heapq.heappush(self.queue, (due, self.order, payload))

    def run(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            while self.queue and self.queue[0][0] <= now:
                payload = heapq.heappop(self.queue)[2]
                try:
                    self.tx.sendto(payload, self.target)
                    self.counts["out"] += 1
                except OSError:
                    pass
            timeout = 0.05 if not self.queue else max(0.0, min(0.05, self.queue[0][0] - now))
            if not select.select([self.rx], [], [], timeout)[0]:
                continue
            try:
                payload = self.rx.recv(65536)
            except OSError:
                return
            self.counts["in"] += 1
            now = time.monotonic()
            if self.rng.random() < self.loss:
                self.counts["lost"] += 1
            elif self.held is None and self.rng.random() < self.reorder:
                self.held = payload  # goes out behind the next datagram
                self.counts["reordered"] += 1
            else:
                self._schedule(payload, now)
                if self.held is not None:
                    self._schedule(self.held, now)
                    self.held = None


class TcpForward:
    """Accepts on listen and joins each connection to target, connecting from source."""

    def __init__(self, listen, target, source):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(listen)
        self.server.listen(8)
        self.target, self.source = target, source
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            if not select.select([self.server], [], [], 0.1)[0]:
                continue
            try:
                inbound, _ = self.server.accept()
            except OSError:
                return
            outbound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                outbound.bind((self.source, 0))
                outbound.connect(self.target)
            except OSError:
                inbound.close()
                outbound.close()
                continue
            threading.Thread(target=self._pipe, args=(inbound, outbound), daemon=True).start()

    def _pipe(self, a, b):
        ends = [a, b]
        try:
            while not self.stopping.is_set():
                ready = select.select(ends, [], [], 0.1)[0]
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            pass
        finally:
            a.close()
            b.close()


class Link:
    """The relay between client A and client B: each side is (public, private)."""

    def __init__(self, a, b, delay=0.0, jitter=0.0, loss=0.0, reorder=0.0, seed=1):
        (pub_a, priv_a), (pub_b, priv_b) = a, b
        self.sockets = []
        for pub in (pub_a, pub_b):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind((pub, VOICE_PORT))
            self.sockets.append(s)
        ua, ub = self.sockets
        impair = dict(delay=delay, jitter=jitter, loss=loss, reorder=reorder)
        self.to_a = UdpImpair(ua, ub, (priv_a, VOICE_PORT), seed=seed, **impair)
        self.to_b = UdpImpair(ub, ua, (priv_b, VOICE_PORT), seed=seed + 1, **impair)
        self.tcp = [TcpForward((pub_a, SIGNAL_PORT), (priv_a, SIGNAL_PORT), pub_b),
                    TcpForward((pub_b, SIGNAL_PORT), (priv_b, SIGNAL_PORT), pub_a)]
        self.threads = []

    def start(self):
        for part in (self.to_a, self.to_b, *self.tcp):
            t = threading.Thread(target=part.run, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        for part in (self.to_a, self.to_b, *self.tcp):
            part.stopping.set()
        for t in self.threads:
            t.join(5)
        for s in self.sockets:
            s.close()
        for f in self.tcp:
            f.server.close()
