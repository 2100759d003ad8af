"""How many callers brivox-echo serves at once: for each count, that many
callers of the original protocol (tests/e2e/scripted_callers.py: pre-encoded
speech, one loopback address each, all in this one process) call the echo
within two seconds and talk for the whole call. This process and the
directory run on one core, brivox-echo alone on the other. A caller keeps
its speech when the correlation of what it would hear (each returned
datagram played at its send time + 1 s + 200 ms, later is silence) with the
spoken source is at least 0.8; the figure is the largest count at which
every caller does.

    BRIVOX_BINARY_DIR=build python3 bench/voice/echo_many.py [COUNTS] [CALL_SECONDS]

COUNTS is a comma-separated list (default 10,25,50,75,100); the echo and
the directory take as many calls at once as the largest.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from scripted_callers import (Caller, Crowd, Source, directory_get, encode_gsm, judge,  # noqa: E402
                              silence_block)
from test_voice import make_speech, read_wav  # noqa: E402

BUILD = os.path.abspath(os.environ.get("BRIVOX_BINARY_DIR", "build"))
SERVER = os.path.join(BUILD, "server", "brivox-directory")
ECHO = os.path.join(BUILD, "src", "echo", "brivox-echo")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def presence(directory, nti):
    return directory_get(directory, f"/telephone/test_nti.asp?NBNTI=1&1={nti}").split("1=")[1][:3]


def wait(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def round_of(n, callers, crowd, directory, echo_addr, call_seconds, blocks, fmt, source, silence,
             work, echo_pid):
    for c in callers[:n]:
        c.reset()
    group = callers[:n]
    crowd.callers = group
    # Everyone calls within two seconds, in a random order.
    starts = sorted((random.uniform(0, 2), i) for i in range(n))
    t0 = time.monotonic()
    cpu0 = cpu_seconds(echo_pid)
    refused = []
    for at, i in starts:
        crowd.run(max(0.0, t0 + at - time.monotonic()), lambda: False)
        value = group[i].call(directory, "1000")
        if value != echo_addr:
            refused.append(value)
    crowd.run(call_seconds + 40)
    cpu = cpu_seconds(echo_pid) - cpu0
    elapsed = time.monotonic() - t0
    results = []
    for c in group:
        c.end(directory)
        r = judge(c, blocks, fmt, source, work, silence=silence)
        r["answered"] = c.answered_at is not None
        results.append(r)
    wait(lambda: presence(directory, 1000) == "Oui", 30)
    scores = sorted(r["score"] for r in results)
    kept = sum(1 for r in results if r["answered"] and r["score"] >= 0.8)
    print(f"{n:4d} callers: {kept:4d} kept speech (>= 0.8), correlation min {scores[0]:.3f} "
          f"median {scores[len(scores) // 2]:.3f}; not answered {sum(not r['answered'] for r in results)}"
          f" (directory: {', '.join(sorted(set(refused))) or '-'}); late {sum(r['late'] for r in results)}"
          f" lost {sum(r['lost'] for r in results)} of {sum(r['echoed'] + r['lost'] for r in results)}"
          f" echoed datagrams; brivox-echo CPU {cpu / elapsed * 100:.0f} % of its core", flush=True)
    return kept == n


def main():
    counts = [int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "10,25,50,75,100").split(",")]
    call_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        sys.exit("echo_many: needs two cores (callers on one, brivox-echo on the other)")
    caller_core, echo_core = cores[0], cores[1]
    os.sched_setaffinity(0, {caller_core})  # this process and the directory
    work = tempfile.mkdtemp(prefix="brivox-echo-many-")
    block = os.getpid() % 200 + 20
    echo_addr = f"127.{block}.0.1"
    most = max(counts)
    procs = []
    callers = []
    try:
        speech = os.path.join(work, "speech.wav")
        make_speech(speech, "Bonjour, je fais un essai avec le service d'écho. Un, deux, trois, "
                            "quatre, cinq, six, sept. Est-ce que ma voix revient bien ? Voici une "
                            "phrase assez longue, avec des mots variés.", "fr")
        blocks, fmt = encode_gsm(speech, work)
        source = Source(read_wav(speech), 8000 // 2)
        silence = silence_block(work)

        db = os.path.join(work, "d.db")
        for i in range(most):
            subprocess.run([SERVER, "--db", db, "add-subscriber", str(2001 + i), f"p{i}", "Banc",
                            str(i), ""], check=True, capture_output=True)
        subprocess.run([SERVER, "--db", db, "add-service-echo", "pw"], check=True,
                       capture_output=True)
        subprocess.run([SERVER, "--db", db, "set-max-calls", "1000", str(most)], check=True,
                       capture_output=True)
        portfile = os.path.join(work, "port")
        procs.append(subprocess.Popen([SERVER, "--db", db, "--listen", "127.0.0.1:0",
                                       "--port-file", portfile], stdout=subprocess.DEVNULL))
        wait(lambda: os.path.exists(portfile) and os.path.getsize(portfile) > 0, 30)
        directory = f"127.0.0.1:{int(open(portfile).read())}"
        echo = subprocess.Popen(["taskset", "-c", str(echo_core), ECHO, "--directory", directory,
                                 "--address", echo_addr, "--password", "pw", "--call-seconds",
                                 str(call_seconds), "--max-calls", str(most)],
                                stderr=open(os.path.join(work, "echo.log"), "w"))
        procs.append(echo)
        if not wait(lambda: presence(directory, 1000) == "Oui", 30):
            sys.exit("echo_many: brivox-echo did not log on")
        for i in range(most):
            c = Caller(f"127.{block}.{1 + i // 250}.{i % 250 + 2}", 2001 + i, f"p{i}")
            c.log_on(directory)
            callers.append(c)
        crowd = Crowd(callers, blocks)
        print(f"callers on core {caller_core}, brivox-echo on core {echo_core}; "
              f"{call_seconds} s calls (6.6 s greeting, then echo)", flush=True)
        best = 0
        for n in counts:
            if round_of(n, callers, crowd, directory, echo_addr, call_seconds, blocks, fmt, source,
                        silence, work, echo.pid):
                best = max(best, n)
        print(f"largest count with every caller's speech kept: {best}")
    finally:
        for c in callers:
            c.close()
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
