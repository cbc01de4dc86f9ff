"""LAN bring-up in the sandbox: the bridge, its members, MAC and addresses are real (veth pairs
named as the router's interfaces); switch and radio tools are recording stand-ins."""

import json

import pytest

LAN = dict(lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0", wan_proto="dhcp",
           vlan1ports="0 1 2 3 5*", vlan2ports="4 5u")


@pytest.fixture
def router(sandboxes):
    sb = sandboxes(record=("ead", "gratarp"))
    # a board whose LAN and WAN ports sit behind a switch (VLAN 1 and VLAN 2)
    sb.write("/etc/board", "kx-ap1\n")
    return sb


def add_ports(sb, *names):
    for n in names:
        sb.run(f"ip link add {n} type veth peer name {n}-p && ip link set {n}-p up", check=True)


def ip_json(sb, *args):
    return json.loads(sb.run(["ip", "-j", *args], check=True).stdout or "[]")


def bridge_ports(sb, br="br0"):
    return sorted(l["ifname"] for l in ip_json(sb, "link", "show", "master", br))


def link(sb, name):
    return ip_json(sb, "-d", "link", "show", "dev", name)[0]


def addrs(sb, name):
    return [f'{a["local"]}/{a["prefixlen"]}' for a in ip_json(sb, "-4", "addr", "show", "dev", name)[0]["addr_info"]]


def swconfig_and_vconfig(sb):
    return [r for r in sb.records() if r[0] in ("swconfig", "vconfig")]


def test_lan_start_builds_the_bridge(router):
    add_ports(router, "vlan1", "vlan2", "eth1")
    router.write("/proc/sys/net/bridge/bridge-nf-call-iptables", "1\n")
    router.nvram_set(LAN, router_name="myrouter", lan_domain="lan", eth1_hwaddr="02:11:22:33:44:55",
                     lan_gateway="192.168.1.254")
    status, out, err = router.run(["service", "lan", "start"])
    assert status == 0, err

    # the WAN port stays out of the bridge; the others join it
    assert bridge_ports(router) == ["eth1", "vlan1"]
    br = link(router, "br0")
    assert br["linkinfo"]["info_kind"] == "bridge"
    assert "UP" in br["flags"]
    assert addrs(router, "br0") == ["192.168.1.1/24"]
    assert link(router, "eth1")["address"] == "02:11:22:33:44:55"
    # the LAN MAC is decided once and given to the bridge
    assert router.nvram_get("lan_hwaddr") == br["address"].upper()
    assert router.nvram_get("et0macaddr") == link(router, "vlan1")["address"].upper()

    assert {k: router.nvram_get(k) for k in ("lan_ifname", "wan_ifname", "lan_ifnames", "wan_ifnames", "sta_ifname")} == {
        "lan_ifname": "br0", "wan_ifname": "vlan2", "lan_ifnames": "vlan1 vlan2 eth1 eth2 eth3",
        "wan_ifnames": "vlan2", "sta_ifname": ""}

    # separate WAN VLAN: port lists converted, one word each
    assert swconfig_and_vconfig(router) == [
        ["swconfig", "dev", "switch0", "set", "reset", "1"],
        ["swconfig", "dev", "switch0", "set", "enable_vlan", "1"],
        ["swconfig", "dev", "switch0", "vlan", "1", "set", "ports", "0 1 2 3 5t"],
        ["swconfig", "dev", "switch0", "vlan", "2", "set", "ports", "4 5"],
        ["vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD"],
        ["vconfig", "add", "eth0", "1"],
        ["vconfig", "add", "eth0", "2"],
        ["swconfig", "dev", "switch0", "set", "apply"],
    ]
    assert router.records("ead") == [["ead", "-d", "vlan1", "-d", "vlan2", "-d", "eth1", "-B"]]
    assert ["gratarp", "br0"] in router.records("gratarp")
    assert "check vlan2" in err and "name=[vlan1] lan_ifname=[br0]" in err and "name=[vlan2]" not in err

    routes = router.run(["ip", "route", "show", "table", "main"], check=True).stdout
    assert "default via 192.168.1.254 dev br0" in routes
    assert "127.0.0.0/8 dev lo" in routes
    assert router.read("/tmp/hosts") == "127.0.0.1\tlocalhost\n192.168.1.1\tmyrouter\n192.168.1.1\tmyrouter.lan\n"
    # (neigh/default exists in the initial network namespace only)
    for leaf in ("arptables", "ip6tables", "iptables"):
        assert router.read(f"/proc/sys/net/bridge/bridge-nf-call-{leaf}").strip() == "0"

    # a second start leaves the same bridge (no duplicate members, same address)
    assert router.run(["service", "lan", "start"]).status == 0
    assert bridge_ports(router) == ["eth1", "vlan1"]
    assert addrs(router, "br0") == ["192.168.1.1/24"]


