"""The WAN start and stop, the WAN-up actions and the WAN commands, on a veth named like the WAN
port; addresses, MTU, MAC and routes are read back from the kernel."""

import time

import pytest

STATIC = dict(wan_proto="static", wan_ifname="eth1", wan_ipaddr="10.9.0.2", wan_netmask="255.255.255.0",
              wan_gateway="10.9.0.1", et0macaddr="00:11:22:33:44:50", lan_ipaddr="192.168.1.1",
              lan_netmask="255.255.255.0")


@pytest.fixture
def router(sandboxes):
    sb = sandboxes(record=("gratarp", "udhcpc"))
    sb.run("ip link add eth1 type veth peer name peer1 && ip link set peer1 up", check=True)
    return sb


def link(sb, ifname="eth1"):
    return sb.run(["ip", "addr", "show", ifname], check=True).stdout


def routes(sb, *family):
    return sb.run(["ip", *family, "route", "show"], check=True).stdout


def test_static_wan_up_and_stop(router):
    router.nvram_set(STATIC, mtu_enable="1", wan_mtu="1400")
    r = router.run(["service", "wan_boot", "start"])
    assert r.status == 0, r.stderr
    text = link(router)
    assert "mtu 1400" in text and "inet 10.9.0.2/24" in text and "link/ether 00:11:22:33:44:51" in text
    assert "default via 10.9.0.1 dev eth1" in routes(router)
    assert router.nvram_get("wanup") == "1"
    assert router.nvram_get("wan_hwaddr") == "00:11:22:33:44:51"
    assert ["gratarp", "eth1"] in router.records()
    assert "wan: WAN is up. IP: 10.9.0.2" in router.syslog(wait_for="WAN is up")

    assert router.run(["get_wanface"]).stdout == "eth1"
    assert router.run(["get_wanip"]).stdout == "10.9.0.2"
    assert router.run(["checkwanip"]).stdout == "10.9.0.2\n"

    router.run(["service", "wan", "stop"], check=True)
    assert router.nvram_get("wanup") == "0"
    assert not router.exists("/tmp/.wanuptime")
    assert ",UP" not in link(router)


def test_static_without_gateway_gets_no_default_route(router):
    router.nvram_set(STATIC, wan_gateway="0.0.0.0")
    router.run(["service", "wan_boot", "start"], check=True)
    assert "default" not in routes(router)
    assert router.nvram_get("wanup") == "1"


def test_testmode_redial_runs_no_wan_up(router):
    router.nvram_set(STATIC, wan_testmode="1")
    r = router.run(["service", "wan_redial", "start"])
    assert "[SERVICE WAN] testmode" in r.stderr
    assert "[WAN IF] testmode: skipping wan_done" in r.stderr
    assert "inet 10.9.0.2/24" in link(router)
    assert router.nvram_get("wanup") != "1"
    assert "default" not in routes(router)


def test_dhcp_start_keeps_interface_mtu_and_runs_the_client(router):
    router.run("ip link set eth1 mtu 1450", check=True)
    router.nvram_set(wan_proto="dhcp", wan_ifname="eth1", et0macaddr="00:11:22:33:44:50", mtu_enable="0",
                     wan_mtu="1400", wan_hostname="router1", wan_ipaddr="10.9.9.9")
    router.run(["service", "wan_boot", "start"], check=True)
    assert router.nvram_get("wan_mtu") == "1500"
    assert "mtu 1450" in link(router)
    assert router.nvram_get("wan_ipaddr") == ""
    assert router.records("udhcpc") == [[
        "udhcpc", "-i", "eth1", "-p", "/var/run/udhcpc.pid", "-s", "/tmp/dhcpc", "-O", "routes", "-O",
        "msstaticroutes", "-O", "staticroutes", "-x", "hostname:router1"]]
    assert router.run(["readlink", "/tmp/dhcpc"]).stdout.strip() == "/sbin/rc"


@pytest.mark.parametrize("clone, want", [("02:aa:bb:cc:dd:ee", "02:aa:bb:cc:dd:ee"),
                                         ("00:00:00:00:00:00", "00:11:22:33:44:51")])
