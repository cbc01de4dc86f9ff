"""The router in a box: factory defaults to serving a LAN client, with real peers on both sides.

One lab for the module (booting costs seconds); the tests run in file order and build on the boot.
"""

import os
import select
import signal
import subprocess
import time
from contextlib import contextmanager, nullcontext

import pytest

from lab import UPSTREAM_ADDR, UPSTREAM_NAME, UPSTREAM_NET, UPSTREAM_PAGE, Lab, fetch

DAEMONS = ("dnsmasq", "udhcpc")

# The router's services that the WAN must not reach: (protocol, port, whether the test starts a
# listener there). No ssh, telnet or web daemon runs in the lab, so plain listeners on the WAN address
# stand in for them; the router's DNS server answers TCP 53 itself, but ignores UDP queries that come
# in on the WAN: a listener on the WAN address answers those.
WAN_CLOSED = [("tcp", 22, True), ("tcp", 23, True), ("tcp", 53, False), ("tcp", 80, True), ("udp", 53, True)]

# Accepts TCP connections (and closes them) or answers DNS queries (no records, no error) on addr:port
LISTENER = r"""
import socket, sys
proto, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
if proto == "tcp":
    s.listen(8)
print("listening", flush=True)
while True:
    if proto == "tcp":
        s.accept()[0].close()
    else:
        query, peer = s.recvfrom(512)
        s.sendto(query[:2] + b"\x81\x80" + query[4:6] + bytes(6) + query[12:], peer)
"""

# "open" (TCP connected, or an answer to a DNS query over UDP), "refused", or "dropped" (nothing
# came back within the timeout)
PROBE = r"""
import socket, sys
proto, addr, port, timeout, name = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
s.settimeout(timeout)
try:
    s.connect((addr, port))
    if proto == "udp":
        qname = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
        s.send(b"\x12\x34\x01\x00\x00\x01" + bytes(6) + qname + b"\x00\x01\x00\x01")
        reply = s.recv(512)
        if reply[:2] != b"\x12\x34" or not reply[2] & 0x80:
            sys.exit("not an answer: " + reply.hex())
    print("open")
except socket.timeout:
    print("dropped")
except ConnectionRefusedError:
    print("refused")
"""


@pytest.fixture(scope="module")
def lab(firmware_tree):
    with Lab(firmware_tree) as lab:
        lab.start_upstream()
        lab.boot()
        yield lab


def wait_for(predicate, timeout=15.0):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def probe(host, proto, addr, port, timeout=2):
    """What a connection attempt (TCP) or a DNS query (UDP) from host to addr:port meets."""
    r = host.run(["/usr/bin/python3", "-c", PROBE, proto, addr, port, timeout, UPSTREAM_NAME], timeout=timeout + 10)
    return r.stdout.strip() or f"error: {r.stderr.strip()}"


@contextmanager
def listening(host, proto, addr, port):
    """A LISTENER on host while the block runs."""
    p = host.popen(["/usr/bin/python3", "-c", LISTENER, proto, addr, str(port)],
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([p.stdout], [], [], 10)
    started = ready and p.stdout.readline().strip() == b"listening"
    try:
        if started:
            yield
    finally:
        os.killpg(p.pid, signal.SIGKILL)
        _, err = p.communicate()
    assert started, f"no {proto} listener on {addr}:{port}: {err.decode().strip()}"


@contextmanager
def wan_hole(lab, proto, port):
    """The router's firewall lets proto/port in from the WAN while the block runs (a fault, on purpose)."""
    rule = ["INPUT", "-i", lab.wan_if, "-p", proto, "--dport", str(port), "-j", "ACCEPT"]
    lab.router.run(["iptables", "-I", *rule], check=True)
    try:
        yield
    finally:
        lab.router.run(["iptables", "-D", *rule], check=True)


def test_boot_brings_the_wan_up_by_dhcp(lab):
    assert lab.boot_seconds is not None, "WAN up within 30 s of the first boot step"
    r = lab.router
    wan_ip = r.nvram_get("wan_ipaddr")
    assert wan_ip.startswith(UPSTREAM_NET)
    assert r.nvram_get("wan_gateway") == UPSTREAM_ADDR
    assert UPSTREAM_ADDR in r.nvram_get("wan_get_dns")
    routes = r.run(["ip", "route", "show", "default"]).stdout
    assert f"via {UPSTREAM_ADDR}" in routes
    assert lab.firewall_rule_count() > 10


def test_lan_client_gets_a_lease_name_and_page(lab):
    lease = lab.client_lease()
    assert lease, "the client got a lease from the router"
    assert lease["ip"].startswith("192.168.1.")
    assert lease["router"].split()[0] == "192.168.1.1"
    assert "192.168.1.1" in lease["dns"]
    assert lab.client_resolve(UPSTREAM_NAME) == [UPSTREAM_ADDR]
    assert lab.client_fetch(f"http://{UPSTREAM_ADDR}/") == UPSTREAM_PAGE


def test_port_forward_reaches_a_server_on_the_lan(lab):
    client_ip = lab.client.run(["ip", "-4", "-o", "addr", "show", "eth0"]).stdout.split()[3].split("/")[0]
    lab.client.write("/srv/lan/index.html", "served on the LAN\n")
    lab.client.popen(["busybox", "httpd", "-f", "-p", "8080", "-h", "/srv/lan"])
    lab.router.nvram_set(forward_spec=f"web:on:tcp:8080>{client_ip}:8080")
    lab.router.run(["service", "firewall", "start"], check=True)
    wan_ip = lab.router.nvram_get("wan_ipaddr")
    assert fetch(lab.upstream, f"http://{wan_ip}:8080/") == "served on the LAN\n"


@pytest.mark.parametrize("proto,port,listener", WAN_CLOSED, ids=[f"{p}{n}" for p, n, _ in WAN_CLOSED])
def test_router_services_are_dropped_from_the_wan(lab, proto, port, listener):
    wan_ip = lab.router.nvram_get("wan_ipaddr")
    with listening(lab.router, proto, wan_ip, port) if listener else nullcontext():
        assert probe(lab.client, proto, wan_ip, port) == "open", "the service answers the LAN"
        # dropped: neither a connection nor a refusal
        assert probe(lab.upstream, proto, wan_ip, port) == "dropped"
        # and were the firewall to let it in, the probe from the WAN would see it
        with wan_hole(lab, proto, port):
            assert probe(lab.upstream, proto, wan_ip, port) == "open"


def test_wan_stop_and_boot_bring_the_wan_back(lab):
    r = lab.router
    r.run(["service", "wan", "stop"], timeout=30)
    assert r.nvram_get("wanup") != "1" or "default" not in r.run(["ip", "route", "show", "default"]).stdout
    r.run(["service", "wan_boot", "start"], timeout=30)
    assert wait_for(lambda: r.nvram_get("wanup") == "1" and
                    f"via {UPSTREAM_ADDR}" in r.run(["ip", "route", "show", "default"]).stdout)


def test_init_stop_leaves_no_daemon_behind(lab):
    r = lab.router
    r.run(["service", "init_stop", "start"], timeout=60)
    running = {d: r.run(["pidof", d]).stdout.strip() for d in DAEMONS}
    assert running == {d: "" for d in DAEMONS}
