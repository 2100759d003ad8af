#!/usr/bin/env python3
"""Call set-up on loopback, p50 and p99 over N calls.

Ours: from the call button to the callee's ringing state (two directory
look-ups and one signalling message), and from "Oui" to both sides in
conversation, less the one-second answer step.
Baresip: from the dial command to "180 Ringing" at the caller, two user
agents on 127.0.0.2 and 127.0.0.3 with the gsm module and auto-answer.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from brivox_harness import BrivoxTestCase, Client, DirectoryServer, scramble, write_store  # noqa: E402


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def fmt(name, values):
    return f"{name:<44} p50 {pct(values, 50) * 1000:8.2f} ms   p99 {pct(values, 99) * 1000:8.2f} ms   (n={len(values)})"


def spin_until(predicate, timeout=10):
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        if predicate():
            return time.perf_counter()
    raise TimeoutError


def ours(calls, work):
    srv = DirectoryServer(work)
    srv.add(1001, "pa", "Martin", "Zoe", "ACME")
    srv.add(2002, "pb", "Durand", "Luc", "ACME")
    srv.start()
    a = Client(work, "a", directory=srv.address, address="127.0.0.2")
    b = Client(work, "b", directory=srv.address, address="127.0.0.3")
    write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
    write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 0),
                           ("FICSONNERIE", ""), ("PCSPEAKER", 0), ("DELAISONNERIE", 15)])
    a.start()
    b.start()
    try:
        for c, nti in ((a, "1001"), (b, "2002")):
            spin_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15)
        a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        ringing, talking = [], []
        for _ in range(calls):
            t0 = time.perf_counter()
            a.call(op="click", window="FormPrincipale", name="Label38")
            t1 = spin_until(lambda: b.get("Label18", "FormPrincipale")["visible"])
            ringing.append(t1 - t0)
            t2 = time.perf_counter()
            b.call(op="click", window="FormPrincipale", name="Label18")
            spin_until(lambda: a.session()["InConversation"] and b.session()["InConversation"])
            talking.append(time.perf_counter() - t2 - 1.0)
            a.call(op="click", window="FormPrincipale", name="Label38")
            spin_until(lambda: not a.session()["InConversation"] and not b.session()["InConversation"]
                       and not a.session()["MessageInFlight"])
            time.sleep(0.05)
        return ringing, talking
    finally:
        for c in (a, b):
            c.stop()
        srv.stop()


def netstring(obj):
    data = json.dumps(obj).encode()
    return str(len(data)).encode() + b":" + data + b","


class Baresip:
    def __init__(self, work, name, addr, ctrl_port, source=None, env=None, codec="GSM"):
        """With env (a PULSE_SERVER), sound goes through the sound server by
        ALSA's pulse device; otherwise through files. codec: "GSM" or
        "opus" (Debian's opus module, its own defaults: 48 kHz, 20 ms)."""
        self.dir = os.path.join(work, "sip-" + name)
        os.makedirs(self.dir)
        silence = source or os.path.join(self.dir, "in.wav")
        if not source:
            subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", silence, "trim", "0",
                            "5"], check=True)
        if env:
            audio = "audio_player alsa,pulse\naudio_source alsa,pulse\nmodule alsa.so"
        else:
            audio = (f"audio_player aufile,{os.path.join(self.dir, 'out.wav')}\n"
                     f"audio_source aufile,{silence}\nmodule aufile.so")
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(f"""sip_listen {addr}:5060
module_path /usr/lib/baresip/modules
module {codec.lower()}.so
{audio}
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl_port}
""")
        wire = "opus/48000/2" if codec == "opus" else codec
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(f"<sip:{name}@{addr}>;regint=0;answermode=auto;audio_codecs={wire}\n")
        open(os.path.join(self.dir, "contacts"), "w").close()
        self.proc = subprocess.Popen(["baresip", "-f", self.dir], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", ctrl_port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def command(self, cmd, params=""):
        self.sock.sendall(netstring({"command": cmd, "params": params, "token": "t"}))

    def next_message(self):
        while True:
            if b":" in self.buf:
                head, rest = self.buf.split(b":", 1)
                n = int(head)
                if len(rest) > n:
                    msg, self.buf = rest[:n], rest[n + 1:]
                    return json.loads(msg)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def wait_event(self, kinds):
        while True:
            m = self.next_message()
            if m.get("event") and m.get("type") in kinds:
                return time.perf_counter(), m

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def baresip(calls, work):
    a = Baresip(work, "a", "127.0.0.2", 4471)
    b = Baresip(work, "b", "127.0.0.3", 4472)
    try:
        times = []
        for _ in range(calls):
            t0 = time.perf_counter()
            a.command("dial", "sip:b@127.0.0.3")
            t1, _ = a.wait_event({"CALL_RINGING", "CALL_PROGRESS", "CALL_ESTABLISHED"})
            times.append(t1 - t0)
            a.command("hangup")
            a.wait_event({"CALL_CLOSED"})
            time.sleep(0.05)
        return times
    finally:
        a.stop()
        b.stop()


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    work = tempfile.mkdtemp(prefix="brivox-bench-")
    try:
        ringing, talking = ours(calls, work)
        print(fmt("brivox: call button -> callee ringing", ringing))
        print(fmt("brivox: Oui -> both in conversation, less 1 s", talking))
        try:
            sip = baresip(calls, work)
            print(fmt("baresip: dial -> 180 Ringing", sip))
            print(f"ratio ringing p50 {pct(ringing, 50) / pct(sip, 50):.2f}   "
                  f"p99 {pct(ringing, 99) / pct(sip, 99):.2f}   (ours / baresip)")
        except Exception as e:  # the peer is a comparison, not the subject
            print(f"baresip: not measured ({e!r})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
