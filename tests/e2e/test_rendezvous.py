"""Two capable clients on loopback addresses with a real directory: the call
takes the rendezvous route, both sides show the same code before "Oui",
speech crosses sealed and wideband both ways, either side hangs up and both call logs
keep the call. A client with the new route switched off is called and calls
in clear, as before, also right after it was started with the route on."""
import os
import unittest

from brivox_harness import (BrivoxTestCase, address_pair, read_call_log, scramble, sound_seconds,
                            wait_until, write_store)
from test_voice import RATE, make_speech, read_wav, voice_score

SUBSCRIBERS = [(1001, "pa", "Martin", "Zoe", "ACME"), (2002, "pb", "Durand", "Luc", "ACME")]


class RendezvousCallTest(BrivoxTestCase):
    def start_pair(self, rendezvous_b=True, audio=None):
        srv = self.server(subscribers=SUBSCRIBERS)
        addr_a, addr_b = address_pair()
        self.directory, self.addr_b = srv.address, addr_b
        extra = lambda side: ["--audio", "file:%s,%s" % audio[side]] if audio else []
        a = self.client("a", directory=srv.address, address=addr_a, rendezvous=True,
                        extra=extra("a"))
        b = self.client("b", directory=srv.address, address=addr_b, rendezvous=rendezvous_b,
                        extra=extra("b"))
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb"))])
        a.start()
        b.start()
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti))
        self.assertTrue(wait_until(lambda: a.session()["RendezvousReady"]))
        if rendezvous_b:
            self.assertTrue(wait_until(lambda: b.session()["RendezvousReady"]))
        return a, b

    def place(self, caller, callee, nti):
        caller.call(op="set", window="FormPrincipale", name="Edit1", text=nti)
        caller.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: callee.get("Label18", "FormPrincipale")["visible"], 20))

    def answer(self, caller, callee):
        callee.call(op="click", window="FormPrincipale", name="Label18")
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"], 20))

    def test_sealed_call_with_voice_hung_up_from_either_side(self):
        audio = {}
        for side, text in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain."),
                           ("b", "Allô, oui, c'est Luc. Très bien, à demain alors.")):
            src = os.path.join(self.work, f"in_{side}.wav")
            make_speech(src, text, "fr")
            audio[side] = (src, os.path.join(self.work, f"out_{side}.wav"))
        a, b = self.start_pair(audio=audio)
        for hangs_up in ("a", "b"):
            with self.subTest(hangs_up=hangs_up):
                self.place(a, b, "2002")
                # The code is there while it rings, the same on both sides.
                self.assertTrue(wait_until(lambda: b.session()["CallSecure"], 20))
                sas = b.session()["CallSas"]
                self.assertRegex(sas, r"^\d{4}$")
                self.assertTrue(wait_until(lambda: a.session()["CallSas"] == sas, 20))
                self.assertEqual(b.text("Securite", "FormPrincipale"),
                                 "Appel chiffré – code " + sas)
                self.answer(a, b)
                for c in (a, b):
                    self.assertTrue(wait_until(lambda: c.session()["CallRoute"] == "direct", 20))
                    self.assertTrue(c.session()["CallSecure"])
                    self.assertEqual(c.text("Securite", "FormPrincipale"),
                                     "Appel chiffré – code " + sas)
                # Wideband between two capable clients; 5 s of sound each way
                # (each call counts from zero).
                for c in (a, b):
                    self.assertEqual(c.session()["CallCodec"], "Opus")
                    self.assertTrue(wait_until(lambda: sound_seconds(c.session()) >= 5, 30))
                ender, other = (a, b) if hangs_up == "a" else (b, a)
                ender.call(op="click", window="FormPrincipale", name="Label38")
                for c in (a, b):
                    self.assertTrue(wait_until(lambda: not c.session()["InConversation"], 20))
                    self.assertEqual(c.session()["CallRoute"], "")
                    self.assertEqual(c.session()["CallSas"], "")
                    self.assertEqual(c.text("Securite", "FormPrincipale"), "")
                # One sealed Opus packet per datagram (each padded to 80
                # bytes); only those still on their way at the hang-up
                # may be missing.
                for sender, receiver in ((a.session(), b.session()), (b.session(), a.session())):
                    self.assertLess(sender["SentBytes"], sender["SentPackets"] * 120)
                    self.assertLessEqual(receiver["ReceivedPackets"], sender["SentPackets"])
                    self.assertGreaterEqual(receiver["ReceivedPackets"], sender["SentPackets"] - 10)
        for c, outgoing in ((a, True), (b, False)):
            log = read_call_log(c.data)
            self.assertEqual([r["result"] for r in log], ["Appel accepté"] * 2)
            self.assertEqual([r["outgoing"] for r in log], [outgoing] * 2)
            self.assertEqual([r["nti"] for r in log], [2002 if outgoing else 1001] * 2)
            self.assertTrue(all(r["seconds"] >= 4 for r in log), log)
        for c in (a, b):
            c.call(op="quit")
            c.wait_exit()
        for speaker, listener in (("a", "b"), ("b", "a")):
            score, chunks = voice_score(read_wav(audio[listener][1], RATE),
                                        read_wav(audio[speaker][0]))
            print(f"{speaker} -> {listener}: correlation {score:.3f} over {chunks} half-seconds")
            self.assertGreaterEqual(chunks, 6, f"{speaker} -> {listener}: too little speech heard")
            self.assertGreaterEqual(score, 0.8, f"{speaker} -> {listener}: correlation {score:.3f}")

    def test_client_without_the_new_route_calls_and_is_called_in_clear(self):
        a, b = self.start_pair(rendezvous_b=False)
        for caller, callee, nti in ((a, b, "2002"), (b, a, "1001")):
            with self.subTest(caller=nti):
                self.place(caller, callee, nti)
                self.assertEqual(callee.text("Securite", "FormPrincipale"), "Appel non chiffré")
                self.answer(caller, callee)
                for c in (a, b):
                    s = c.session()
                    self.assertEqual(s["CallRoute"], "compatible")
                    self.assertFalse(s["CallSecure"])
                    self.assertEqual(s["CallSas"], "")
                    self.assertEqual(c.text("Securite", "FormPrincipale"), "Appel non chiffré")
                caller.call(op="click", window="FormPrincipale", name="Label38")
                for c in (a, b):
                    self.assertTrue(wait_until(lambda: not c.session()["InConversation"], 20))

    def test_callee_back_without_the_new_route_is_called_in_clear_at_once(self):
        # The directory must not take the offer for the client that quit: the
        # caller would wait for an answer nobody sends instead of ringing.
        a, b = self.start_pair()
        b.call(op="quit")
        self.assertIsNotNone(b.wait_exit())
        b = self.client("b", directory=self.directory, address=self.addr_b, rendezvous=False)
        b.start()
        self.assertTrue(wait_until(lambda: b.text("Label63", "FormPrincipale") == "2002"))
        self.place(a, b, "2002")
        self.assertEqual(b.text("Securite", "FormPrincipale"), "Appel non chiffré")
        self.answer(a, b)
        for c in (a, b):
            self.assertEqual(c.session()["CallRoute"], "compatible")
            self.assertFalse(c.session()["CallSecure"])
        a.call(op="click", window="FormPrincipale", name="Label38")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"], 20))


if __name__ == "__main__":
    unittest.main(verbosity=2)
