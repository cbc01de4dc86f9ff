"""Helpers of the firewall tests: a router sandbox and the load of the generated rules file.

This kernel lacks the TRIGGER and IMQ targets and the webstr, layer7, ipp2p and ndpi matches. The
router's iptables-restore is then a wrapper (first on PATH) that keeps the lines using them aside
in /tmp/.ipt.lacking, for the test to check as text, and loads everything else with the real
iptables-restore (the nf_tables backend, Debian's default).
"""

import re

LACKING = re.compile(r" -j (TRIGGER|IMQ)( |$)| -m (webstr|layer7|ipp2p|ndpi)( |$)")

WRAPPER = r"""#!/bin/sh
in=${1:-/dev/stdin}
cat "$in" > /tmp/.ipt.seen || exit 1
grep -a -E -e ' -j (TRIGGER|IMQ)( |$)' -e ' -m (webstr|layer7|ipp2p|ndpi)( |$)' /tmp/.ipt.seen > /tmp/.ipt.lacking
grep -a -v -E -e ' -j (TRIGGER|IMQ)( |$)' -e ' -m (webstr|layer7|ipp2p|ndpi)( |$)' /tmp/.ipt.seen | /usr/sbin/iptables-restore
"""

BASE = {
    "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
    "wan_proto": "dhcp", "wan_ifname": "eth1", "wan_ipaddr": "10.0.0.2", "wan_netmask": "255.255.255.0",
    "ipv6_enable": "0",
}


def install_wrapper(sb):
    sb.write("/sandbox/bin/iptables-restore", WRAPPER, mode=0o755)


def setup_router(sb, wrapper=True, wan_peer=True, **keys):
    """br0 192.168.1.1/24 (LAN) and eth1 10.0.0.2/24 (WAN, a veth whose peer stays inside)."""
    cmds = ["ip link add br0 type bridge", "ip addr add 192.168.1.1/24 dev br0", "ip link set br0 up"]
    if wan_peer:
        cmds += ["ip link add eth1 type veth peer name wanpeer", "ip addr add 10.0.0.2/24 dev eth1",
                 "ip link set eth1 up", "ip link set wanpeer up"]
    sb.run(" && ".join(cmds), check=True)
    sb.nvram_set({**BASE, **keys})
    if wrapper:
        install_wrapper(sb)


def start(sb, check=True):
    r = sb.run(["service", "firewall", "start"], timeout=120)
    if check:
        assert r.status == 0, r
    return r


def save(sb, table="filter", tool="iptables-save"):
    return sb.run([tool, "-t", table], check=True).stdout


def rules_of(saved):
    """The rule lines (-A ...) of iptables-save output."""
    return [l for l in saved.splitlines() if l.startswith("-A ")]
