"""The address book in the real client against the real directory server: the
statuses shown when it opens, adding a contact with "Infos", and the record
file it writes."""
import os
import struct
import unittest
import urllib.request

from brivox_harness import BrivoxTestCase, address_pair, scramble, wait_until, write_store


def record(nti, last="", first="", company=""):
    out = struct.pack("<i", nti)
    for text in (last, first, company):
        data = text.encode("cp1252")[:30]
        out += bytes([len(data)]) + data + b"\0" * (30 - len(data))
    return out + b"\0" * 3


class AgendaTest(BrivoxTestCase):
    def test_open_shows_statuses_then_add_with_infos_writes_the_record(self):
        server = self.server(subscribers=[(1001, "secret", "Moi", "Meme", "Brivox"),
                                          (2002, "pw2", "Durand", "Léa", "Atelier"),
                                          (3003, "pw3", "Petit", "Paul", "Ailleurs")])
        # 2002 is on line, 3003 is registered but away, 4004 does not exist.
        with urllib.request.urlopen(f"http://{server.address}/telephone/demarrage.asp?"
                                    "NTI=2002&pass=pw2&IP=127.0.0.9&VER=1.3.0", timeout=10) as r:
            self.assertEqual(r.status, 200)
        c = self.client(directory=server.address)
        write_store(c.config, [("NTI", "1001"), ("MDP", scramble(b"secret"))])
        original = record(3003, "Petit") + record(2002, "Durand", "Léa") + record(4004, "X")
        with open(os.path.join(c.data, "agenda.dat"), "wb") as f:
            f.write(original + b"partial")
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001"))

        c.call(op="click", window="FormPrincipale", name="Label10")
        self.assertTrue(c.wait_window("FormAgenda"))
        expected = [["2002", "Connecté", "Durand", "Léa", ""],
                    ["3003", "Non connecté", "Petit", "", ""],
                    ["4004", "Inexistant", "X", "", ""]]
        self.assertTrue(wait_until(lambda: c.get("ListView1", "FormAgenda")["rows"] == expected),
                        c.get("ListView1", "FormAgenda")["rows"])
        self.assertTrue(wait_until(lambda: not c.session()["LoadingAddressBook"]))
        self.assertFalse(c.get("Modifier", "FormAgenda")["enabled"])

        c.call(op="click", window="FormAgenda", name="Ajouter")
        self.assertTrue(c.wait_window("FormNewNti"))
        self.assertFalse(c.get("Edit2", "FormNewNti")["enabled"])
        c.call(op="set", window="FormNewNti", name="Edit1", text="1001")
        c.call(op="press", text="Infos")
        self.assertTrue(wait_until(lambda: c.text("Edit2", "FormNewNti") == "Moi"))
        self.assertEqual(c.text("Edit4", "FormNewNti"), "Brivox")
        c.call(op="press", text="Ajouter")
        self.assertTrue(wait_until(lambda: "FormNewNti" not in c.visible_windows()))
        self.assertTrue(wait_until(
            lambda: c.get("ListView1", "FormAgenda")["rows"][0] == ["1001", "Connecté", "Moi",
                                                                    "Meme", "Brivox"]))
        with open(os.path.join(c.data, "agenda.dat"), "rb") as f:
            self.assertEqual(f.read(), original + record(1001, "Moi", "Meme", "Brivox"))

        c.call(op="click", window="FormAgenda", name="Fermer")
        self.assertTrue(wait_until(lambda: "FormAgenda" not in c.visible_windows()))

    def test_calling_a_contact_rings_the_callee(self):
        server = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                          (2002, "pb", "Durand", "Luc", "ACME")])
        addr_a, addr_b = address_pair()
        a = self.client("a", directory=server.address, address=addr_a)
        b = self.client("b", directory=server.address, address=addr_b)
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb"))])
        with open(os.path.join(a.data, "agenda.dat"), "wb") as f:
            f.write(record(2002, "Durand", "Luc"))
        a.start()
        b.start()
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti))
        a.call(op="click", window="FormPrincipale", name="Label10")
        self.assertTrue(wait_until(
            lambda: a.get("ListView1", "FormAgenda").get("rows", [[]])[0][1:2] == ["Connecté"]))
        a.call(op="select", window="FormAgenda", name="ListView1", rows=[0])
        a.call(op="click", window="FormAgenda", name="ListView1")
        self.assertTrue(wait_until(lambda: a.get("Appeler", "FormAgenda")["enabled"]))
        a.call(op="click", window="FormAgenda", name="Appeler")
        self.assertTrue(wait_until(lambda: "FormAgenda" not in a.visible_windows()))
        self.assertTrue(wait_until(lambda: b.text("Label8", "FormPrincipale")
                                   == "Acceptez-vous l'appel de", 15))
        self.assertEqual(a.text("Edit1", "FormPrincipale"), "2002")
        self.assertEqual(b.text("Label7", "FormPrincipale"), "Zoe Martin ?")


if __name__ == "__main__":
    unittest.main()
