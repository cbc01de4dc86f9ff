"""The IPv6 filter: one ip6tables-restore file, loaded at once and read back with ip6tables-save."""

from fwhelp import rules_of, save, setup_router, start

V6 = {"ipv6_enable": "1", "remote_mgt_ssh": "1", "sshd_wanport": "2222", "sshd_port": "2200", "sshd_enable": "1"}
REJECT_LAST = "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited"

# ip6tables run once per rule would leave its arguments here
COUNTING_IP6TABLES = '#!/bin/sh\necho "$*" >> /tmp/ip6tables.runs\nexec /usr/sbin/ip6tables "$@"\n'


def v6(sb, table="filter"):
    return save(sb, table, tool="ip6tables-save")


def forward_rules(rules):
    return [r for r in rules if r.startswith("-A FORWARD")]


def test_default_drop_filter_in_one_load(sandbox):
    setup_router(sandbox, **V6, ipv6_typ="ipv6in4", ipv6_tun_end_ipv4="0.0.0.0", filter_tos="1")
    sandbox.write("/sandbox/bin/ip6tables", COUNTING_IP6TABLES, mode=0o755)
    start(sandbox)
    saved = v6(sandbox)
    assert ":INPUT DROP" in saved and ":FORWARD DROP" in saved and ":OUTPUT ACCEPT" in saved
    rules = rules_of(saved)
    assert "-A INPUT -i eth1 -p tcp -m tcp --dport 2200 -j ACCEPT" in rules
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT" in rules
    assert "-A FORWARD -o ip6tun -j ACCEPT" in rules
    assert forward_rules(rules)[-1] == REJECT_LAST
    # the rate-limited echo rule keeps its place ahead of the plain one
    echo = [i for i, r in enumerate(rules) if "--icmpv6-type 128" in r and r.startswith("-A INPUT")]
    assert "limit" in rules[echo[0]] and "limit" not in rules[echo[1]]
    # one file, one load: the rule set is kept in /tmp/.ip6t and ip6tables never ran
    assert sandbox.read("/tmp/.ip6t").startswith("*mangle\n")
    assert not sandbox.exists("/tmp/ip6tables.runs")
    # protocol 41 is opened in IPv4 (in the IPv4 rule set), the tunnel end "0.0.0.0" adds no ICMP rule
    v4 = rules_of(save(sandbox))
    assert v4[0] == "-A INPUT -p ipv6 -j ACCEPT"
    assert not any("-p icmp -s" in r or "-s 0.0.0.0" in r for r in v4)
    # a second start gives the same rules, not twice as many, in both tables
    start(sandbox)
    assert rules_of(v6(sandbox)) == rules
    assert rules_of(v6(sandbox, "mangle")) == [
        "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
        "-A POSTROUTING -m mark --mark 0x100000 -j TOS --set-tos 0x00/0xff"]


def test_tunnel_end_and_openvpn_inserted_first(sandbox):
    setup_router(sandbox, **V6, ipv6_typ="ipv6in4", ipv6_tun_end_ipv4="10.9.9.9", openvpn_enable="1",
                 openvpn_v6netmask="2001:db8::/64", openvpn_proto="udp6", openvpn_port="01194",
                 openvpn_tuntap="tun")
    start(sandbox)
    v4 = rules_of(save(sandbox))
    assert v4[:2] == ["-A INPUT -s 10.9.9.9/32 -p icmp -j ACCEPT", "-A INPUT -p ipv6 -j ACCEPT"]
    rules = rules_of(v6(sandbox))
    assert rules[:3] == ["-A INPUT -i tun2 -j ACCEPT", "-A INPUT -i eth1 -p udp -m udp --dport 1194 -j ACCEPT",
                         "-A INPUT -m rt --rt-type 0 -j DROP"]
    assert rules_of(v6(sandbox)).count("-A FORWARD -i tun2 -j ACCEPT") == 1


def test_filter_off_accepts_everything(sandbox):
    setup_router(sandbox, **V6, filter="off", log_enable="1", log_level="2", log_rejected="1")
    start(sandbox)
    rules = rules_of(v6(sandbox))
    assert rules[0] == "-A INPUT -j logaccept"
    assert "-A FORWARD -j logaccept" in rules
    assert '-A logreject -j LOG --log-prefix "WEBDROP " --log-tcp-sequence --log-tcp-options --log-ip-options' in rules


def test_hostile_port_stays_one_argument(sandbox):
    setup_router(sandbox, **{**V6, "sshd_port": "22 -j ACCEPT"})
    start(sandbox)
    rules = rules_of(v6(sandbox))
    assert not any("--dport 22" in r for r in rules)
    # the rest of the filter stands
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert forward_rules(rules)[-1] == REJECT_LAST


def test_empty_wan_name(sandbox):
    setup_router(sandbox, wan_peer=False, **V6, wan_ifname="")
    start(sandbox)
    rules = rules_of(v6(sandbox))
    # no WAN rule became an any-interface rule
    assert not any("fc00::/7" in r or "--dport 2200" in r for r in rules)
    # while the LAN's rules and the closing rule are there
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT" in rules
    assert forward_rules(rules)[-1] == REJECT_LAST


def test_absent_extension_left_out(sandbox):
    # this kernel has no IMQ target: the proxy's hand-off stays in the file but not in the load
    setup_router(sandbox, **V6, privoxy_enable="1", wshaper_enable="1")
    start(sandbox)
    assert "-I OUTPUT -p tcp --sport 8118 -j IMQ --todev 0" in sandbox.read("/tmp/.ip6t")
    assert rules_of(v6(sandbox, "mangle")) == [
        "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"]
    assert forward_rules(rules_of(v6(sandbox)))[-1] == REJECT_LAST


def test_refused_load_leaves_ipv6_closed(sandbox):
    # an ip6tables-restore that refuses the generated rule set but takes the fallback: the failure
    # is logged, and IPv6 is closed but for the router itself and the LAN
    setup_router(sandbox, **V6)
    sandbox.write("/usr/local/sbin/ip6tables-restore",
                  "#!/bin/sh\nrules=$(cat \"${1:--}\")\n"
                  "case \"$rules\" in *fc00::/7*) exit 2 ;; esac\n"
                  "printf '%s\\n' \"$rules\" | exec /usr/sbin/ip6tables-restore\n", mode=0o755)
    start(sandbox)
    assert sandbox.syslog(wait_for="loading the rule set failed (ip6tables-restore status 2)")
    rules = sandbox.run(["ip6tables", "-S"], check=True).stdout.splitlines()
    assert "-P INPUT DROP" in rules and "-P FORWARD DROP" in rules
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert not any(r.startswith("-A FORWARD") for r in rules)
    # the IPv4 rule set loaded as it should
    assert any("--dport 2200" in r for r in rules_of(save(sandbox)))
