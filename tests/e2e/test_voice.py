"""Two clients in a conversation hear each other: speech captured from a
file by one client arrives in the other's played-out file. GSM is lossy, so
the check is the normalised cross-correlation after alignment, second by
second (a late second leaves a gap and shifts what follows)."""
import os
import subprocess
import unittest
import wave

import numpy as np

from brivox_harness import (BrivoxTestCase, address_pair, scramble, wait_until, write_store)

RATE = 8000


def make_speech(path, text, voice, rate=RATE):
    # -R seeds sox's dither: the same speech every run.
    raw = path + ".raw.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", raw, text], check=True,
                   capture_output=True)
    subprocess.run(["sox", "-R", raw, "-r", str(rate), "-c", "1", "-b", "16",
                    "-e", "signed-integer", path, "norm", "-3"], check=True, capture_output=True)


def read_wav(path, rate=None):
    """The samples; at rate when given, converted by sox if the file has another
    (a wideband call plays out at 16000 Hz)."""
    with wave.open(path) as w:
        if rate is None or w.getframerate() == rate:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    converted = path + f".{rate}.wav"
    subprocess.run(["sox", "-R", path, "-r", str(rate), converted], check=True,
                   capture_output=True)
    try:
        return read_wav(converted)
    finally:
        os.remove(converted)


def best_alignment(chunk, source):
    """Highest normalised correlation of chunk against any place of the looping source."""
    looped = np.concatenate([source, source[:len(chunk)]])
    # Correlation through the FFT, then normalised by the energy of each window.
    n = len(looped) + len(chunk)
    size = 1 << (n - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(looped, size) * np.conj(np.fft.rfft(chunk, size)), size)
    corr = corr[:len(looped) - len(chunk) + 1]
    window = np.sqrt(np.convolve(looped ** 2, np.ones(len(chunk)), "valid"))
    norm = window * np.sqrt(np.sum(chunk ** 2))
    score = np.where(norm > 0, corr / np.maximum(norm, 1e-9), 0)
    return float(score.max())


def voice_score(played, source, rate=RATE):
    """Mean correlation of the played half-seconds that carry speech."""
    scores = []
    for start in range(0, len(played) - rate + 1, rate // 2):
        chunk = played[start:start + rate // 2]
        if np.sqrt(np.mean(chunk ** 2)) < 300:  # silence: nothing to compare
            continue
        scores.append(best_alignment(chunk, source))
    return (float(np.mean(scores)) if scores else 0.0), len(scores)


class VoiceTest(BrivoxTestCase):
    def test_conversation_carries_speech_both_ways(self):
        files = {}
        for side, text, voice in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain.", "fr"),
                                  ("b", "Allô, oui, c'est Luc. Très bien, à demain alors.", "fr")):
            src = os.path.join(self.work, f"in_{side}.wav")
            make_speech(src, text, voice)
            files[side] = (src, os.path.join(self.work, f"out_{side}.wav"))
        srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                       (2002, "pb", "Durand", "Luc", "ACME")])
        addr_a, addr_b = address_pair()
        a = self.client("a", directory=srv.address, address=addr_a,
                        extra=["--audio", "file:%s,%s" % files["a"]])
        b = self.client("b", directory=srv.address, address=addr_b,
                        extra=["--audio", "file:%s,%s" % files["b"]])
        write_store(a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        write_store(b.config, [("NTI", "2002"), ("MDP", scramble(b"pb"))])
        a.start()
        b.start()
        for c, nti in ((a, "1001"), (b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti))
        a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        a.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: b.get("Label18", "FormPrincipale")["visible"]))
        b.call(op="click", window="FormPrincipale", name="Label18")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: c.session()["InConversation"]))
        # Talk until each side has received 7 s of sound (1625 bytes a second).
        for c in (a, b):
            self.assertTrue(wait_until(lambda: c.session()["ReceivedBytes"] >= 7 * 1625, 20))
        a.call(op="click", window="FormPrincipale", name="Label38")
        for c in (a, b):
            self.assertTrue(wait_until(lambda: not c.session()["InConversation"]))

        # Datagrams still in flight at the hang-up are counted on arrival.
        for c, peer in ((a, b), (b, a)):
            self.assertTrue(wait_until(
                lambda: c.session()["ReceivedPackets"] == peer.session()["SentPackets"]))

        sa, sb = a.session(), b.session()
        self.assertGreaterEqual(sa["SentPackets"], 5)
        # One 65-byte block (40 ms) per datagram by default.
        self.assertEqual(sa["SentBytes"], sa["SentPackets"] * 65)
        self.assertEqual(sb["ReceivedPackets"], sa["SentPackets"])
        self.assertEqual(sb["ReceivedBytes"], sa["SentBytes"])
        self.assertEqual(sa["ReceivedBytes"], sb["SentBytes"])
        # The labels show the same figures (they follow within a tenth of a second).
        for c, label, text in ((a, "Label3", str(sa["SentPackets"])),
                               (b, "Label30", str(sa["SentPackets"])),
                               (a, "Label6", f"{sa['SentBytes'] // 1024} Ko"),
                               (b, "Label32", f"{sa['SentBytes'] // 1024} Ko")):
            self.assertTrue(wait_until(lambda: c.text(label, "FormPrincipale") == text),
                            f"{label}: {c.text(label, 'FormPrincipale')} instead of {text}")

        for c in (a, b):
            c.call(op="quit")
            c.wait_exit()
        for speaker, listener in (("a", "b"), ("b", "a")):
            score, chunks = voice_score(read_wav(files[listener][1]), read_wav(files[speaker][0]))
            print(f"{speaker} -> {listener}: correlation {score:.3f} over {chunks} half-seconds")
            self.assertGreaterEqual(chunks, 6, f"{speaker} -> {listener}: too little speech heard")
            self.assertGreaterEqual(score, 0.8, f"{speaker} -> {listener}: correlation {score:.3f}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
