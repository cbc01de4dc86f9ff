"""Extra bridges, bridge ports, VLAN tagging, bonding and the network hotplug event. Bridges, their
ports and veths are real and read back from sysfs; the spanning-tree daemon's control tool, vconfig,
ifenslave and the module loader are recording stand-ins (this kernel has no 802.1Q or bonding)."""

import json

import pytest


@pytest.fixture
def router(sandboxes):
    return sandboxes(record=("mstpctl",))


def veths(sb, *names, queues=1):
    for n in names:
        sb.run(f"ip link add {n} numrxqueues {queues} numtxqueues {queues} type veth peer name {n[:12]}-p",
               check=True)


def sysfs(sb, ifname, *leaves):
    """The values of the interface's sysfs files, read inside (one value when one file is named)."""
    out = sb.run(["cat", *(f"/sys/class/net/{ifname}/{leaf}" for leaf in leaves)], check=True).stdout.split("\n")
    return out[0] if len(leaves) == 1 else out[:len(leaves)]


def link(sb, name):
    return json.loads(sb.run(["ip", "-j", "link", "show", "dev", name], check=True).stdout)[0]


def master(sb, name):
    return link(sb, name).get("master")


def test_bridging_builds_bridges_with_their_times_priority_and_mac(router):
    veths(router, "eth9")
    mac9 = link(router, "eth9")["address"]
    router.nvram_set(bridges="br1>STP>4096>1400 br3>RSTP>32768>>10>12 eth9>Off ../x>STP br2>Off",
                     br1_hwaddr="02:00:00:00:00:b1", lan_hwaddr="02:00:00:00:00:0a")
    status, out, err = router.run(["service", "bridging", "start"])
    assert status == 0, err
    # (kernel times are in hundredths of a second)
    got = {b: sysfs(router, b, *(f"bridge/{f}" for f in ("stp_state", "priority", "forward_delay", "max_age")), "address")
           + ["UP" in link(router, b)["flags"]] for b in ("br1", "br2", "br3")}
    assert got == {"br1": ["1", "4096", "1500", "2000", "02:00:00:00:00:b1", True],
                   "br2": ["0", "32768", "1500", "2000", "02:00:00:00:00:0a", True],
                   "br3": ["1", "32768", "1000", "1200", "02:00:00:00:00:0a", True]}
    assert router.nvram_get("br1_mtu") == "1400" and router.nvram_get("br3_mtu") == ""
    assert router.records("mstpctl") == [
        ["mstpctl", "addbridge", "br1"], ["mstpctl", "setforcevers", "br1", "stp"],
        ["mstpctl", "addbridge", "br3"], ["mstpctl", "setforcevers", "br3", "rstp"],
        ["mstpctl", "delbridge", "br2"]]
    # an entry that names an interface that is no bridge leaves that interface as it was
    assert link(router, "eth9")["address"] == mac9 and "UP" not in link(router, "eth9")["flags"]
    router.syslog(wait_for='bridge: bridge "../x" is not an interface name: skipped')

    router.run("ip link set eth9 up", check=True)
    router.run(["service", "bridging", "stop"], check=True)
    names = {l["ifname"] for l in json.loads(router.run(["ip", "-j", "link"], check=True).stdout)}
    assert not names & {"br1", "br2", "br3"}
    assert "UP" in link(router, "eth9")["flags"]


def test_bridge_ports_their_settings_and_the_commands(router):
    veths(router, "p1", "p2", "p3")
    router.run("ip link add br0 type bridge && ip link add br2 type bridge", check=True)
    router.nvram_set(bridges="br1>STP", bridgesif="br1>p1>20>1>0>150 EOP1>p2>5 br1>p3>x>1", lan_ifname="br0")
    router.run(["service", "bridging", "start"], check=True)
    router.run(["service", "bridgesif", "start"], check=True)
    assert (master(router, "p1"), master(router, "p2"), master(router, "p3")) == ("br1", None, "br1")
    port = lambda p: sysfs(router, p, *(f"brport/{f}" for f in ("priority", "hairpin_mode", "path_cost", "bpdu_guard")))
    assert port("p1") == ["20", "1", "150", "1"]
    assert port("p3")[:2] == ["32", "1"]   # "x" is no priority: left at the kernel's
    assert ["mstpctl", "delbridge", "br0"] in router.records("mstpctl")   # lan_stp unset: STP off on br0

    assert router.run(["service", "getbridge", "main", "p1"]).stdout == "br1\n"
    assert router.run(["getbridge", "p2"]).stdout == "br0\n"          # in no bridge: the configured one
    r = router.run(["service", "getbridge", "main"])
    assert (r.status, r.stdout, r.stderr) == (255, "", "syntax: getbridge [ifname]\n")

    # every entry of the interface is applied, on the bridge named on the command line
    router.nvram_set(bridgesif="br1>p1>20>1>0>150 br9>p1>40>0")
    assert router.run(["service", "setportprio", "main", "br1", "p1"]).status == 0
    assert port("p1") == ["40", "0", "150", "1"]
    # p1 is no port of br2: its settings (kept per interface) stay as they are
    router.nvram_set(bridgesif="br2>p1>5>1>1>7")
    assert router.run(["setportprio", "br2", "p1"]).status == 0
    assert port("p1") == ["40", "0", "150", "1"]
    r = router.run(["setportprio", "br1"])
    assert (r.status, r.stderr) == (255, "syntax: setportprio [bridge] [ifname]\n")

    # the stop takes the ports out, those of "EOP" bridges too
    router.run("ip link add EOP1 type bridge && ip link set p2 master EOP1", check=True)
    router.nvram_set(bridgesif="br1>p1 EOP1>p2 br1>p3 br1>gone")
    router.run(["service", "bridgesif", "stop"], check=True)
    assert (master(router, "p1"), master(router, "p2"), master(router, "p3")) == (None, None, None)


