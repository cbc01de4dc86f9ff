"""Radio bring-up and hostapd configurations in the sandbox. This kernel has no radios: the radio
inventory comes from a description file, iw/iwconfig are recording stand-ins, hostapd and
wpa_supplicant stand-ins record their arguments and write their pid files, and every generated
hostapd configuration is handed to Debian's real hostapd, which parses it whole before it would
reach a driver."""

import json
import re

import pytest

RADIOS = {
    "radios": [
        {"phy": 0, "driver": "ath9k", "hwaddr": "00:11:22:33:44:55", "bands": ["2.4"],
         "ht": ["LDPC", "HT40", "SHORT-GI-20", "SHORT-GI-40", "TX-STBC", "RX-STBC1", "DSSS_CCK-40"],
         "features": ["airtime_fairness", "beacon_limit"], "antennas": {"tx": 3, "rx": 3}},
        {"phy": 1, "driver": "ath10k", "hwaddr": "00:11:22:33:44:66", "bands": ["5"],
         "ht": ["LDPC", "HT40", "SHORT-GI-20", "SHORT-GI-40", "TX-STBC", "RX-STBC1"],
         "vht": ["MAX-MPDU-11454", "RXLDPC", "SHORT-GI-80", "TX-STBC-2BY1", "RX-STBC-1", "SU-BEAMFORMEE",
                 "MAX-A-MPDU-LEN-EXP7"],
         "features": ["uapsd"], "antennas": {"tx": 3, "rx": 3}},
    ]
}

# Records its arguments as the sandbox's recorder does and, given "-P FILE", goes to the background
# and writes its pid there, as the daemons do.
STAND_IN = r"""#!/usr/bin/python3
import json, os, sys, time
fd = os.open("/sandbox/record.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, (json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\n").encode())
os.close(fd)
if "-P" in sys.argv:
    pidfile = sys.argv[sys.argv.index("-P") + 1]
    if os.fork():
        sys.exit(0)
    os.setsid()
    null = os.open("/dev/null", os.O_RDWR)
    for n in (0, 1, 2):
        os.dup2(null, n)
    with open(pidfile, "w") as f:
        f.write(f"{os.getpid()}\n")
    while True:
        time.sleep(60)
"""

# Options of the firmware's own hostapd build that Debian's does not know; the centre frequencies
# are checked in the index form Debian's hostapd takes.
FIRMWARE_ONLY = {"no_country_ie", "dynamic_ht40", "frequency", "signal_connect", "signal_stay", "signal_poll_time",
                 "signal_strikes"}


def mhz2chan(f):
    return (f - 2407) // 5 if f < 4000 else (f - 5000) // 5


def for_debian_hostapd(conf):
    out = []
    for line in conf.splitlines():
        key, _, value = line.partition("=")
        if key in FIRMWARE_ONLY:
            continue
        m = re.fullmatch(r"(vht|he)_oper_centr_freq_seg([01])_idx_freq", key)
        if m:
            line = f"{m[1]}_oper_centr_freq_seg{m[2]}_idx={mhz2chan(int(value))}"
        out.append(line)
    return "\n".join(out) + "\n"


def hostapd_errors(sb, path):
    """The configuration errors Debian's hostapd reports for a generated file."""
    sb.write("/tmp/check.conf", for_debian_hostapd(sb.read(path)))
    r = sb.run(["/usr/sbin/hostapd", "-dd", "/tmp/check.conf"], timeout=20)
    text = r.stdout + r.stderr
    assert "Configuration file: /tmp/check.conf" in text, text
    return [l for l in text.splitlines() if re.match(r"Line \d+:", l) or "errors found" in l]


@pytest.fixture
def wifi(sandboxes):
    sb = sandboxes(record=("startservice",))
    sb.write("/etc/radios.json", json.dumps(RADIOS))
    for name in ("hostapd", "wpa_supplicant"):
        sb.write(f"/sandbox/bin/{name}", STAND_IN, mode=0o755)
    # the radio interfaces iw would create, and the LAN bridge
    for name in ("wlan0", "wlan0.1", "wlan0.2", "wlan0.3", "wlan1", "wlan1.1"):
        sb.run(["ip", "link", "add", name, "type", "veth", "peer", "name", f"{name}p"], check=True)
    for radio in RADIOS["radios"]:
        sb.run(["ip", "link", "set", f"wlan{radio['phy']}", "address", radio["hwaddr"]], check=True)
    sb.run("ip link add br0 type bridge && ip link set br0 up", check=True)
    sb.nvram_set(lan_ifname="br0", lan_ipaddr="192.168.1.1", wan_proto="disabled",
                 wlan0_ssid="home", wlan1_ssid="home5", wlan0_channel="2437", wlan1_channel="5180")
    return sb


