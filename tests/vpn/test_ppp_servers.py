"""The PPTP server, the PPPoE server and the PPPoE relay in a sandbox.

This kernel has no PPP: Debian's pptpd really starts from the generated configuration and listens,
Debian's pppd parses the generated option files (up to "no device", where it would open the link),
Debian's pppoe-server answers a PPPoE discovery from a LAN host directly and through the router's
pppoe-relay; no PPP session can follow. The hook scripts run with the environment pppd gives them on
a veth named like a PPP link, so firewall rules, connection lists and peer databases are real.
"""

import time

import pytest

# Words of the router's own pppd that Debian's lacks (its MPPE and compression syntax, the secrets
# file option).
FIRMWARE_PPPD_WORDS = {"mppe", "mppc", "nomppc", "lzs", "nolzs", "ms-ignore-domain", "chap-secrets"}

LAN = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0"}


def wait_for(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def mode(sb, path):
    return sb.run(["stat", "-c", "%a", path], check=True).stdout.strip()


def pppd_parses(sb, path):
    """Debian's pppd reads the option file (without the router pppd's own words) to the end."""
    text = "".join(l + "\n" for l in sb.read(path).splitlines() if l.split(" ")[0] not in FIRMWARE_PPPD_WORDS)
    sb.write("/tmp/debian-options", text)
    r = sb.run(["/sandbox/real/pppd", "file", "/tmp/debian-options", "dryrun", "nodetach"])
    assert "no device specified" in r.stderr, (text, r.stderr)


def ppp_link(sb, name="ppp0"):
    sb.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)
    sb.run(["ip", "link", "set", name, "up"], check=True)


def hook(sb, script, pid, peer, name="ppp0", remote="10.0.9.2", **extra):
    env = {"PPPD_PID": pid, "PEERNAME": peer, "IFNAME": name, **extra}
    return sb.run([script, name, "/dev/pts/1", "0", "10.0.9.1", remote, "203.0.113.9"], env=env)


def rules(sb):
    return sb.run(["iptables-save"], check=True).stdout


@pytest.fixture
def pptpd(sandboxes):
    sb = sandboxes(record=("insmod",))
    sb.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
    sb.nvram_set(LAN, pptpd_enable="1", pptpd_lip="10.0.9.1", pptpd_rip="10.0.9.2-20", pptpd_conn="5",
                 pptpd_mtu="1450", pptpd_mru="1450", pptpd_bcrelay="1", dnsmasq_enable="1", wan_wins="0.0.0.0",
                 pptpd_wins1="192.168.1.5", pptpd_auth='alice * "s3cr t" *', pptpd_radius="1",
                 pptpd_radserver="192.168.1.10", pptpd_radpass="sharedsecret", jffs_mounted="1",
                 pptpd_ipdown_script="echo hook >> /tmp/user-hook")
    sb.write("/jffs/etc/pptpd/pptp_peer.db", "carol 50 1 2\n")
    return sb


