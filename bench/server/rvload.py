#!/usr/bin/env python3
"""Load generator for the directory's rendezvous pages (run-rendezvous-bench).

  rvload.py seed DB N             sessions for N callees and one caller, and the
                                  caller's look-ups of them, straight into DB
                                  (an SQLite file or a postgresql:// URL)
  rvload.py run --poll-ports P[,P] --send-port P --polls N --offers M --pids PID[,PID]

run holds N polls open (spread over the poll ports), measures the servers'
memory and CPU while they hold them, then sends M offers one at a time
through the send port to callees chosen at random and times each from the
send to its arrival in the callee's poll. Prints figures; exits by itself.
"""
import argparse
import asyncio
import hashlib
import json
import os
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import time
import urllib.parse

CALLER = 99999
FIRST_CALLEE = 100000


def token(nti):
    return hashlib.sha256(b"bench-%d" % nti).hexdigest()


def token_hash(nti):
    return hashlib.sha256(token(nti).encode()).hexdigest()


def seed(db, n):
    now = int(time.time())
    sessions = [(token_hash(nti), nti, now, now, now)
                for nti in [CALLER] + list(range(FIRST_CALLEE, FIRST_CALLEE + n))]
    # The look-ups stay valid through the run: dated a day ahead.
    lookups = [(CALLER, nti, now + 86400) for nti in range(FIRST_CALLEE, FIRST_CALLEE + n)]
    if db.startswith("postgres"):
        parts = urllib.parse.urlsplit(db)
        host = urllib.parse.parse_qs(parts.query).get("host", [parts.hostname or "localhost"])[0]
        sql = ["BEGIN;"]
        sql.append("INSERT INTO rv_sessions (token_hash, nti, created_at, last_active, last_poll) "
                   "VALUES " + ",".join("('%s',%d,%d,%d,%d)" % s for s in sessions) + ";")
        sql.append("INSERT INTO rv_lookups (caller, callee, at) VALUES " +
                   ",".join("(%d,%d,%d)" % l for l in lookups) + ";")
        sql.append("COMMIT;")
        subprocess.run(["psql", "-q", "-h", host, "-U", parts.username or "postgres", "-d",
                        parts.path[1:], "-v", "ON_ERROR_STOP=1"], input="\n".join(sql),
                       text=True, check=True, capture_output=True)
    else:
        con = sqlite3.connect(db)
        con.executemany("INSERT INTO rv_sessions (token_hash, nti, created_at, last_active, "
                        "last_poll) VALUES (?,?,?,?,?)", sessions)
        con.executemany("INSERT INTO rv_lookups (caller, callee, at) VALUES (?,?,?)", lookups)
        con.commit()
        con.close()


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, await reader.readexactly(length)


