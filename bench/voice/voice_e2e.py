#!/usr/bin/env python3
"""Voice figures with whole processes, one table: for each datagram duration,
the mouth-to-ear delay through two clients (an impulse every 2 s in the
caller's input file, found in the callee's output file; median over the
window), the speech correlation both ways through a relay that adds 0-60 ms
of random delay, drops 3 % and reorders 1 %, and the CPU per call-second of
two clients in a call; beside it, two baresip user agents in a GSM call in
the same run, with file ends whose input lasts the whole window. Then, for
the durations under a second, the same two clients on a private PulseAudio:
mouth to ear with the devices included, and their CPU; and once more with
the sound server at a desktop's sample spec (44.1 and 48 kHz stereo), our
echo cancellation on and off.

CPU and delay are measured in ROUNDS rounds (BRIVOX_BENCH_ROUNDS, default 3),
ours and baresip's taking turns in each, so that a busy moment of the
machine falls on both alike; the table gives medians over the rounds and
the ratio of the medians, then each round's ratio.

    voice_e2e.py [SECONDS] [MS,MS,...]
"""
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "calls"))
from brivox_harness import Client, DirectoryServer, scramble, wait_until, write_store  # noqa: E402
from call_setup import Baresip  # noqa: E402
from link_relay import Link  # noqa: E402
from test_voice import make_speech, read_wav as read_wav_np, voice_score  # noqa: E402

RATE = 8000
HZ = os.sysconf("SC_CLK_TCK")
# Sample specs (rate, channels) of the sound server for the desktop table.
DESKTOP_SPECS = [(44100, 2), (48000, 2)]
_next = [0]


def cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def addresses():
    _next[0] += 1
    base = 100 + os.getpid() % 100
    return f"127.{base}.{_next[0]}.2", f"127.{base}.{_next[0]}.3"


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack(f"<{len(samples)}h", *samples))


def read_wav(path):
    with wave.open(path) as w:
        data = w.readframes(w.getnframes())
    return struct.unpack(f"<{len(data) // 2}h", data)


def clicks(samples, threshold=8000, gap=RATE):
    out, last = [], -gap
    for i, v in enumerate(samples):
        if abs(v) > threshold and i - last >= gap:
            out.append(i / RATE)
            last = i
    return out


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


class Call:
    """Two clients in a call, optionally through the impairing relay."""

    def __init__(self, work, srv, ms, audio_a, audio_b, impaired=False, env=None, echo=True,
                 wideband=False):
        """wideband: two capable clients on the rendezvous route (direct on
        loopback), which agree on Opus; checked once the call is up."""
        priv_a, priv_b = addresses()
        self.a = Client(work, f"a{_next[0]}", directory=srv.address, address=priv_a,
                        extra=["--audio", audio_a], rendezvous=wideband)
        self.b = Client(work, f"b{_next[0]}", directory=srv.address, address=priv_b,
                        extra=["--audio", audio_b], rendezvous=wideband)
        write_store(self.a.config, [("NTI", "1001"), ("MDP", scramble(b"pa")), ("DUREEPAQUET", ms),
                                    ("ANNULATIONECHO", int(echo))])
        write_store(self.b.config, [("NTI", "2002"), ("MDP", scramble(b"pb")), ("SONNERIE", 0),
                                    ("FICSONNERIE", ""), ("PCSPEAKER", 0), ("DELAISONNERIE", 15),
                                    ("DUREEPAQUET", ms), ("ANNULATIONECHO", int(echo))])
        self.a.start(env)
        self.b.start(env)
        for c, nti in ((self.a, "1001"), (self.b, "2002")):
            assert wait_until(lambda: c.text("Label63", "FormPrincipale") == nti, 15)
            if wideband:
                assert wait_until(lambda: c.session()["RendezvousReady"], 15), "no rendezvous"
        self.link = None
        if impaired:
            pub_a, pub_b = addresses()
            with sqlite3.connect(srv.db) as db:
                db.execute("UPDATE subscribers SET address = ? WHERE nti = 1001", (pub_a,))
                db.execute("UPDATE subscribers SET address = ? WHERE nti = 2002", (pub_b,))
            self.link = Link((pub_a, priv_a), (pub_b, priv_b), jitter=60, loss=0.03,
                             reorder=0.01).start()
        self.a.call(op="set", window="FormPrincipale", name="Edit1", text="2002")
        self.a.call(op="click", window="FormPrincipale", name="Label38")
        assert wait_until(lambda: self.b.get("Label18", "FormPrincipale")["visible"])
        self.b.call(op="click", window="FormPrincipale", name="Label18")
        assert wait_until(lambda: self.a.session()["InConversation"] and
                          self.b.session()["InConversation"])
        want = ("direct", "Opus") if wideband else ("compatible", "GSM")
        for c in (self.a, self.b):
            assert wait_until(lambda: c.session()["CallRoute"] == want[0], 20), \
                f"route {c.session()['CallRoute']!r}, not {want[0]}"
            assert c.session()["CallCodec"] == want[1], \
                f"codec {c.session()['CallCodec']!r}, not {want[1]}"

    def cpu(self):
        return cpu(self.a.proc.pid) + cpu(self.b.proc.pid)

    def end(self):
        self.a.call(op="click", window="FormPrincipale", name="Label38")
        wait_until(lambda: not self.b.session()["InConversation"])
        for c in (self.a, self.b):
            c.call(op="quit")
            c.wait_exit()
        if self.link:
            self.link.stop()


