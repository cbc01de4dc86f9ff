"""A DHCP WAN for real: an upstream host runs Debian's dnsmasq as DHCP server, the router runs the
real udhcpc with the hook "/tmp/dhcpc" (a link to the program). Lease, renew and release travel
across a veth pair; routes are read back from the kernel."""

import re
import subprocess
import time

import pytest
from waiting import wait_for

ROUTER_MAC = "00:11:22:33:44:51"      # et0macaddr + 1, the WAN port's MAC


def routes(sb):
    return sb.run(["ip", "-4", "route", "show"], check=True).stdout


@pytest.fixture
def isp_and_router(sandboxes, connect):
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes()
    connect(isp, "eth0", router, "eth1")
    isp.run("ip addr add 10.0.0.1/24 dev eth0", check=True)
    dnsmasq = isp.popen(["dnsmasq", "--keep-in-foreground", "--port=0", "--user=root", "--interface=eth0",
                         "--bind-interfaces", "--dhcp-range=10.0.0.10,10.0.0.20,255.255.255.0,600",
                         "--dhcp-option=option:router,10.0.0.1",
                         "--dhcp-option=option:dns-server,10.0.0.53,10.0.0.54",
                         "--dhcp-option=option:domain-name,isp.example",
                         "--dhcp-option=121,172.16.0.0/12,10.0.0.1,0.0.0.0/0,10.0.0.1",
                         "--dhcp-leasefile=/tmp/dnsmasq.leases", "--log-dhcp", "--log-facility=/tmp/dnsmasq.log"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    router.nvram_set(wan_proto="dhcp", wan_ifname="eth1", et0macaddr="00:11:22:33:44:50",
                     wan_hostname="router1", lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")
    yield isp, router
    dnsmasq.kill()
    dnsmasq.wait()


def test_lease_renew_release(isp_and_router):
    isp, router = isp_and_router
    r = router.run(["service", "wan_boot", "start"], timeout=30)
    assert r.status == 0, r.stderr
    wait_for("wanup", lambda: router.nvram_get("wanup") == "1")

    # the lease reached the store
    ip = router.nvram_get("wan_ipaddr")
    assert re.fullmatch(r"10\.0\.0\.(1\d|20)", ip)
    assert router.nvram_get("wan_netmask") == "255.255.255.0"
    assert router.nvram_get("wan_gateway") == "10.0.0.1"
    assert router.nvram_get("wan_get_dns") == "10.0.0.53 10.0.0.54"
    assert router.nvram_get("wan_get_domain") == "isp.example"
    assert router.nvram_get("wan_lease") == "600"
    assert router.nvram_get("dhcpc_done") == "1"
    assert router.nvram_get("wan_hwaddr") == ROUTER_MAC
    assert "WAN is up. IP: " + ip in "\n".join(router.syslog(wait_for="WAN is up"))

    # the kernel has the address, the default route and the server's classless route
    addr = router.run(["ip", "-4", "addr", "show", "eth1"], check=True).stdout
    assert f"inet {ip}/24" in addr
    table = routes(router)
    assert "default via 10.0.0.1 dev eth1" in table
    assert "172.16.0.0/12 via 10.0.0.1 dev eth1" in table
    expires = int(router.read("/tmp/udhcpc.expires"))
    uptime = float(router.read("/proc/uptime").split()[0])
    assert uptime < expires <= uptime + 601

    # the server saw the host name and the cloned-by-default WAN MAC, and the hook link is ours
    leases = isp.read("/tmp/dnsmasq.leases")
    assert ROUTER_MAC.lower() in leases and "router1" in leases
    assert router.run(["readlink", "/tmp/dhcpc"]).stdout.strip() == "/sbin/rc"

    # a forced renew with the same lease changes nothing: no WAN-up actions run
    router.nvram_set(wanup="renew-marker", dhcpc_done="renew-marker")
    pid = int(router.read("/var/run/udhcpc.pid"))
    router.run(["kill", "-USR1", str(pid)], check=True)
    wait_for("the renew event", lambda: router.nvram_get("dhcpc_done") == "")
    time.sleep(0.3)
    assert router.nvram_get("wanup") == "renew-marker"
    assert router.nvram_get("wan_ipaddr") == ip
    assert "default via 10.0.0.1 dev eth1" in routes(router)

    # a release deconfigures: the address keys read 0.0.0.0, the interface stays up without address
    router.run(["kill", "-USR2", str(pid)], check=True)
    wait_for("deconfig", lambda: router.nvram_get("wan_ipaddr") == "0.0.0.0")
    assert router.nvram_get("wan_netmask") == "0.0.0.0"
    assert router.nvram_get("wan_gateway") == "0.0.0.0"
    assert router.nvram_get("wan_get_dns") == ""
    assert router.nvram_get("wan_lease") == "0"
    link = router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    assert "inet " not in link and ",UP," in link

    # the WAN stop ends the client
    router.run(["service", "wan", "stop"], check=True)
    wait_for("udhcpc gone", lambda: router.run(["pidof", "udhcpc"]).status != 0, timeout=5)
    assert router.nvram_get("wanup") == "0"


def test_static_wan_comes_up(sandboxes, connect):
    isp, router = sandboxes(tree=False, hostname="isp"), sandboxes()
    connect(isp, "eth0", router, "eth1")
    isp.run("ip addr add 10.9.0.1/24 dev eth0", check=True)
    router.nvram_set(wan_proto="static", wan_ifname="eth1", wan_ipaddr="10.9.0.2", wan_netmask="255.255.255.0",
                     wan_gateway="10.9.0.1", et0macaddr="00:11:22:33:44:50", mtu_enable="1", wan_mtu="1400")
    router.run(["service", "wan_boot", "start"], check=True)
    assert router.nvram_get("wanup") == "1"
    assert "default via 10.9.0.1 dev eth1" in routes(router)
    link = router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    assert "mtu 1400" in link and "inet 10.9.0.2/24" in link
    # the upstream host reaches the router at its static address
    assert isp.run(["busybox", "ping", "-c", "1", "-W", "2", "10.9.0.2"]).status == 0
