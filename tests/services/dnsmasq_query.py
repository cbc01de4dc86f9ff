"""A minimal DNS client for the tests: one A query over UDP to a server and port of choice.

Run inside a sandbox: python3 dnsmasq_query.py NAME SERVER [PORT] prints the A addresses of the
answer, one a line ("NXDOMAIN" or "RCODE n" when there are none), and exits 1 on a timeout.
"""

import random
import socket
import struct
import sys


def query(name, server, port=53, timeout=2.0):
    qid = random.randrange(65536)
    packet = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        packet += bytes([len(label)]) + label.encode()
    packet += b"\0" + struct.pack(">HH", 1, 1)
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, (server, port))
        while True:
            data, _ = s.recvfrom(4096)
            if struct.unpack(">H", data[:2])[0] == qid:
                break
    flags, qd, an = struct.unpack(">HHH", data[2:8])
    rcode = flags & 15
    pos = 12
    for _ in range(qd):
        pos = _skip_name(data, pos) + 4
    addrs = []
    for _ in range(an):
        pos = _skip_name(data, pos)
        rtype, _cls, _ttl, rdlen = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            addrs.append(socket.inet_ntoa(data[pos:pos + 4]))
        pos += rdlen
    return rcode, addrs


def _skip_name(data, pos):
    while True:
        n = data[pos]
        if n == 0:
            return pos + 1
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += n + 1


if __name__ == "__main__":
    try:
        rcode, addrs = query(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 53)
    except OSError as e:
        print(f"error: {e}")
        sys.exit(1)
    if addrs:
        print("\n".join(addrs))
    else:
        print("NXDOMAIN" if rcode == 3 else f"RCODE {rcode}")
