"""An upstream host, the router, a LAN host and a guest host, linked by veth pairs: traffic through
the rule set that `service firewall start` loads.

    isp eth0 10.0.0.1 (+10.0.0.3) -- eth1 router 10.0.0.2 (WAN)
    router br0 192.168.1.1 [eth0] -- eth0 lan 192.168.1.10
    router br1 192.168.2.1 [eth2] -- eth0 guest 192.168.2.10 (isolated guest bridge)
"""

import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "firewall"))
from fwhelp import setup_router, start  # noqa: E402

PY = "/usr/bin/python3"
SERVER = """import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, a = s.accept()
    c.sendall(a[0].encode() + b"\\n")
    c.close()
"""
CLIENT = """import socket, sys
try:
    s = socket.socket()
    s.settimeout(1.5)
    if len(sys.argv) > 3:
        s.bind((sys.argv[3], 0))
    s.connect((sys.argv[1], int(sys.argv[2])))
    print(s.recv(100).decode().strip())
except OSError as e:
    print("FAIL", e)
"""


def serve(sb, port):
    """A TCP server on the port that answers with the address of its peer."""
    sb.write("/tmp/srv.py", SERVER)
    p = sb.popen([PY, "/tmp/srv.py", str(port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert p.stdout.readline().strip() == b"ready"
    return p


def reach(sb, host, port, source=None):
    """What the server at host:port says our address is, or "FAIL ..."."""
    sb.write("/tmp/cli.py", CLIENT)
    argv = [PY, "/tmp/cli.py", host, str(port)] + ([source] if source else [])
    return sb.run(argv, check=True, timeout=30).stdout.strip()


@pytest.fixture
def net(sandboxes, connect):
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes(hostname="router")
    lan = sandboxes(tree=False, hostname="lan")
    guest = sandboxes(tree=False, hostname="guest")
    connect(router, "eth1", isp, "eth0")
    connect(router, "eth0", lan, "eth0")
    connect(router, "eth2", guest, "eth0")
    isp.run("ip addr add 10.0.0.1/24 dev eth0 && ip addr add 10.0.0.3/24 dev eth0", check=True)
    lan.run("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1", check=True)
    guest.run("ip addr add 192.168.2.10/24 dev eth0 && ip route add default via 192.168.2.1", check=True)
    router.run("ip addr add 10.0.0.2/24 dev eth1 && ip route add default via 10.0.0.1", check=True)
    setup_router(router, wan_peer=False, br1_ipaddr="192.168.2.1", br1_netmask="255.255.255.0",
                 br1_isolation="1", forward_spec="web:on:tcp:8080>192.168.1.10:80", http_lanport="80",
                 http_wanport="8081", remote_ip_any="0", remote_ip="10.0.0.1 1")
    router.run("ip link set eth0 master br0 && ip link add br1 type bridge && ip link set eth2 master br1 && "
               "ip addr add 192.168.2.1/24 dev br1 && ip link set br1 up", check=True)
    servers = [serve(isp, 7000), serve(lan, 80), serve(router, 80), serve(guest, 2200)]
    yield isp, router, lan, guest
    for p in servers:
        p.kill()
        p.wait()


def test_router_between_wan_lan_and_guest(net):
    isp, router, lan, guest = net
    # without rules the router passes everything: the checks below are the firewall's doing
    router.run(["sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"], check=True)
    assert reach(lan, "192.168.2.10", 2200) == "192.168.1.10"
    start(router)
    # LAN hosts reach upstream through source NAT
    assert reach(lan, "10.0.0.1", 7000) == "10.0.0.2"
    # the port forward from the WAN reaches the server on the LAN host
    assert reach(isp, "10.0.0.2", 8080) == "10.0.0.1"
    # the router's own services answer the LAN but not the WAN
    assert reach(lan, "192.168.1.1", 80) == "192.168.1.10"
    assert reach(isp, "10.0.0.2", 80).startswith("FAIL")
    assert reach(isp, "10.0.0.2", 8081).startswith("FAIL")
    # the guest bridge reaches upstream, but neither the LAN nor the router's services
    assert reach(guest, "10.0.0.1", 7000) == "10.0.0.2"
    assert reach(guest, "192.168.1.10", 80).startswith("FAIL")
    assert reach(guest, "192.168.2.1", 80).startswith("FAIL")
    assert "timed out" in reach(lan, "192.168.2.10", 2200)


def test_remote_management_only_from_allowed_sources(net):
    isp, router, lan, guest = net
    router.nvram_set(remote_management="1")
    start(router)
    assert reach(isp, "10.0.0.2", 8081, source="10.0.0.1") == "10.0.0.1"
    assert reach(isp, "10.0.0.2", 8081, source="10.0.0.3").startswith("FAIL")
    # the web service itself stays closed on its own port
    assert reach(isp, "10.0.0.2", 80, source="10.0.0.1").startswith("FAIL")


@pytest.mark.parametrize("isolated", [True, False])
def test_isolated_port_of_the_lan_bridge(sandboxes, connect, isolated):
    """An isolated port inside br0 (eth3, a guest host in the LAN's own network): its frames reach
    the router on the bridge, so only a match on the bridge port can hold them back.

        router br0 192.168.1.1 [eth0, eth3] -- eth0 lan 192.168.1.10 / eth0 guest 192.168.1.20
    """
    router = sandboxes(hostname="router")
    lan = sandboxes(tree=False, hostname="lan")
    guest = sandboxes(tree=False, hostname="guest")
    connect(router, "eth0", lan, "eth0")
    connect(router, "eth3", guest, "eth0")
    lan.run("ip addr add 192.168.1.10/24 dev eth0", check=True)
    guest.run("ip addr add 192.168.1.20/24 dev eth0", check=True)
    setup_router(router, eth3_isolation="1" if isolated else "0")
    router.run("ip link set eth0 master br0 && ip link set eth3 master br0", check=True)
    # as the LAN start leaves them: no bridge hands its frames to the IP filter
    router.run("echo 0 > /proc/sys/net/bridge/bridge-nf-call-iptables", check=True)
    servers = [serve(router, 80), serve(lan, 80)]
    try:
        start(router)
        # the LAN host keeps reaching the router
        assert reach(lan, "192.168.1.1", 80) == "192.168.1.10"
        to_router, to_lan = reach(guest, "192.168.1.1", 80), reach(guest, "192.168.1.10", 80)
        if isolated:
            # the guest port reaches neither the router's services nor the LAN host
            assert to_router.startswith("FAIL") and to_lan.startswith("FAIL"), (to_router, to_lan)
        else:
            assert (to_router, to_lan) == ("192.168.1.20", "192.168.1.20")
    finally:
        for p in servers:
            p.kill()
            p.wait()