def test_disabled_wan_merges_all_ports_into_the_lan(router):
    add_ports(router, "vlan1", "vlan2")
    router.nvram_set(LAN, wan_proto="disabled", vlan2ports="4 5")
    assert router.run(["service", "lan", "start"]).status == 0
    assert router.nvram_get("wan_ifnames") == "" and router.nvram_get("wan_ifname") == ""
    assert swconfig_and_vconfig(router)[-6:] == [
        ["swconfig", "dev", "switch0", "set", "reset", "1"],
        ["swconfig", "dev", "switch0", "set", "enable_vlan", "1"],
        ["swconfig", "dev", "switch0", "vlan", "1", "set", "ports", "0 1 2 3 5t 4 5t"],
        ["swconfig", "dev", "switch0", "set", "apply"],
        ["vconfig", "rem", "vlan0"],
        ["vconfig", "rem", "vlan2"],
    ]
    assert not any(r[3:5] == ["vlan", "2"] for r in router.records("swconfig"))
    # without a WAN port, every member joins the LAN
    assert bridge_ports(router) == ["vlan1", "vlan2"]


def test_managed_switch_is_left_alone(router):
    add_ports(router, "vlan1")
    router.nvram_set(LAN, vlans="1")
    assert router.run(["service", "lan", "start"]).status == 0
    assert swconfig_and_vconfig(router) == []
    assert bridge_ports(router) == ["vlan1"]


def test_unbridged_port_and_eth2_substitution(router):
    # "eth2" is configured as "wlan0" but set up (bridged or addressed) as itself
    add_ports(router, "vlan1", "eth1", "eth2", "wlan0")
    router.nvram_set(LAN, eth1_bridged="0", eth1_ipaddr="10.9.0.1", eth1_netmask="255.255.255.0")
    status, _, err = router.run(["service", "lan", "start"])
    assert status == 0
    assert bridge_ports(router) == ["eth2", "vlan1"]
    assert addrs(router, "eth1") == ["10.9.0.1/24"]
    assert ["gratarp", "eth1"] in router.records("gratarp")
    assert "name=[wlan0] lan_ifname=[br0]" in err
    assert "UP" in link(router, "wlan0")["flags"]


def test_lan_stop_removes_the_bridge(router):
    add_ports(router, "vlan1", "vlan2", "eth1")
    router.nvram_set(LAN)
    assert router.run(["service", "lan", "start"]).status == 0
    router.write("/tmp/hosts.keep", router.read("/tmp/hosts"))
    assert router.run(["service", "lan", "stop"]).status == 0
    assert router.run(["ip", "link", "show", "br0"]).status != 0
    for port in ("vlan1", "eth1"):
        assert "UP" not in link(router, port)["flags"]
        assert "master" not in link(router, port)
    # the keys and the hosts file stay
    assert router.nvram_get("lan_ifname") == "br0"
    assert router.read("/tmp/hosts") == router.read("/tmp/hosts.keep")


def test_lan_mac_from_configuration(router):
    add_ports(router, "vlan1")
    router.nvram_set(LAN, lan_hwaddr="02:AA:BB:CC:DD:01")
    assert router.run(["service", "lan", "start"]).status == 0
    assert link(router, "br0")["address"] == "02:aa:bb:cc:dd:01"


def test_wireless_client_wan_merges_the_switch(router):
    # a station interface is the WAN: no wired WAN port, the switch is merged even when managed
    add_ports(router, "vlan1", "vlan2")
    router.nvram_set(LAN, wlan0_mode="sta", vlans="1", vlan2ports="4 5")
    assert router.run(["service", "lan", "start"]).status == 0
    assert router.nvram_get("wan_ifnames") == "" and router.nvram_get("sta_ifname") == "wlan0"
    assert ["swconfig", "dev", "switch0", "vlan", "1", "set", "ports", "0 1 2 3 5t 4 5t"] in router.records("swconfig")
    assert bridge_ports(router) == ["vlan1", "vlan2"]


def test_bridge_spanning_tree_settings(router):
    add_ports(router, "vlan1")
    router.nvram_set(LAN, lan_stp="1")
    assert router.run(["service", "lan", "start"]).status == 0
    sysfs = "/sys/class/net/br0/bridge/"
    assert router.read(sysfs + "stp_state").strip() == "1"
    assert router.read(sysfs + "forward_delay").strip() == "1500"
    assert router.read(sysfs + "max_age").strip() == "2000"


@pytest.mark.parametrize("proto, joins", [("disabled", True), ("3g", True), ("iphone", True), ("dhcp", False),
                                          ("pppoe", False)])
def test_pc_board_wan_port_joins_the_lan_when_the_wan_needs_no_port(sandboxes, proto, joins):
    sb = sandboxes(record=("ead", "gratarp"))   # no /etc/board: the generic PC board
    add_ports(sb, "eth0", "eth1")
    sb.nvram_set(LAN, wan_proto=proto)
    status, out, err = sb.run(["service", "lan", "start"])
    assert status == 0, err
    assert bridge_ports(sb) == (["eth0", "eth1"] if joins else ["eth0"])
    assert sb.nvram_get("wan_ifname") == ("" if joins else "eth1")


def test_pc_board_wireless_client_wan_lets_the_port_join_the_lan(sandboxes):
    sb = sandboxes(record=("ead", "gratarp"))
    add_ports(sb, "eth0", "eth1", "wlan0")
    sb.nvram_set(LAN, wlan0_mode="sta")
    assert sb.run(["service", "lan", "start"]).status == 0
    assert "eth1" in bridge_ports(sb)
