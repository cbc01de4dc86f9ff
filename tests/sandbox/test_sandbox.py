"""The sandbox itself: what a test does inside must never reach the host, and the harness must
record, log and reap as the other tests rely on."""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

ENTER = Path(__file__).resolve().parent / "enter"
TESTS = ENTER.parent.parent

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="sandboxes need root")


def host_read(path):
    return Path(path).read_text()


# (path written inside, value): every one must read back inside and leave the host's value alone
SHADOWED = [
    ("/proc/sys/vm/swappiness", "17"),
    ("/proc/sys/vm/drop_caches", "3"),
    ("/proc/sys/kernel/panic", "27"),
    ("/proc/sys/kernel/hotplug", "/sbin/hotplug"),
    ("/proc/sys/fs/lease-break-time", "37"),
    ("/proc/sys/net/ipv4/ip_forward", "1"),  # the namespace's own, real one
    ("/sys/kernel/mm/transparent_hugepage/enabled", "never"),
    ("/sys/module/8250/parameters/nr_uarts", "2"),
    ("/proc/irq/default_smp_affinity", "3"),
]


def test_writes_stay_inside(bare_sandbox):
    sb = bare_sandbox
    table = [(p, v) for p, v in SHADOWED if os.path.exists(p)]
    before = {p: host_read(p) for p, _ in table if os.access(p, os.R_OK)}
    try:
        for path, value in table:
            sb.run(f"echo {value} > {path}", check=True)
            assert sb.run(["cat", path]).stdout == f"{value}\n", path
    finally:
        leaked = {p: v for p, v in before.items() if host_read(p) != v}
        for p, v in leaked.items():  # put the host back before failing
            Path(p).write_text(v.split("[")[1].split("]")[0] if "[" in v else v)
        assert not leaked, f"writes reached the host: {sorted(leaked)}"
    # files anywhere, including below the host's own directories
    for path in ["/etc/sm-sandbox-probe", "/usr/sbin/sm-sandbox-probe", "/tmp/sm-sandbox-probe",
                 "/var/sm-sandbox-probe", "/usr/local/sm-sandbox-probe", "/jffs/sm-sandbox-probe"]:
        sb.run(["sh", "-c", 'echo x > "$1"', "-", path], check=True)
        assert sb.exists(path)
        assert not os.path.exists(path), path
    # LEDs and GPIOs: writable places, whether the host has such devices or not
    sb.run("mkdir -p /sys/class/leds/diag && echo 1 > /sys/class/leds/diag/brightness", check=True)
    assert sb.run(["ls", "/sys/class/net"]).stdout == "lo\n"
    sb.run("hostname elsewhere", check=True)
    assert sb.run("hostname").stdout == "elsewhere\n"
    assert sb.read("/proc/sys/kernel/hostname") == "elsewhere\n"
    assert os.uname().nodename != "elsewhere"


def test_fresh_and_minimal(bare_sandbox):
    sb = bare_sandbox
    links = sb.run(["ip", "-o", "link", "show"], check=True).stdout.splitlines()
    assert [line.split(":")[1].strip() for line in links] == ["lo"]
    assert "UP" in links[0].split("<")[1]
    assert sb.run("hostname").stdout == "router\n"
    # empty, but for the way to the shared checkout and build (a clone may well live under /tmp)
    shared = [Path(p).resolve() for p in (TESTS.parent, os.environ.get("SM_BUILD")) if p]
    for d in ["/tmp", "/jffs", "/mnt", "/opt", "/mmc", "/sd", "/usr/local"]:
        allowed = {p.relative_to(d).parts[0] for p in shared if p.is_relative_to(d) and p != Path(d)}
        assert set(sb.run(["ls", "-A", d]).stdout.split()) <= allowed, d
    assert not sb.exists("/etc/nvram/nvram.bin")
    assert sorted(sb.run(["ls", "/dev"]).stdout.split()) == sorted(
        ["fd", "full", "log", "net", "null", "ptmx", "pts", "random", "shm", "stderr", "stdin", "stdout",
         "tty", "urandom", "zero"])
    # PID 1 is the sandbox's init, and only the sandbox's processes are visible
    assert sb.read("/proc/1/comm") == "sandbox_init\n"
    comms = {sb.run(["cat", f"/proc/{p}/comm"]).stdout.strip()
             for p in sb.run("ls /proc | grep '^[0-9]'").stdout.split()}
    assert comms <= {"sandbox_init", "sandbox-logd", "sh", "ls", "grep", "cat", ""}
    # nothing in the sandbox may set the clock, load modules or make device nodes
    for cmd in (["cat", "/proc/self/status"], ["cat", "/proc/1/status"]):
        status = sb.run(cmd, check=True).stdout
        bounding = int(next(line.split()[1] for line in status.splitlines() if line.startswith("CapBnd")), 16)
        for cap in (16, 25, 27):  # CAP_SYS_MODULE, CAP_SYS_TIME, CAP_MKNOD
            assert not bounding & (1 << cap), (cmd, cap)
        assert bounding & (1 << 21) and bounding & (1 << 12)  # CAP_SYS_ADMIN, CAP_NET_ADMIN stay
    r = sb.run(["mknod", "/tmp/disk", "b", "8", "0"])
    assert r.status != 0 and not sb.exists("/tmp/disk")


