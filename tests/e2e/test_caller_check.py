"""An offer is taken only from the address the directory gives for the NTI it
names. Three hosts in network namespaces: the directory on host 1, which also
plays a third party, the caller on host 2 and the callee on host 3, both
started without --address. The caller's host has a second address that its
routes prefer towards the callee, as a host with a VPN or a second interface
does: its offer must still leave from the address it logged on with."""
import subprocess
import sys
import unittest

from brivox_harness import (BrivoxTestCase, directory_get, follow_stderr, scramble, wait_until,
                            write_store)
from netns_hosts import hosts_or_skip
from test_hosts import STRANGER

CALLER, CALLEE = "1001", "2002"
FORM = "FormPrincipale"
SECOND = "198.18.0.12"


class CallerCheckTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.hosts = hosts_or_skip(self, 3, routed=(2,))

    def start(self):
        h = self.hosts
        self.srv = self.server(subscribers=[(CALLER, "pa", "Martin", "Zoe", "ACME"),
                                            (CALLEE, "pb", "Durand", "Luc", "ACME")],
                               host=h.address(1), prefix=h.prefix(1))
        self.a = self.client("a", directory=self.srv.address, netns=h.ns(2))
        self.b = self.client("b", directory=self.srv.address, netns=h.ns(3))
        write_store(self.a.config, [("NTI", CALLER), ("MDP", scramble(b"pa"))])
        write_store(self.b.config, [("NTI", CALLEE), ("MDP", scramble(b"pb")),
                                    ("DELAISONNERIE", 60)])
        for c, nti in ((self.a, CALLER), (self.b, CALLEE)):
            c.start()
            self.assertTrue(wait_until(lambda: c.text("Label63", FORM) == nti, 20))
        self.b_log = follow_stderr(self.b)
        self.assertEqual(self.srv.recorded_addresses(),
                         {CALLER: h.address(2), CALLEE: h.address(3)})

    def presence(self):
        body = directory_get(self.srv, f"/telephone/test_nti.asp?NBNTI=1&1={CALLEE}",
                             prefix=self.hosts.prefix(1))
        return body.split("1=", 1)[1].split("<br>", 1)[0]

    def test_third_hosts_offer_does_not_ring_the_subscribers_does(self):
        h = self.hosts
        ns2 = h.ns(2)
        subprocess.run(["ip", "-n", ns2, "addr", "add", f"{SECOND}/24", "dev", "eth0"], check=True)
        subprocess.run(["ip", "-n", ns2, "route", "add", f"{h.address(3)}/32", "dev", "eth0",
                        "src", SECOND], check=True)
        self.assertIn(f"src {SECOND}", h.run(2, "ip", "route", "get", h.address(3)).stdout)
        self.start()
        field = self.b.text("Edit1", FORM)

        # Host 1 offers under the caller's NTI: acknowledged, then ignored.
        r = subprocess.run([*h.prefix(1), sys.executable, STRANGER, "signal", h.address(3),
                            CALLER], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "1"), r.stderr)
        warning = (f"offer of {CALLER} from {h.address(1)} ignored: the directory gives "
                   f"{h.address(2)}")
        self.assertTrue(wait_until(lambda: any(warning in line for line in self.b_log), 20),
                        self.b_log)
        self.assertNotEqual(self.b.text("Label8", FORM), "Acceptez-vous l'appel de")
        self.assertEqual(self.b.text("Label38", FORM), "APPELER LE :")
        self.assertEqual(self.b.text("Edit1", FORM), field)
        self.assertFalse(self.b.get("Label18", FORM)["visible"])
        # Its look-up counted a call; the end was reported.
        self.assertTrue(wait_until(lambda: self.presence() == "Oui"), self.presence())

        # The subscriber's own offer, from the address it logged on with, rings.
        self.a.call(op="set", window=FORM, name="Edit1", text=CALLEE)
        self.a.call(op="click", window=FORM, name="Label38")
        self.assertTrue(wait_until(
            lambda: self.b.text("Label8", FORM) == "Acceptez-vous l'appel de", 20))
        self.assertEqual(self.b.text("Label7", FORM), "Zoe Martin ?")
        self.b.call(op="click", window=FORM, name="Label18")
        for c in (self.a, self.b):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"], 20))
        self.a.call(op="click", window=FORM, name="Label38")
        for c in (self.a, self.b):
            self.assertTrue(wait_until(lambda: c.text("Label38", FORM) == "APPELER LE :", 20))


if __name__ == "__main__":
    unittest.main(verbosity=2)
