"""PPP links, hooks and watchdogs in a sandbox.

This kernel has no PPP: the ip-up and ip-down hooks run with the environment the PPP daemon gives
them on a veth named "ppp0" (addressed as the daemon would address it), so keys, routes and
firewall rules are real. The L2TP start writes its files and talks to the control channel that a
real xl2tpd then reads.
"""

import stat
import time

import pytest

WAN = {"wan_ifname": "eth1", "wan_ipaddr": "192.0.2.2", "wan_netmask": "255.255.255.0", "lan_ifname": "br0"}


def veth(sb, name, addr=None, peer=None):
    sb.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)
    sb.run(["ip", "link", "set", name + "p", "up"], check=True)
    sb.run(["ip", "link", "set", name, "up"], check=True)
    if addr:
        cmd = ["ip", "addr", "add", addr] + (["peer", peer] if peer else []) + ["dev", name]
        sb.run(cmd, check=True)


def mode(sb, path):
    r = sb.run(["stat", "-c", "%a", path], check=True)
    return r.stdout.strip()


def hook(sb, name, env, args=("ppp0", "/dev/ttyS0", "0", "10.64.0.2", "10.64.0.1")):
    sb.run("mkdir -p /tmp/ppp && ln -sf /sbin/rc /tmp/ppp/" + name, check=True)
    return sb.run(["/tmp/ppp/" + name, *args], env=env)


PPP_ENV = {"IFNAME": "ppp0", "IPLOCAL": "10.64.0.2", "IPREMOTE": "10.64.0.1", "DNS1": "9.9.9.9",
           "DNS2": "149.112.112.112", "AC_NAME": "bras-1", "SRV_NAME": "isp", "MTU": "1492"}


@pytest.fixture
def l2tp(sandboxes):
    sb = sandboxes(record=("xl2tpd", "/sbin/redial", "listen"))
    veth(sb, "eth1", "192.0.2.2/24")
    sb.nvram_set(WAN, wan_proto="l2tp", l2tp_use_dhcp="0", l2tp_wan_gateway="192.0.2.1",
                 l2tp_server_name="198.51.100.7", ppp_username="alice", ppp_passwd='s"cr\'et\\',
                 l2tp_req_chap="0", ppp_redialperiod="45")
    return sb


def test_l2tp_start_files_routes_and_dial(l2tp):
    sb = l2tp
    # a listener on the control channel, as xl2tpd holds it
    sb.run("mkdir -p /var/run/xl2tpd && mkfifo /var/run/xl2tpd/l2tp-control", check=True)
    reader = sb.popen("cat /var/run/xl2tpd/l2tp-control > /tmp/control.out")
    time.sleep(0.2)
    r = sb.run(["service", "l2tp_boot", "start"])
    assert r.status == 0, r.stderr
    reader.wait(timeout=10)
    assert sb.read("/tmp/control.out") == "c 198.51.100.7\n"

    assert sb.read("/tmp/xl2tpd/xl2tpd.conf") == (
        "[global]\nport = 1701\ndebug avp = no\ndebug network = no\ndebug packet = no\ndebug state = no\n"
        "debug tunnel = no\n[lac 198.51.100.7]\nlns = 198.51.100.7\nrequire chap = no\nrefuse pap = yes\n"
        "redial = yes\nredial timeout = 15\nrequire authentication = yes\nname = alice\n"
        "pppoptfile = /tmp/ppp/options.l2tp\nlength bit = yes\n")
    assert "user 'alice'\n" in sb.read("/tmp/ppp/options.l2tp")
    for f in ("/tmp/ppp/chap-secrets", "/tmp/ppp/pap-secrets", "/tmp/ppp/options.l2tp"):
        assert mode(sb, f) == "600", f
    assert sb.read("/tmp/ppp/chap-secrets") == '"alice" * "s\\"cr\'et\\\\" *\n'
    assert sb.nvram_get("l2tp_server_ip") == "198.51.100.7"
    # only the host route to the server stays; the temporary default route is gone
    routes = sb.run(["ip", "route", "show"], check=True).stdout
    assert "198.51.100.7 via 192.0.2.1 dev eth1" in routes
    assert "default" not in routes
    assert sb.read("/proc/sys/net/ipv4/ip_forward").strip() == "1"
    recs = sb.records()
    assert ["xl2tpd"] in recs
    assert ["insmod", "n_hdlc"] in recs and ["insmod", "l2tp_ppp"] in recs
    assert any(r[0] == "redial" and r[-1] == "45" for r in recs), recs
    assert sb.run(["readlink", "/tmp/ppp/ip-up"]).stdout.strip() == "/sbin/rc"
    assert all("cr'et" not in line for line in sb.syslog())


