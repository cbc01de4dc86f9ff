"""The hotspot gateway and the captive portals: their files and command lines to the letter (the
daemons are not packaged for Debian and are recorded), the gateway's interface scripts run for real
against iptables, and the secrets kept private."""

import pytest

DAEMONS = ["chilli", "wifidog", "nodogsplash", "wget"]
FREE = {"chilli_enable": "1", "chilli_interface": "wlan0", "chilli_radius": "10.0.0.5", "chilli_backup": "10.0.0.6",
        "chilli_pass": "radsecret", "chilli_url": "https://portal.example/login", "chilli_net": "192.168.182.0/24",
        "chilli_uamsecret": "uamsecret", "chilli_uamallowed": "portal.example", "chilli_uamdomain": ".a.example .b.example",
        "chilli_radiusnasid": "nas1", "chilli_additional": "lease 3600\r\nswapoctets\r\n", "fon_userlist": "ann=pw1 bo=pw2",
        "wan_proto": "static", "wan_ifname": "eth1", "wan_ipaddr": "10.8.0.1", "wan_get_dns": "9.9.9.9 1.1.1.1 8.8.8.8"}


def stat_mode(sb, path):
    return sb.run(["stat", "-c", "%a", path]).stdout.strip()


def test_free_mode_files_and_command(sandboxes):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(FREE)
    sb.run(["service", "chilli", "start"], check=True)
    assert sb.read("/tmp/chilli/chilli.conf") == (
        "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\nradiusserver1 10.0.0.5\nradiusserver2 10.0.0.6\n"
        "radiussecret radsecret\ndhcpif wlan0\nuamserver https://portal.example/login\n"
        "localusers /tmp/chilli/fonusers.local\ndns1 9.9.9.9\ndns2 1.1.1.1\nuamsecret uamsecret\n"
        "uamallowed portal.example\nuamdomain .a.example\nuamdomain .b.example\nnet 192.168.182.0/24\n"
        "radiusnasid nas1\nlease 3600\nswapoctets\n")
    assert sb.nvram_get("chilli_additional") == "lease 3600\nswapoctets\n"
    assert sb.read("/tmp/chilli/fonusers.local") == "ann:pw1\nbo:pw2\n"
    assert sb.read("/tmp/chilli/ip-up.sh") == (
        "#!/bin/sh\n"
        "iptables -D INPUT -i $DEV -j ACCEPT\niptables -D FORWARD -i $DEV -j ACCEPT\niptables -D FORWARD -o $DEV -j ACCEPT\n"
        "iptables -I INPUT -i $DEV -j ACCEPT\niptables -I FORWARD -i $DEV -j ACCEPT\niptables -I FORWARD -o $DEV -j ACCEPT\n"
        "iptables -t filter -D INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
        "iptables -t filter -I INPUT -i wlan0 ! -s $NET/$MASK -j DROP\n"
        "iptables -t nat -D POSTROUTING -o eth1 -s $NET/$MASK -j SNAT --to-source=10.8.0.1\n"
        "iptables -t nat -I POSTROUTING -o eth1 -s $NET/$MASK -j SNAT --to-source=10.8.0.1\n"
        "echo 1 > /proc/sys/net/ipv4/conf/wlan0/rp_filter\n")
    for f, mode in (("chilli.conf", "600"), ("fonusers.local", "600"), ("ip-up.sh", "700"), ("ip-down.sh", "700"),
                    ("", "700")):
        assert stat_mode(sb, f"/tmp/chilli/{f}") == mode, f
    assert sb.records("chilli") == [["chilli", "--statedir=/var/run/chilli1", "--pidfile=/var/run/chilli1/chilli.pid",
                             "-c", "/tmp/chilli/chilli.conf"]]

    # the scripts, run as the daemon runs them, add their rules once and take them all away again
    sb.run("ip link add wlan0 type veth peer name wlan0p", check=True)
    env = {"DEV": "tun0", "NET": "192.168.182.0", "MASK": "255.255.255.0"}
    for _ in range(2):
        sb.run(["/tmp/chilli/ip-up.sh"], env=env, check=True)
    saved = sb.run(["iptables-save"]).stdout
    assert saved.count("-A FORWARD -i tun0 -j ACCEPT") == 1 and saved.count("-j SNAT --to-source 10.8.0.1") == 1
    assert "-A INPUT ! -s 192.168.182.0/24 -i wlan0 -j DROP" in saved
    sb.run(["/tmp/chilli/ip-down.sh"], env=env, check=True)
    assert "-A " not in sb.run(["iptables-save"]).stdout


