"""The firewall service in a sandbox: the rule set loaded for real and read back."""

import time

from fwhelp import LACKING, rules_of, save, setup_router, start

FULL = {
    "forward_spec": "web:on:tcp:8080>192.168.1.10:80 dns:on:both:5353>192.168.1.11:53<10.9.0.0/16",
    "forward_port": "game:on:both:5000:5010>20 old:off:tcp:6000:6010>192.168.1.30",
    "forward_ip": "srv:on:10.0.0.5:192.168.1.5",
    "port_trigger": "irc:on:tcp:6660:6669:113:113",
    "remote_management": "1", "http_wanport": "8081", "remote_ip_any": "0", "remote_ip": "10.0.0.10 20",
    "remote_mgt_ssh": "1", "sshd_wanport": "2222", "sshd_port": "22", "sshd_enable": "1", "limit_ssh": "1",
    "log_enable": "1", "log_level": "2", "log_dropped": "1", "log_accepted": "1", "log_rejected": "1",
    "filter_invalid": "1", "block_java": "1", "filter_port": "both:135:139",
    "dmz_enable": "1", "dmz_ipaddr": "99", "block_loopback": "0", "filter_tos": "1",
    "upnp_enable": "1", "forward_port0": "9000>192.168.1.51:9000:both:on:x",
    "dnsmasq_enable": "1", "dns_redirect": "1",
}


def test_full_rule_set_loads(sandbox):
    setup_router(sandbox, **FULL)
    start(sandbox)
    text = sandbox.read("/tmp/.ipt")
    # the file holds the whole rule set; the firewall itself keeps back what this kernel lacks
    lacking = [l for l in text.splitlines() if LACKING.search(l)]
    assert "the kernel lacks TRIGGER" in "\n".join(sandbox.syslog(wait_for="the kernel lacks"))
    assert "-A FORWARD -i eth1 -o br0 -j TRIGGER --trigger-type in" in lacking
    assert "-A FORWARD -i br0 -o eth1 -p tcp -m webstr --content 1 -j logreject" in lacking
    assert any("--trigger-match 6660-6669 --trigger-relate 113-113" in l for l in lacking)
    assert "loading the rule set failed" not in "\n".join(sandbox.syslog())
    # everything else is in the kernel: as many rules as the file has, table by table
    for table in ("mangle", "nat", "filter"):
        section = text.split("*" + table + "\n", 1)[1].split("COMMIT", 1)[0]
        wanted = [l for l in section.splitlines() if l.startswith(("-A ", "-I ")) and not LACKING.search(l)]
        assert len(rules_of(save(sandbox, table))) == len(wanted), table
    nat = save(sandbox, "nat")
    assert "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.10:80" in nat
    assert "-A PREROUTING -s 10.0.0.12/30 -d 10.0.0.2/32 -p tcp -m tcp --dport 8081 -j DNAT --to-destination 192.168.1.1:80" in nat
    assert "-A POSTROUTING -s 192.168.1.0/24 -o eth1 -j SNAT --to-source 10.0.0.2" in nat
    filt = save(sandbox)
    assert ":logbrute - [0:0]" in filt
    assert "-A INPUT -j logdrop" in filt
    # the one-to-one address is on the WAN interface
    assert "10.0.0.5/32" in sandbox.run(["ip", "-4", "addr", "show", "eth1"]).stdout
    assert sandbox.read("/proc/sys/net/ipv4/ip_forward").strip() == "1"


def test_hostile_entries_skipped_rest_loads(sandbox):
    setup_router(sandbox, forward_spec="a:on:tcp:80;reboot>192.168.1.10:80 ok:on:tcp:83>192.168.1.10:83",
                 no_firewall_if="eth9 x\n-A", lan_netmask="255.255.255.0 -j ACCEPT", block_loopback="0",
                 pptp_pass="1")
    start(sandbox)
    assert "--dport 83" in save(sandbox, "nat")
    log = "\n".join(sandbox.syslog(wait_for="forward_spec port"))
    assert 'invalid forward_spec port "80;reboot"' in log
    assert 'invalid no_firewall_if "x\\x0a-A"' in log
    # without a LAN netmask the LAN rules cover the router's LAN address alone, not every address
    nat, filt = rules_of(save(sandbox, "nat")), rules_of(save(sandbox))
    assert "-A POSTROUTING -s 192.168.1.1/32 -o eth1 -j SNAT --to-source 10.0.0.2" in nat
    assert "-A POSTROUTING -s 192.168.1.1/32 -d 192.168.1.1/32 -o br0 -j MASQUERADE" in nat
    assert "-A FORWARD -s 192.168.1.1/32 -o eth1 -p tcp -m tcp --dport 1723 -j ACCEPT" in filt
    assert "-A FORWARD -s 192.168.1.1/32 -o eth1 -p gre -j ACCEPT" in filt
    assert not [r for r in nat + filt if (" SNAT " in r or "MASQUERADE" in r or "1723 -j ACCEPT" in r or
                                          "-p gre -j ACCEPT" in r) and " -s " not in r]
    assert "the LAN rules cover only 192.168.1.1/32" in "\n".join(sandbox.syslog(wait_for="lan_netmask"))


