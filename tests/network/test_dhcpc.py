"""The DHCP client hook ("/tmp/dhcpc <event>" with the client's environment), driven directly with
the values a server could send, hostile ones included. Addresses and routes are read back from the
kernel."""

import pytest

LEASE = {"interface": "eth1", "ip": "10.1.1.5", "subnet": "255.255.255.0", "router": "10.1.1.1",
         "dns": "10.1.1.53", "domain": "isp.example", "lease": "3600"}


@pytest.fixture
def router(sandboxes):
    # the heartbeat login and the redial watchdog that some methods start are stand-ins
    sandbox = sandboxes(record=("bpalogin", "/sbin/redial"))
    sandbox.run("ip link add eth1 type veth peer name peer1 && ip link set peer1 up && ip link set eth1 up "
                "&& ln -s /sbin/rc /tmp/dhcpc && ln -s /sbin/rc /tmp/dhcpc_tv", check=True)
    sandbox.nvram_set(wan_proto="dhcp", wan_ifname="eth1")
    return sandbox


def hook(sb, event, env=None, name="/tmp/dhcpc"):
    return sb.run([name, event] if event else [name], env=env)


def routes(sb):
    return sb.run(["ip", "-4", "route", "show"], check=True).stdout


def test_bound_applies_lease_and_runs_wan_up(router):
    r = hook(router, "bound", LEASE)
    assert r.status == 0, r.stderr
    for key, want in [("wan_ipaddr", "10.1.1.5"), ("wan_netmask", "255.255.255.0"), ("wan_gateway", "10.1.1.1"),
                      ("wan_get_dns", "10.1.1.53"), ("wan_get_domain", "isp.example"), ("wan_lease", "3600"),
                      ("dhcpc_done", "1"), ("wanup", "1"), ("wan_iface", "eth1")]:
        assert router.nvram_get(key) == want, key
    assert "inet 10.1.1.5/24" in router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    assert "default via 10.1.1.1 dev eth1" in routes(router)
    assert router.exists("/tmp/.wanuptime")

    # the same lease again (a renew) changes nothing and runs no WAN-up actions
    router.nvram_set(wanup="marker")
    assert hook(router, "renew", LEASE).status == 0
    assert router.nvram_get("wanup") == "marker"
    assert router.nvram_get("dhcpc_done") == ""

    # a new gateway replaces the old default route
    assert hook(router, "renew", {**LEASE, "router": "10.1.1.2"}).status == 0
    table = routes(router)
    assert "default via 10.1.1.2 dev eth1" in table and "10.1.1.1" not in table
    assert router.nvram_get("wanup") == "1"


def test_hostile_server_values_are_refused(router):
    env = {**LEASE, "router": "$(touch /tmp/pwned) 10.1.1.1", "dns": "10.1.1.53 `touch /tmp/pwned` 8.8.8.8",
           "domain": "isp.example;touch /tmp/pwned", "lease": "4294967295",
           "staticroutes": "172.16.0.0/12 10.1.1.1 10.50.0.0/40 10.1.1.1 ;touch${IFS}/tmp/pwned 10.1.1.1 "
                           "10.60.0.0/16 10.1.1.9"}
    assert hook(router, "bound", env).status == 0
    assert not router.exists("/tmp/pwned")
    assert router.nvram_get("wan_gateway") == "10.1.1.1"
    assert router.nvram_get("wan_get_dns") == "10.1.1.53 8.8.8.8"
    assert router.nvram_get("wan_get_domain") == ""
    # an infinite lease ends at the largest value of the file's number, not at a negative one
    assert router.nvram_get("wan_lease") == "4294967295"
    assert router.read("/tmp/udhcpc.expires") == "2147483647"
    table = routes(router)
    assert "172.16.0.0/12 via 10.1.1.1 dev eth1" in table
    assert "10.60.0.0/16 via 10.1.1.9 dev eth1" in table
    assert "10.50." not in table


def test_lease_without_router_keeps_the_default_route(router):
    router.run("ip addr add 10.1.1.5/24 dev eth1 && ip route add default via 10.1.1.254", check=True)
    env = {k: v for k, v in LEASE.items() if k != "router"}
    assert hook(router, "bound", env).status == 0
    assert router.nvram_get("wan_gateway") == ""
    assert router.nvram_get("wanup") == "1"
    assert "default via 10.1.1.254 dev eth1" in routes(router)


