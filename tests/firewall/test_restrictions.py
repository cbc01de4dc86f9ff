"""Access restrictions loaded for real: the firewall started at a chosen local time (faketime), the
rules read back with iptables-save, and the `filter` and `filtersync` commands changing the running
lan2wan chain."""

import pytest

from fwhelp import rules_of, save, setup_router

WED_NOON = "2024-01-03 12:00:00"   # a Wednesday


def faketime(when):
    """The words that run a command with the clock started at `when`. The library is named through
    the loader's $LIB, so that a 32-bit build gets the 32-bit one (the faketime command names the
    64-bit one alone)."""
    return ["env", "LD_PRELOAD=/usr/$LIB/faketime/libfaketime.so.1", f"FAKETIME=@{when}"]


def at(when, argv):
    return faketime(when) + argv


def start_at(sb, when):
    r = sb.run(at(when, ["service", "firewall", "start"]), timeout=120)
    assert r.status == 0, r
    return [l for l in rules_of(save(sb)) if l.startswith("-A lan2wan")]


def jumps(sb):
    return [l.split()[-1] for l in rules_of(save(sb)) if l.startswith("-A lan2wan")]


@pytest.mark.parametrize("tod, when, on", [
    ("8:0 17:30 1-5", WED_NOON, True),
    ("8:0 17:30 1-5", "2024-01-03 18:00:00", False),
    ("8:0 17:30 1-5", "2024-01-07 12:00:00", False),        # Sunday
    ("22:0 6:0 3", "2024-01-03 23:00:00", True),            # Wednesday night
    ("22:0 6:0 3", "2024-01-04 05:59:00", True),            # its early Thursday part
    ("22:0 6:0 3", "2024-01-03 05:59:00", False),           # Tuesday's night: not scheduled
])
def test_schedule_decides_the_loaded_jump(sandbox, tod, when, on):
    setup_router(sandbox, filter_rule3="$STAT:1$NAME:kids$$", filter_tod3=tod, filter_ip_grp3="50")
    lan2wan = start_at(sandbox, when)
    assert ("-A lan2wan -j grp_3" in lan2wan) == on, lan2wan
    assert "-A grp_3 -s 192.168.1.50/32 -j DROP" in rules_of(save(sandbox))
    assert sandbox.read("/tmp/.rule").split(",")[2] == ("1" if on else "0")
    cron = sandbox.read("/tmp/crontab")
    if tod.startswith("8"):
        assert cron == ("00  8 * * 1,2,3,4,5 root /sbin/filter add 3\n"
                        "30 17 * * 1,2,3,4,5 root /sbin/filter del 3\n")
    else:
        assert cron == "00 22 * * 3 root /sbin/filter add 3\n00  6 * * 4 root /sbin/filter del 3\n"


def test_filter_command_keeps_rule_order_from_the_running_chain(sandbox):
    # rules 1, 3, 5 on by schedule; rule 2 has no schedule (always jumped to, recorded as 0)
    keys = {f"filter_rule{n}": "$STAT:1$$" for n in (1, 2, 3, 5)}
    keys.update({f"filter_tod{n}": "8:0 17:30 0-6" for n in (1, 3, 5)})
    setup_router(sandbox, **keys)
    start_at(sandbox, WED_NOON)
    assert jumps(sandbox) == ["grp_1", "grp_2", "grp_3", "grp_5"]
    assert sandbox.run(["/sbin/filter", "del", "5"]).status == 0
    assert jumps(sandbox) == ["grp_1", "grp_2", "grp_3"]
    assert sandbox.read("/tmp/.rule").startswith("1,0,1,0,0,")
    # a stale or planted state file does not move the jump
    sandbox.write("/tmp/.rule", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,")
    assert sandbox.run(["/sbin/filter", "add", "5"]).status == 0
    assert jumps(sandbox) == ["grp_1", "grp_2", "grp_3", "grp_5"]
    sandbox.run(["/sbin/filter", "add", "5"])   # twice: still one jump
    assert jumps(sandbox) == ["grp_1", "grp_2", "grp_3", "grp_5"]
    # the always-on rule is not removed; numbers past the table change nothing
    before = sandbox.read("/tmp/.rule")
    for argv in (["del", "2"], ["add", "99"], ["add", "-1"], ["del", "x"]):
        assert sandbox.run(["/sbin/filter"] + argv).status == 0
    assert jumps(sandbox) == ["grp_1", "grp_2", "grp_3", "grp_5"]
    assert sandbox.read("/tmp/.rule") == before
    r = sandbox.run(["/sbin/filter", "add"])
    assert r.status != 0 and "usage: filter [add|del] number" in r.stderr
    assert not sandbox.exists("/tmp/.fw_lock")


def test_filtersync_follows_the_clock(sandbox):
    setup_router(sandbox, filter_rule4="$STAT:1$$", filter_tod4="8:0 17:30 1-5", filter_rule6="$STAT:1$$")
    start_at(sandbox, "2024-01-03 07:00:00")
    assert jumps(sandbox) == ["grp_6"]
    assert sandbox.run(at(WED_NOON, ["service", "filtersync", "main"])).status == 0
    assert jumps(sandbox) == ["grp_4", "grp_6"]
    assert sandbox.nvram_get("tod4_enabled") == "1"
    assert sandbox.run(at("2024-01-03 18:00:00", ["service", "filtersync", "main"])).status == 0
    assert jumps(sandbox) == ["grp_6"]   # the rule without schedule stays
    assert sandbox.nvram_get("tod4_enabled") == ""


def test_inspection_rules_kept_as_text(sandbox):
    setup_router(sandbox, filter_rule2="$STAT:2$$", filter_p2p_grp2="1", filter_ip_grp2="60",
                 filter_web_host2="bad.example<&nbsp;>", filter_port_grp2="SSH")
    start_at(sandbox, WED_NOON)
    loaded = rules_of(save(sandbox))
    assert "-A advgrp_2 -p tcp -m tcp --dport 22 -j DROP" in loaded
    assert any("--string \"bad.example\"" in l for l in loaded)
    # the rules file keeps them; the load leaves them out
    lacking = sandbox.read("/tmp/.ipt")
    for line in ("-A advgrp_2 -m ndpi --proto bittorrent -j DROP", "-A advgrp_2 -m ipp2p --edk -j DROP",
                 "-A advgrp_2 -p tcp -m webstr --host \"bad.example<&nbsp;>\" -j REJECT --reject-with tcp-reset"):
        assert line in lacking.splitlines(), lacking
