"""A LAN client in its own network namespace gets its address and names from the router.

The router's LAN is a bridge br0 with one port per client; each client runs Debian's udhcpc against
the router's dnsmasq and then asks the router's DNS.
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "services"))
from test_dns import LAN, QUERY, pids, wait_for  # noqa: E402

UDHCPC_SCRIPT = """#!/bin/sh
# records the lease and applies the address
case "$1" in
bound|renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-24}" dev "$interface"
    printf 'ip=%s\\nrouter=%s\\ndns=%s\\ndomain=%s\\n' "$ip" "$router" "$dns" "$domain" > /tmp/lease
    ;;
esac
exit 0
"""


def lease_of(client):
    client.write("/tmp/udhcpc.sh", UDHCPC_SCRIPT, mode=0o755)
    r = client.run(["udhcpc", "-i", "eth0", "-s", "/tmp/udhcpc.sh", "-q", "-n", "-t", "5", "-T", "1",
                    "-x", "hostname:" + client.hostname], timeout=30)
    assert r.status == 0, r.stderr
    return dict(line.split("=", 1) for line in client.read("/tmp/lease").splitlines())


def ask(client, name, server="192.168.1.1"):
    return client.run(["python3", str(QUERY), name, server], timeout=20).stdout.split()


@pytest.mark.parametrize("with_unbound", [False, True], ids=["dnsmasq", "unbound"])
def test_lan_clients_get_leases_and_names(sandboxes, connect, with_unbound):
    router = sandboxes()
    pool_client = sandboxes(tree=False, hostname="laptop")
    static_client = sandboxes(tree=False, hostname="printer")
    connect(router, "eth1", pool_client, "eth0")
    connect(router, "eth2", static_client, "eth0")
    router.run("ip link add br0 type bridge && ip link set eth1 master br0 && ip link set eth2 master br0 && "
               "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up", check=True)
    router.run("ln -sf /tmp/hosts /etc/hosts", check=True)
    mac = static_client.read("/sys/class/net/eth0/address").strip()
    # the router's own names come from the hosts file the DNS start writes
    router.nvram_set(LAN, router_name="router", lan_domain="lan", static_leasenum="1",
                     static_leases=f"{mac}=printer=192.168.1.20=")
    if with_unbound:
        if not router.exists("/usr/share/dns/root.hints"):
            pytest.fail("no root zone data: install dns-root-data (tests group of ./packages)", pytrace=False)
        router.run("cp /usr/share/dns/root.hints /etc/unbound/named.cache && "
                   "cp /usr/share/dns/root.key /etc/unbound/", check=True)
        router.nvram_set(recursive_dns="1")
        router.run(["service", "unbound", "start"], check=True)
        assert wait_for(lambda: len(pids(router, "unbound")) == 1)
    router.run(["service", "dnsmasq", "start"], check=True)

    lease = lease_of(pool_client)
    assert 100 <= int(lease["ip"].rsplit(".", 1)[1]) <= 149
    assert lease["router"] == "192.168.1.1" and lease["dns"].split() == ["192.168.1.1"]
    assert lease["domain"] == "lan"
    static = lease_of(static_client)
    assert static["ip"] == "192.168.1.20"

    assert ask(pool_client, "router") == ["192.168.1.1"]
    assert ask(pool_client, "router.lan") == ["192.168.1.1"]
    # the static host is known by its lease name
    assert ask(pool_client, "printer") == ["192.168.1.20"]
    assert ask(static_client, "laptop") == [lease["ip"]]
    if with_unbound:
        # a host-file name that only unbound has read (dnsmasq read the file before it was added):
        # the answer comes from unbound, through dnsmasq
        assert "server=127.0.0.1#7053\n" in router.read("/tmp/dnsmasq.conf")
        router.write("/tmp/hosts", "192.168.1.30\tcamera.lan\n", append=True)
        before = pids(router, "unbound")
        router.run(["service", "unbound", "restart"], check=True)
        assert pids(router, "unbound") == before   # reloaded, not started again
        assert wait_for(lambda: ask(pool_client, "camera.lan") == ["192.168.1.30"])
