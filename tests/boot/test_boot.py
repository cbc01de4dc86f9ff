"""Boot and shutdown sequences, login files, factory reset per board, migrations and sysinit, in the
sandbox."""
import os
import re
import signal
import subprocess
import time

import pytest

DEBUG = {"SERVICE_DEBUG": "3"}

INIT_START_STEPS = [
    "start_jffs2", "start_syslog", "start_ipv6", "start_resetbutton", "start_setup_vlans", "start_bridging",
    "start_ubus", "start_lan", "start_setup_vlans", "start_ipvs", "start_bonding", "start_stabridge",
    "start_vlantagging", "start_bridgesif", "start_usteer", "start_wan_boot", "start_ttraff", "start_radio_on",
    "start_emf", "start_radio_timer", "start_chilli", "start_wifidog", "start_httpd", "stop_resetbutton",
    "start_resetbutton",
]
INIT_STOP_STEPS = [
    "stop_radio_timer", "stop_ttraff", "stop_wan", "stop_stabridge", "stop_emf", "stop_ipvs", "stop_bridging",
    "stop_bonding", "stop_bridgesif", "stop_vlantagging", "stop_usteer", "stop_ubus", "stop_lan",
    "stop_resetbutton", "stop_ipv6", "start_run_rc_shutdown",
]


def steps(sb):
    # logging is asynchronous: read until the list has stopped growing
    seen = None
    while True:
        now = [line.rsplit(" ", 1)[1] for line in sb.syslog() if "] boot step " in line]
        if now == seen:
            return now
        seen = now
        time.sleep(0.15)


def run(sb, *argv, env=None, check=True):
    return sb.run(list(argv), env=env, check=check)


def set_board(sb, name):
    sb.write("/etc/board", name + "\n")


def md5crypt(password, salt):
    return subprocess.run(["openssl", "passwd", "-1", "-salt", salt, password], capture_output=True, text=True,
                          check=True).stdout.strip()


# --- the sequences -----------------------------------------------------------------------------

def test_post_sysinit_and_init_start_in_order_from_a_factory_store(sandbox):
    run(sandbox, "service", "post_sysinit", "start", env=DEBUG)
    assert steps(sandbox) == ["start_nvram", "start_restore_defaults", "start_speedchecker_init", "start_mkfiles",
                              "start_hostname", "stop_httpd"]
    sandbox.clear_records()
    run(sandbox, "service", "init_start", "start", env=DEBUG)
    assert steps(sandbox)[6:] == INIT_START_STEPS
    assert sandbox.nvram_get("sysup") == "1"
    assert sandbox.read("/tmp/loginprompt") == "Korvex v3.0-r1 std\nRelease: 2024-01-01\nBoard: Generic x86\n"
    assert sandbox.read("/proc/sys/net/ipv4/ip_forward").strip() == "1"
    assert re.fullmatch(r"[0-9a-f-]{36}", sandbox.nvram_get("speedchecker_uuid"))


def test_init_stop_in_order_and_udhcpc_killed(sandbox):
    sandbox.nvram_set(router_name="r1")
    client = sandbox.popen(["bash", "-c", "exec -a udhcpc sleep 30"])
    try:
        for _ in range(100):
            if sandbox.run(["pidof", "udhcpc"]).status == 0:
                break
            time.sleep(0.02)
        run(sandbox, "service", "init_stop", "start", env=DEBUG)
        assert steps(sandbox) == INIT_STOP_STEPS
        assert client.wait(timeout=5) != 0
    finally:
        if client.poll() is None:
            client.kill()


@pytest.mark.parametrize("button, boot_off, step", [("1", "0", "start_radio_on"), ("1", "1", "start_radio_off"),
                                                    ("0", "1", "start_radio_on")])
def test_radio_step_of_init_start(sandbox, button, boot_off, step):
    sandbox.nvram_set(radiooff_button=button, radiooff_boot_off=boot_off)
    run(sandbox, "service", "init_start", "start", env=DEBUG)
    assert step in steps(sandbox)
    other = {"start_radio_on": "start_radio_off", "start_radio_off": "start_radio_on"}[step]
    assert other not in steps(sandbox)


def test_modules_wait_writes_the_custom_script_only_when_set(sandbox):
    run(sandbox, "service", "modules_wait", "start")
    assert not sandbox.exists("/tmp/.rc_custom")
    sandbox.nvram_set(rc_custom="#!/bin/sh\necho hi\n")
    run(sandbox, "service", "modules_wait", "start")
    assert sandbox.read("/tmp/.rc_custom") == "#!/bin/sh\necho hi\n"
    assert sandbox.run(["stat", "-c", "%a", "/tmp/.rc_custom"]).stdout.strip() == "700"


