"""The firewall benchmark's part inside the sandbox (see firewall_bench.sh)."""

import os
import re
import shlex
import statistics
import subprocess
import sys
import time

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 30
LACKING = re.compile(r" -j (TRIGGER|IMQ)( |$)| -m (webstr|layer7|ipp2p)( |$)")


def sh(line):
    subprocess.run(line, shell=True, check=True)


def config():
    kv = {
        "lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
        "wan_proto": "dhcp", "wan_ifname": "eth1", "wan_ipaddr": "10.0.0.2", "ipv6_enable": "0",
        "log_enable": "1", "log_level": "2", "log_accepted": "1", "log_dropped": "1", "log_rejected": "1",
        "filter_invalid": "1", "limit_ssh": "1", "limit_telnet": "1", "limit_pptp": "1", "limit_ftp": "1",
        "remote_management": "1", "http_wanport": "8081", "remote_ip_any": "0", "remote_ip": "10.0.0.10 200",
        "remote_mgt_ssh": "1", "sshd_wanport": "2222", "sshd_port": "22", "sshd_enable": "1",
        "remote_mgt_telnet": "1", "telnet_wanport": "2323", "telnetd_enable": "1",
        "pptpd_enable": "1", "proftpd_enable": "1", "proftpd_wan": "1", "proftpd_port": "21",
        "lighttpd_enable": "1", "lighttpd_wan": "1", "lighttpd_port": "81", "lighttpd_sslport": "444",
        "openvpn_enable": "1", "openvpn_proto": "udp", "openvpn_port": "1194", "openvpn_tuntap": "tun",
        "snmpd_enable": "1", "block_snmp": "0", "vncr_enable": "1", "tor_enable": "1", "tor_relay": "1",
        "tor_dir": "1", "block_ident": "0", "dmz_enable": "1", "dmz_ipaddr": "99", "block_loopback": "0",
        "filter_tos": "1", "block_java": "1", "block_activex": "1", "upnp_enable": "1",
        "dnsmasq_enable": "1", "dns_redirect": "1", "dns_redirectdot": "1", "pptp_pass": "1",
        "l2tp_pass": "0", "ipsec_pass": "0", "block_multicast": "0",
        "filter_port": " ".join(f"both:{p}:{p + 9}" for p in range(1000, 1100, 10)),
        "forward_ip": " ".join(f"n{i}:on:10.0.0.{100 + i}:192.168.1.{100 + i}" for i in range(8)),
        "static_route": "10.50.0.0:255.255.0.0:10.0.0.1:1:eth1:1",
        "port_trigger": " ".join(f"t{i}:on:both:{6000 + 10 * i}:{6005 + 10 * i}:{7000 + 10 * i}:{7005 + 10 * i}"
                                 for i in range(10)),
        "forward_spec": " ".join(f"f{i}:on:{('tcp', 'udp', 'both')[i % 3]}:{20000 + i}>192.168.1.{10 + i % 200}:{80 + i}"
                                 + (f"<10.{i % 250}.0.0/16" if i % 4 == 0 else "") for i in range(256)),
        "forward_port": " ".join(f"r{i}:on:both:{30000 + 20 * i}:{30009 + 20 * i}>{20 + i}" for i in range(50)),
    }
    for n in range(50):
        kv[f"forward_port{n}"] = f"{40000 + n}>192.168.1.{50 + n}:{40000 + n}:both:on:upnp{n}"
    for n in range(1, 21):
        kv[f"filter_rule{n}"] = f"$STAT:1$NAME:group{n}$DENY:1$$"
        kv[f"filter_ip_grp{n}"] = f"{n + 10} {n + 40}-{n + 60}"
        kv[f"filter_tod{n}"] = "0:0 23:59 0-6"
    for n, name in enumerate(("guest0", "guest1")):
        kv.update({f"{name}_isolation": "1", f"{name}_ipaddr": f"192.168.{10 + n}.1",
                   f"{name}_netmask": "255.255.255.0", f"{name}_dns_redirect": "1"})
    args = []
    for k, v in kv.items():
        args += ["set", f"{k}={v}"]
    subprocess.run(["nvram", *args], check=True)


def timed(argv, env=None):
    """Wall time in ns of the run."""
    t0 = time.perf_counter_ns()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, st = os.waitpid(p.pid, 0)
    dt = time.perf_counter_ns() - t0
    if st != 0:
        sys.exit(f"{argv} failed with status {st}")
    return dt


