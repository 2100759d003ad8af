#!/usr/bin/env python3
"""A UDP forwarder that impairs both ways, put in front of a server (the
relay server of the home-router tests): each client that writes to LISTEN
gets its own socket towards TARGET, and every datagram either way is
dropped with probability LOSS or delayed by 0..JITTER ms, without
overtaking the one before it in its flow (as on a link with one queue).
Run inside the server's namespace; it prints "ready" once listening and,
when it gets SIGTERM, writes its counts as JSON to COUNTS.

    udp_impairer.py LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT JITTER_MS LOSS COUNTS
"""
import heapq
import json
import random
import select
import signal
import socket
import sys
import time


def main():
    lhost, lport, thost, tport, jitter, loss, counts_path = sys.argv[1:8]
    target = (thost, int(tport))
    jitter, loss = float(jitter) / 1000.0, float(loss)
    rng = random.Random(25)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((lhost, int(lport)))
    upstream = {}   # client address -> socket towards the target
    client_of = {}  # that socket -> client address
    last_due = {}   # flow -> when its last datagram leaves
    queue = []      # (due, order, socket, payload, destination)
    order = 0
    counts = {"in": 0, "lost": 0, "out": 0, "flows": 0}
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    print("ready", flush=True)

    def schedule(flow, sock, payload, dest):
        nonlocal order
        counts["in"] += 1
        if rng.random() < loss:
            counts["lost"] += 1
            return
        order += 1
        due = max(time.monotonic() + rng.uniform(0, jitter), last_due.get(flow, 0.0))
        last_due[flow] = due
        heapq.heappush(queue, (due, order, sock, payload, dest))

    while not stopping:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, sock, payload, dest = heapq.heappop(queue)
            try:
                if dest is None:
                    sock.send(payload)  # connected to the target
                else:
                    sock.sendto(payload, dest)
                counts["out"] += 1
            except OSError:
                pass
        timeout = 0.05 if not queue else max(0.0, min(0.05, queue[0][0] - now))
        try:
            ready = select.select([front, *client_of], [], [], timeout)[0]
        except InterruptedError:
            continue
        for sock in ready:
            try:
                payload, source = sock.recvfrom(65536)
            except OSError:
                continue
            if sock is front:
                if source not in upstream:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.bind((lhost, 0))
                    up.connect(target)  # hears the target only
                    upstream[source] = up
                    client_of[up] = source
                    counts["flows"] += 1
                schedule((source, "up"), upstream[source], payload, None)
            else:
                client = client_of[sock]
                schedule((client, "down"), front, payload, client)
    with open(counts_path, "w") as f:
        json.dump(counts, f)


if __name__ == "__main__":
    main()
