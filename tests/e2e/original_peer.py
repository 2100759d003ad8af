"""A peer of the original protocol, run inside its host's namespace:
    original_peer.py DIRECTORY NTI PASSWORD ADDRESS BLOCKS call CALLEE
    original_peer.py DIRECTORY NTI PASSWORD ADDRESS BLOCKS answer
It logs on with ADDRESS, binds ADDRESS:6711 and ADDRESS:9555, prints "ready",
then calls CALLEE (or waits for an offer, looks its caller up and answers
"OK"), sends the 65-byte GSM blocks of the file BLOCKS, one per 40 ms, until
the other side hangs up ("RAC"), reports the call's end and prints what
happened as one JSON line."""
import json
import sys
import time

from scripted_callers import Caller, Crowd, directory_get
from signalling import exchange


def main(directory, nti, password, address, blocks_file, role, callee=None):
    blocks = open(blocks_file, "rb").read()
    peer = Caller(address, nti, password)
    assert peer.log_on(directory).startswith("<html>"), "log-on failed"
    print("ready", flush=True)
    crowd = Crowd([peer], blocks)
    if role == "call":
        peer.call(directory, callee)
    else:
        crowd.run(60, done=lambda: peer.messages)
        offer = peer.messages.pop()
        body = directory_get(directory, f"/telephone/get_info_nti_r.asp?NTI={nti}"
                                        f"&pass={password}&NTI2={offer}")
        peer.callee = body.split("IP:", 1)[1].split("<br>", 1)[0]
        reply = exchange(peer.callee, address, "OK", source=address)
        peer.offered = True
        peer.answered_at = time.monotonic()
        peer.messages.append("OK")
        assert reply.startswith(b"OK"), reply
    crowd.run(60)
    peer.end(directory)
    print(json.dumps({"look_up": peer.look_up, "messages": peer.messages, "sent": len(peer.sent),
                      "received": len(peer.arrivals)}), flush=True)
    peer.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