def wrapper(body):
    with open("/sandbox/bin/iptables-restore", "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod("/sandbox/bin/iptables-restore", 0o755)


def per_rule_commands(text):
    """The rule file as single iptables commands (chains made first)."""
    cmds, table = [], None
    for line in text.splitlines():
        if line.startswith("*"):
            table = line[1:]
            cmds += [["iptables", "-t", table, "-F"], ["iptables", "-t", table, "-X"]]
        elif line.startswith(":") and " - " in line:
            cmds.append(["iptables", "-t", table, "-N", line[1:].split()[0]])
        elif line.startswith(("-A ", "-I ")):
            cmds.append(["iptables", "-t", table, *shlex.split(line)])
    return cmds


def main():
    sh("ip link add eth1 type veth peer name wanpeer && ip addr add 10.0.0.2/24 dev eth1 && ip link set eth1 up")
    sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up")
    for n, name in enumerate(("guest0", "guest1")):
        sh(f"ip link add {name} type bridge && ip addr add 192.168.{10 + n}.1/24 dev {name} && ip link set {name} up")
    config()
    fw = ["service", "firewall", "start"]

    # one start to get the file, taken apart into what this kernel can load (the firewall itself
    # leaves out the lines of the extensions this kernel lacks)
    timed(fw)
    full = open("/tmp/.ipt").read()
    loadable = "".join(l + "\n" for l in full.splitlines() if not LACKING.search(l))
    with open("/tmp/bench.ipt", "w") as f:
        f.write(loadable)
    rules = sum(1 for l in loadable.splitlines() if l.startswith(("-A ", "-I ")))
    print(f"rule set: {sum(1 for l in full.splitlines() if l.startswith(('-A ', '-I ')))} rules, "
          f"{len(full)} bytes; {rules} loadable here")
    if subprocess.run(["/usr/sbin/iptables-restore", "--test", "/tmp/bench.ipt"]).returncode != 0:
        sys.exit("the loadable rule set is refused")

    restore = ["/usr/sbin/iptables-restore", "/tmp/bench.ipt"]
    t_fw, t_rs = [], []
    for _ in range(RUNS):
        t_fw.append(timed(fw))
        t_rs.append(timed(restore))
    m_fw, m_rs = statistics.median(t_fw), statistics.median(t_rs)
    print(f"firewall start        {m_fw / 1e6:8.2f} ms (median of {RUNS})")
    print(f"iptables-restore      {m_rs / 1e6:8.2f} ms")
    print(f"ratio                 {m_fw / m_rs:8.2f}   (limit 1.2)")

    cmds = per_rule_commands(loadable)
    t0 = time.perf_counter_ns()
    for c in cmds:
        if subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            sys.exit(f"refused: {c}")
    t_cmd = time.perf_counter_ns() - t0
    print(f"one command per rule  {t_cmd / 1e6:8.2f} ms ({len(cmds)} runs): "
          f"{t_cmd / m_fw:.1f} times the firewall start")

    # peak memory of the start itself: the loader is a no-op here, so no child outgrows it; taken
    # by /usr/bin/time, whose small child execs the start (a child of this Python process would
    # carry the interpreter's size into its figure)
    wrapper("exit 0")
    rss = 0
    for _ in range(5):
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/tmp/rss", *fw], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rss = max(rss, int(open("/tmp/rss").read().split()[-1]))
    print(f"peak RSS of the start {rss / 1024:8.2f} MiB (limit 8)")

    # the IPv6 filter: the start with it against the same start whose ip6tables-restore is a shell
    # that exits at once (paired, interleaved runs); the difference plus that shell's own run is the
    # load inside the start, to hold against a bare ip6tables-restore of the same file. The
    # generation itself is in firewall_rules_bench. For reference also the start with IPv6 on
    # against one with IPv6 off (that also counts the other steps IPv6 adds).
    os.unlink("/sandbox/bin/iptables-restore")
    v6 = ["nvram", "set", "ipv6_enable=1"]
    v4 = ["nvram", "set", "ipv6_enable=0"]
    subprocess.run(v6, check=True)
    timed(fw)
    with open("/tmp/.ip6t") as f:
        text6 = f.read()
    with open("/tmp/bench.ip6t", "w") as f:
        f.write(text6)
    restore6 = ["/usr/sbin/ip6tables-restore", "/tmp/bench.ip6t"]
    noop = "/sandbox/bin/ip6tables-restore"
    d6, t_rs6, t_sh, d46 = [], [], [], []
    for _ in range(RUNS):
        with open(noop, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(noop, 0o755)
        a = timed(fw)
        t_sh.append(timed([noop]))
        os.unlink(noop)
        b = timed(fw)
        d6.append(b - a)
        t_rs6.append(timed(restore6))
        subprocess.run(v4, check=True)
        d46.append(b - timed(fw))
        subprocess.run(v6, check=True)
    m_d6 = statistics.median(d6) + statistics.median(t_sh)
    m_rs6 = statistics.median(t_rs6)
    rules6 = sum(1 for l in text6.splitlines() if l.startswith(("-A ", "-I ")))
    print(f"IPv6 filter load      {m_d6 / 1e6:8.2f} ms ({rules6} rules, inside the start, median of {RUNS})")
    print(f"ip6tables-restore     {m_rs6 / 1e6:8.2f} ms")
    print(f"ratio                 {m_d6 / m_rs6:8.2f}   (limit 1.2)")
    print(f"IPv6 on against off   {statistics.median(d46) / 1e6:8.2f} ms (whole start)")
    cmds6 = [["ip6tables", *c[1:]] for c in per_rule_commands(text6)]
    t0 = time.perf_counter_ns()
    for c in cmds6:
        subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t_cmd6 = time.perf_counter_ns() - t0
    print(f"one ip6tables per rule {t_cmd6 / 1e6:7.2f} ms ({len(cmds6)} runs): {t_cmd6 / m_rs6:.1f} times ip6tables-restore")

main()
