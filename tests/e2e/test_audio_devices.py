"""The sound devices a person chooses, on a private PulseAudio with extra null
sinks: the chosen speaker gets the call's voice and the ring, a choice made
during the call moves the voice, a speaker unplugged during the call gives
way to the default with a word on the main window while the call goes on,
devices plugged in and out come and go in the settings' lists, and a stored
device that is not there is listed greyed out. Without any sound server, one
French message says so, the call goes on and the main window shows it."""
import json
import os
import re
import shutil
import subprocess
import unittest

from brivox_harness import (BrivoxTestCase, address_pair, directory_get, scramble, wait_until,
                            write_store)

HARNESS = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "pulse-harness")
FMT = ["format=s16le", "rate=8000", "channels=1"]


class CallBetweenTwo(BrivoxTestCase):
    """A (silent devices) calls B (devices as configured per test)."""

    def start_pair(self, b_audio, b_env=None, b_store=()):
        srv = self.srv = self.server(subscribers=[(1001, "pa", "Martin", "Zoe", "ACME"),
                                                  (2002, "pb", "Durand", "Luc", "ACME")])
        addr_a, addr_b = address_pair()
        self.a = self.client("a", directory=srv.address, address=addr_a)
        self.b = self.client("b", directory=srv.address, address=addr_b,
                             extra=["--audio", b_audio])
        write_store(self.a.config, [("NTI", "1001"), ("MDP", scramble(b"pa"))])
        write_store(self.b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 1),
                                    ("FICSONNERIE", os.path.join(self.b.data, "defaut.wav")),
                                    ("PCSPEAKER", 0), ("DELAISONNERIE", 15), *b_store])
        self.a.start()
        self.b.start(env=b_env)
        for c, nti in ((self.a, "1001"), (self.b, "2002")):
            self.assertTrue(wait_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15))

    def ring_b(self):
        self.a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        self.a.call(op="click", window="FormPrincipale", name="Label38")
        self.assertTrue(wait_until(lambda: self.b.get("Label18", "FormPrincipale")["visible"]),
                        self.a.text("Label8", "FormPrincipale"))

    def presence(self):
        """What the directory tells a caller of each: "Oui" when free."""
        body = directory_get(self.srv, "/telephone/test_nti.asp?NBNTI=2&1=1001&2=2002")
        return re.findall(r"\d+=(\w+)<br>", body)

    def answer(self):
        self.b.call(op="click", window="FormPrincipale", name="Label18")
        self.assertTrue(wait_until(lambda: self.b.session()["InConversation"]))
        self.assertTrue(wait_until(lambda: self.a.session()["InConversation"]))

    def etat(self):
        return self.b.text("EtatAudio", "FormPrincipale")


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("pactl"), "no PulseAudio")
class ChosenDevicesTest(CallBetweenTwo):
    def setUp(self):
        super().setUp()
        self.pulse_dir = os.path.join(self.work, "pulse")
        out = subprocess.run([HARNESS, "start", self.pulse_dir, "--watch", str(os.getpid())],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        self.env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        self._stoppers.insert(0, lambda: subprocess.run([HARNESS, "stop", self.pulse_dir],
                                                        capture_output=True, timeout=30))
        self.headset = self.load_sink("casque", "Casque")
        self.load_sink("enceintes", "Enceintes")

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=10,
                              env=dict(os.environ, **self.env)).stdout

    def load_sink(self, name, description):
        return self.pactl("load-module", "module-null-sink", f"sink_name={name}",
                          f"sink_properties=device.description={description}", *FMT).strip()

    def sink_of(self, media_name):
        """The sink name B's stream called media_name plays on, or None."""
        sinks = {s["index"]: s["name"] for s in json.loads(self.pactl("-f", "json", "list",
                                                                      "sinks"))}
        for i in json.loads(self.pactl("-f", "json", "list", "sink-inputs")):
            props = i.get("properties", {})
            if props.get("application.name") == "Brivox" and props.get("media.name") == media_name:
                return sinks.get(i["sink"])
        return None

    def settings_combo(self, name):
        return self.b.get(name, "FormParametres")

    def test_chosen_speaker_gets_ring_and_voice_and_gives_way_when_unplugged(self):
        # Levels of the user's own: shown by the slider, never written.
        self.pactl("set-sink-volume", "casque", "30%")
        self.pactl("set-sink-volume", "enceintes", "20%")
        self.pactl("set-sink-mute", "enceintes", "1")
        self.pactl("set-sink-volume", "brivox_speaker", "70%")
        levels = lambda: [self.pactl(f"get-sink-{what}", sink)
                          for what in ("volume", "mute") for sink in ("enceintes", "brivox_speaker")]
        before = levels()
        self.start_pair("system", self.env, [("HAUTPARLEUR", "casque"),
                                             ("APPAREILSONNERIE", "enceintes")])
        slider = lambda: self.b.get("TrackBarOut", "FormPrincipale")["value"]
        self.assertTrue(wait_until(lambda: abs(slider() - 19661) <= 2), slider())
        combo = self.settings_combo("ComboHautParleur")
        self.assertEqual(combo["items"][0], "Par défaut")
        self.assertIn("Casque", combo["items"])
        self.assertIn("Enceintes", combo["items"])
        self.assertEqual(combo["text"], "Casque")
        ring = self.settings_combo("ComboSonnerie")
        self.assertEqual(ring["items"][:2], ["Comme le haut-parleur", "Par défaut"])
        self.assertEqual(ring["text"], "Enceintes")
        self.assertEqual(self.etat(), "")

        # The ring on the loudspeakers, the call on the headset.
        self.ring_b()
        self.assertTrue(wait_until(lambda: self.sink_of("Brivox") == "enceintes"),
                        self.pactl("list", "sink-inputs"))
        self.answer()
        self.assertTrue(wait_until(lambda: self.sink_of("Voix") == "casque"),
                        self.pactl("list", "sink-inputs"))
        self.assertEqual(self.etat(), "")

        # The headset is unplugged: the voice goes on on the default speaker.
        self.pactl("unload-module", self.headset)
        self.assertTrue(wait_until(lambda: self.sink_of("Voix") == "brivox_speaker"),
                        self.pactl("list", "sink-inputs"))
        self.assertTrue(wait_until(lambda: self.etat() == "Haut-parleur absent : son par défaut"),
                        self.etat())
        self.assertTrue(self.b.session()["InConversation"])
        combo = self.settings_combo("ComboHautParleur")
        self.assertNotIn("Casque", combo["items"])
        self.assertEqual(combo["text"], "casque (absent)")
        self.assertEqual(combo["greyed"], [combo["value"]])
        # No message for a device that went away: the indicator says it.
        self.assertNotIn("MessageBox", self.b.visible_windows())

        # The slider follows the speaker now in use.
        self.assertTrue(wait_until(lambda: abs(slider() - 45875) <= 2), slider())

        # Plugged in again: the voice comes back to it.
        self.headset = self.load_sink("casque", "Casque")
        self.assertTrue(wait_until(lambda: self.sink_of("Voix") == "casque"),
                        self.pactl("list", "sink-inputs"))
        self.assertTrue(wait_until(lambda: self.etat() == ""), self.etat())
        self.assertTrue(self.b.session()["InConversation"])
        self.assertEqual(levels(), before)

    def test_devices_come_and_go_and_a_missing_one_is_greyed(self):
        self.start_pair("system", self.env, [("MICRO", "micro_usb")])
        combo = self.settings_combo("ComboMicro")
        self.assertEqual(combo["items"][0], "Par défaut")
        # Microphones only: the four sinks' monitors are not offered.
        self.assertEqual(len(combo["items"]), 3, combo["items"])
        self.assertEqual(combo["text"], "micro_usb (absent)")
        self.assertEqual(combo["greyed"], [combo["value"]])
        self.assertTrue(wait_until(lambda: self.etat() == "Micro absent : micro par défaut"),
                        self.etat())
        self.b.call(op="click", window="FormPrincipale", name="Label39")
        self.assertTrue(self.b.wait_window("FormParametres"))
        refused = self.b.call(op="set", window="FormParametres", name="ComboMicro",
                              text="micro_usb (absent)")
        self.assertFalse(refused["ok"])
        self.assertTrue(self.b.call(op="set", window="FormParametres", name="ComboMicro",
                                    value=0)["ok"])
        self.assertEqual(self.settings_combo("ComboMicro")["text"], "Par défaut")
        self.b.call(op="click", window="FormParametres", name="Button3")  # Annuler
        self.assertTrue(wait_until(lambda: "FormParametres" not in self.b.visible_windows()))
        self.assertEqual(self.etat(), "Micro absent : micro par défaut")

        # The microphone is plugged in: listed by its description, and chosen.
        feed = self.load_sink("usb_feed", "Entree_USB")
        mic = self.pactl("load-module", "module-remap-source", "master=usb_feed.monitor",
                         "source_name=micro_usb", "source_properties=device.description=Micro_USB",
                         *FMT).strip()
        self.assertTrue(wait_until(lambda: "Micro_USB" in self.settings_combo("ComboMicro")["items"]))
        combo = self.settings_combo("ComboMicro")
        self.assertEqual(combo["text"], "Micro_USB")
        self.assertEqual(combo["greyed"], [])
        self.assertTrue(wait_until(lambda: self.etat() == ""), self.etat())

        # Unplugged again: greyed out, the default takes its place.
        self.pactl("unload-module", mic)
        self.pactl("unload-module", feed)
        self.assertTrue(wait_until(
            lambda: "Micro_USB" not in self.settings_combo("ComboMicro")["items"]))
        self.assertEqual(self.settings_combo("ComboMicro")["text"], "micro_usb (absent)")
        self.assertTrue(wait_until(lambda: self.etat() == "Micro absent : micro par défaut"),
                        self.etat())

        # The call records from the default microphone meanwhile.
        self.ring_b()
        self.answer()
        self.assertEqual(self.etat(), "Micro absent : micro par défaut")
        self.assertNotIn("MessageBox", self.b.visible_windows())


