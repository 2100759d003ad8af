"""The echo-test subscriber through a real directory: a client calls 1000,
is answered after the ring period, hears the greeting, then its own speech
one second later, then the goodbye, and the echo hangs up; with one line, a
second caller meanwhile finds it busy; strangers change nothing. Scripted
callers, several at once, each hear their own speech back, and past the
bound the directory says busy (or, past the echo's own, the echo refuses).
Also: the echo logs on again when the directory forgets it, and SIGTERM
hangs up and logs off.

GSM is lossy, so what the caller heard is compared by normalised
correlation, half a second at a time."""
import os
import re
import socket
import subprocess
import unittest

import numpy as np

from brivox_harness import (BUILD, BrivoxTestCase, address_pair, directory_get, read_call_log,
                            scramble, wait_until, write_store)
from scripted_callers import Caller, Crowd, encode_gsm, judge, silence_block
from signalling import exchange
from test_voice import RATE, make_speech, read_wav

ECHO = os.environ.get("BRIVOX_ECHO", os.path.join(BUILD, "src", "echo", "brivox-echo"))
RESOURCES = os.path.join(os.path.dirname(__file__), "..", "..", "resources")
GREETING = os.path.join(RESOURCES, "echo-greeting.wav")
GOODBYE = os.path.join(RESOURCES, "echo-goodbye.wav")
ECHO_NTI, CALLER, SECOND = 1000, 1001, 1002
CALL_SECONDS = 12
REPLY = b"OK" + b" " * 14


