"""A speaker that the microphone hears: B runs on a private PulseAudio whose
speaker is looped back into its microphone (later and weaker, as from a
loudspeaker on a desk), A on files. With echo cancellation A does not hear
itself come back; without it, it does. When both speak, B's voice still
reaches A."""
import os
import shutil
import subprocess
import unittest

import numpy as np

from brivox_harness import BrivoxTestCase, address_pair, scramble, wait_until, write_store
from test_voice import RATE, make_speech, read_wav, voice_score

HARNESS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "pulse-harness")
CALL_SECONDS = 15
BYTES_PER_SECOND = 1625  # GSM at 8000 Hz


def level_db(samples):
    return 20 * np.log10(max(float(np.sqrt(np.mean(samples ** 2))), 1e-3))


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("paplay"), "no PulseAudio")
class EchoCancellationTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.speech = {}
        for side, text in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de "
                                 "demain matin, à neuf heures, au bureau de la rue des Lilas."),
                           ("b", "Allô, oui, c'est Luc. Très bien, à demain alors, je note "
                                 "tout cela dans mon agenda.")):
            one = os.path.join(self.work, f"speech_{side}_once.wav")
            make_speech(one, text, "fr")
            # Long enough for the whole call; the file ends loop anyway.
            self.speech[side] = os.path.join(self.work, f"speech_{side}.wav")
            subprocess.run(["sox", one, self.speech[side], "repeat", "6"], check=True)

    loop_ms = 80  # the room's delay

    def start_pulse(self, name):
        """A private PulseAudio whose speaker plays into its microphone
        self.loop_ms later at -6 dB (half the amplitude)."""
        pulse_dir = os.path.join(self.work, name)
        out = subprocess.run([HARNESS, "start", pulse_dir, "--watch", str(os.getpid())],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self._stoppers.append(lambda: subprocess.run([HARNESS, "stop", pulse_dir],
                                                     capture_output=True, timeout=30))
        penv = dict(os.environ, **env)
        subprocess.run(["pactl", "load-module", "module-loopback",
                        "source=brivox_speaker.monitor", "sink=brivox_mic_feed",
                        f"latency_msec={self.loop_ms}", "source_dont_move=true",
                        "sink_dont_move=true"], env=penv, capture_output=True, check=True)
        # No client has connected yet: the one stream playing is the loop's.
        inputs = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=penv,
                                capture_output=True, text=True, check=True).stdout
        loop = [line.split("\t")[0] for line in inputs.splitlines() if "module-loopback" in line]
        self.assertEqual(len(loop), 1, inputs)
        subprocess.run(["pactl", "set-sink-input-volume", loop[0], "0.5"], env=penv, check=True)
        return env

    def call(self, echo_cancellation, b_speaks):
        """A calls B for CALL_SECONDS; returns what A played."""
        env = self.start_pulse(f"pulse_{int(echo_cancellation)}{int(b_speaks)}")
        tag = f"{int(echo_cancellation)}{int(b_speaks)}"
        out_a = os.path.join(self.work, f"out_a_{tag}.wav")
        if not hasattr(self, "srv"):
            self.srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                                (2002, "pb", "Durand", "Luc", "ACME")])
        srv = self.srv
        addr_a, addr_b = address_pair()
        a = self.client(f"a{tag}", directory=srv.address, address=addr_a,
                        extra=["--audio", f"file:{self.speech['a']},{out_a}"])
        b = self.client(f"b{tag}", directory=srv.address, address=addr_b,
                        extra=["--audio", "system"])
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        # No ring: B's speaker plays only the call.
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 0),
                               ("FICSONNERIE", ""), ("PCSPEAKER", 0), ("DELAISONNERIE", 15),
                               ("ANNULATIONECHO", int(echo_cancellation))])
        if b_speaks:
            talk = subprocess.Popen(["paplay", "--device=brivox_mic_feed", self.speech["b"]],
                                    env=dict(os.environ, **env))
            self._stoppers.append(talk.kill)
        a.start()
        b.start(env=env)
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15))
        a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        a.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: b.get("Label18", "FormPrincipale")["visible"]))
        b.call(op="click", window="FormPrincipale", name="Label18")
        self.assertTrue(wait_until(lambda: a.session()["ReceivedBytes"] >=
                                   CALL_SECONDS * BYTES_PER_SECOND, CALL_SECONDS + 15))
        a.call(op="click", window="FormPrincipale", name="Label38")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"]))
            c.call(op="quit")
            c.wait_exit()
        return read_wav(out_a)

    def test_own_voice_comes_back_only_without_cancellation(self):
        sent = level_db(read_wav(self.speech["a"]))
        for on in (True, False):
            with self.subTest(echo_cancellation=on):
                played = self.call(on, b_speaks=False)
                self.assertGreaterEqual(len(played), CALL_SECONDS * RATE)
                # The last 5 s of the call, short of the hang-up.
                tail = played[-int(5.5 * RATE):-RATE // 2]
                below = sent - level_db(tail)
                score, chunks = voice_score(tail, read_wav(self.speech["a"]))
                print(f"cancellation {on}: own voice {below:.1f} dB below what was sent, "
                      f"correlation {score:.3f} over {chunks} half-seconds")
                if on:
                    self.assertGreaterEqual(below, 30)
                else:
                    self.assertLess(below, 20)
                    self.assertGreaterEqual(score, 0.6)

    def test_near_voice_passes_while_both_speak(self):
        played = self.call(True, b_speaks=True)
        score, chunks = voice_score(played[-10 * RATE:], read_wav(self.speech["b"]))
        print(f"B's voice at A over A's echo: correlation {score:.3f} over {chunks} half-seconds")
        self.assertGreaterEqual(chunks, 6)
        # Both talk all the time here, the echo only 6 dB down: the
        # suppressor takes a little of B's voice with it (0.83 to 0.88
        # measured, 0.86 with cancellation off); a canceller that ate the
        # near voice would fall far below.
        self.assertGreaterEqual(score, 0.8)


if __name__ == "__main__":
    unittest.main(verbosity=2)