def test_l2tp_files_are_read_by_xl2tpd_and_a_forced_dial_reaches_it(l2tp):
    sb = l2tp
    sb.run(["service", "l2tp_boot", "start"])
    # the real daemon reads the written configuration and opens its control channel
    xl2tpd = sb.popen("timeout 4 /sandbox/real/xl2tpd -D -c /tmp/xl2tpd/xl2tpd.conf -p /tmp/x.pid "
                      "-C /var/run/xl2tpd/l2tp-control >/tmp/xl2tpd.log 2>&1")
    for _ in range(50):
        if sb.exists("/var/run/xl2tpd/l2tp-control"):
            break
        time.sleep(0.1)
    r = sb.run(["service", "force_to_dial", "start"])
    assert r.status == 0
    xl2tpd.wait(timeout=20)
    log = sb.read("/tmp/xl2tpd.log")
    assert "Unknown field" not in log and "Unable to load config" not in log, log
    assert "Connecting to host 198.51.100.7, port 1701" in log, log


def test_l2tp_refuses_a_server_name_that_would_add_a_section(l2tp):
    sb = l2tp
    sb.nvram_set(l2tp_server_name="lns.example.net\n[lac evil]", l2tp_use_dhcp="1")
    sb.run(["service", "l2tp_boot", "start"])
    assert not sb.exists("/tmp/xl2tpd/xl2tpd.conf")
    assert ["xl2tpd"] not in sb.records()


def test_ipup_pppoe_stores_the_link(sandbox):
    sb = sandbox
    veth(sb, "ppp0", "10.64.0.2/32", "10.64.0.1")
    sb.nvram_set(wan_proto="pppoe", wan_ipaddr="0.0.0.0", wan_ifname="eth1")
    r = hook(sb, "ip-up", PPP_ENV)
    assert r.status == 0, r.stderr
    # the WAN-up actions that the hook ends in name the port again in wan_iface
    want = {"wan_iface": "eth1", "pppd_pppifname": "ppp0", "pppoe_ifname": "ppp0", "wan_ipaddr": "10.64.0.2",
            "wan_ipaddr_buf": "0.0.0.0", "wan_netmask": "255.255.255.255", "wan_gateway": "10.64.0.1",
            "wan_get_dns": "9.9.9.9 149.112.112.112", "ppp_get_ac": "bras-1", "ppp_get_srv": "isp",
            "wan_run_mtu": "1492"}
    assert {k: sb.nvram_get(k) for k in want} == want
    assert sb.read("/tmp/ppp/link") == "ppp0\n"
    assert "inet 10.64.0.2 peer 10.64.0.1/32" in sb.run(["ip", "addr", "show", "ppp0"]).stdout


@pytest.mark.parametrize("dns,want", [({"DNS1": "9.9.9.9"}, "9.9.9.9"), ({"DNS2": "1.1.1.1"}, "1.1.1.1"),
                                      ({}, ""), ({"DNS1": "9.9.9.9\nnameserver 6.6.6.6", "DNS2": "1.1.1.1"},
                                                 "1.1.1.1")])
def test_ipup_dns_list(sandbox, dns, want):
    veth(sandbox, "ppp0", "10.64.0.2/32", "10.64.0.1")
    sandbox.nvram_set(wan_proto="pppoe", wan_get_dns="stale")
    env = {k: v for k, v in PPP_ENV.items() if not k.startswith("DNS")}
    hook(sandbox, "ip-up", {**env, **dns})
    assert sandbox.nvram_get("wan_get_dns") == want


