"""IPv6 prefix delegation for real: an upstream host runs Debian's DHCPv6 server, the router runs the
real client with the configuration and the state hook "/sbin/dhcp6c-state" the product writes, and a
LAN host asks the router's radvd for its advertisement with rdisc6.

Debian's client lacks two things the product uses: the option "-T LL" (DUID type on the command
line) and "send raw-option" (only written for wan_proto "dhcp_auth", not used here). It also reads
its DUID from its own path, and runs its script only when that is a regular file (the hook is a link
to the program). A wrapper in the router's /sandbox/bin drops "-T <type>" and copies the DUID the
product wrote to that path, and the hook becomes a two-line script that runs the link
/sbin/dhcp6c_state; the configuration file is the product's, unchanged."""


import pytest
from waiting import wait_for

ROUTER_MAC = "02:00:00:00:00:10"      # et0macaddr: the client's DUID-LL
BRIDGE_MAC = "02:00:00:00:00:20"      # br0: the interface id of the router's LAN address
DELEGATED = "2001:db8:100::/56"

WRAPPER = """#!/bin/sh
mkdir -p /var/lib/dhcpv6
cp /var/dhcp6c_duid /var/lib/dhcpv6/dhcp6c_duid
skip=0
for a do
  shift
  if [ $skip = 1 ]; then skip=0; continue; fi
  if [ "$a" = -T ]; then skip=1; continue; fi
  set -- "$@" "$a"
done
exec /usr/sbin/dhcp6c "$@"
"""

SERVER_CONF = f"""option domain-name-servers 2001:db8:ffff::53;
option domain-name "isp.example";
interface eth0 {{
  allow rapid-commit;
}};
host router {{
  duid 00:03:00:01:{ROUTER_MAC};
  prefix {DELEGATED} infinity;
}};
"""


def no_dad(sb, *ifnames):
    """Addresses usable at once (no duplicate address detection), then the interfaces up."""
    for i in ifnames:
        sb.run(f"echo 0 > /proc/sys/net/ipv6/conf/{i}/accept_dad && ip link set {i} up", check=True)


@pytest.fixture
def isp_router_host(sandboxes, connect):
    isp, router, host = sandboxes(tree=False, hostname="isp"), sandboxes(), sandboxes(tree=False, hostname="lanhost")
    connect(isp, "eth0", router, "eth1", up=False)
    connect(host, "eth0", router, "lan0", up=False)
    no_dad(isp, "eth0")
    no_dad(host, "eth0")
    router.run(f"ip link add br0 address {BRIDGE_MAC} type bridge && ip link set lan0 master br0", check=True)
    no_dad(router, "eth1", "lan0", "br0")
    isp.run("ip -6 addr add 2001:db8:ffff::1/64 dev eth0 && mkdir -p /var/lib/dhcpv6", check=True)
    isp.write("/tmp/dhcp6s.conf", SERVER_CONF)
    server = isp.popen(["dhcp6s", "-f", "-c", "/tmp/dhcp6s.conf", "eth0"])
    router.write("/sandbox/bin/dhcp6c", WRAPPER, mode=0o755)
    router.run("rm /sbin/dhcp6c-state && printf '#!/bin/sh\\nexec /sbin/dhcp6c_state \"$@\"\\n' >/sbin/dhcp6c-state"
               " && chmod 755 /sbin/dhcp6c-state", check=True)
    router.nvram_set(ipv6_enable="1", ipv6_typ="ipv6pd", ipv6_pf_len="56", wan_proto="dhcp", wan_ifname="eth1",
                     wan_iface="eth1", lan_ifname="br0", et0macaddr=ROUTER_MAC, radvd_enable="1", wan_mtu="1480",
                     dhcp6s_enable="0", dnsmasq_enable="0")
    yield isp, router, host
    server.kill()
    server.wait()


def test_delegated_prefix_reaches_lan_and_advertisement(isp_router_host):
    isp, router, host = isp_router_host
    r = router.run(["service", "dhcp6c", "start"])
    assert r.status == 0, r.stderr
    assert router.read_bytes("/var/dhcp6c_duid")[2:] == bytes.fromhex("00030001" + ROUTER_MAC.replace(":", ""))

    # the client put prefix + sla-id 0 + the bridge's EUI-64 on br0; the hook wrote it to the store
    try:
        wait_for("ipv6_prefix", lambda: router.nvram_get("ipv6_prefix"))
    except AssertionError:
        raise AssertionError("no prefix in the store; the router's log:\n" + "\n".join(router.syslog())
                             + router.run(["ip", "-6", "addr"]).stdout) from None
    assert router.nvram_get("ipv6_prefix") == "2001:db8:100::"
    assert router.nvram_get("ipv6_rtr_addr") == "2001:db8:100::ff:fe00:20"
    assert "inet6 2001:db8:100::ff:fe00:20/64 scope global" in router.run(["ip", "-6", "addr", "show", "br0"]).stdout
    assert router.nvram_get("ipv6_get_dns") == "2001:db8:ffff::53"
    assert router.nvram_get("ipv6_get_domain") == "isp.example."   # the client reports it fully qualified

    # the hook restarted radvd, which advertises the /64 of the LAN and the WAN MTU less 20
    try:
        wait_for("radvd", lambda: router.run(["pidof", "radvd"]).status == 0)
    except AssertionError:
        raise AssertionError("radvd not running; the router's log:\n" + "\n".join(router.syslog())) from None
    out = host.run(["rdisc6", "-r", "5", "-w", "1000", "eth0"], timeout=15)
    assert out.status == 0, out
    fields = {k.strip(): v.split()[0] for k, _, v in (l.partition(":") for l in out.stdout.splitlines()) if v.strip()}
    assert fields.get("Prefix") == "2001:db8:100::/64", out.stdout
    assert fields.get("MTU") == "1460", out.stdout