class Echo:
    """A running brivox-echo whose log lines are collected in a file."""

    def __init__(self, workdir, directory, address, *extra):
        self.log_path = os.path.join(workdir, "echo.log")
        self.args = [ECHO, "--directory", directory, "--address", address, "--password",
                     "echo-pw", *extra]
        self.proc = None

    def start(self):
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(self.args, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        return self

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()


def correlation(window, chunk):
    """Normalised correlation of chunk at every place of window (FFT, and
    running sums for the window energies)."""
    size = 1 << (len(window) + len(chunk) - 1).bit_length()
    corr = np.fft.irfft(np.fft.rfft(window, size) * np.conj(np.fft.rfft(chunk, size)), size)
    corr = corr[:len(window) - len(chunk) + 1]
    sums = np.concatenate([[0.0], np.cumsum(window ** 2)])
    energy = np.sqrt(np.maximum(sums[len(chunk):] - sums[:-len(chunk)], 0))
    norm = np.sqrt(np.sum(chunk ** 2))
    # Near-silent places would turn rounding noise into a high score.
    return np.where(energy > 0.1 * norm, corr / np.maximum(energy * norm, 1e-9), 0.0)


def best_match(chunk, source):
    """Best correlation of chunk anywhere in source."""
    return float(correlation(source, chunk).max())


def best_lag(chunk, sent, start, lo, hi):
    """Best correlation of chunk (played at sample `start`) against what was
    sent between lo and hi seconds earlier, and that lag in seconds."""
    first = max(0, start - int(hi * RATE))
    last = max(first, start - int(lo * RATE))
    window = sent[first:last + len(chunk)]
    if len(window) < len(chunk):
        return 0.0, 0.0
    score = correlation(window, chunk)
    i = int(np.argmax(score))
    return float(score[i]), (start - (first + i)) / RATE


class EchoTest(BrivoxTestCase):
    def start_service(self, *extra, subscribers=(), lines=None):
        self.srv = self.server(subscribers=[(CALLER, "pa", "Martin", "Zoe", "ACME"), *subscribers])
        r = self.srv.admin("add-service-echo", "echo-pw")
        self.assertEqual(r.returncode, 0, r.stderr)
        if lines is not None:
            self.set_lines(lines)
        self.echo_addr, self.stranger_addr = address_pair()
        self.echo = Echo(self.work, self.srv.address, self.echo_addr, *extra).start()
        self._stoppers.append(self.echo.stop)
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["Oui"]), self.echo.lines())

    def set_lines(self, n):
        r = self.srv.admin("set-max-calls", str(ECHO_NTI), str(n))
        self.assertEqual(r.returncode, 0, r.stderr)

    def presence(self, *ntis):
        query = "&".join(f"{i + 1}={n}" for i, n in enumerate(ntis))
        body = directory_get(self.srv, f"/telephone/test_nti.asp?NBNTI={len(ntis)}&{query}")
        return re.findall(r"\d+=(\w+)<br>", body)

    def caller(self, name, nti, password, audio=None):
        c = self.client(name, directory=self.srv.address,
                        extra=["--audio", "file:%s,%s" % audio] if audio else [])
        write_store(c.config, [("NTI", str(nti)), ("MDP", scramble(password))])
        c.start()
        self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == str(nti)))
        return c

    def dial(self, c, nti):
        c.call(op="set", window="FormPrincipale", name="Edit1", text=str(nti))
        c.call(op="click", window="FormPrincipale", name="Label38")

    def wait_text(self, c, name, text, timeout=15):
        ok = wait_until(lambda: c.text(name, "FormPrincipale") == text, timeout)
        self.assertTrue(ok, f"{name} shows {c.text(name, 'FormPrincipale')!r}, not {text!r}")

    def ended_lines(self):
        return [l for l in self.echo.lines() if "call from" in l]

    def send_message(self, text, source):
        """One signalling message to the echo from another address; its reply."""
        return exchange(self.echo_addr, source, text, source=source, timeout=10)

    def test_call_hears_greeting_then_own_voice_then_goodbye(self):
        speech = os.path.join(self.work, "speech.wav")
        make_speech(speech, "Un, deux, trois, je teste mon micro. Est-ce que vous m'entendez bien ? "
                            "Voici une phrase assez longue pour remplir toute la conversation, "
                            "avec des mots variés et quelques chiffres : quatre, cinq, six, sept.",
                    "fr")
        played = os.path.join(self.work, "played.wav")
        # One line, at the directory and at the echo.
        self.start_service("--call-seconds", str(CALL_SECONDS), "--max-calls", "1",
                           subscribers=[(SECOND, "pb", "Durand", "Luc", "ACME")], lines=1)
        a = self.caller("a", CALLER, b"pa", audio=(speech, played))
        b = self.caller("b", SECOND, b"pb")
        # A stranger's voice socket: nothing of the call may reach it.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind((self.stranger_addr, 9555))
        self.addCleanup(stranger.close)

        self.dial(a, ECHO_NTI)
        self.wait_text(a, "Label8", "Numérotation en cours")
        self.wait_text(a, "Label8", "Communication avec")
        self.assertEqual(a.text("Label7", "FormPrincipale"), "Test d'écho")
        self.assertEqual(self.presence(ECHO_NTI), ["EnCom"])

        # Busy for a second caller, as the directory says.
        self.dial(b, ECHO_NTI)
        self.wait_text(b, "Label8", "Utilisateur déjà en communication")
        # Strangers: a hang-up or an offer is acknowledged and changes
        # nothing; their datagrams are not returned.
        for text in ("RAC", str(SECOND)):
            self.assertEqual(self.send_message(text, self.stranger_addr), REPLY)
        stranger.sendto(b"\x00" * 65 * 5, (self.echo_addr, 9555))
        self.assertTrue(a.session()["InConversation"])

        # The echo hangs up by itself after the call length.
        self.assertTrue(wait_until(lambda: not a.session()["InConversation"],
                                   CALL_SECONDS + 30), a.session())
        self.wait_text(a, "Label38", "APPELER LE :")
        self.assertTrue(wait_until(lambda: self.ended_lines(), 10), self.echo.lines())
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI, CALLER) == ["Oui", "Oui"]))
        # The stranger's offer was an attempt of its own, checked and dropped.
        stranger_offer = [l for l in self.ended_lines() if f"call from {SECOND}" in l]
        self.assertEqual(len(stranger_offer), 1, self.ended_lines())
        self.assertIn(f"not answered: offer from {self.stranger_addr}, but {SECOND} is at",
                      stranger_offer[0])
        ended = [l for l in self.ended_lines() if f"call from {CALLER}" in l]
        self.assertEqual(len(ended), 1, ended)
        self.assertRegex(ended[0], r"call from 1001 \(Zoe Martin\) at 127\.\S+ answered, "
                                   r"\d+ s;.*ended: time limit$")
        stranger.setblocking(False)
        with self.assertRaises(BlockingIOError):
            stranger.recv(4096)

        log = read_call_log(a.data)
        self.assertEqual([(e["result"], e["outgoing"], e["interlocutor"]) for e in log],
                         [("Appel accepté", True, "Test d'écho")])
        self.assertGreaterEqual(log[0]["seconds"], CALL_SECONDS)
        self.assertEqual([(e["result"], e["outgoing"]) for e in read_call_log(b.data)],
                         [("Utilisateur déjà en communication"[:30], True)])  # a 30-char field

        a.call(op="quit")
        a.wait_exit()
        self.check_heard(read_wav(played), read_wav(speech))

    def check_heard(self, heard, speech):
        """Every half-second of speech heard is the greeting, the caller's own
        speech about a second late, or the goodbye, in that order."""
        greeting, goodbye = read_wav(GREETING), read_wav(GOODBYE)
        sent = np.tile(speech, len(heard) // len(speech) + 2)
        half = RATE // 2
        kinds = []
        for start in range(0, len(heard) - half + 1, half):
            chunk = heard[start:start + half]
            if np.sqrt(np.mean(chunk ** 2)) < 300:
                continue
            echo_score, lag = best_lag(chunk, sent, start, 0.3, 4.0)
            scores = {"greeting": (best_match(chunk, greeting), 0.0),
                      "echo": (echo_score, lag),
                      "goodbye": (best_match(chunk, goodbye), 0.0)}
            kind, runner_up = sorted(scores, key=lambda k: scores[k][0], reverse=True)[:2]
            # A half-second holding a cut or a concealed unit matches its own
            # source less well, and then a chance match elsewhere can come
            # close: only clear winners decide the order.
            clear = scores[kind][0] >= 0.7 and scores[kind][0] - scores[runner_up][0] >= 0.15
            kinds.append((kind, *scores[kind], clear))
        print("chunks:", [(k, round(s, 2), c) for k, s, _, c in kinds])
        order = [k for k, _, _, c in kinds if c]
        summary = {k: (order.count(k), float(np.mean([s for kk, s, _, c in kinds if kk == k and c] or [0])))
                   for k in ("greeting", "echo", "goodbye")}
        print("heard:", summary)
        self.assertEqual(order, sorted(order, key=["greeting", "echo", "goodbye"].index), order)
        self.assertGreaterEqual(summary["greeting"][0], 6, summary)
        self.assertGreaterEqual(summary["echo"][0], 4, summary)
        self.assertGreaterEqual(summary["goodbye"][0], 2, summary)
        for kind, (count, score) in summary.items():
            self.assertGreaterEqual(score, 0.8, f"{kind}: correlation {score:.3f}")
        delay = float(np.median([lag for k, _, lag, c in kinds if k == "echo" and c]))
        print(f"echo delay found: {delay:.2f} s")
        self.assertGreaterEqual(delay, 0.95)

    def test_logs_on_again_when_forgotten_and_logs_off_on_sigterm(self):
        self.start_service("--refresh-seconds", "1")
        # The directory forgets the echo (as after a restart with its
        # presence lost): it is back at the next refresh.
        directory_get(self.srv, f"/telephone/fermeture.asp?NTI={ECHO_NTI}&Pass=echo-pw")
        self.assertEqual(self.presence(ECHO_NTI), ["No"])
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["Oui"]))

        a = self.caller("a", CALLER, b"pa")
        self.dial(a, ECHO_NTI)
        self.wait_text(a, "Label8", "Communication avec")
        self.echo.proc.terminate()
        self.assertEqual(self.echo.proc.wait(timeout=20), 0)
        self.wait_text(a, "Label38", "APPELER LE :")
        self.assertFalse(a.session()["InConversation"])
        self.assertEqual(self.presence(ECHO_NTI), ["No"])
        self.assertRegex(self.ended_lines()[-1], r"answered, \d+ s;.*ended: shutdown$")
        self.assertIn("brivox.echo: logged off", self.echo.lines())

    def test_offer_from_another_address_than_the_callers_is_not_answered(self):
        self.start_service()
        # The NTI of a subscriber logged on elsewhere, offered from here:
        # answering would send the greeting to someone who did not call.
        directory_get(self.srv, f"/telephone/demarrage.asp?NTI={CALLER}&pass=pa"
                                f"&IP=198.18.0.9&VER=1.3.0")
        self.assertEqual(self.send_message(str(CALLER), self.stranger_addr), REPLY)
        self.assertTrue(wait_until(lambda: self.ended_lines()), self.echo.lines())
        self.assertIn(f"offer from {self.stranger_addr}, but {CALLER} is at 198.18.0.9",
                      self.ended_lines()[0])
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["Oui"]))

    def scripted(self, n):
        """Callers of the original protocol written by hand, each on an
        address of its own."""
        callers = []
        for i in range(n):
            addr = address_pair()[0]
            c = Caller(addr, 2001 + i, f"p{i}")
            self.addCleanup(c.close)
            callers.append(c)
        return callers

    def test_callers_at_once_each_hear_their_own_speech_and_the_bound_is_busy(self):
        speech = os.path.join(self.work, "speech.wav")
        make_speech(speech, "Bonjour, je fais un essai avec le service d'écho. Un, deux, trois, "
                            "quatre, cinq. Est-ce que ma voix revient bien ?", "fr")
        blocks, fmt = encode_gsm(speech, self.work)
        call_seconds = 13  # the greeting, then six seconds of echo
        # Three lines at the directory, two at the echo.
        self.start_service("--call-seconds", str(call_seconds), "--max-calls", "2",
                           "--ring-seconds", "0",
                           subscribers=[(2001 + i, f"p{i}", "Essai", str(i), "") for i in range(3)],
                           lines=3)
        callers = self.scripted(3)
        for c in callers:
            self.assertIn("Messages :", c.log_on(self.srv.address))
        crowd = Crowd(callers, blocks)
        a, b, c = callers

        # Past the echo's own bound (the directory counted one line fewer in
        # use): a clear "NOK".
        for x in (a, b):
            self.assertEqual(x.call(self.srv.address, ECHO_NTI), self.echo_addr)
        self.assertTrue(crowd.run(15, lambda: a.answered_at and b.answered_at), (a.messages, b.messages))
        self.assertEqual(c.call(self.srv.address, ECHO_NTI), self.echo_addr)
        self.assertTrue(crowd.run(15, lambda: c.finished()), c.messages)
        self.assertEqual(c.messages, ["NOK"])
        for x in (a, b):
            self.assertEqual(exchange(self.echo_addr, x.addr, "RAC", source=x.addr), REPLY)
        for x in callers:
            x.end(self.srv.address)
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["Oui"]))
        self.assertTrue(wait_until(lambda: len(self.ended_lines()) == 3), self.echo.lines())
        self.assertRegex(self.ended_lines()[0], r"not answered: busy$")

        # As many lines at the directory as at the echo: the third caller
        # finds it busy while the two talk, each hearing its own speech.
        self.set_lines(2)
        for x in callers:
            x.reset()
        for x in (a, b):
            self.assertEqual(x.call(self.srv.address, ECHO_NTI), self.echo_addr)
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["EnCom"]))
        self.assertEqual(c.call(self.srv.address, ECHO_NTI), "EnCom")
        c.end(self.srv.address)
        self.assertTrue(crowd.run(call_seconds + 30), [x.messages for x in callers])
        for x in (a, b):
            self.assertEqual(x.messages, ["OK", "RAC"])
            heard = judge(x, blocks, fmt, read_wav(speech), self.work, silence=silence_block(self.work))
            print(x.nti, heard)
            self.assertGreaterEqual(heard["chunks"], 6, heard)
            self.assertGreaterEqual(heard["score"], 0.8, heard)
            x.end(self.srv.address)
        self.assertTrue(wait_until(lambda: self.presence(ECHO_NTI) == ["Oui"]))
        talked = [l for l in self.ended_lines() if l.endswith("ended: time limit")]
        self.assertEqual(len(talked), 2, self.ended_lines())


if __name__ == "__main__":
    unittest.main(verbosity=2)
