"""The home-router topology checks itself: a port-keeping router shows one
public port towards two servers, a router with random ports a new one per
server, and neither lets in what its hosts did not ask for. Then what the
call tests rely on: the paths between hosts, and a relay server that grants
an allocation only for credentials made with its secret."""
import base64
import hashlib
import hmac
import json
import os
import stat
import subprocess
import sys
import time
import unittest

from nat_topology import PORT_KEEPING, RANDOM_PORTS, topology_or_skip

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nat_probe.py")


class NatTopologyTest(unittest.TestCase):
    def setUp(self):
        self.net = topology_or_skip(self, check=False)

    def test_routers_behave_as_their_kind(self):
        found = self.net.self_check()
        print({home: f["ports"] for home, f in found.items()})
        self.assertEqual(set(found), {"A", "B", "C"})
        for home, kind in (("A", PORT_KEEPING), ("B", RANDOM_PORTS), ("C", PORT_KEEPING)):
            with self.subTest(home=home):
                self.assertEqual(self.net.routers[home].kind, kind)
                self.assertEqual(found[home]["ip"], self.net.public_address(f"{home.lower()}1"))
                ports = found[home]["ports"]
                self.assertEqual(len(set(ports)), 1 if kind == PORT_KEEPING else 2, ports)

    def seen_by(self, server, client, port=7100):
        """The "ip:port" a reflector on server sees from client."""
        address = self.net.address(server)
        pipes = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        reflector = self.net.popen(server, [sys.executable, PROBE, "reflect", address, str(port)],
                                   **pipes)
        self.assertEqual(reflector.stdout.readline().strip(), "ready")
        probe = self.net.popen(client, [sys.executable, PROBE, "probe", "0",
                                        f"{address}:{port}"], **pipes)
        seen = json.loads(probe.stdout.readline() or "{}")
        for p in (probe, reflector):
            p.stdin.close()
            p.wait(timeout=10)
        return seen.get(f"{address}:{port}", "")

    def test_paths_between_hosts(self):
        net = self.net
        for server, client, expected in (
                ("p1", "a1", net.routers["A"].wan),
                ("p1", "b1", net.routers["B"].wan),
                ("dir", "c1", net.routers["C"].wan),
                ("a2", "a1", net.address("a1")),  # one home: no router between
                ("dir", "p1", net.address("p1"))):
            with self.subTest(server=server, client=client):
                self.assertEqual(self.seen_by(server, client).split(":")[0], expected)

    def allocate(self, host, uri, user, password):
        _, address, port = uri.split(":")
        return self.net.run(host, [sys.executable, PROBE, "allocate", address, port, user,
                                   password])

    def test_relay_server_with_a_random_secret(self):
        uri, secret_file = self.net.start_turn("dir")
        self.assertEqual(uri, f"turn:{self.net.address('dir')}:3478")
        self.assertEqual(stat.S_IMODE(os.stat(secret_file).st_mode), 0o600)
        secret = open(secret_file).read().strip()
        self.assertRegex(secret, r"^[0-9a-f]{48}$")
        user = f"{int(time.time()) + 3600}:1001"

        def password(key):
            return base64.b64encode(hmac.new(key.encode(), user.encode(), hashlib.sha1).digest())

        # From behind a router, through the relay; a wrong secret is refused.
        granted = self.allocate("b1", uri, user, password(secret).decode())
        self.assertEqual(granted.returncode, 0, granted.stdout + granted.stderr)
        self.assertTrue(granted.stdout.startswith(self.net.address("dir") + ":"), granted.stdout)
        refused = self.allocate("b1", uri, user, password(secret + "x").decode())
        self.assertEqual((refused.returncode, refused.stdout.strip()), (1, "401"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
