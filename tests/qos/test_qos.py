"""The qos service in a sandbox: the tree built with the real tc on the WAN veth and on the IFB
queueing devices imq0/imq1, the classification loaded with the firewall's one rule set, and an upload
through a router shaped to 4 Mbit/s.

    isp eth0 10.0.0.1 -- eth1 router 10.0.0.2 (WAN);  router br0 192.168.1.1 [eth0] -- eth0 lan
"""

import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "firewall"))
from fwhelp import save, setup_router  # noqa: E402

SHAPED = {"wshaper_enable": "1", "wshaper_dev": "WAN", "wshaper_uplink": "4000", "wshaper_downlink": "8000",
          "svqos_aqd": "sfq", "qos_type": "0", "ipv6_enable": "1",
          "svqos_svcs": "http tcp 80 20 | dns both 53 10 | bad tcp 99999 10 |",
          "svqos_macs": "00:11:22:33:44:55 100 200 pc 0 10 | 00:11:22:33:44:66 100 200 x;y 0 10 |",
          "svqos_ips": "192.168.1.50 300 400 0 10 |",
          "svqos_devs": "br0 100 200 0 20 | eth0 100 200 0 20 http |"}


def classes(sb, dev):
    out = sb.run(["tc", "-s", "class", "show", "dev", dev], check=True).stdout
    return sorted(l.split()[2] for l in out.splitlines() if l.startswith("class "))


def qos(sb, method="start"):
    r = sb.run(["service", "qos", method], timeout=120)
    assert r.status == 0, r


def test_wan_mode_tree_rules_and_restart(sandbox):
    setup_router(sandbox, **SHAPED)
    sandbox.write("/tmp/etc/config/count.firewall", "#!/bin/sh\necho run >> /tmp/hook.count\n", mode=0o755)
    qos(sandbox)
    # the level classes and the blocks 210 (MAC), 220 (address), 230 and 240 (interfaces)
    for dev in ("eth1", "imq0"):
        got = classes(sandbox, dev)
        for c in ("1:1", "1:10", "1:20", "1:30", "1:40", "1:100", "1:210", "1:213", "1:220", "1:233", "1:243"):
            assert c in got, (dev, c)
        assert "1:250" not in got   # the MAC entry with a bad name is skipped
    assert "rate 4Mbit" in sandbox.run(["tc", "class", "show", "dev", "eth1", "classid", "1:1"]).stdout
    assert "rate 8Mbit" in sandbox.run(["tc", "class", "show", "dev", "imq0", "classid", "1:1"]).stdout
    # downstream: the WAN's arriving traffic is redirected into imq0
    assert "Redirect to device imq0" in sandbox.run(["tc", "filter", "show", "dev", "eth1", "ingress"]).stdout
    log = "\n".join(sandbox.syslog(wait_for="u32 mark match"))
    assert "the kernel lacks sfq" in log and 'skipping the service entry " bad tcp 99999 10 "' in log
    assert "svqos_macs: skipping the entry" in log
    mangle = save(sandbox, "mangle")
    assert "-A PREROUTING -j FILTER_IN" in mangle and "-A POSTROUTING -j FILTER_OUT" in mangle
    assert "-A FILTER_IN -i br0 -j FILTER_br0_IN" in mangle
    assert "-A FILTER_br0_IN -m mark --mark 0x0/0x7fe000 -j MARK --set-xmark 0x1d2000/0x7fe000" in mangle
    # the interface naming a service gets that one in its own block and no default-class rule
    assert "-A FILTER_eth0_IN -p tcp -m tcp --dport 80 -m mark --mark 0x0/0x7fe000 -j MARK --set-xmark 0x1e6000/0x7fe000" in mangle
    assert "-A SVQOS_SVCS -p tcp -m tcp --dport 80 -j MARK --set-xmark 0x28000/0x7fe000" in mangle
    assert sandbox.read("/tmp/aqos_macs") == "00:11:22:33:44:55\n"
    assert sandbox.read("/tmp/aqos_ips") == "192.168.1.50\n"
    assert sandbox.nvram_get("qos_done") == "1"
    first = (save(sandbox, "mangle"), save(sandbox, "mangle", "ip6tables-save"),
             sandbox.run(["tc", "filter", "show", "dev", "eth1"]).stdout, classes(sandbox, "imq0"))
    assert "-A PREROUTING -j FILTER_IN" in first[1]
    # a second start and a restart build the same, nothing piles up, and the hooks run once per start
    qos(sandbox)
    qos(sandbox, "restart")
    again = (save(sandbox, "mangle"), save(sandbox, "mangle", "ip6tables-save"),
             sandbox.run(["tc", "filter", "show", "dev", "eth1"]).stdout, classes(sandbox, "imq0"))
    # (comments and the packet counters of the chains left out: the router's own packets move them)
    strip = lambda t: [re.sub(r"\[\d+:\d+\]$", "", l) for l in t.splitlines() if not l.startswith("#")]
    assert [strip(x) if isinstance(x, str) else x for x in again] == [strip(x) if isinstance(x, str) else x for x in first]
    assert sandbox.read("/tmp/hook.count").count("run") == 3
    qos(sandbox, "stop")
    assert "htb" not in sandbox.run(["tc", "qdisc", "show", "dev", "eth1"]).stdout
    assert "ingress" not in sandbox.run(["tc", "qdisc", "show", "dev", "eth1"]).stdout
    assert sandbox.nvram_get("qos_done") == "0"


