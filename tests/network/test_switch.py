"""Switch VLANs: the per-port table programmed through swconfig (a recording stand-in: each port list
is one argument word), the VLAN interfaces of the tagged CPU port (veths named like them, real), and
the VDSL mapping through the dtag service."""

import json

import pytest

SW = ["swconfig", "dev", "switch0"]


def switch_records(sb):
    return [r for r in sb.records() if r[0] in ("swconfig", "vconfig")]


def ip_json(sb, *args):
    return json.loads(sb.run(["ip", "-j", *args], check=True).stdout or "[]")


@pytest.fixture
def router(sandboxes):
    return sandboxes()


def test_port_table_members_link_settings_and_vlan_interfaces(router):
    router.run("ip link add br0 type bridge && for v in vlan1 vlan2 vlan3; do "
               "ip link add $v type veth peer name $v-p; done", check=True)
    router.nvram_set(
        sw_wan="4", sw_lan1="3", sw_lan2="2", sw_lan3="1", sw_lan4="0", sw_cpuport="5",
        portvlan_count="4", portvlanlist="1 2 3 10", lan_ifname="br0", wan_ifname="vlan2",
        port0vlans="1 17000 18000 19000 20000",            # WAN: 10 Mbit/s half duplex
        port1vlans="0 17000",                              # forced gigabit
        port2vlans="0 22000 23000 21000",                  # snooping, EEE, disabled
        port3vlans="0 17000 18000 24000",                  # 100 full with flow control
        port4vlans="2 99",                                 # slot 99 does not exist
        port5vlans="0 1 2 16000 17000 21000 22000 23000",  # CPU port, tagged everywhere
        vlan1_hwaddr="02:00:00:00:01:01", vlan3_bridged="0", vlan3_ipaddr="10.3.0.1",
        vlan3_netmask="255.255.255.0")
    status, out, err = router.run(["service", "setup_vlans", "start"])
    assert status == 0, err

    def port(n, *what):
        return SW + ["port", n, "set", *what]

    vconfig_add = lambda vid: [["vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD"], ["vconfig", "add", "eth0", vid]]
    assert switch_records(router) == [
        SW + ["set", "reset", "1"], SW + ["set", "igmp_v3", "1"],
        port("4", "link", "duplex half speed 10 autoneg off"), port("4", "disable", "0"),
        port("3", "link", "duplex full speed 1000 autoneg on"), port("3", "disable", "0"),
        port("2", "igmp_snooping", "1"), port("2", "enable_eee", "1"),
        port("2", "link", "autoneg on"), port("2", "disable", "1"),
        port("1", "link", "duplex full speed 100 autoneg off rxflow txflow"), port("1", "disable", "0"),
        port("0", "link", "autoneg on"), port("0", "disable", "0"),
        # the CPU port: its VLAN interfaces and snooping; link flags and EEE have no effect there
        *vconfig_add("1"), *vconfig_add("2"), *vconfig_add("3"), port("5", "igmp_snooping", "1"),
        SW + ["vlan", "1", "set", "port_based", "0"], SW + ["vlan", "1", "set", "ports", "3 2 1 5t"],
        SW + ["vlan", "2", "set", "port_based", "0"], SW + ["vlan", "2", "set", "ports", "4 5t"],
        SW + ["vlan", "3", "set", "port_based", "0"], SW + ["vlan", "3", "set", "ports", "0 5t"],
        # a slot without members: an empty list, port based
        SW + ["vlan", "10", "set", "port_based", "1"], SW + ["vlan", "10", "set", "ports", ""],
        SW + ["set", "enable_vlan", "1"], SW + ["set", "apply"],
    ]
    # vlan1 joins the LAN bridge with its MAC, vlan3 is routed, vlan2 (the WAN) is left alone
    links = {l["ifname"]: l for l in ip_json(router, "link", "show")}
    assert links["vlan1"].get("master") == "br0" and links["vlan1"]["address"] == "02:00:00:00:01:01"
    assert "UP" in links["vlan1"]["flags"] and "master" not in links["vlan3"]
    assert [a["local"] for a in ip_json(router, "-4", "addr", "show", "dev", "vlan3")[0]["addr_info"]] == ["10.3.0.1"]
    assert "UP" not in links["vlan2"]["flags"] and "master" not in links["vlan2"]
    router.syslog(wait_for="switch: port4vlans: no VLAN slot 99: ignored")


def test_front_port_count_two_cpu_ports_and_bad_values(router):
    # sw_lan2 empty: only the WAN port and LAN port 1 are front ports; the CPU ports follow
    router.nvram_set(
        sw_wan="4", sw_lan1="3", sw_lan3="1", sw_wancpuport="6", sw_lancpuport="5", wan_default="eth1",
        wan_ifname="eth1", portvlan_count="3", portvlanlist="1 2 x",
        port0vlans="1", port1vlans="0 2", port2vlans="1 16000", port3vlans="0 16000")
    assert router.run(["service", "setup_vlans", "start"]).status == 0
    recs = switch_records(router)
    assert sorted({r[4] for r in recs if r[0] == "swconfig" and r[3] == "port"}) == ["3", "4"]
    assert [r for r in recs if r[:2] == ["vconfig", "add"]] == [["vconfig", "add", "eth1", "2"],
                                                                ["vconfig", "add", "eth0", "1"]]
    # slot 2's VLAN id is no number: that slot is not programmed
    assert [r[3:] for r in recs if r[0] == "swconfig" and r[3] == "vlan"] == [
        ["vlan", "1", "set", "port_based", "0"], ["vlan", "1", "set", "ports", "3 5t"],
        ["vlan", "2", "set", "port_based", "0"], ["vlan", "2", "set", "ports", "4 6t"]]
    router.syslog(wait_for='switch: VLAN slot 2: "x" is no VLAN id: slot unused')

    # a port number with a blank would split the list: that port is skipped
    router.clear_records()
    router.nvram_set(sw_lan1="3 7")
    router.run(["service", "setup_vlans", "start"], check=True)
    assert SW + ["vlan", "1", "set", "ports", "5t"] in switch_records(router)
    assert all("3 7" not in w for r in switch_records(router) for w in r)

    # the table is off: vlans 0, or no CPU port at all
    for keys in ({"vlans": "0"}, {"vlans": "1", "sw_wancpuport": "", "sw_lancpuport": ""}):
        router.clear_records()
        router.nvram_set(keys)
        router.run(["service", "setup_vlans", "start"], check=True)
        assert switch_records(router) == [], keys


def test_dtag_maps_the_wan_port_once(router):
    router.nvram_set(lan_ifnames="vlan1 eth1", wan_ifname="vlan2", vlan1ports="0 1 2 3 5*", vlan2ports="0 5u",
                     dtag_vlan8="0", wan_vdsl="1")
    status, out, err = router.run(["service", "dtag", "start"])
    assert status == 0
    assert "enable vlan port mapping 0 1 2 3 5t/0t 5\n" in err
    assert switch_records(router) == [
        SW + ["vlan", "1", "set", "ports", "0 1 2 3 5t"], SW + ["vlan", "2", "set", "ports", ""],
        SW + ["vlan", "7", "set", "ports", "0t 5"], SW + ["set", "apply"]]
    assert (router.nvram_get("vdsl_state"), router.nvram_get("fromvdsl")) == ("1", "0")
    router.clear_records()
    router.run(["service", "dtag", "start"], check=True)
    assert switch_records(router) == []
