"""The client under conditions a user's machine may set up: a file-size
limit, a signal while a box or a modal window is open, settings and
placement files that cannot be read."""
import os
import resource
import shutil
import signal
import struct
import time
import unittest

from brivox_harness import (BrivoxTestCase, CLIENT, read_call_log, scramble, wait_until,
                            write_store)


def boxes(client):
    return [w for w in client.windows() if w["name"] == "MessageBox" and w["visible"]]


def call_log_bytes(records):
    """records: (outgoing, result, interlocutor, seconds) as the client writes them."""
    out = b""
    for outgoing, result, who, seconds in records:
        r = bytearray(120)
        r[0] = 1 if outgoing else 0
        struct.pack_into("<d", r, 8, 46000.5)
        raw = result.encode("cp1252")
        r[16] = len(raw)
        r[17:17 + len(raw)] = raw
        raw = who.encode("cp1252")
        r[47] = len(raw)
        r[48:48 + len(raw)] = raw
        struct.pack_into("<ii", r, 108, seconds, 0)
        out += bytes(r)
    return out


class FaultsTest(BrivoxTestCase):
    def test_save_past_a_file_size_limit_is_reported_and_the_client_lives(self):
        server = self.server(subscribers=[(1001, "pa"), (2002, "pb")])
        c = self.client(directory=server.address)
        write_store(c.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        log = os.path.join(c.data, "historique.dat")
        old = call_log_bytes([(True, "Appel accepté", f"Contact {i}", i) for i in range(100)])
        with open(log, "wb") as f:
            f.write(old)
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == "1001"))
        # The log holds 12,000 bytes; one more record cannot be written under 8 KiB.
        resource.prlimit(c.proc.pid, resource.RLIMIT_FSIZE, (8192, 8192))
        c.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        c.call(op="click", window="FormPrincipale", name="Label38")  # 2002 is not connected
        box = wait_until(lambda: boxes(c))
        self.assertTrue(box, "no save error shown")
        self.assertTrue(box[0]["text"].startswith("Impossible d'écrire dans " + log), box[0]["text"])
        c.call(op="press", text="OK")
        self.assertIsNone(c.proc.poll())
        # The call ends once the box is closed.
        self.assertTrue(
            wait_until(lambda: c.text("Label8", "FormPrincipale") == "Utilisateur non connecté"),
            c.text("Label8", "FormPrincipale"))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(len(read_call_log(c.data)), 100)
        c.call(op="quit")
        self.assertEqual(c.wait_exit(), 0)

    def test_signals_end_the_client_whatever_window_is_open(self):
        server = self.server(subscribers=[(2002, "pw")])

        def unreadable_settings(c):
            os.rmdir(c.config)
            os.makedirs(os.path.join(c.config, "settings.dat"))
            return lambda: boxes(c)

        def missing_ring(c):  # told while the windows are made, before the main loop
            os.remove(os.path.join(c.data, "defaut.wav"))
            write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
            return lambda: boxes(c)

        def unreachable_directory(c):
            c.args[c.args.index("--directory") + 1] = "127.0.0.1:9"  # nothing listens there
            write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"pw"))])
            return lambda: boxes(c)

        def first_run(c):
            return lambda: c.wait_window("Inscription", 0)

        def refused_identity(c):
            write_store(c.config, [("NTI", "2002"), ("MDP", scramble(b"old"))])
            return lambda: c.wait_window("Identification", 0)

        cases = [("box before the main window", unreadable_settings, signal.SIGTERM),
                 ("box while the windows are made", missing_ring, signal.SIGTERM),
                 ("box while the windows are made", missing_ring, signal.SIGINT),
                 ("box of the first log-on", unreachable_directory, signal.SIGTERM),
                 ("box of the first log-on", unreachable_directory, signal.SIGINT),
                 ("first-run window", first_run, signal.SIGHUP),
                 ("login window", refused_identity, signal.SIGTERM)]
        for n, (what, prepare, sig) in enumerate(cases):
            with self.subTest(window=what, signal=sig.name):
                c = self.client(f"c{n}", directory=server.address)
                shown = prepare(c)
                c.start()
                self.assertTrue(wait_until(shown, 15), what)
                started = time.monotonic()
                c.proc.send_signal(sig)
                self.assertEqual(c.wait_exit(), 0)
                print(f"{what}, {sig.name}: ended in {time.monotonic() - started:.2f} s")

    def test_unreadable_settings_and_placement_are_told(self):
        # Folders in their place: unreadable for root too.
        server = self.server()
        program = os.path.join(self.work, "bin", "brivox")  # a copy, so Brivox.ini is ours
        os.makedirs(os.path.dirname(program))
        shutil.copy(CLIENT, program)
        ini = os.path.join(self.work, "bin", "Brivox.ini")
        os.makedirs(ini)
        c = self.client(directory=server.address)
        settings = os.path.join(c.config, "settings.dat")
        os.makedirs(settings)
        c.start(program=program)
        told = []

        def next_box_or_first_run():
            shown = c.windows()
            found = [w for w in shown if w["name"] == "MessageBox" and w["visible"]]
            if found and found[0]["text"] not in told:
                told.append(found[0]["text"])
                c.call(op="press", text="OK")
            return any(w["name"] == "Inscription" and w["visible"] for w in shown)

        self.assertTrue(wait_until(next_box_or_first_run, 20))
        self.assertEqual(told, [
            f"Impossible de lire le fichier des réglages {settings}.\n"
            "Brivox démarre sans votre NTI, votre mot de passe ni votre sonnerie. Faites-en un "
            "fichier ordinaire que vous pouvez lire et écrire, puis relancez Brivox.",
            f"Impossible de lire le fichier des positions des fenêtres {ini}.\n"
            "Les fenêtres prennent leur place par défaut. Faites-en un fichier ordinaire que "
            "vous pouvez lire et écrire, ou supprimez-le, puis relancez Brivox."])
        c.call(op="press", text="Je m'inscrirai plus tard... (quitter)")
        # Quitting by hand, the placement that cannot be saved is told too.
        box = wait_until(lambda: boxes(c))
        self.assertTrue(box[0]["text"].startswith(f"Impossible d'écrire dans {ini}"), box)
        c.call(op="press", text="OK")
        self.assertEqual(c.wait_exit(), 0)
        self.assertTrue(os.path.isdir(settings))
        self.assertTrue(os.path.isdir(ini))

    def test_signal_ends_the_client_without_a_box_for_an_unsaved_placement(self):
        server = self.server()
        program = os.path.join(self.work, "bin", "brivox")
        os.makedirs(os.path.dirname(program))
        shutil.copy(CLIENT, program)
        os.makedirs(os.path.join(self.work, "bin", "Brivox.ini"))
        c = self.client(directory=server.address)
        c.start(program=program)
        self.assertTrue(wait_until(lambda: boxes(c)))  # the placement file is unreadable
        c.call(op="press", text="OK")
        self.assertTrue(c.wait_window("Inscription"))
        c.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.wait_exit(), 0)
        self.assertIn("Impossible d'écrire dans", c.stderr_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
