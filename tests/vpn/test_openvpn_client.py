"""The OpenVPN client for real: the router boots from factory defaults, the client is configured and
started, and it brings a tunnel up to Debian's openvpn serving in the upstream host; a LAN
host then reaches the server's side through the tunnel. Then the kill switch, and a stop after the
daemon died. The hook scripts are also run by hand with what a hostile server could push."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scenarios"))
from lab import UPSTREAM_ADDR, UPSTREAM_PAGE, Lab, fetch  # noqa: E402
from ovpn_peer import ask, dev_addr, make_pki, start_who, wait_for  # noqa: E402

SERVER_SIDE = "172.33.0.1"   # an address behind the VPN server, pushed as a route
USER, PASSWORD = "alice", "pa ss\"w$rd'`x`"

SERVER_CONF = """dev tun0
proto udp
local {up}
port 1194
server 10.8.0.0 255.255.255.0
topology subnet
ca /etc/ovpn/ca.crt
cert /etc/ovpn/server.crt
key /etc/ovpn/server.key
dh none
tls-crypt /etc/ovpn/ta.key
push "route 172.33.0.0 255.255.255.0"
push "dhcp-option DNS 10.8.0.1"
script-security 2
auth-user-pass-verify /etc/ovpn/check.sh via-file
verb 3
"""
CHECK = """#!/bin/sh
[ "$(sed -n 1p "$1")" = "{user}" ] && [ "$(sed -n 2p "$1")" = '{pw}' ]
"""


def sh_single(s):
    return s.replace("'", "'\\''")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def lab(firmware_tree, pki):
    if firmware_tree is None:
        pytest.skip("no firmware tree: SM_BUILD is unset")
    with Lab(firmware_tree) as lab:
        lab.start_upstream()
        up = lab.upstream
        up.run(["ip", "addr", "add", f"{SERVER_SIDE}/32", "dev", "lo"], check=True)
        for name in ("ca.crt", "server.crt", "server.key", "ta.key"):
            up.write(f"/etc/ovpn/{name}", pki[name], mode=0o600)
        up.write("/etc/ovpn/server.conf", SERVER_CONF.format(up=UPSTREAM_ADDR))
        up.write("/etc/ovpn/check.sh", CHECK.format(user=USER, pw=sh_single(PASSWORD)), mode=0o755)
        up.run(["openvpn", "--config", "/etc/ovpn/server.conf", "--daemon", "--log", "/tmp/ovpn.log"], check=True)
        lab.who = start_who(up, SERVER_SIDE)
        lab.seconds = lab.boot()
        # (the first boot sets factory defaults: the client is configured after it, as its owner would)
        lab.router.nvram_set(openvpncl_enable="1", openvpncl_remoteip=UPSTREAM_ADDR, openvpncl_remoteport="1194",
                             openvpncl_proto="udp", openvpncl_tuntap="tun", openvpncl_ca=pki["ca.crt"],
                             openvpncl_client=pki["client.crt"], openvpncl_key=pki["client.key"],
                             openvpncl_tlsauth=pki["ta.key"], openvpncl_tls_btn="1", openvpncl_certtype="1",
                             openvpncl_upauth="1", openvpncl_user=USER, openvpncl_pass=PASSWORD)
        lab.router.run(["service", "openvpn", "start"], check=True)
        yield lab


def server_log(lab):
    return lab.upstream.read("/tmp/ovpn.log") if lab.upstream.exists("/tmp/ovpn.log") else ""


def tunnel_up(lab, timeout=20):
    r = lab.router
    wait_for("the tunnel (tun1 with a route to the server's side)",
             lambda: "tun1" in r.run(["ip", "route", "get", SERVER_SIDE]).stdout, timeout=timeout)


def test_wan_up_brings_the_tunnel_up(lab):
    assert lab.seconds is not None, "the WAN did not come up"
    r = lab.router
    try:
        tunnel_up(lab)
    except AssertionError:
        raise AssertionError("no tunnel; server log:\n" + server_log(lab) + "\nrouter log:\n" +
                             "\n".join(lab.log_about("openvpn", lines=30)) + "\nrouter: " +
                             r.run(["sh", "-c", "nvram get openvpncl_enable; ls -la /tmp/openvpncl; pidof openvpn; "
                                    "tail -n 40 /sandbox/syslog.log"]).stdout)
    assert dev_addr(r, "tun1").startswith("10.8.0.")
    # secrets: private directory, files of the owner only; the password never in the log
    for path, mode in (("/tmp/openvpncl", 0o700), ("/tmp/openvpncl/client.key", 0o600),
                       ("/tmp/openvpncl/credentials", 0o600), ("/tmp/openvpncl/ta.key", 0o600),
                       ("/tmp/openvpncl/route-up.sh", 0o700)):
        assert r.run(["stat", "-c", "%a", path]).stdout.strip() == oct(mode)[2:], path
    assert r.read("/tmp/openvpncl/credentials") == f"{USER}\n{PASSWORD}\n"
    assert PASSWORD not in "\n".join(r.syslog())
    # the DNS server the server pushed reached the store and the resolver file
    wait_for("openvpn_get_dns", lambda: r.nvram_get("openvpn_get_dns") == "10.8.0.1")
    assert "nameserver 10.8.0.1\n" in r.read("/tmp/resolv.dnsmasq")


def test_lan_host_reaches_the_server_side_through_the_tunnel(lab):
    lease = lab.client_lease()
    assert lease, "the LAN client got no lease"
    # the server sees the router's tunnel address (NAT onto tun1), not its WAN address
    seen = wait_for("an answer from the server's side", lambda: ask(lab.client, SERVER_SIDE).startswith("10.8.0.")
                    and ask(lab.client, SERVER_SIDE))
    assert seen == dev_addr(lab.router, "tun1")


def test_kill_switch_blocks_the_lan_while_the_tunnel_is_down(lab):
    r, c = lab.router, lab.client
    r.nvram_set(openvpncl_killswitch="1")
    assert r.run(["service", "openvpn", "stop"]).status == 0
    assert r.run(["service", "openvpn", "start"]).status == 0
    tunnel_up(lab)
    wait_for("the tunnel carrying LAN traffic", lambda: ask(c, SERVER_SIDE).startswith("10.8.0."))
    face = r.nvram_get("wan_ifname")
    assert f"-A FORWARD -o {face} -j DROP" in r.run(["iptables", "-S", "FORWARD"]).stdout
    # the daemon dies: the tunnel goes, the LAN reaches nothing on the WAN
    pid = r.read("/var/run/openvpncl.pid").strip()
    assert r.run(["kill", "-KILL", pid]).status == 0
    wait_for("tun1 gone", lambda: dev_addr(r, "tun1") is None)
    assert ask(c, SERVER_SIDE, timeout=1).startswith("blocked")
    assert fetch(c, f"http://{UPSTREAM_ADDR}/", timeout=1) is None

    # a stop with the daemon already gone still undoes everything: kill switch, NAT, DNS, files
    assert r.run(["service", "openvpn", "stop"]).status == 0
    assert f"-o {face} -j DROP" not in r.run(["iptables", "-S", "FORWARD"]).stdout
    assert "tun1" not in r.run(["iptables", "-t", "nat", "-S", "POSTROUTING"]).stdout
    assert not r.exists("/tmp/openvpncl/credentials") and not r.exists("/tmp/openvpncl/client.key")
    assert not r.exists("/tmp/openvpncl_fw.sh")
    assert r.nvram_get("openvpn_get_dns") == ""
    assert "10.8.0.1" not in r.read("/tmp/resolv.dnsmasq")
    assert fetch(c, f"http://{UPSTREAM_ADDR}/", timeout=3) == UPSTREAM_PAGE


HOSTILE_PUSH = {
    "dev": "tun1", "ifconfig_local": "10.8.0.2", "ifconfig_netmask": "255.255.255.0",
    "route_vpn_gateway": "10.8.0.1;touch${IFS}/tmp/pwned0",
    "foreign_option_1": "dhcp-option DNS 10.8.0.1",
    "foreign_option_2": "dhcp-option DNS $(touch${IFS}/tmp/pwned1)",
    "foreign_option_3": "dhcp-option DNS 1.2.3.4;touch${IFS}/tmp/pwned2",
    "foreign_option_4": "dhcp-option DNS 300.1.1.1",
    "foreign_option_5": "dhcp-option DNS *",
}


def test_policy_routing_and_what_the_server_pushes(sandbox):
    """The hooks run by hand with what a hostile server could push: only addresses get through; the
    policy lines are checked once, at the start, and become rules of table 10 and split-DNS rules."""
    sb = sandbox
    sb.run(["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"], check=True)
    sb.run(["ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"])
    sb.run(["ip", "link", "set", "eth1", "up"])
    sb.write("/tmp/resolv.dnsmasq", "nameserver 10.0.0.1\n")
    sb.nvram_set(openvpncl_enable="1", openvpncl_remoteip="10.0.0.1", openvpncl_remoteport="1194",
                 openvpncl_tuntap="tun", openvpncl_nat="1", openvpncl_spbr="2", openvpncl_splitdns="1",
                 openvpncl_killswitch="1", wan_proto="dhcp", wan_ifname="eth1", wan_gateway="10.0.0.1",
                 wan_dns="9.9.9.9 8.8.8.8", openvpncl_route="192.168.1.10\n# a comment\n192.168.1.0/33\n"
                 "192.168.1.300\niif br1\n192.168.2.0/24 # office\n1.2.3.4;touch /tmp/pwned3\ndport 443\n")
    assert sb.run(["service", "openvpn", "start"]).status == 0
    rules = sb.run(["ip", "rule"]).stdout
    assert "from 192.168.1.10 lookup 10" in rules
    assert any("iif br1" in line and "lookup 10" in line for line in rules.splitlines())
    assert "from 192.168.2.0/24 lookup 10" in rules
    assert "1.2.3.4" not in rules and "192.168.1.0/33" not in rules
    log = "\n".join(sb.syslog(wait_for="192.168.1.300 has NO valid IP address"))
    assert "ip rule 192.168.1.0/33 has NO valid IP address, not added to table 10" in log
    assert sb.read("/tmp/openvpncl/policy_ips") == "192.168.1.10\niif br1\n192.168.2.0/24\ndport 443\n"
    assert "default via 10.0.0.1" in sb.run(["ip", "route", "show", "table", "10"]).stdout

    r = sb.run(["/tmp/openvpncl/route-up.sh"], env=HOSTILE_PUSH)
    assert r.status == 0, r.stderr
    assert sb.run(["sh", "-c", "ls /tmp/pwned* /pwned* 2>/dev/null"]).stdout == ""
    assert sb.read("/tmp/resolv.dnsmasq") == "nameserver 10.8.0.1\n"
    assert sb.nvram_get("openvpn_get_dns") == "10.8.0.1"
    fw = sb.read("/tmp/openvpncl_fw.sh")
    assert "iptables -t nat -I PREROUTING -p udp -s 192.168.1.10 --dport 53 -j DNAT --to 9.9.9.9\n" in fw
    assert "iptables -t nat -I PREROUTING -p tcp -i br1 --dport 53 -j DNAT --to 9.9.9.9\n" in fw
    assert "iptables -A vpn-pbr -p tcp --dport 443 -j ACCEPT" in fw
    assert "iptables -I FORWARD -o eth1 -j vpn-pbr" in fw
    nat = sb.run(["iptables", "-t", "nat", "-S"]).stdout
    assert "-A POSTROUTING -o tun1 -j MASQUERADE" in nat and "--to-destination 9.9.9.9" in nat
    assert "-A vpn-pbr -s 192.168.1.10/32 -j ACCEPT" in sb.run(["iptables", "-S", "vpn-pbr"]).stdout

    # the stop (no tunnel ever came up for the daemon) undoes the rules of the hook run
    assert sb.run(["service", "openvpn", "stop"]).status == 0
    assert "lookup 10" not in sb.run(["ip", "rule"]).stdout
    nat = sb.run(["iptables", "-t", "nat", "-S"]).stdout
    assert "tun1" not in nat and "9.9.9.9" not in nat
    assert sb.run(["iptables", "-S", "vpn-pbr"]).status != 0
    assert sb.read("/tmp/resolv.dnsmasq") == "nameserver 10.0.0.1\n"
    assert not sb.exists("/tmp/openvpncl")