# The moments after a call is set up (answer, call log, windows) are not the
# steady cost of a call-second; both sides wait this long before measuring.
SETTLE_SECONDS = 2


def ours(work, srv, ms, seconds, impulse, speech):
    """(mouth-to-ear ms, impulses, CPU ms per call-second)."""
    out_b = os.path.join(work, f"out_b_{ms}.wav")
    call = Call(work, srv, ms, f"file:{impulse},{os.path.join(work, 'out_a.wav')}",
                f"file:{speech['b']},{out_b}")
    time.sleep(SETTLE_SECONDS)
    c0, t0 = call.cpu(), time.monotonic()
    time.sleep(seconds)
    cpu_ms = (call.cpu() - c0) / (time.monotonic() - t0) * 1000
    call.end()
    sent = [0.5 + 2 * k for k in range(seconds + 2)]
    delays = []
    for t in clicks(read_wav(out_b)):
        before = [s for s in sent if s <= t]
        if before:
            delays.append(t - before[-1])
    return median(delays) * 1000, len(delays), cpu_ms


def correlation(work, srv, ms, speech):
    """Speech correlation a->b, b->a through the impairing relay."""
    outs = {s: os.path.join(work, f"imp_{s}_{ms}.wav") for s in "ab"}
    call = Call(work, srv, ms, f"file:{speech['a']},{outs['a']}",
                f"file:{speech['b']},{outs['b']}", impaired=True)
    time.sleep(10)
    call.end()
    corr = {}
    for speaker, listener in (("a", "b"), ("b", "a")):
        corr[speaker] = voice_score(read_wav_np(outs[listener]), read_wav_np(speech[speaker]))[0]
    return corr["a"], corr["b"]


def pulse(command, env, *args, **kw):
    return subprocess.run([os.path.join(HERE, "..", "..", "scripts", "pulse-harness"), command,
                           *args], env=env, capture_output=True, text=True, check=True, **kw)