class NoSoundServerTest(CallBetweenTwo):
    def test_one_french_message_and_the_call_goes_on(self):
        nowhere = {"PULSE_SERVER": "unix:" + os.path.join(self.work, "no-server")}
        self.start_pair("system", nowhere)
        self.assertEqual(self.etat(), "")
        self.assertEqual(self.b.get("ComboMicro", "FormParametres")["items"], ["Par défaut"])
        self.ring_b()
        self.answer()

        def boxes():
            return [w for w in self.b.windows() if w["name"] == "MessageBox" and w["visible"]]
        self.assertTrue(wait_until(boxes))
        texts = [w["text"] for w in boxes()]
        self.assertEqual(len(texts), 1, texts)
        self.assertIn("Aucun serveur de son ne répond", texts[0])
        self.assertIn("l'appel continue", texts[0])
        for english in ("Problem", "handle", "sound server", "device"):
            self.assertNotIn(english, texts[0])
        self.assertEqual(self.etat(), "Micro et haut-parleur indisponibles")
        self.assertTrue(self.b.session()["InConversation"])
        self.assertTrue(self.b.call(op="press", text="OK")["ok"])
        self.assertTrue(wait_until(lambda: not boxes()))

        # The next call opens the devices again: the indicator, no second box.
        self.a.call(op="click", window="FormPrincipale", name="Label38")  # hang up
        self.assertTrue(wait_until(lambda: not self.b.session()["InConversation"], 15))
        self.assertTrue(wait_until(lambda: self.a.text("Label38", "FormPrincipale") ==
                                   "APPELER LE :", 15))
        # Each side tells the directory the call is over on its own: until
        # B's word is in, a caller is told B is busy.
        self.assertTrue(wait_until(lambda: self.presence() == ["Oui", "Oui"], 15),
                        self.presence())
        self.ring_b()
        self.answer()
        self.assertEqual(self.etat(), "Micro et haut-parleur indisponibles")
        self.assertFalse(boxes())


if __name__ == "__main__":
    unittest.main(verbosity=2)
