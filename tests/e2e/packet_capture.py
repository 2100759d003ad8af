"""tcpdump inside a host's namespace, and what it caught: the TCP streams
(each direction of each connection, in sequence order) and the UDP datagrams."""
import socket
import struct
import subprocess


class Capture:
    def __init__(self, prefix, interface, bpf, path):
        self.path = path
        # Immediate mode: a capture ended at once still holds every packet seen.
        self.proc = subprocess.Popen([*prefix, "tcpdump", "-i", interface, "-n", "-U",
                                      "--immediate-mode", "-s", "0", "-w", path, bpf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # It says so once it listens.
        line = self.proc.stderr.readline()
        if "listening on" not in line:
            self.proc.kill()
            raise RuntimeError(f"tcpdump did not start: {line}")

    def close(self):
        """Ends the capture; everything caught is written."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        if not self.proc.stderr.closed:
            self.proc.stderr.close()

    def stop(self):
        """Ends the capture and reads it."""
        self.close()
        return read_pcap(self.path)


def read_pcap(path):
    """[(proto, src, sport, dst, dport, seq, payload)] of TCP/UDP over IPv4 or
    IPv6 (without extension headers) on Ethernet."""
    with open(path, "rb") as f:
        raw = f.read()
    magic = struct.unpack_from("<I", raw)[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack_from(order + "I", raw, 20)[0]
    assert link == 1, f"link type {link}"
    out = []
    pos = 24
    while pos + 16 <= len(raw):
        caplen = struct.unpack_from(order + "I", raw, pos + 8)[0]
        if pos + 16 + caplen > len(raw):
            break  # a capture still running: its last record is on its way
        frame = raw[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        ip = frame[14:]
        if frame[12:14] == b"\x08\x00" and len(ip) >= 20:
            ihl = (ip[0] & 0x0F) * 4
            total = struct.unpack_from(">H", ip, 2)[0]
            proto = ip[9]
            src, dst = socket.inet_ntop(socket.AF_INET, ip[12:16]), \
                socket.inet_ntop(socket.AF_INET, ip[16:20])
            body = ip[ihl:total]
        elif frame[12:14] == b"\x86\xdd" and len(ip) >= 40:
            proto = ip[6]
            src, dst = socket.inet_ntop(socket.AF_INET6, ip[8:24]), \
                socket.inet_ntop(socket.AF_INET6, ip[24:40])
            body = ip[40:40 + struct.unpack_from(">H", ip, 4)[0]]
        else:
            continue
        if proto == 6 and len(body) >= 20:
            sport, dport, seq = struct.unpack_from(">HHI", body)
            offset = (body[12] >> 4) * 4
            syn = bool(body[13] & 0x02)
            out.append(("tcp", src, sport, dst, dport, (seq, syn), body[offset:]))
        elif proto == 17 and len(body) >= 8:
            sport, dport = struct.unpack_from(">HH", body)
            out.append(("udp", src, sport, dst, dport, None, body[8:]))
    return out


def tcp_streams(packets):
    """[((src, sport, dst, dport), bytes)], one per direction of each
    connection (a connection may reuse an earlier one's ports), in the order
    they began; retransmissions counted once."""
    streams = []
    current = {}
    for proto, src, sport, dst, dport, mark, payload in packets:
        if proto != "tcp":
            continue
        key = (src, sport, dst, dport)
        seq, syn = mark
        if syn or key not in current:
            current[key] = {}
            streams.append((key, current[key]))
        if payload:
            current[key][seq] = payload
    return [(k, b"".join(p for _, p in sorted(v.items()))) for k, v in streams]


def udp_datagrams(packets):
    return [(src, sport, dst, dport, payload)
            for proto, src, sport, dst, dport, _, payload in packets if proto == "udp"]
