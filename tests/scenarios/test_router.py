"""The router in a box: factory defaults to serving a LAN client, with real peers on both sides.

One lab for the module (booting costs seconds); the tests run in file order and build on the boot.
"""

import time

import pytest

from lab import UPSTREAM_ADDR, UPSTREAM_NET, UPSTREAM_PAGE, Lab, fetch

DAEMONS = ("dnsmasq", "udhcpc")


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


def upstream_connect(lab, addr, port, timeout=2):
    """True when a TCP connection from the upstream host to addr:port succeeds."""
    code = ("import socket,sys\n"
            "s=socket.socket(); s.settimeout(%d)\n"
            "try:\n s.connect((%r,%d)); print('open')\n"
            "except Exception as e: print('closed', e)\n") % (timeout, addr, port)
    r = lab.upstream.run(["/usr/bin/python3", "-c", code], timeout=timeout + 10)
    return r.stdout.startswith("open")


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
    answer = lab.client_resolve("www.upstream.example.net")
    assert answer and UPSTREAM_ADDR in answer
    assert lab.client_fetch(f"http://{UPSTREAM_ADDR}/") == UPSTREAM_PAGE


def test_port_forward_reaches_a_server_on_the_lan(lab):
    client_ip = lab.client.run(["ip", "-4", "-o", "addr", "show", "eth0"]).stdout.split()[3].split("/")[0]
    lab.client.write("/srv/lan/index.html", "served on the LAN\n")
    lab.client.popen(["busybox", "httpd", "-f", "-p", "8080", "-h", "/srv/lan"])
    lab.router.nvram_set(forward_spec=f"web:on:tcp:8080>{client_ip}:8080")
    lab.router.run(["service", "firewall", "start"], check=True)
    wan_ip = lab.router.nvram_get("wan_ipaddr")
    assert fetch(lab.upstream, f"http://{wan_ip}:8080/") == "served on the LAN\n"


@pytest.mark.parametrize("port", [53, 22, 23, 80])
def test_router_services_are_closed_from_the_wan(lab, port):
    assert not upstream_connect(lab, lab.router.nvram_get("wan_ipaddr"), port)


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
