"""Routes and rules installed by set_routes and duallink, read back from the kernel."""

import pytest


@pytest.fixture
def router(sandbox):
    """A router with its WAN port vlan2 at 10.0.0.2/24 (the upstream router would be 10.0.0.1)."""
    sandbox.run("ip link add vlan2 type veth peer name vlan2-p && ip link set vlan2-p up && "
                "ip addr add 10.0.0.2/24 dev vlan2 && ip link set vlan2 up", check=True)
    return sandbox


def routes(sb, table="main"):
    return [line.strip() for line in sb.run(["ip", "route", "show", "table", table], check=True).stdout.splitlines()]


def rules(sb):
    return [line.split(":", 1)[1].strip() for line in sb.run(["ip", "rule"], check=True).stdout.splitlines()]


def defaults(sb):
    return [r for r in routes(sb) if r.startswith("default")]


def set_routes(sb):
    status, out, err = sb.run(["service", "set_routes", "start"])
    assert status == 0, err


def test_default_static_routes_and_rules(router):
    router.nvram_set(
        wan_proto="dhcp", wan_gateway="10.0.0.1", lan_gateway="0.0.0.0",
        static_route=" ".join([
            "10.20.0.0:255.255.0.0:10.0.0.1:0:any",
            "172.16.0.0:255.240.0.0:0.0.0.0:5:vlan2",
            "10.30.0.0:255.255.0.0:10.0.0.1:0:any::4:::100",
            "10.31.0.0:255.255.0.0:10.0.0.1:0:vlan2::1f:10.0.0.2:global::1400:1360",
            "10.40.0.0:255.255.0.0:10.0.0.1$(touch${IFS}/tmp/pwned):0:any",
            "10.41.0.0:255.255.0.0:10.0.0.1:0",
        ]),
        pbr_rule="82:192.168.1.0/24::::::100 8a:10.5.0.0/16::1234::::200 84:10.6.0.0/16")
    set_routes(router)
    set_routes(router)   # idempotent: no rule twice, routes unchanged

    main = routes(router)
    assert defaults(router) == ["default via 10.0.0.1 dev vlan2"]
    assert "10.20.0.0/16 via 10.0.0.1 dev vlan2" in main
    assert "172.16.0.0/12 dev vlan2 scope link metric 5" in main
    assert not any(r.startswith(("10.40.", "10.41.", "10.30.")) for r in main)
    assert routes(router, "100") == ["10.30.0.0/16 via 10.0.0.1 dev vlan2"]
    assert "10.31.0.0/16 via 10.0.0.1 dev vlan2 src 10.0.0.2 mtu 1400 advmss 1360" in main
    assert not router.exists("/tmp/pwned")

    r = rules(router)
    assert r.count("from 192.168.1.0/24 lookup 100") == 1
    assert r.count("from 10.5.0.0/16 lookup 200") == 1
    assert "1234:\tfrom 10.5.0.0/16 lookup 200" in router.run(["ip", "rule"]).stdout
    assert not any("10.6.0.0" in x for x in r)   # its flags select only an absent field


@pytest.mark.parametrize("keys", [
    dict(wan_proto="dhcp", wan_gateway=""),                      # no lease yet
    dict(wan_proto="dhcp"),                                      # key unset
    dict(wan_proto="dhcp", wan_gateway="0.0.0.0", lan_gateway="0.0.0.0"),
    dict(wan_proto="disabled", wan_gateway="10.0.0.9", lan_gateway="0.0.0.0"),
    dict(wan_proto="dhcp", wan_gateway="10.0.0.9 dev lo"),       # not an address
])
def test_default_route_left_alone(router, keys):
    router.run(["ip", "route", "add", "default", "via", "10.0.0.1"], check=True)
    router.nvram_set(keys)
    set_routes(router)
    assert defaults(router) == ["default via 10.0.0.1 dev vlan2"]