def test_ipup_pptp_keeps_the_tunnel_address_apart_and_moves_the_default_route(sandbox):
    sb = sandbox
    veth(sb, "eth1", "192.0.2.2/24")
    veth(sb, "ppp0", "10.64.0.2/32", "10.64.0.1")
    sb.run(["ip", "route", "add", "default", "via", "192.0.2.1"], check=True)
    sb.nvram_set(WAN, wan_proto="pptp", pptp_ifname="eth1", wan_gateway_buf="192.0.2.1")
    assert hook(sb, "ip-up", PPP_ENV).status == 0
    assert sb.nvram_get("pptp_get_ip") == "10.64.0.2"
    assert sb.nvram_get("wan_ipaddr") == "192.0.2.2"
    assert sb.nvram_get("wan_ipaddr_buf") == "192.0.2.2"
    routes = sb.run(["ip", "route", "show", "default"]).stdout
    # the WAN-up actions route PPTP by the tunnel's own address, which on a point-to-point link
    # reaches the peer all the same
    assert routes.startswith("default via 10.64.0.2 dev ppp0"), routes

    sb.run(["ip", "link", "del", "ppp0"], check=True)
    assert hook(sb, "ip-down", {"IFNAME": "ppp0"}).status == 1
    assert sb.run(["ip", "route", "show", "default"]).stdout.startswith("default via 192.0.2.1 dev eth1")
    assert sb.nvram_get("wan_gateway") == "192.0.2.1"
    assert "-A POSTROUTING -o eth1 -j MASQUERADE" in sb.run(["iptables", "-t", "nat", "-S"]).stdout
    assert not sb.exists("/tmp/ppp/link")
    assert sb.nvram_get("pppd_pppifname") == ""


def test_ipdown_without_a_fallback_gateway_keeps_the_gateway(sandbox):
    sb = sandbox
    veth(sb, "eth1", "192.0.2.2/24")
    sb.run(["ip", "route", "add", "default", "via", "192.0.2.1"], check=True)
    sb.nvram_set(WAN, wan_proto="l2tp", wan_gateway="192.0.2.1", l2tp_server_ip="198.51.100.7")
    assert hook(sb, "ip-down", {"IFNAME": "ppp0"}).status == 1
    assert sb.nvram_get("wan_gateway") == "192.0.2.1"
    assert "default via 192.0.2.1" in sb.run(["ip", "route", "show"]).stdout


def test_ipdown_counts_traffic_and_runs_the_scripts_twice(sandbox):
    sb = sandbox
    sb.write("/jffs/etc/config/count.ipdown", "#!/bin/sh\necho down >> /tmp/ipdown.log\n", mode=0o755)
    sb.nvram_set(wan_proto="pppoe", ppp_traffic="1")
    env = {"IFNAME": "ppp0", "BYTES_RCVD": "3000000000", "BYTES_SENT": "5"}
    for _ in range(2):
        assert hook(sb, "ip-down", env).status == 1
    assert sb.nvram_get("ppp_byte_in") == "6000000000"
    assert sb.nvram_get("ppp_byte_out") == "10"
    assert int(sb.nvram_get("ppp_byte_stamp")) > 1087818159
    assert sb.read("/tmp/ipdown.log") == "down\n" * 4


def test_hooks_leave_the_state_alone_while_an_action_is_pending(sandbox):
    sb = sandbox
    veth(sb, "ppp0", "10.64.0.2/32", "10.64.0.1")
    sb.nvram_set(wan_proto="pppoe", wan_iface="eth1", wan_ipaddr="0.0.0.0")
    sb.write("/tmp/action", "3\n")
    assert hook(sb, "ip-up", PPP_ENV).status == 255
    assert hook(sb, "ip-down", PPP_ENV).status == 255
    assert sb.nvram_get("wan_iface") == "eth1"
    assert sb.nvram_get("wan_ipaddr") == "0.0.0.0"
    assert not sb.exists("/tmp/ppp/link")


def test_ipup_stops_when_the_link_file_cannot_be_written(sandbox):
    sb = sandbox
    sb.nvram_set(wan_proto="pppoe", wan_ipaddr="0.0.0.0")
    sb.run("mkdir -p /tmp/ppp/link", check=True)   # a directory where the file belongs
    r = hook(sb, "ip-up", PPP_ENV)
    assert r.status != 0
    assert "daemon.err ppp: /tmp/ppp/link: Is a directory" in sb.syslog(priority=True, wait_for="/tmp/ppp/link:")
    assert sb.nvram_get("wan_iface") == "ppp0"
    assert sb.nvram_get("wan_ipaddr") == "0.0.0.0"


