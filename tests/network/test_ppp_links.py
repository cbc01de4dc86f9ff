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


PPPOE = dict(wan_proto="pppoe", wan_ifname="eth1", et0macaddr="00:11:22:33:44:50", ppp_username="alice",
             ppp_passwd="secret", ppp_redialperiod="30", mtu_enable="0", lan_ifname="br0",
             lan_ipaddr="192.168.1.1", lan_netmask="255.255.255.0")


@pytest.fixture
def pppoe(sandboxes):
    sb = sandboxes(record=("udhcpc", "/sbin/redial", "vconfig", "pppoecd"))
    veth(sb, "eth1")
    return sb


def test_pppoe_always_on_start(pppoe):
    sb = pppoe
    sb.nvram_set(PPPOE)
    assert sb.run(["service", "wan_boot", "start"]).status == 0
    assert (sb.nvram_get("mtu_enable"), sb.nvram_get("wan_mtu")) == ("1", "1492")
    opts = sb.read("/tmp/ppp/options.pppoe")
    assert opts.startswith("plugin /usr/lib/rp-pppoe.so\nnic-eth1\n") and "mtu 1492\nmru 1492\n" in opts
    assert "persist\n" in opts and "demand" not in opts
    assert sb.records("pppd") == [["pppd", "file", "/tmp/ppp/options.pppoe"]]
    assert sb.records("redial") == [["redial", "30"]]
    assert sb.run(["readlink", "/tmp/ppp/ip-up"]).stdout.strip() == "/sbin/rc"
    assert sb.records("vconfig") == []


def test_pppoe_on_demand_takes_the_link_addresses_and_dials_a_pending_request(pppoe):
    sb = pppoe
    # the demand link as pppd sets it up before dialling
    sb.run("ip link add ppp0 type veth peer name ppp0p && ip link set ppp0p up && "
           "ip addr add 10.112.112.112 peer 10.112.112.113 dev ppp0", check=True)
    sb.nvram_set(PPPOE, ppp_demand="1", ppp_idletime="5", action_service="start_pppoe")
    r = sb.run(["service", "wan_boot", "start"], env=fast_env())
    assert r.status == 0, r.stderr
    assert "idle 300\n" in sb.read("/tmp/ppp/options.pppoe")
    keys = {k: sb.nvram_get(k) for k in ("wan_ipaddr", "wan_netmask", "wan_gateway", "wanup", "action_service")}
    assert keys == {"wan_ipaddr": "10.112.112.112", "wan_netmask": "255.255.255.255",
                    "wan_gateway": "10.112.112.113", "wanup": "1", "action_service": ""}
    assert "default via 10.112.112.113 dev ppp0" in sb.run(["ip", "route"], check=True).stdout
    # dialled on demand: no redial watchdog
    assert sb.records("redial") == []


def test_vdsl_pppoe_with_iptv_makes_both_vlans(pppoe):
    sb = pppoe
    sb.nvram_set(PPPOE, wan_vdsl="1", dtag_vlan8="1", dtag_bng="0")
    assert sb.run(["service", "wan_boot", "start"]).status == 0
    assert sb.records("vconfig") == [["vconfig", "set_name_type", "DEV_PLUS_VID"], ["vconfig", "add", "eth1", "8"],
                                     ["vconfig", "set_name_type", "DEV_PLUS_VID"], ["vconfig", "add", "eth1", "7"]]
    assert sb.nvram_get("tvnicfrom") == "eth1.0008"
    assert sb.run(["readlink", "/tmp/dhcpc_tv"]).stdout.strip() == "/sbin/rc"
    assert wait_for(lambda: sb.records("udhcpc"))
    tv = sb.records("udhcpc")[0]
    assert tv[:7] == ["udhcpc", "-i", "eth1.0008", "-p", "/var/run/udhcpc_tv.pid", "-s", "/tmp/dhcpc_tv"]
    assert "nic-eth1.0007\n" in sb.read("/tmp/ppp/options.pppoe")


def test_vdsl_off_removes_the_vlans(pppoe):
    sb = pppoe
    for vid in ("0007", "0008"):
        veth(sb, f"eth1.{vid}")
    sb.nvram_set(PPPOE, wan_vdsl="0")
    assert sb.run(["service", "wan_boot", "start"]).status == 0
    assert sb.records("vconfig") == [["vconfig", "rem", "eth1.0008"], ["vconfig", "rem", "eth1.0007"]]
    assert "nic-eth1\n" in sb.read("/tmp/ppp/options.pppoe")


@pytest.mark.parametrize("n, sfx", [(0, ""), (1, "_1")])
def test_disconnected_pppoe_restarts_its_instance(pppoe, n, sfx):
    sb = pppoe
    victim = sb.popen(["sleep", "30"])
    pid = sb.wait_pid("sleep")
    sb.run(f"mkdir -p /tmp/ppp && echo ppp{n} > /tmp/ppp/link{sfx}", check=True)
    sb.nvram_set(PPPOE, **{f"ppp_demand{sfx}": "1", f"ppp_username{sfx}": f"user{n}",
                           f"ppp_passwd{sfx}": f"pw{n}", f"pppoe_pid{n}": pid, f"wan_get_dns{sfx}": "9.9.9.9",
                           "wan_mtu": "1492", "ppp_idletime": "2", "action_service": ""})
    r = sb.run(["disconnected_pppoe", str(n)], env=fast_env())
    assert r.status == 0, r.stderr
    assert victim.wait(timeout=5) != 0
    assert not sb.exists(f"/tmp/ppp/link{sfx}")
    assert sb.nvram_get(f"wan_get_dns{sfx}") == ""
    want = ["pppoecd", "eth1", "-u", f"user{n}", "-p", f"pw{n}", "-r", "1492", "-t", "1492", "-i", "120", "-I",
            "10", "-T", "20", "-P", str(n), "-N", "5", "-C", "disconnected_pppoe"] + (["-R"] if n == 0 else []) + ["-k"]
    assert sb.records("pppoecd") == [want]
    for hook in ("ip-up", "ip-down", "set-pppoepid"):
        assert sb.run(["readlink", f"/tmp/ppp/{hook}"]).stdout.strip() == "/sbin/rc"
    # the password never reaches the log
    assert not any(f"pw{n}" in line for line in sb.syslog())


def test_disconnected_pppoe_leaves_a_pending_request_alone(pppoe):
    sb = pppoe
    sb.nvram_set(PPPOE, ppp_demand="1", action_service="start_pppoe", pppoe_pid0="")
    assert sb.run(["disconnected_pppoe", "0"]).status == 0
    assert sb.records("pppoecd") == []
