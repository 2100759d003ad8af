"""Callers of the original protocol written by hand, many in one thread:
each has a loopback address of its own, logs on to the directory, looks the
callee up, offers its NTI on port 6711, waits for "OK" on its own port 6711,
then sends pre-encoded speech (one 65-byte GSM block per 40 ms datagram) to
port 9555 and collects what comes back, until "RAC" or a deadline.

What an echo returned is then judged as a listener would hear it: each
returned datagram plays at its send time plus the echo's delay and a fixed
playout allowance; one that arrives later, or never, is silence. The played
speech is decoded (sox) and compared with the spoken source by normalised
correlation, half a second at a time."""
import bisect
import os
import selectors
import socket
import struct
import subprocess
import time
import urllib.request

import numpy as np

from test_voice import RATE

BLOCK = 65
BLOCK_SECONDS = 0.04
SAMPLES_PER_BLOCK = 320


class Source:
    """The spoken source, looped, ready for many comparisons: best_match(chunk)
    is the highest normalised correlation of chunk at any place of it."""

    def __init__(self, pcm, chunk_len):
        self.looped = np.concatenate([pcm, pcm[:chunk_len]])
        self.n = chunk_len
        self.size = 1 << (len(self.looped) + chunk_len - 1).bit_length()
        self.spectrum = np.fft.rfft(self.looped, self.size)
        sums = np.concatenate([[0.0], np.cumsum(self.looped ** 2)])
        self.energy = np.sqrt(np.maximum(sums[chunk_len:] - sums[:-chunk_len], 0))

    def best_match(self, chunk):
        corr = np.fft.irfft(self.spectrum * np.conj(np.fft.rfft(chunk, self.size)), self.size)
        corr = corr[:len(self.looped) - self.n + 1]
        norm = self.energy * np.sqrt(np.sum(chunk ** 2))
        return float(np.where(norm > 0, corr / np.maximum(norm, 1e-9), 0).max())


def _chunks(data):
    """(id, payload) of each RIFF chunk after the WAVE header."""
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        yield cid, data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)


