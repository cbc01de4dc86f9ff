"""The multicast proxy's file and start. This kernel has no multicast routing, so the proxy cannot
run: its command is recorded and Debian's igmpproxy reads the file as far as it can (it loads the
configuration, then fails to take over multicast routing)."""

import pytest

CONF = "/tmp/igmpproxy.conf"
LAN_DOWN = "phyint br0 downstream  ratelimit 0  threshold 1\n"
PLAIN_UP = "quickleave\nphyint {} upstream  ratelimit 0  threshold 1\n"
IPTV_UP = "quickleave\nphyint {} upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\nphyint {} disabled\n"

# keys beyond lan_ifname=br0, block_multicast=0 -> the upstream part of the file
UPSTREAMS = [
    ({"wan_proto": "dhcp", "wan_ifname": "eth1"}, PLAIN_UP.format("eth1")),
    ({"wan_proto": "dhcp_auth", "wan_ifname": "eth1", "tvnicfrom": "vlan7"}, IPTV_UP.format("vlan7", "eth1")),
    ({"wan_proto": "pptp", "wan_ifname": "eth1", "tvnicfrom": "vlan7"}, IPTV_UP.format("vlan7", "ppp0")),
    ({"wan_proto": "pppoe", "dtag_vlan8": "1", "wan_vdsl": "1", "tvnicfrom": "vlan8"}, IPTV_UP.format("vlan8", "ppp0")),
    # a BNG line over VDSL is never the IPTV case
    ({"wan_proto": "pppoe", "dtag_vlan8": "1", "wan_vdsl": "1", "dtag_bng": "1", "tvnicfrom": "vlan8"},
     PLAIN_UP.format("ppp0")),
    ({"wan_proto": "pppoe", "tvnicfrom": "vlan8"}, PLAIN_UP.format("ppp0")),
    # a value with a line break cannot add an interface of its own: the WAN is the upstream
    ({"wan_proto": "dhcp_auth", "wan_ifname": "eth1", "tvnicfrom": "vlan7\nphyint eth9 downstream"},
     PLAIN_UP.format("eth1")),
]


@pytest.mark.parametrize("keys,upstream", UPSTREAMS)
def test_upstream_of_each_set_up(sandboxes, keys, upstream):
    sb = sandboxes(record=["igmprt"])
    sb.nvram_set(lan_ifname="br0", block_multicast="0", **keys)
    sb.run(["service", "igmprt", "start"], check=True)
    assert sb.read(CONF) == upstream + LAN_DOWN + "phyint lo disabled\n"
    assert sb.records() == [["igmprt", CONF]]


def test_downstreams_of_the_system_interfaces(sandboxes):
    sb = sandboxes(record=["igmprt"])
    sb.run("ip link add eth1 type veth peer name eth4 && ip link add eth2 type veth peer name eth3 && "
           "for b in br0 br1 br2; do ip link add $b type bridge; done && "
           "for i in eth1 eth2 br0 br1; do ip link set $i up; done && "
           "ip addr add 10.0.0.2/24 dev eth1 && ip addr add 192.168.1.1/24 dev br0 && "
           "ip addr add 192.168.2.1/24 dev br1 && ip addr add 192.168.3.1/24 dev eth2", check=True)
    sb.nvram_set(wan_proto="dhcp", wan_ifname="eth1", lan_ifname="br0", block_multicast="0",
                 br1_multicast="1",                                   # a bridge: its own segment
                 eth2_bridged="0", eth2_multicast="1",                # an unbridged port
                 eth3_bridged="1", eth3_multicast="1",                # a bridge's port: not served twice
                 eth4_bridged="0", br2_multicast="0")
    sb.run(["service", "igmprt", "start"], check=True)
    down = {"br1", "eth2"}
    by_index = sb.run("for i in /sys/class/net/*; do echo $(cat $i/ifindex) ${i##*/}; done | sort -n",
                      check=True).stdout.split()[1::2]
    middle = "".join(f"phyint {i} downstream  ratelimit 0  threshold 1\n" if i in down else f"phyint {i} disabled\n"
                     for i in by_index if i not in ("lo", "eth1", "br0"))
    assert sb.read(CONF) == PLAIN_UP.format("eth1") + LAN_DOWN + middle + "phyint lo disabled\n"
    assert sb.records() == [["igmprt", CONF]]
    out = sb.run(["igmpproxy", "-n", "-d", CONF])
    assert "MRT_INIT failed" in out.stderr + out.stdout, out   # the whole file was read
    assert "Unable to load config" not in out.stderr + out.stdout


def test_blocked_lan_without_other_downstream_starts_nothing(sandboxes):
    sb = sandboxes(record=["igmprt"])
    sb.nvram_set(wan_proto="dhcp", wan_ifname="eth1", lan_ifname="br0", block_multicast="1")
    sb.run(["service", "igmprt", "start"], check=True)
    assert sb.read(CONF) == PLAIN_UP.format("eth1") + "phyint br0 disabled\nphyint br0:0 disabled\nphyint lo disabled\n"
    assert sb.records() == []


@pytest.mark.parametrize("keys", [{"wan_proto": "disabled", "wan_ifname": "eth1"},
                                  {"wan_proto": "dhcp", "wan_ifname": ""},
                                  {"wan_proto": "dhcp", "wan_ifname": "eth1 eth9"}])
def test_no_wan_interface_no_proxy(sandboxes, keys):
    sb = sandboxes(record=["igmprt"])
    sb.nvram_set(lan_ifname="br0", block_multicast="0", **keys)
    sb.run(["service", "igmprt", "start"], check=True)
    assert not sb.exists(CONF) and sb.records() == []