# --- login files -------------------------------------------------------------------------------

def passwd_text(field):
    return (f"root:{field}:0:0:Root User,,,:/tmp/root:/bin/sh\n"
            f"reboot:{field}:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
            "nobody:x:99:99:Nobody:/:/bin/false\n")


def test_setuserpasswd_writes_the_login_files_with_a_real_md5crypt_hash(sandbox):
    run(sandbox, "setuserpasswd", "alice", "Tr0ub4dor&3")
    stored = sandbox.nvram_get("http_passwd")
    m = re.fullmatch(r"\$1\$([./0-9A-Za-z]{8})\$[./0-9A-Za-z]{22}", stored)
    assert m, stored
    assert md5crypt("Tr0ub4dor&3", m.group(1)) == stored
    user = sandbox.nvram_get("http_username")
    assert md5crypt("alice", user.split("$")[2]) == user
    assert sandbox.read("/tmp/etc/passwd") == passwd_text(stored)
    assert sandbox.read("/tmp/etc/group") == "root:x:0:\nnobody:x:99:\n"
    modes = sandbox.run(["stat", "-c", "%n %a", "/tmp", "/tmp/root", "/tmp/root/.ssh", "/tmp/etc", "/var/spool/cron",
                         "/var/spool/cron/crontabs/root", "/var/log/messages"]).stdout.split("\n")
    assert modes[:4] == ["/tmp 1777", "/tmp/root 700", "/tmp/root/.ssh 700", "/tmp/etc 700"]
    assert modes[4] == "/var/spool/cron 700"


@pytest.mark.parametrize("value", [
    "x:0:0::/:/bin/sh\nevil::0:0::/:/bin/sh",
    "plain-password",
    "$1$abc$0123456789abcdefghij:k",
    "",
])
def test_mkfiles_locks_a_password_field_that_is_not_a_hash(sandbox, value):
    sandbox.nvram_set(http_passwd=value)
    run(sandbox, "service", "mkfiles", "start")
    assert sandbox.read("/tmp/etc/passwd") == passwd_text("!")


def test_setuserpasswd_needs_both_words(sandbox):
    sandbox.nvram_set(http_passwd="$1$abcdefgh$0123456789abcdefghijkl")
    r = run(sandbox, "setuserpasswd", "alice", check=False)
    assert (r.status, r.stderr) == (22, "usage: setuserpasswd [username] [password]\n")
    assert sandbox.nvram_get("http_passwd") == "$1$abcdefgh$0123456789abcdefghijkl"
    assert not sandbox.exists("/tmp/etc/passwd")


UNBLOCKED = "mkfiles: remote logins unblocked: starting telnetd and sshd"


@pytest.mark.parametrize("stored, unblocks", [("user", True), ("passwd", False), ("other", False)])
def test_password_change_unblocks_remote_logins_from_the_factory_user_hash(sandbox, stored, unblocks):
    run(sandbox, "service", "restore_defaults", "start")
    hashes = {"user": sandbox.nvram_get("http_username"), "passwd": sandbox.nvram_get("http_passwd"),
              "other": "$1$abcdefgh$0123456789abcdefghijkl"}
    assert all(re.fullmatch(r"\$1\$.{8}\$.{22}", h) for h in hashes.values()), hashes
    sandbox.nvram_set(http_passwd=hashes[stored])
    # setuserpasswd sets unblock, and its own mkfiles consumes it and starts the remote logins
    r = sandbox.run("setuserpasswd admin2 pw1 && nvram get unblock", check=True)
    assert r.stdout == ""
    assert sandbox.nvram_get("http_passwd") not in hashes.values()
    assert (UNBLOCKED in sandbox.syslog(wait_for=UNBLOCKED if unblocks else None)) == unblocks
    # a second change never unblocks
    run(sandbox, "setuserpasswd", "admin3", "pw2")
    assert sandbox.syslog().count(UNBLOCKED) == (1 if unblocks else 0)
    assert sandbox.nvram_get("unblock") == ""


@pytest.mark.parametrize("name, host", [("", "korvex"), ("gate-1", "gate-1")])
def test_hostname(sandbox, name, host):
    sandbox.nvram_set(router_name=name, wan_domain="example.net")
    r = sandbox.run("service hostname start && cat /proc/sys/kernel/hostname /proc/sys/kernel/domainname", check=True)
    assert r.stdout == f"{host}\nexample.net\n"


