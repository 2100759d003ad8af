#!/usr/bin/env python3
"""A desktop's sound server, side by side with baresip: two clients in a GSM
call through a private PulseAudio running at a desktop's rate (44.1
and 48 kHz stereo), 40 ms datagrams on the original route. Per round and
rate, in turn: ours with echo cancellation on (the default), ours
with it off, and two baresip agents (Debian's has no canceller). Each run
gives the mouth-to-ear delay (impulses every 2 s, devices included) and the
CPU per call-second of both processes. The table gives the medians over the
rounds, the ratios of the medians to baresip's, the canceller's own cost
(on minus off) and the load average of the machine before and after.

Beside them, in the same rounds, wideband: two capable clients on the
rendezvous route (direct on loopback, Opus 16 kHz, 20 ms packets),
cancellation on, checked to be Opus and direct in every round; and two
baresip agents with Debian's opus module (its defaults: 48 kHz, 20 ms
packets). A wideband figure's ratio is to baresip's with opus, a GSM
figure's to baresip's with GSM.

    desktop_e2e.py [SECONDS] [ROUNDS] [WHO,...]

WHO picks some of: on, off, baresip, wideband, baresip-opus (all by default).
"""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from voice_e2e import (Call, DirectoryServer, baresip_through_pulse, median,  # noqa: E402
                       through_pulse, write_impulses)

# The sound server's rate and channels, as desktops run it.
DESKTOP = [(44100, 2), (48000, 2)]

WHO = ("on", "off", "baresip", "wideband", "baresip-opus")
NAMES = {"on": "brivox GSM, cancellation on", "off": "brivox GSM, cancellation off",
         "baresip": "baresip GSM", "wideband": "brivox Opus (direct), cancellation on",
         "baresip-opus": "baresip opus"}
# Whose median a figure is compared with.
AGAINST = {"on": "baresip", "off": "baresip", "baresip": "baresip", "wideband": "baresip-opus",
           "baresip-opus": "baresip-opus"}


def ours_through_pulse(work, srv, seconds, impulse, spec, echo, wideband=False):
    """(mouth to ear ms, impulses, CPU ms per call-second, underruns of both
    speakers)."""
    calls = []

    def start_call(env):
        # The clients log their speaker's underruns when the call ends.
        env["QT_LOGGING_RULES"] = "brivox.audio.info=true"
        call = Call(work, srv, 40, "system", "system", env=env, echo=echo, wideband=wideband)
        calls.append(call)
        return call.cpu, call.end
    got = through_pulse(work, f"brivox_40_{spec[0]}_{int(echo)}_{int(wideband)}", seconds,
                        impulse, start_call, spec)
    underruns = 0
    for client in (calls[0].a, calls[0].b):
        log = client.stderr_text()
        underruns += sum(int(n) for n in re.findall(r"playback: underruns (\d+)", log))
    return (*got, underruns)


def load():
    return " / ".join(open("/proc/loadavg").read().split()[:3])


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    who_all = [w for w in (sys.argv[3].split(",") if len(sys.argv) > 3 else WHO)]
    unknown = set(who_all) - set(WHO)
    if unknown:
        sys.exit(f"unknown: {', '.join(sorted(unknown))}; choose among {', '.join(WHO)}")
    work = tempfile.mkdtemp(prefix="brivox-desktopbench-")
    load_before = load()
    try:
        impulse = write_impulses(work, seconds)
        srv = DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.add(2002, "pb", "Durand", "Luc", "ACME")
        srv.start()
        runs = {(server, who): [] for server in DESKTOP for who in who_all}
        try:
            for r in range(rounds):
                for server in DESKTOP:
                    # Each run's folders apart (baresip's are named by agent).
                    here = os.path.join(work, f"round{r}_{server[0]}")
                    os.makedirs(here)
                    for who in who_all:
                        if who.startswith("baresip"):
                            got = (*baresip_through_pulse(
                                here, seconds, impulse, server,
                                "opus" if who == "baresip-opus" else "GSM"), None)
                        else:
                            got = ours_through_pulse(here, srv, seconds, impulse, server,
                                                     echo=who != "off",
                                                     wideband=who == "wideband")
                        runs[server, who].append(got)
                        print("round", r, server, who, f"{got[0]:.0f} ms ({got[1]} impulses), "
                              f"CPU {got[2]:.1f} ms per call-second, underruns {got[3]}",
                              flush=True)
        finally:
            srv.stop()
        print(f"\nload average (1/5/15 min) before {load_before}, after {load()}")
        print(f"{rounds} rounds of {seconds} s per figure, medians; GSM at 40 ms datagrams "
              "on the original route, Opus at 20 ms on the rendezvous route")
        print("| server | who | mouth to ear | per round | ratio to baresip "
              "| CPU per call-second (2 processes) | per round | CPU ratio to baresip "
              "| underruns per round |")
        print("|---|---|---|---|---|---|---|---|---|")
        nan = float("nan")
        for server in DESKTOP:
            med = {who: (median([g[0] for g in runs[server, who]]),
                         median([g[2] for g in runs[server, who]])) for who in who_all}
            for who in who_all:
                base = med.get(AGAINST[who], (nan, nan))
                m2e = " ".join(f"{g[0]:.0f}" for g in runs[server, who])
                cpus = " ".join(f"{g[2]:.1f}" for g in runs[server, who])
                gaps = ("not counted" if who.startswith("baresip")
                        else " ".join(str(g[3]) for g in runs[server, who]))
                print(f"| {server[0]} Hz x{server[1]} | {NAMES[who]} | {med[who][0]:.0f} ms "
                      f"| {m2e} | {med[who][0] / base[0]:.2f} | {med[who][1]:.1f} ms | {cpus} "
                      f"| {med[who][1] / base[1]:.2f} | {gaps} |")
            if "on" in med and "off" in med:
                print(f"| {server[0]} Hz x{server[1]} | canceller's own cost (on - off) "
                      f"| {med['on'][0] - med['off'][0]:+.0f} ms | | "
                      f"| {med['on'][1] - med['off'][1]:+.1f} ms | | | |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