class Run:
    def __init__(self, args):
        self.args = args
        self.arrived = {}      # call id -> monotonic time it reached its callee
        self.waiting = 0       # polls sent and not answered
        self.connected = 0
        self.errors = 0
        self.kinds = {}  # error kind -> count
        self.stop = False
        self.max_lag = 0

    def error(self, kind):
        self.errors += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    async def poller(self, nti, port):
        after = 0
        # Fifty subscribers per address, as behind home routers: the
        # directory counts new connections per address until they show a poll.
        index = nti - FIRST_CALLEE
        source = "127.1.%d.%d" % (index // 50 // 250, index // 50 % 250 + 1)
        while not self.stop:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                               local_addr=(source, 0))
            except OSError as e:
                self.error("connect: " + type(e).__name__)
                await asyncio.sleep(1)
                continue
            self.connected += 1
            try:
                while not self.stop:
                    writer.write(b"GET /rv/poll?token=%s&after=%d HTTP/1.1\r\nHost: b\r\n\r\n"
                                 % (token(nti).encode(), after))
                    self.waiting += 1
                    try:
                        status, body = await read_response(reader)
                    finally:
                        self.waiting -= 1
                    now = time.monotonic()
                    if status != 200:
                        self.error("status %d" % status)
                        await asyncio.sleep(1)
                        continue
                    answer = json.loads(body)
                    for m in answer["messages"]:
                        self.arrived[m["call"]] = now
                    after = answer["last"]
            except (OSError, asyncio.IncompleteReadError) as e:
                self.error(type(e).__name__)
            finally:
                self.connected -= 1
                writer.close()

    async def watch_lag(self):
        # How late this process's own loop wakes up: a busy generator would
        # show here, not as the server's delay.
        self.max_lag = 0
        while True:
            before = time.monotonic()
            await asyncio.sleep(0.005)
            self.max_lag = max(self.max_lag, time.monotonic() - before - 0.005)

    def sample(self, pids):
        rss = 0
        ticks = 0
        for pid in pids:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])
        return rss, ticks

    async def main(self):
        a = self.args
        ports = [int(p) for p in a.poll_ports.split(",")]
        pids = [int(p) for p in a.pids.split(",")]
        tasks = []
        started = time.monotonic()
        for i in range(a.polls):
            tasks.append(asyncio.create_task(self.poller(FIRST_CALLEE + i, ports[i % len(ports)])))
            if i % 50 == 49:
                step = time.monotonic()
                while self.waiting < i + 1 and time.monotonic() - step < 5:
                    await asyncio.sleep(0.01)
        while self.waiting < a.polls and time.monotonic() - started < 120:
            await asyncio.sleep(0.2)
        await asyncio.sleep(2)
        print("polls held: %d of %d (%.1f s to open them), connection errors so far: %d"
              % (self.waiting, a.polls, time.monotonic() - started, self.errors))

        rss0, ticks0 = self.sample(pids)
        t0 = time.monotonic()
        await asyncio.sleep(a.idle_seconds)
        rss1, ticks1 = self.sample(pids)
        cpu = (ticks1 - ticks0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0) * 100
        print("server RSS holding them: %.1f MB (sum over %d process(es))" % (rss1 / 1024,
                                                                              len(pids)))
        print("server CPU while idle (polls re-armed every poll time): %.1f %% of one core "
              "over %d s" % (cpu, a.idle_seconds))

        reader, writer = await asyncio.open_connection("127.0.0.1", a.send_port)
        lag = asyncio.create_task(self.watch_lag())
        sent = {}
        answered = {}
        refused = 0
        callees = random.sample(range(FIRST_CALLEE, FIRST_CALLEE + a.polls), a.offers)
        for callee in callees:
            call = os.urandom(16).hex()
            body = json.dumps({"to": callee, "kind": "offer", "call": call, "body": {"v": 1}})
            request = ("POST /rv/send?token=%s HTTP/1.1\r\nHost: b\r\nContent-Type: "
                       "application/json\r\nContent-Length: %d\r\n\r\n%s"
                       % (token(CALLER), len(body), body)).encode()
            start = time.monotonic()
            writer.write(request)
            status, _ = await read_response(reader)
            if status == 200:
                sent[call] = start
                answered[call] = (callee, time.monotonic())
            else:
                refused += 1
            await asyncio.sleep(a.gap_ms / 1000)
        deadline = time.monotonic() + 10
        while len([c for c in sent if c in self.arrived]) < len(sent) and \
                time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        writer.close()
        lag.cancel()
        print("load generator's own lateness while offering: max %.1f ms (its event loop)"
              % (self.max_lag * 1000))
        if a.dump:
            with open(a.dump, "w") as f:
                for c, t in sent.items():
                    f.write("%s %d %d %d %d\n" % (c, answered[c][0], t * 1e6, answered[c][1] * 1e6,
                                                 self.arrived.get(c, 0) * 1e6))
        latencies = sorted((self.arrived[c] - t) * 1000 for c, t in sent.items()
                           if c in self.arrived)
        lost = len(sent) - len(latencies)
        if latencies:
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
            print("offer to waiting callee: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
                  "(%d offers, %d refused, %d not arrived)"
                  % (statistics.median(latencies), p99, latencies[-1], len(latencies), refused,
                     lost))
        print("connection errors in all: %d %s" % (self.errors, self.kinds))
        self.stop = True
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return 0 if latencies and not lost and not refused else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "seed":
        seed(sys.argv[2], int(sys.argv[3]))
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("cmd")
    p.add_argument("--poll-ports", required=True)
    p.add_argument("--send-port", type=int, required=True)
    p.add_argument("--polls", type=int, default=10000)
    p.add_argument("--offers", type=int, default=200)
    p.add_argument("--gap-ms", type=int, default=50)
    p.add_argument("--idle-seconds", type=int, default=30)
    p.add_argument("--pids", required=True)
    p.add_argument("--dump", help="per offer: call, callee, sent, answered, arrived (us)")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.polls + 100:
        print("rvload: the descriptor limit (%d) is below the polls asked" % hard,
              file=sys.stderr)
        return 1
    return asyncio.run(Run(args).main())


if __name__ == "__main__":
    sys.exit(main())