def test_pptpd_start_files_and_the_real_daemon(pptpd):
    sb = pptpd
    r = sb.run(["service", "pptpd", "main", "restart"])
    assert r.status == 0, r.stderr
    # Debian's pptpd runs from the configuration, with its broadcast relay, and listens
    assert wait_for(lambda: ":1723" in sb.run(["ss", "-ltn"]).stdout)
    assert sb.run(["pidof", "bcrelay"]).status == 0
    assert sb.read("/tmp/pptpd/pptpd.conf") == "bcrelay br0\nconnections 5\nlocalip 10.0.9.1\nremoteip 10.0.9.2-20\n"
    opts = sb.read("/tmp/pptpd/options.pptpd").splitlines()
    assert opts[:3] == ["plugin radius.so", "plugin radattr.so",
                        "radius-config-file /tmp/pptpd/radius/radiusclient.conf"]
    assert "ms-wins 192.168.1.5" in opts and "ms-wins 0.0.0.0" not in opts
    assert "ms-dns 192.168.1.1" in opts and "mppe stateless" in opts
    pppd_parses(sb, "/tmp/pptpd/options.pptpd")
    assert sb.read("/tmp/pptpd/chap-secrets") == 'alice * "s3cr t" *\n'
    assert sb.read("/tmp/pptpd/radius/servers") == "192.168.1.10\tsharedsecret\n"
    assert "authserver 192.168.1.10:radius\nacctserver 192.168.1.10:radacct\n" in sb.read(
        "/tmp/pptpd/radius/radiusclient.conf")
    for f, m in (("chap-secrets", "600"), ("radius/servers", "600"), ("ip-up", "700"), ("ip-down", "700")):
        assert mode(sb, "/tmp/pptpd/" + f) == m, f
    assert ["insmod", "gre"] in sb.records() and ["insmod", "pptp"] in sb.records()
    # the peer database came back from /jffs; the secret is not in the log
    assert sb.read("/tmp/pptp_peer.db") == "carol 50 1 2\n"
    assert "sharedsecret" not in sb.syslog() and "s3cr" not in sb.syslog()

    r = sb.run(["service", "pptpd", "main", ""])
    assert r.status == 22 and r.stderr == "usage: poptop [start|stop|restart]\n"

    sb.write("/tmp/pptp_peer.db", "carol 60 1 2\n")
    assert sb.run(["service", "pptpd", "main", "stop"]).status == 0
    assert wait_for(lambda: sb.run(["pidof", "pptpd"]).status != 0)
    assert sb.read("/jffs/etc/pptpd/pptp_peer.db") == "carol 60 1 2\n"


def test_pptpd_hooks_keep_lists_by_exact_fields(pptpd):
    sb = pptpd
    assert sb.run(["service", "pptpd", "start"]).status == 0
    sb.run(["service", "pptpd", "stop"])
    ppp_link(sb, "ppp0")
    ppp_link(sb, "ppp1")
    sb.write("/tmp/pptp_peer.db", "alice 100 10 20\nbob 5 1 1\n")
    sb.write("/var/run/radattr.ppp0", "RP-Upstream-Speed-Limit 512\nRP-Downstream-Speed-Limit 1024\n")
    up, down = "/tmp/pptpd/ip-up", "/tmp/pptpd/ip-down"
    assert hook(sb, up, "123", "alice", "ppp0").status == 0
    assert hook(sb, up, "12", "bob", "ppp1", remote="10.0.9.3").status == 0
    assert sb.read("/tmp/pptp_connected") == "123 ppp0 10.0.9.2 203.0.113.9 alice\n12 ppp1 10.0.9.3 203.0.113.9 bob\n"
    fw = rules(sb)
    assert "-A INPUT -i ppp0 -j ACCEPT" in fw and "-A FORWARD -i ppp1 -j ACCEPT" in fw
    assert "-A PREROUTING -i ppp0 -p udp -m udp --sport 9 -j DNAT --to-destination 192.168.1.255" in fw
    # the rate limits the RADIUS server gave the user
    qdiscs = sb.run(["tc", "qdisc", "show", "dev", "ppp0"]).stdout
    assert "tbf" in qdiscs and "ingress" in qdiscs, qdiscs

    # pid 12 goes, 123 stays; bob's counters add up (KiB), alice's stay
    r = hook(sb, down, "12", "bob", "ppp1", CONNECT_TIME="30", BYTES_SENT="4096", BYTES_RCVD="10240")
    assert r.status == 0, r.stderr
    assert sb.read("/tmp/pptp_connected") == "123 ppp0 10.0.9.2 203.0.113.9 alice\n"
    assert sb.read("/tmp/pptp_peer.db") == "alice 100 10 20\nbob 35 5 11\n"
    fw = rules(sb)
    assert "-i ppp1" not in fw and "-A INPUT -i ppp0 -j ACCEPT" in fw
    assert sb.read("/tmp/user-hook") == "hook\nhook\nhook\n"

    # a peer name that is a pattern or shell text matches nobody and runs nothing; a name that
    # would add a line is not written
    for peer in (".*", "$(touch /tmp/pwned)", "a\nb 1 2 3"):
        r = hook(sb, down, "999", peer, "ppp1", CONNECT_TIME="1", BYTES_SENT="0", BYTES_RCVD="0")
        assert r.status == 0, r.stderr
    db = sb.read("/tmp/pptp_peer.db")
    assert db.startswith("alice 100 10 20\nbob 35 5 11\n") and "a\nb" not in db
    assert ".* 1 0 0\n" in db and not sb.exists("/tmp/pwned")
    assert sb.read("/tmp/pptp_connected") == "123 ppp0 10.0.9.2 203.0.113.9 alice\n"
    # a link planted at the list's name is replaced, not written through
    sb.run(["ln", "-sf", "/etc/passwd-copy", "/tmp/pptp_connected"], check=True)
    hook(sb, up, "7", "dave", "ppp1")
    assert not sb.exists("/etc/passwd-copy")
    assert sb.read("/tmp/pptp_connected") == "7 ppp1 10.0.9.2 203.0.113.9 dave\n"


