"""Time from `service openvpn start` to the tunnel carrying a LAN host's packets, against Debian's
openvpn started by hand with the configuration the start wrote. Runs inside a sandbox; makes three
more (VPN server upstream, router, LAN host). Medians of interleaved runs."""

import statistics
import subprocess
import sys
import time
from pathlib import Path

src = Path(sys.argv[1])
sys.path.insert(0, str(src / "tests"))
sys.path.insert(0, str(src / "tests" / "vpn"))
from conftest import Sandbox, connect  # noqa: E402
from ovpn_peer import make_pki, start_who  # noqa: E402

tree, runs = sys.argv[2], int(sys.argv[3])
SERVER = """dev tun0
proto udp
local 172.32.0.1
port 1194
server 10.8.0.0 255.255.255.0
topology subnet
ca /etc/ovpn/ca.crt
cert /etc/ovpn/server.crt
key /etc/ovpn/server.key
dh none
tls-crypt /etc/ovpn/ta.key
push "route 172.33.0.0 255.255.255.0"
keepalive 10 60
"""
# Asks 172.33.0.1:7 until the answer comes through the tunnel (from a 10.8.0.x address)
PROBE = r"""
import socket, time
while True:
    try:
        s = socket.create_connection(("172.33.0.1", 7), timeout=0.2)
        if s.recv(64).startswith(b"10.8.0."):
            break
    except OSError:
        time.sleep(0.01)
"""

pki = make_pki(Path("/tmp/bench-pki"))
up, router, lan = Sandbox(hostname="vpn"), Sandbox(tree=tree, hostname="router"), Sandbox(hostname="lan")
try:
    connect(up, "eth0", router, "eth1")
    connect(router, "eth0", lan, "eth0")
    up.run("ip addr add 172.32.0.1/24 dev eth0".split(), check=True)
    up.run("ip addr add 172.33.0.1/32 dev lo".split(), check=True)
    for n in ("ca.crt", "server.crt", "server.key", "ta.key"):
        up.write(f"/etc/ovpn/{n}", pki[n], mode=0o600)
    up.write("/etc/ovpn/server.conf", SERVER)
    up.run(["openvpn", "--config", "/etc/ovpn/server.conf", "--daemon"], check=True)
    who = start_who(up, "172.33.0.1")
    router.run("ip addr add 172.32.0.5/24 dev eth1".split(), check=True)
    router.run("ip addr add 192.168.1.1/24 dev eth0".split(), check=True)
    router.run(["sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"], check=True)
    lan.run("ip addr add 192.168.1.10/24 dev eth0".split(), check=True)
    lan.run("ip route add default via 192.168.1.1".split(), check=True)
    router.nvram_set(openvpncl_enable="1", openvpncl_remoteip="172.32.0.1", openvpncl_remoteport="1194",
                     openvpncl_proto="udp", openvpncl_tuntap="tun", openvpncl_ca=pki["ca.crt"],
                     openvpncl_client=pki["client.crt"], openvpncl_key=pki["client.key"],
                     openvpncl_tlsauth=pki["ta.key"], openvpncl_tls_btn="1", openvpncl_certtype="1",
                     openvpncl_nat="1", wan_proto="static", wan_ifname="eth1")
    router.run(["service", "openvpn", "start"], check=True)   # writes the configuration once
    router.run(["service", "openvpn", "stop"], check=True)
    router.run(["service", "openvpn", "start"], check=True)
    conf = router.read("/tmp/openvpncl/openvpn.conf")
    files = {p: router.read_bytes(f"/tmp/openvpncl/{p}") for p in
             ("ca.crt", "client.crt", "client.key", "ta.key", "route-up.sh", "route-down.sh")}
    router.run(["service", "openvpn", "stop"], check=True)

    def timed(start, stop, prepare=lambda: None):
        prepare()
        t0 = time.monotonic()
        start()
        lan.run(["python3", "-c", PROBE], timeout=60, check=True)
        t = time.monotonic() - t0
        stop()
        return t

    def ours():
        router.run(["service", "openvpn", "start"], check=True)

    def bare_files():
        router.makedirs("/tmp/openvpncl", 0o700)
        for p, data in files.items():
            router.write(f"/tmp/openvpncl/{p}", data, mode=0o700 if p.endswith(".sh") else 0o600)
        router.write("/tmp/openvpncl/openvpn.conf", conf, mode=0o600)

    def bare():
        router.run(["openvpn", "--config", "/tmp/openvpncl/openvpn.conf", "--daemon"], check=True)

    def stop_bare():
        pid = router.read("/var/run/openvpncl.pid").strip()
        router.run(["kill", pid])
        while router.run(["kill", "-0", pid]).status == 0:
            time.sleep(0.02)

    t_ours, t_bare = [], []
    for _ in range(runs):
        t_ours.append(timed(ours, lambda: router.run(["service", "openvpn", "stop"], check=True)))
        t_bare.append(timed(bare, stop_bare, bare_files))
    mo, mb = statistics.median(t_ours), statistics.median(t_bare)
    print(f"openvpn start to LAN packets through the tunnel: service {mo * 1000:.0f} ms, bare openvpn "
          f"{mb * 1000:.0f} ms, ratio {mo / mb:.2f} (medians of {runs})")
finally:
    for sb in (lan, router, up):
        sb.close()