@pytest.mark.parametrize("keys", [
    dict(wan_proto="dhcp", wan_gateway="10.0.0.9"),
    dict(wan_proto="pptp", wan_gateway="10.0.0.1", pptp_get_ip="10.0.0.9"),
    dict(wan_proto="l2tp", wan_gateway="10.0.0.1", l2tp_get_ip="10.0.0.9"),
    dict(wan_proto="disabled", lan_gateway="10.0.0.9"),
    dict(wan_proto="dhcp", static_route="0.0.0.0:0.0.0.0:10.0.0.9:0:any"),
])
def test_default_route_replaced(router, keys):
    router.run(["ip", "route", "add", "default", "via", "10.0.0.1"], check=True)
    router.nvram_set(keys)
    set_routes(router)
    assert defaults(router) == ["default via 10.0.0.9 dev vlan2"]


def test_previous_rules_removed(router):
    router.run(["ip", "rule", "add", "from", "10.7.0.0/16", "table", "50"], check=True)
    router.write("/tmp/pbr_old", "82:10.7.0.0/16::::::50\n")
    router.nvram_set(wan_proto="dhcp", pbr_rule="82:10.8.0.0/16::::::60")
    set_routes(router)
    r = rules(router)
    assert "from 10.7.0.0/16 lookup 50" not in r
    assert "from 10.8.0.0/16 lookup 60" in r
    assert not router.exists("/tmp/pbr_old")


def test_learned_routes_are_data_not_scripts(router):
    router.write("/tmp/udhcpstaticroutes", "10.50.0.0/16 10.0.0.1 vlan2\n10.51.0.0/24 10.0.0.1 vlan2\n"
                 "$(touch /tmp/pwned) 10.0.0.1 vlan2\n10.52.0.0/16 10.0.0.1;touch${IFS}/tmp/pwned vlan2\n"
                 "10.52.1.0/24 10.0.0.1 vlan2;touch${IFS}/tmp/pwned\n")
    router.write("/tmp/tvrouting", "10.53.0.0/16 10.0.0.1 vlan2\n")
    router.nvram_set(wan_proto="dhcp")
    set_routes(router)
    main = routes(router)
    for net in ("10.50.0.0/16", "10.51.0.0/24", "10.53.0.0/16"):
        assert f"{net} via 10.0.0.1 dev vlan2" in main
    assert not any(r.startswith("10.52.") for r in main)
    assert not router.exists("/tmp/pwned")


def test_duallink_source_routing(sandbox):
    for dev, addr in (("wlan0", "10.1.0.5/24"), ("wlan1", "10.2.0.7/24")):
        sandbox.run(f"ip link add {dev} type veth peer name {dev}-p && ip link set {dev}-p up && "
                    f"ip addr add {addr} dev {dev} && ip link set {dev} up", check=True)
    sandbox.nvram_set(duallink="master", wlan0_ipaddr="10.1.0.5", wlan0_netmask="255.255.255.0",
                      wlan0_duallink_parent="10.1.0.1", wlan1_ipaddr="10.2.0.7", wlan1_netmask="255.255.255.0",
                      wlan1_duallink_parent="10.2.0.1")
    for _ in range(2):
        assert sandbox.run(["service", "duallink", "start"]).status == 0
    # the connected routes are the uplinks' networks, not their host addresses
    assert routes(sandbox, "100") == ["default via 10.1.0.1 dev wlan0", "10.1.0.0/24 dev wlan0 scope link src 10.1.0.5"]
    assert routes(sandbox, "200") == ["default via 10.2.0.1 dev wlan1", "10.2.0.0/24 dev wlan1 scope link src 10.2.0.7"]
    assert rules(sandbox).count("from all fwmark 0x1 lookup 200") == 1
    mangle = sandbox.run(["iptables", "-t", "mangle", "-S", "PREROUTING"], check=True).stdout
    assert mangle.count("-A PREROUTING -i br0 -j MARK --set-xmark 0x1/0xffffffff") == 1


def test_duallink_other_value_does_nothing(sandbox):
    sandbox.nvram_set(duallink="off")
    assert sandbox.run(["service", "duallink", "start"]).status == 0
    assert "table 100" not in sandbox.run(["ip", "route", "show", "table", "all"], check=True).stdout
    assert "fwmark" not in sandbox.run(["ip", "rule"]).stdout