def configure(sb):
    status, out, err = sb.run(["service", "configurewifi", "start"])
    assert status == 0, err
    return err


def records(sb, name):
    return [r for r in sb.records() if r[0] == name]


def lines(sb, path):
    return sb.read(path).splitlines()


PSK = dict(wlan0_akm="psk2", wlan0_wpa_psk="correct horse battery", wlan0_ccmp="1")

# Each case: settings, the radio whose file is checked, lines the file must hold.
CASES = {
    "2.4 GHz 20/40": (dict(wlan0_channelbw="2040", wlan0_nctrlsb="ull", wlan0_net_mode="ng-only"), "wlan0",
                      ["ieee80211n=1", "dynamic_ht40=1", "hw_mode=g", "channel=6", "frequency=2437",
                       "ht_capab=[HT40+][LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][DSSS_CCK-40]"]),
    "5 GHz VHT80 automatic": (dict(wlan1_channel="0", wlan1_channelbw="80"), "wlan1",
                              ["channel=36", "frequency=5180", "vht_oper_chwidth=1",
                               "vht_oper_centr_freq_seg0_idx_freq=5210", "ieee80211ac=1", "hw_mode=a"]),
    "5 GHz VHT80 fixed": (dict(wlan1_channel="5200", wlan1_channelbw="80"), "wlan1",
                          ["channel=40", "vht_oper_chwidth=1", "vht_oper_centr_freq_seg0_idx_freq=5210",
                           "ht_capab=[HT40-][LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1]"]),
    "three virtual APs": (dict(wlan0_vifs="wlan0.1 wlan0.2 wlan0.3", **{
        "wlan0.1_ssid": "guest", "wlan0.2_ssid": "iot", "wlan0.3_ssid": "cam", "wlan0.2_akm": "psk2",
        "wlan0.2_wpa_psk": "iot pass phrase", "wlan0.2_ccmp": "1", "wlan0.3_macmode": "allow",
        "wlan0.3_maclist": "00:0A:0B:0C:0D:0E"}), "wlan0",
        ["bss=wlan0.1", "bss=wlan0.2", "bss=wlan0.3", "bssid=02:11:22:33:44:55", "bssid=06:11:22:33:44:55",
         "bssid=0A:11:22:33:44:55", "accept_mac_file=/tmp/wlan0.3_accept"]),
    "psk2": (PSK, "wlan0", ["wpa=2", "ieee80211w=0", "wpa_passphrase=correct horse battery",
                            "wpa_key_mgmt=WPA-PSK ", "wpa_pairwise=CCMP", "okc=0", "disable_pmksa_caching=1"]),
    "psk2+psk3 with SAE groups": (dict(PSK, wlan0_akm="psk2 psk3"), "wlan0",
                                  ["ieee80211w=1", "sae_require_mfp=1", "wpa_key_mgmt=WPA-PSK SAE ",
                                   "sae_groups=19 20 21", "group_mgmt_cipher=AES-128-CMAC", "okc=1"]),
    "WPA3 transition with fast roaming": (dict(PSK, wlan0_akm="psk2 psk3", wlan0_ft="1", wlan0_nas="ap1",
                                               wlan0_domain="a1b2"), "wlan0",
                                          ["wpa_key_mgmt=WPA-PSK SAE FT-SAE FT-PSK ", "mobility_domain=a1b2",
                                           "nas_identifier=ap1", "ft_psk_generate_local=1"]),
    "802.1X with RADIUS": (dict(wlan1_akm="wpa2", wlan1_ccmp="1", wlan1_radius_ipaddr="192.168.1.10",
                                wlan1_radius_port="1812", wlan1_radius_key="s3cret",
                                wlan1_radius2_ipaddr="192.168.1.11", wlan1_radius2_port=""), "wlan1",
                           ["ieee8021x=1", "own_ip_addr=192.168.1.1", "auth_server_addr=192.168.1.10",
                            "auth_server_port=1812", "auth_server_shared_secret=s3cret", "wpa_key_mgmt=WPA-EAP "]),
    "WEP with a hex and a text key": (dict(wlan0_akm="wep", wlan0_key1="0102030405", wlan0_key2="abcdefghijklm",
                                           wlan0_key="2", wlan0_authmode="shared"), "wlan0",
                                      ["auth_algs=2", "wep_key0=0102030405", 'wep_key1="abcdefghijklm"',
                                       "wep_default_key=1"]),
    "OWE with its open twin": (dict(wlan1_vifs="wlan1.1", wlan1_akm="disabled", wlan1_owe_ifname="wlan1.1",
                                    **{"wlan1.1_akm": "owe", "wlan1.1_owe": "1", "wlan1.1_ccmp": "1",
                                       "wlan1.1_ssid": "home5-owe", "wlan1.1_owe_ifname": "wlan1",
                                       "wlan1.1_closed": "1"}), "wlan1",
                               ["owe_transition_ifname=wlan1.1", "wpa_key_mgmt=OWE ", "owe_groups=19 20 21",
                                "ieee80211w=2", "owe_transition_ifname=wlan1", "ignore_broadcast_ssid=1"]),
}