# --- factory reset per board -------------------------------------------------------------------

@pytest.mark.parametrize("board, radios, lan, wan, vlan1, vlan2", [
    ("generic-x86", 0, "eth0", "eth1", None, None),
    ("kx-ap1", 1, "vlan1 vlan2 eth1 eth2", "vlan2", "0 1 2 3 5*", "4 5u"),
    ("kx-ax2", 2, "vlan1 vlan2 eth1 eth2", "vlan2", "0 1 2 3 5 7 8*", "4 8u"),
])
def test_factory_reset(sandbox, board, radios, lan, wan, vlan1, vlan2):
    set_board(sandbox, board)
    sandbox.nvram_set(sv_restore_defaults="1", leftover="x", http_username="admin")
    run(sandbox, "service", "restore_defaults", "start")
    keys = dict(line.split("=", 1) for line in sandbox.run(["nvram", "show"]).stdout.splitlines())
    assert "leftover" not in keys
    expected = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
                "lan_proto": "dhcp", "lan_ifnames": lan, "wan_ifname": wan, "wan_proto": "dhcp", "filter": "on",
                "remote_management": "0", "dnsmasq_enable": "1", "sysup": "0", "wanup": "0", "os_version": "1",
                "http_username": "$1$kxFacUsr$uOgLi7s6r/.HVJAD95T8H/", "port0vlans": "2", "port5vlans": "1 2 16000"}
    assert {k: keys.get(k) for k in expected} == expected
    assert keys.get("vlan1ports") == vlan1 and keys.get("vlan2ports") == vlan2
    assert any(k.startswith("wl0_") for k in keys)
    assert any(k.startswith("wl1_") for k in keys) == (radios >= 2)
    assert not any(k.startswith("wl2_") for k in keys)


def test_defaults_pass_keeps_settings_and_fills_missing_keys(sandbox):
    sandbox.nvram_set(router_name="mine", lan_ipaddr="10.1.2.1", dhcp_start="100", http_username="admin",
                      wan_proto="static")
    run(sandbox, "service", "restore_defaults", "start")
    assert sandbox.nvram_get("lan_ipaddr") == "10.1.2.1"
    assert sandbox.nvram_get("wan_proto") == "static"
    assert sandbox.nvram_get("dhcp_start") == "10.1.2.100"
    assert sandbox.nvram_get("http_username") == "$1$kxFacUsr$uOgLi7s6r/.HVJAD95T8H/"
    assert sandbox.nvram_get("filter") == "on"


def test_defaults_service_rebuilds_the_store(sandbox):
    sandbox.nvram_set(router_name="mine", leftover="x")
    r = run(sandbox, "service", "defaults", "start")
    assert r.stderr == "restore nvram to defaults\n"
    assert sandbox.nvram_get("leftover") == ""
    assert sandbox.nvram_get("router_name") == "korvex"


# --- migrations --------------------------------------------------------------------------------

MIGRATIONS = [
    pytest.param({"nvram_ver": "4", "router_name": "r", "ath0_ssid": "home", "lan_ifnames": "eth0 ath0 ath1",
                  "bridgesif": "br1>ath1>0"},
                 {"nvram_ver": "10", "wlan0_ssid": "home", "ath0_ssid": "", "lan_ifnames": "eth0 wlan0 wlan1",
                  "block_multicast": "1", "bridgesif": "br1>wlan1>0>0>1>100", "wifi_display": "wlan0", "vlans": "0"},
                 True, id="version-4"),
    pytest.param({"nvram_ver": "5", "router_name": "r", "port3vlans": "1 18 19"},
                 {"nvram_ver": "10", "portvlan_count": "16", "port3vlans": ""}, True, id="version-5"),
    pytest.param({"nvram_ver": "9", "router_name": "r", "port0vlans": "1"},
                 {"nvram_ver": "10", "port0vlans": "", "vlans": "0"}, True, id="version-9"),
    pytest.param({"nvram_ver": "10", "router_name": "r", "wl_gmode": "5", "wl_wep": "restricted",
                  "openvpn_lzo": "1", "svqos_aqd": "htb", "svqos_port2bw": "full", "vdsl_state": "1",
                  "forward_port3": "msmsgs:1", "forward_port4": "web:80",
                  "svqos_macs": "aa 1 2 hostapd | bb 1 2 lan |"},
                 {"nvram_ver": "10", "wl_gmode": "1", "wl_wep": "enabled", "openvpn_lzo": "adaptive",
                  "svqos_aqd": "sfq", "svqos_port2bw": "FULL", "vdsl_state": "", "forward_port3": "",
                  "forward_port4": "web:80", "svqos_macs": "bb 1 2 lan 0 0 |", "filter_id": "1"},
                 False, id="values"),
    pytest.param({}, {"nvram_ver": ""}, False, id="empty-store"),
]