@pytest.mark.parametrize("router_opt, want", [
    (None, "default via 10.1.1.254 dev eth1"),                 # no router option
    ("", "default via 10.1.1.254 dev eth1"),
    ("10.1.1.1;reboot 0.0.0.0", "default via 10.1.1.254 dev eth1"),   # nothing usable in it
    ("10.1.1.1", "default via 10.1.1.1 dev eth1"),             # a router replaces the old route
])
def test_heartbeat_lease_replaces_the_default_route_only_with_a_router(router, router_opt, want):
    router.run("ip addr add 10.1.1.5/24 dev eth1 && ip route add default via 10.1.1.254", check=True)
    router.nvram_set(wan_proto="heartbeat")
    env = {k: v for k, v in LEASE.items() if k != "router"}
    if router_opt is not None:
        env["router"] = router_opt
    assert hook(router, "bound", env).status == 0
    assert router.nvram_get("dhcpc_done") == "1"
    assert [r.strip() for r in routes(router).splitlines() if r.startswith("default")] == [want]
    assert ["bpalogin", "-c", "/tmp/bpalogin.conf"] in router.records("bpalogin")


def fake_daemon(sb, name):
    """A process that pidof finds under the daemon's name."""
    sb.run(f"cp /bin/sleep /tmp/{name}", check=True)
    return sb.popen([f"/tmp/{name}", "60"])


@pytest.mark.parametrize("proto, keys, physical_ip", [
    ("l2tp", dict(l2tp_use_dhcp="1", l2tp_server_ip="198.51.100.7", l2tp_get_ip="10.64.0.2"), "10.1.1.5"),
    ("pppoe_dual", dict(pptp_use_dhcp="1"), "10.64.0.2"),
])
def test_renewal_under_a_tunnel_that_is_up_leaves_it_alone(router, proto, keys, physical_ip):
    """The tunnel above the physical lease is up (ip-up has run): a renewal writes only the physical
    link's keys and neither stops, rebuilds nor restarts anything."""
    sb = router
    sb.run("ip addr add 10.1.1.5/24 dev eth1 && ip route add 198.51.100.7 via 10.1.1.1 dev eth1 && "
           "ip link add ppp0 type veth peer name ppp0p && ip link set ppp0p up && ip link set ppp0 up && "
           "ip addr add 10.64.0.2 peer 10.64.0.1 dev ppp0 && ip route add default dev ppp0 && "
           "mkdir -p /tmp/ppp && echo ppp0 >/tmp/ppp/link && iptables -N tunnelmark", check=True)
    daemons = [fake_daemon(sb, "pppd"), fake_daemon(sb, "xl2tpd")]
    # the state ip-up left: the tunnel's gateway, DNS servers and (pppoe_dual) address
    state = dict(wan_proto=proto, wan_gateway="10.64.0.1", wan_get_dns="9.9.9.9", wan_ipaddr=physical_ip,
                 wan_netmask="255.255.255.255" if proto == "pppoe_dual" else "255.255.255.0",
                 wan_get_domain="isp.example", wan_lease="3600", wanup="1", **keys)
    sb.nvram_set(state)

    r = hook(sb, "renew", {**LEASE, "dns": "10.1.1.54", "domain": "other.example", "lease": "7200",
                           "staticroutes": "172.16.0.0/12 10.1.1.1"})
    assert r.status == 0, r.stderr
    for key in ("wan_gateway", "wan_get_dns", "wan_ipaddr", "wan_netmask", "wan_get_domain", "wanup"):
        assert sb.nvram_get(key) == state[key], key
    # what belongs to the physical link is kept
    assert sb.nvram_get("wan_gateway_buf") == "10.1.1.1"
    assert sb.nvram_get("wan_lease") == "7200"
    assert sb.nvram_get("dhcpc_done") == "1"
    table = routes(sb)
    assert "default dev ppp0" in table and "198.51.100.7 via 10.1.1.1 dev eth1" in table
    assert "172.16.0.0/12 via 10.1.1.1 dev eth1" in table
    # no daemon stopped or started, no firewall rebuilt, no resolver file written
    assert all(d.poll() is None for d in daemons)
    assert sb.records("pppd") == [] and sb.records("insmod") == []
    assert sb.run(["iptables", "-S", "tunnelmark"]).status == 0
    assert not sb.exists("/tmp/resolv.dnsmasq")
    assert "tunnel kept" in "\n".join(sb.syslog(wait_for="tunnel kept"))
    for d in daemons:
        d.kill()


def test_server_routes_are_kept_for_set_routes(router):
    sb = router
    env = {**LEASE, "staticroutes": "172.16.0.0/12 10.1.1.1 ;touch${IFS}/tmp/pwned 10.1.1.1 10.60.0.0/16 10.1.1.9"}
    assert hook(sb, "bound", env).status == 0
    assert sb.read("/tmp/udhcpstaticroutes") == "172.16.0.0/12 10.1.1.1 eth1\n10.60.0.0/16 10.1.1.9 eth1\n"
    sb.run("ip link add eth2 type veth peer name peer2 && ip link set peer2 up", check=True)
    tv = {"interface": "eth2", "ip": "10.7.0.9", "subnet": "255.255.0.0", "routes": "172.20.0.0/10.7.0.1"}
    assert hook(sb, "bound", tv, name="/tmp/dhcpc_tv").status == 0
    assert sb.read("/tmp/tvrouting") == "172.20.0.0/16 10.7.0.1 eth2\n"

    # an interface change drops them; set_routes puts them back from the files
    sb.run("ip route del 172.16.0.0/12 && ip route del 10.60.0.0/16 && ip route del 172.20.0.0/16", check=True)
    assert sb.run(["service", "set_routes", "start"]).status == 0
    table = routes(sb)
    for route in ("172.16.0.0/12 via 10.1.1.1 dev eth1", "10.60.0.0/16 via 10.1.1.9 dev eth1",
                  "172.20.0.0/16 via 10.7.0.1 dev eth2"):
        assert route in table, route
    assert not sb.exists("/tmp/pwned")

    # a lease without routes, or its end, leaves nothing to put back
    assert hook(sb, "renew", {**LEASE, "router": "10.1.1.2"}).status == 0
    assert not sb.exists("/tmp/udhcpstaticroutes")
    assert hook(sb, "bound", env).status == 0
    assert hook(sb, "deconfig", {"interface": "eth1"}).status == 0
    assert not sb.exists("/tmp/udhcpstaticroutes")


