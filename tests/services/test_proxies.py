"""The proxies: tor's file read by tor itself, privoxy's by privoxy, their rules present once after
repeated starts, and a LAN client's web request redirected through privoxy for real."""

import time

import pytest

TOR = {"tor_enable": "1", "lan_ipaddr": "192.168.7.1", "lan_ifname": "br0", "wan_proto": "static",
       "wan_ifname": "eth1", "wan_ipaddr": "10.8.0.1", "tor_relay": "1", "tor_dir": "1", "tor_bwrate": "100",
       "tor_bwburst": "200", "tor_transparent": "1", "tor_id": "korvexrelay"}


def wait_until(check, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


def rules(sb, table, chain):
    return [line for line in sb.run(["iptables", "-t", table, "-S", chain]).stdout.splitlines() if "-A" in line]


def test_tor_file_passes_tor_and_rules_stay_single(sandboxes):
    sb = sandboxes()
    sb.run("ip addr add 192.168.7.1/32 dev lo", check=True)
    sb.nvram_set(TOR)
    for _ in range(2):
        sb.run(["service", "tor", "start"], check=True)
    torrc = sb.read("/tmp/torrc")
    sb.write("/tmp/empty", "")
    r = sb.run(["tor", "--verify-config", "--defaults-torrc", "/tmp/torrc", "-f", "/tmp/empty"])
    assert r.status == 0, r.stdout + torrc
    assert "SocksPort 192.168.7.1:9050\n" in torrc and "RelayBandwidthRate 102400\n" in torrc
    assert "TransPort 192.168.7.1:9040\nDNSPort 192.168.7.1:5353\n" in torrc
    assert len(sb.run(["pgrep", "-x", "tor"]).stdout.split()) == 1, "the second start reloads the first tor"
    assert rules(sb, "filter", "INPUT") == ["-A INPUT -i eth1 -p tcp -m tcp --dport 9030 -j ACCEPT",
                                            "-A INPUT -i eth1 -p tcp -m tcp --dport 9001 -j ACCEPT"]
    assert len(rules(sb, "nat", "PREROUTING")) == 3

    sb.nvram_set(tor_relayonly="1", tor_id="bad nick;")
    sb.run(["service", "tor", "start"], check=True)
    torrc = sb.read("/tmp/torrc")
    assert "SocksPort 0\n" in torrc and "9050" not in torrc and "Nickname" not in torrc
    assert "TransPort 192.168.7.1:9040\n" in torrc
    sb.run(["service", "tor", "stop"], check=True)
    assert rules(sb, "nat", "PREROUTING") == []


@pytest.fixture
def lan(sandboxes, connect):
    router = sandboxes()
    client, web = sandboxes(tree=False, hostname="client"), sandboxes(tree=False, hostname="web")
    connect(client, "eth0", router, "eth0")
    connect(router, "eth1", web, "eth0")
    client.run("ip addr add 192.168.7.2/24 dev eth0 && ip route add default via 192.168.7.1", check=True)
    # no forwarding: only the proxy can carry the client's request to the web host
    router.run("ip addr add 192.168.7.1/24 dev eth0 && ip addr add 10.8.0.1/24 dev eth1 && "
               "echo 0 > /proc/sys/net/ipv4/ip_forward", check=True)
    web.run("ip addr add 10.8.0.2/24 dev eth0 && mkdir -p /tmp/www && echo served > /tmp/www/page.txt", check=True)
    router.nvram_set(lan_ipaddr="192.168.7.1", lan_netmask="255.255.255.0", lan_ifname="eth0", wan_proto="static",
                     wan_ifname="eth1", wan_ipaddr="10.8.0.1", http_lanport="80", privoxy_enable="1",
                     privoxy_transp_enable="1", privoxy_maxclient="32", privoxy_transp_exclude="192.168.7.9")
    return client, router, web


def test_web_traffic_of_the_lan_goes_through_privoxy(lan):
    client, router, web = lan
    server = web.popen(["python3", "-m", "http.server", "80", "--bind", "10.8.0.2", "--directory", "/tmp/www"],
                       stderr=open("/dev/null", "w"))
    for _ in range(2):
        router.run(["service", "privoxy", "start"], check=True)
    r = router.run(["privoxy", "--config-test", "/tmp/privoxy.conf"])
    assert r.status == 0, r.stdout + r.stderr
    nat = rules(router, "nat", "PREROUTING")
    assert nat == ["-A PREROUTING -s 192.168.7.9/32 -p tcp -m tcp --dport 80 -j ACCEPT",
                   "-A PREROUTING -s 192.168.7.0/24 -d 192.168.7.1/32 -p tcp -m tcp --dport 80 -j ACCEPT",
                   "-A PREROUTING ! -d 10.8.0.1/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.168.7.1:8118"]
    assert wait_until(lambda: router.run("ss -ltn | grep -q 192.168.7.1:8118").status == 0)
    got = client.run(["curl", "-s", "-m", "10", "-D", "-", "http://10.8.0.2/page.txt"])
    assert got.stdout.endswith("served\n"), got
    router.run(["service", "privoxy", "stop"], check=True)
    assert rules(router, "nat", "PREROUTING") == []
    server.kill()
