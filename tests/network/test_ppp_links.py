"""The starts of the PPP links through the WAN start: PPTP with its wait for a DHCP lease on the
physical port, PPPoE always-on and on demand, and the two-instance PPPoE client with its disconnect
callback. The PPP daemons are stand-ins (this kernel has no PPP); their command lines, the option
files and the keys are checked, and the DHCP client hook is driven with a lease as the client would.
"""

import os
import time

import pytest

# whole-second waits of the program cut to 20 ms each (tests/fixtures/fastsleep.c)
FASTSLEEP = os.path.join(os.environ.get("SM_BUILD", ""), "sandbox", "libfastsleep.so")


def fast_env():
    if not os.path.exists(FASTSLEEP):
        pytest.fail(f"{FASTSLEEP} is missing: build the tests first", pytrace=False)
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": FASTSLEEP, "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


def wait_for(cond, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def veth(sb, name):
    sb.run(f"ip link add {name} type veth peer name {name}p && ip link set {name}p up", check=True)


LEASE = {"interface": "eth1", "ip": "10.1.1.5", "subnet": "255.255.255.0", "router": "10.1.1.1",
         "dns": "10.1.1.53", "lease": "3600"}

PPTP = dict(wan_proto="pptp", et0macaddr="00:11:22:33:44:50", pptp_use_dhcp="1", wan_ifname="eth1", pptp_server_name="vpn.example.net",
            pptp_server_ip="198.51.100.9", ppp_username="alice", ppp_passwd="secret", ppp_redialperiod="30",
            lan_ifname="br0", lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")


@pytest.fixture
def pptp(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial"))
    veth(sb, "eth1")
    sb.run("echo '198.51.100.7 vpn.example.net' >> /etc/hosts", check=True)
    return sb


@pytest.mark.parametrize("lease", ["answered", "never"])
@pytest.mark.parametrize("wan_ipaddr", [None, "", "0.0.0.0", "192.0.2.2"])
def test_pptp_over_dhcp_dials_after_the_wait(pptp, wan_ipaddr, lease):
    sb = pptp
    sb.nvram_set(PPTP)
    if wan_ipaddr is not None:
        sb.nvram_set(wan_ipaddr=wan_ipaddr)
    # a lease that never comes is waited for a minute: with the waits cut short
    start = sb.popen(["service", "wan_boot", "start"], env=fast_env() if lease == "never" else None)
    assert wait_for(lambda: sb.records("udhcpc")), "no DHCP client started"
    assert [c[:3] for c in sb.records("udhcpc")] == [["udhcpc", "-i", "eth1"]]
    if lease == "answered":
        assert sb.run(["/tmp/dhcpc", "bound"], env=LEASE).status == 0
    assert start.wait(timeout=30) == 0
    # after the wait the tunnel starts, through the server of the lease's resolution or, without a
    # lease, whatever server address the store held
    assert sb.records("pppd") == [["pppd", "file", "/tmp/ppp/options.pptp"]]
    pty = [l for l in sb.read("/tmp/ppp/options.pptp").splitlines() if l.startswith("pty ")]
    if lease == "answered":
        assert pty == ["pty 'pptp 198.51.100.7 --localbind 10.1.1.5 --nolaunchpppd'"]
    else:
        assert pty == ["pty 'pptp 198.51.100.9 --nolaunchpppd'"]
    assert sb.nvram_get("pptp_ifname") == "eth1"
    # the redial watchdog lives, so a WAN that stays down is started again
    assert wait_for(lambda: sb.records("redial"))
    assert sb.records("redial") == [["redial", "30"]]


DUAL = dict(wan_proto="pppoe_dual", wan_ifname="eth1", wan_iface="eth1", et0macaddr="00:11:22:33:44:50",
            ppp_username="alice", ppp_passwd="secret", pptp_use_dhcp="0", wan_ipaddr_static="10.2.0.5",
            wan_netmask_static="255.255.255.0", pptp_wan_gateway_static="10.2.0.1", lan_ifname="br0",
            lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")
PPP_ENV = {"IFNAME": "ppp0", "IPLOCAL": "10.64.0.2", "IPREMOTE": "10.64.0.1", "DNS1": "9.9.9.9"}


def addresses(sb, ifname):
    return sb.run(["ip", "-4", "-o", "addr", "show", "dev", ifname], check=True).stdout


def test_dual_link_up_then_reconnect_keeps_the_second_network_on_the_port(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial"))
    veth(sb, "eth1")
    veth(sb, "ppp0")
    sb.nvram_set(DUAL)
    assert sb.run(["service", "wan_boot", "start"]).status == 0
    assert "inet 10.2.0.5/24" in addresses(sb, "eth1")
    # the link comes up: ip-up names the PPP interface, the WAN-up actions name the port again
    up = sb.run(["/tmp/ppp/ip-up", "ppp0", "/dev/ttyS0"], env=PPP_ENV)
    assert up.status == 0, up.stderr
    assert sb.nvram_get("wanup") == "1"
    assert sb.nvram_get("pppd_pppifname") == "ppp0"
    assert sb.nvram_get("wan_iface") == "eth1"
    # a reconnect sets the second network up again on the port, not on the PPP interface
    sb.run(["ip", "addr", "flush", "dev", "eth1"], check=True)
    assert sb.run(["service", "wan_redial", "start"]).status == 0
    assert "inet 10.2.0.5/24" in addresses(sb, "eth1")
    assert "10.2.0.5" not in addresses(sb, "ppp0")
