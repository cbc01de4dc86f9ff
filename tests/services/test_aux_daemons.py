"""Load balancing, band steering, the VNC repeater and the SoftEther components: the command lines
they run (the tools are recorded: this kernel has no IP_VS, Debian has no steering daemon, repeater
or SoftEther command tool here), the steering configuration read as JSON, and the repeater's rules
on the real iptables."""

import json
import os

import pytest

TOOLS = ["ipvsadm", "ubus", "usteerd", "repeater", "/usr/bin/vpncmd"]
FASTSLEEP = os.path.join(os.environ.get("SM_BUILD", ""), "sandbox", "libfastsleep.so")
RADIOS = {"radios": [{"phy": 0, "driver": "ath9k", "hwaddr": "00:11:22:33:44:55", "bands": ["2.4"]},
                     {"phy": 1, "driver": "ath10k", "hwaddr": "00:11:22:33:44:66", "bands": ["5"]}]}
BASE = {"wan_proto": "static", "wan_ifname": "eth1", "wan_ipaddr": "10.8.0.1", "lan_ipaddr": "192.168.1.1",
        "lan_ifname": "br0"}


@pytest.mark.parametrize("ipvs,targets,runs", [
    ("web>WAN>80>rr>tcp", "web>192.168.1.10>8080>3>1 none>192.168.1.11>80>>0",
     [["ipvsadm", "-A", "-t", "10.8.0.1:80", "-s", "rr"],
      ["ipvsadm", "-a", "-t", "10.8.0.1:80", "-r", "192.168.1.10:8080", "-m", "-w", "3"],
      ["ipvsadm", "--start-daemon", "master", "--mcast-interface", "br0"]]),
    ("all>lan>0>wlc>tcp", "all>192.168.1.10>0>>2",
     [["ipvsadm", "-A", "-t", "192.168.1.1:0", "-s", "wlc", "-p"],
      ["ipvsadm", "-a", "-t", "192.168.1.1:0", "-r", "192.168.1.10:0", "-g"],
      ["ipvsadm", "--start-daemon", "master", "--mcast-interface", "br0"]]),
    ("dns>10.0.0.1>53>rr>udp", "dns>192.168.1.53>53>>1",
     [["ipvsadm", "-A", "-u", "10.0.0.1:53", "-s", "rr"],
      ["ipvsadm", "-a", "-u", "10.0.0.1:53", "-r", "192.168.1.53:53", "-m"],
      ["ipvsadm", "--start-daemon", "master", "--mcast-interface", "br0"]]),
    ("x>lan>80>rr>sctp", "x>192.168.1.10>80>>1", []),
    ("x>lan>80>rr;reboot>tcp", "x>192.168.1.10>80>>1", []),
    ("web>lan>80>rr>tcp", "", []),
])
def test_ipvs_command_lines(sandboxes, ipvs, targets, runs):
    sb = sandboxes(record=TOOLS)
    sb.nvram_set({**BASE, "ipvs": ipvs, "ipvstarget": targets})
    sb.run(["service", "ipvs", "start"], check=True)
    assert sb.records("ipvsadm") == runs
    rules = sb.run(["iptables", "-S", "INPUT"]).stdout
    assert ("-d 10.8.0.1/32 -p tcp -m tcp --dport 80 -j ACCEPT" in rules) == ipvs.startswith("web>WAN")


@pytest.fixture
def radios(sandboxes):
    sb = sandboxes(record=TOOLS)
    sb.write("/etc/radios.json", json.dumps(RADIOS))
    return sb


