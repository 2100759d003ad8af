"""Two clients hear each other through a bad network: a relay between them
delays voice datagrams by 0-60 ms at random, drops 3 % and reorders 1 %.
Both datagram durations and the mixed pair (40 ms with a 1 s client, which
sends as the first clients did) carry speech both ways."""
import os
import sqlite3
import sys
import unittest

from brivox_harness import BrivoxTestCase, address_pair, scramble, wait_until, write_store
from test_voice import make_speech, read_wav, voice_score

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from link_relay import Link  # noqa: E402

SECONDS = 10


class ImpairedVoiceTest(BrivoxTestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.speech_dir = tempfile.mkdtemp(prefix="brivox-speech-")
        cls.speech = {}
        for side, text in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain."),
                           ("b", "Allô, oui, c'est Luc. Très bien, à demain alors.")):
            cls.speech[side] = os.path.join(cls.speech_dir, f"in_{side}.wav")
            make_speech(cls.speech[side], text, "fr")

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.speech_dir, ignore_errors=True)

    def converse(self, ms_a, ms_b):
        srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                       (2002, "pb", "Durand", "Luc", "ACME")])
        priv_a, priv_b = address_pair()
        pub_a, pub_b = address_pair()
        out = {s: os.path.join(self.work, f"out_{s}_{ms_a}_{ms_b}.wav") for s in "ab"}
        a = self.client("a", directory=srv.address, address=priv_a,
                        extra=["--audio", f"file:{self.speech['a']},{out['a']}"])
        b = self.client("b", directory=srv.address, address=priv_b,
                        extra=["--audio", f"file:{self.speech['b']},{out['b']}"])
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa")), ("DUREEPAQUET", ms_a)])
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("DUREEPAQUET", ms_b)])
        a.start()
        b.start()
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti))
        # The directory sends each side to the relay, at the peer's public address.
        with sqlite3.connect(srv.db) as db:
            db.execute("UPDATE subscribers SET address = ? WHERE nti = 1001", (pub_a,))
            db.execute("UPDATE subscribers SET address = ? WHERE nti = 2002", (pub_b,))
        link = Link((pub_a, priv_a), (pub_b, priv_b), jitter=60, loss=0.03, reorder=0.01).start()
        self.addCleanup(link.stop)

        a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        a.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: b.get("Label18", "FormPrincipale")["visible"]))
        b.call(op="click", window="FormPrincipale", name="Label18")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"]))
        # Talk until each side has received SECONDS of sound (1625 bytes a second).
        for c in (a, b):
            self.assertTrue(wait_until(lambda: c.session()["ReceivedBytes"] >= SECONDS * 1625,
                                       timeout=SECONDS * 3))
        a.call(op="click", window="FormPrincipale", name="Label38")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"]))
        sa, sb = a.session(), b.session()
        # Each datagram holds the sender's duration in whole 65-byte blocks.
        for s, ms in ((sa, ms_a), (sb, ms_b)):
            self.assertEqual(s["SentBytes"], s["SentPackets"] * 65 * ms // 40 if ms < 1000
                             else s["SentPackets"] * 1625)
        for c in (a, b):
            c.call(op="quit")
            c.wait_exit()
        self.assertGreater(link.to_a.counts["lost"] + link.to_b.counts["lost"], 0)
        for speaker, listener in (("a", "b"), ("b", "a")):
            score, chunks = voice_score(read_wav(out[listener]), read_wav(self.speech[speaker]))
            print(f"{ms_a}/{ms_b} ms, {speaker} -> {listener}: correlation {score:.3f} "
                  f"over {chunks} half-seconds")
            self.assertGreaterEqual(chunks, 5, f"{speaker} -> {listener}: too little speech heard")
            self.assertGreaterEqual(score, 0.8, f"{speaker} -> {listener}: correlation {score:.3f}")

    def test_40ms_both_sides(self):
        self.converse(40, 40)

    def test_1s_both_sides(self):
        self.converse(1000, 1000)

    def test_40ms_with_1s_client(self):
        self.converse(40, 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
