"""On the original route a client behind a home router cannot be reached:
it reports its private address. Calling out, its offer reaches a public
client from the router's address, which is not the one the directory gives,
so nothing rings there and the caller's wait for an answer runs out; called
from the public side, the offer cannot be delivered at all. Either way each
side ends with the texts it always showed, after the usual waits, and both
are idle again."""
import unittest

from brivox_harness import (BrivoxTestCase, directory_get, follow_stderr, read_call_log,
                            scramble, wait_until, write_store)
from nat_topology import PORT_KEEPING, RANDOM_PORTS, topology_or_skip
from test_faults import boxes

FORM = "FormPrincipale"
SUBSCRIBERS = {"a1": ("1001", "pa", "Martin", "Zoe"), "p1": ("2002", "pb", "Durand", "Luc"),
               "b1": ("3003", "pc", "Petit", "Ana")}
PEER_PROBLEM = ("La communication n'a pas pu être établie suite\rà un problème technique de "
                "votre interlocuteur.\r\rSouhaitez-vous lui envoyer un R-Uzer ?")
ANSWER_WAIT = 60  # the caller's wait for an answer, in seconds


class UnreachableTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.net = topology_or_skip(self, public=("dir", "p1"),
                                    homes={"A": (PORT_KEEPING, 1), "B": (RANDOM_PORTS, 1)})
        net = self.net
        self.srv = self.server(subscribers=[(nti, pw, last, first, "ACME")
                                            for nti, pw, last, first in SUBSCRIBERS.values()],
                               host=net.address("dir"), prefix=net.prefix("dir"))
        self.clients, self.logs = {}, {}
        for host, (nti, pw, _, _) in SUBSCRIBERS.items():
            c = self.client(host, directory=self.srv.address, netns=net.ns(host))
            write_store(c.config, [("NTI", nti), ("MDP", scramble(pw.encode())),
                                   ("DELAISONNERIE", 30)])
            c.start()
            self.clients[host] = c
            self.logs[host] = follow_stderr(c)
        for host, c in self.clients.items():
            self.assertTrue(wait_until(lambda: c.text("Label63", FORM) == SUBSCRIBERS[host][0],
                                       20))
        # Each reported its own address, the private one behind a router.
        self.assertEqual(self.srv.recorded_addresses(),
                         {nti: net.address(h) for h, (nti, *_) in SUBSCRIBERS.items()})

    def dial(self, caller, callee):
        c = self.clients[caller]
        c.call(op="set", window=FORM, name="Edit1", text=SUBSCRIBERS[callee][0])
        c.call(op="click", window=FORM, name="Label38")

    def assert_idle(self, *hosts):
        for h in hosts:
            c = self.clients[h]
            self.assertTrue(wait_until(lambda: c.text("Label38", FORM) == "APPELER LE :"), h)
            self.assertFalse(c.session()["InConversation"], h)
            self.assertFalse(c.session()["Dialling"], h)
            self.assertFalse(c.get("Label18", FORM)["visible"], h)
            self.assertFalse(boxes(c), h)
        ntis = [SUBSCRIBERS[h][0] for h in hosts]
        query = "&".join(f"{i + 1}={n}" for i, n in enumerate(ntis))
        presence = lambda: directory_get(  # noqa: E731
            self.srv, f"/telephone/test_nti.asp?NBNTI={len(ntis)}&{query}",
            prefix=self.net.prefix("dir")).count("=Oui<br>")
        self.assertTrue(wait_until(lambda: presence() == len(ntis)), "presence")

    def results(self, host):
        return [(e["result"], e["outgoing"]) for e in read_call_log(self.clients[host].data)]

    def test_home_to_public_waits_out_the_answer(self):
        caller, callee = self.clients["a1"], self.clients["p1"]
        self.dial("a1", "p1")
        # The offer arrives from the router, not from where the directory says
        # the caller is: the public client ignores it.
        warning = (f"offer of 1001 from {self.net.public_address('a1')} ignored: the directory "
                   f"gives {self.net.address('a1')}")
        self.assertTrue(wait_until(lambda: any(warning in l for l in self.logs["p1"]), 20))
        self.assertTrue(caller.session()["Dialling"])
        self.assertEqual(caller.text("Label8", FORM), "Numérotation en cours")
        self.assertNotEqual(callee.text("Label8", FORM), "Acceptez-vous l'appel de")
        self.assertTrue(wait_until(
            lambda: caller.text("Label8", FORM) == "Votre interlocuteur n'a pas décroché",
            ANSWER_WAIT + 30))
        self.assert_idle("a1", "p1")
        self.assertEqual(self.results("a1"), [("Pas de décrochage", True)])
        self.assertEqual(self.results("p1"), [])

    def test_public_to_home_cannot_deliver_the_offer(self):
        caller = self.clients["p1"]
        for callee in ("a1", "b1"):
            with self.subTest(callee=callee):
                self.dial("p1", callee)
                box = wait_until(lambda: boxes(caller), 30)
                self.assertTrue(box, "no box")
                self.assertEqual(box[0]["text"], PEER_PROBLEM)
                self.assertTrue(caller.call(op="press", text="Non")["ok"])
                self.assert_idle("p1", callee)
                self.assertFalse(any("offer" in l for l in self.logs[callee]))
                self.assertEqual(self.results(callee), [])
        self.assertEqual(self.results("p1"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
