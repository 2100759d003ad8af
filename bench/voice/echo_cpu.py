"""CPU of brivox-echo per call-second: a real directory and brivox-echo on
loopback, and a bare caller written here (signalling and datagrams by hand,
so the caller's own CPU is not in the figure). One call per datagram size:
40 ms (one block) and one second (25 blocks). The figure is the echo
process's user+system time during the call over the call's length, beside
its time while idle for as long.

    BRIVOX_BINARY_DIR=build python3 bench/voice/echo_cpu.py [CALL_SECONDS]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = os.path.abspath(os.environ.get("BRIVOX_BINARY_DIR", "build"))
SERVER = os.path.join(BUILD, "server", "brivox-directory")
ECHO = os.path.join(BUILD, "src", "echo", "brivox-echo")
TICKS = os.sysconf("SC_CLK_TCK")
BLOCK = 65


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read().decode("cp1252")


def presence(port, nti):
    return get(port, f"/telephone/test_nti.asp?NBNTI=1&1={nti}").split("1=")[1][:3]


class Caller:
    """Listens on ADDR:6711 for the echo's "OK" and "RAC"; sends datagrams."""

    def __init__(self, addr):
        self.addr = addr
        self.messages = []
        self.listener = socket.create_server((addr, 6711))
        self.listener.settimeout(0.2)
        self.stop = False
        threading.Thread(target=self.serve, daemon=True).start()
        self.voice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.voice.bind((addr, 9555))
        self.voice.settimeout(0.2)
        self.received = 0

    def serve(self):
        while not self.stop:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # closed
            with conn:
                conn.settimeout(5)
                data = b""
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                    n = int(data[:4])
                    if len(data) >= 8 + n and len(data) >= 8 + n + int(data[4 + n:8 + n]):
                        break
                conn.sendall(b"OK" + b" " * 14)
                n = int(data[:4])
                self.messages.append(data[8 + n:].decode())

    def offer(self, echo_addr, nti):
        with socket.create_connection((echo_addr, 6711), timeout=5,
                                      source_address=(self.addr, 0)) as s:
            name = self.addr.encode()
            s.sendall(b"%04d%s%04d%s" % (len(name), name, len(nti), nti.encode()))
            s.recv(16)

    def talk(self, echo_addr, blocks, seconds):
        """Datagrams of `blocks` blocks in real time until "RAC" or the deadline."""
        period = blocks * 0.04
        payload = bytes(range(256)) * 10
        start = time.monotonic()
        k = 0
        while "RAC" not in self.messages and time.monotonic() - start < seconds:
            due = start + k * period
            while time.monotonic() < due:
                self.drain()
            self.voice.sendto(payload[:blocks * BLOCK], (echo_addr, 9555))
            k += 1
        return time.monotonic() - start

    def drain(self):
        self.voice.settimeout(0.005)
        try:
            while True:
                self.voice.recv(4096)
                self.received += 1
        except (socket.timeout, BlockingIOError):
            pass

    def close(self):
        self.stop = True
        self.listener.close()
        self.voice.close()


def main():
    call_seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = tempfile.mkdtemp(prefix="brivox-echo-bench-")
    block = os.getpid() % 200 + 20
    echo_addr, caller_addr = f"127.{block}.9.2", f"127.{block}.9.3"
    procs = []
    try:
        db = os.path.join(work, "d.db")
        subprocess.run([SERVER, "--db", db, "add-subscriber", "1001", "pa", "Banc", "Essai", ""],
                       check=True, capture_output=True)
        subprocess.run([SERVER, "--db", db, "add-service-echo", "pw"], check=True,
                       capture_output=True)
        portfile = os.path.join(work, "port")
        procs.append(subprocess.Popen([SERVER, "--db", db, "--listen", "127.0.0.1:0",
                                       "--port-file", portfile], stdout=subprocess.DEVNULL))
        while not os.path.exists(portfile):
            time.sleep(0.05)
        port = int(open(portfile).read())
        echo = subprocess.Popen([ECHO, "--directory", f"127.0.0.1:{port}", "--address", echo_addr,
                                 "--password", "pw", "--call-seconds", str(call_seconds)],
                                stderr=subprocess.DEVNULL)
        procs.append(echo)
        while presence(port, 1000) != "Oui":
            time.sleep(0.05)
        get(port, f"/telephone/demarrage.asp?NTI=1001&pass=pa&IP={caller_addr}&VER=1.3.0")
        caller = Caller(caller_addr)

        before = cpu_seconds(echo.pid)
        time.sleep(call_seconds)
        idle = (cpu_seconds(echo.pid) - before) / call_seconds
        print(f"brivox-echo idle: {idle * 1000:.2f} ms CPU per second")
        for blocks in (1, 25):
            caller.messages.clear()
            # The caller's own look-up marks it in a call, as a client's does.
            get(port, f"/telephone/get_info_nti_c.asp?NTI=1001&pass=pa&NTI2=1000")
            caller.offer(echo_addr, "1001")
            while "OK" not in caller.messages:
                time.sleep(0.01)
            before = cpu_seconds(echo.pid)
            caller.received = 0
            length = caller.talk(echo_addr, blocks, call_seconds + 30)
            used = cpu_seconds(echo.pid) - before
            print(f"brivox-echo, {blocks * 40} ms datagrams: {used / length * 1000:.2f} ms CPU "
                  f"per call-second over {length:.1f} s ({caller.received} datagrams back)")
            get(port, "/telephone/f_appel.asp?NTI=1001&Pass=pa")
            while presence(port, 1000) != "Oui":
                time.sleep(0.05)
        caller.close()
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