@pytest.mark.parametrize("before, after, reboots", MIGRATIONS)
def test_migrations(sandbox, before, after, reboots):
    if before:
        sandbox.nvram_set(before)
    run(sandbox, "service", "nvram", "start")
    assert {k: sandbox.nvram_get(k) for k in after} == after
    assert (["reboot"] in sandbox.records()) == reboots


def test_old_store_reaches_the_migrations_after_sysinit(sandbox):
    """The accelerator probe of sysinit leaves an old layout version for the defaults pass."""
    set_board(sandbox, "kx-ax2")
    sandbox.nvram_set(nvram_ver="4", router_name="r", ctf_fa_cap="0", boot_wait="on", wait_time="3",
                      bootflags="1", ath0_ssid="home")
    run(sandbox, "service", "sysinit", "start")
    assert sandbox.nvram_get("nvram_ver") == "4"
    run(sandbox, "service", "nvram", "start")
    assert sandbox.nvram_get("wlan0_ssid") == "home"
    assert sandbox.nvram_get("nvram_ver") == "10"


# --- sysinit -----------------------------------------------------------------------------------

def test_sysinit_on_a_switch_board(sandbox):
    set_board(sandbox, "kx-ax2")
    sandbox.nvram_set(nvram_ver="10", router_name="r", ctf_fa_cap="0", bootflags="1", boot_wait="on",
                      wait_time="3", vlan1ports="0 1 2 3 5 7 8*", vlan2ports="4 8u",
                      **{"0:macaddr": "00:11:22:33:44:24", "1:macaddr": "00:11:22:33:44:2A",
                         "2:macaddr": "00:11:22:33:44:2F"})
    run(sandbox, "service", "sysinit", "start")
    rec = sandbox.records()
    swconfig = [r for r in rec if r[0] in ("swconfig", "vconfig")]
    assert swconfig == [
        ["swconfig", "dev", "switch0", "set", "enable_vlan", "1"],
        ["swconfig", "dev", "switch0", "vlan", "1", "set", "ports", "0 1 2 3 5 7 8t"],
        ["swconfig", "dev", "switch0", "vlan", "2", "set", "ports", "4 8"],
        ["swconfig", "dev", "switch0", "set", "apply"],
        ["vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD"],
        ["vconfig", "add", "eth0", "1"],
        ["vconfig", "add", "eth0", "2"],
    ]
    assert ["rtkswitch", "1"] not in rec   # our own tool, not a stand-in
    modules = [r[1] for r in rec if r[0] == "insmod"]
    assert modules[0] == "softdog"
    assert modules[-4:] == ["compat", "mac80211", "brcmutil", "brcmfmac"]
    assert "switch-robo" not in modules and "switch-core" in modules
    assert sandbox.nvram_get("sw_wan") == "4" and sandbox.nvram_get("sw_cpuport") == "8"
    # four LAN ports wired (0 1 2 3), all below the WAN port: stored end for end
    assert [sandbox.nvram_get(f"sw_lan{i}") for i in range(1, 7)] == ["3", "2", "1", "0", "", ""]
    assert sandbox.nvram_get("1:macaddr") == "00:11:22:33:44:3A"
    assert sandbox.nvram_get("2:macaddr") == "00:11:22:33:44:4F"
    assert sandbox.nvram_get("0:korvex") == "1" and sandbox.nvram_get("devpath1") == "pcie/2/1"
    for f in ("/tmp/b1.txt", "/tmp/b2.txt", "/tmp/b3.txt"):
        assert sandbox.run(["stat", "-c", "%a", f]).stdout.strip() == "600"
    assert "0:korvex=1\n" in sandbox.read("/tmp/b1.txt")
    # the board starts at the epoch; the sandbox may not set the clock, and the log says why
    clock = [line for line in sandbox.syslog(wait_for="clock") if "clock" in line]
    assert clock == ["sysinit: clock not set to 1970-01-01 00:00:00 UTC: Operation not permitted"]