def test_leading_zeros_and_reversed_ranges_leave_the_rest_loaded(sandbox):
    # iptables reads "08" as a bad octal number and refuses a reversed port range: either one in the
    # file would fail the whole load; stored leading zeros mean decimal ports and prefix lengths
    setup_router(sandbox, forward_spec="web:on:tcp:08080>192.168.1.10:08 dns:on:udp:053>192.168.1.11:053<10.9.0.0/016",
                 forward_port="r:on:tcp:6010:6000>20 ok:on:tcp:07000:07010>21",
                 filter_port="both:6010:6000 tcp:0135:0139", port_trigger="t:on:tcp:6010:6000:113:113")
    start(sandbox)
    log = "\n".join(sandbox.syslog(wait_for="port_trigger port range"))
    assert "loading the rule set failed" not in log
    for key in ("forward_port", "filter_port", "port_trigger"):
        assert f'invalid {key} port range "6010:6000": rule skipped' in log
    assert "6010" not in sandbox.read("/tmp/.ipt")
    nat, filt = rules_of(save(sandbox, "nat")), rules_of(save(sandbox))
    for rule in ("-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.10:8",
                 "-A PREROUTING -s 10.9.0.0/16 -d 10.0.0.2/32 -p udp -m udp --dport 53 -j DNAT "
                 "--to-destination 192.168.1.11:53",
                 "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 7000:7010 -j DNAT --to-destination 192.168.1.21"):
        assert rule in nat, rule
    for rule in ("-A FORWARD -d 192.168.1.10/32 -p tcp -m tcp --dport 8 -j ACCEPT",
                 "-A FORWARD -d 192.168.1.21/32 -i eth1 -p tcp -m tcp --dport 7000:7010 -j ACCEPT",
                 "-A FORWARD -i br0 -p tcp -m tcp --dport 135:139 -j DROP"):
        assert rule in filt, rule


def test_tunables_and_rc_firewall(sandbox):
    setup_router(sandbox, rc_firewall='echo "$PATH" > /tmp/rc_path')
    sandbox.nvram_set({"net.ipv4.tcp_fin_timeout": "33"})
    start(sandbox)
    assert sandbox.read("/proc/sys/net/ipv4/tcp_fin_timeout").strip() == "33"
    assert sandbox.read("/proc/sys/net/core/somaxconn").strip() == "1024"
    # the default is stored where it was read
    assert sandbox.nvram_get("net.ipv4.tcp_syncookies") == "1"
    assert sandbox.read("/tmp/rc_path").strip() == "/sbin:/bin:/usr/sbin:/usr/bin"
    assert not sandbox.exists("/tmp/.fw_lock")


def test_stale_rc_firewall_not_run(sandbox):
    setup_router(sandbox)
    sandbox.write("/tmp/.rc_firewall", "#!/bin/sh\ntouch /tmp/planted_ran\n", mode=0o755)
    start(sandbox)
    assert not sandbox.exists("/tmp/planted_ran")


def test_failed_load_leaves_router_closed_then_stop_opens(sandbox):
    # an iptables-restore that refuses every rule set with a forward in it (the whole rule set, also
    # without the lines of optional kernel extensions), but takes the closed fallback
    setup_router(sandbox, wrapper=False, forward_spec="web:on:tcp:8080>192.168.1.10:80")
    sandbox.write("/usr/local/sbin/iptables-restore",
                  "#!/bin/sh\nrules=$(cat \"${1:--}\")\n"
                  "case \"$rules\" in *--to-destination*) exit 2 ;; esac\n"
                  "printf '%s\\n' \"$rules\" | exec /usr/sbin/iptables-restore\n", mode=0o755)
    start(sandbox)
    assert "loading the rule set failed" in "\n".join(sandbox.syslog(wait_for="loading the rule set failed"))
    rules = sandbox.run(["iptables", "-S"], check=True).stdout.splitlines()
    assert "-P INPUT DROP" in rules and "-P FORWARD DROP" in rules
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert rules_of(save(sandbox, "nat")) == []

    assert sandbox.run(["service", "firewall", "stop"]).status == 0
    rules = sandbox.run(["iptables", "-S"], check=True).stdout.splitlines()
    assert rules == ["-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-P OUTPUT ACCEPT"]


def test_stop_flushes(sandbox):
    setup_router(sandbox, **FULL)
    start(sandbox)
    assert sandbox.run(["service", "firewall", "stop"]).status == 0
    for table in ("filter", "nat", "mangle"):
        assert rules_of(save(sandbox, table)) == [], table
    assert "10.0.0.5" not in sandbox.run(["ip", "-4", "addr", "show", "eth1"]).stdout


def test_notrack_does_not_pile_up(sandbox):
    setup_router(sandbox, wk_mode="router", sfe="0")
    start(sandbox)
    start(sandbox)
    raw = rules_of(save(sandbox, "raw"))
    assert raw == ["-A PREROUTING -j NOTRACK"]


def test_planted_links_not_followed(sandbox):
    setup_router(sandbox)
    sandbox.write("/etc/victim", "keep\n")
    sandbox.run("ln -s /etc/victim /tmp/.ipt && ln -s /etc/victim2 /tmp/.fw_lock", check=True)
    start(sandbox)
    assert sandbox.read("/etc/victim") == "keep\n"
    assert not sandbox.exists("/etc/victim2")
    assert sandbox.run(["test", "-L", "/tmp/.ipt"]).status != 0
    assert "*filter" in sandbox.read("/tmp/.ipt")


def test_stale_lock_is_broken(sandbox):
    setup_router(sandbox)
    sandbox.write("/tmp/.fw_lock", "L")
    t0 = time.monotonic()
    start(sandbox)
    took = time.monotonic() - t0
    assert 9.5 <= took < 20
    assert not sandbox.exists("/tmp/.fw_lock")
    assert rules_of(save(sandbox))


def test_no_wan_address(sandbox):
    setup_router(sandbox, wan_ipaddr="0.0.0.0", dnsmasq_enable="1", dns_redirect="1")
    start(sandbox)
    assert rules_of(save(sandbox, "nat")) == [
        "-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1",
        "-A PREROUTING -i br0 -p tcp -m tcp --dport 53 -j DNAT --to-destination 192.168.1.1"]
    filt = save(sandbox)
    assert "-A FORWARD" not in filt and ":INPUT ACCEPT" in filt