@pytest.mark.parametrize("keys,script,conf", [
    ({"log_enable": "1", "log_level": "2"}, ["-j logaccept", "-j logdrop"], []),
    ({"chilli_interface": "br0"}, ["echo 1 > /proc/sys/net/ipv4/conf/br0/rp_filter"], []),
    ({"chilli_macauth": "1"}, [], ["macauth\nmacpasswd password\n"]),
    ({"chilli_dns1": "10.0.0.53", "sv_localdns": "10.0.0.54"}, [], ["dns1 10.0.0.53\ndns2 10.0.0.54\n"]),
    ({"chilli_interface": "wlan0;reboot"}, [], []),
])
def test_free_mode_variants(sandboxes, keys, script, conf):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set({**FREE, **keys})
    sb.run(["service", "chilli", "start"], check=True)
    up, text = sb.read("/tmp/chilli/ip-up.sh"), sb.read("/tmp/chilli/chilli.conf")
    for piece in script:
        assert piece in up
    for piece in conf:
        assert piece in text
    if keys.get("chilli_interface") == "br0":
        assert "INPUT -i br0" not in up
    if ";" in keys.get("chilli_interface", ""):
        assert "reboot" not in up and "dhcpif" not in text
    assert "uamanydns" not in text, "relaxed DNS only when switched on"


def test_switched_off_when_the_hosted_mode_that_enabled_it_is_off(sandboxes):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(chilli_enable="1", chilli_def_enable="0", hotss_enable="0")
    sb.run(["service", "chilli", "start"], check=True)
    assert sb.nvram_get("chilli_enable") == "0" and sb.records("chilli") == []


def test_hosted_mode_key_is_random_and_registration_uses_no_shell(sandboxes):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(hotss_enable="1", hotss_interface="wlan0", hotss_operatorid="op1", hotss_locationid="loc2",
                 wl0_hwaddr="00:11:22:33:44:55", wan_proto="disabled", sv_localdns="10.0.0.1")
    sb.run(["service", "chilli", "start"], check=True)
    key = sb.nvram_get("hotss_remotekey")
    assert len(key) == 12 and key.isdigit()
    assert sb.nvram_get("chilli_enable") == "1" and sb.nvram_get("chilli_def_enable") == "0"
    assert sb.nvram_get("wl0_ssid") == "HotSS-op1_loc2"
    conf = sb.read("/tmp/chilli/hotss.conf")
    assert conf.startswith("ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n"
                           "radiusserver1 radius1.hotss.invalid\nradiusserver2 radius2.hotss.invalid\n"
                           "radiussecret qelmar487\ndhcpif wlan0\n"
                           "uamserver https://portal.hotss.invalid/customer/hotspotlogin.php\ndns1 10.0.0.1\n"
                           "uamsecret qelmar487\nuamanydns\nradiusnasid op1_loc2\n"
                           "uamhomepage https://portal.hotss.invalid/customer/index.php?operator=op1&location=loc2\n"
                           "coaport 3799\ncoanoipcheck\ndomain hotss.invalid\n"
                           "uamallowed pay.hotss.invalid,portal.hotss.invalid\n")
    assert conf.endswith("interval 300\n") and stat_mode(sb, "/tmp/chilli/hotss.conf") == "600"
    assert "-j MASQUERADE" in sb.read("/tmp/chilli/ip-up.sh")
    runs = sb.records()
    assert ["wget", "-q", "-O", "/dev/null", "https://portal.hotss.invalid/up.php?mac=00-11-22-33-44-55&operator=op1"
            f"&location=loc2&remotekey={key}"] in runs
    assert runs[-1][-1] == "/tmp/chilli/hotss.conf"
    assert key not in "\n".join(sb.syslog()), "the key is never logged"


