"""Wideband voice between two capable clients: they agree on Opus, and
16 kHz speech fed to the caller reaches the callee with its top band
(4 to 7 kHz, which GSM at 8000 Hz cannot carry) and correlates with what
was said, through an impaired link: the two homes (one of them behind a
router with random ports) can meet only through the relay server, and a
forwarder in front of it delays every datagram by 0-60 ms and drops 3 %."""
import json
import os
import signal
import subprocess
import sys
import unittest

import numpy as np

from brivox_harness import BrivoxTestCase, scramble, wait_until, write_store
from nat_topology import PORT_KEEPING, RANDOM_PORTS, TURN_PORT, topology_or_skip
from test_voice import make_speech, read_wav, voice_score

FORM = "FormPrincipale"
RATE = 16000
SECONDS = 8
IMPAIRER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udp_impairer.py")


def band_share(samples, lo, hi):
    """The share of the speech's power between lo and hi Hz (loud 20 ms windows only)."""
    window = RATE // 50
    frames = samples[:len(samples) // window * window].reshape(-1, window)
    loud = frames[np.sqrt(np.mean(frames ** 2, axis=1)) > 300]
    power = np.abs(np.fft.rfft(loud * np.hanning(window), axis=1)) ** 2
    hz = np.fft.rfftfreq(window, 1 / RATE)
    total = power[:, (hz >= 100) & (hz < 7900)].sum()
    return float(power[:, (hz >= lo) & (hz <= hi)].sum() / total) if total > 0 else 0.0


class WidebandTest(BrivoxTestCase):
    def test_opus_through_an_impaired_relay(self):
        net = topology_or_skip(self, public=("dir",),
                               homes={"A": (PORT_KEEPING, 1), "B": (RANDOM_PORTS, 1)})
        os.chmod(self.work, 0o755)
        speech = os.path.join(self.work, "speech.wav")
        make_speech(speech, "Six saucisses sèches, chez Sacha. C'est ici que ça se passe, "
                    "passez vers six heures.", "fr", rate=RATE)
        _, secret = net.start_turn("dir")
        # The clients are sent to the forwarder; it passes everything on to
        # the relay server, impaired.
        dir_address = net.address("dir")
        counts = os.path.join(self.work, "impairer.json")
        impairer = net.popen("dir", [sys.executable, IMPAIRER, dir_address, str(TURN_PORT + 1),
                                     dir_address, str(TURN_PORT), "60", "0.03", counts],
                             stdout=subprocess.PIPE, text=True)
        self.assertEqual(impairer.stdout.readline().strip(), "ready")
        srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                       (2002, "pb", "Durand", "Luc", "ACME")],
                          host=dir_address, prefix=net.prefix("dir"),
                          extra=["--turn-uri", f"turn:{dir_address}:{TURN_PORT + 1}",
                                 "--turn-secret-file", secret])
        clients = {}
        for host, nti, password in (("a1", "1001", b"pa"), ("b1", "2002", b"pb")):
            out = os.path.join(self.work, f"out_{host}.wav")
            c = self.client(host, directory=srv.address, netns=net.ns(host), rendezvous=True,
                            extra=["--audio", f"file:{speech},{out}"])
            write_store(c.config, [("NTI", nti), ("MDP", scramble(password))])
            c.start()
            clients[host] = (c, out)
        caller, callee = clients["a1"][0], clients["b1"][0]
        for c, nti in ((caller, "1001"), (callee, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", FORM) == nti, 30))
            self.assertTrue(wait_until(lambda: c.session()["RendezvousReady"], 30))
            self.assertEqual(c.session()["CallCodec"], "")

        caller.call(op="set", window=FORM, name="Edit1", text="2002")
        caller.call(op="click", window=FORM, name="Label38")
        self.assertTrue(wait_until(lambda: callee.get("Label18", FORM)["visible"], 30), "never rang")
        self.assertTrue(wait_until(lambda: callee.session()["CallSecure"], 30), "no keys")
        callee.call(op="click", window=FORM, name="Label18")
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"], 30))
            self.assertTrue(wait_until(lambda: c.session()["CallRoute"] == "relay", 30), "no path")
            self.assertEqual(c.session()["CallCodec"], "Opus")
        # One Opus packet per datagram, every 20 ms.
        self.assertTrue(wait_until(
            lambda: callee.session()["ReceivedPackets"] >= SECONDS * 50 * 0.97, SECONDS * 3))
        caller.call(op="click", window=FORM, name="Label38")
        for c in (caller, callee):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"], 20))
            self.assertEqual(c.session()["CallCodec"], "")
        for c, _ in clients.values():
            c.call(op="quit")
            c.wait_exit()
        impairer.send_signal(signal.SIGTERM)
        impairer.wait(10)
        with open(counts) as f:
            impaired = json.load(f)
        print(f"forwarder: {impaired}")
        self.assertGreater(impaired["lost"], 0)

        source = read_wav(speech, RATE)
        heard = read_wav(clients["b1"][1], RATE)
        score, chunks = voice_score(heard, source, RATE)
        top, top_source = band_share(heard, 4000, 7000), band_share(source, 4000, 7000)
        print(f"a1 -> b1: correlation {score:.3f} over {chunks} half-seconds; "
              f"4-7 kHz share {top:.3f} (source {top_source:.3f})")
        self.assertGreaterEqual(chunks, 6, "too little speech heard")
        self.assertGreaterEqual(score, 0.8)
        self.assertGreater(top_source, 0.01)  # the fricatives; GSM keeps none of it
        self.assertGreater(top, 0.5 * top_source)


if __name__ == "__main__":
    unittest.main(verbosity=2)
