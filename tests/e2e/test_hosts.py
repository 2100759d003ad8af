"""Brivox between hosts: three network namespaces on a bridge, a directory
server on host 1 and clients on hosts 2 and 3 started without --address, as
a user would. Host 2 has a default route, host 3 only its interface; both
host names resolve to loopback. Host 1 doubles as a third party that tries
to end, answer, replace, talk into and flood the call."""
import os
import signal
import subprocess
import sys
import time
import unittest

from brivox_harness import (BrivoxTestCase, read_call_log, scramble, wait_until, write_store)
from netns_hosts import hosts_or_skip
from test_voice import make_speech, read_wav, voice_score

HERE = os.path.dirname(os.path.abspath(__file__))
STRANGER = os.path.join(HERE, "netns_stranger.py")
CALLER, CALLEE = "1001", "2002"
FORM = "FormPrincipale"


class HostsTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.hosts = hosts_or_skip(self, 3, routed=(2,))

    def start(self, audio=None):
        self.srv = self.server(subscribers=[(CALLER, "pa", "Martin", "Zoe", "ACME"),
                                            (CALLEE, "pb", "Durand", "Luc", "ACME")],
                               host=self.hosts.address(1), prefix=self.hosts.prefix(1))
        self.a = self.client("a", directory=self.srv.address, netns=self.hosts.ns(2),
                             extra=["--audio", audio["a"]] if audio else [])
        self.b = self.client("b", directory=self.srv.address, netns=self.hosts.ns(3),
                             extra=["--audio", audio["b"]] if audio else [])
        write_store(self.a.config, [("NTI", CALLER), ("MDP", scramble(b"pa"))])
        write_store(self.b.config, [("NTI", CALLEE), ("MDP", scramble(b"pb")),
                                    ("DELAISONNERIE", 60)])
        for c, nti in ((self.a, CALLER), (self.b, CALLEE)):
            c.start()
            self.assertTrue(wait_until(lambda: c.text("Label63", FORM) == nti, 20))
        # Each logged on with the address of its own host, not loopback.
        self.assertEqual(self.a.session()["OwnAddress"], self.hosts.address(2))
        self.assertEqual(self.b.session()["OwnAddress"], self.hosts.address(3))
        self.assertEqual(self.srv.recorded_addresses(),
                         {CALLER: self.hosts.address(2), CALLEE: self.hosts.address(3)})

    def stranger(self, *args, background=False):
        command = [*self.hosts.prefix(1), sys.executable, STRANGER, *args]
        if background:
            p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: p.poll() is None and p.kill())
            return p
        r = subprocess.run(command, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout)

    def wait_text(self, client, name, text, timeout=15):
        ok = wait_until(lambda: client.text(name, FORM) == text, timeout)
        self.assertTrue(ok, f"{name} shows {client.text(name, FORM)!r}, not {text!r}")

    def ring_and_answer(self, during_ring=None):
        self.a.call(op="set", window=FORM, name="Edit1", text=CALLEE)
        self.a.call(op="click", window=FORM, name="Label38")
        self.wait_text(self.b, "Label8", "Acceptez-vous l'appel de")
        if during_ring:
            during_ring()
        self.b.call(op="click", window=FORM, name="Label18")
        for c in (self.a, self.b):
            self.wait_text(c, "Label38", "RACCROCHER")
            self.assertTrue(wait_until(lambda: c.session()["InConversation"]))

    def assert_still_in_call(self):
        for c, peer in ((self.a, "Luc Durand"), (self.b, "Zoe Martin")):
            s = c.session()
            self.assertTrue(s["InConversation"])
            self.assertEqual(s["PeerName"], peer)
            self.wait_text(c, "Label7", peer)  # the window shows it every half second

    def results(self, client):
        return [(e["result"], e["outgoing"]) for e in read_call_log(client.data)]

    def test_call_between_hosts_survives_a_third_host(self):
        files = {}
        for side, text in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain."),
                           ("b", "Allô, oui, c'est Luc. Très bien, à demain alors."),
                           ("x", "Attention, ceci est une annonce qui ne doit jamais être entendue.")):
            src = os.path.join(self.work, f"in_{side}.wav")
            make_speech(src, text, "fr" if side != "x" else "en")
            files[side] = (src, os.path.join(self.work, f"out_{side}.wav"))
        gsm = os.path.join(self.work, "stranger.gsm.wav")
        subprocess.run(["sox", files["x"][0], "-e", "gsm-full-rate", gsm], check=True)
        os.chmod(self.work, 0o755)
        self.start(audio={s: "file:%s,%s" % files[s] for s in "ab"})
        a_addr, b_addr = self.hosts.address(2), self.hosts.address(3)

        def while_ringing():
            # The caller waits for an answer, the callee rings: a stranger's
            # answers, hang-ups and offers are acknowledged and change nothing.
            self.assertEqual(self.stranger("signal", a_addr, "OK", "NON", "NOK", "NODEC"), 4)
            self.assertEqual(self.stranger("signal", b_addr, "RAC", "3003"), 2)
            self.assertTrue(self.a.session()["Dialling"])
            self.assertEqual(self.b.text("Label7", FORM), "Zoe Martin ?")
            self.assertEqual(self.b.text("Edit1", FORM), CALLER)

        self.ring_and_answer(during_ring=while_ringing)
        for peer in (a_addr, b_addr):
            self.assertEqual(self.stranger("signal", peer, "RAC", "OK", "NOK"), 3)
        self.assert_still_in_call()
        talkers = [self.stranger("voice", peer, gsm, "30", background=True)
                   for peer in (a_addr, b_addr)]
        flood = self.stranger("flood", b_addr, "1000", "3003", background=True)
        # The client keeps answering its automation endpoint meanwhile.
        slowest = 0.0
        while flood.poll() is None:
            started = time.monotonic()
            self.b.sock.settimeout(1.0)
            self.b.session()
            slowest = max(slowest, time.monotonic() - started)
        self.b.sock.settimeout(10)
        out, err = flood.communicate()
        self.assertEqual(flood.returncode, 0, err)
        print(f"flood: {out.strip()} offers acknowledged; slowest automation answer {slowest:.3f} s")
        for t in talkers:
            t.wait(timeout=60)
        self.assert_still_in_call()
        self.assertEqual(self.b.text("Edit1", FORM), CALLER)
        # A few more seconds of the peers' own speech.
        heard = self.b.session()["ReceivedPackets"]
        self.assertTrue(wait_until(lambda: self.b.session()["ReceivedPackets"] >= heard + 75, 30))

        self.a.call(op="click", window=FORM, name="Label38")
        for c in (self.a, self.b):
            self.wait_text(c, "Label38", "APPELER LE :")
        # Datagrams still in flight at the hang-up are counted on arrival.
        def counts_agree():
            sa, sb = self.a.session(), self.b.session()
            return (sb["ReceivedPackets"], sa["ReceivedPackets"]) == (sa["SentPackets"],
                                                                      sb["SentPackets"])
        wait_until(counts_agree, 10)
        sa, sb = self.a.session(), self.b.session()
        self.assertEqual(sb["ReceivedPackets"], sa["SentPackets"])
        self.assertEqual(sb["ReceivedBytes"], sa["SentBytes"])
        self.assertEqual(sa["ReceivedPackets"], sb["SentPackets"])
        self.assertEqual(sa["ReceivedBytes"], sb["SentBytes"])
        self.assertEqual(self.results(self.a), [("Appel accepté", True)])
        self.assertEqual(self.results(self.b), [("Appel accepté", False)])
        for c in (self.a, self.b):
            c.call(op="quit")
            self.assertEqual(c.wait_exit(), 0)
        stranger_speech = read_wav(files["x"][0])
        for speaker, listener in (("a", "b"), ("b", "a")):
            played = read_wav(files[listener][1])
            score, chunks = voice_score(played, read_wav(files[speaker][0]))
            injected, _ = voice_score(played, stranger_speech)
            print(f"{speaker} -> {listener}: correlation {score:.3f} over {chunks} half-seconds;"
                  f" with the stranger's speech {injected:.3f}")
            self.assertGreaterEqual(score, 0.8)
            self.assertLess(injected, score - 0.2)

    def test_hang_up_from_the_callee_then_sigterm_during_a_call(self):
        self.start()
        self.ring_and_answer()
        self.b.call(op="click", window=FORM, name="Label38")
        for c in (self.a, self.b):
            self.wait_text(c, "Label38", "APPELER LE :")
        self.assertEqual(self.results(self.a), [("Appel accepté", True)])
        self.assertEqual(self.results(self.b), [("Appel accepté", False)])

        self.ring_and_answer()
        self.b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.b.wait_exit(timeout=10), 0)
        self.wait_text(self.a, "Label38", "APPELER LE :")
        self.assertFalse(self.a.session()["InConversation"])
        self.assertEqual(self.srv.recorded_addresses(),
                         {CALLER: self.hosts.address(2), CALLEE: "-"})
        self.assertEqual(self.results(self.a), [("Appel accepté", True)] * 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
