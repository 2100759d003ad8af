"""One signalling exchange with a client or the echo service, as a peer (or
a stranger) sends it: length-prefixed name and text in Windows-1252, then the
16-byte acknowledgement."""
import socket

MSG_PORT = 6711


def exchange(host, name, text, source=None, timeout=5):
    body = name.encode("cp1252")
    payload = text.encode("cp1252")
    wire = b"%04d" % len(body) + body + b"%04d" % len(payload) + payload
    with socket.create_connection((host, MSG_PORT), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(wire)
        reply = b""
        while len(reply) < 16:
            chunk = s.recv(16 - len(reply))
            if not chunk:
                break
            reply += chunk
    return reply
