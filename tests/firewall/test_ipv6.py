"""The IPv6 filter, one ip6tables run per rule, read back with ip6tables-save."""

from fwhelp import rules_of, save, setup_router, start

V6 = {"ipv6_enable": "1", "remote_mgt_ssh": "1", "sshd_wanport": "2222", "sshd_port": "2200", "sshd_enable": "1"}


def v6(sb, table="filter"):
    return save(sb, table, tool="ip6tables-save")


def test_default_drop_filter(sandbox):
    setup_router(sandbox, **V6, ipv6_typ="ipv6in4", ipv6_tun_end_ipv4="0.0.0.0")
    start(sandbox)
    saved = v6(sandbox)
    assert ":INPUT DROP" in saved and ":FORWARD DROP" in saved and ":OUTPUT ACCEPT" in saved
    rules = rules_of(saved)
    assert "-A INPUT -i eth1 -p tcp -m tcp --dport 2200 -j ACCEPT" in rules
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT" in rules
    assert "-A FORWARD -o ip6tun -j ACCEPT" in rules
    assert [r for r in rules if r.startswith("-A FORWARD")][-1] == "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited"
    # protocol 41 is opened in IPv4, the tunnel end "0.0.0.0" adds no ICMP rule
    v4 = rules_of(save(sandbox))
    assert v4[0] == "-A INPUT -p ipv6 -j ACCEPT"
    assert not any("-p icmp -s" in r or "-s 0.0.0.0" in r for r in v4)
    # a second start gives the same rules, not twice as many
    start(sandbox)
    assert rules_of(v6(sandbox)) == rules
    assert len(rules_of(v6(sandbox, "mangle"))) == 1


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
    assert [r for r in rules if r.startswith("-A FORWARD")][-1] == "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited"


def test_empty_wan_name(sandbox):
    setup_router(sandbox, wan_peer=False, **V6, wan_ifname="")
    start(sandbox)
    rules = rules_of(v6(sandbox))
    # no WAN rule became an any-interface rule
    assert not any("fc00::/7" in r or "--dport 2200" in r for r in rules)
    # while the LAN's rules and the closing rule are there
    assert "-A INPUT -i br0 -j ACCEPT" in rules
    assert "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT" in rules
    assert [r for r in rules if r.startswith("-A FORWARD")][-1] == "-A FORWARD -j REJECT --reject-with icmp6-adm-prohibited"
