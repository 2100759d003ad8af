"""Calls between two real clients on two loopback addresses, with a real
directory server: every outcome, what each side shows, the call logs, and
the presence the directory keeps afterwards."""
import os
import re
import signal
import subprocess
import time
import unittest

from brivox_harness import (BrivoxTestCase, address_pair, directory_get, read_call_log,
                            scramble, wait_until, write_store)

CALLER, CALLEE = 1001, 2002


class CallsTest(BrivoxTestCase):
    def start_pair(self, callee_logged_on=True, ring_delay=15, subscribers=()):
        self.srv = self.server(subscribers=[(CALLER, "pa", "Martin", "Zoe", "ACME"),
                                            (CALLEE, "pb", "Durand", "Luc", "ACME"), *subscribers])
        a_addr, b_addr = address_pair()
        self.a_addr, self.b_addr = a_addr, b_addr
        self.a = self.client("caller", directory=self.srv.address, address=a_addr)
        write_store(self.a.config, [("NTI", str(CALLER)), ("MDP", scramble(b"pa"))])
        self.a.start()
        self.assertTrue(wait_until(lambda: self.a.text("Label63", "FormPrincipale") == str(CALLER)))
        self.b = None
        if callee_logged_on:
            self.b = self.client("callee", directory=self.srv.address, address=b_addr)
            write_store(self.b.config, [("NTI", str(CALLEE)), ("MDP", scramble(b"pb")),
                                        ("SONNERIE", 1), ("FICSONNERIE", ""), ("PCSPEAKER", 1),
                                        ("DELAISONNERIE", ring_delay)])
            self.b.start()
            self.assertTrue(wait_until(lambda: self.b.text("Label63", "FormPrincipale") == str(CALLEE)))

    def dial(self, nti):
        self.a.call(op="set", window="FormPrincipale", name="Edit1", text=str(nti))
        self.a.call(op="click", window="FormPrincipale", name="Label38")

    def wait_text(self, client, name, text, timeout=15):
        ok = wait_until(lambda: client.text(name, "FormPrincipale") == text, timeout)
        self.assertTrue(ok, f"{name} shows {client.text(name, 'FormPrincipale')!r}, not {text!r}")

    def wait_ringing(self):
        self.wait_text(self.b, "Label8", "Acceptez-vous l'appel de")
        self.assertEqual(self.b.text("Label7", "FormPrincipale"), "Zoe Martin ?")
        self.assertTrue(self.b.get("Label18", "FormPrincipale")["visible"])

    def presence(self, *ntis):
        query = "&".join(f"{i + 1}={n}" for i, n in enumerate(ntis))
        body = directory_get(self.srv, f"/telephone/test_nti.asp?NBNTI={len(ntis)}&{query}")
        return re.findall(r"\d+=(\w+)<br>", body)

    def assert_idle_and_present(self):
        for c in (self.a, self.b):
            if c:
                self.wait_text(c, "Label38", "APPELER LE :")
                self.assertFalse(c.session()["InConversation"])
        self.assertTrue(wait_until(lambda: self.presence(CALLER, CALLEE) == ["Oui", "Oui"]),
                        self.presence(CALLER, CALLEE))

    def results(self, client):
        return [(e["result"], e["outgoing"]) for e in read_call_log(client.data)]

    def answered_call(self):
        self.start_pair()
        self.dial(CALLEE)
        self.wait_ringing()
        self.b.call(op="click", window="FormPrincipale", name="Label18")
        for c in (self.a, self.b):
            self.wait_text(c, "Label38", "RACCROCHER")
            self.wait_text(c, "Label8", "Communication avec")
        self.assertEqual(self.a.text("Label7", "FormPrincipale"), "Luc Durand")
        self.assertEqual(self.b.text("Label7", "FormPrincipale"), "Zoe Martin")
        self.assertEqual(self.presence(CALLER, CALLEE), ["EnCom", "EnCom"])

    def test_answered_call_hung_up_by_the_caller(self):
        self.answered_call()
        self.a.call(op="click", window="FormPrincipale", name="Label38")
        self.assert_idle_and_present()
        self.assertEqual(self.results(self.a), [("Appel accepté", True)])
        self.assertEqual(self.results(self.b), [("Appel accepté", False)])

    def test_answered_call_hung_up_by_the_callee(self):
        self.answered_call()
        self.b.call(op="click", window="FormPrincipale", name="Label38")
        self.assert_idle_and_present()
        self.assertEqual(self.results(self.a), [("Appel accepté", True)])
        self.assertEqual(self.results(self.b), [("Appel accepté", False)])
        self.assertEqual(read_call_log(self.b.data)[0]["interlocutor"], "Zoe Martin")

    def test_call_back_from_the_call_log(self):
        # Each side's entry names the other's NTI; the callee's "Rappeler"
        # closes its log and calls the caller, who refuses.
        self.answered_call()
        self.b.call(op="click", window="FormPrincipale", name="Label38")
        self.assert_idle_and_present()
        self.assertEqual([e["nti"] for e in read_call_log(self.a.data)], [CALLEE])
        self.assertEqual([e["nti"] for e in read_call_log(self.b.data)], [CALLER])
        self.b.call(op="click", window="FormPrincipale", name="Image5")
        self.assertTrue(wait_until(lambda: "FormHistorique" in self.b.visible_windows()))
        self.assertFalse(self.b.get("Rappeler", "FormHistorique")["enabled"])
        self.b.call(op="select", window="FormHistorique", name="ListView1", rows=[0])
        self.assertTrue(self.b.get("Rappeler", "FormHistorique")["enabled"])
        self.b.call(op="click", window="FormHistorique", name="Rappeler")
        self.assertTrue(wait_until(lambda: "FormHistorique" not in self.b.visible_windows()))
        self.assertEqual(self.b.text("Edit1", "FormPrincipale"), str(CALLER))
        self.wait_text(self.a, "Label8", "Acceptez-vous l'appel de")
        self.assertEqual(self.a.text("Label7", "FormPrincipale"), "Luc Durand ?")
        self.a.call(op="click", window="FormPrincipale", name="Label19")
        self.assertTrue(wait_until(lambda: len(read_call_log(self.b.data)) == 2))
        self.assertEqual([(e["result"], e["outgoing"], e["nti"]) for e in read_call_log(self.b.data)],
                         [("Appel accepté", False, CALLER), ("Appel refusé", True, CALLER)])

    def test_quitting_during_a_conversation_hangs_up_and_logs_off(self):
        self.answered_call()
        self.a.call(op="quit")
        self.assertEqual(self.a.wait_exit(), 0)
        self.wait_text(self.b, "Label38", "APPELER LE :")
        self.assertEqual(self.results(self.a), [])  # the closer logs nothing
        self.assertEqual(self.results(self.b), [("Appel accepté", False)])
        self.assertTrue(wait_until(lambda: self.presence(CALLER, CALLEE) == ["No", "Oui"]),
                        self.presence(CALLER, CALLEE))

    def restart_callee(self):
        self.b = self.client("callee", directory=self.srv.address, address=self.b_addr)
        self.b.start()
        self.assertTrue(wait_until(lambda: self.b.text("Label63", "FormPrincipale") == str(CALLEE)))

    def test_signals_end_like_quitting(self):
        self.answered_call()
        for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                if sig != signal.SIGINT:
                    self.restart_callee()
                    self.dial(CALLEE)
                    self.wait_ringing()
                    self.b.call(op="click", window="FormPrincipale", name="Label18")
                    self.wait_text(self.a, "Label38", "RACCROCHER")
                self.b.proc.send_signal(sig)
                self.assertEqual(self.b.wait_exit(), 0)
                self.wait_text(self.a, "Label38", "APPELER LE :")
                self.assertTrue(wait_until(lambda: self.presence(CALLER, CALLEE) == ["Oui", "No"]),
                                self.presence(CALLER, CALLEE))
        self.assertEqual(self.results(self.a), [("Appel accepté", True)] * 3)

    def test_signal_with_a_silent_peer(self):
        # The peer takes the hang-up but never acknowledges it: a second
        # signal ends the program at once; one signal alone still logs off.
        self.answered_call()
        stop = lambda: os.kill(self.a.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: self.a.proc.poll() is None and os.kill(self.a.proc.pid,
                                                                       signal.SIGCONT))
        stop()
        self.b.proc.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: "FormPrincipale" not in self.b.visible_windows()))
        # The hang-up is on its way (the stopped caller's kernel took the
        # connection) before the second signal cuts the wait for its answer.
        self.assertTrue(wait_until(self.hang_up_in_flight))
        self.b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.b.wait_exit(), 128 + signal.SIGTERM)

        os.kill(self.a.proc.pid, signal.SIGCONT)
        # The caller takes the hang-up that waited while it was stopped.
        self.wait_text(self.a, "Label38", "APPELER LE :")
        self.restart_callee()
        self.dial(CALLEE)
        self.wait_ringing()
        self.b.call(op="click", window="FormPrincipale", name="Label18")
        self.wait_text(self.b, "Label38", "RACCROCHER")
        stop()
        started = time.monotonic()
        self.b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.b.wait_exit(), 0)
        print(f"closed in {time.monotonic() - started:.2f} s with a silent peer")
        self.assertTrue(wait_until(lambda: self.presence(CALLEE) == ["No"]))

    def hang_up_in_flight(self):
        out = subprocess.run(["ss", "-Htn", "state", "established", "src", self.b_addr,
                              "dst", f"{self.a_addr}:6711"], capture_output=True, text=True)
        return bool(out.stdout.strip())

    def test_refused_call(self):
        self.start_pair()
        self.dial(CALLEE)
        self.wait_ringing()
        self.b.call(op="click", window="FormPrincipale", name="Label19")
        self.wait_text(self.a, "Label8", "Votre interlocuteur a refusé l'appel")
        self.assert_idle_and_present()
        self.assertEqual(self.results(self.a), [("Appel refusé", True)])
        self.assertEqual(self.results(self.b), [("Appel refusé", False)])

    def test_unanswered_call(self):
        self.start_pair(ring_delay=10)
        self.dial(CALLEE)
        self.wait_ringing()
        self.wait_text(self.a, "Label8", "Votre interlocuteur n'a pas décroché", timeout=20)
        self.assertTrue(self.b.session()["MissedCall"])
        self.assert_idle_and_present()
        self.assertEqual(self.results(self.a), [("Pas de décrochage", True)])
        self.assertEqual(self.results(self.b), [("Pas de décrochage", False)])

    def test_callee_not_connected(self):
        self.start_pair(callee_logged_on=False)
        self.dial(CALLEE)
        self.wait_text(self.a, "Label8", "Utilisateur non connecté")
        self.assertEqual(self.a.text("Label7", "FormPrincipale"), "Envoyer un R-Uzer ?")
        self.assertTrue(self.a.get("Label18", "FormPrincipale")["visible"])
        self.assertEqual(self.results(self.a), [("Utilisateur non connecté", True)])
        self.assertEqual(self.presence(CALLER), ["Oui"])

    def test_callee_busy(self):
        self.start_pair(subscribers=[(3003, "pc", "Petit", "Lea", "ACME")])
        # The callee is on another call: its own look-up of a third subscriber marks it.
        directory_get(self.srv, "/telephone/demarrage.asp?NTI=3003&pass=pc&IP=127.0.0.9&VER=1.3.0")
        directory_get(self.srv, f"/telephone/get_info_nti_c.asp?NTI={CALLEE}&pass=pb&NTI2=3003")
        self.dial(CALLEE)
        self.wait_text(self.a, "Label8", "Utilisateur déjà en communication")
        self.assertEqual(self.results(self.a), [("Utilisateur déjà en communicat", True)])
        self.assertEqual(self.results(self.b), [])
        directory_get(self.srv, f"/telephone/f_appel.asp?NTI={CALLEE}&Pass=pb")
        self.assert_idle_and_present()

    def test_unknown_nti(self):
        self.start_pair()
        self.dial(4242)
        self.wait_text(self.a, "Label8", "NTI inexistant")
        self.assert_idle_and_present()
        self.assertEqual(self.results(self.a), [])
        self.assertEqual(self.results(self.b), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
