#!/usr/bin/env python3
"""Synthesises Brivox's ring tone: two alternating tones, about 1.65 s,
PCM 8-bit mono at 11025 Hz. Writes resources/defaut.wav."""
import math
import os
import struct
import sys

RATE = 11025
TONES = (988.0, 784.0)   # alternate every 50 ms during the ring burst
BURST = 1.2              # seconds of ringing, then a short pause
TOTAL = 1.65


def samples():
    n = int(TOTAL * RATE)
    for i in range(n):
        t = i / RATE
        if t >= BURST:
            yield 128
            continue
        f = TONES[int(t / 0.05) % 2]
        # 5 ms fade at both ends of the burst keeps it free of clicks.
        env = min(1.0, t / 0.005, (BURST - t) / 0.005)
        v = 0.6 * env * math.sin(2 * math.pi * f * t)
        yield max(0, min(255, int(round(128 + 127 * v))))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "resources", "defaut.wav")
    data = bytes(samples())
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE, 1, 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    if len(data) % 2:
        body += b"\0"
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


if __name__ == "__main__":
    main()