def test_hfsc_and_leaf_fall_back_together(sandbox):
    # this kernel has neither HFSC nor fq_codel: the whole tree comes out as HTB with FIFO leaves, a
    # 50 kbit/s client included (a class whose quantum the kernel would clamp)
    setup_router(sandbox, **{**SHAPED, "qos_type": "1", "svqos_aqd": "fq_codel", "svqos_ips": "",
                             "svqos_devs": "", "svqos_macs": "00:11:22:33:44:55 50 50 pc 0 10 |"})
    qos(sandbox)
    log = "\n".join(sandbox.syslog(wait_for="u32 mark match"))
    assert "the kernel lacks hfsc" in log and "the kernel lacks fq_codel" in log
    for dev in ("eth1", "imq0"):
        assert classes(sandbox, dev) == sorted(["1:1", "1:10", "1:20", "1:30", "1:40", "1:100", "1:210", "1:211",
                                                "1:212", "1:213", "1:214", "1:215"]), dev
        qdiscs = sandbox.run(["tc", "qdisc", "show", "dev", dev]).stdout
        assert "qdisc htb 1: root" in qdiscs and qdiscs.count("qdisc pfifo") == 10, qdiscs
    small = sandbox.run(["tc", "-d", "class", "show", "dev", "eth1", "classid", "1:211"]).stdout
    assert "quantum 1000 " in small, small
    # the mark match is ignored here: no class filter, only the acknowledgement one
    filters = sandbox.run(["tc", "filter", "show", "dev", "eth1", "parent", "1:"]).stdout
    assert "flowid 1:100" in filters and "flowid 1:21" not in filters, filters


def test_lan_mode_and_disabled(sandbox):
    setup_router(sandbox, **{**SHAPED, "wshaper_dev": "LAN", "svqos_devs": ""})
    qos(sandbox)
    assert "1:100" in classes(sandbox, "imq1") and "rate 4Mbit" in sandbox.run(
        ["tc", "class", "show", "dev", "imq1", "classid", "1:1"]).stdout
    assert "UP" in sandbox.run(["ip", "link", "show", "imq1"]).stdout
    assert "Redirect to device imq1" in sandbox.run(["tc", "filter", "show", "dev", "br0", "ingress"]).stdout
    assert "htb" not in sandbox.run(["tc", "qdisc", "show", "dev", "eth1", "root"]).stdout
    assert sandbox.read("/proc/sys/net/bridge/bridge-nf-call-iptables").strip() == "1" if sandbox.exists(
        "/proc/sys/net/bridge/bridge-nf-call-iptables") else True
    qos(sandbox, "stop")
    assert "ingress" not in sandbox.run(["tc", "qdisc", "show", "dev", "br0"]).stdout
    # shaping off: no tree, no classification chains
    sandbox.nvram_set(wshaper_enable="0")
    qos(sandbox)
    assert classes(sandbox, "imq0") == []
    assert "FILTER_IN" not in save(sandbox, "mangle")