def test_usteer_config_reaches_the_daemon_as_json(radios):
    sb = radios
    sb.nvram_set(wlan0_usteer="1", wlan0_ssid='Caf\u00e9 "Net"', wlan0_vifs="wlan0.1", wlan0_1_mode="ap",
                 **{"wlan0.1_usteer": "1", "wlan0.1_ssid": "guest", "wlan0.1_mode": "ap"},
                 wlan1_usteer="1", wlan1_ssid='Caf\u00e9 "Net"', usteer_min_snr="20", usteer_debug="1")
    sb.run(["service", "usteer", "start"], check=True)
    runs = sb.records()
    assert ["ubus", "-t", "10", "wait_for", "hostapd.wlan0"] in runs and ["ubus", "-t", "10", "wait_for",
                                                                        "hostapd.wlan1"] in runs
    assert ["usteerd", "-i", "br0", "-s", "-v", "1"] in runs
    call = [r for r in runs if r[:4] == ["ubus", "call", "usteer", "set_config"]]
    config = json.loads(call[0][4])
    assert config["ssid_list"] == ['Caf\u00e9 "Net"', "guest"]
    assert config["min_snr"] == 20 and config["ipv6"] is False and config["syslog"] is True
    assert json.loads(sb.read("/tmp/usteer.json")) == config


def test_usteer_defaults_and_nobody_taking_part(radios):
    sb = radios
    sb.run(["service", "usteer", "start"], check=True)
    assert sb.records() == [], "no interface takes part: nothing started"
    sb.nvram_set(wlan0_usteer="1", wlan0_ssid="a")
    sb.run(["service", "usteer", "start"], check=True)
    config = json.loads([r for r in sb.records("ubus") if r[1] == "call"][0][4])
    assert list(config)[:4] == ["syslog", "debug_level", "ipv6", "local_mode"]
    assert (config["sta_block_timeout"], config["roam_trigger_interval"], config["budget_5ghz"]) == (30000, 180000, 5)
    assert config["interfaces"] == ["br0"] and config["prefer_5ghz"] is False


def test_vncrepeater_rules_once_and_none_when_off(sandboxes):
    sb = sandboxes(record=TOOLS)
    sb.nvram_set({**BASE, "vncr_enable": "1"})
    for _ in range(2):
        sb.run(["service", "vncrepeater", "start"], check=True)
    rules = sb.run(["iptables", "-S", "INPUT"]).stdout
    assert rules.count("--dport 5900 -j ACCEPT") == 1 and rules.count("--dport 5500 -j ACCEPT") == 1
    assert sb.read("/tmp/vncrepeater.ini").startswith("[general]\nviewerport=5900\nserverport=5500\n")
    assert sb.records("repeater") == [["repeater", "/tmp/vncrepeater.ini"]] * 2
    sb.nvram_set(vncr_enable="0")
    sb.run(["service", "vncrepeater", "start"], check=True)
    assert "--dport" not in sb.run(["iptables", "-S", "INPUT"]).stdout


def test_softether_components_and_their_command_tool(sandboxes):
    sb = sandboxes(record=TOOLS)
    stub = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> /tmp/vpn-runs\n"
    sb.run("mkdir -p /usr/libexec/softethervpn", check=True)
    for name in ("vpnclient", "vpnserver", "vpnbridge"):
        sb.write(f"/usr/libexec/softethervpn/{name}", stub, mode=0o755)
    sb.run("mount -t tmpfs -o size=256k tmpfs /jffs", check=True)
    sb.nvram_set(setherclient_enable="1", setherbridge_enable="1", sether_config="declare root {}\n")
    sb.run(["service", "softether", "start"], check=True, env={"LD_PRELOAD": FASTSLEEP})
    assert sb.records("vpncmd") == [
        ["vpncmd", "localhost", "/CLIENT", "/CMD", "ConfigSet", "//tmp//vpn_client.config", "quit"],
        ["vpncmd", "localhost", "/SERVER", "/CMD", "ConfigSet", "//tmp//vpn_bridge.config", "quit"]]
    # too little room on the flash: the programs run from /var, through their links
    assert sb.read("/tmp/vpn-runs") == "vpnclient start\nvpnbridge start\n"
    assert sb.run(["readlink", "/var/softethervpn/vpnbridge"]).stdout == "/usr/libexec/softethervpn/vpnbridge\n"
    assert sb.read("/tmp/vpn_client.config") == "declare root {}\n"
    assert sb.run(["stat", "-c", "%a", "/tmp/vpn_bridge.config"]).stdout == "600\n"
