"""The DNS and DHCP server and the local resolvers, run for real inside a sandbox."""

import os
import re
import time
from pathlib import Path

import pytest

QUERY = Path(__file__).resolve().parent / "dnsmasq_query.py"

LAN = {
    "lan_proto": "dhcp",
    "lan_ifname": "br0",
    "lan_ipaddr": "192.168.1.1",
    "lan_netmask": "255.255.255.0",
    "dhcp_start": "192.168.1.100",
    "dhcp_num": "50",
    "dhcp_lease": "1440",
    "wan_dns": "192.0.2.53",
}


def lan_up(sb):
    sb.run("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up", check=True)
    # the firmware's host file (written by the LAN bring-up) is what /etc/hosts shows
    sb.write("/tmp/hosts", "127.0.0.1\tlocalhost\n192.168.1.1\trouter\n192.168.1.1\trouter.lan\n")
    sb.run("ln -sf /tmp/hosts /etc/hosts", check=True)


def pids(sb, name):
    r = sb.run(["pidof", name])
    return sorted(r.stdout.split())


def wait_for(pred, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def resolve(sb, name, server="127.0.0.1", port=53):
    r = sb.run(["python3", str(QUERY), name, server, str(port)], timeout=20)
    return r.stdout.split()


def udp_listeners(sb, port):
    """The names of the processes that have a UDP socket on the port."""
    out = sb.run(["ss", "-H", "-lunp", f"sport = :{port}"], check=True).stdout
    return sorted(set(re.findall(r'\("([^"]+)",pid=', out)))


def first_line(lines, pattern):
    """The index of the first line that matches the pattern, or None."""
    return next((i for i, line in enumerate(lines) if re.search(pattern, line)), None)


def root_zone_data(sb):
    for f in ("root.hints", "root.key"):
        if not sb.exists(f"/usr/share/dns/{f}"):
            pytest.fail("no root zone data: install dns-root-data (tests group of ./packages)", pytrace=False)
    sb.run("cp /usr/share/dns/root.hints /etc/unbound/named.cache && cp /usr/share/dns/root.key /etc/unbound/",
           check=True)


def test_dnsmasq_start_answers_replaces_and_stops(sandbox):
    lan_up(sandbox)
    sandbox.nvram_set(LAN)
    sandbox.run(["service", "dnsmasq", "start"], check=True)
    assert sandbox.nvram_get("dnsmasq_enable") == "1"   # a DHCP LAN switches the server on
    conf = sandbox.read("/tmp/dnsmasq.conf")
    assert sandbox.run(["dnsmasq", "--test", "-C", "/tmp/dnsmasq.conf"]).status == 0
    assert "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n" in conf
    assert sandbox.read("/tmp/resolv.dnsmasq") == "nameserver 192.0.2.53\n"
    assert sandbox.read("/tmp/resolv.conf") == "nameserver 127.0.0.1\n"
    first = pids(sandbox, "dnsmasq")
    assert len(first) == 1
    assert resolve(sandbox, "router") == ["192.168.1.1"]

    # a plain start of a running server replaces it: one daemon, the new configuration
    sandbox.nvram_set(dhcp_num="10")
    sandbox.run(["service", "dnsmasq", "start"], check=True)
    second = pids(sandbox, "dnsmasq")
    assert len(second) == 1 and second != first
    assert resolve(sandbox, "router") == ["192.168.1.1"]

    sandbox.run(["service", "dnsmasq", "restart"], check=True)
    assert len(pids(sandbox, "dnsmasq")) == 1

    sandbox.run(["service", "dnsmasq", "stop"], check=True)
    assert pids(sandbox, "dnsmasq") == []
    assert not sandbox.exists("/tmp/resolv.dnsmasq")


def test_dnsmasq_disabled_is_stopped_and_writes_nothing(sandbox):
    sandbox.nvram_set(dnsmasq_enable="0", lan_proto="static")
    sandbox.run(["service", "dnsmasq", "start"], check=True)
    assert not sandbox.exists("/tmp/dnsmasq.conf")
    assert pids(sandbox, "dnsmasq") == []


def test_dns_clear_resolv_and_restart_dns(sandbox):
    lan_up(sandbox)
    sandbox.nvram_set(LAN)
    sandbox.run(["service", "restart_dns", "main"], check=True)
    assert len(pids(sandbox, "dnsmasq")) == 1
    sandbox.run(["service", "dns_clear_resolv", "start"], check=True)
    assert pids(sandbox, "dnsmasq") == []
    assert sandbox.read("/tmp/resolv.conf") == " "


def test_lease_script_keeps_leases_in_the_store_and_quotes_names(sandbox):
    lan_up(sandbox)
    sandbox.nvram_set(LAN, dhcpd_usenvram="1")
    sandbox.run(["service", "dnsmasq", "start"], check=True)
    st = sandbox.run(["stat", "-c", "%a", "/etc/lease_update.sh"], check=True).stdout.strip()
    assert st == "700"
    conf = sandbox.read("/tmp/dnsmasq.conf")
    assert "leasefile-ro\ndhcp-script=/etc/lease_update.sh\n" in conf

    hostile = 'pc$(touch /tmp/pwned);"x\nfake 1 2 3'
    env = {"DNSMASQ_LEASE_EXPIRES": "1700000000", "DNSMASQ_CLIENT_ID": "01:aa"}
    sandbox.run(["/etc/lease_update.sh", "add", "aa:bb:cc:dd:ee:01", "192.168.1.120", hostile], env=env, check=True)
    sandbox.run(["/etc/lease_update.sh", "add", "aa:bb:cc:dd:ee:02", "192.168.1.121", "laptop"], env=env, check=True)
    assert not sandbox.exists("/tmp/pwned")
    assert sandbox.nvram_get("dnsmasq_lease_192.168.1.120") == "1700000000 aa:bb:cc:dd:ee:01 192.168.1.120 * 01:aa"
    init = sandbox.run(["/etc/lease_update.sh", "init"], check=True).stdout.splitlines()
    assert sorted(init) == ["1700000000 aa:bb:cc:dd:ee:01 192.168.1.120 * 01:aa",
                            "1700000000 aa:bb:cc:dd:ee:02 192.168.1.121 laptop 01:aa"]
    sandbox.run(["/etc/lease_update.sh", "del", "aa:bb:cc:dd:ee:02", "192.168.1.121"], check=True)
    assert sandbox.nvram_get("dnsmasq_lease_192.168.1.121") in (None, "")
    # an address that is not one never names a key
    sandbox.run(["/etc/lease_update.sh", "add", "aa:bb:cc:dd:ee:03", "1.2.3.4=x", "n"], check=True)
    assert "dnsmasq_lease_1.2.3.4" not in sandbox.run(["nvram", "show"]).stdout


def test_unbound_answers_hosts_and_dnsmasq_forwards_to_it(sandbox):
    lan_up(sandbox)
    root_zone_data(sandbox)
    sandbox.write("/tmp/hosts", "192.168.1.20\tnas.lan\n", append=True)
    sandbox.nvram_set(LAN, recursive_dns="1")
    sandbox.run(["service", "unbound", "start"], check=True)
    assert sandbox.run(["unbound-checkconf", "/tmp/unbound.conf"]).status == 0
    assert wait_for(lambda: len(pids(sandbox, "unbound")) == 1)
    assert resolve(sandbox, "nas.lan", port=7053) == ["192.168.1.20"]

    sandbox.run(["service", "dnsmasq", "start"], check=True)
    assert "server=127.0.0.1#7053\nno-resolv\n" in sandbox.read("/tmp/dnsmasq.conf")
    assert resolve(sandbox, "nas.lan") == ["192.168.1.20"]

    # a second start reloads the running resolver instead of starting another
    sandbox.run(["service", "unbound", "start"], check=True)
    assert len(pids(sandbox, "unbound")) == 1
    sandbox.run(["service", "unbound", "stop"], check=True)
    assert pids(sandbox, "unbound") == []


def test_smartdns_runs_once_beside_dnsmasq(sandbox):
    if not sandbox.exists("/usr/sbin/smartdns"):
        pytest.fail("no SmartDNS: install smartdns (tests group of ./packages)", pytrace=False)
    lan_up(sandbox)
    sandbox.nvram_set(LAN, smartdns="1", dns_crypt="1")
    sandbox.run(["service", "dnsmasq", "start"], check=True)
    assert sandbox.nvram_get("dns_crypt") == "0"
    conf = sandbox.read("/tmp/dnsmasq.conf")
    assert "server=127.0.0.1#6053\nno-resolv\n" in conf and "cache-size=0\n" in conf
    assert "bind :6053\n" in sandbox.read("/tmp/smartdns.conf")
    assert wait_for(lambda: len(pids(sandbox, "smartdns")) == 1)
    sandbox.run(["service", "smartdns", "start"], check=True)
    sandbox.run(["service", "smartdns", "start"], check=True)
    time.sleep(0.3)
    assert len(pids(sandbox, "smartdns")) == 1
    # local names still come from dnsmasq, whatever SmartDNS makes of the rest
    assert resolve(sandbox, "router") == ["192.168.1.1"]
    sandbox.run(["service", "dnsmasq", "stop"], check=True)
    assert pids(sandbox, "smartdns") == [] and pids(sandbox, "dnsmasq") == []


# (the first switch of each: SmartDNS takes port 53 from a running dnsmasq, a running unbound
# gives it up to the new dnsmasq)
@pytest.mark.parametrize("resolver,settings", [("smartdns", "101"), ("unbound", "010")])
def test_port_53_changes_hands_when_dnsmasq_dns_is_switched(sandbox, resolver, settings):
    """A plain dnsmasq start after `dns_dnsmasq` changed: dnsmasq and the resolver swap port 53.

    Were both asked for the port at once, the second would fail to bind (and not run, or run
    without it), which the listeners show."""
    lan_up(sandbox)
    own_port = {"smartdns": 6053, "unbound": 7053}[resolver]
    if resolver == "smartdns":
        if not sandbox.exists("/usr/sbin/smartdns"):
            pytest.fail("no SmartDNS: install smartdns (tests group of ./packages)", pytrace=False)
        sandbox.nvram_set(LAN, smartdns="1", smartdns_options="address /probe.example/10.9.9.9")
        probe = ("probe.example", ["10.9.9.9"])
    else:
        root_zone_data(sandbox)
        sandbox.write("/tmp/hosts", "192.168.1.30\tprobe.lan\n", append=True)
        sandbox.nvram_set(LAN, recursive_dns="1", dns_dnsmasq=settings[0])
        sandbox.run(["service", "unbound", "start"], check=True)
        probe = ("probe.lan", ["192.168.1.30"])

    holder = "dnsmasq" if settings[0] == "1" else resolver   # of port 53
    for dns in settings:
        logged = len(sandbox.syslog())
        sandbox.nvram_set(dns_dnsmasq=dns)
        sandbox.run(["service", "dnsmasq", "start"], check=True)
        taker = "dnsmasq" if dns == "1" else resolver
        if taker != holder:
            # the one that leaves the port was stopped before the one that takes it was started
            # (what the listeners cannot always show: SmartDNS binds a moment after its start)
            started = r"^dnsmasq\[\d+\]: started" if taker == "dnsmasq" else f"^service: run: {taker} -c"
            assert wait_for(lambda: first_line(sandbox.syslog()[logged:], started) is not None)
            log = sandbox.syslog()[logged:]
            stopped = first_line(log, f"^{holder}: daemon successfully stopped")
            assert stopped is not None and stopped < first_line(log, started), "\n".join(log)
        holder = taker
        on_53, on_own = (["dnsmasq"], [resolver]) if dns == "1" else ([resolver], [])
        assert wait_for(lambda: udp_listeners(sandbox, 53) == on_53), (dns, udp_listeners(sandbox, 53))
        assert udp_listeners(sandbox, own_port) == on_own, dns
        assert udp_listeners(sandbox, 67) == ["dnsmasq"], dns   # the DHCP server runs either way
        assert len(pids(sandbox, "dnsmasq")) == 1 and len(pids(sandbox, resolver)) == 1, dns
        # the resolver's answer, on port 53 directly or through dnsmasq
        assert resolve(sandbox, probe[0]) == probe[1], dns
    assert not [line for line in sandbox.syslog() if "failed to start" in line]


def test_dhcp_relay_started_with_its_file(sandboxes):
    sb = sandboxes(record=["dhcpfwd"])
    sb.nvram_set(LAN, dhcpfwd_enable="1", dhcpfwd_ip="10.0.0.1", wan_proto="pppoe")
    sb.run(["service", "dhcpfwd", "start"], check=True)
    assert ["dhcpfwd", "-c", "/tmp/dhcp-fwd/dhcp-fwd.conf"] in sb.records()
    assert sb.nvram_get("lan_proto") == "static"
    conf = sb.read("/tmp/dhcp-fwd/dhcp-fwd.conf")
    assert "if\tbr0\ttrue\tfalse\ttrue\nif\tppp0\tfalse\ttrue\ttrue\nname\tbr0\tws-c\nserver\tip\t10.0.0.1\n" in conf
    for d in ("/tmp/dhcp-fwd", "/var/run/dhcp-fwd"):
        assert sb.run(["stat", "-c", "%a", d], check=True).stdout.strip() == "700"
