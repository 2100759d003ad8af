"""The client as installed: run from the install prefix compiled into it.
A private mount namespace lays a fresh prefix (the program and its ring)
over the real one, so the machine's own stays as it is; needs root."""
import os
import re
import shutil
import stat
import struct
import unittest

from brivox_harness import (BUILD, CLIENT, RING, BrivoxTestCase, read_call_log, read_store,
                            scramble, wait_until, write_store)


def install_prefix():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def boxes(client):
    return [w for w in client.windows() if w["name"] == "MessageBox" and w["visible"]]


class InstalledTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.prefix = install_prefix()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private mount of the prefix")
        if self.prefix in ("/", "/usr") or not os.path.isdir(self.prefix):
            self.skipTest(f"laying a prefix over {self.prefix} would hide the system's programs")
        self.root = os.path.join(self.work, "prefix")
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "share", "brivox"))
        shutil.copy(CLIENT, os.path.join(self.root, "bin", "brivox"))
        shutil.copy(RING, os.path.join(self.root, "share", "brivox", "defaut.wav"))
        self.ring = os.path.join(self.prefix, "share", "brivox", "defaut.wav")
        self.data_home = os.path.join(self.work, "xdg-data")
        self.data = os.path.join(self.data_home, "Brivox")

    def installed(self, **kwargs):
        c = self.client(ring=False, **kwargs)
        c.prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    'mount --bind "$0" "$1" && shift && exec "$@"', self.root, self.prefix]
        return c

    def start(self, c):
        c.start(env={"XDG_DATA_HOME": self.data_home},
                program=os.path.join(self.prefix, "bin", "brivox"))

    def test_first_start_shows_no_error_and_writes_only_private_files(self):
        server = self.server(subscribers=[(1001, "pa"), (2002, "pb")])
        c = self.installed(directory=server.address)
        self.start(c)
        self.assertTrue(c.wait_window("Inscription", 20))
        self.assertEqual(boxes(c), [])
        c.call(op="press", text="Je possède un NTI, je veux le rentrer maintenant")
        self.assertTrue(c.wait_window("Identification"))
        c.call(op="set", window="Identification", name="Login", text="1001")
        c.call(op="set", window="Identification", name="MdP", text="pa")
        c.call(op="press", text="OK")
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001"))
        self.assertEqual(read_store(c.config)["FICSONNERIE"], self.ring.encode())
        # The settings window's default ring is the shipped one.
        c.call(op="click", window="FormPrincipale", name="Label39")
        self.assertTrue(c.wait_window("FormParametres"))
        c.call(op="click", window="FormParametres", name="Button5")
        self.assertEqual(c.text("Edit1", "FormParametres"), self.ring)
        c.call(op="click", window="FormParametres", name="Button3")
        # A call-log record and the address book, then quit: every file in its place.
        c.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        c.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: len(read_call_log(self.data)) == 1))
        c.call(op="click", window="FormPrincipale", name="Label10")
        self.assertTrue(c.wait_window("FormAgenda"))
        c.call(op="click", window="FormAgenda", name="Fermer")
        self.assertEqual(boxes(c), [])
        c.call(op="quit")
        self.assertEqual(c.wait_exit(), 0)

        self.assertEqual(os.listdir(c.data), [])  # the working folder
        self.assertEqual(os.listdir(os.path.join(self.root, "bin")), ["brivox"])
        self.assertEqual(mode(self.data), 0o700)
        self.assertEqual(mode(c.config), 0o700)
        for path in (os.path.join(self.data, "agenda.dat"), os.path.join(self.data, "historique.dat"),
                     os.path.join(c.config, "Brivox.ini"), os.path.join(c.config, "settings.dat")):
            with self.subTest(path=path):
                self.assertEqual(mode(path), 0o600)

    def test_earlier_files_are_copied_once_and_a_gone_ring_falls_back(self):
        server = self.server(subscribers=[(1001, "pa")])
        c = self.installed(directory=server.address)
        write_store(c.config, [("NTI", "1001"), ("MDP", scramble(b"pa")), ("SONNERIE", 1),
                               ("FICSONNERIE", "/home/gone/defaut.wav"), ("PCSPEAKER", 1),
                               ("DELAISONNERIE", 15)])
        record = bytearray(120)
        record[0] = 1
        struct.pack_into("<d", record, 8, 46000.5)
        record[16] = 13
        record[17:30] = "Appel accepté".encode("cp1252")
        record[47] = 4
        record[48:52] = b"Zoe "
        calls = bytes(record) * 3
        with open(os.path.join(c.data, "historique.dat"), "wb") as f:
            f.write(calls)
        placement = "[FormHistorique]\nLeft=123\n"
        with open(os.path.join(self.root, "bin", "Brivox.ini"), "w") as f:
            f.write(placement)
        self.start(c)
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001", 20))
        self.assertEqual(boxes(c), [])
        self.assertEqual(c.session()["RingFile"], self.ring)
        with open(os.path.join(self.data, "historique.dat"), "rb") as f:
            self.assertEqual(f.read(), calls)
        with open(os.path.join(c.config, "Brivox.ini")) as f:
            self.assertEqual(f.read(), placement)
        self.assertEqual(mode(os.path.join(self.data, "historique.dat")), 0o600)
        c.call(op="quit")
        self.assertEqual(c.wait_exit(), 0)
        log = c.stderr_text()
        self.assertIn(f"copied {os.path.join(c.data, 'historique.dat')} to "
                      f"{os.path.join(self.data, 'historique.dat')}", log)
        # The originals stay as they were.
        with open(os.path.join(c.data, "historique.dat"), "rb") as f:
            self.assertEqual(f.read(), calls)
        with open(os.path.join(self.root, "bin", "Brivox.ini")) as f:
            self.assertEqual(f.read(), placement)

        # Once: a second start copies nothing over the newer file.
        c2 = self.installed(name="a", directory=server.address)
        self.start(c2)
        self.assertTrue(wait_until(lambda: c2.text("Label63", "FormPrincipale") == "1001", 20))
        c2.call(op="quit")
        self.assertEqual(c2.wait_exit(), 0)
        self.assertNotIn("copied", c2.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
