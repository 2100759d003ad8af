"""An incoming call rings on the sound server: the callee runs on a private
PulseAudio with null sinks; its speaker's monitor carries the ring's energy
while the call rings and silence once the answer step has stopped it."""
import os
import shutil
import subprocess
import time
import unittest

import numpy as np

from brivox_harness import BrivoxTestCase, address_pair, scramble, wait_until, write_store

HARNESS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "pulse-harness")


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("parec"), "no PulseAudio")
class RingTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.pulse_dir = os.path.join(self.work, "pulse")
        out = subprocess.run([HARNESS, "start", self.pulse_dir, "--watch", str(os.getpid())],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        self.env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self._stoppers.insert(0, lambda: subprocess.run([HARNESS, "stop", self.pulse_dir],
                                                        capture_output=True, timeout=30))

    def level(self, seconds, min_samples=0):
        """RMS of what the speaker sink plays during the next seconds; infinite
        when fewer than min_samples were recorded."""
        rec = subprocess.Popen(["parec", "-d", "brivox_speaker.monitor", "--format=s16le",
                                "--rate=8000", "--channels=1", "--raw"],
                               stdout=subprocess.PIPE, env=dict(os.environ, **self.env))
        time.sleep(seconds)
        rec.terminate()
        data = rec.communicate(timeout=10)[0]
        samples = np.frombuffer(data[:len(data) // 2 * 2], dtype="<i2").astype(np.float64)
        if len(samples) < max(min_samples, 1):
            return float("inf") if min_samples else 0.0
        return float(np.sqrt(np.mean(samples ** 2)))

    def test_incoming_call_rings_until_the_answer_step(self):
        srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                       (2002, "pb", "Durand", "Luc", "ACME")])
        addr_a, addr_b = address_pair()
        a = self.client("a", directory=srv.address, address=addr_a)
        b = self.client("b", directory=srv.address, address=addr_b, extra=["--audio", "system"])
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        # The built-in ring, no PC-speaker tune: only the ring is heard.
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 1),
                               ("FICSONNERIE", os.path.join(b.data, "defaut.wav")),
                               ("PCSPEAKER", 0), ("DELAISONNERIE", 15)])
        a.start()
        b.start(env=self.env)
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15))
        quiet = self.level(1.0)
        a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        a.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: b.get("Label18", "FormPrincipale")["visible"]))
        ringing = self.level(2.0)
        b.call(op="click", window="FormPrincipale", name="Label18")
        self.assertTrue(wait_until(lambda: b.session()["InConversation"]))
        # What the sound server still held of the ring plays out first: wait
        # for a recorded tenth of a second that is quiet.
        self.assertTrue(wait_until(lambda: self.level(0.3, min_samples=800) < 50, 5, 0))
        after = self.level(1.5)
        self.assertGreater(ringing, 1000, f"ringing RMS {ringing:.0f}")
        self.assertLess(quiet, 50, f"before the call RMS {quiet:.0f}")
        self.assertLess(after, 50, f"after the answer RMS {after:.0f}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
