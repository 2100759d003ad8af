"""Two brivox-directory instances on one PostgreSQL database behind nginx:
whichever instance answers, subscribers, presence, messages, rate limits and
passwords agree, and clients through nginx keep working when one instance dies.
Skips, saying why, without PostgreSQL or nginx."""
import http.client
import os
import re
import shutil
import tempfile
import threading
import unittest
import urllib.parse

import serverprocs


def request(port, path, method="GET", body=None, headers=None, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                      source_address=(source, 0) if source else None)
    try:
        hdrs = dict(headers or {})
        if body is not None:
            hdrs["Content-Type"] = "application/x-www-form-urlencoded"
            body = urllib.parse.urlencode(body)
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def lines(text):
    """The client's reading: after <body>, lines ended by CR LF, empty ones dropped."""
    text = text[text.find(">", text.find("<body")) + 1:]
    out = []
    for line in text.split("\r\n"):
        if line.startswith("</body>"):
            break
        if line.strip():
            out.append(line.strip())
    return out


class TwoInstancesBehindNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = serverprocs.PostgresDatabase("brivox_lb")
        if not cls.db.url:
            raise unittest.SkipTest("no PostgreSQL cluster (postgresql not installed?)")
        if not serverprocs.nginx_binary():
            cls.db.close()
            raise unittest.SkipTest("nginx is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="brivox-lb-")
        # nginx's workers run as nobody: they need nothing from here but the config.
        os.chmod(cls.tmp, 0o755)
        r = serverprocs.admin(cls.db.url, "add-subscriber", "1001", "secret", "Martin", "Alice",
                              "ACME")
        assert r.returncode == 0, r.stderr
        proxy = ["--trusted-proxy", "127.0.0.1"]
        cls.a = serverprocs.Instance(cls.tmp, cls.db.url, *proxy)
        cls.b = serverprocs.Instance(cls.tmp, cls.db.url, *proxy)
        cls.nginx = serverprocs.Nginx(cls.tmp, [cls.a.port, cls.b.port])

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.a.stop()
        cls.b.stop()
        cls.db.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_1_instances_agree(self):
        a, b = self.a.port, self.b.port
        status, page = request(a, "/telephone/inscription.asp", "POST",
                               {"nom": "Durand", "prenom": "Bob", "societe": "",
                                "motdepasse": "bob-pass", "confirmation": "bob-pass"})
        self.assertEqual(status, 200, page)
        nti = re.search(r'id="nti">(\d+)<', page).group(1)
        logon = "/telephone/demarrage.asp?NTI=%s&pass=bob-pass&IP=10.0.0.2&VER=1.3.0" % nti
        self.assertEqual(lines(request(b, logon)[1])[0], "Messages :")
        self.assertEqual(lines(request(a, "/telephone/demarrage.asp?NTI=1001&pass=secret"
                                          "&IP=10.0.0.1&VER=1.3.0")[1])[0], "Messages :")
        for port in (a, b):
            self.assertEqual(lines(request(port, "/telephone/test_nti.asp?NBNTI=2&1=1001&2=" +
                                           nti)[1]), ["1=Oui<br>", "2=Oui<br>"])
            self.assertEqual(lines(request(port, "/telephone/get_info_nti.asp?NTI=" + nti)[1]),
                             ["Durand<br>", "Bob<br>", "<br>"])
        # Alice calls Bob through A; Bob's look-up through B finds her in the call.
        look = "/telephone/get_info_nti_c.asp?NTI=1001&pass=secret&NTI2=" + nti
        self.assertEqual(lines(request(a, look)[1])[0], "IP:10.0.0.2<br>")
        self.assertEqual(lines(request(b, "/telephone/test_nti.asp?NBNTI=1&1=1001")[1]),
                         ["1=EnCom<br>"])
        back = "/telephone/get_info_nti_r.asp?NTI=%s&pass=bob-pass&NTI2=1001" % nti
        self.assertEqual(lines(request(b, back)[1])[0], "IP:10.0.0.1<br>")
        self.assertEqual(lines(request(b, "/telephone/f_appel.asp?NTI=1001&Pass=secret")[1]),
                         ["OK"])
        self.assertEqual(lines(request(a, "/telephone/test_nti.asp?NBNTI=1&1=1001")[1]),
                         ["1=Oui<br>"])
        # A message written through B is read through A.
        status, page = request(b, "/telephone/message.asp", "POST",
                               {"de": nti, "motdepasse": "bob-pass", "a": "1001",
                                "texte": "Rappelle-moi"})
        self.assertEqual(status, 200, page)
        self.assertIn("1 ", lines(request(a, "/telephone/demarrage.asp?NTI=1001&pass=secret"
                                                 "&IP=10.0.0.1&VER=1.3.0")[1])[2] + " ")
        status, page = request(a, "/telephone/lire_messages.asp", "POST",
                               {"nti": "1001", "motdepasse": "secret"})
        self.assertIn("Rappelle-moi", page)

    def test_2_limits_and_passwords_are_shared(self):
        a, b = self.a.port, self.b.port
        guesser = {"X-Forwarded-For": "198.51.100.9"}
        for i in range(10):
            port = a if i % 2 else b
            r = request(port, "/telephone/demarrage.asp?NTI=1001&pass=guess%d&IP=10.0.0.9" % i,
                        headers=guesser)
            self.assertEqual(lines(r[1])[0], "ERREUR")
        # Five failures seen by each instance are ten for the service.
        for port in (a, b):
            r = request(port, "/telephone/demarrage.asp?NTI=1001&pass=secret&IP=10.0.0.9",
                        headers=guesser)
            self.assertEqual(lines(r[1])[0], "ERREUR")
        r = request(a, "/telephone/demarrage.asp?NTI=1001&pass=secret&IP=10.0.0.1",
                    headers={"X-Forwarded-For": "198.51.100.20"})
        self.assertEqual(lines(r[1])[0], "Messages :")
        # A password changed while both hold the old one's digest.
        for port in (a, b):
            self.assertEqual(lines(request(port, "/telephone/get_info_nti_c.asp?NTI=1001"
                                                 "&pass=secret&NTI2=1")[1])[0], "IP:N<br>")
        r = serverprocs.admin(self.db.url, "set-password", "1001", "new-secret")
        self.assertEqual(r.returncode, 0, r.stderr)
        for port in (a, b):
            self.assertEqual(lines(request(port, "/telephone/get_info_nti_c.asp?NTI=1001"
                                                 "&pass=secret&NTI2=1")[1])[0], "ERREUR")
            self.assertEqual(lines(request(port, "/telephone/get_info_nti_c.asp?NTI=1001"
                                                 "&pass=new-secret&NTI2=1")[1])[0], "IP:N<br>")

    def test_3_through_nginx_one_instance_killed(self):
        port = self.nginx.port
        # Through nginx, the client's own address counts: another address is not blocked.
        r = request(port, "/telephone/demarrage.asp?NTI=1001&pass=new-secret&IP=10.0.0.1",
                    source="127.0.0.7")
        self.assertEqual(lines(r[1])[0], "Messages :")
        results = []
        stop = threading.Event()

        def client(source):
            while not stop.is_set():
                try:
                    status, text = request(port, "/telephone/get_info_nti_c.asp?NTI=1001"
                                                 "&pass=new-secret&NTI2=1", source=source)
                    results.append(status == 200 and lines(text)[:1] == ["IP:N<br>"])
                except OSError:
                    results.append(False)
        threads = [threading.Thread(target=client, args=("127.0.0.%d" % (10 + i),))
                   for i in range(4)]
        for t in threads:
            t.start()
        self.assertTrue(serverprocs.wait_until(lambda: len(results) >= 200, 30))
        self.a.kill()
        done = len(results)
        self.assertTrue(serverprocs.wait_until(lambda: len(results) >= done + 400, 60))
        stop.set()
        for t in threads:
            t.join(15)
        self.assertEqual(results.count(False), 0, "%d of %d look-ups failed" %
                         (results.count(False), len(results)))


if __name__ == "__main__":
    unittest.main()