def test_enter_command(tmp_path):
    env = {**os.environ, "NVRAM_DIR": "/host/nvram", "NVRAM_COMMIT_FILE": "/host/nvram.bin"}
    line = 'echo "${NVRAM_DIR-unset} ${NVRAM_COMMIT_FILE-unset} $(hostname)"; exit 7'
    p = subprocess.run([str(ENTER), "--", "sh", "-c", line], env=env, capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (7, "unset unset router\n"), p.stderr
    p = subprocess.run([str(ENTER), "--hostname", "wan", "--env", "NVRAM_DIR=/tmp/x", "sh", "-c", line],
                       env=env, capture_output=True, text=True, timeout=60)
    assert (p.returncode, p.stdout) == (7, "/tmp/x unset wan\n"), p.stderr
    # the command's own end decides, whatever it left running; a signal shows as 128+N
    start = time.monotonic()
    p = subprocess.run([str(ENTER), "sh", "-c", "sleep 300 & sleep 300 & kill -9 $$"], capture_output=True,
                       timeout=60)
    assert p.returncode == 128 + 9
    assert time.monotonic() - start < 30
    p = subprocess.run([str(ENTER), "--no-such-option"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 125 and "unknown option" in p.stderr


def test_standins_record_exact_argv(bare_sandbox):
    sb = bare_sandbox
    sb.run(["insmod", "nf_nat", "0 1 2 3 5t", 'q"uo\\te', "tab\tnew\nline", "ü"], check=True)
    sb.run("/sbin/insmod ip_gre; /usr/sbin/swconfig dev switch0 set enable_vlan 1", check=True)
    # fixed PATH of firmware scripts, and tools this machine does not have at all
    sb.run("PATH=/sbin:/bin:/usr/sbin:/usr/bin; mtd -r write /tmp/x linux; erase nvram", check=True)
    assert sb.records() == [
        ["insmod", "nf_nat", "0 1 2 3 5t", 'q"uo\\te', "tab\tnew\nline", "ü"],
        ["insmod", "ip_gre"],
        ["swconfig", "dev", "switch0", "set", "enable_vlan", "1"],
        ["mtd", "-r", "write", "/tmp/x", "linux"],
        ["erase", "nvram"],
    ]
    assert sb.records("erase") == [["erase", "nvram"]]
    sb.clear_records()
    assert sb.records() == []

    # many stand-ins at once: every line whole
    sb.run("for i in $(seq 8); do (for j in $(seq 50); do modprobe -q mod$i-$j $(printf 'x%.0s' $(seq 300)); "
           "done) & done; wait", check=True, timeout=120)
    recs = sb.records()
    assert len(recs) == 400 and all(len(r) == 4 and r[3] == "x" * 300 for r in recs)

    # canned answers
    sb.canned("uqmi", stdout='{"rssi":-67}\n', status=3, stderr="busy\n")
    assert tuple(sb.run(["uqmi", "-s", "--get-signal-info"])) == (3, '{"rssi":-67}\n', "busy\n")


def test_standin_options(sandboxes, tmp_path):
    # a tree installed at fixed paths keeps the host's directory links and wins over a default stand-in
    tree = tmp_path / "tree"
    (tree / "sbin").mkdir(parents=True)
    (tree / "sbin" / "gpio").write_text("#!/bin/sh\necho tree gpio \"$@\"\n")
    (tree / "sbin" / "gpio").chmod(0o755)
    (tree / "etc").mkdir()
    (tree / "etc" / "tree-file").write_text("from the tree\n")
    with_tree = sandboxes(tree=tree)
    assert with_tree.run(["gpio", "enable", "3"]).stdout == "tree gpio enable 3\n"
    assert with_tree.run(["/sbin/gpio", "x"]).stdout == "tree gpio x\n"
    assert with_tree.read("/etc/tree-file") == "from the tree\n"
    assert with_tree.run(["ls", "/sbin/ip", "/sbin/gpio"]).status == 0  # host's /sbin still there
    assert with_tree.run("readlink /sbin").stdout == subprocess.run(["readlink", "/sbin"], capture_output=True,
                                                                     text=True).stdout
    assert with_tree.records() == []

    sb = sandboxes(tree=False, record=["/opt/vendor/bin/fwtool", "ip6tables-restore"], real=["umount", "halt"])
    sb.run("/opt/vendor/bin/fwtool --flash a; fwtool b; ip6tables-restore --test", check=True)
    assert sb.records() == [["fwtool", "--flash", "a"], ["fwtool", "b"], ["ip6tables-restore", "--test"]]
    for tool in ("/usr/bin/umount", "/usr/sbin/halt", "/sandbox/bin/umount", "/sandbox/bin/halt"):
        assert not sb.run(["readlink", tool]).stdout.startswith("/sandbox/bin/"), tool
    r = sb.run("mkdir /tmp/m && mount -t tmpfs t /tmp/m && umount /tmp/m && ! mountpoint -q /tmp/m")
    assert r.status == 0, r.stderr


def test_syslog_lines(bare_sandbox):
    sb = bare_sandbox
    sb.run(["logger", "-t", "wan", "WAN is up. IP: 10.0.0.2"], check=True)
    sb.run(["logger", "-p", "daemon.err", "--rfc5424", "-t", "ddns", "update failed"], check=True)
    sb.run(["python3", "-c", "import syslog; syslog.openlog('rc'); syslog.syslog(syslog.LOG_WARNING, 'two\\nlines')"],
           check=True)
    sb.run(["busybox", "logger", "-t", "bb", "from busybox"], check=True)
    lines = sb.syslog(wait_for="from busybox")
    assert lines == ["wan: WAN is up. IP: 10.0.0.2", "ddns: update failed", "rc: two\\nlines", "bb: from busybox"]
    assert sb.syslog(priority=True)[:3] == ["user.notice wan: WAN is up. IP: 10.0.0.2", "daemon.err ddns: update failed",
                                            "user.warning rc: two\\nlines"]


def test_orphans_reaped_and_pid1_kept(bare_sandbox):
    sb = bare_sandbox
    pid = sb.run("sleep 1000 >/dev/null 2>&1 & echo $!", check=True).stdout.strip()

    def state():
        r = sb.run(["cat", f"/proc/{pid}/stat"])
        return r.stdout.rsplit(")", 1)[1].split()[:2] if r.status == 0 else None

    assert state() == ["S", "1"]  # adopted by the sandbox's PID 1
    sb.run(["kill", "-9", pid], check=True)
    deadline = time.monotonic() + 5
    while state() is not None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert state() is None, "killed daemon left as a zombie"
    assert "sleep" not in sb.run("pidof sleep").stdout

    # a reboot path's "kill -TERM 1" does not end the sandbox; it is noted
    sb.run("kill -TERM 1; kill -USR2 1", check=True)
    time.sleep(0.1)
    assert sb.run("echo alive").stdout == "alive\n"
    signals = sorted(sb.init_signals(), key=lambda s: s.split()[1])
    assert [s.split()[1] for s in signals] == ["SIGTERM", "SIGUSR2"]
    assert signals[0].startswith("signal SIGTERM from pid ")


def test_two_sandboxes_connected(sandboxes, connect):
    wan = sandboxes(tree=False, hostname="wan")
    router = sandboxes(tree=False, hostname="router")
    connect(wan, "eth0", router, "vlan2")
    wan.run("ip addr add 10.9.0.1/24 dev eth0", check=True)
    router.run("ip addr add 10.9.0.2/24 dev vlan2", check=True)
    r = router.run(["busybox", "ping", "-c", "1", "-W", "5", "10.9.0.1"], timeout=30)
    assert r.status == 0, r.stdout + r.stderr
    assert [line.split(":")[1].strip().split("@")[0]
            for line in router.run("ip -o link show").stdout.splitlines()] == ["lo", "vlan2"]
    # the host's own network never sees them
    assert "vlan2" not in subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout


def test_nested_sandbox(bare_sandbox):
    sb = bare_sandbox
    env = {"SM_BUILD": os.environ["SM_BUILD"]} if os.environ.get("SM_BUILD") else {}
    r = sb.run([str(ENTER), "--hostname", "inner", "--", "sh", "-c",
                "touch /etc/inner-probe; echo 3 > /proc/sys/vm/swappiness; insmod x; hostname; ip -o link | wc -l"],
               env=env, timeout=120)
    assert (r.status, r.stdout) == (0, "inner\n1\n"), r.stderr
    assert not sb.exists("/etc/inner-probe")
    assert sb.records() == []
    assert sb.read("/proc/sys/vm/swappiness") == host_read("/proc/sys/vm/swappiness")


def test_record_file_is_json_lines(bare_sandbox):
    # what the other tests parse: one JSON array per line, bytes that are not UTF-8 kept
    sb = bare_sandbox
    sb.run(["sh", "-c", "insmod \"$(printf 'a\\377b')\" ''"], check=True)
    raw = sb.read_bytes("/sandbox/record.log")
    assert raw == b'["insmod","a\xffb",""]\n'
    assert sb.records() == [["insmod", os.fsdecode(b"a\xffb"), ""]]
    assert json.loads(raw.decode("latin-1")) == ["insmod", "a\xffb", ""]


def test_real_peers_work_inside(sandboxes, connect):
    # a DHCP lease from dnsmasq to udhcpc across two sandboxes, and a rule set loaded for real
    isp = sandboxes(tree=False, hostname="isp")
    router = sandboxes(tree=False)
    connect(isp, "eth0", router, "vlan2")
    isp.run("ip addr add 10.7.0.1/24 dev eth0 && dnsmasq --port=0 --interface=eth0 --bind-interfaces --no-ping "
            "--dhcp-range=10.7.0.10,10.7.0.20,1h --dhcp-leasefile=/tmp/leases", check=True)
    router.write("/tmp/dhcpc", '#!/bin/sh\necho "$1 $interface $ip $router" >> /tmp/dhcpc.events\n', mode=0o755)
    r = router.run("udhcpc -i vlan2 -f -q -n -t 10 -T 1 -s /tmp/dhcpc", timeout=60)
    assert r.status == 0, r.stdout + r.stderr
    event, ifname, ip, gateway = router.read("/tmp/dhcpc.events").splitlines()[-1].split()
    assert (event, ifname, gateway) == ("bound", "vlan2", "10.7.0.1")
    assert 10 <= int(ip.split(".")[3]) <= 20 and ip.startswith("10.7.0.")
    assert any(line.startswith("dnsmasq-dhcp[") and "DHCPACK(eth0)" in line
               for line in isp.syslog(wait_for="DHCPACK"))

    rules = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -i vlan2 -p tcp --dport 23 -j DROP\nCOMMIT\n"
    router.run(["iptables-restore"], input=rules, check=True)
    assert "-A INPUT -i vlan2 -p tcp -m tcp --dport 23 -j DROP" in router.run(["iptables-save"], check=True).stdout
    assert "--dport 23" not in isp.run(["iptables-save"]).stdout
