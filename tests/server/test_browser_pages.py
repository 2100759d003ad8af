"""Every browser page of the directory in headless Chromium, driven through
the DevTools protocol: the page renders, its form submits and the next page
shows the expected text. Screenshots go to BRIVOX_SHOTS_DIR when it is set.
Skips, saying why, without Chromium or python3-websocket."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

import serverprocs

try:
    import websocket  # python3-websocket
except ImportError:
    websocket = None


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, workdir):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        args = [chromium_binary(), "--headless", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=900,700",
                "--remote-debugging-port=0", "--remote-allow-origins=*",
                "--user-data-dir=" + self.profile, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        active = os.path.join(self.profile, "DevToolsActivePort")

        def read_active():
            if not os.path.exists(active):
                return None
            with open(active) as f:
                text = f.read()
            return text if "\n" in text else None
        text = serverprocs.wait_until(read_active, 30)
        assert text, "Chromium did not start"
        port = int(text.split("\n")[0])
        pages = []

        def page_target():
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                pages[:] = [t for t in json.load(r) if t.get("type") == "page"]
            return pages
        assert serverprocs.wait_until(page_target, 15), "no page in Chromium"
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message["result"]

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r.get("result", {}).get("value")

    # What Chromium answers when a navigation replaces the document under an
    # evaluation; while a page is changing that means "not yet", not a fault.
    NAVIGATING = ("Inspected target navigated or closed", "Execution context was destroyed",
                  "Cannot find context with specified id")

    def js_while_navigating(self, expression):
        try:
            return self.js(expression)
        except AssertionError as e:
            if any(text in str(e) for text in self.NAVIGATING):
                return None
            raise

    def wait_for_new_page(self):
        """After a navigation: the new document, fully loaded."""
        assert serverprocs.wait_until(
            lambda: self.js_while_navigating("window.__brivoxOld === undefined && "
                                             "document.readyState === 'complete'"),
            20), "page did not load"

    def open(self, url):
        self.js("window.__brivoxOld = true")
        self.call("Page.navigate", url=url)
        self.wait_for_new_page()

    def submit(self, fields, form_index=0):
        self.js("window.__brivoxOld = true")
        script = "(() => { const f = document.forms[%d];" % form_index
        for name, value in fields.items():
            script += "f.querySelector(%s).value = %s;" % (json.dumps("[name=%s]" % name),
                                                            json.dumps(value))
        script += "f.querySelector('button[type=submit]').click(); })()"
        self.js_while_navigating(script)
        self.wait_for_new_page()

    def text(self):
        return self.js("document.body.innerText") or ""

    def shot(self, name):
        folder = os.environ.get("BRIVOX_SHOTS_DIR")
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class BrowserPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not chromium_binary():
            raise unittest.SkipTest("Chromium is not installed")
        if websocket is None:
            raise unittest.SkipTest("python3-websocket is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="brivox-pages-")
        db = os.path.join(cls.tmp, "d.db")
        for args in (("add-subscriber", "1001", "secret", "Martin", "Alice", "ACME"),
                     ("set-latest-version", "1.4.0", "Appels plus clairs")):
            r = serverprocs.admin(db, *args)
            assert r.returncode == 0, r.stderr
        cls.server = serverprocs.Instance(cls.tmp, db)
        cls.base = "http://127.0.0.1:%d" % cls.server.port
        cls.browser = Browser(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_pages(self):
        b = self.browser
        b.open(self.base + "/")
        self.assertIn("Rechercher un abonné", b.text())
        b.shot("01-accueil")
        # Home → sign-up by its link.
        b.js("window.__brivoxOld = true")
        b.js_while_navigating(
            "document.querySelector('a[href=\"/telephone/inscription.asp\"]').click()")
        b.wait_for_new_page()
        self.assertIn("Inscription à Brivox", b.text())
        b.shot("02-inscription")

        b.submit({"nom": "Durand", "prenom": "<b>Bob", "motdepasse": "bob-pass",
                  "confirmation": "bob-pass"})
        self.assertIn("Les caractères < et > ne sont pas acceptés", b.text())
        b.shot("03-inscription-refusee")
        b.submit({"nom": "Durand", "prenom": "Bob", "societe": "Durand & Fils",
                  "motdepasse": "bob-pass", "confirmation": "bob-pass"})
        text = b.text()
        self.assertIn("Bienvenue Bob Durand", text)
        nti = b.js("document.getElementById('nti').textContent")
        self.assertTrue(nti and nti.isdigit(), text)
        b.shot("04-inscription-faite")

        b.open(self.base + "/telephone/message.asp")
        self.assertIn("Écrire un message", b.text())
        b.shot("05-message")
        b.submit({"de": nti, "motdepasse": "bob-pass", "a": "1001",
                  "texte": "Rappelle-moi ce soir"})
        self.assertIn("Message envoyé à 1001 (Alice Martin).", b.text())
        b.shot("06-message-envoye")
        b.submit({"nti": "1001", "motdepasse": "secret"}, form_index=1)
        text = b.text()
        self.assertIn("Mes messages", text)
        self.assertIn("Rappelle-moi ce soir", text)
        self.assertIn("Bob Durand", text)
        b.shot("07-messages-lus")

        b.open(self.base + "/utilisateurs.asp")
        self.assertIn("Nom, prénom ou société", b.text())
        b.submit({"q": "durand"})
        text = b.text()
        self.assertIn("Durand & Fils", text)
        self.assertIn(nti, text)
        # Each result links to the client with its NTI.
        links = b.js("Array.from(document.querySelectorAll('a[href^=\"brivox:\"]'))"
                     ".map(a => a.getAttribute('href') + ' ' + a.textContent).join('|')")
        self.assertEqual(links, "brivox:%s Appeler" % nti)
        b.shot("08-recherche")

        b.open(self.base + "/telephone/nouveau.asp")
        text = b.text()
        self.assertIn("1.4.0", text)
        self.assertIn("Appels plus clairs", text)
        b.shot("09-nouvelle-version")


if __name__ == "__main__":
    unittest.main()