def test_cloned_mac(router, clone, want):
    router.nvram_set(STATIC, mac_clone_enable="1", def_hwaddr=clone)
    router.run(["service", "wan_boot", "start"], check=True)
    assert f"link/ether {want}" in link(router)


@pytest.mark.parametrize("wan_ip, conflict", [("192.168.1.77", True), ("10.9.0.2", False)])
def test_address_conflict_led(router, wan_ip, conflict):
    router.nvram_set(STATIC, wan_ipaddr=wan_ip)
    router.run(["service", "wan_boot", "start"], check=True)
    assert (["ledtool", "5"] in router.records()) == conflict


def test_ipv6_native(router):
    router.run("ip link add br0 type bridge && ip link set br0 up", check=True)
    router.nvram_set(STATIC, ipv6_enable="1", ipv6_typ="ipv6native", ipv6_prefix="2001:db8:1:2::",
                     lan_ifname="br0")
    router.run(["service", "wan_boot", "start"], check=True)
    assert "inet6 2001:db8:1:2::1/64" in link(router, "br0")
    assert "default dev eth1 metric 2048" in routes(router, "-6")
    assert router.read("/proc/sys/net/ipv6/conf/eth1/accept_ra").strip() == "2"


@pytest.mark.parametrize("keys", [dict(wan_ipaddr="0.0.0.0"), dict(wan_ipaddr=""), dict(wan_proto="disabled")])
def test_checkwanip_without_address(router, keys):
    router.nvram_set(STATIC, **keys)
    r = router.run(["checkwanip"])
    assert r.status == 255 and r.stdout == ""


DUAL = dict(wan_proto="pppoe_dual", wan_ifname="eth1", wan_iface="eth1", et0macaddr="00:11:22:33:44:50",
            ppp_username="alice", ppp_passwd="secret", lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")


@pytest.fixture
def dual(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial"))
    sb.run("ip link add eth1 type veth peer name peer1 && ip link set peer1 up", check=True)
    return sb


def test_pppoe_dual_over_dhcp_dials_after_the_lease(dual):
    dual.nvram_set(DUAL, pptp_use_dhcp="1", wan_get_dns="10.9.9.9")
    r = dual.run(["service", "wan_boot", "start"])
    assert r.status == 0, r.stderr
    # first the DHCP client of the second network (started in the background), and no PPP daemon yet
    deadline = time.monotonic() + 5
    while not dual.records("udhcpc") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [c[:3] for c in dual.records("udhcpc")] == [["udhcpc", "-i", "eth1"]]
    assert dual.records("pppd") == []
    assert dual.nvram_get("wan_get_dns") == ""

    # the lease continues with the PPP stage
    lease = {"interface": "eth1", "ip": "10.1.1.5", "subnet": "255.255.255.0", "router": "10.1.1.1",
             "dns": "10.1.1.53", "lease": "3600"}
    assert dual.run(["/tmp/dhcpc", "bound"], env=lease).status == 0
    assert dual.records("pppd") == [["pppd", "file", "/tmp/ppp/options.pppoe"]]
    assert "nic-eth1\n" in dual.read("/tmp/ppp/options.pppoe")
    assert "inet 10.1.1.5/24" in link(dual)


def test_pppoe_dual_static_second_network(dual):
    dual.nvram_set(DUAL, pptp_use_dhcp="0", wan_ipaddr_static="10.2.0.5", wan_netmask_static="255.255.255.0",
                   pptp_wan_gateway_static="10.2.0.1", wan_dns="10.2.0.53", pptp_iptv="1")
    r = dual.run(["service", "wan_boot", "start"])
    assert r.status == 0, r.stderr
    assert "inet 10.2.0.5/24" in link(dual)
    # the DNS server of the second network is reached through its gateway
    assert "10.2.0.53 via 10.2.0.1 dev eth1" in routes(dual)
    assert dual.read("/tmp/resolv.dnsmasq") == "nameserver 10.2.0.53\n"
    assert dual.nvram_get("tvnicfrom") == "eth1"
    assert dual.records("udhcpc") == []
    assert dual.records("pppd") == [["pppd", "file", "/tmp/ppp/options.pppoe"]]
