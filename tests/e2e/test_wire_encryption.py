"""What crosses a home router during a call, seen by tcpdump on the router
(on the caller's home port and on the router's public leg). Every client's
microphone plays the same speech file, so the GSM blocks a sender's encoder
makes of it are known in advance.

On the original route (clients with the rendezvous off, in one home) the
capture holds those very blocks, its voice datagrams decode to the speech,
and the signalling texts pass in clear: the checks can fail. On the
rendezvous route, with the same input through the same router, none of it
is in any captured payload, nothing uses ports 6711 or 9555, and the
signals the mailbox carries are sealed. Meanwhile a stranger on the public
side sends the sealed voice datagrams it saw back to the callee, as seen,
damaged and pushed ahead of the replay window, from its own address and
claiming the caller's: none is played or counted and the call's voice goes
on."""
import base64
import json
import os
import re
import sys
import unittest
import wave

import numpy as np

from brivox_harness import BrivoxTestCase, scramble, wait_until, write_store
from nat_topology import PORT_KEEPING, topology_or_skip
from packet_capture import Capture, read_pcap, tcp_streams, udp_datagrams
from scripted_callers import BLOCK, SAMPLES_PER_BLOCK, Source, decode_gsm, encode_gsm
from test_voice import RATE, make_speech, read_wav

HERE = os.path.dirname(os.path.abspath(__file__))
STRANGER = os.path.join(HERE, "netns_stranger.py")
FORM = "FormPrincipale"
HOSTS = {"a1": "1001", "a2": "2002", "p1": "3003"}
ORIGINAL_PORTS = (6711, 9555)
# A signalling message of the original route (length-prefixed sender address
# and text) and its acknowledgement.
CLEAR_SIGNAL = re.compile(rb"\d{4}\d{1,3}(?:\.\d{1,3}){3}\d{4}(OK|NOK|NODEC|RAC)")
CLEAR_ACK = b"OK" + b" " * 14
SIGNAL_WORDS = (b"OK", b"NOK", b"NODEC", b"RAC")
# A signalling word as a value of the mailbox's JSON.
JSON_SIGNAL = re.compile(rb'"(?:OK|NOK|NODEC|RAC)"', re.IGNORECASE)
SEALED_FIELD = re.compile(rb'"seal"\s*:\s*"([A-Za-z0-9+/=]*)"')
# Readable speech scores about 0.9; noise decoded as GSM, far below.
READABLE, UNREADABLE = 0.8, 0.5
TALK_PACKETS = 50  # two seconds of voice each way before anything is judged


def payloads(packets):
    """Every captured payload: each TCP stream whole, each UDP datagram."""
    return [d for _, d in tcp_streams(packets)] + [d for *_, d in udp_datagrams(packets)]


def known_blocks(packets, expected):
    """The expected GSM blocks found at any offset of any payload."""
    found = set()
    for data in payloads(packets):
        for i in range(len(data) - BLOCK + 1):
            if data[i:i + BLOCK] in expected:
                found.add(data[i:i + BLOCK])
    return found


def datagram_groups(packets, least=25):
    """{(src, sport, dst, dport, length): [payloads]} of the flows' datagrams
    of one length, for the lengths at least `least` datagrams have."""
    groups = {}
    for src, sport, dst, dport, d in udp_datagrams(packets):
        groups.setdefault((src, sport, dst, dport, len(d)), []).append(d)
    return {k: v for k, v in groups.items() if len(v) >= least}


class WireEncryptionTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.net = topology_or_skip(self, check=False, public=("dir", "p1", "x"),
                                    homes={"A": (PORT_KEEPING, 2)})
        os.chmod(self.work, 0o755)
        # Whole blocks, so that the looping microphone keeps the encoder's
        # blocks where a fresh encoding of the file repeated puts them.
        self.speech = os.path.join(self.work, "speech.wav")
        make_speech(self.speech, "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain.",
                    "fr")
        with wave.open(self.speech) as w:
            params, frames = w.getparams(), w.readframes(w.getnframes())
        frames += b"\0" * (-len(frames) % (2 * SAMPLES_PER_BLOCK))
        with wave.open(self.speech, "wb") as w:
            w.setparams(params)
            w.writeframes(frames)
        repeated = os.path.join(self.work, "repeated.wav")
        with wave.open(repeated, "wb") as w:
            w.setparams(params)
            w.writeframes(frames * 20)
        blocks, self.gsm_format = encode_gsm(repeated, self.work)
        self.expected = {blocks[i:i + BLOCK] for i in range(0, len(blocks), BLOCK)}
        self.source = Source(read_wav(self.speech), RATE // 2)
        self.srv = self.server(subscribers=[(nti, "pw" + nti, "Nom" + nti, "Prenom", "ACME")
                                            for nti in HOSTS.values()],
                               host=self.net.address("dir"), prefix=self.net.prefix("dir"))

    # --- the calls -------------------------------------------------------

    def start_clients(self, phase, hosts, rendezvous):
        clients = {}
        for host in hosts:
            nti = HOSTS[host]
            c = self.client(f"{phase}-{host}", directory=self.srv.address,
                            netns=self.net.ns(host), rendezvous=rendezvous,
                            extra=["--audio", f"file:{self.speech},"
                                              f"{os.path.join(self.work, f'{phase}-{host}.wav')}"])
            write_store(c.config, [("NTI", nti), ("MDP", scramble(("pw" + nti).encode())),
                                   ("SONNERIE", 1),
                                   ("FICSONNERIE", os.path.join(c.data, "defaut.wav")),
                                   ("PCSPEAKER", 0)])
            c.start()
            clients[host] = c
        for host, c in clients.items():
            self.assertTrue(wait_until(lambda: c.text("Label63", FORM) == HOSTS[host], 30), host)
            if rendezvous:
                self.assertTrue(wait_until(lambda: c.session()["RendezvousReady"], 30), host)
        return clients

    def capture(self, name, legs=("h1", "wan0")):
        """tcpdump on the home router: on a1's home port, on the public leg."""
        out = {}
        for leg in legs:
            cap = Capture(self.net.prefix("A"), leg, "tcp or udp",
                          os.path.join(self.work, f"{name}-{leg}.pcap"))
            self.addCleanup(cap.close)
            out[leg] = cap
        return out

    def talk(self, caller, callee, callee_host, secure):
        caller.call(op="set", window=FORM, name="Edit1", text=HOSTS[callee_host])
        caller.call(op="click", window=FORM, name="Label38")
        self.assertTrue(wait_until(lambda: callee.get("Label18", FORM)["visible"], 30),
                        "never rang")
        if secure:  # keys are ready before the answer
            self.assertTrue(wait_until(lambda: callee.session()["CallSecure"], 20), "no keys")
        callee.call(op="click", window=FORM, name="Label18")
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"], 30),
                            "no conversation")
            self.assertTrue(wait_until(lambda: c.session()["ReceivedPackets"] >= TALK_PACKETS,
                                       30), "no voice")
            self.assertEqual(c.session()["CallSecure"], secure)

    def hang_up(self, caller, callee):
        caller.call(op="click", window=FORM, name="Label38")
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"], 30),
                            "no hang-up")
            self.assertTrue(wait_until(lambda: c.text("Label38", FORM) == "APPELER LE :", 30))

    # --- what a capture shows --------------------------------------------

    def readable(self, datagrams, name):
        """How well the datagrams read as GSM speech: the best, over every
        offset a block could start at, of the mean correlation of their
        blocks' decoded sound with the spoken source."""
        offsets = range(len(datagrams[0]) - BLOCK + 1)
        if not offsets:
            return 0.0
        pcm = decode_gsm(b"".join(d[k:k + BLOCK] for k in offsets for d in datagrams),
                         self.gsm_format, self.work, name)
        per, half = len(datagrams) * SAMPLES_PER_BLOCK, RATE // 2
        best = 0.0
        for i in offsets:
            part = pcm[i * per:(i + 1) * per]
            scores = [self.source.best_match(part[s:s + half])
                      for s in range(0, len(part) - half + 1, half)
                      if np.sqrt(np.mean(part[s:s + half] ** 2)) >= 300]
            best = max(best, float(np.mean(scores)) if scores else 0.0)
        return best

    def readable_groups(self, packets, name):
        return {k: self.readable(v, f"{name}-{n}")
                for n, (k, v) in enumerate(datagram_groups(packets).items())}

    def assert_in_clear(self, packets, caller_address):
        """The original route through the router: the checks find it all."""
        found = known_blocks(packets, self.expected)
        self.assertGreaterEqual(len(found), TALK_PACKETS, "the sender's blocks are not seen")
        scores = self.readable_groups(packets, "clear")
        print(f"original route: {len(found)} known blocks; readable "
              f"{ {k[:4]: round(v, 3) for k, v in scores.items()} }")
        for side in ("src", "dst"):
            best = max((v for k, v in scores.items() if 9555 in (k[1], k[3])
                        and caller_address == (k[0] if side == "src" else k[2])), default=0.0)
            self.assertGreaterEqual(best, READABLE, f"voice with the caller as {side}")
        signals = {m.group(1) for d in payloads(packets) for m in CLEAR_SIGNAL.finditer(d)}
        self.assertTrue({b"OK", b"RAC"} <= signals, signals)
        self.assertTrue(any(CLEAR_ACK in d for d in payloads(packets)))

    def assert_sealed(self, packets, carries_call, where):
        """The rendezvous route: none of the speech, no original signalling.
        carries_call: whether the call's datagrams cross this leg."""
        for proto, src, sport, dst, dport, _, _ in packets:
            self.assertFalse({sport, dport} & set(ORIGINAL_PORTS),
                             f"{where}: {proto} {src}:{sport} -> {dst}:{dport}")
        found = known_blocks(packets, self.expected)
        self.assertEqual(len(found), 0, f"{where}: the sender's GSM blocks crossed in clear")
        scores = self.readable_groups(packets, where)
        print(f"{where}: readable "
              f"{ {k[:4] + (k[4],): round(v, 3) for k, v in scores.items()} }")
        for k, v in scores.items():
            self.assertLess(v, UNREADABLE, f"{where}: {k} reads as speech")
        if carries_call:
            # The call's datagrams both ways (over IPv6 within the home).
            groups = datagram_groups(packets, TALK_PACKETS)
            self.assertTrue(any((k[2], k[3], k[0], k[1], k[4]) in groups for k in groups),
                            f"{where}: no call datagrams; flows "
                            f"{ {k: len(v) for k, v in datagram_groups(packets, 1).items()} }")
        for d in payloads(packets):
            self.assertIsNone(CLEAR_SIGNAL.search(d), f"{where}: {d[:80]!r}")
            self.assertNotIn(CLEAR_ACK, d, where)
            self.assertIsNone(JSON_SIGNAL.search(d), f"{where}: {d[:200]!r}")
        # The mailbox's copies of the signals: sealed datagrams (kind, 8-byte
        # sequence number, text, 16-byte tag) whose text is not the word.
        sealed = [base64.b64decode(m.group(1)) for d in payloads(packets)
                  for m in SEALED_FIELD.finditer(d)]
        for s in sealed:
            self.assertNotIn(s[9:-16].upper(), SIGNAL_WORDS, f"{where}: {s!r}")
        return len(sealed)

    # --- the stranger ----------------------------------------------------

    def stranger_replays(self, wan_capture, caller, callee):
        """The caller's sealed voice datagrams, as they crossed the public
        leg towards the callee, sent back to the callee by a host on the
        public side, damaged and ahead too, from itself and as the caller.
        None may be played or counted, nor stop the genuine voice."""
        net = self.net
        wan, p1 = net.public_address("a1"), net.address("p1")
        groups = [(k, v) for k, v in datagram_groups(read_pcap(wan_capture.path)).items()
                  if k[0] == wan and k[2] == p1]
        self.assertTrue(groups, "no call datagrams towards the callee")
        (_, sport, _, dport, _), datagrams = max(groups, key=lambda kv: len(kv[1]))
        datagrams = datagrams[-100:]
        path = os.path.join(self.work, "replay.bin")
        with open(path, "wb") as f:
            for d in datagrams:
                f.write(len(d).to_bytes(2, "big") + d)
        # The callee's host counts what arrives from the stranger (marked by
        # its time-to-live), so the test knows when all of it is there.
        net.run("p1", ["nft", "-f", "-"], check=True, input=(
            "table inet watch {\n counter stranger {\n }\n"
            " chain input {\n  type filter hook input priority filter; policy accept;\n"
            f"  udp dport {dport} ip ttl 99 counter name \"stranger\"\n }}\n}}\n"))
        r = net.run("x", [sys.executable, STRANGER, "replay", p1, str(dport), path, wan,
                          str(sport)], cwd=HERE)
        self.assertEqual(r.returncode, 0, r.stderr)
        sent = int(r.stdout.split()[-1])
        self.assertEqual(sent, 6 * len(datagrams))

        def arrived():
            out = net.run("p1", ["nft", "-j", "list", "counter", "inet", "watch", "stranger"],
                          check=True).stdout
            return next(o["counter"]["packets"] for o in json.loads(out)["nftables"]
                        if "counter" in o)
        self.assertTrue(wait_until(lambda: arrived() == sent, 20), (arrived(), sent))
        # Genuine voice keeps coming: what arrives after the stranger's is
        # played, so theirs has been read (one socket, in order) and the
        # forged sequence numbers moved nothing.
        before = callee.session()["ReceivedPackets"]
        self.assertTrue(wait_until(
            lambda: callee.session()["ReceivedPackets"] >= before + TALK_PACKETS, 30),
            "the genuine voice stopped")
        self.assertTrue(callee.session()["CallSecure"])
        # A played replay would make the callee count more than the caller
        # ever sent (read the callee first: the caller only sends more).
        received = callee.session()
        sent_by_caller = caller.session()
        for what in ("Packets", "Bytes"):
            self.assertLessEqual(received["Received" + what], sent_by_caller["Sent" + what],
                                 f"replayed or damaged datagrams counted ({what})")
        print(f"stranger: {sent} datagrams; callee received {received['ReceivedPackets']}, "
              f"caller sent {sent_by_caller['SentPackets']}")

    # --- the test ----------------------------------------------------------

    def test_speech_on_the_wire(self):
        net = self.net
        a1 = net.address("a1")
        # The original route within the home: the checks can fail.
        clients = self.start_clients("clear", ("a1", "a2"), rendezvous=False)
        caps = self.capture("clear", ("h1",))
        self.talk(clients["a1"], clients["a2"], "a2", secure=False)
        self.assertEqual(clients["a1"].session()["CallRoute"], "compatible")
        self.hang_up(clients["a1"], clients["a2"])
        for c in clients.values():
            c.call(op="quit")
            c.wait_exit()
        self.assert_in_clear(caps["h1"].stop(), a1)

        clients = self.start_clients("sealed", ("a1", "a2", "p1"), rendezvous=True)
        # callee, the legs the call's datagrams cross
        for callee, legs in (("a2", {"h1"}), ("p1", {"h1", "wan0"})):
            with self.subTest(callee=callee):
                caps = self.capture(f"sealed-{callee}")
                caller = clients["a1"]
                self.talk(caller, clients[callee], callee, secure=True)
                self.assertEqual(clients[callee].session()["CallRoute"], "direct")
                if callee == "p1":
                    self.stranger_replays(caps["wan0"], caller, clients[callee])
                self.hang_up(caller, clients[callee])
                signals = 0
                for leg, cap in caps.items():
                    signals += self.assert_sealed(cap.stop(), leg in legs, f"{callee} {leg}")
                # Both sides' signals also went through the mailbox, sealed.
                self.assertGreater(signals, 0)
        for c in clients.values():
            c.call(op="quit")
            c.wait_exit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
