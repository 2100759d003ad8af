"""Calls between capable clients across home routers: public hosts, two
port-keeping homes and one home behind a router with random ports, with the
directory and a relay server on the public side, every client finding its
own address. Each direction rings, shows the same code on both sides,
carries speech both ways and hangs up from one side or the other with both
call logs right. The route is asserted only where it is predictable: between
the random-port router and another router nothing but the relay can carry
the call."""
import os
import unittest

from brivox_harness import BrivoxTestCase, read_call_log, wait_until
from nat_calls import FORM, answer, hang_up, place, start_client, start_directory, wait_ready
from nat_topology import PORT_KEEPING, RANDOM_PORTS, topology_or_skip
from test_voice import make_speech, read_wav, voice_score

HOSTS = {"p1": "1001", "a1": "2002", "a2": "3003", "c1": "4004", "b1": "5005"}
# caller, callee, route asserted (None: either), who hangs up
DIRECTIONS = [
    ("p1", "a1", None, "caller"),       # public -> home
    ("a1", "p1", None, "callee"),       # home -> public
    ("p1", "b1", None, "caller"),       # public -> random-port home
    ("b1", "p1", None, "callee"),       # random-port home -> public
    ("a1", "a2", None, "caller"),       # same home
    ("a1", "c1", None, "callee"),       # home -> other home
    ("a1", "b1", "relay", "caller"),    # home -> random-port home
    ("b1", "a1", "relay", "callee"),    # random-port home -> home
]


class NatCallsTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.net = topology_or_skip(self, public=("dir", "p1"),
                                    homes={"A": (PORT_KEEPING, 2), "B": (RANDOM_PORTS, 1),
                                           "C": (PORT_KEEPING, 1)})
        os.chmod(self.work, 0o755)
        self.speech = os.path.join(self.work, "speech.wav")
        make_speech(self.speech, "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain.",
                    "fr")

    def start_all(self, relay_up=True):
        net = self.net
        srv = start_directory(self, net, HOSTS.values(),
                              relay=net.start_turn("dir") if relay_up else None)
        clients = {host: start_client(self, net, srv, host, nti,
                                      audio=[f"file:{self.speech},"
                                             f"{os.path.join(self.work, f'out_{host}.wav')}"])
                   for host, nti in HOSTS.items()}
        wait_ready(self, {HOSTS[host]: c for host, c in clients.items()})
        return clients

    def call(self, clients, caller_host, callee_host, route, hangs_up):
        caller, callee = clients[caller_host], clients[callee_host]
        sas = place(self, caller, callee, HOSTS[callee_host])
        routes = answer(self, caller, callee, route)
        for c in (caller, callee):
            self.assertEqual(c.text("Securite", FORM), "Appel chiffré – code " + sas)
            self.assertTrue(wait_until(lambda: c.session()["ReceivedBytes"] >= 4 * 1625, 30),
                            "no voice")
        hang_up(self, caller if hangs_up == "caller" else callee, caller, callee)
        return routes

    def test_every_direction(self):
        clients = self.start_all()
        calls = {h: 0 for h in HOSTS}
        measured = []
        for caller, callee, route, hangs_up in DIRECTIONS:
            with self.subTest(caller=caller, callee=callee):
                routes = self.call(clients, caller, callee, route, hangs_up)
                measured.append(f"{caller} -> {callee}: {'/'.join(sorted(routes))}")
                for host, outgoing, peer in ((caller, True, callee), (callee, False, caller)):
                    calls[host] += 1
                    log = read_call_log(clients[host].data)
                    self.assertEqual(len(log), calls[host], host)
                    self.assertEqual(log[-1]["result"], "Appel accepté", host)
                    self.assertEqual(log[-1]["outgoing"], outgoing, host)
                    self.assertEqual(log[-1]["nti"], int(HOSTS[peer]), host)
        print("\n".join(measured))
        for c in clients.values():
            c.call(op="quit")
            c.wait_exit()
        # Each played-out file holds its client's last call: between them,
        # both directions of several routes, the relayed one among them.
        source = read_wav(self.speech)
        for host in HOSTS:
            score, chunks = voice_score(read_wav(os.path.join(self.work, f"out_{host}.wav")),
                                        source)
            print(f"{host}: correlation {score:.3f} over {chunks} half-seconds")
            self.assertGreaterEqual(chunks, 4, host)
            self.assertGreaterEqual(score, 0.8, host)

    def test_relay_down(self):
        clients = self.start_all(relay_up=False)
        caller, callee = clients["a1"], clients["b1"]
        caller.call(op="set", window=FORM, name="Edit1", text=HOSTS["b1"])
        caller.call(op="click", window=FORM, name="Label38")
        self.assertTrue(wait_until(lambda: callee.get("Label18", FORM)["visible"], 30))
        # No path without the relay: both sides say so and are idle, never in clear.
        for c in (caller, callee):
            self.assertTrue(wait_until(
                lambda: c.text("Label8", FORM) == "Liaison chiffrée impossible", 40))
        for c in (caller, callee):
            s = c.session()
            self.assertFalse(s["InConversation"] or s["Dialling"])
            self.assertEqual(s["CallRoute"], "")
            self.assertFalse(c.get("Label18", FORM)["visible"])
            self.assertEqual(c.text("Label38", FORM), "APPELER LE :")
        # Where a path needs no relay, calls go on.
        self.call(clients, "p1", "a1", None, "caller")


if __name__ == "__main__":
    unittest.main(verbosity=2)