def test_sysinit_on_the_generic_board_touches_no_switch(sandbox):
    sandbox.nvram_set(router_name="r", boot_wait="off")
    run(sandbox, "service", "sysinit", "start")
    names = {r[0] for r in sandbox.records()}
    assert not names & {"swconfig", "vconfig", "reboot", "mtd"}
    assert not [line for line in sandbox.syslog() if "clock" in line]   # the PC keeps its clock
    assert sandbox.nvram_get("boot_wait") == "on" and sandbox.nvram_get("wait_time") == "3"
    assert sandbox.nvram_get("bootpartition") == "0"
    assert sandbox.nvram_get("et_txq_thresh") == "1024"


@pytest.mark.parametrize("keys, before_reboot, after", [
    # a store left by the vendor's firmware is erased
    ({"productid": "vendor-1"}, [["erase", "nvram"]], {"flash_active": "1"}),
    # the first boot of a switch board probes the packet accelerator
    ({}, [["insmod", "ctf"], ["insmod", "et"]], {"ctf_fa_cap": "0", "ctf_fa_mode": ""}),
], ids=["vendor-store", "accelerator-probe"])
def test_sysinit_reboots_and_goes_no_further(sandbox, keys, before_reboot, after):
    set_board(sandbox, "kx-ax2")
    sandbox.write("/dev/mtdblock1", "")   # the flash partitions are there: no wait for them
    sandbox.nvram_set(nvram_ver="10", router_name="r", bootflags="1", boot_wait="on", wait_time="3", **keys)
    # sysinit then waits (up to 60 s) for the reboot to end it; the test ends it as the init would
    proc = sandbox.popen(["service", "sysinit", "start"])
    try:
        deadline = time.monotonic() + 10
        while ["reboot"] not in sandbox.records():
            assert time.monotonic() < deadline, sandbox.records()
            time.sleep(0.05)
        rec = sandbox.records()
        tail = rec[rec.index(before_reboot[0]):]
        assert tail == before_reboot + [["umount", "-a", "-r"], ["reboot"]]
        assert proc.poll() is None
        assert "event: reboot" in sandbox.syslog(wait_for="event: reboot")
        assert {k: sandbox.nvram_get(k) for k in after} == after
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    assert not sandbox.records("swconfig")


def test_overclocking(sandbox):
    set_board(sandbox, "kx-ax2")   # PLL type 8
    sandbox.nvram_set(overclocking="1200", clkfreq="1000,666")
    run(sandbox, "service", "overclocking", "start")
    assert sandbox.nvram_get("clkfreq") == "1200"
    assert ["umount", "-a", "-r"] in sandbox.records()
    sandbox.clear_records()
    set_board(sandbox, "kx-ap1")   # PLL type 7: 1400 is not accepted
    sandbox.nvram_set(overclocking="1400", clkfreq="800,400")
    run(sandbox, "service", "overclocking", "start")
    assert sandbox.nvram_get("clkfreq") == "800,400"
    assert sandbox.records() == []


def test_sysctl_settings_from_the_store(sandbox):
    # a setting of a listed directory, one of a nested listed directory, and keys that name no file
    # of a listed directory: another tree, a path inside the key, a directory
    sandbox.nvram_set(**{"net.ipv4.tcp_fin_timeout": "17", "net.ipv4.conf.all.log_martians": "1",
                         "net.ipv4.conf/all/forwarding": "0", "net.ipv4.../../kernel/hostname": "x",
                         "net.ipv4.conf": "1", "kernel.hostname": "y"})
    run(sandbox, "service", "sysctl_config", "start")
    assert sandbox.read("/proc/sys/net/ipv4/tcp_fin_timeout").strip() == "17"
    assert sandbox.read("/proc/sys/net/ipv4/conf/all/log_martians").strip() == "1"
    assert sandbox.read("/proc/sys/kernel/hostname").strip() not in ("x", "y")
    run(sandbox, "service", "sysctl_cleanup", "start")
    assert sandbox.nvram_get("net.ipv4.tcp_fin_timeout") == ""
    assert sandbox.nvram_get("net.ipv4.conf.all.log_martians") == ""
    assert sandbox.nvram_get("kernel.hostname") == "y"


def test_devinit_shared_directories_are_sticky_and_pid_files_roots(sandbox):
    run(sandbox, "service", "devinit", "start")
    modes = {d: sandbox.run(["stat", "-L", "-c", "%a", d], check=True).stdout.strip()
             for d in ("/tmp/var", "/tmp/services", "/var/lock", "/var/log", "/var/run", "/var/tmp", "/tmp/nvram")}
    assert modes == {"/tmp/var": "1777", "/tmp/services": "1777", "/var/lock": "1777", "/var/log": "1777",
                     "/var/run": "755", "/var/tmp": "1777", "/tmp/nvram": "700"}
