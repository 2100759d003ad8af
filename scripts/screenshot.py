#!/usr/bin/env python3
"""Runs the client under Xvfb and saves PNGs of its windows.

Starts a private Xvfb, a directory server with one subscriber (when the
server is built), and the client with a fresh config folder; drives the
windows through the automation endpoint and captures each with ImageMagick.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BRIVOX_BUILD_DIR", os.path.join(ROOT, "build"))


class Client:
    def __init__(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buf = b""

    def call(self, **request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed the automation socket")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def wait(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.1)
        return False


def shown(client, window):
    return any(w["name"] == window and w["visible"] for w in client.call(op="windows")["windows"])


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display")


def window_id(display, title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":.*\s(\d+)x(\d+)\+', line)
        if m and m.group(2) == title and int(m.group(3)) > 1:
            return m.group(1)
    return None


def capture(display, title, path):
    wid = window_id(display, title)
    if not wid:
        print(f"screenshot: no window titled {title!r}", file=sys.stderr)
        return
    subprocess.run(["import", "-window", wid, path], env={**os.environ, "DISPLAY": display},
                   check=True)
    print(path)


def main():
    out = sys.argv[1]
    extra = sys.argv[2:]
    work = tempfile.mkdtemp(prefix="brivox-shot-")
    n = free_display()
    display = f":{n}"
    procs = []
    try:
        # Room for the windows at the scale asked (QT_SCALE_FACTOR).
        scale = float(os.environ.get("QT_SCALE_FACTOR", "1") or 1)
        screen = "%dx%dx24" % (int(1024 * scale), int(768 * scale))
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        env = {**os.environ, "DISPLAY": display, "QT_QPA_PLATFORM": "xcb"}
        server = os.path.join(BUILD, "server", "brivox-directory")
        args = []
        if os.path.exists(server) and not any(a.startswith("--directory") for a in extra):
            db = os.path.join(work, "directory.db")
            subprocess.run([server, "--db", db, "add-subscriber", "1001", "secret", "Martin", "Zoé",
                            "Brivox"], check=True, stdout=subprocess.DEVNULL)
            portfile = os.path.join(work, "port")
            procs.append(subprocess.Popen([server, "--db", db, "--listen", "127.0.0.1:0",
                                           "--port-file", portfile]))
            for _ in range(100):
                if os.path.exists(portfile) and open(portfile).read().strip():
                    break
                time.sleep(0.05)
            args += ["--directory", "127.0.0.1:" + open(portfile).read().strip()]
            config = os.path.join(work, "config")
            os.makedirs(config)
            # A stored identity, so the client logs on without the first-run dialog.
            mdp = bytes(0xFF ^ b for b in reversed(b"secret")).hex()
            with open(os.path.join(config, "settings.dat"), "w") as f:
                f.write("BRIVOX-SETTINGS 1\n[\\software\\Brivox]\nNTI=sz:%s\nMDP=sz:%s\n"
                        % (b"1001".hex(), mdp))
        else:
            config = os.path.join(work, "config")
            os.makedirs(config)
        sock = os.path.join(work, "automation.sock")
        data = os.path.join(work, "data")
        os.makedirs(data)
        shutil.copy(os.path.join(ROOT, "resources", "defaut.wav"), data) if os.path.exists(
            os.path.join(ROOT, "resources", "defaut.wav")) else None
        procs.append(subprocess.Popen([os.path.join(BUILD, "src", "app", "brivox"), "--config", config,
                                       "--audio", "null", "--automation", sock] + args + extra,
                                      cwd=data, env=env))
        c = Client(sock)
        c.wait(lambda: c.call(op="get", window="FormPrincipale", name="Label63")["text"] != "non attribué", 5)
        time.sleep(0.7)
        capture(display, "Brivox", os.path.join(out, "main.png"))
        c.call(op="click", window="FormPrincipale", name="Label52")
        time.sleep(0.5)
        capture(display, "Brivox", os.path.join(out, "main-stats.png"))
        c.call(op="click", window="FormPrincipale", name="Label52")
        c.call(op="click", window="FormPrincipale", name="Label39")
        c.wait(lambda: shown(c, "FormParametres"))
        for i, page in enumerate(["identite", "sonnerie", "delai", "voix"]):
            c.call(op="set", window="FormParametres", name="PageControl1", value=i)
            time.sleep(0.4)
            capture(display, "Paramètres ", os.path.join(out, f"settings-{page}.png"))
        c.call(op="click", window="FormParametres", name="Button3")
        c.wait(lambda: not shown(c, "FormParametres"))
        c.call(op="click", window="FormPrincipale", name="Label40")
        c.wait(lambda: shown(c, "FormAPropos"))
        time.sleep(0.4)
        capture(display, "À propos", os.path.join(out, "about.png"))
        c.call(op="click", window="FormAPropos", name="Label39")
        c.wait(lambda: not shown(c, "FormAPropos"))
        for button, window, title, name in [("Label10", "FormAgenda", "Répertoire", "agenda"),
                                            ("Image5", "FormHistorique", "Journal des appels",
                                             "call-log")]:
            c.call(op="click", window="FormPrincipale", name=button)
            if c.wait(lambda: shown(c, window)):
                time.sleep(0.6)
                capture(display, title, os.path.join(out, name + ".png"))
                c.call(op="click", window=window, name="Fermer")
                c.wait(lambda: not shown(c, window))
        c.call(op="quit")
        procs[-1].wait(timeout=20)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