def test_stop_runs_tc_only_when_a_discipline_was_added(sandbox):
    # every firewall restart stops the shaping: with only the kernel's own disciplines there is
    # nothing to delete and no tc runs; one added discipline (here an ingress) and the batch runs
    setup_router(sandbox)
    sandbox.write("/sandbox/bin/tc", '#!/bin/sh\necho "$*" >> /tmp/tc.calls\nexec /usr/sbin/tc "$@"\n', mode=0o755)
    qos(sandbox, "stop")
    assert not sandbox.exists("/tmp/tc.calls")
    assert sandbox.nvram_get("qos_done") == "0"
    sandbox.run(["/usr/sbin/tc", "qdisc", "add", "dev", "eth1", "ingress"], check=True)
    qos(sandbox, "stop")
    assert sandbox.read("/tmp/tc.calls").split("\n")[0] == "-force -batch -"
    assert "ingress" not in sandbox.run(["tc", "qdisc", "show", "dev", "eth1"]).stdout


SINK = """import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5001)); s.listen(1); print("ready", flush=True)
while True:
    c, a = s.accept()
    while c.recv(65536):
        pass
    c.close()
"""
SEND = """import socket, sys, time
s = socket.create_connection((sys.argv[1], 5001)); data = b"x" * 65536; n = int(sys.argv[2])
t = time.monotonic(); sent = 0
while sent < n:
    s.sendall(data); sent += len(data)
s.shutdown(socket.SHUT_WR); s.recv(1); print(sent * 8 / (time.monotonic() - t))
"""


def upload_bps(lan, nbytes):
    lan.write("/tmp/send.py", SEND)
    return float(lan.run(["/usr/bin/python3", "/tmp/send.py", "10.0.0.1", str(nbytes)], check=True,
                         timeout=60).stdout)


@pytest.fixture
def net(sandboxes, connect):
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes(hostname="router")
    lan = sandboxes(tree=False, hostname="lan")
    connect(router, "eth1", isp, "eth0")
    connect(router, "eth0", lan, "eth0")
    isp.run("ip addr add 10.0.0.1/24 dev eth0", check=True)
    lan.run("ip addr add 192.168.1.10/24 dev eth0 && ip route add default via 192.168.1.1", check=True)
    router.run("ip addr add 10.0.0.2/24 dev eth1 && ip route add default via 10.0.0.1", check=True)
    setup_router(router, wan_peer=False, wshaper_enable="1", wshaper_dev="WAN", wshaper_uplink="4000",
                 wshaper_downlink="100000", qos_type="0")
    router.run("ip link set eth0 master br0", check=True)
    isp.write("/tmp/sink.py", SINK)
    sink = isp.popen(["/usr/bin/python3", "/tmp/sink.py"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert sink.stdout.readline().strip() == b"ready"
    yield isp, router, lan
    sink.kill()
    sink.wait()


def test_upload_shaped_to_uplink_rate(net):
    isp, router, lan = net
    qos(router)
    # 3 MB at 4 Mbit/s: about 6 s; the first burst of the bucket is part of the measure
    shaped = upload_bps(lan, 3 << 20)
    assert shaped <= 4_000_000 * 1.10, shaped
    assert shaped >= 4_000_000 * 0.5, shaped
    sent = router.run(["tc", "-s", "class", "show", "dev", "eth1", "classid", "1:1"], check=True).stdout
    assert "Sent 0 bytes" not in sent
    qos(router, "stop")
    free = upload_bps(lan, 3 << 20)
    assert free > 4_000_000 * 1.5, free
