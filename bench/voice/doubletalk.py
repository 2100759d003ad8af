#!/usr/bin/python3
"""The echo test's room simulated outside the sound server, to try the
canceller's settings quickly: A's voice through GSM is what B's speaker
plays; B's microphone hears it back `--delay` ms later at -6 dB, over B's own
voice (double talk) or alone (echo). The microphone's sound goes through
bench_doubletalk (the canceller as a call runs it), then through GSM to A.
Prints B's voice at A (the echo test's correlation over the last 10 s) and
how far A's own voice comes back below what A sent (last 5 s).

usage: doubletalk.py BUILD_DIR [--delay MS] [--reported MS] [--seconds S] [--gain G]
                     [--offsets MS,MS,...]"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from test_voice import RATE, make_speech, read_wav, voice_score  # noqa: E402

TEXTS = {"a": "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain matin, "
              "à neuf heures, au bureau de la rue des Lilas.",
         "b": "Allô, oui, c'est Luc. Très bien, à demain alors, je note tout cela dans "
              "mon agenda."}


def level_db(samples):
    return 20 * np.log10(max(float(np.sqrt(np.mean(samples ** 2))), 1e-3))


def through_gsm(samples, work, name):
    raw, gsm, back = (os.path.join(work, name + ext) for ext in (".raw", ".gsm", ".back.raw"))
    samples.astype("<i2").tofile(raw)
    fmt = ["-t", "raw", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer"]
    subprocess.run(["sox"] + fmt + [raw, gsm], check=True)
    subprocess.run(["sox", gsm] + fmt + [back], check=True)
    return np.fromfile(back, dtype="<i2").astype(np.float64)[:len(samples)]


def looped(speech, length):
    return np.resize(speech, length)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--delay", type=int, default=80)
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--gain", type=float, default=0.5, help="the echo's amplitude (0.5: -6 dB)")
    ap.add_argument("--reported", type=int, default=50,
                    help="the delay the devices report to the canceller, ms")
    ap.add_argument("--offsets", default="0",
                    help="comma-separated ms by which B's sentence starts after A's: each one "
                         "lays other syllables of the two over each other, as calls do")
    args = ap.parse_args()
    tool = os.path.join(args.build, "bench", "voice", "bench_doubletalk")
    with tempfile.TemporaryDirectory() as work:
        speech = {}
        for side, text in TEXTS.items():
            path = os.path.join(work, side + ".wav")
            make_speech(path, text, "fr")
            speech[side] = read_wav(path)
        n = args.seconds * RATE
        far = through_gsm(looped(speech["a"], n), work, "far")
        shift = args.delay * RATE // 1000
        echo = np.concatenate([np.zeros(shift), args.gain * far[:n - shift]])
        far.astype("<i2").tofile(os.path.join(work, "speaker.raw"))
        offsets = [int(x) for x in args.offsets.split(",")]
        cases = [(f"double talk, B {ms} ms after A", np.roll(looped(speech["b"], n), ms * RATE // 1000))
                 for ms in offsets] + [("echo", np.zeros(n))]
        scores = []
        for case, near in cases:
            mic = np.clip(near + echo, -32768, 32767)
            mic.astype("<i2").tofile(os.path.join(work, "mic.raw"))
            subprocess.run([tool, os.path.join(work, "speaker.raw"), os.path.join(work, "mic.raw"),
                            os.path.join(work, "out.raw"), str(args.reported)], check=True,
                           stdout=subprocess.DEVNULL)
            out = np.fromfile(os.path.join(work, "out.raw"), dtype="<i2").astype(np.float64)
            at_a = through_gsm(out, work, "back")
            if near.any():
                score, chunks = voice_score(at_a[-10 * RATE:], speech["b"])
                scores.append(score)
                print(f"{case}: B's voice at A, correlation {score:.3f} over {chunks} "
                      f"half-seconds")
            else:
                tail = at_a[-int(5.5 * RATE):-RATE // 2]
                print(f"{case}: A's voice back {level_db(speech['a']) - level_db(tail):.1f} dB "
                      f"below what was sent")
        if len(scores) > 1:
            print(f"double talk: median {np.median(scores):.3f}, lowest {min(scores):.3f}, "
                  f"{sum(s >= 0.8 for s in scores)} of {len(scores)} at 0.8 or more")


if __name__ == "__main__":
    main()
