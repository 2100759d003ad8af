#!/usr/bin/env python3
"""Echo return loss enhancement against the room's delay: the echo test's
call (B's speaker looped into its microphone at -6 dB through a private
PulseAudio, A on files) with the loop at 40, 80 and 120 ms, cancellation on
and off; how far below what A sent its own voice comes back (last 5 s of a
15 s call). ERLE is the difference between off and on.

    echo_erle.py [MS,MS,...]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from test_echo_cancellation import EchoCancellationTest, level_db  # noqa: E402
from test_voice import RATE, read_wav  # noqa: E402


def main():
    delays = [int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "40,80,120").split(",")]
    rows = []
    for ms in delays:
        t = EchoCancellationTest("test_own_voice_comes_back_only_without_cancellation")
        t.loop_ms = ms
        t.setUp()
        try:
            sent = level_db(read_wav(t.speech["a"]))
            below = {}
            for on in (True, False):
                played = t.call(on, b_speaks=False)
                below[on] = sent - level_db(played[-int(5.5 * RATE):-RATE // 2])
            rows.append((ms, below[True], below[False]))
            print(ms, below, flush=True)
        finally:
            t.tearDown()
    print("\n| room delay | own voice back, cancellation on | off | ERLE (on - off) |")
    print("|---|---|---|---|")
    for ms, on, off in rows:
        print(f"| {ms} ms | {on:.1f} dB below | {off:.1f} dB below | {on - off:.1f} dB |")


if __name__ == "__main__":
    main()
