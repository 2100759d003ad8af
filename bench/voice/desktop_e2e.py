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

    desktop_e2e.py [SECONDS] [ROUNDS]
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

WHO = ("on", "off", "baresip")


def ours_through_pulse(work, srv, seconds, impulse, spec, echo):
    """(mouth to ear ms, impulses, CPU ms per call-second, underruns of both
    speakers)."""
    calls = []

    def start_call(env):
        # The clients log their speaker's underruns when the call ends.
        env["QT_LOGGING_RULES"] = "brivox.audio.info=true"
        call = Call(work, srv, 40, "system", "system", env=env, echo=echo)
        calls.append(call)
        return call.cpu, call.end
    got = through_pulse(work, f"brivox_40_{spec[0]}_{int(echo)}", seconds, impulse, start_call,
                        spec)
    underruns = 0
    for client in (calls[0].a, calls[0].b):
        log = client.proc.stderr.read().decode(errors="replace")
        underruns += sum(int(n) for n in re.findall(r"playback: underruns (\d+)", log))
    return (*got, underruns)


def load():
    return " / ".join(open("/proc/loadavg").read().split()[:3])


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="brivox-desktopbench-")
    load_before = load()
    try:
        impulse = write_impulses(work, seconds)
        srv = DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.add(2002, "pb", "Durand", "Luc", "ACME")
        srv.start()
        runs = {(server, who): [] for server in DESKTOP for who in WHO}
        try:
            for r in range(rounds):
                for server in DESKTOP:
                    # Each run's folders apart (baresip's are named by agent).
                    here = os.path.join(work, f"round{r}_{server[0]}")
                    os.makedirs(here)
                    for who in WHO:
                        if who == "baresip":
                            got = (*baresip_through_pulse(here, seconds, impulse, server), None)
                        else:
                            got = ours_through_pulse(here, srv, seconds, impulse, server,
                                                     echo=who == "on")
                        runs[server, who].append(got)
                        print("round", r, server, who, f"{got[0]:.0f} ms ({got[1]} impulses), "
                              f"CPU {got[2]:.1f} ms per call-second, underruns {got[3]}",
                              flush=True)
        finally:
            srv.stop()
        print(f"\nload average (1/5/15 min) before {load_before}, after {load()}")
        print(f"{rounds} rounds of {seconds} s per figure, medians; GSM, 40 ms datagrams")
        print("| server | who | mouth to ear | per round | ratio to baresip "
              "| CPU per call-second (2 processes) | per round | CPU ratio to baresip "
              "| underruns per round |")
        print("|---|---|---|---|---|---|---|---|---|")
        for server in DESKTOP:
            med = {who: (median([g[0] for g in runs[server, who]]),
                         median([g[2] for g in runs[server, who]])) for who in WHO}
            for who in WHO:
                name = "baresip" if who == "baresip" else f"brivox, cancellation {who}"
                m2e = " ".join(f"{g[0]:.0f}" for g in runs[server, who])
                cpus = " ".join(f"{g[2]:.1f}" for g in runs[server, who])
                gaps = ("not counted" if who == "baresip"
                        else " ".join(str(g[3]) for g in runs[server, who]))
                print(f"| {server[0]} Hz x{server[1]} | {name} | {med[who][0]:.0f} ms | {m2e} "
                      f"| {med[who][0] / med['baresip'][0]:.2f} | {med[who][1]:.1f} ms | {cpus} "
                      f"| {med[who][1] / med['baresip'][1]:.2f} | {gaps} |")
            print(f"| {server[0]} Hz x{server[1]} | canceller's own cost (on - off) "
                  f"| {med['on'][0] - med['off'][0]:+.0f} ms | | "
                  f"| {med['on'][1] - med['off'][1]:+.1f} ms | | | |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
