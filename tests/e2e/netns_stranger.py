"""A third host's attacks on a call, run inside its namespace:
  signal HOST TEXT...        one signalling message per text to HOST:6711
  flood HOST COUNT NTI       COUNT offers of NTI, one connection each
  voice HOST GSMWAV COUNT    COUNT voice datagrams cut from a GSM WAV file
  replay HOST PORT FILE FROM FROMPORT
                             each sealed datagram of FILE (2-byte length, then
                             the bytes) three ways (as seen, one bit flipped,
                             its sequence number pushed ahead) from the
                             stranger's own address and again claiming to come
                             from FROM:FROMPORT, all with IP time-to-live 99
Prints how many exchanges were acknowledged (datagrams sent, for replay)."""
import socket
import struct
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


REPLAY_TTL = 99  # marks the stranger's datagrams for the receiver's counter


def read_datagrams(path):
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos + 2 <= len(raw):
        n = struct.unpack_from(">H", raw, pos)[0]
        yield raw[pos + 2:pos + 2 + n]
        pos += 2 + n


def variants(datagram):
    """As seen; with the last bit flipped; with its sequence number (bytes
    1..8, big-endian) far ahead of anything sent, which would shut the
    genuine ones out if a receiver moved its window before checking."""
    flipped = datagram[:-1] + bytes([datagram[-1] ^ 1])
    seq = int.from_bytes(datagram[1:9], "big")
    ahead = datagram[:1] + ((seq + 100000) % (1 << 64)).to_bytes(8, "big") + datagram[9:]
    return datagram, flipped, ahead


def spoofed(src, sport, dst, dport, payload):
    """An IPv4 UDP packet claiming src:sport (the kernel fills the IP checksum
    and id; no UDP checksum)."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, REPLAY_TTL, 17, 0,
                       socket.inet_aton(src), socket.inet_aton(dst)) + udp


def replay(host, port, path, source, source_port):
    own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    own.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, REPLAY_TTL)
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sent = 0
    for datagram in read_datagrams(path):
        for variant in variants(datagram):
            own.sendto(variant, (host, port))
            raw.sendto(spoofed(source, source_port, host, port, variant), (host, 0))
            sent += 2
            # Paced, so that the receiver's socket buffer takes them all.
            time.sleep(0.002)
    return sent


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
    elif argv[0] == "replay":
        acked = replay(argv[1], int(argv[2]), argv[3], argv[4], int(argv[5]))
    else:
        raise SystemExit(f"unknown command {argv[0]}")
    print(acked)


if __name__ == "__main__":
    main(sys.argv[1:])
