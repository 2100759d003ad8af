#!/usr/bin/env python3
"""Does the delay creep over a long call on a bad network? Two clients with
file ends talk through the relay that adds 0-60 ms of random delay, drops
3 % and reorders 1 %; the caller's input holds an impulse every 2 s. The
delay of each impulse heard by the callee is printed per minute (median),
then the first minute's against the last's.

    drift.py [MINUTES] [MS]        (defaults: 10 minutes, 40 ms datagrams)
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voice_e2e as v  # noqa: E402


def main():
    minutes = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    ms = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    work = tempfile.mkdtemp(prefix="brivox-drift-")
    try:
        period = [0] * (2 * v.RATE)
        for i in range(80):
            period[v.RATE // 2 + i] = 20000 if (i // 4) % 2 == 0 else -20000
        impulse = os.path.join(work, "impulse.wav")
        v.write_wav(impulse, period * (minutes * 30 + 30))
        silence = os.path.join(work, "silence.wav")
        v.write_wav(silence, [0] * (2 * v.RATE))
        srv = v.DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.add(2002, "pb", "Durand", "Luc", "ACME")
        srv.start()
        out_b = os.path.join(work, "out_b.wav")
        try:
            call = v.Call(work, srv, ms, f"file:{impulse},{os.path.join(work, 'out_a.wav')}",
                          f"file:{silence},{out_b}", impaired=True)
            time.sleep(minutes * 60)
            call.end()
        finally:
            srv.stop()
        # Each impulse heard, against the last one sent before it.
        per_minute = {}
        for t in v.clicks(v.read_wav(out_b)):
            sent = 0.5 + 2 * int((t - 0.5) // 2)
            if t >= sent:
                per_minute.setdefault(int(t // 60), []).append((t - sent) * 1000)
        print(f"{ms} ms datagrams through the impairing relay, {minutes} min")
        print("| minute | impulses | delay (median) |")
        print("|---|---|---|")
        for minute in sorted(per_minute):
            delays = per_minute[minute]
            print(f"| {minute} | {len(delays)} | {v.median(delays):.0f} ms |")
        full = [m for m in sorted(per_minute) if len(per_minute[m]) >= 20]
        if len(full) >= 2:
            first, last = v.median(per_minute[full[0]]), v.median(per_minute[full[-1]])
            print(f"first minute {first:.0f} ms, last minute {last:.0f} ms, "
                  f"change {last - first:+.0f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
