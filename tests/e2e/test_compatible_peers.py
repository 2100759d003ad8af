"""A peer of the original protocol (written by hand, tests/e2e/original_peer.py)
calls a Brivox client and is called by it, on the public side and within one
home, while tcpdump watches the client's interface the whole time. Every
message on port 6711 must be the original length-prefixed text with its
16-byte acknowledgement, every datagram on port 9555 whole 65-byte GSM
blocks, and every answer of the directory's pages to the client the bytes
those pages have always answered: whatever else a client can do, none of it
shows there."""
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse

from brivox_harness import (BrivoxTestCase, Client, DirectoryServer, scramble, wait_until,
                            write_store)
from nat_topology import PORT_KEEPING, topology_or_skip
from packet_capture import Capture, tcp_streams, udp_datagrams
from scripted_callers import encode_gsm

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "original_peer.py")
CLIENT_NTI, PEER_NTI = "1001", "2002"
SUBSCRIBERS = {CLIENT_NTI: ("pa", "Martin", "Zoe"), PEER_NTI: ("pb", "Durand", "Luc")}
FORM = "FormPrincipale"
REPLY = b"OK" + b" " * 14
TEXTS = re.compile(rb"-?\d+|OK|NOK|NODEC|RAC", re.IGNORECASE)
ANSWER_HEAD = b"<html><head><title>Brivox</title></head><body>\r\n"
ANSWER_TAIL = b"</body></html>\r\n"


def original_messages(stream):
    """The messages of one connection's stream to port 6711, or None when it
    holds anything but whole messages of the original format."""
    out = []
    while stream:
        if len(stream) < 4 or not stream[:4].isdigit():
            return None
        n = int(stream[:4])
        name, rest = stream[4:4 + n], stream[4 + n:]
        if len(rest) < 4 or not rest[:4].isdigit() or len(rest) < 4 + int(rest[:4]):
            return None
        text, stream = rest[4:4 + int(rest[:4])], rest[4 + int(rest[:4]):]
        out.append((name, text))
    return out


def http_exchanges(request_stream, answer_stream):
    """[(path, status, headers, body)] of one connection."""
    paths = re.findall(rb"^GET (\S+) HTTP/1\.[01]\r\n", request_stream, re.MULTILINE)
    out = []
    for path in paths:
        head, _, rest = answer_stream.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        headers = {k.strip().lower(): v.strip()
                   for k, _, v in (h.partition(b":") for h in lines[1:])}
        size = int(headers.get(b"content-length", b"0"))
        out.append((path.decode(), lines[0], headers, rest[:size]))
        answer_stream = rest[size:]
    return out


