"""Test hosts: Linux network namespaces on a bridge of their own, with
addresses from 198.18.0.0/15, each with its own loopback. The bridge lives in
a namespace too, so nothing of the machine's own network changes. Names are
unique per run; close() removes everything. Needs root and iproute2."""
import os
import shutil
import socket
import subprocess
import unittest
import uuid

SUBNET = "198.18.0"


def _ip(*args):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def why_not_available():
    """None when namespaces can be made here, else the reason."""
    if shutil.which("ip") is None:
        return "no `ip` command (iproute2)"
    if os.geteuid() != 0:
        return "network namespaces need root"
    return None


class Hosts:
    """count hosts named 1..count at 198.18.0.1..count; routed lists the hosts
    that get a default route (through host 1; nothing is forwarded, the route
    only gives the kernel a source address to choose)."""

    def __init__(self, count, routed=()):
        self.tag = "brivox-" + uuid.uuid4().hex[:10]
        self.bridge_ns = self.tag + "-br"
        self.names = {}
        self._made = []
        try:
            self._add_ns(self.bridge_ns)
            _ip("-n", self.bridge_ns, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.bridge_ns, "link", "set", "br0", "up")
            for i in range(1, count + 1):
                ns = f"{self.tag}-h{i}"
                self._add_ns(ns)
                _ip("-n", self.bridge_ns, "link", "add", f"v{i}", "type", "veth", "peer", "name",
                    "eth0", "netns", ns)
                _ip("-n", self.bridge_ns, "link", "set", f"v{i}", "master", "br0", "up")
                _ip("-n", ns, "addr", "add", f"{self.address(i)}/24", "dev", "eth0")
                _ip("-n", ns, "link", "set", "eth0", "up")
                # A stock machine's hosts file: the host name is loopback.
                os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
                with open(f"/etc/netns/{ns}/hosts", "w") as f:
                    f.write(f"127.0.0.1 localhost\n127.0.1.1 {socket.gethostname()}\n")
                if i in routed:
                    _ip("-n", ns, "route", "add", "default", "via", self.address(1))
                self.names[i] = ns
        except Exception:
            self.close()
            raise

    def _add_ns(self, name):
        _ip("netns", "add", name)
        self._made.append(name)
        _ip("-n", name, "link", "set", "lo", "up")

    @staticmethod
    def address(i):
        return f"{SUBNET}.{i}"

    def ns(self, i):
        return self.names[i]

    def prefix(self, i):
        return ["ip", "netns", "exec", self.names[i]]

    def run(self, i, *command, **kwargs):
        return subprocess.run([*self.prefix(i), *command], capture_output=True, text=True,
                              **kwargs)

    def close(self):
        # Deleting a namespace ends its links; processes must be gone first.
        for name in reversed(self._made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
        self._made = []


def hosts_or_skip(test, count, routed=()):
    """Makes the hosts and schedules their removal, or skips the test."""
    reason = why_not_available()
    if reason:
        raise unittest.SkipTest(f"test hosts unavailable: {reason}")
    hosts = Hosts(count, routed)
    test.addCleanup(hosts.close)
    return hosts