@pytest.fixture
def pppoe_net(sandboxes, connect):
    lan_host = sandboxes(tree=False, hostname="client")
    router = sandboxes(record=("insmod", "pppoe-server"))
    connect(lan_host, "eth0", router, "eth2")
    router.nvram_set(LAN, pppoeserver_enabled="1", pppoeserver_interface="eth2", eth2_ipaddr="10.1.0.1",
                     pppoeserver_sessionlimit="2", pppoeserver_clcount="8", pppoeserver_pool="10.1.0.10",
                     pppoeserver_mtu="1492", pppoeserver_mru="1492", pppoeserver_lcpechoint="10",
                     pppoeserver_lcpechofail="5", pppoeserver_idle="0", pppoeserver_encryption="1",
                     pppoeserver_chaps="alice:pw1:0.0.0.0:on bob:pw2:10.1.0.20:on eve:pw3:0.0.0.0:off "
                                       "mallory:pw4:nohost:on",
                     filter="on", wan_proto="dhcp", wan_wins="0.0.0.0")
    return lan_host, router


def test_pppoe_server_files_command_and_discovery(pppoe_net):
    lan_host, sb = pppoe_net
    r = sb.run(["service", "pppoeserver", "start"])
    assert r.status == 0, r.stderr
    cmd = [c for c in sb.records() if c[0] == "pppoe-server"][-1]
    assert cmd == ["pppoe-server", "-k", "-I", "eth2", "-L", "10.1.0.1", "-i", "-x", "2", "-N", "8", "-R",
                   "10.1.0.10", "-X", "/var/run/pppoeserver.pid", "-O", "/tmp/pppoeserver/pppoe-server-options"]
    assert sb.read("/tmp/pppoeserver/chap-secrets") == "alice * pw1 *\nbob * pw2 10.1.0.20\n"
    assert mode(sb, "/tmp/pppoeserver/chap-secrets") == "600"
    assert mode(sb, "/tmp/pppoeserver/ip-up.sh") == "700"
    opts = sb.read("/tmp/pppoeserver/pppoe-server-options").splitlines()
    assert "noktune" in opts and "ktune" not in opts and "require-mppe-128" in opts
    assert "chap-secrets /tmp/pppoeserver/chap-secrets" in opts
    pppd_parses(sb, "/tmp/pppoeserver/pppoe-server-options")
    fw = rules(sb)
    assert fw.count("-A FORWARD -i ppp+ -j ACCEPT") == 1 and fw.count("-A FORWARD -o ppp+ -j ACCEPT") == 1

    # Debian's pppoe-server (which has no kernel-mode flag "-k") with the same command answers a LAN
    # host's discovery
    srv = sb.popen(["/sandbox/real/pppoe-server", *[a for a in cmd[1:] if a != "-k"], "-C", "router-ac"])
    try:
        found = lan_host.run(["pppoe", "-I", "eth0", "-A"], timeout=20)
        assert "router-ac" in found.stdout, found
    finally:
        sb.run(["kill", sb.read("/var/run/pppoeserver.pid").strip()])
        srv.wait(timeout=10)

    # a second start adds no second pair of rules; the stop removes them and the secrets
    assert sb.run(["service", "pppoeserver", "start"]).status == 0
    assert rules(sb).count("-A FORWARD -i ppp+ -j ACCEPT") == 1
    assert sb.run(["service", "pppoeserver", "stop"]).status == 0
    assert "ppp+" not in rules(sb)
    assert not sb.exists("/tmp/pppoeserver/chap-secrets")