class CompatiblePeersTest(BrivoxTestCase):
    def setUp(self):
        super().setUp()
        self.net = topology_or_skip(self, check=False, public=("dir", "peer", "client"),
                                    homes={"A": (PORT_KEEPING, 2)})
        tone = os.path.join(self.work, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "2",
                        "sine", "440"], check=True)
        self.blocks = os.path.join(self.work, "blocks.gsm")
        with open(self.blocks, "wb") as f:
            f.write(encode_gsm(tone, self.work)[0])
        os.chmod(self.work, 0o755)

    def expected_answer(self, path, addresses):
        """The body a page of the original protocol answers; None for others."""
        url = urllib.parse.urlsplit(path)
        page = url.path.rsplit("/", 1)[-1]
        query = dict(urllib.parse.parse_qsl(url.query))
        if page == "demarrage.asp":
            _, last, first = SUBSCRIBERS[query["NTI"]]
            lines = ["Messages :", f"Bonjour {first} {last}", "Pas de nouveau message",
                     "Version:OK"]
        elif page in ("get_info_nti_c.asp", "get_info_nti_r.asp"):
            _, last, first = SUBSCRIBERS[query["NTI2"]]
            lines = [f"IP:{addresses[query['NTI2']]}<br>", f"{last}<br>", f"{first}<br>"]
        elif page in ("f_appel.asp", "fermeture.asp"):
            lines = ["OK"]
        else:
            return None
        return ANSWER_HEAD + b"".join(line.encode("cp1252") + b"\r\n" for line in lines) \
            + ANSWER_TAIL

    def run_case(self, client_host, peer_host, client_calls):
        net = self.net
        work = os.path.join(self.work, f"{client_host}-{'calls' if client_calls else 'called'}")
        os.makedirs(work)
        srv = DirectoryServer(work, host=net.address("dir"), prefix=net.prefix("dir"))
        for n, (pw, last, first) in SUBSCRIBERS.items():
            srv.add(n, pw, last, first, "ACME")
        self.addCleanup(srv.stop)
        srv.start()
        capture = Capture(net.prefix(client_host), "eth0",
                          f"tcp port 6711 or udp port 9555 or tcp port {srv.port}",
                          os.path.join(work, "client.pcap"))
        self.addCleanup(capture.close)
        # A capable client: the peer cannot take the new route, so nothing of it shows.
        client = Client(work, "client", directory=srv.address, netns=net.ns(client_host),
                        rendezvous=True)
        self.addCleanup(client.stop)
        write_store(client.config, [("NTI", CLIENT_NTI), ("MDP", scramble(b"pa"))])
        client.start()
        self.assertTrue(wait_until(lambda: client.text("Label63", FORM) == CLIENT_NTI, 20))
        peer_address = net.address(peer_host)
        role = ["call", CLIENT_NTI] if not client_calls else ["answer"]
        peer = net.popen(peer_host, [sys.executable, PEER, srv.address, PEER_NTI, "pb",
                                     peer_address, self.blocks, *role],
                         cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(peer.stdout.readline().strip(), "ready")
        if client_calls:
            client.call(op="set", window=FORM, name="Edit1", text=PEER_NTI)
            client.call(op="click", window=FORM, name="Label38")
        else:
            self.assertTrue(wait_until(
                lambda: client.text("Label8", FORM) == "Acceptez-vous l'appel de", 20),
                (client.text("Label8", FORM), client.session()))
            self.assertEqual(client.text("Label7", FORM), "Luc Durand ?")
            client.call(op="click", window=FORM, name="Label18")
        self.assertTrue(wait_until(lambda: client.session()["InConversation"], 20))
        # A second of voice each way, then the client hangs up.
        self.assertTrue(wait_until(lambda: min(client.session()["SentPackets"],
                                               client.session()["ReceivedPackets"]) >= 25, 20))
        client.call(op="click", window=FORM, name="Label38")
        out, err = peer.communicate(timeout=60)
        self.assertEqual(peer.returncode, 0, err)
        result = json.loads(out.strip().splitlines()[-1])
        self.assertIn("RAC", result["messages"])
        self.assertTrue(wait_until(lambda: client.text("Label38", FORM) == "APPELER LE :"))
        client.call(op="quit")
        self.assertEqual(client.wait_exit(), 0)
        packets = capture.stop()
        self.check_capture(packets, srv.port, {CLIENT_NTI: net.address(client_host),
                                               PEER_NTI: peer_address}, client_calls)

    def check_capture(self, packets, directory_port, addresses, client_calls):
        streams = tcp_streams(packets)
        messages = []
        for (src, sport, dst, dport), data in streams:
            if dport == 6711:
                found = original_messages(data)
                self.assertIsNotNone(found, f"{src} -> {dst}:6711 sent {data[:80]!r}")
                for name, text in found:
                    self.assertTrue(TEXTS.fullmatch(text), text)
                    self.assertEqual(name.decode(), src)  # the sender's own address
                    messages.append((src, text.decode()))
            elif sport == 6711:
                self.assertEqual(data, REPLY, f"{src}:6711 -> {dst} answered {data[:80]!r}")
        client, peer = addresses[CLIENT_NTI], addresses[PEER_NTI]
        expected = ([(client, CLIENT_NTI), (peer, "OK"), (client, "RAC")] if client_calls
                    else [(peer, PEER_NTI), (client, "OK"), (client, "RAC")])
        self.assertEqual(messages, expected,
                         [(k, d[:40]) for k, d in streams if 6711 in (k[1], k[3])])
        voice = [(src, d) for src, sport, dst, dport, d in udp_datagrams(packets)
                 if 9555 in (sport, dport)]
        for src, d in voice:
            self.assertTrue(d and len(d) % 65 == 0, f"{len(d)} bytes from {src}")
        for side in (client, peer):
            self.assertGreaterEqual(sum(src == side for src, _ in voice), 25, side)

        requests = {k: d for k, d in streams if k[3] == directory_port}
        answers = {(dst, dport, src, sport): d for (src, sport, dst, dport), d in streams
                   if sport == directory_port}
        pages = []
        for key, data in requests.items():
            for path, status, headers, body in http_exchanges(data, answers.get(key, b"")):
                expected_body = self.expected_answer(path, addresses)
                if expected_body is None:
                    self.assertFalse(path.startswith("/telephone/"), path)
                    continue
                pages.append(path.split("?")[0].rsplit("/", 1)[-1])
                self.assertEqual(status, b"HTTP/1.1 200 OK", path)
                self.assertEqual(headers.get(b"content-type"), b"text/html; charset=windows-1252")
                self.assertEqual(body, expected_body, path)
        look_up = "get_info_nti_c.asp" if client_calls else "get_info_nti_r.asp"
        for page in ("demarrage.asp", look_up, "f_appel.asp", "fermeture.asp"):
            self.assertIn(page, pages)

    def test_original_peer_and_client(self):
        for where, client_host, peer_host in (("public", "client", "peer"),
                                              ("same home", "a1", "a2")):
            for client_calls in (False, True):
                with self.subTest(where=where, client_calls=client_calls):
                    self.run_case(client_host, peer_host, client_calls)


if __name__ == "__main__":
    unittest.main(verbosity=2)
