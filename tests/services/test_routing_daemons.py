"""The routing suite's generated configurations read by the real daemons' own checks (-C), the
watchdog's command line, and two routers in namespaces exchanging a LAN route by RIP."""

import time

import pytest

FRR = "/usr/lib/frr"
# Runs each daemon named on the watchdog's command line with its file from /tmp, as the watchdog
# would; the real watchdog wants the packaged service layout.
WATCHDOG = """#!/bin/sh
while [ "$1" != zebra ]; do shift; done
for d in "$@"; do
    %s/$d -d -u root -g root -f /tmp/$d.conf -i /tmp/$d.pid -z /tmp/zserv.api --vty_socket /tmp || exit 1
done
""" % FRR

ROUTER = {"lan_ipaddr": "192.168.50.1", "lan_netmask": "255.255.255.0", "lan_ifname": "br0",
          "wan_proto": "static", "wan_ifname": "eth1", "wan_ipaddr": "10.9.0.1", "wan_netmask": "255.255.255.252",
          "dr_lan_tx": "2", "dr_lan_rx": "2", "dr_wan_tx": "2", "dr_wan_rx": "2", "router_name": "gw1",
          "routing_bgp_as": "65001", "routing_bgp_neighbor_ip": "10.9.0.2", "routing_bgp_neighbor_as": "65002"}


def wait_until(check, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.1)
    return check()


def frr_ready(sb):
    """The daemons run as root here: root joins their terminal group, their run directories exist."""
    sb.run("mkdir -p /var/tmp/frr /var/run/frr && sed -i 's/^\\(frrvty:x:[0-9]*:.*\\)$/\\1,root/' /etc/group",
           check=True)


def frr_check(sb, daemon):
    """The daemon's own check; it exits 0 also for lines it refused, reported on standard error."""
    return sb.run([f"{FRR}/{daemon}", "-C", "-u", "root", "-g", "root", "-f", f"/tmp/{daemon}.conf",
                   "--vty_socket", "/tmp"])


@pytest.fixture
def router(sandboxes):
    sb = sandboxes(record=["watchquagga"])
    for name, kind in (("br0", "bridge"),):
        sb.run(["ip", "link", "add", name, "type", kind], check=True)
    sb.run(["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"], check=True)
    sb.nvram_set(ROUTER)
    frr_ready(sb)
    return sb


def test_every_generated_file_passes_its_daemon_check(router):
    router.nvram_set(wk_mode="ospf ospf6 bgp router", zebra_copt="1", zebra_log="1", zebra_conf="hostname gw1\n",
                     wlan0_mode="ap")
    r = router.run(["service", "zebra", "start"], check=True)
    assert router.records() == [["watchquagga", "-dz", "-r", "%s -d", "zebra", "ospfd", "ospf6d", "bgpd", "ripd"]]
    for daemon in ("zebra", "ospfd", "ospf6d", "bgpd", "ripd"):
        r = frr_check(router, daemon)
        assert r.status == 0 and "Config Failed" not in r.stderr and "% " not in r.stderr, f"{daemon}: {r.stdout}{r.stderr}\n{router.read(f'/tmp/{daemon}.conf')}"
    ospf = router.read("/tmp/ospfd.conf")
    # the bridge with the LAN address, the WAN with its own; networks as prefix lengths
    assert " network 192.168.50.0/24 area 0.0.0.0\n" not in ospf
    assert " network 192.168.50.1/24 area 0.0.0.0\n" in ospf and " network 10.9.0.1/30 area 0.0.0.0\n" in ospf
    assert "interface eth1\n" in ospf and "interface br0\n" in ospf and "hostname gw1\n" in ospf
    assert "  network 10.9.0.1/30\n" in router.read("/tmp/bgpd.conf")
    assert router.read("/tmp/zebra.conf") == "log file /var/log/zebra.log\nhostname gw1\n"


@pytest.mark.parametrize("keys,stderr,runs", [
    ({"wk_mode": "router", "dr_lan_tx": "0", "dr_lan_rx": "0", "dr_wan_tx": "0", "dr_wan_rx": "0"},
     "zebra disabled.\n", []),
    ({"wk_mode": "gateway olsr"}, "", []),
    ({"wk_mode": "ospf6 ospf"}, "", [["watchquagga", "-dz", "-r", "%s -d", "zebra", "ospf6d", "ospfd"]]),
])
def test_mode_words_select_the_daemons(router, keys, stderr, runs):
    router.nvram_set(keys)
    r = router.run(["service", "zebra", "start"], check=True)
    assert r.stderr == stderr
    assert router.records() == runs


def test_write_memory_saves_what_exists_and_a_cycle_keeps_the_size(router):
    router.nvram_set(wk_mode="router", zebra_copt="1", zebra_log="1", ospfd_copt="1", ospfd_conf="old")
    router.run(["service", "zebra", "start"], check=True)
    router.run(["service", "quagga_writememory", "start"], check=True)
    assert router.nvram_get("ripd_copt") == "1" and router.nvram_get("ripd_conf") == router.read("/tmp/ripd.conf")
    for d in ("ospfd", "ospf6d", "bgpd"):
        assert router.nvram_get(f"{d}_copt") == "0", d
    assert router.run(["nvram", "show"]).stdout.count("ospfd_conf=") == 0
    first = router.read("/tmp/zebra.conf")
    for _ in range(2):
        router.run(["service", "zebra", "start"], check=True)
        router.run(["service", "quagga_writememory", "start"], check=True)
    assert router.read("/tmp/zebra.conf") == first
    assert first.count("log file") == 1


def test_two_routers_learn_each_others_lan_by_rip(sandboxes, connect):
    a, b = sandboxes(hostname="r1"), sandboxes(hostname="r2")
    for sb, n in ((a, 1), (b, 2)):
        sb.write("/usr/local/sbin/watchquagga", WATCHDOG, mode=0o755)
        frr_ready(sb)
        sb.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
        sb.run(f"ip addr add 192.168.{n}.1/24 dev br0 && ip link set br0 up", check=True)
    connect(a, "eth1", b, "eth1")
    for sb, n in ((a, 1), (b, 2)):
        sb.run(f"ip addr add 10.9.0.{n}/30 dev eth1 && ip link set eth1 up", check=True)
        sb.nvram_set({**ROUTER, "lan_ipaddr": f"192.168.{n}.1", "wan_ipaddr": f"10.9.0.{n}", "wk_mode": "router"})
        sb.run(["service", "zebra", "start"], check=True)

    def learned(sb, net):
        return net in sb.run(["ip", "route", "show", "proto", "rip"]).stdout

    assert wait_until(lambda: learned(a, "192.168.2.0/24") and learned(b, "192.168.1.0/24"), timeout=40), \
        a.run(["ip", "route"]).stdout + b.run(["ip", "route"]).stdout
    assert "via 10.9.0.1 dev eth1" in b.run(["ip", "route", "get", "192.168.1.7"]).stdout
