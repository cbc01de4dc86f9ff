"""The firewall with the WAN and LAN for real. A DHCP WAN whose address changes while an upstream host keeps knocking on a port the firewall
closes from the WAN: the new rule set replaces the old one in one load, so no knock gets through.

    isp eth0 10.0.0.1 -- eth1 router 10.0.0.2 / 10.0.0.4 (the lease alternates)
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "firewall"))
from fwhelp import rules_of, save, setup_router, start  # noqa: E402
from test_firewall_scenario import PY, reach, serve  # noqa: E402

ADDRS = ["10.0.0.2", "10.0.0.4"]
# Connects to port 80 of both addresses, over and over, with short timeouts; prints every answer
# and a count of the attempts when its standard input closes.
PROBE = """import select, socket, sys
hosts, attempts = sys.argv[1:], 0
print("ready", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    for h in hosts:
        attempts += 1
        s = socket.socket()
        s.settimeout(0.02)
        try:
            s.connect((h, 80))
            print("THROUGH", h, s.recv(100).decode().strip(), flush=True)
        except OSError:
            pass
        finally:
            s.close()
print("attempts", attempts, flush=True)
"""


def test_address_change_never_opens_the_wan(sandboxes, connect):
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes(hostname="router")
    connect(router, "eth1", isp, "eth0")
    isp.run("ip addr add 10.0.0.1/24 dev eth0", check=True)
    setup_router(router, wan_peer=False, wan_gateway="10.0.0.1", wan_lease="600", http_lanport="80")
    router.run("ip addr add 10.0.0.2/24 dev eth1 && ip link set eth1 up && ln -s /sbin/rc /tmp/dhcpc", check=True)
    web = serve(router, 80)
    try:
        # without rules the router's web service answers the WAN: the probe can see an open window
        assert reach(isp, "10.0.0.2", 80) == "10.0.0.1"
        start(router)
        assert reach(isp, "10.0.0.2", 80).startswith("FAIL")

        isp.write("/tmp/probe.py", PROBE)
        probe = isp.popen([PY, "/tmp/probe.py", *ADDRS], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert probe.stdout.readline().strip() == b"ready"
        events = 6
        for i in range(events):
            ip = ADDRS[(i + 1) % 2]
            r = router.run(["/tmp/dhcpc", "bound"], env={"interface": "eth1", "ip": ip, "subnet": "255.255.255.0",
                                                         "router": "10.0.0.1", "lease": "600"}, timeout=120)
            assert r.status == 0, r.stderr
            assert router.nvram_get("wan_ipaddr") == ip and router.nvram_get("wanup") == "1"
        out, _ = probe.communicate(b"", timeout=30)
        lines = out.decode().splitlines()
        assert not [l for l in lines if l.startswith("THROUGH")], lines
        attempts = int(lines[-1].split()[1])
        assert attempts >= 2 * events, lines   # the probe kept knocking through every event

        # the last rule set is in force, built for the last address
        assert "-A INPUT -j DROP" in rules_of(save(router))
        assert f"inet {ADDRS[events % 2]}/24" in router.run(["ip", "addr", "show", "eth1"], check=True).stdout
    finally:
        web.kill()
        web.wait()


def test_restricted_lan_host_during_and_outside_its_window(sandboxes, connect):
    """lan 192.168.1.10 -- router -- isp 10.0.0.1: rule 1 blocks the host from 8:00 to 17:30 on
    weekdays, rule 2 (always on) blocks port 7001 for every client."""
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes(hostname="router")
    lan = sandboxes(tree=False, hostname="lan")
    connect(router, "eth1", isp, "eth0")
    connect(router, "eth0", lan, "eth0")
    isp.run("ip addr add 10.0.0.1/24 dev eth0", check=True)
    lan.run("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1", check=True)
    setup_router(router, wan_peer=False, filter_rule1="$STAT:1$$", filter_tod1="8:0 17:30 1-5",
                 filter_ip_grp1="10", filter_rule2="$STAT:1$$", filter_tod2="0:0 23:59 0-6",
                 filter_dport_grp2="tcp:7001:7001")
    router.run("ip addr add 10.0.0.2/24 dev eth1 && ip route add default via 10.0.0.1 && "
               "ip link set eth0 master br0", check=True)
    servers = [serve(isp, 7000), serve(isp, 7001)]
    try:
        def fw_at(when):
            r = router.run(["env", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", f"FAKETIME=@{when}",
                            "service", "firewall", "start"], timeout=120)
            assert r.status == 0, r
        fw_at("2024-01-03 18:00:00")   # Wednesday evening: outside the window
        assert reach(lan, "10.0.0.1", 7000) == "10.0.0.2"
        assert reach(lan, "10.0.0.1", 7001).startswith("FAIL")   # the always-on port block
        fw_at("2024-01-03 12:00:00")
        assert reach(lan, "10.0.0.1", 7000).startswith("FAIL")
        # the cron line's switch-off at the end of the window lets it through again
        assert router.run(["/sbin/filter", "del", "1"]).status == 0
        assert reach(lan, "10.0.0.1", 7000) == "10.0.0.2"
    finally:
        for p in servers:
            p.kill()
            p.wait()


def test_wan_up_leaves_the_tor_redirects_to_the_rule_set(sandboxes):
    # The WAN-up restarts tor and ends with a whole load of the firewall: the redirects a stopped
    # relay left behind go with that load, and a running transparent relay's are in it once.
    router = sandboxes(hostname="router")
    setup_router(router, wan_gateway="10.0.0.1", wan_lease="600", tor_transparent="1")
    router.run("ln -s /sbin/rc /tmp/dhcpc", check=True)
    stale = "PREROUTING -i br0 -p tcp --syn -j DNAT --to 192.168.1.1:9040"
    router.run(f"iptables -t nat -A {stale}", check=True)

    def bound(ip):
        r = router.run(["/tmp/dhcpc", "bound"], env={"interface": "eth1", "ip": ip, "subnet": "255.255.255.0",
                                                     "router": "10.0.0.1", "lease": "600"}, timeout=120)
        assert r.status == 0, r.stderr
        return [l for l in rules_of(save(router, "nat")) if ":5353" in l or ":9040" in l]

    assert bound("10.0.0.4") == []
    router.nvram_set(tor_enable="1")
    redirects = bound("10.0.0.2")
    assert len(redirects) == 3 and len(set(redirects)) == 3, redirects
    assert "-A PREROUTING -i br0 -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j DNAT --to-destination 192.168.1.1:9040" in redirects
