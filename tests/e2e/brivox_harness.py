"""Drives real Brivox processes for end-to-end tests: a directory server on
an ephemeral loopback port with a temporary database, and clients with their
own config folders and working directories, read and driven through the
automation endpoint."""
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("BRIVOX_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
CLIENT = os.path.join(BUILD, "src", "app", "brivox")
SERVER = os.path.join(BUILD, "server", "brivox-directory")
RING = os.path.join(os.path.dirname(__file__), "..", "..", "resources", "defaut.wav")


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class DirectoryServer:
    """host: the address to listen on; prefix: a command to run it under
    (e.g. ip netns exec NAME); port: 0 for any free one."""

    def __init__(self, workdir, host="127.0.0.1", prefix=(), port=0, extra=()):
        self.db = os.path.join(workdir, "directory.db")
        self.portfile = os.path.join(workdir, "directory.port")
        self.log_path = os.path.join(workdir, "directory.log")
        self.host = host
        self.prefix = list(prefix)
        self.proc = None
        self.port = None
        self.listen_port = port
        self.extra = list(extra)

    def admin(self, *args):
        return subprocess.run([SERVER, "--db", self.db, *args], capture_output=True, text=True,
                              timeout=30)

    def add(self, nti, password, last="Nom", first="Prenom", company="Societe"):
        r = self.admin("add-subscriber", str(nti), password, last, first, company)
        assert r.returncode == 0, r.stderr

    def start(self):
        # A file, not a pipe: nobody reads it while the server runs, and a
        # full pipe would stall the server mid-test.
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([*self.prefix, SERVER, "--db", self.db, "--listen",
                                      f"{self.host}:{self.listen_port}", "--port-file", self.portfile,
                                      *self.extra],
                                     stdout=subprocess.DEVNULL, stderr=self._log)
        self._log.close()  # the server holds its own copy
        def port():
            if not os.path.exists(self.portfile):
                return None
            with open(self.portfile) as f:
                return f.read().strip()
        text = wait_until(port)
        assert text, "directory server did not start"
        self.port = int(text)
        return self

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def recorded_addresses(self):
        """NTI -> the address the directory holds, "-" when logged off."""
        r = self.admin("list")
        assert r.returncode == 0, r.stderr
        return {line.split("\t")[0]: line.split("\t")[4] for line in r.stdout.splitlines()}

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def sound_seconds(session, way="Received"):
    """Seconds of sound the call under way has carried one way: GSM blocks of
    65 bytes for 40 ms, or one Opus packet of 20 ms per datagram."""
    if session["CallCodec"] == "Opus":
        return session[way + "Packets"] * 0.02
    return session[way + "Bytes"] / 1625


def scramble(password: bytes) -> bytes:
    return bytes(0xFF ^ b for b in reversed(password))


def write_store(config_dir, values):
    """values: list of (name, str | int)."""
    os.makedirs(config_dir, exist_ok=True)
    lines = ["BRIVOX-SETTINGS 1", "[\\software\\Brivox]"]
    for name, value in values:
        if isinstance(value, int):
            lines.append(f"{name}=dword:{value}")
        else:
            raw = value if isinstance(value, bytes) else value.encode("cp1252")
            lines.append(f"{name}=sz:{raw.hex()}")
    with open(os.path.join(config_dir, "settings.dat"), "w") as f:
        f.write("\n".join(lines) + "\n")


def read_store(config_dir):
    path = os.path.join(config_dir, "settings.dat")
    if not os.path.exists(path):
        return None
    out = {}
    with open(path) as f:
        text = f.read()
    for line in text.splitlines()[2:]:
        name, value = line.split("=", 1)
        kind, data = value.split(":", 1)
        out[name] = bytes.fromhex(data) if kind == "sz" else int(data)
    return out


class Client:
    """One running client with its own folders."""

    def __init__(self, workdir, name, directory=None, address=None, extra=(), ring=True,
                 netns=None, rendezvous=False):
        self.config = os.path.join(workdir, name, "config")
        self.data = os.path.join(workdir, name, "data")
        os.makedirs(self.config, exist_ok=True)
        os.makedirs(self.data, exist_ok=True)
        if ring:  # as ./run installs it
            shutil.copy(RING, os.path.join(self.data, "defaut.wav"))
        self.socket_path = os.path.join(workdir, name, "automation.sock")
        self.stdout_path = os.path.join(workdir, name, "stdout.log")
        self.stderr_path = os.path.join(workdir, name, "stderr.log")
        self._stderr_start = 0
        self.args = ["--config", self.config, "--audio", "null", "--automation", self.socket_path]
        if directory:
            self.args += ["--directory", directory]
        # Every client gets an address of its own: ports 6711 and 9555 are
        # fixed, and tests run side by side. A client on a host of its own
        # (a network namespace) finds its address as a user's would.
        self.prefix = ["ip", "netns", "exec", netns] if netns else []
        if not netns:
            self.args += ["--address", address or address_pair()[0]]
        # The original route unless a test is about the rendezvous one: the
        # tests of the original protocol keep their meaning.
        if not rendezvous:
            self.args += ["--no-rendezvous"]
        self.args += list(extra)
        self.proc = None
        self.sock = None
        self.buf = b""

    def start(self, env=None, program=CLIENT):
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        environment.update(env or {})
        # Files, not pipes: a pipe nobody drains stalls a chatty client once
        # it holds 64 KB. Each start appends, so a restarted client's earlier
        # output stays readable.
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self._stderr_start = err.tell()
            self.proc = subprocess.Popen([*self.prefix, program, *self.args], cwd=self.data,
                                         env=environment, stdout=out, stderr=err)
        return self

    def stderr_text(self):
        """What this start of the client has written to its standard error."""
        with open(self.stderr_path, "rb") as f:
            f.seek(self._stderr_start)
            return f.read().decode(errors="replace")

    def connect(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX)
                s.settimeout(10)
                s.connect(self.socket_path)
                self.sock = s
                return self
            except OSError:
                s.close()
                if time.monotonic() > deadline or (self.proc and self.proc.poll() is not None):
                    raise
                time.sleep(0.05)

    def call(self, **request):
        if not self.sock:
            self.connect()
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed its automation socket")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def get(self, name, window=None):
        r = self.call(op="get", name=name, **({"window": window} if window else {}))
        return r

    def text(self, name, window=None):
        return self.get(name, window).get("text")

    def windows(self):
        return self.call(op="windows")["windows"]

    def visible_windows(self):
        return [w["name"] for w in self.windows() if w["visible"]]

    def wait_window(self, name, timeout=10):
        return wait_until(lambda: name in self.visible_windows(), timeout)

    def session(self):
        return self.call(op="session")["session"]

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.sock:
            self.sock.close()
            self.sock = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class BrivoxTestCase(unittest.TestCase):
    """Gives each test a work folder and stops what it started."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="brivox-e2e-")
        self._stoppers = []

    def tearDown(self):
        for stop in reversed(self._stoppers):
            stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def server(self, subscribers=(), **kwargs):
        s = DirectoryServer(self.work, **kwargs)
        for sub in subscribers:
            s.add(*sub)
        s.start()
        self._stoppers.append(s.stop)
        return s

    def client(self, name="a", **kwargs):
        c = Client(self.work, name, **kwargs)
        self._stoppers.append(c.stop)
        return c


def follow_stderr(client):
    """The lines the running client writes to its standard error, as they come."""
    import threading
    lines = []
    start = client._stderr_start

    def follow():
        with open(client.stderr_path, "rb") as f:
            f.seek(start)
            pending = b""
            while True:
                chunk = f.readline()
                if chunk:
                    pending += chunk
                    if pending.endswith(b"\n"):
                        lines.append(pending.decode(errors="replace"))
                        pending = b""
                    continue
                if client.proc.poll() is not None:
                    if pending:
                        lines.append(pending.decode(errors="replace"))
                    return
                time.sleep(0.02)

    threading.Thread(target=follow, daemon=True).start()
    return lines


def read_call_log(data_dir):
    """The records of historique.dat as dicts."""
    import struct
    path = os.path.join(data_dir, "historique.dat")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        raw = f.read()
    out = []
    for i in range(len(raw) // 120):
        r = raw[i * 120:(i + 1) * 120]
        when = struct.unpack_from("<d", r, 8)[0]
        result = r[17:17 + min(r[16], 30)].decode("cp1252")
        who = r[48:48 + min(r[47], 60)].decode("cp1252")
        seconds, ko = struct.unpack_from("<ii", r, 108)
        # The peer's NTI: mark "N", int32, CRC-16/X-25 of bytes 1..5; else none.
        nti = None
        if r[1] == ord("N") and struct.unpack_from("<H", r, 6)[0] == _crc16_x25(r[1:6]):
            nti = struct.unpack_from("<i", r, 2)[0]
        out.append({"outgoing": r[0] != 0, "when": when, "result": result, "interlocutor": who,
                    "seconds": seconds, "ko": ko, "nti": nti})
    return out


def _crc16_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


_LOCK_DIR = os.path.join(tempfile.gettempdir(), "brivox-e2e-addresses")
_block = {"number": None, "lock": None, "pairs": 0}


def _claim_block():
    """Claims 127.B.0.0/16 for this process: the first B in 20..219 whose lock file no other
    process holds. The lock goes with the process, however it ends."""
    os.makedirs(_LOCK_DIR, exist_ok=True)
    try:
        os.chmod(_LOCK_DIR, 0o1777)  # shared by every user's test runs
    except OSError:
        pass
    for number in range(20, 220):
        try:
            f = open(os.path.join(_LOCK_DIR, f"block-{number}.lock"), "a")
        except OSError:
            continue  # another user's file
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.close()
            continue
        _block.update(number=number, lock=f)
        return number
    raise RuntimeError("every loopback address block is held by another test process")


def address_pair():
    """Two loopback addresses of their own, so tests in parallel never share a port."""
    block = _block["number"] or _claim_block()
    _block["pairs"] += 1
    n = _block["pairs"] * 2
    if n // 250 > 255:
        raise RuntimeError("this process has used up its loopback address block")
    return f"127.{block}.{n // 250}.{n % 250 + 2}", f"127.{block}.{n // 250}.{n % 250 + 3}"


def directory_get(server, path, prefix=None):
    """prefix: a command to ask from (e.g. ip netns exec NAME, for a server
    only a namespace reaches)."""
    import urllib.request
    url = f"http://{server.address}{path}"
    if prefix:
        r = subprocess.run([*prefix, sys.executable, "-c",
                            "import sys, urllib.request; sys.stdout.buffer.write("
                            "urllib.request.urlopen(sys.argv[1], timeout=10).read())", url],
                           capture_output=True, timeout=30, check=True)
        return r.stdout.decode("cp1252")
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode("cp1252")
