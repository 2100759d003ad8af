#!/usr/bin/env python3
"""What an idle client costs: one client logged on, no call, on each sound
back end; its wake-ups (voluntary context switches of all its threads) and
CPU per second over the window.

    idle.py [SECONDS]        (default 20)
"""
import glob
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import voice_e2e as v  # noqa: E402


def wakeups(pid):
    n = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        n += int(line.split()[1])
        except OSError:
            pass  # a thread that just ended
    return n


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = tempfile.mkdtemp(prefix="brivox-idle-")
    try:
        srv = v.DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.start()
        silence = os.path.join(work, "silence.wav")
        v.write_wav(silence, [0] * v.RATE)
        print(f"one idle client, logged on, {seconds} s window")
        print("| sound back end | wake-ups per second | CPU per second |")
        print("|---|---|---|")
        try:
            for audio in ("null", f"file:{silence},{os.path.join(work, 'out.wav')}"):
                address, _ = v.addresses()
                c = v.Client(work, f"idle{len(audio)}", directory=srv.address, address=address,
                             extra=["--audio", audio])
                v.write_store(c.config, [("NTI", "1001"), ("MDP", v.scramble(b"pa"))])
                c.start(dict(os.environ))
                assert v.wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001", 15)
                time.sleep(2)  # past the log-on's own work
                pid = c.proc.pid
                w0, c0, t0 = wakeups(pid), v.cpu(pid), time.monotonic()
                time.sleep(seconds)
                dt = time.monotonic() - t0
                print(f"| {audio.split(':')[0]} | {(wakeups(pid) - w0) / dt:.1f} "
                      f"| {(v.cpu(pid) - c0) / dt * 1000:.2f} ms |")
                c.call(op="quit")
                c.wait_exit()
        finally:
            srv.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