def test_bad_lease_is_ignored(router):
    router.nvram_set(wan_ipaddr="10.1.1.5", wanup="marker")
    # a lease with unusable values is ignored (the event handled); an unusable interface name is a
    # usage error of the hook
    for bad, status in [({"ip": "10.1.1.5;reboot"}, 0), ({"ip": ""}, 0), ({"subnet": "255.0.255.0"}, 0),
                        ({"interface": "eth1;x"}, 22)]:
        r = hook(router, "bound", {**LEASE, **bad})
        assert r.status == status, bad
        assert router.nvram_get("wan_ipaddr") == "10.1.1.5", bad
        assert router.nvram_get("wanup") == "marker", bad
        assert router.nvram_get("dhcpc_done") != "1", bad


def test_deconfig_clears_the_lease(router):
    assert hook(router, "bound", LEASE).status == 0
    router.write("/tmp/get_lease_time", "x")
    router.write("/tmp/lease_time", "x")
    assert hook(router, "deconfig", {"interface": "eth1"}).status == 0
    for key, want in [("wan_ipaddr", "0.0.0.0"), ("wan_netmask", "0.0.0.0"), ("wan_gateway", "0.0.0.0"),
                      ("wan_get_dns", ""), ("wan_lease", "0")]:
        assert router.nvram_get(key) == want, key
    link = router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    assert "inet " not in link and ",UP" in link
    assert not router.exists("/tmp/get_lease_time") and not router.exists("/tmp/lease_time")


@pytest.mark.parametrize("event, action, status", [
    (None, None, 22), ("leasefail", None, 22), ("nak", None, 22), ("bound", "upgrade", 255),
])
def test_event_results(router, event, action, status):
    if action:
        router.write("/tmp/action", action + "\n")
    assert hook(router, event, LEASE).status == status
    assert router.nvram_get("wanup") != "1"


def test_update_stores_without_wan_up(router):
    assert hook(router, "bound", LEASE).status == 0
    router.nvram_set(wanup="marker")
    assert hook(router, "update", {"dns": "10.1.1.54", "lease": "7200", "domain": "new.example"}).status == 0
    assert router.nvram_get("wan_get_dns") == "10.1.1.54"
    assert router.nvram_get("wan_lease") == "7200"
    assert router.nvram_get("wan_get_domain") == "new.example"
    assert router.nvram_get("wan_ipaddr") == "10.1.1.5"
    assert router.nvram_get("wanup") == "marker"


def test_testmode_skips_wan_up(router):
    router.nvram_set(wan_testmode="1")
    r = hook(router, "bound", LEASE)
    assert "[WAN IF] testmode: skipping wan_done" in r.stderr
    assert router.nvram_get("wan_ipaddr") == "10.1.1.5"
    assert router.nvram_get("wanup") != "1"
    assert "default" not in routes(router)


def test_iptv_client(router):
    env = {"interface": "eth1", "ip": "10.7.0.9", "subnet": "255.255.0.0", "staticroutes": "239.0.0.0/8 10.7.0.1"}
    assert hook(router, "bound", env, name="/tmp/dhcpc_tv").status == 0
    assert router.nvram_get("tvnicaddr") == "10.7.0.9"
    assert "inet 10.7.0.9/16 brd 10.7.255.255" in router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    assert "239.0.0.0/8 via 10.7.0.1 dev eth1" in routes(router)
    assert hook(router, "deconfig", env, name="/tmp/dhcpc_tv").status == 0
    assert hook(router, "bogus", env, name="/tmp/dhcpc_tv").status == 22


def test_stop_signals_only_the_client(router):
    # a stale pid file naming another process must not get it killed
    p = router.popen(["sleep", "30"])
    pid = router.wait_pid("sleep")
    router.write("/var/run/udhcpc.pid", pid + "\n")
    router.run(["service", "dhcpc", "stop"], check=True)
    assert router.run(["kill", "-0", pid]).status == 0
    p.kill()