def encode_gsm(wav, work, name="speech"):
    """The WAV49 blocks of an 8000 Hz mono WAV (sox's GSM encoder), and the
    format chunk to wrap blocks in again."""
    gsm = os.path.join(work, name + ".gsm.wav")
    subprocess.run(["sox", wav, "-e", "gsm-full-rate", gsm], check=True, capture_output=True)
    with open(gsm, "rb") as f:
        chunks = dict(_chunks(f.read()))
    data = chunks[b"data"]
    return data[:len(data) // BLOCK * BLOCK], chunks[b"fmt "]


def decode_gsm(blocks, fmt, work, name="played"):
    """PCM samples (float) of WAV49 blocks."""
    gsm = os.path.join(work, name + ".gsm.wav")
    pcm = os.path.join(work, name + ".pcm.wav")
    fact = struct.pack("<I", len(blocks) // BLOCK * SAMPLES_PER_BLOCK)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"fact" + struct.pack("<I", 4)
            + fact + b"data" + struct.pack("<I", len(blocks)) + blocks)
    with open(gsm, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
    subprocess.run(["sox", gsm, "-b", "16", "-e", "signed-integer", pcm], check=True,
                   capture_output=True)
    import wave
    with wave.open(pcm) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)


def silence_block(work):
    """One WAV49 block of silence, for what a listener does not get in time."""
    import wave
    path = os.path.join(work, "silence.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"\0" * 2 * SAMPLES_PER_BLOCK)
    return encode_gsm(path, work, "silence")[0][:BLOCK]


def directory_get(address, path):
    with urllib.request.urlopen(f"http://{address}{path}", timeout=10) as r:
        return r.read().decode("cp1252")


class Caller:
    def __init__(self, addr, nti, password):
        self.addr, self.nti, self.password = addr, str(nti), password
        self.reset()
        self.listener = socket.create_server((addr, 6711))
        self.listener.setblocking(False)
        self.voice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.voice.bind((addr, 9555))
        self.voice.setblocking(False)

    def reset(self):
        self.messages = []
        self.sent = []        # send time of datagram k
        self.arrivals = []    # (time, bytes) of every datagram from the callee
        self.answered_at = None
        self.look_up = None
        self.offered = False

    def log_on(self, directory):
        return directory_get(directory, f"/telephone/demarrage.asp?NTI={self.nti}"
                                        f"&pass={self.password}&IP={self.addr}&VER=1.3.0")

    def call(self, directory, callee_nti):
        """The caller's look-up; with an address, the offer. The look-up's value."""
        body = directory_get(directory, f"/telephone/get_info_nti_c.asp?NTI={self.nti}"
                                        f"&pass={self.password}&NTI2={callee_nti}")
        self.look_up = body.split("IP:", 1)[1].split("<br>", 1)[0] if "IP:" in body else body
        if self.look_up.count(".") == 3:
            self.callee = self.look_up
            with socket.create_connection((self.callee, 6711), timeout=10,
                                          source_address=(self.addr, 0)) as s:
                name = self.addr.encode()
                s.sendall(b"%04d%s%04d%s" % (len(name), name, len(self.nti), self.nti.encode()))
                s.recv(16)
            self.offered = True
        return self.look_up

    def end(self, directory):
        directory_get(directory, f"/telephone/f_appel.asp?NTI={self.nti}&Pass={self.password}")

    def close(self):
        self.listener.close()
        self.voice.close()

    def on_message(self, text, now):
        self.messages.append(text)
        if text.upper() == "OK" and self.answered_at is None:
            self.answered_at = now

    def talking(self):
        return self.answered_at is not None and "RAC" not in self.messages

    def finished(self):
        """Not in a call, or its call is over (hung up, refused, unanswered)."""
        return not self.offered or any(m.upper() in ("RAC", "NOK", "NODEC") for m in self.messages)


class Crowd:
    """Runs every caller's signalling and voice in one selector loop."""

    def __init__(self, callers, speech_blocks):
        self.callers = callers
        self.blocks = speech_blocks
        self.sel = selectors.DefaultSelector()
        for c in callers:
            self.sel.register(c.listener, selectors.EVENT_READ, ("listen", c))
            self.sel.register(c.voice, selectors.EVENT_READ, ("voice", c))
        self.pending = {}  # connection -> (caller, bytes so far)

    def _read_message(self, conn, c, now):
        data = self.pending.get(conn, b"")
        try:
            chunk = conn.recv(4096)
        except BlockingIOError:
            return
        data += chunk
        done = not chunk
        if len(data) >= 4:
            n = int(data[:4])
            if len(data) >= 8 + n and len(data) >= 8 + n + int(data[4 + n:8 + n]):
                c.on_message(data[8 + n:8 + n + int(data[4 + n:8 + n])].decode("cp1252"), now)
                try:
                    conn.sendall(b"OK" + b" " * 14)
                except OSError:
                    pass
                done = True
        if done:
            self.sel.unregister(conn)
            self.pending.pop(conn, None)
            conn.close()
        else:
            self.pending[conn] = data

    def run(self, seconds, done=None):
        """Serves messages and voice for at most `seconds`, until done()
        (by default: every caller finished). Each talking caller sends one
        block every 40 ms from its answer on, the speech looping. True when
        done() came true."""
        done = done or (lambda: all(c.finished() for c in self.callers))
        until = time.monotonic() + seconds
        nblocks = len(self.blocks) // BLOCK
        while True:
            now = time.monotonic()
            if done():
                return True
            if now >= until:
                return False
            next_due = until
            for c in self.callers:
                if not c.talking():
                    continue
                due = c.answered_at + len(c.sent) * BLOCK_SECONDS
                while due <= now:
                    k = len(c.sent) % nblocks
                    try:
                        c.voice.sendto(self.blocks[k * BLOCK:(k + 1) * BLOCK], (c.callee, 9555))
                    except OSError:
                        pass
                    c.sent.append(due)
                    due = c.answered_at + len(c.sent) * BLOCK_SECONDS
                next_due = min(next_due, due)
            for key, _ in self.sel.select(max(0.0, min(next_due, until) - time.monotonic())):
                kind, c = key.data
                now = time.monotonic()
                if kind == "listen":
                    try:
                        conn, _ = c.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.sel.register(conn, selectors.EVENT_READ, ("message", c))
                elif kind == "message":
                    self._read_message(key.fileobj, c, now)
                else:
                    while True:
                        try:
                            data = c.voice.recv(4096)
                        except BlockingIOError:
                            break
                        c.arrivals.append((now, data))


def judge(caller, speech_blocks, fmt, source, work, delay=1.0, allowance=0.2, silence=None):
    """source: the spoken PCM, or a Source made from it."""
    if not isinstance(source, Source):
        source = Source(source, RATE // 2)
    """How the caller would hear its echo: correlation of each half second of
    played speech with the source, their mean, and the datagram counts."""
    nblocks = len(speech_blocks) // BLOCK
    block = lambda k: speech_blocks[(k % nblocks) * BLOCK:(k % nblocks + 1) * BLOCK]  # noqa: E731
    # Which returned datagram is the echo of which sent one: the latest sent
    # at least half a second before it came back with the same bytes (the
    # speech loops, so older ones may match too), in order; the greeting and
    # goodbye match none.
    echoed = {}
    j = 0
    for at, data in caller.arrivals:
        hi = bisect.bisect_right(caller.sent, at - 0.5) - 1
        for k in range(hi, max(j, hi - 100) - 1, -1):
            if data == block(k):
                echoed[k] = at
                j = k + 1
                break
    if not echoed:
        return {"score": 0.0, "echoed": 0, "late": 0, "lost": len(caller.sent), "chunks": 0}
    first, last = min(echoed), max(echoed)
    played = bytearray()
    late = lost = 0
    for k in range(first, last + 1):
        at = echoed.get(k)
        if at is None:
            lost += 1
        elif at > caller.sent[k] + delay + allowance:
            late += 1
        else:
            played += block(k)
            continue
        played += silence
    pcm = decode_gsm(bytes(played), fmt, work, f"played-{caller.nti}")
    scores = []
    half = RATE // 2
    for start in range(0, len(pcm) - half + 1, half):
        chunk = pcm[start:start + half]
        if np.sqrt(np.mean(chunk ** 2)) < 300:
            continue
        scores.append(source.best_match(chunk))
    return {"score": float(np.mean(scores)) if scores else 0.0, "echoed": len(echoed),
            "late": late, "lost": lost, "chunks": len(scores),
            "worst_chunk": float(min(scores)) if scores else 0.0}
