"""Two brivox-directory processes on one PostgreSQL database: a message sent
on one instance wakes the poll its recipient holds on the other (polls are
held 20 s here, so an answer with the message is the wake-up, not the time
running out). Skips, saying why, without PostgreSQL."""
import http.client
import json
import shutil
import tempfile
import threading
import time
import unittest
import urllib.parse

import serverprocs

CALL = "0123456789abcdef0123456789abcdef"


def request(port, path, method="GET", body=None, content_type=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": content_type} if content_type else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def hello(port, nti):
    status, body = request(port, "/rv/hello", "POST",
                           urllib.parse.urlencode({"NTI": nti, "pass": "secret"}),
                           "application/x-www-form-urlencoded")
    assert status == 200, body
    return json.loads(body)["token"]


def send(port, token, to, kind):
    status, body = request(port, "/rv/send?token=" + token, "POST",
                           json.dumps({"to": to, "kind": kind, "call": CALL, "body": {}}),
                           "application/json")
    return status, json.loads(body)


class HeldPoll(threading.Thread):
    def __init__(self, port, token):
        super().__init__(daemon=True)
        self.port, self.token, self.answer = port, token, None

    def run(self):
        status, body = request(self.port, "/rv/poll?token=%s&after=0" % self.token, timeout=60)
        self.answer = (status, json.loads(body), time.monotonic())


class RendezvousAcrossInstances(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = serverprocs.PostgresDatabase("brivox_rv")
        if not cls.db.url:
            raise unittest.SkipTest("no PostgreSQL cluster (postgresql not installed?)")
        cls.tmp = tempfile.mkdtemp(prefix="brivox-rv-")
        for nti, name in (("1001", "Martin"), ("1002", "Durand")):
            r = serverprocs.admin(cls.db.url, "add-subscriber", nti, "secret", name, "X", "")
            assert r.returncode == 0, r.stderr
        cls.a = serverprocs.Instance(cls.tmp, cls.db.url, "--poll-seconds", "20")
        cls.b = serverprocs.Instance(cls.tmp, cls.db.url, "--poll-seconds", "20")

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()
        cls.db.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def wake_across(self, sender_port, sender_token, poller_port, poller_token, to, kind):
        poll = HeldPoll(poller_port, poller_token)
        poll.start()
        # Accepted once the poll has reached its instance (before, the
        # recipient is not reachable: 404, and nothing is stored).
        sent = serverprocs.wait_until(
            lambda: (lambda r: r if r[0] == 200 else None)(send(sender_port, sender_token, to,
                                                               kind)), 15)
        self.assertTrue(sent, "the send was never accepted")
        sent_at = time.monotonic()
        poll.join(60)
        self.assertIsNotNone(poll.answer)
        status, answer, answered_at = poll.answer
        self.assertEqual(status, 200)
        self.assertEqual([m["id"] for m in answer["messages"]], [sent[1]["id"]])
        self.assertEqual(answer["messages"][0]["kind"], kind)
        print("%s woken on the other instance %.1f ms after the send" %
              (kind, (answered_at - sent_at) * 1000))
        return answer["last"]

    def test_send_wakes_poll_on_other_instance(self):
        a, b = self.a.port, self.b.port
        for nti, ip in (("1001", "10.0.0.1"), ("1002", "10.0.0.2")):
            status, _ = request(a, "/telephone/demarrage.asp?NTI=%s&pass=secret&IP=%s&VER=1.3.0"
                                % (nti, ip))
            self.assertEqual(status, 200)
        alice = hello(a, "1001")
        bob = hello(b, "1002")
        # Tokens are in the database: each instance knows the other's.
        self.assertEqual(send(b, alice, 1002, "offer"), (403, {"error": "not-looked-up"}))
        status, page = request(a, "/telephone/get_info_nti_c.asp?NTI=1001&pass=secret&NTI2=1002")
        self.assertIn(b"IP:10.0.0.2", page)
        self.wake_across(a, alice, b, bob, 1002, "offer")
        self.wake_across(b, bob, a, alice, 1001, "answer")


if __name__ == "__main__":
    unittest.main()
