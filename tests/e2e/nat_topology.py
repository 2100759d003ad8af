"""Home networks behind routers, made of network namespaces: a public switch
(a bridge in a namespace of its own) with public hosts on 198.18.0.0/24, and
homes, each behind a router namespace whose WAN leg is on the switch and whose
LAN leg is the home's bridge (10.N.0.0/24, the router at 10.N.0.1, the home's
hosts routed through it). Each router masquerades on its WAN leg, either
keeping the source port (one public port whatever the destination) or with
random ports (a new public port per destination), and forwards from the WAN
only what its connection tracking knows. Names are unique per run; close()
removes everything. Needs root, iproute2 and nftables.

    net = NatTopology(public=("dir", "p1"),
                      homes={"A": ("keep", 2), "B": ("random", 1)})
    net.address("a1")          # "10.1.0.2"; net.address("p1") "198.18.0.3"
    net.public_address("a1")   # the router's WAN address, "198.18.0.101"
    net.popen("a1", [...])     # runs inside a1's namespace
    uri, secret = net.start_turn("dir")
"""
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from netns_hosts import why_not_available as _hosts_unavailable

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "nat_probe.py")
PUBLIC = "198.18.0"
PORT_KEEPING, RANDOM_PORTS = "keep", "random"
TURN_PORT = 3478

# What a home router does: masquerade on the WAN leg, and from the WAN only
# what conntrack knows. The counters tell a test what the router dropped.
_RULES = """
table ip nat {{
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade{random}
  }}
}}
table inet home {{
  counter forward_dropped {{
  }}
  counter input_dropped {{
  }}
  chain forward {{
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname != "wan0" accept
    counter name "forward_dropped" drop
  }}
  chain input {{
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state established,related accept
    iifname "wan0" counter name "input_dropped" drop
  }}
}}
"""


def _run(*command):
    r = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {r.stderr.strip()}")
    return r.stdout


def _ip(*args):
    return _run("ip", *args)


def why_not_available():
    """None when the topology can be made here, else the reason."""
    reason = _hosts_unavailable()
    if reason:
        return reason
    if shutil.which("nft") is None:
        return "no `nft` command (nftables)"
    return None


class Router:
    def __init__(self, home, ns, kind, number, wan):
        self.home, self.ns, self.kind, self.number, self.wan = home, ns, kind, number, wan
        self.lan = f"10.{number}.0.1"


