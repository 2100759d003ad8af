"""brivox: links on the command line: the NTI lands in the call field of the
running client (a second start hands it over and ends) or of a new one, and
nothing dials by itself."""
import os
import subprocess
import unittest

from brivox_harness import BrivoxTestCase, CLIENT, scramble, wait_until, write_store

RUNTIME_NOTE = b"QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n"


class ClickToCallTest(BrivoxTestCase):
    def logged_on_client(self, *extra):
        server = self.server(subscribers=[(3003, "pw")])
        c = self.client(directory=server.address, extra=extra)
        write_store(c.config, [("NTI", "3003"), ("MDP", scramble(b"pw"))])
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "3003"))
        return c

    def second_start(self, client, link):
        r = subprocess.run([CLIENT, "--config", client.config, "--audio", "null", link],
                           capture_output=True, timeout=20,
                           env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        return r.returncode, (r.stdout + r.stderr).replace(RUNTIME_NOTE, b"")

    def assert_idle(self, c):
        self.assertEqual(c.text("Label38", "FormPrincipale"), "APPELER LE :")
        self.assertEqual(c.text("Label8", "FormPrincipale"), "Pas de communication en cours")

    def test_second_start_hands_the_nti_to_the_running_client(self):
        c = self.logged_on_client()
        for link, nti in [("brivox:1234", "1234"), ("brivox://5678/", "5678"),
                          (" BRIVOX: 42 ", "42")]:
            with self.subTest(link=link):
                code, output = self.second_start(c, link)
                self.assertEqual(code, 0)
                self.assertEqual(output, b"")
                self.assertTrue(wait_until(lambda: c.text("Edit1", "FormPrincipale") == nti),
                                c.text("Edit1", "FormPrincipale"))
                self.assertTrue(c.get("FormPrincipale", "FormPrincipale")["visible"])
                self.assert_idle(c)

    def test_bad_link_changes_nothing(self):
        c = self.logged_on_client()
        code, _ = self.second_start(c, "brivox:1234")
        self.assertEqual(code, 0)
        self.assertTrue(wait_until(lambda: c.text("Edit1", "FormPrincipale") == "1234"))
        for link in ["brivox:12ab", "brivox:", "brivox:1234?x=1"]:
            with self.subTest(link=link):
                code, output = self.second_start(c, link)
                self.assertEqual(code, 0)
                self.assertEqual(output, b"")
        # The field kept 1234 through the bad ones, and a good link still works.
        self.assertEqual(c.text("Edit1", "FormPrincipale"), "1234")
        self.second_start(c, "brivox:777")
        self.assertTrue(wait_until(lambda: c.text("Edit1", "FormPrincipale") == "777"))
        self.assertEqual(c.text("Edit1", "FormPrincipale"), "777")
        self.assert_idle(c)

    def test_first_start_with_a_link_fills_the_field(self):
        c = self.logged_on_client("brivox:4321")
        self.assertEqual(c.text("Edit1", "FormPrincipale"), "4321")
        self.assert_idle(c)

    def test_a_link_with_garbage_after_it_is_not_an_option(self):
        r = subprocess.run([CLIENT, "--audio", "null", "brivox:1", "stray"], capture_output=True,
                           text=True, timeout=20, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option stray", r.stderr)


if __name__ == "__main__":
    unittest.main()
