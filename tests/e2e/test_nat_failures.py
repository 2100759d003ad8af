"""Calls on the new route between two homes when something fails: the
directory restarts under idle clients, the path between the homes dies
during a conversation, the caller gives up while the callee rings. One
topology for the class; each test its own directory and clients."""
import os
import re
import unittest

from brivox_harness import (BrivoxTestCase, directory_get, follow_stderr, read_call_log,
                            wait_until)
from nat_calls import (FORM, answer, hang_up, place, start_client, start_directory, wait_idle,
                       wait_ready)
from nat_topology import PORT_KEEPING, topology_or_skip

HOSTS = {"a1": "2002", "c1": "4004", "p1": "1001"}
CALLER, CALLEE = "a1", "c1"
PATH_LOST = "Liaison chiffrée interrompue"


class NatFailuresTest(BrivoxTestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = topology_or_skip(cls, public=("dir", "p1"),
                                   homes={"A": (PORT_KEEPING, 1), "C": (PORT_KEEPING, 1)})
        cls.relay = cls.net.start_turn("dir")

    def setUp(self):
        super().setUp()
        os.chmod(self.work, 0o755)

    def start(self, hosts=(CALLER, CALLEE), env=None):
        self.srv = start_directory(self, self.net, HOSTS.values(), relay=self.relay)
        self.clients = {h: start_client(self, self.net, self.srv, h, HOSTS[h], env=env)
                        for h in hosts}
        wait_ready(self, {HOSTS[h]: c for h, c in self.clients.items()})
        return [self.clients[h] for h in hosts]

    def results(self, host):
        return [(e["result"], e["outgoing"], e["nti"])
                for e in read_call_log(self.clients[host].data)]

    def presence(self, *hosts):
        query = "&".join(f"{i + 1}={HOSTS[h]}" for i, h in enumerate(hosts))
        body = directory_get(self.srv, f"/telephone/test_nti.asp?NBNTI={len(hosts)}&{query}",
                             prefix=self.net.prefix("dir"))
        return re.findall(r"\d+=(\w+)<br>", body)

    def talk(self, caller, callee):
        """A call answered, voice arriving on both sides."""
        place(self, caller, callee, HOSTS[CALLEE])
        answer(self, caller, callee)
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: c.session()["ReceivedPackets"] >= 25, 30),
                            "no voice")

    def test_directory_restart_under_idle_clients(self):
        caller, callee = self.start(env={"QT_LOGGING_RULES": "brivox.core.info=true"})
        logs = [follow_stderr(c) for c in (caller, callee)]
        self.srv.stop()
        # The held poll broke and a retry found nobody: each client backs off.
        for log in logs:
            self.assertTrue(wait_until(
                lambda: sum("rendezvous: poll failed" in line for line in log) >= 2, 30), log)
        # The same address and database, where the clients' sessions are.
        self.srv.listen_port = self.srv.port
        os.remove(self.srv.portfile)
        self.srv.start()
        for c in (caller, callee):
            self.assertTrue(c.session()["RendezvousReady"])
        sas = place(self, caller, callee, HOSTS[CALLEE])
        answer(self, caller, callee)
        for c in (caller, callee):
            self.assertTrue(c.session()["CallSecure"])
            self.assertEqual(c.text("Securite", FORM), "Appel chiffré – code " + sas)
        hang_up(self, caller, callee)
        self.assertEqual(self.results(CALLER), [("Appel accepté", True, int(HOSTS[CALLEE]))])
        self.assertEqual(self.results(CALLEE), [("Appel accepté", False, int(HOSTS[CALLER]))])
        self.assertTrue(wait_until(lambda: self.presence(CALLER, CALLEE) == ["Oui", "Oui"]))

    def test_path_cut_during_a_conversation(self):
        caller, callee = self.start()
        # Who hangs up once the datagrams between the homes are dropped; the
        # calls after the first show that a lost path leaves nothing behind.
        cases = (("nobody", None), ("caller", caller), ("callee", callee))
        for n, (who, ender) in enumerate(cases, start=1):
            with self.subTest(hangs_up=who):
                self.talk(caller, callee)
                self.net.cut_datagrams("A")
                try:
                    self.assertTrue(wait_until(lambda: self.net.datagrams_cut("A") > 0))
                    if ender:
                        # The hang-up reaches the other side through the directory.
                        hang_up(self, ender, caller, callee)
                        for c in (caller, callee):
                            self.assertNotEqual(c.text("Label8", FORM), PATH_LOST)
                    else:
                        # Neither side keeps a dead call: each ends it and says so.
                        for c in (caller, callee):
                            self.assertTrue(wait_until(
                                lambda: c.text("Label8", FORM) == PATH_LOST, 60))
                        wait_idle(self, caller, callee)
                finally:
                    self.net.mend_datagrams("A")
                for c in (caller, callee):
                    self.assertEqual(c.text("Label38", FORM), "APPELER LE :")
                    self.assertEqual(c.text("Securite", FORM), "")
                self.assertEqual(self.results(CALLER),
                                 [("Appel accepté", True, int(HOSTS[CALLEE]))] * n)
                self.assertEqual(self.results(CALLEE),
                                 [("Appel accepté", False, int(HOSTS[CALLER]))] * n)
                self.assertTrue(wait_until(lambda: self.presence(CALLER, CALLEE) == ["Oui", "Oui"]),
                                self.presence(CALLER, CALLEE))

    def test_caller_gives_up_while_the_callee_rings(self):
        caller, callee, other = self.start((CALLER, CALLEE, "p1"))

        def another_call():
            place(self, caller, other, HOSTS["p1"])
            other.call(op="click", window=FORM, name="Label19")
            self.assertTrue(wait_until(lambda: not caller.session()["Dialling"], 30))

        def wrong_number():
            caller.call(op="set", window=FORM, name="Edit1", text="12ab")
            caller.call(op="click", window=FORM, name="Label38")

        cut = []

        def path_cut():
            # The caller's datagrams stop: to the callee it is gone as
            # surely as if its program had ended.
            self.net.cut_datagrams("A")
            cut.append("A")
            self.addCleanup(mend)
            self.assertTrue(wait_until(lambda: self.net.datagrams_cut("A") > 0))

        def mend():
            while cut:
                self.net.mend_datagrams(cut.pop())

        def window_closed():
            caller.call(op="quit")
            self.assertEqual(caller.wait_exit(), 0)

        # How the caller gives up, and how the directory sees it after (a
        # wrong number ends the attempt without an end-of-call report, as ever).
        cases = (("another call placed", another_call, "Oui"),
                 ("wrong number", wrong_number, None),
                 ("path cut", path_cut, "Oui"),
                 ("window closed", window_closed, "No"))
        for n, (how, give_up, caller_presence) in enumerate(cases, start=1):
            with self.subTest(how=how):
                place(self, caller, callee, HOSTS[CALLEE])
                give_up()
                # As when the ring delay runs out, though well before its 45 s:
                # a missed call, not answered (a path cut: once the silence
                # shows the path lost).
                self.assertTrue(wait_until(lambda: not callee.get("Label18", FORM)["visible"], 30),
                                "still rings")
                self.assertTrue(callee.session()["MissedCall"])
                self.assertEqual(callee.text("Label38", FORM), "APPELER LE :")
                s = callee.session()
                self.assertFalse(s["InConversation"] or s["Dialling"])
                self.assertEqual(s["CallRoute"], "")
                self.assertEqual(self.results(CALLEE),
                                 [("Pas de décrochage", False, int(HOSTS[CALLER]))] * n)
                # The caller's log never keeps an attempt it gave up.
                self.assertEqual(self.results(CALLER), [("Appel refusé", True, int(HOSTS["p1"]))])
                self.assertTrue(wait_until(lambda: self.presence(CALLEE) == ["Oui"]))
                if caller_presence:
                    self.assertTrue(wait_until(
                        lambda: self.presence(CALLER) == [caller_presence]),
                        self.presence(CALLER))
                mend()

if __name__ == "__main__":
    unittest.main(verbosity=2)
