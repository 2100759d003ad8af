"""A third host's attacks on a call, run inside its namespace:
  signal HOST TEXT...        one signalling message per text to HOST:6711
  flood HOST COUNT NTI       COUNT offers of NTI, one connection each
  voice HOST GSMWAV COUNT    COUNT voice datagrams cut from a GSM WAV file
Prints how many exchanges were acknowledged."""
import socket
import sys
import time

from signalling import exchange

VOICE_PORT = 9555
DATAGRAM = 1625  # 25 blocks of 65 bytes: one second of speech


def message(host, text, name):
    return exchange(host, name, text).startswith(b"OK")


def gsm_data(path):
    raw = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(raw):
        kind, size = raw[pos:pos + 4], int.from_bytes(raw[pos + 4:pos + 8], "little")
        if kind == b"data":
            return raw[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise ValueError("no data chunk")


def main(argv):
    own = socket.gethostbyname(socket.gethostname())
    if argv[0] == "signal":
        acked = sum(message(argv[1], t, own) for t in argv[2:])
    elif argv[0] == "flood":
        acked = sum(message(argv[1], argv[3], own) for _ in range(int(argv[2])))
    elif argv[0] == "voice":
        data = gsm_data(argv[2])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        acked = 0
        for n in range(int(argv[3])):
            start = (n * DATAGRAM) % max(1, len(data) - DATAGRAM)
            s.sendto(data[start:start + DATAGRAM], (argv[1], VOICE_PORT))
            acked += 1
            time.sleep(0.1)
    else:
        raise SystemExit(f"unknown command {argv[0]}")
    print(acked)


if __name__ == "__main__":
    main(sys.argv[1:])