def test_pppoe_server_hooks_update_lists_and_peer_db(pppoe_net):
    _, sb = pppoe_net
    sb.nvram_set(wan_proto="pppoe", jffs_mounted="1")
    sb.write("/jffs/etc/pppoeserver/pppoe_peer.db", "100\t\t2000\t\t3000\t\tbob\n7\t\t7\t\t7\t\tbobby\n")
    assert sb.run(["service", "pppoeserver", "start"]).status == 0
    ppp_link(sb, "ppp0")
    up, down = "/tmp/pppoeserver/ip-up.sh", "/tmp/pppoeserver/ip-down.sh"
    assert hook(sb, up, "123", "bobby", "ppp0").status == 0
    assert hook(sb, up, "12", "bob", "ppp0", remote="10.1.0.11").status == 0
    assert sb.read("/tmp/pppoe_connected") == "123\tppp0\t10.0.9.2\tbobby\n12\tppp0\t10.1.0.11\tbob\n"
    fw = rules(sb)
    assert "-A FORWARD -o ppp0 -j ACCEPT" in fw and "-A INPUT -i ppp0 -j ACCEPT" in fw and "ppp+" not in fw
    r = hook(sb, down, "12", "bob", "ppp0", CONNECT_TIME="20", BYTES_SENT="5", BYTES_RCVD="6")
    assert r.status == 0, r.stderr
    assert sb.read("/tmp/pppoe_connected").startswith("123\tppp0\t")
    assert sb.read("/tmp/pppoe_peer.db") == "7\t\t7\t\t7\t\tbobby\n120\t\t2005\t\t3006\t\tbob\n"
    # a pattern for a peer name counts from zero and touches no other line
    assert hook(sb, down, "999", "b.*", "ppp0", CONNECT_TIME="1", BYTES_SENT="2", BYTES_RCVD="3").status == 0
    assert sb.read("/tmp/pppoe_peer.db").endswith("120\t\t2005\t\t3006\t\tbob\n1\t\t2\t\t3\t\tb.*\n")
    assert sb.run(["service", "pppoeserver", "stop"]).status == 0
    assert "b.*" in sb.read("/jffs/etc/pppoeserver/pppoe_peer.db")


def test_pppoe_relay_carries_discovery_to_the_wan(sandboxes, connect):
    lan_host = sandboxes(tree=False, hostname="client")
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes()
    connect(lan_host, "eth0", router, "eth2")
    connect(isp, "eth0", router, "eth1")
    router.run("ip link add br0 type bridge && ip link set eth2 master br0 && ip link set br0 up", check=True)
    router.nvram_set(pppoerelay_enable="1", wan_ifname="eth1")
    assert router.run(["service", "pppoerelay", "start"]).status == 0
    assert wait_for(lambda: router.run(["pidof", "pppoe-relay"]).status == 0)
    ac = isp.popen(["pppoe-server", "-I", "eth0", "-C", "isp-ac", "-L", "10.2.0.1", "-R", "10.2.0.10",
                    "-X", "/tmp/ac.pid"])
    try:
        found = lan_host.run(["pppoe", "-I", "eth0", "-A"], timeout=20)
        assert "isp-ac" in found.stdout, found
    finally:
        isp.run(["kill", isp.read("/tmp/ac.pid").strip()])
        ac.wait(timeout=10)
    router.nvram_set(pppoerelay_enable="0")
    assert router.run(["service", "pppoerelay", "start"]).status == 0
    assert router.run(["pidof", "pppoe-relay"]).status != 0