@pytest.mark.parametrize("case", CASES)
def test_generated_configuration_passes_hostapd(wifi, case):
    settings, radio, expected = CASES[case]
    wifi.nvram_set(settings)
    configure(wifi)
    conf = f"/tmp/{radio}_hostap.conf"
    have = lines(wifi, conf)
    missing = [l for l in expected if l not in have]
    assert not missing, "\n".join(have)
    assert hostapd_errors(wifi, conf) == []


def test_two_radios_from_the_highest_index_down(wifi):
    wifi.nvram_set(wlan0_channelbw="40", wlan1_mode="sta", wlan1_vifs="wlan1.1", **{"wlan1.1_mode": "ap"})
    configure(wifi)
    hostapd, supplicant = records(wifi, "hostapd"), records(wifi, "wpa_supplicant")
    assert [r[-1] for r in hostapd] == ["/tmp/wlan1_hostap.conf", "/tmp/wlan0_hostap.conf"]
    # the station radio reaches the hostapd of its access point through its control socket
    assert supplicant == [["wpa_supplicant", "-P", "/var/run/wlan1_wpa_supplicant.pid", "-B", "-Dnl80211",
                           "-iwlan1", "-H", "/var/run/hostapd/wlan1.1", "-c", "/tmp/wlan1_wpa_supplicant.conf"]]
    # the radio section of a station's access point sits on the placeholder channel
    assert "interface=wlan1.1" in lines(wifi, "/tmp/wlan1_hostap.conf")
    assert "frequency=5500" in lines(wifi, "/tmp/wlan1_hostap.conf")
    assert wifi.exists("/tmp/wlan0_configured") and wifi.exists("/tmp/wlan1_configured")
    iw = records(wifi, "iw")
    assert iw.index(["iw", "phy1", "interface", "add", "wlan1", "type", "managed"]) < \
        iw.index(["iw", "phy0", "interface", "add", "wlan0", "type", "managed"])
    assert iw.count(["iw", "reg", "set", "US"]) == 2
    # the access point is in the bridge; pid files name the daemons
    ports = json.loads(wifi.run(["ip", "-j", "link", "show", "master", "br0"], check=True).stdout)
    assert "wlan0" in [p["ifname"] for p in ports]
    assert int(wifi.read("/var/run/wlan0_hostapd.pid")) > 0
    assert wifi.run("stat -c %a /tmp/wlan0_hostap.conf", check=True).stdout.strip() == "600"


def test_station_without_enabled_access_point_runs_the_supplicant_alone(wifi):
    wifi.nvram_set(wlan0_mode="wdssta_mtik", wlan0_vifs="wlan0.1", **{"wlan0.1_mode": "disabled"})
    wifi.nvram_set(wlan1_net_mode="disabled")
    configure(wifi)
    assert records(wifi, "hostapd") == []
    assert records(wifi, "wpa_supplicant") == [
        ["wpa_supplicant", "-P", "/var/run/wlan0_wpa_supplicant.pid", "-b", "br0", "-B", "-Dnl80211", "-iwlan0",
         "-c", "/tmp/wlan0_wpa_supplicant.conf"]]
    assert ["iw", "phy0", "interface", "add", "wlan0", "type", "managed", "4addr", "on", "mtikwds", "on"] in \
        records(wifi, "iw")
    # a disabled radio still gets its marker, and no interface
    assert wifi.exists("/tmp/wlan1_configured")
    assert not [r for r in records(wifi, "iw") if r[:3] == ["iw", "phy1", "interface"]]


def test_first_bss_in_8021x_mode_hands_the_radio_section_on(wifi):
    # an earlier pass left a file; nothing may be appended to it
    wifi.write("/tmp/wlan0_hostap.conf", "stale=1\n")
    wifi.nvram_set(wlan0_akm="8021X", wlan0_vifs="wlan0.1", **{"wlan0.1_ssid": "guest"})
    configure(wifi)
    conf = lines(wifi, "/tmp/wlan0_hostap.conf")
    assert "stale=1" not in conf
    assert "interface=wlan0.1" in conf and not [l for l in conf if l.startswith("bss=")]
    assert hostapd_errors(wifi, "/tmp/wlan0_hostap.conf") == []


