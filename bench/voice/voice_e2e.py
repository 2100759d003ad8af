#!/usr/bin/env python3
"""Voice figures with whole processes: the mouth-to-ear delay through two
clients (an impulse in the caller's input file, found in the callee's output
file), and the CPU per call-second of two clients in a call beside two
baresip user agents in a GSM call, in the same run."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from brivox_harness import Client, DirectoryServer, scramble, wait_until, write_store  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "calls"))
from call_setup import Baresip  # noqa: E402

RATE = 8000
HZ = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def read_wav(path):
    with wave.open(path) as w:
        data = w.readframes(w.getnframes())
    return struct.unpack(f"<{len(data) // 2}h", data)


def clicks(samples, threshold=8000, gap=RATE):
    out, last = [], -gap
    for i, v in enumerate(samples):
        if abs(v) > threshold and i - last >= gap:
            out.append(i / RATE)
            last = i
    return out


def pair(work, srv, extra_a=(), extra_b=()):
    a = Client(work, "a", directory=srv.address, address="127.0.0.2", extra=extra_a)
    b = Client(work, "b", directory=srv.address, address="127.0.0.3", extra=extra_b)
    write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
    write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 0),
                           ("FICSONNERIE", ""), ("PCSPEAKER", 0), ("DELAISONNERIE", 15)])
    a.start()
    b.start()
    for c, nti in ((a, "1001"), (b, "2002")):
        wait_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15)
    return a, b


def talk(a, b):
    a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
    a.call(op="click", window="FormPrincipale", name="Label38")
    wait_until(lambda: b.get("Label18", "FormPrincipale")["visible"])
    b.call(op="click", window="FormPrincipale", name="Label18")
    wait_until(lambda: a.session()["InConversation"] and b.session()["InConversation"])


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = tempfile.mkdtemp(prefix="brivox-voicebench-")
    try:
        srv = DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.add(2002, "pb", "Durand", "Luc", "ACME")
        srv.start()
        # An impulse every 2 s: 10 ms of 1 kHz at 0.5 s, 2.5 s of a 4 s loop.
        pulse = [0] * (4 * RATE)
        for start in (RATE // 2, RATE // 2 + 2 * RATE):
            for i in range(80):
                pulse[start + i] = int(20000 * (1 if (i // 4) % 2 == 0 else -1))
        src = os.path.join(work, "impulse.wav")
        write_wav(src, pulse)
        silence = os.path.join(work, "silence.wav")
        write_wav(silence, [0] * RATE)
        out_b = os.path.join(work, "out_b.wav")
        a, b = pair(work, srv, ["--audio", f"file:{src},{os.path.join(work, 'out_a.wav')}"],
                    ["--audio", f"file:{silence},{out_b}"])
        talk(a, b)
        cpu0 = cpu(a.proc.pid) + cpu(b.proc.pid)
        t0 = time.time()
        time.sleep(seconds)
        ours_cpu = (cpu(a.proc.pid) + cpu(b.proc.pid) - cpu0) / (time.time() - t0)
        a.call(op="click", window="FormPrincipale", name="Label38")
        time.sleep(1.5)
        for c in (a, b):
            c.call(op="quit")
            c.wait_exit()
        heard = clicks(read_wav(out_b))
        sent = [0.5 + 2 * k for k in range(seconds)]
        delays = []
        for t in heard:
            before = [s for s in sent if s <= t]
            if before:
                delays.append(t - before[-1])
        delays.sort()
        print(f"mouth-to-ear delay: median {delays[len(delays) // 2] * 1000:.0f} ms, "
              f"max {delays[-1] * 1000:.0f} ms over {len(delays)} impulses (goal <= 1100 ms)")
        print(f"brivox, two whole clients in a call: {ours_cpu * 1000:.1f} ms CPU per call-second")
        srv.stop()

        sa = Baresip(work, "a", "127.0.0.2", 4481)
        sb = Baresip(work, "b", "127.0.0.3", 4482)
        try:
            sa.command("dial", "sip:b@127.0.0.3")
            sa.wait_event({"CALL_ESTABLISHED"})
            c0 = cpu(sa.proc.pid) + cpu(sb.proc.pid)
            t0 = time.time()
            time.sleep(seconds)
            sip_cpu = (cpu(sa.proc.pid) + cpu(sb.proc.pid) - c0) / (time.time() - t0)
            sa.command("hangup")
        finally:
            sa.stop()
            sb.stop()
        print(f"baresip, two user agents in a GSM call: {sip_cpu * 1000:.1f} ms CPU per call-second")
        print(f"ratio (ours / baresip): {ours_cpu / sip_cpu:.2f} (goal <= 0.25)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