def test_redial_watchdog_restarts(sandboxes):
    sb = sandboxes(record=("/sbin/redial",))
    sb.nvram_set(ppp_redialperiod="20")
    assert sb.run(["service", "redial", "start"]).status == 0
    assert sb.run(["readlink", "/tmp/ppp/redial"]).stdout.strip() == "/sbin/redial"
    for _ in range(50):
        if sb.records():
            break
        time.sleep(0.1)
    assert sb.records()[-1][1:] == ["20"]
    assert "ppp_redial: ppp_redial successfully started" in sb.syslog(wait_for="ppp_redial")


def test_heartbeat_login_falls_back_to_the_gateway(sandboxes):
    sb = sandboxes(record=("bpalogin", "/sbin/redial"))
    sb.nvram_set(wan_proto="heartbeat", hb_server_ip="0.0.0.0", wan_get_domain="elsewhere.example",
                 wan_gateway="192.0.2.1", ppp_username="alice", ppp_passwd="pw")
    assert sb.run(["service", "heartbeat_boot", "start"]).status == 0
    assert sb.read("/tmp/bpalogin.conf") == (
        "username alice\npassword pw\nauthserver 192.0.2.1\nlocalport 5050\nlogging syslog\ndebuglevel 2\n"
        "minheartbeatinterval 60\nmaxheartbeatinterval 420\nconnectedprog hb_connect\n"
        "disconnectedprog hb_disconnect\n")
    assert mode(sb, "/tmp/bpalogin.conf") == "600"
    assert sb.nvram_get("hb_server_name") == "192.0.2.1"
    assert ["bpalogin", "-c", "/tmp/bpalogin.conf"] in sb.records()
    assert "heartbeat: Can't find HB server from domain! Use gateway." in sb.syslog(wait_for="Use gateway")
    sb.write("/tmp/hb_connect_success", "")
    sb.run(["service", "heartbeat_boot", "start"])
    assert ["bpalogin", "-c", "/tmp/bpalogin.conf", "-t"] in sb.records()


def test_heartbeat_connect_hook_opens_the_server_port(sandbox):
    sb = sandbox
    sb.nvram_set(wan_proto="heartbeat", wan_ipaddr="192.0.2.2")
    r = sb.run(["hb_connect", "5050", "ppp0", "192.0.2.9"])
    assert r.status == 1, r.stderr
    assert sb.read("/tmp/ppp/link") == "ppp0\n"
    rules = sb.run(["iptables", "-S", "INPUT"]).stdout
    assert "-A INPUT -s 192.0.2.9/32 -d 192.0.2.2/32 -i ppp0 -p udp -m udp --dport 5050 -j ACCEPT" in rules
    # a hostile server argument never reaches the rule
    sb.run(["hb_connect", "5050", "ppp0", "192.0.2.9 -j DROP"])
    port_rules = [l for l in sb.run(["iptables", "-S", "INPUT"]).stdout.splitlines() if "--dport 5050" in l]
    assert len(port_rules) <= 1 and not any("DROP" in l for l in port_rules), port_rules
    # a port with a leading zero is the decimal port, not iptables' octal reading of it
    sb.run(["hb_connect", "010", "ppp0", "192.0.2.9"])
    assert "-A INPUT -s 192.0.2.9/32 -d 192.0.2.2/32 -i ppp0 -p udp -m udp --dport 10 -j ACCEPT" in \
        sb.run(["iptables", "-S", "INPUT"]).stdout
    assert sb.run(["hb_disconnect", "1"]).status == 0
    assert not sb.exists("/tmp/ppp/link")


def test_vpn_modules_load_in_order(sandbox):
    sb = sandbox
    sb.nvram_set(pptp_pass="1")
    sb.run(["service", "vpn_modules", "start"], check=True)
    loads = [r[1] for r in sb.records("insmod")]
    assert loads == ["nf_conntrack_proto_gre", "ip_conntrack_proto_gre", "nf_nat_proto_gre", "ip_nat_proto_gre",
                     "nf_conntrack_pptp", "ip_conntrack_pptp", "nf_nat_pptp", "ip_nat_pptp"]
    # the unload that comes first unloads only what is loaded: nothing, on this kernel
    assert sb.records("rmmod") == []
    assert "vpn modules: nf_nat_pptp successfully loaded" in sb.syslog(wait_for="nf_nat_pptp successfully")