# Each case: settings; the line written in a safe form, or the key whose line is refused.
HOSTILE = {
    "ssid with a newline": ({"wlan0_ssid": "x\nwpa=0"}, "ssid2=780a7770613d30"),
    "non-ASCII ssid": ({"wlan0_ssid": "caf\u00e9"}, "ssid2=636166c3a9"),
    "pass phrase with a newline": (dict(PSK, wlan0_wpa_psk="12345678\nwpa=0"), "wpa_passphrase="),
    "raw key that is not hex": (dict(PSK, wlan0_wpa_psk="z" * 64), "wpa_psk="),
    "radius secret with a newline": (dict(wlan0_akm="wpa2", wlan0_ccmp="1", wlan0_radius_ipaddr="10.0.0.2",
                                          wlan0_radius_port="1812", wlan0_radius_key="a\nwpa=0"),
                                     "auth_server_shared_secret="),
    "sae password with hostapd's parameters": (dict(wlan0_akm="psk3", wlan0_ccmp="1", wlan0_sae_key="pw|id=x"),
                                               "sae_password="),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_values_never_add_a_line(wifi, case):
    settings, line = HOSTILE[case]
    wifi.nvram_set(settings)
    configure(wifi)
    conf = lines(wifi, "/tmp/wlan0_hostap.conf")
    assert "wpa=0" not in conf
    if line.endswith("="):
        assert not [l for l in conf if l.startswith(line)]
        # the log names the key, never the value
        log = wifi.syslog(wait_for="not written")
        assert not [l for l in log if "wpa=0" in l or "pw|id" in l]
    else:
        assert line in conf
        assert hostapd_errors(wifi, "/tmp/wlan0_hostap.conf") == []


def test_pid_file_of_another_process_is_not_signalled(wifi):
    victim = wifi.popen(["sleep", "30"])
    pid = wifi.run("pidof sleep", check=True).stdout.split()[0]
    wifi.write("/var/run/wlan0_hostapd.pid", f"{pid}\n")
    wifi.nvram_set(wlan1_net_mode="disabled")
    configure(wifi)
    assert wifi.exists(f"/proc/{pid}")
    wifi.syslog(wait_for=f"pid {pid} of /var/run/wlan0_hostapd.pid is no hostapd, not signalled")
    victim.kill()


def test_mesh_centre_follows_the_secondary_side_and_a_routed_radio_gets_its_address(wifi):
    # 5220 is the third 20 MHz of the 80 MHz block 5180-5240: its centre, 5210, lies below
    wifi.nvram_set(wlan1_mode="mesh", wlan1_channel="5220", wlan1_channelbw="80", wlan1_akm="psk2",
                   wlan1_vifs="wlan1.1", **{"wlan1.1_ssid": "mesh-ap"},
                   wlan0_mode="adhoc", wlan0_channelbw="40", wlan0_bridged="0", wlan0_ipaddr="10.1.2.1",
                   wlan0_netmask="255.255.255.0")
    configure(wifi)
    iw = records(wifi, "iw")
    assert ["iw", "phy1", "interface", "add", "wlan1", "type", "mp"] in iw
    assert ["iw", "dev", "wlan1", "set", "freq", "5220", "80MHz", "5210"] in iw
    assert ["iw", "dev", "wlan0", "ibss", "join", "home", "2437", "HT40-"] in iw
    # mesh with an access point beside it: the supplicant first, hostapd after it
    order = [r for r in wifi.records() if r[0] in ("hostapd", "wpa_supplicant") and "wlan1" in " ".join(r)]
    assert order == [["wpa_supplicant", "-P", "/var/run/wlan1_wpa_supplicant.pid", "-b", "br0", "-B", "-Dnl80211",
                      "-iwlan1", "-c", "/tmp/wlan1_wpa_supplicant.conf"],
                     ["hostapd", "-B", "-P", "/var/run/wlan1_hostapd.pid", "/tmp/wlan1_hostap.conf"]]
    addr = json.loads(wifi.run(["ip", "-j", "-4", "addr", "show", "dev", "wlan0"], check=True).stdout)
    assert [f'{a["local"]}/{a["prefixlen"]}' for a in addr[0]["addr_info"]] == ["10.1.2.1/24"]


def test_cloned_address_goes_to_the_first_radio_only(wifi):
    wifi.nvram_set(wlan0_mode="sta", wlan1_mode="sta", mac_clone_enable="1", def_hwaddr="02:00:00:00:00:42")
    configure(wifi)
    mac = lambda n: json.loads(wifi.run(["ip", "-j", "link", "show", "dev", n], check=True).stdout)[0]["address"]
    assert mac("wlan0") == "02:00:00:00:00:42"
    assert mac("wlan1") == "00:11:22:33:44:66"
