"""Start-up paths of the real client: first run, stored identity, refused
identity, unreachable directory, second instance, bad options, and quitting."""
import os
import re
import stat
import subprocess
import sys
import unittest

from brivox_harness import BrivoxTestCase, CLIENT, address_pair, read_store, scramble, wait_until, write_store


class StartupTest(BrivoxTestCase):
    def test_bad_option_values_exit_with_code_2(self):
        for args, message in [(["--address", "1.2.3"], "bad address"),
                              (["--audio", "alsa"], "unknown audio spec"),
                              (["--directory", "http://h/path"], "bad directory server address"),
                              (["--frobnicate"], "unknown option")]:
            with self.subTest(args=args):
                r = subprocess.run([CLIENT, *args], capture_output=True, text=True, timeout=20,
                                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_help_and_version_print_and_exit_without_a_display(self):
        cmake = open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")).read()
        version = re.search(r"project\(Brivox VERSION ([0-9.]+)", cmake).group(1)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        for args, expected in [(["--version"], [f"brivox {version}\n"]),
                               (["--help"], ["--config <DIR>", "--directory <URL>",
                                             "--address <IP>", "--automation <PATH>",
                                             "son : system, null ou file:IN.wav,OUT.wav",
                                             "BRIVOX_AUDIO", "--version",
                                             "Utilisation : brivox [options] [brivox:NTI]",
                                             "\nOptions :\n", "\nArguments :\n",
                                             "affiche cette aide et quitte",
                                             "affiche la version et quitte"]),
                               (["-h"], ["--audio <SPEC>"])]:
            with self.subTest(args=args):
                r = subprocess.run([CLIENT, *args], capture_output=True, text=True, timeout=20,
                                   env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                for text in expected:
                    self.assertIn(text, r.stdout)

    def test_first_run_offers_sign_up_and_quit_writes_nothing(self):
        server = self.server()
        c = self.client(directory=server.address).start()
        self.assertTrue(c.wait_window("Inscription"))
        self.assertEqual(c.text("Inscription", "Inscription"), "Inscription")
        self.assertEqual(c.text("Label2", "Inscription"), "Bienvenue dans Brivox")
        # Without a browser the newcomer still finds where to sign up.
        self.assertEqual(c.text("Adresse", "Inscription"),
                         f"http://{server.address}/telephone/inscription.asp")
        self.assertTrue(c.get("Copier", "Inscription")["visible"])
        c.call(op="press", text="Je m'inscrirai plus tard... (quitter)")
        self.assertEqual(c.wait_exit(), 0)
        self.assertIsNone(read_store(c.config))

    def test_first_run_login_refused_then_accepted_writes_six_values(self):
        server = self.server(subscribers=[(1001, "secret", "Martin", "Zoe", "Brivox")])
        c = self.client(directory=server.address).start()
        self.assertTrue(c.wait_window("Inscription"))
        c.call(op="press", text="Je possède un NTI, je veux le rentrer maintenant")
        self.assertTrue(c.wait_window("Identification"))
        c.call(op="set", window="Identification", name="Login", text="1001")
        c.call(op="set", window="Identification", name="MdP", text="wrong")
        c.call(op="press", text="OK")
        box = wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])
        self.assertTrue(box)
        self.assertEqual(box[0]["title"], "ERREUR")
        self.assertEqual(box[0]["text"], "Erreur de saisie NTI / Mot de passe")
        c.call(op="press", text="OK")
        self.assertTrue(wait_until(lambda: c.get("Login", "Identification").get("visible")
                                   and c.text("Login", "Identification") == ""))
        c.call(op="set", window="Identification", name="Login", text="1001")
        c.call(op="set", window="Identification", name="MdP", text="secret")
        c.call(op="press", text="OK")
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001"))
        store = read_store(c.config)
        self.assertEqual(list(store), ["NTI", "MDP", "SONNERIE", "FICSONNERIE", "PCSPEAKER",
                                       "DELAISONNERIE"])
        self.assertEqual(store["NTI"], b"1001")
        self.assertEqual(store["MDP"], scramble(b"secret"))
        self.assertEqual(store["DELAISONNERIE"], 15)
        self.assertTrue(store["FICSONNERIE"].endswith(b"/defaut.wav"))

    def test_login_cancel_then_ok_ends_without_writing(self):
        server = self.server()
        c = self.client(directory=server.address).start()
        self.assertTrue(c.wait_window("Inscription"))
        c.call(op="press", text="Je possède un NTI, je veux le rentrer maintenant")
        self.assertTrue(c.wait_window("Identification"))
        c.call(op="press", text="Annuler")
        box = wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])
        self.assertEqual(box[0]["text"], "Appuyer sur OK fermera l'application")
        c.call(op="press", text="Annuler")  # the confirmation's own Annuler: nothing happens
        self.assertTrue(c.wait_window("Identification"))
        c.call(op="press", text="Annuler")
        wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])
        c.call(op="press", text="OK")
        self.assertEqual(c.wait_exit(), 0)
        self.assertIsNone(read_store(c.config))

    def test_missing_ring_file_is_reported_and_start_up_goes_on(self):
        server = self.server(subscribers=[(2002, "pw")])
        c = self.client(directory=server.address, ring=False)
        write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
        c.start()
        box = wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])
        self.assertEqual(box[0]["text"], "Impossible d'ouvrir le fichier "
                         + os.path.join(c.data, "defaut.wav"))
        c.call(op="press", text="OK")
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "2002"))

    def test_odd_files_neither_block_nor_crash_start_up(self):
        # A FIFO blocks an ordinary open until a writer comes; /dev/zero reports size 0 and
        # never ends. Each is told as unreadable and start-up goes on to the first-run window.
        server = self.server()
        c = self.client(directory=server.address, ring=False)
        os.mkfifo(os.path.join(c.data, "defaut.wav"))
        os.mkfifo(os.path.join(c.data, "agenda.dat"))
        log = os.path.join(c.data, "historique.dat")
        if os.geteuid() == 0:  # a zero device of our own, so a faulty save cannot replace /dev/zero
            os.mknod(log, stat.S_IFCHR | 0o600, os.makedev(1, 5))
        else:
            os.symlink("/dev/zero", log)
        # A config folder the client makes itself: the owner's alone, as the password is.
        fresh = os.path.join(self.work, "a", "home", "Brivox")
        c.args[c.args.index("--config") + 1] = fresh
        c.start()
        told = []

        def next_box_or_first_run():
            shown = c.windows()
            boxes = [w for w in shown if w["name"] == "MessageBox" and w["visible"]]
            if boxes and boxes[0]["text"] not in told:  # each file is told once
                told.append(boxes[0]["text"])
                c.call(op="press", text="OK")
            return any(w["name"] == "Inscription" and w["visible"] for w in shown)

        self.assertTrue(wait_until(next_box_or_first_run, 20))
        self.assertEqual(sorted(told), sorted("Impossible d'ouvrir le fichier " + os.path.join(c.data, f)
                                              for f in ("defaut.wav", "agenda.dat", "historique.dat")))
        self.assertEqual(os.stat(fresh).st_mode & 0o777, 0o700)
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(c.data, "agenda.dat")).st_mode))
        self.assertFalse(stat.S_ISREG(os.lstat(log).st_mode))

    def test_stored_identity_logs_on(self):
        server = self.server(subscribers=[(2002, "pw", "Durand", "Luc", "ACME")])
        own = address_pair()[0]
        c = self.client(directory=server.address, address=own)
        write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "2002"))
        self.assertEqual(c.text("Label8", "FormPrincipale"), "Pas de communication en cours")
        s = c.session()
        self.assertTrue(s["LoginAccepted"])
        self.assertEqual(s["OwnAddress"], own)
        self.assertEqual(s["RingDelay"], 15)
        # The format chooser was confirmed by itself with its preset: GSM 6.10, 8000 Hz mono.
        self.assertEqual(s["CodecFormat"], "31000100401f0000590600004100000002004001")
        self.assertNotIn("TACMDialog", c.visible_windows())
        self.assertEqual(c.get("FormPrincipale")["height"], 325)
        self.assertEqual(c.get("FormPrincipale")["width"], 274)

    def test_refused_stored_identity_shows_login(self):
        server = self.server(subscribers=[(2002, "pw")])
        c = self.client(directory=server.address)
        write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"old"))])
        c.start()
        self.assertTrue(c.wait_window("Identification"))

    def test_unreachable_directory_tells_and_quitter_ends(self):
        # The box offers a way on (see test_offline); Quitter still ends the program.
        c = self.client(directory="127.0.0.1:9")  # nothing listens there
        write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
        c.start()
        box = wait_until(lambda: [w for w in c.windows() if w["name"] == "MessageBox" and w["visible"]])
        self.assertTrue(box)
        self.assertEqual(box[0]["text"], "Problème d'accès au site.\rVeuillez essayer à nouveau.")
        self.assertTrue(c.call(op="press", text="Quitter")["ok"])
        self.assertEqual(c.wait_exit(), 0)

    def test_second_instance_ends_silently_and_quit_logs_off(self):
        server = self.server(subscribers=[(3003, "pw")])
        first = self.client(directory=server.address)
        write_store(first.config, [("NTI", "3003"), ("MDP", scramble(b"pw"))])
        first.start()
        self.assertTrue(wait_until(lambda: first.text("Label63", "FormPrincipale") == "3003"))
        second = subprocess.run([CLIENT, "--config", first.config, "--audio", "null"],
                                capture_output=True, timeout=20,
                                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stdout + second.stderr.replace(b"QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n", b""), b"")
        self.assertNotRegex(server.admin("list").stdout, r"3003\t.*\t-$")  # connected
        first.call(op="quit")
        self.assertEqual(first.wait_exit(), 0)
        self.assertRegex(server.admin("list").stdout, r"3003\t.*\t-\n")  # logged off

    def test_placement_file_written_at_exit(self):
        server = self.server(subscribers=[(3003, "pw")])
        c = self.client(directory=server.address)
        write_store(c.config, [("NTI", "3003"), ("MDP", scramble(b"pw"))])
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "3003"))
        c.call(op="quit")
        self.assertEqual(c.wait_exit(), 0)
        ini_dir = os.path.dirname(CLIENT) if os.access(os.path.dirname(CLIENT), os.W_OK) else c.config
        text = open(os.path.join(ini_dir, "Brivox.ini"), encoding="cp1252").read()
        for section in ("[FormPrincipale]", "[FormParametres]", "[FormAgenda]", "[FormHistorique]"):
            self.assertIn(section, text)
        self.assertIn("CheckBox1.Checked=TRUE", text)
        self.assertIn(".Height=", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
