#!/usr/bin/env python3
"""Calls on the rendezvous route in the home-router topology (network
namespaces, nftables routers, coturn), beside the original route.

Parts (run one or several; each appends its raw figures to OUT as JSON lines):

  first   From the callee's "OK" to the first decoded sound on each side,
          over N calls per route: direct (home -> other port-keeping home,
          both ways in turn) and relayed (home <-> random-port home, both
          ways in turn). The bench answers 3 s after the callee starts
          ringing; the OK leaves one answer step (1 s, a precise timer)
          after the click on "Oui". Each client reports when its first
          received voice went to the speaker (FirstVoiceMs, the monotonic
          clock this script reads too), so no polling is in the figure.
  setup   From the call button to the callee ringing, N calls each: the
          original route (public -> public, the new route switched off)
          and the new route on the same kind of hosts (public -> public).
  cpu     Both clients' process CPU (from /proc) over a window of S seconds
          in a call, ROUNDS rounds; the original route (public -> public,
          GSM), the new route with GSM on both clients (--codecs GSM: the
          same voice work as the original, so the route's own cost) and the
          new route with its default codecs (Opus) take turns in each
          round, the order turning every round. The voice datagrams each
          client sent in the window are recorded beside, and the CPU once
          more from the process's CPU clock (nanoseconds), finer than
          /proc's 10 ms ticks.
          --compare BINARY adds "new-gsm-compare": the new route with GSM
          between two clients running another build's brivox, in the same
          turns (two builds side by side under the same load);
          --cpu-routes picks the routes.

  route_bench.py run PARTS OUT [--calls N] [--rounds R] [--seconds S]
                 [--compare BINARY] [--cpu-routes original,new-gsm,...]
  route_bench.py report OUT [OUT...]     # p50/p99/medians over every file

Needs root (namespaces), nft, coturn, espeak-ng and sox. On a shared machine
run it under the same lock as the tests that open ports.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e")
sys.path.insert(0, E2E)
from brivox_harness import Client, DirectoryServer, scramble, wait_until, write_store  # noqa: E402
from nat_topology import PORT_KEEPING, RANDOM_PORTS, NatTopology, why_not_available  # noqa: E402
from test_voice import make_speech  # noqa: E402

FORM = "FormPrincipale"
HZ = os.sysconf("SC_CLK_TCK")
ANSWER_AFTER = 3.0    # the bench answers this long after ringing starts
ANSWER_STEP = 1.0     # from the click on "Oui" to the OK (the client's answer step)
SETTLE = 2.0          # after the call starts, before the CPU window
# host -> (NTI, new route on)
HOSTS = {"p1": ("1001", False), "p2": ("2002", False),
         "p3": ("3003", True), "p4": ("4004", True),
         "a1": ("5005", True), "b1": ("6006", True), "c1": ("7007", True),
         "p5": ("8008", True), "p6": ("9009", True),
         "p7": ("8118", True), "p8": ("9119", True)}
CODECS = {"p5": "GSM", "p6": "GSM", "p7": "GSM", "p8": "GSM"}  # --codecs of those that take one
CPU_ROUTES = [("original", "p1", "p2"), ("new-gsm", "p5", "p6"), ("new", "p3", "p4"),
              ("new-gsm-compare", "p7", "p8")]
COMPARE_HOSTS = ("p7", "p8")  # they run the --compare binary
ROUTES = {  # name -> pairs taken in turn, the route expected
    "direct": ([("a1", "c1"), ("c1", "a1")], "direct"),
    "relay": ([("a1", "b1"), ("b1", "a1")], "relay"),
}


def mono():
    return time.monotonic()


def spin(predicate, timeout, interval=0.001):
    """The monotonic time at which predicate first held, or None."""
    deadline = mono() + timeout
    while mono() < deadline:
        if predicate():
            return mono()
        time.sleep(interval)
    return None


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def exact_cpu_seconds(pid):
    """The process's CPU clock (every thread, ended ones too), to the
    nanosecond: Linux's clock id for another process's CPU time."""
    return time.clock_gettime(((~pid) << 3) | 2)


class Bench:
    def __init__(self, out, seconds, compare=None):
        self.out = out
        self.compare = compare
        self.run = uuid.uuid4().hex[:8]
        self.work = tempfile.mkdtemp(prefix="brivox-routebench-")
        os.chmod(self.work, 0o755)
        self.net = None
        self.srv = None
        self.clients = {}
        # Speech long enough for the longest window: the input never runs out.
        speech = os.path.join(self.work, "speech1.wav")
        make_speech(speech, "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain.",
                    "fr")
        self.speech = os.path.join(self.work, "speech.wav")
        length = float(subprocess.run(["soxi", "-D", speech], capture_output=True, text=True,
                                      check=True).stdout)
        repeat = int((seconds + 60) / length) + 1
        subprocess.run(["sox", speech, self.speech, "repeat", str(repeat)], check=True)

    def start(self, hosts):
        self.net = NatTopology(public=("dir", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"),
                               homes={"A": (PORT_KEEPING, 1), "B": (RANDOM_PORTS, 1),
                                      "C": (PORT_KEEPING, 1)})
        self.net.self_check()
        uri, secret = self.net.start_turn("dir")
        self.srv = DirectoryServer(self.work, host=self.net.address("dir"),
                                   prefix=self.net.prefix("dir"),
                                   extra=["--turn-uri", uri, "--turn-secret-file", secret])
        for host, (nti, _) in HOSTS.items():
            self.srv.add(nti, "pw" + nti, "Nom" + nti, "Prenom", "ACME")
        self.srv.start()
        for host in hosts:
            nti, rendezvous = HOSTS[host]
            c = Client(self.work, host, directory=self.srv.address, netns=self.net.ns(host),
                       rendezvous=rendezvous,
                       extra=["--audio",
                              f"file:{self.speech},{os.path.join(self.work, host + '.out.wav')}"]
                       + (["--codecs", CODECS[host]] if host in CODECS else []))
            write_store(c.config, [("NTI", nti), ("MDP", scramble(("pw" + nti).encode())),
                                   ("SONNERIE", 0), ("FICSONNERIE", ""), ("PCSPEAKER", 0),
                                   ("DELAISONNERIE", 45)])
            if host in COMPARE_HOSTS:
                c.start(program=self.compare)
            else:
                c.start()
            self.clients[host] = c
        for host, c in self.clients.items():
            assert wait_until(lambda: c.text("Label63", FORM) == HOSTS[host][0], 30), host
            if HOSTS[host][1]:
                assert wait_until(lambda: c.session()["RendezvousReady"], 30), host
            # `ip netns exec` runs the client in its own process: its CPU is this pid's.
            assert open(f"/proc/{c.proc.pid}/comm").read().strip() == "brivox", host

    def close(self):
        for c in self.clients.values():
            c.stop()
        if self.srv:
            self.srv.stop()
        if self.net:
            self.net.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def record(self, **values):
        values.update(run=self.run, when=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                      load=os.getloadavg())
        with open(self.out, "a") as f:
            f.write(json.dumps(values) + "\n")

    # --- one call ------------------------------------------------------

    def idle(self, *hosts, timeout=30):
        def quiet(c):
            s = c.session()
            return not (s["InConversation"] or s["Dialling"] or s["PlacingCall"]
                        or s["MessageInFlight"] or s["CallRoute"])
        return all(wait_until(lambda: quiet(self.clients[h]), timeout) for h in hosts)

    def ring(self, caller_host, callee_host, timeout=30):
        """Places the call; the monotonic times of the click and of the ringing."""
        caller, callee = self.clients[caller_host], self.clients[callee_host]
        caller.call(op="set", window=FORM, name="Edit1", text=HOSTS[callee_host][0])
        t0 = mono()
        caller.call(op="click", window=FORM, name="Label38")
        t1 = spin(lambda: callee.get("Label18", FORM)["visible"], timeout)
        return t0, t1

    def hang_up(self, caller_host, callee_host):
        caller = self.clients[caller_host]
        if caller.session()["InConversation"] or caller.session()["Dialling"]:
            caller.call(op="click", window=FORM, name="Label38")
        ok = self.idle(caller_host, callee_host)
        time.sleep(0.5)  # both end-of-call reports reach the directory
        return ok

    def answered_call(self, caller_host, callee_host, answer_after):
        """Rings, answers after answer_after s; returns the call's figures
        (None where something did not happen) with both sides in conversation."""
        caller, callee = self.clients[caller_host], self.clients[callee_host]
        t0, t_ring = self.ring(caller_host, callee_host)
        fig = {"caller": caller_host, "callee": callee_host,
               "ringing": None if t_ring is None else t_ring - t0}
        if t_ring is None:
            return fig
        time.sleep(max(0.0, t_ring + answer_after - mono()))
        t_click = mono()
        callee.call(op="click", window=FORM, name="Label18")
        firsts = {}
        for side, c in (("caller", caller), ("callee", callee)):
            ms = wait_until(lambda: c.session()["FirstVoiceMs"], 20, interval=0.02)
            firsts[side] = ms / 1000 - (t_click + ANSWER_STEP) if ms else None
        fig.update(first_caller=firsts["caller"], first_callee=firsts["callee"])
        routes = set()
        for c in (caller, callee):
            routes.add(wait_until(lambda: c.session()["CallRoute"], 20))
        fig["route"] = "/".join(sorted(str(r) for r in routes))
        return fig

    # --- the parts -----------------------------------------------------

    def part_first(self, calls, routes):
        for name in routes:
            pairs, expected = ROUTES[name]
            for i in range(calls):
                caller, callee = pairs[i % len(pairs)]
                fig = self.answered_call(caller, callee, ANSWER_AFTER)
                fig["clean_end"] = self.hang_up(caller, callee)
                self.record(part="first", route_wanted=expected, **fig)
                print(name, i, fig, flush=True)

    def part_setup(self, calls):
        for i in range(calls):
            for name, caller, callee in (("original", "p1", "p2"), ("new", "p3", "p4")):
                fig = self.answered_call(caller, callee, 0.0)
                fig["clean_end"] = self.hang_up(caller, callee)
                self.record(part="setup", route_wanted=name, **fig)
                print(name, i, fig, flush=True)

    def part_cpu(self, rounds, seconds, routes):
        chosen = [route for route in CPU_ROUTES if route[0] in routes]
        for r in range(rounds):
            order = chosen[r % len(chosen):] + chosen[:r % len(chosen)]
            for name, caller, callee in order:
                fig = self.answered_call(caller, callee, 0.0)
                time.sleep(SETTLE)
                hosts = (caller, callee)
                pids = [self.clients[h].proc.pid for h in hosts]
                sent0 = [self.clients[h].session()["SentPackets"] for h in hosts]
                n0 = [exact_cpu_seconds(p) for p in pids]
                c0, t0 = [cpu_seconds(p) for p in pids], mono()
                time.sleep(seconds)
                c1, t1 = [cpu_seconds(p) for p in pids], mono()
                n1 = [exact_cpu_seconds(p) for p in pids]
                sessions = [self.clients[h].session() for h in hosts]
                in_call = all(s["InConversation"] for s in sessions)
                fig.update(window=t1 - t0, cpu_caller=c1[0] - c0[0], cpu_callee=c1[1] - c0[1],
                           exact_caller=n1[0] - n0[0], exact_callee=n1[1] - n0[1],
                           sent_caller=sessions[0]["SentPackets"] - sent0[0],
                           sent_callee=sessions[1]["SentPackets"] - sent0[1],
                           codec="/".join(sorted({s["CallCodec"] for s in sessions})),
                           in_call=in_call, round=r)
                fig["clean_end"] = self.hang_up(caller, callee)
                self.record(part="cpu", route_wanted=name, **fig)
                print(name, r, fig, flush=True)


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))] if v else float("nan")


def median(values):
    return pct(values, 50)


def report(files):
    rows = [json.loads(line) for f in files for line in open(f) if line.strip()]
    loads = [r["load"][0] for r in rows]
    print(f"{len(rows)} records from {', '.join(files)}; 1-min load average during the runs "
          f"{min(loads):.1f}-{max(loads):.1f} (median {median(loads):.1f})\n")

    def ms(x):
        return f"{x * 1000:.0f} ms"

    first = [r for r in rows if r["part"] == "first"]
    if first:
        print("| route | calls (route as wanted / all) | OK -> first sound, caller p50 / p99 "
              "| callee p50 / p99 | set-up to ringing p50 / p99 |")
        print("|---|---|---|---|---|")
        for wanted in ("direct", "relay"):
            all_ = [r for r in first if r["route_wanted"] == wanted]
            good = [r for r in all_ if r.get("route") == wanted
                    and r.get("first_caller") is not None and r.get("first_callee") is not None]
            if not all_:
                continue
            a = [r["first_caller"] for r in good]
            b = [r["first_callee"] for r in good]
            ring = [r["ringing"] for r in all_ if r["ringing"] is not None]
            print(f"| {wanted} | {len(good)} / {len(all_)} | {ms(pct(a, 50))} / {ms(pct(a, 99))} "
                  f"| {ms(pct(b, 50))} / {ms(pct(b, 99))} "
                  f"| {ms(pct(ring, 50))} / {ms(pct(ring, 99))} |")
            others = sorted({r.get("route") for r in all_} - {wanted})
            if others:
                print(f"|   (other routes seen: {', '.join(str(o) for o in others)}) | | | | |")
        print()
    setup = [r for r in rows if r["part"] == "setup"]
    if setup:
        print("| route (public -> public) | calls | set-up to ringing p50 | p99 | max "
              "| answered at once: OK -> first sound, caller p50 / p99 | callee p50 / p99 |")
        print("|---|---|---|---|---|---|---|")
        for wanted in ("original", "new"):
            rs = [r for r in setup if r["route_wanted"] == wanted]
            ring = [r["ringing"] for r in rs if r["ringing"] is not None]
            a = [r["first_caller"] for r in rs if r.get("first_caller") is not None]
            b = [r["first_callee"] for r in rs if r.get("first_callee") is not None]
            print(f"| {wanted} | {len(ring)} / {len(rs)} | {ms(pct(ring, 50))} "
                  f"| {ms(pct(ring, 99))} | {ms(max(ring)) if ring else '-'} "
                  f"| {ms(pct(a, 50))} / {ms(pct(a, 99))} | {ms(pct(b, 50))} / {ms(pct(b, 99))} |")
        print()
    cpu = [r for r in rows if r["part"] == "cpu" and r.get("in_call")]
    if cpu:
        def per_second(r):
            return (r["cpu_caller"] + r["cpu_callee"]) / r["window"] * 1000
        print("| route (public -> public) | codec | rounds | CPU per call-second, both "
              "clients, median | caller | callee | datagrams sent per second and client |")
        print("|---|---|---|---|---|---|---|")
        med = {}
        for wanted in ("original", "new-gsm", "new", "new-gsm-compare"):
            rs = [r for r in cpu if r["route_wanted"] == wanted]
            if not rs:
                continue
            med[wanted] = median([per_second(r) for r in rs])
            sent = [(r["sent_caller"] + r["sent_callee"]) / 2 / r["window"]
                    for r in rs if "sent_caller" in r]
            codecs = "/".join(sorted({r.get("codec", "?") for r in rs}))
            print(f"| {wanted} | {codecs} | {len(rs)} | {med[wanted]:.1f} ms "
                  f"| {median([r['cpu_caller'] / r['window'] * 1000 for r in rs]):.1f} ms "
                  f"| {median([r['cpu_callee'] / r['window'] * 1000 for r in rs]):.1f} ms "
                  f"| {f'{median(sent):.1f}' if sent else '-'} |")
        by_round = {}
        for r in cpu:
            by_round.setdefault((r["run"], r["round"]), {})[r["route_wanted"]] = per_second(r)
        for wanted in ("new-gsm", "new", "new-gsm-compare"):
            if wanted not in med or "original" not in med:
                continue
            ratios = [v[wanted] / v["original"] for v in by_round.values()
                      if wanted in v and "original" in v]
            print(f"\nratio {wanted} / original of the medians: "
                  f"{med[wanted] / med['original']:.2f}; per round: "
                  f"{' '.join(f'{x:.2f}' for x in ratios)}")
        exact = [r for r in cpu if "exact_caller" in r]
        if exact:
            print("\nFrom the processes' CPU clocks (nanoseconds), both clients, "
                  "ms per call-second:")
            emed = {}
            for wanted in ("original", "new-gsm", "new", "new-gsm-compare"):
                rs = [r for r in exact if r["route_wanted"] == wanted]
                if rs:
                    emed[wanted] = median([(r["exact_caller"] + r["exact_callee"]) / r["window"]
                                           * 1000 for r in rs])
                    print(f"  {wanted}: median {emed[wanted]:.2f}"
                          + (f", ratio to original {emed[wanted] / emed['original']:.3f}"
                             if wanted != "original" and "original" in emed else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("run", "report"))
    ap.add_argument("args", nargs="+")
    ap.add_argument("--calls", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--routes", default="direct,relay", help="of the first part")
    ap.add_argument("--cpu-routes", default="original,new-gsm,new", help="of the cpu part")
    ap.add_argument("--compare", help="another build's brivox, for new-gsm-compare")
    o = ap.parse_args()
    if o.mode == "report":
        report(o.args)
        return
    parts, out = o.args[0].split(","), o.args[1]
    reason = why_not_available()
    if reason:
        sys.exit(f"home routers unavailable: {reason}")
    hosts = set()
    if "first" in parts:
        hosts |= {"a1", "b1", "c1"}
    if "setup" in parts or "cpu" in parts:
        hosts |= {"p1", "p2", "p3", "p4"}
    cpu_routes = o.cpu_routes.split(",")
    if o.compare:
        cpu_routes.append("new-gsm-compare")
    if "cpu" in parts:
        hosts |= {"p5", "p6"}
        if o.compare:
            hosts |= set(COMPARE_HOSTS)
    bench = Bench(out, o.seconds, o.compare and os.path.abspath(o.compare))
    try:
        bench.start(sorted(hosts))
        if "setup" in parts:
            bench.part_setup(o.calls)
        if "first" in parts:
            bench.part_first(o.calls, o.routes.split(","))
        if "cpu" in parts:
            bench.part_cpu(o.rounds, o.seconds, cpu_routes)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
