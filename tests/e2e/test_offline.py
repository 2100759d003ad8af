"""A client that starts while its directory is down: it goes on offline with
its address book and call log, refuses calls with a text of its own, and logs
on by itself once the directory answers."""
import os
import socket
import struct
import unittest

from brivox_harness import BrivoxTestCase, DirectoryServer, scramble, wait_until, write_store


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def contact(nti, last):
    out = struct.pack("<i", nti)
    for text in (last, "", ""):
        data = text.encode("cp1252")
        out += bytes([len(data)]) + data + b"\0" * (30 - len(data))
    return out + b"\0" * 3


class OfflineTest(BrivoxTestCase):
    def box(self, c):
        return wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])

    def test_offline_then_logs_on_when_the_directory_is_back(self):
        port = free_port()  # nothing listens there until the directory starts below
        c = self.client(directory=f"127.0.0.1:{port}")
        own = c.args[c.args.index("--address") + 1]
        write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
        with open(os.path.join(c.data, "agenda.dat"), "wb") as f:
            f.write(contact(3003, "Petit"))
        c.start(env={"BRIVOX_RETRY_MS": "500"})
        box = self.box(c)
        self.assertTrue(box)
        self.assertEqual(box[0]["text"], "Problème d'accès au site.\rVeuillez essayer à nouveau.")
        self.assertTrue(c.call(op="press", text="Continuer hors ligne")["ok"])
        self.assertTrue(wait_until(lambda: c.text("Label8", "FormPrincipale")
                                   == "Hors ligne : appels impossibles"))
        self.assertEqual(c.text("Label63", "FormPrincipale"), "Connexion impossible")
        self.assertNotIn("Identification", c.visible_windows())
        self.assertFalse(c.session()["LoginAccepted"])

        # The address book and the call log open and show what they hold.
        c.call(op="click", window="FormPrincipale", name="Label10")
        self.assertTrue(c.wait_window("FormAgenda"))
        self.assertTrue(wait_until(lambda: [r[0] for r in c.get("ListView1", "FormAgenda")["rows"]]
                                   == ["3003"]), c.get("ListView1", "FormAgenda"))
        self.assertEqual(c.get("ListView1", "FormAgenda")["rows"][0][2], "Petit")
        c.call(op="click", window="FormAgenda", name="Fermer")
        self.assertTrue(wait_until(lambda: "FormAgenda" not in c.visible_windows()))
        c.call(op="click", window="FormPrincipale", name="Image5")
        self.assertTrue(c.wait_window("FormHistorique"))
        self.assertEqual(c.get("ListView1", "FormHistorique")["rows"], [])
        c.call(op="click", window="FormHistorique", name="Fermer")
        self.assertTrue(wait_until(lambda: "FormHistorique" not in c.visible_windows()))

        # A call is refused on the spot, and nothing asks anything.
        c.call(op="set", window="FormPrincipale", name="Edit1", text="3003")
        c.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: c.text("Label8", "FormPrincipale")
                                   == "Appel impossible hors ligne"))
        self.assertFalse([w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])

        # The directory comes back: the client logs on by itself.
        server = DirectoryServer(self.work, port=port)
        server.add(2002, "pw")
        server.start()
        self._stoppers.append(server.stop)
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "2002", 20))
        self.assertTrue(c.session()["LoginAccepted"])
        self.assertEqual(server.recorded_addresses()["2002"], own)
        self.assertTrue(wait_until(lambda: c.text("Label8", "FormPrincipale")
                                   == "Pas de communication en cours", 15))
        self.assertNotIn("Identification", c.visible_windows())


if __name__ == "__main__":
    unittest.main(verbosity=2)