def test_wifidog_file_and_rule_once(sandboxes):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(wd_enable="1", router_name="gw", wan_proto="static", wan_ifname="eth1", wd_iface="br0",
                 wd_gwport="2060", wd_httpdcon="10", wd_httpdname="WiFiDog", wd_interval="60", wd_timeout="5",
                 wd_maclist="00:11:22:33:44:55", wd_hostname="10.0.0.7", wd_sslavailable="1", wd_sslport="443",
                 wd_httpport="80", wd_auth="1", wd_username="u", wd_password="p", wd_path="/")
    for _ in range(2):
        sb.run(["service", "wifidog", "start"], check=True)
    assert sb.read("/tmp/wifidog/wifidog.conf") == (
        "GatewayID gw\nExternalInterface eth1\nGatewayInterface br0\nGatewayPort 2060\nHTTPDMaxConn 10\n"
        "HTTPDName WiFiDog\nCheckInterval 60\nClientTimeout 5\nTrustedMACList 00:11:22:33:44:55\n"
        "AuthServer {\nHostname 10.0.0.7\nSSLAvailable yes\nSSLPort 443\nHTTPPort 80\nHTTPDUserName u\n"
        "HTTPDPassword p\nPath /\n}\n"
        "FirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
        "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
        "FirewallRuleSet unknown-users {\nFirewallRule allow udp port 53\nFirewallRule allow tcp port 53\n"
        "FirewallRule allow udp port 67\nFirewallRule allow tcp port 67\n}\n"
        "FirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n")
    assert stat_mode(sb, "/tmp/wifidog/wifidog.conf") == "600"
    assert sb.records("wifidog") == [["wifidog", "-c", "/tmp/wifidog/wifidog.conf"]] * 2
    assert sb.run(["iptables", "-S", "FORWARD"]).stdout.count("-d 10.0.0.7/32 -i br0 -j ACCEPT") == 1
    sb.nvram_set(wd_config="FirewallRuleSet known-users {\n}\n")
    sb.run(["service", "wifidog", "start"], check=True)
    assert sb.read("/tmp/wifidog/wifidog.conf").endswith("Path /\n}\nFirewallRuleSet known-users {\n}\n")


def test_splashd_defaults_and_excluded_ports(sandboxes):
    sb = sandboxes(record=DAEMONS)
    sb.nvram_set(ND_enable="1", lan_ifname="br0", ND_ExcludePorts="8080 25")
    sb.run(["service", "splashd", "start"], check=True)
    assert sb.read("/tmp/nodogsplash.conf") == (
        "#\nGatewayInterface\tbr0\nFirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
        "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
        "\tFirewallRule allow tcp port 8080\n\tFirewallRule allow udp port 8080\n"
        "\tFirewallRule allow tcp port 25\n\tFirewallRule allow udp port 25\n}\n"
        "FirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
        "\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
        "\tFirewallRule allow tcp port 443\n}\n"
        "GatewayName\t\nWebRoot\t\nStatusPage\tstatus.html\nSplashPage\tsplash.html\nGatewayPort\t2050\n"
        "MaxClients\t250\nPreAuthIdleTimeout\t30\nAuthIdleTimeout\t120\nCheckInterval\t600\nTrafficControl yes\n"
        "DownloadLimit\t0\nUploadLimit\t0\n")
    assert sb.records("nodogsplash") == [["nodogsplash", "-c", "/tmp/nodogsplash.conf"]]
