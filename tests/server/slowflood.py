"""A flood of slow connections against a directory server on loopback, and
look-ups from another address while it runs. Used by the test (bounded, its
condition: every look-up answered, the trickling connections cut by the request
deadline) and by the benchmark (its p99)."""
import resource
import selectors
import socket
import threading
import time

HEAD = b"GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: x\r\nX-Pad: "


class SlowFlood:
    """count connections from each of sources, each sending one byte every
    interval seconds and reconnecting when closed, until stop()."""

    def __init__(self, port, sources, count, interval=3.0):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = len(sources) * count + 256
        if soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
        self.port = port
        self.sources = sources
        self.count = count
        self.interval = interval
        self.opened = 0
        self.closed_by_server = 0
        # For each connection the server closed after its first byte: the
        # seconds from that byte to the close.
        self.closed_after_first_byte = []
        self._reopen = []  # (when, source): a closed one comes back an interval later
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(30)

    def _open(self, sel, source):
        s = socket.socket()
        s.setblocking(False)
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", self.port))
        # source, when it last sent, bytes sent, when it sent the first
        sel.register(s, selectors.EVENT_READ, [source, time.monotonic(), 0, None])
        self.opened += 1

    def _run(self):
        sel = selectors.DefaultSelector()
        for source in self.sources:
            for _ in range(self.count):
                self._open(sel, source)
        while not self._stop.is_set():
            now = time.monotonic()
            while self._reopen and self._reopen[0][0] <= now:
                self._open(sel, self._reopen.pop(0)[1])
            for key, _ in sel.select(0.2):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._replace(sel, key)
            for key in list(sel.get_map().values()):
                source, last, sent, first = key.data
                if now - last < self.interval:
                    continue
                try:
                    byte = HEAD[sent:sent + 1] or b"a"
                    key.fileobj.send(byte)
                    key.data[1:] = [now, sent + 1, first if sent else now]
                except BlockingIOError:
                    key.data[1] = now
                except OSError:
                    self._replace(sel, key)
        for key in list(sel.get_map().values()):
            sel.unregister(key.fileobj)
            key.fileobj.close()

    def _replace(self, sel, key):
        self.closed_by_server += 1
        if key.data[3] is not None:
            self.closed_after_first_byte.append(time.monotonic() - key.data[3])
        sel.unregister(key.fileobj)
        key.fileobj.close()
        self._reopen.append((time.monotonic() + self.interval, key.data[0]))


def look_up(port, source, timeout=5.0):
    """One look-up on a fresh connection: (answered, seconds)."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /telephone/get_info_nti.asp?NTI=1001 HTTP/1.1\r\nHost: x\r\n"
                      b"Connection: close\r\n\r\n")
            answer = b""
            while b"</html>" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return b"Martin<br>" in answer, time.monotonic() - start
    except OSError:
        return False, time.monotonic() - start


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else float("nan")


def scenario(port, seconds, lookups_per_second=10):
    """1,300 slow connections from 127.0.0.2 and 1,000 from 200 others, then
    look-ups from 127.0.0.99 for seconds. Returns (flood, results)."""
    one = SlowFlood(port, ["127.0.0.2"], 1300).start()
    many = SlowFlood(port, ["127.0.1.%d" % i for i in range(1, 201)], 5).start()
    results = []
    try:
        # Let the flood reach the server before measuring.
        deadline = time.monotonic() + 30
        while (one.opened < 1300 or many.opened < 1000) and time.monotonic() < deadline:
            time.sleep(0.05)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            results.append(look_up(port, "127.0.0.99"))
            time.sleep(1.0 / lookups_per_second)
    finally:
        one.stop()
        many.stop()
    return (one, many), results
