"""Capable clients in the home-router topology (nat_topology.py): the
directory on a public host with the relay server, each client on a host of
its own finding its own address, and the steps of a call on the new route
as the user makes them, each waiting until both sides show it."""
import os
import secrets

from brivox_harness import scramble, wait_until, write_store

FORM = "FormPrincipale"


def start_directory(test, net, ntis, relay=None, host="dir"):
    """relay: (uri, secret file) from net.start_turn, or None for one named
    but down (nothing answers there)."""
    if relay is None:
        secret = os.path.join(test.work, "secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(secrets.token_hex(24))
        relay = (f"turn:{net.address(host)}:3478", secret)
    uri, secret = relay
    return test.server(subscribers=[(nti, "pw" + nti, "Nom" + nti, "Prenom", "ACME")
                                    for nti in ntis],
                       host=net.address(host), prefix=net.prefix(host),
                       extra=["--turn-uri", uri, "--turn-secret-file", secret])


def start_client(test, net, srv, host, nti, audio=("null",), env=None):
    c = test.client(host, directory=srv.address, netns=net.ns(host), rendezvous=True,
                    extra=["--audio", *audio])
    # The ring delay is read only after the values stored before it:
    # the longest delay, so that a call without a path ends on the path.
    write_store(c.config, [("NTI", nti), ("MDP", scramble(("pw" + nti).encode())),
                           ("SONNERIE", 1), ("FICSONNERIE", os.path.join(c.data, "defaut.wav")),
                           ("PCSPEAKER", 0), ("DELAISONNERIE", 45)])
    c.start(env=env)
    return c


def wait_ready(test, clients):
    """clients: nti -> client; each logged on and ready for the new route."""
    for nti, c in clients.items():
        test.assertTrue(wait_until(lambda: c.text("Label63", FORM) == nti, 30), nti)
        test.assertTrue(wait_until(lambda: c.session()["RendezvousReady"], 30), nti)


def place(test, caller, callee, nti):
    """Dials nti until the callee rings with the same code on both sides; the code."""
    caller.call(op="set", window=FORM, name="Edit1", text=nti)
    caller.call(op="click", window=FORM, name="Label38")
    test.assertTrue(wait_until(lambda: callee.get("Label18", FORM)["visible"], 30), "never rang")
    test.assertTrue(wait_until(lambda: callee.session()["CallSecure"], 20), "no keys")
    sas = callee.session()["CallSas"]
    test.assertRegex(sas, r"^\d{4}$")
    test.assertTrue(wait_until(lambda: caller.session()["CallSas"] == sas, 20))
    return sas


def answer(test, caller, callee, route=None):
    """"Oui" until both talk over a path found (route: the one both must
    use, None for either); the routes taken."""
    callee.call(op="click", window=FORM, name="Label18")
    for c in (caller, callee):
        test.assertTrue(wait_until(lambda: c.session()["InConversation"], 30), "no conversation")
    for c in (caller, callee):
        test.assertTrue(wait_until(lambda: c.session()["CallRoute"] in ("direct", "relay"), 30),
                        "no path")
    routes = {caller.session()["CallRoute"], callee.session()["CallRoute"]}
    if route:
        test.assertEqual(routes, {route})
    return routes


def hang_up(test, ender, *others):
    ender.call(op="click", window=FORM, name="Label38")
    wait_idle(test, ender, *others)


def wait_idle(test, *clients, timeout=30):
    for c in clients:
        test.assertTrue(wait_until(lambda: not c.session()["InConversation"], timeout),
                        "no hang-up")
        test.assertEqual(c.session()["CallRoute"], "")