class NatTopology:
    """public: names of the public hosts, at 198.18.0.2, .3, ... in order.
    homes: home name -> (PORT_KEEPING or RANDOM_PORTS, number of hosts); the
    k-th home (from 1, in order) is 10.k.0.0/24, its router's WAN address
    198.18.0.(100 + k), its hosts named by the home's lower-case letter and
    their number ("a1", "a2") at 10.k.0.2, 10.k.0.3, ..."""

    def __init__(self, public=("dir", "p1", "p2"),
                 homes=None):
        homes = homes if homes is not None else {"A": (PORT_KEEPING, 2), "B": (RANDOM_PORTS, 1),
                                                 "C": (PORT_KEEPING, 1)}
        self.tag = "brivox-" + uuid.uuid4().hex[:10]
        self.switch = self.tag + "-sw"
        self.hosts = {}      # name -> (namespace, address, home or None)
        self.routers = {}    # home -> Router
        self._made = []
        self._procs = []
        self._work = tempfile.mkdtemp(prefix="brivox-nat-")
        try:
            self._add_ns(self.switch)
            _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.switch, "link", "set", "br0", "up")
            for i, name in enumerate(public, start=2):
                ns = self._host_ns(name)
                self._plug(ns, f"p{i}", "eth0")
                _ip("-n", ns, "addr", "add", f"{PUBLIC}.{i}/24", "dev", "eth0")
                _ip("-n", ns, "link", "set", "eth0", "up")
                # The own address a client finds is the default route's source.
                _ip("-n", ns, "route", "add", "default", "dev", "eth0")
                self.hosts[name] = (ns, f"{PUBLIC}.{i}", None)
            for k, (home, (kind, count)) in enumerate(homes.items(), start=1):
                self._add_home(home, kind, count, k)
        except Exception:
            self.close()
            raise

    # --- building --------------------------------------------------------

    def _add_ns(self, name):
        _ip("netns", "add", name)
        self._made.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    def _host_ns(self, name):
        ns = f"{self.tag}-{name}"
        self._add_ns(ns)
        # A stock machine's hosts file: the host name is loopback.
        os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
        with open(f"/etc/netns/{ns}/hosts", "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.1.1 {socket.gethostname()}\n")
        return ns

    def _plug(self, ns, port, name, switch_ns=None, bridge="br0"):
        """A veth from ns (named name) to a port of the bridge in switch_ns."""
        switch_ns = switch_ns or self.switch
        _ip("-n", switch_ns, "link", "add", port, "type", "veth", "peer", "name", name, "netns",
            ns)
        _ip("-n", switch_ns, "link", "set", port, "master", bridge, "up")

    def _add_home(self, home, kind, count, k):
        if kind not in (PORT_KEEPING, RANDOM_PORTS):
            raise ValueError(f"router kind {kind!r}")
        ns = f"{self.tag}-r{home.lower()}"
        self._add_ns(ns)
        router = Router(home, ns, kind, k, f"{PUBLIC}.{100 + k}")
        self._plug(ns, f"r{k}", "wan0")
        _ip("-n", ns, "addr", "add", f"{router.wan}/24", "dev", "wan0")
        _ip("-n", ns, "link", "set", "wan0", "up")
        _ip("-n", ns, "link", "add", "lan0", "type", "bridge")
        _ip("-n", ns, "addr", "add", f"{router.lan}/24", "dev", "lan0")
        _ip("-n", ns, "link", "set", "lan0", "up")
        _run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], check=True, text=True,
                       capture_output=True,
                       input=_RULES.format(random=" fully-random" if kind == RANDOM_PORTS else ""))
        for i in range(1, count + 1):
            name = f"{home.lower()}{i}"
            hns = self._host_ns(name)
            self._plug(hns, f"h{i}", "eth0", switch_ns=ns, bridge="lan0")
            address = f"10.{k}.0.{i + 1}"
            _ip("-n", hns, "addr", "add", f"{address}/24", "dev", "eth0")
            _ip("-n", hns, "link", "set", "eth0", "up")
            _ip("-n", hns, "route", "add", "default", "via", router.lan)
            self.hosts[name] = (hns, address, home)
        self.routers[home] = router

    # --- what a test uses ------------------------------------------------

    def address(self, host):
        """The host's own address: public, or private in its home."""
        return self.hosts[host][1]

    def home(self, host):
        """The home a host is in, None for a public host."""
        return self.hosts[host][2]

    def public_address(self, host):
        """Where the host's traffic appears on the public switch."""
        home = self.home(host)
        return self.routers[home].wan if home else self.address(host)

    def home_hosts(self, home):
        return [h for h, (_, _, hm) in self.hosts.items() if hm == home]

    def ns(self, host):
        """The namespace of a host, or of a home's router given the home."""
        return self.routers[host].ns if host in self.routers else self.hosts[host][0]

    def prefix(self, host):
        return ["ip", "netns", "exec", self.ns(host)]

    def popen(self, host, argv, **kw):
        """Starts argv inside the host's namespace; close() ends what is still running."""
        p = subprocess.Popen([*self.prefix(host), *argv], **kw)
        self._procs.append(p)
        return p

    def run(self, host, argv, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 60)
        return subprocess.run([*self.prefix(host), *argv], **kw)

    def dropped(self, home):
        """Packets the home's router dropped from the WAN: (forwarded, to itself)."""
        def count(name):
            out = self.run(home, ["nft", "-j", "list", "counter", "inet", "home", name],
                           check=True).stdout
            return next(o["counter"]["packets"] for o in json.loads(out)["nftables"]
                        if "counter" in o)
        return count("forward_dropped"), count("input_dropped")

    def cut_datagrams(self, home):
        """The home's router drops every datagram it would forward, either
        way (TCP still passes, to the directory too), until mend_datagrams."""
        self.run(home, ["nft", "-f", "-"], check=True, input=(
            "table inet cut {\n"
            "  counter dropped {\n  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority filter - 10; policy accept;\n"
            "    meta l4proto udp counter name \"dropped\" drop\n"
            "  }\n"
            "}\n"))

    def datagrams_cut(self, home):
        """How many datagrams the cut dropped so far."""
        out = self.run(home, ["nft", "-j", "list", "counter", "inet", "cut", "dropped"],
                       check=True).stdout
        return next(o["counter"]["packets"] for o in json.loads(out)["nftables"]
                    if "counter" in o)

    def mend_datagrams(self, home):
        self.run(home, ["nft", "delete", "table", "inet", "cut"], check=True)

    def start_turn(self, host):
        """coturn on the host's public address with a random shared secret
        (the usual time-limited credentials). Returns (uri, secret file)."""
        work = tempfile.mkdtemp(prefix="turn-", dir=self._work)
        secret = secrets.token_hex(24)
        secret_file = os.path.join(work, "secret")
        with open(os.open(secret_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(secret + "\n")
        address = self.address(host)
        config = os.path.join(work, "turnserver.conf")
        with open(os.open(config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("\n".join([
                f"listening-ip={address}", f"relay-ip={address}", f"listening-port={TURN_PORT}",
                "use-auth-secret", f"static-auth-secret={secret}", "realm=brivox",
                "no-tls", "no-dtls", "no-cli", "fingerprint",
                f"userdb={os.path.join(work, 'turndb')}", f"pidfile={os.path.join(work, 'pid')}",
                f"log-file={os.path.join(work, 'turn.log')}", "simple-log", "no-stdout-log",
                "min-port=49152", "max-port=65535", ""]))
        p = self.popen(host, ["turnserver", "-c", config], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        if not self._stun_answers(host, address, TURN_PORT, p):
            raise RuntimeError("turnserver did not answer: " + self._turn_log(work))
        return f"turn:{address}:{TURN_PORT}", secret_file

    @staticmethod
    def _turn_log(work):
        try:
            return open(os.path.join(work, "turn.log")).read()[-2000:]
        except OSError:
            return "(no log)"

    def _stun_answers(self, host, address, port, proc, timeout=20):
        """A STUN binding request answered: the server is up."""
        script = ("import os,socket,sys,select\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "t=os.urandom(12)\n"
                  "for _ in range(10):\n"
                  " s.sendto(b'\\x00\\x01\\x00\\x00\\x21\\x12\\xa4\\x42'+t,(sys.argv[1],int(sys.argv[2])))\n"
                  " if select.select([s],[],[],0.5)[0]:\n"
                  "  d=s.recv(2048)\n"
                  "  sys.exit(0 if d[:2]==b'\\x01\\x01' and d[8:20]==t else 1)\n"
                  "sys.exit(1)\n")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and proc.poll() is None:
            if self.run(host, [sys.executable, "-c", script, address, str(port)]).returncode == 0:
                return True
        return False

    # --- the self-check --------------------------------------------------

    def self_check(self):
        """Checks each router's behaviour from its first host: the public
        ports seen by two reflectors on the switch (one for a port-keeping
        router, two different ones for random ports), and that neither a new
        flow routed to a home address nor a datagram to the mapped port from
        an unknown source gets in. Returns {home: {"ports": [..], "ip": wan}};
        raises AssertionError on a router that does not behave."""
        # Two reflectors on the switch itself, outside every host.
        reflectors = [f"{PUBLIC}.250", f"{PUBLIC}.251"]
        for r in reflectors:
            _ip("-n", self.switch, "addr", "add", f"{r}/24", "dev", "br0")
        servers = []
        try:
            for r in reflectors:
                p = subprocess.Popen(["ip", "netns", "exec", self.switch, sys.executable, PROBE,
                                      "reflect", r, "7000"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
                servers.append(p)
                if p.stdout.readline().strip() != "ready":
                    raise RuntimeError("reflector did not start")
            return {home: self._check_router(router, reflectors)
                    for home, router in self.routers.items()}
        finally:
            for p in servers:
                p.stdin.close()
                p.wait(timeout=10)
                p.stdout.close()
            for r in reflectors:
                subprocess.run(["ip", "-n", self.switch, "addr", "del", f"{r}/24", "dev", "br0"],
                               capture_output=True)

    def _check_router(self, router, reflectors):
        host = self.home_hosts(router.home)[0]
        port = 40000 + router.number
        probe = self.popen(host, [sys.executable, PROBE, "probe", str(port),
                                  *(f"{r}:7000" for r in reflectors)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            seen = json.loads(probe.stdout.readline() or "{}")
            assert len(seen) == len(reflectors), f"home {router.home}: reflectors saw {seen}"
            endpoints = [seen[f"{r}:7000"].split(":") for r in reflectors]
            ips = {ip for ip, _ in endpoints}
            ports = [int(p) for _, p in endpoints]
            assert ips == {router.wan}, f"home {router.home}: seen from {ips}, not {router.wan}"
            if router.kind == PORT_KEEPING:
                assert len(set(ports)) == 1, f"home {router.home} changed ports: {ports}"
            else:
                assert len(set(ports)) == len(ports), f"home {router.home} kept ports: {ports}"
            # Unasked: a new flow routed to the home address, and a datagram to
            # the mapped port from a port no one in the home talked to.
            before = self.dropped(router.home)
            subnet = f"10.{router.number}.0.0/24"
            _ip("-n", self.switch, "route", "add", subnet, "via", router.wan)
            try:
                subprocess.run(["ip", "netns", "exec", self.switch, sys.executable, PROBE, "send",
                                self.address(host), str(port)], check=True, timeout=30)
                subprocess.run(["ip", "netns", "exec", self.switch, sys.executable, PROBE, "send",
                                router.wan, str(ports[0]), "7001"], check=True, timeout=30)
            finally:
                _ip("-n", self.switch, "route", "del", subnet, "via", router.wan)
            deadline = time.monotonic() + 20
            while self.dropped(router.home) != (before[0] + 1, before[1] + 1):
                assert time.monotonic() < deadline, (
                    f"home {router.home}: router dropped {self.dropped(router.home)}, "
                    f"expected one more each than {before}")
                time.sleep(0.05)
            probe.stdin.write("count\n")
            probe.stdin.flush()
            others = int(probe.stdout.readline())
            assert others == 0, f"home {router.home}: {others} unasked datagrams got in"
            return {"ports": ports, "ip": router.wan, "local_port": port}
        finally:
            probe.stdin.close()
            probe.wait(timeout=10)

    # --- removal ---------------------------------------------------------

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for pipe in (p.stdin, p.stdout, p.stderr):
                if pipe:
                    pipe.close()
        self._procs = []
        # Deleting a namespace ends its links; processes must be gone first.
        for name in reversed(self._made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
        self._made = []
        shutil.rmtree(self._work, ignore_errors=True)


def topology_or_skip(test, check=True, **kwargs):
    """Makes the topology (checked first unless check is False) and
    schedules its removal, or skips the test. test: a test, or a test class
    from setUpClass for a topology its tests share."""
    reason = why_not_available()
    if reason:
        raise unittest.SkipTest(f"home routers unavailable: {reason}")
    net = NatTopology(**kwargs)
    (test.addClassCleanup if isinstance(test, type) else test.addCleanup)(net.close)
    if check:
        net.self_check()
    return net
