"""Real OpenVPN peers for the VPN tests: a small PKI made with openssl, Debian's openvpn as server or
client in a sandbox of its own, and a TCP service that answers with the address it saw."""

import subprocess
import time
from pathlib import Path

# Answers each TCP connection on addr:port with the peer's address
WHO = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("listening", flush=True)
while True:
    c, peer = s.accept()
    c.sendall(peer[0].encode() + b"\n")
    c.close()
"""

# Connects to addr:port and prints what came back, or "blocked" when nothing did within the timeout
ASK = r"""
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))
    print(s.recv(64).decode().strip())
except OSError as e:
    print("blocked", e)
"""


def wait_for(what, check, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(dest: Path):
    """CA, a server and a client certificate (EC keys: fast), returned as a dict of PEM texts."""
    dest.mkdir(parents=True, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=test-ca", "-days", "2",
             cwd=dest)
    for name, usage in (("server", "serverAuth"), ("client", "clientAuth")):
        (dest / f"{name}.ext").write_text(f"extendedKeyUsage={usage}\nkeyUsage=digitalSignature,keyAgreement\n")
        _openssl("req", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=dest)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext", cwd=dest)
    subprocess.run(["openvpn", "--genkey", "secret", str(dest / "ta.key")], check=True, capture_output=True)
    return {p.name: p.read_text() for p in dest.iterdir() if p.suffix in (".crt", ".key")}


def dev_addr(host, dev):
    """The IPv4 address of the device (without its prefix length), or None while it has none."""
    r = host.run(["ip", "-4", "-br", "addr", "show", "dev", dev])
    words = r.stdout.split() if r.status == 0 else []
    return words[2].split("/")[0] if len(words) > 2 else None


def ask(host, addr, port=7, timeout=2):
    return host.run(["python3", "-c", ASK, addr, str(port), str(timeout)], timeout=timeout + 10).stdout.strip()


def start_who(host, addr, port=7):
    p = host.popen(["python3", "-c", WHO, addr, str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert p.stdout.readline().strip() == b"listening"
    return p