def test_vlan_tagging_commands_and_the_routed_interface(router):
    veths(router, "eth1", "eth1.5")   # this kernel makes no 802.1Q interfaces: a veth stands in
    router.nvram_set({"vlan_tags": "eth1>5>3 eth1>7 eth2>4095 averylongname>100 eth1>9>9",
                      "eth1.5_bridged": "0", "eth1.5_ipaddr": "10.5.0.1", "eth1.5_netmask": "255.255.255.0"})
    router.run(["service", "vlantagging", "start"], check=True)

    def tag(name, vid, prio):
        return [["vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD"], ["vconfig", "add", "eth1", vid]] + [
            ["vconfig", "set_egress_map", name, str(n), prio] for n in range(8)]
    assert router.records("vconfig") == tag("eth1.5", "5", "3") + tag("eth1.7", "7", "0") + tag("eth1.9", "9", "0")
    addr = json.loads(router.run(["ip", "-j", "-4", "addr", "show", "dev", "eth1.5"], check=True).stdout)
    assert [a["local"] + "/" + str(a["prefixlen"]) for a in addr[0]["addr_info"]] == ["10.5.0.1/24"]
    router.syslog(wait_for='bridge: VLAN id "4095" on eth2 is not 1 to 4094: skipped')
    router.syslog(wait_for='bridge: VLAN interface "averylongname.100" is not an interface name: skipped')

    router.clear_records()
    router.run(["service", "vlantagging", "stop"], check=True)
    assert router.records("vconfig") == [["vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD"],
                                         ["vconfig", "rem", "eth1.5"]]


def test_bonding_loads_the_driver_once_and_bridges_the_bond(router):
    veths(router, "bond0", "eth2", "wlan0")   # bond0: a veth standing in for the bond
    router.run("ip link add br1 type bridge", check=True)
    router.nvram_set(bondings="bond0>eth2 bond0>wlan0 bond1>eth3", bonding_number="2", wlan0_mode="wdsap",
                     bonding_type="balance-rr max_bonds=99", bridgesif="br1>bond0")
    router.run(["service", "bonding", "start"], check=True)
    assert [r for r in router.records() if r[0] in ("insmod", "ifenslave", "iwpriv")] == [
        ["insmod", "bonding", "miimon=100", "downdelay=200", "updelay=200", "mode=balance-rr", "max_bonds=2"],
        ["ifenslave", "bond0", "eth2"],
        ["iwpriv", "wlan0", "wdssep", "0"],
        ["ifenslave", "bond0", "wlan0"],
        ["ifenslave", "bond1", "eth3"]]
    assert master(router, "bond0") == "br1" and "UP" in link(router, "bond0")["flags"]
    router.syslog(wait_for='bonding_type "balance-rr max_bonds=99" is no bonding mode')

    router.run(["service", "bonding", "stop"], check=True)
    assert master(router, "bond0") is None and "UP" not in link(router, "bond0")["flags"]


def test_hotplug_steers_queues_and_bridges_station_interfaces(router):
    veths(router, "wlan0", "eth5")
    veths(router, "wlan0.sta1", queues=2)
    router.run("ip link add br0 type bridge && ip link set wlan0 master br0", check=True)
    router.nvram_set(wlan0_bridged="1", bridgesif="br0>wlan0>12>1")
    router.write("/sys/devices/system/cpu/online", "0-3\n")   # four processors
    hotplug = lambda ifname, action: router.run(["service", "hotplug_net", "start"],
                                                env={"INTERFACE": ifname, "ACTION": action}, check=True)
    hotplug("wlan0.sta1", "add")
    masks = [int(m, 16) for m in sysfs(router, "wlan0.sta1", *(f"queues/{q}" for q in (
        "rx-0/rps_cpus", "rx-1/rps_cpus", "tx-0/xps_cpus", "tx-1/xps_cpus")))]
    assert masks == [0xf] * 4
    assert master(router, "wlan0.sta1") == "br0" and "UP" in link(router, "wlan0.sta1")["flags"]
    assert sysfs(router, "wlan0.sta1", "brport/priority", "brport/hairpin_mode") == ["12", "1"]

    hotplug("wlan0.sta1", "remove")
    assert master(router, "wlan0.sta1") is None and "UP" not in link(router, "wlan0.sta1")["flags"]

    # one processor: no steering; not a station interface: no bridge
    router.write("/sys/devices/system/cpu/online", "0\n")
    hotplug("eth5", "add")
    assert int(sysfs(router, "eth5", "queues/rx-0/rps_cpus"), 16) == 0 and master(router, "eth5") is None
    hotplug("../../../tmp/x", "add")
    router.syslog(wait_for='hotplug: "../../../tmp/x" is not an interface name: ignored')
