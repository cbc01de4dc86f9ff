"""IPv6 services: radvd's configuration read by radvd itself, the DHCPv6 server's by dhcp6s."""

BASE = {"ipv6_enable": "1", "radvd_enable": "1", "lan_ifname": "br0", "wan_ifname": "eth1", "wan_proto": "dhcp"}


def lan(sb):
    sb.run("ip link add br0 type bridge && ip link set br0 up && ip -6 addr add 2001:db8:1:2::1/64 dev br0",
           check=True)


def test_radvd_config_passes_configtest_and_runs(sandbox):
    lan(sandbox)
    sandbox.nvram_set({**BASE, "ipv6_prefix": "2001:db8:1:2::", "wan_mtu": "",
                       "ipv6_get_dns": "2001:db8::53 bad\";x 2001:db8::54", "dhcp6s_enable": "1",
                       "dhcp6s_seq_ips": "1"})
    assert sandbox.run(["service", "radvd", "start"]).status == 0
    conf = sandbox.read("/tmp/radvd.conf")
    assert " AdvLinkMTU 1480;\n" in conf
    assert " AdvManagedFlag on;\n" in conf and "  AdvAutonomous off;\n" in conf
    assert " RDNSS 2001:db8::53 2001:db8::54 {};\n" in conf
    r = sandbox.run(["radvd", "--configtest", "-C", "/tmp/radvd.conf"])
    assert r.status == 0, r
    # a second start reloads the running daemon instead of starting another
    sandbox.run(["service", "radvd", "start"], check=True)
    assert "config reloaded" in "\n".join(sandbox.syslog(wait_for="config reloaded"))
    assert sandbox.run(["service", "radvd", "stop"]).status == 0
    assert sandbox.run(["pidof", "radvd"]).status != 0


def test_mtu_below_minimum_and_6to4_prefix(sandbox):
    lan(sandbox)
    sandbox.nvram_set({**BASE, "ipv6_typ": "ipv6to4", "ipv6_mtu": "576"})
    sandbox.run(["service", "radvd", "start"], check=True)
    conf = sandbox.read("/tmp/radvd.conf")
    assert " AdvLinkMTU 0;\n" in conf and " prefix 0:0:0:1::/64 \n" in conf
    assert "  Base6to4Interface eth1;\n" in conf
    assert sandbox.run(["radvd", "--configtest", "-C", "/tmp/radvd.conf"]).status == 0


def test_dhcp6s_config_checked_values(sandbox):
    lan(sandbox)
    sandbox.nvram_set({**BASE, "dhcp6s_enable": "1", "dhcp6s_seq_ips": "1", "ipv6_prefix": "2001:db8:1:2::",
                       "dnsmasq_enable": "0", "ipv6_get_dns": "2001:db8::53 x;y",
                       "ipv6_get_domain": "evil\";\noption x", "lan_hwaddr": "02:00:00:00:00:01"})
    sandbox.run(["service", "dhcp6s", "start"], check=True)
    conf = sandbox.read("/tmp/dhcp6s.conf")
    assert "option domain-name-servers 2001:db8::53;\n" in conf
    assert "domain-name \"" not in conf
    assert " \t range 2001:db8:1:2::1000 to 2001:db8:1:2::ffff;\n" in conf
    assert sandbox.read_bytes("/var/dhcp6s_duid")[2:] == bytes.fromhex("000300010200 00000001".replace(" ", ""))