def through_pulse(work, tag, seconds, impulse, start_call, spec=(8000, 1)):
    """(mouth-to-ear ms, impulses, CPU ms per call-second) of a call between
    two programs on a private PulseAudio, devices included. start_call(env)
    sets the call up and returns (cpu, end): CPU seconds so far, and a
    hang-up. The impulses go into a sink that combines the microphone's feed
    and the speaker, so one recording of the speaker holds each impulse as
    sent and, later, as the other end played it: one clock for both ends."""
    env = dict(os.environ)
    pulse_dir = os.path.join(work, f"pulse_{tag}")
    for line in pulse("start", env, pulse_dir, "--rate", str(spec[0]),
                      "--channels", str(spec[1])).stdout.splitlines():
        key, _, value = line.partition("=")
        env[key] = value
    try:
        subprocess.run(["pactl", "load-module", "module-combine-sink", "sink_name=both",
                        "slaves=brivox_mic_feed,brivox_speaker", "rate=8000", "channels=1"],
                       env=env, check=True, capture_output=True)
        cpu_now, end = start_call(env)
        time.sleep(SETTLE_SECONDS)
        recording = os.path.join(work, f"pulse_{tag}.raw")
        try:
            with open(recording, "wb") as out:
                rec = subprocess.Popen(["parec", "-d", "brivox_speaker.monitor",
                                        "--format=s16le", "--rate=8000", "--channels=1", "--raw"],
                                       stdout=out, env=env)
                play = subprocess.Popen(["paplay", "-d", "both", impulse], env=env)
                c0, t0 = cpu_now(), time.monotonic()
                time.sleep(seconds)
                cpu_ms = (cpu_now() - c0) / (time.monotonic() - t0) * 1000
                play.terminate()
                rec.terminate()
                play.wait()
                rec.wait()
        finally:
            end()
    finally:
        pulse("stop", env, pulse_dir)
    data = open(recording, "rb").read()
    samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    # Each impulse as sent, then as played: the gap between the two.
    found = clicks(samples, gap=RATE // 50)
    onsets = [t for i, t in enumerate(found) if i == 0 or t - found[i - 1] > 0.03]
    groups = []
    for t in onsets:
        if groups and t - groups[-1][-1] < 1.0:
            groups[-1].append(t)
        else:
            groups.append([t])
    delays = [g[1] - g[0] for g in groups if len(g) > 1]
    return median(delays) * 1000, len(delays), cpu_ms


def ours_through_pulse(work, srv, ms, seconds, impulse, spec=(8000, 1), echo=True,
                       wideband=False):
    def start_call(env):
        call = Call(work, srv, ms, "system", "system", env=env, echo=echo, wideband=wideband)
        return call.cpu, call.end
    return through_pulse(work, f"brivox_{ms}_{spec[0]}_{int(echo)}_{int(wideband)}", seconds,
                         impulse, start_call, spec)


def baresip_through_pulse(work, seconds, impulse, spec=(8000, 1), codec="GSM"):
    def start_call(env):
        sa = Baresip(work, f"pa_{codec}", "127.0.0.2", 4483, env=env, codec=codec)
        sb = Baresip(work, f"pb_{codec}", "127.0.0.3", 4484, env=env, codec=codec)
        try:
            sa.command("dial", f"sip:pb_{codec}@127.0.0.3")
            sa.wait_event({"CALL_ESTABLISHED"})
        except Exception:
            sa.stop()
            sb.stop()
            raise

        def end():
            sa.command("hangup")
            sa.stop()
            sb.stop()
        return lambda: cpu(sa.proc.pid) + cpu(sb.proc.pid), end
    return through_pulse(work, f"baresip_{spec[0]}_{codec}", seconds, impulse, start_call, spec)


def baresip(work, seconds, impulse, speech_long):
    """(mouth-to-ear ms, impulses, CPU ms per call-second) of two agents in a GSM call."""
    sa = Baresip(work, "a", "127.0.0.2", 4481, source=impulse)
    sb = Baresip(work, "b", "127.0.0.3", 4482, source=speech_long)
    try:
        sa.command("dial", "sip:b@127.0.0.3")
        sa.wait_event({"CALL_ESTABLISHED"})
        time.sleep(SETTLE_SECONDS)
        c0, t0 = cpu(sa.proc.pid) + cpu(sb.proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu_ms = (cpu(sa.proc.pid) + cpu(sb.proc.pid) - c0) / (time.monotonic() - t0) * 1000
        sa.command("hangup")
    finally:
        sa.stop()
        sb.stop()
    out = os.path.join(sb.dir, "out.wav")
    if not os.path.exists(out):
        return float("nan"), 0, cpu_ms  # this baresip's aufile does not play into a file
    # The agents' files start at slightly different moments: the delay is
    # taken modulo the impulse period.
    delays = [((t - 0.5) % 2.0) for t in clicks(read_wav(out))]
    return median(delays) * 1000, len(delays), cpu_ms


def write_impulses(work, seconds):
    """10 ms of 1 kHz at 0.5 s and 2.5 s of a 4 s loop, in a file as long as
    the window so that baresip's input never ends. Returns its path."""
    period = [0] * (4 * RATE)
    for start in (RATE // 2, RATE // 2 + 2 * RATE):
        for i in range(80):
            period[start + i] = 20000 if (i // 4) % 2 == 0 else -20000
    impulse = os.path.join(work, "impulse.wav")
    write_wav(impulse, period * (seconds // 4 + 3))
    return impulse


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    settings = [int(x) for x in (sys.argv[2] if len(sys.argv) > 2 else "40,200,1000").split(",")]
    work = tempfile.mkdtemp(prefix="brivox-voicebench-")
    try:
        impulse = write_impulses(work, seconds)
        speech = {}
        for side, text in (("a", "Bonjour, ici Zoé. Je vous appelle pour le rendez-vous de demain."),
                           ("b", "Allô, oui, c'est Luc. Très bien, à demain alors.")):
            speech[side] = os.path.join(work, f"speech_{side}.wav")
            make_speech(speech[side], text, "fr")
        speech_long = os.path.join(work, "speech_long.wav")
        subprocess.run(["sox", speech["b"], speech_long, "repeat", str(seconds // 3 + 3)],
                       check=True)

        srv = DirectoryServer(work)
        srv.add(1001, "pa", "Martin", "Zoe", "ACME")
        srv.add(2002, "pb", "Durand", "Luc", "ACME")
        srv.start()
        rounds = int(os.environ.get("BRIVOX_BENCH_ROUNDS", "3"))
        # Per setting: lists over the rounds of (m2e, impulses, cpu).
        files = {ms: [] for ms in settings}
        pulses = {ms: [] for ms in settings if ms < 1000}
        sip, sip_pulse, corr = [], [], {}
        desktop = {(spec, echo): [] for spec in DESKTOP_SPECS for echo in (True, False)}
        sip_desktop = {spec: [] for spec in DESKTOP_SPECS}
        try:
            for ms in settings:
                corr[ms] = correlation(work, srv, ms, speech)
                print("correlation", ms, corr[ms], flush=True)
            for r in range(rounds):
                here = os.path.join(work, f"round{r}")
                os.makedirs(here)
                for ms in settings:
                    files[ms].append(ours(here, srv, ms, seconds, impulse, speech))
                    print("round", r, "file ends", ms, files[ms][-1], flush=True)
                sip.append(baresip(here, seconds, impulse, speech_long))
                print("round", r, "baresip file ends", sip[-1], flush=True)
                for ms in pulses:
                    pulses[ms].append(ours_through_pulse(here, srv, ms, seconds, impulse))
                    print("round", r, "PulseAudio", ms, pulses[ms][-1], flush=True)
                # A desktop's sound server runs at 44.1 or 48 kHz stereo; the
                # canceller on (the default) and off, 40 ms datagrams.
                for spec in DESKTOP_SPECS:
                    for echo in (True, False):
                        desktop[spec, echo].append(ours_through_pulse(
                            here, srv, 40, seconds, impulse, spec, echo))
                        print("round", r, "PulseAudio", spec, "echo", echo,
                              desktop[spec, echo][-1], flush=True)
                    sip_desktop[spec].append(baresip_through_pulse(here, seconds, impulse, spec))
                    print("round", r, "baresip PulseAudio", spec, sip_desktop[spec][-1],
                          flush=True)
                if pulses:
                    sip_pulse.append(baresip_through_pulse(here, seconds, impulse))
                    print("round", r, "baresip PulseAudio", sip_pulse[-1], flush=True)
        finally:
            srv.stop()

        def summary(runs):
            """(median m2e, impulses, median cpu, cpu per round)."""
            cpus = [c for _, _, c in runs]
            return (median(sorted(m for m, _, _ in runs)), runs[0][1],
                    median(sorted(cpus)), cpus)

        def per_round(ours_cpus, theirs_cpus):
            return " ".join(f"{a / b:.2f}" for a, b in zip(ours_cpus, theirs_cpus))

        sip_s = summary(sip)
        print(f"\nfile audio ends, loopback, {seconds} s window per figure, "
              f"medians of {rounds} rounds")
        print("| who | datagram | mouth to ear (median) | correlation a->b / b->a under impairment "
              "| CPU per call-second (2 processes) | CPU ratio ours/baresip | ratio per round |")
        print("|---|---|---|---|---|---|---|")
        for ms in settings:
            m2e, n, cpu_ms, cpus = summary(files[ms])
            ca, cb = corr[ms]
            print(f"| brivox | {ms} ms | {m2e:.0f} ms ({n} impulses) | {ca:.3f} / {cb:.3f} "
                  f"| {cpu_ms:.1f} ms | {cpu_ms / sip_s[2]:.2f} | {per_round(cpus, sip_s[3])} |")
        print(f"| baresip (GSM, aufile) | 20 ms RTP | {sip_s[0]:.0f} ms ({sip_s[1]} impulses) "
              f"| not measured | {sip_s[2]:.1f} ms | 1.00 | |")
        if pulses:
            sp = summary(sip_pulse)
            print(f"\nboth clients on a private PulseAudio (null sinks), devices included, "
                  f"medians of {rounds} rounds")
            print("| who | datagram | mouth to ear (median) | CPU per call-second (2 processes) "
                  "| CPU ratio ours/baresip | ratio per round |")
            print("|---|---|---|---|---|---|")
            for ms in pulses:
                m2e, n, cpu_ms, cpus = summary(pulses[ms])
                print(f"| brivox | {ms} ms | {m2e:.0f} ms ({n} impulses) | {cpu_ms:.1f} ms "
                      f"| {cpu_ms / sp[2]:.2f} | {per_round(cpus, sp[3])} |")
            print(f"| baresip (GSM, ALSA's pulse device) | 20 ms RTP | {sp[0]:.0f} ms "
                  f"({sp[1]} impulses) | {sp[2]:.1f} ms | 1.00 | |")
        print(f"\nthe sound server at a desktop's sample spec, 40 ms datagrams, "
              f"medians of {rounds} rounds")
        print("| server | who | mouth to ear (median) | ratio to baresip | CPU per call-second "
              "(2 processes) | CPU ratio ours/baresip |")
        print("|---|---|---|---|---|---|")
        for spec in DESKTOP_SPECS:
            sp = summary(sip_desktop[spec])
            for echo in (True, False):
                m2e, n, cpu_ms, _ = summary(desktop[spec, echo])
                print(f"| {spec[0]} Hz x{spec[1]} | brivox, cancellation {'on' if echo else 'off'} "
                      f"| {m2e:.0f} ms ({n} impulses) | {m2e / sp[0]:.2f} | {cpu_ms:.1f} ms "
                      f"| {cpu_ms / sp[2]:.2f} |")
            print(f"| {spec[0]} Hz x{spec[1]} | baresip (GSM) | {sp[0]:.0f} ms ({sp[1]} impulses) "
                  f"| 1.00 | {sp[2]:.1f} ms | 1.00 |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
