"""The QoS benchmark's part inside the sandbox (see qos_bench.sh).

The start's tc work is timed inside the start: tc there is a bash stand-in (first on PATH) that takes
the clock (bash's own, no process) around its run of the real tc, from its fork to its exit, as the
bare runs are timed from here. Only the start's own few steps around a run (the batch written to a
memory file, its output read back) are left out of that figure; the whole start is shown too (most
of it is the firewall's load of the classification rules). Medians of interleaved runs.
"""

import os
import shlex
import statistics
import subprocess
import sys
import time

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
TC = "/usr/sbin/tc"
STAND_IN = "/sandbox/bin/tc"   # first on PATH: the start runs it in place of the real one
# the firewall's rule loader: the lines of targets and matches this kernel lacks are left out
RESTORE = r"""#!/bin/sh
grep -a -v -E -e ' -j (TRIGGER|IMQ)( |$)' -e ' -m (webstr|layer7|ipp2p|ndpi)( |$)' "${1:-/dev/stdin}" \
  | /usr/sbin/iptables-restore
"""
CAPTURE = """#!/bin/sh
n=$(ls /tmp/tcb | wc -l)
cat > /tmp/tcb/$n
exec %s "$@" < /tmp/tcb/$n
""" % TC
TIMED = """#!/bin/bash
t0=$EPOCHREALTIME
%s "$@"
st=$?
t1=$EPOCHREALTIME
echo "$t0 $t1" >> /tmp/tc.times
exit $st
""" % TC


def sh(line):
    subprocess.run(line, shell=True, check=True)


def put(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def config():
    macs = " | ".join(f"00:11:22:33:{i // 256:02x}:{i % 256:02x} {100 + i} {200 + i} pc{i} 0 10" for i in range(32))
    ips = " | ".join(f"192.168.1.{100 + i} {100 + i} {200 + i} 0 10" for i in range(32))
    svcs = " | ".join(f"s{i} {('tcp', 'udp', 'both')[i % 3]} {2000 + 10 * i}:{2005 + 10 * i} "
                      f"{(100, 10, 20, 30, 40)[i % 5]}" for i in range(32))
    kv = {"lan_ifname": "br0", "lan_ipaddr": "192.168.1.1", "lan_netmask": "255.255.255.0",
          "wan_proto": "dhcp", "wan_ifname": "eth1", "wan_ipaddr": "10.0.0.2", "wan_netmask": "255.255.255.0",
          "ipv6_enable": "0", "wshaper_enable": "1", "wshaper_dev": "WAN", "wshaper_uplink": "4000",
          "wshaper_downlink": "8000", "svqos_aqd": "sfq", "qos_type": "0",
          "svqos_macs": macs + " |", "svqos_ips": ips + " |", "svqos_svcs": svcs + " |"}
    args = []
    for k, v in kv.items():
        args += ["set", f"{k}={v}"]
    subprocess.run(["nvram", *args], check=True)


def timed(argv, stdin=None):
    """Wall time in ns of the run."""
    t0 = time.perf_counter_ns()
    p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, st = os.waitpid(p.pid, 0)
    dt = time.perf_counter_ns() - t0
    if st != 0 and argv[0] != TC:
        sys.exit(f"{argv} failed with status {st}")
    return dt


def batch_runs(files, read_output=False):
    """The batches run bare, their output thrown away or (read_output) read back as the start does
    to find the commands the kernel refused."""
    t = 0
    for f in files:
        with open(f) as fd:
            if not read_output:
                t += timed([TC, "-force", "-batch", "-"], stdin=fd)
                continue
            t0 = time.perf_counter_ns()
            p = subprocess.Popen([TC, "-force", "-batch", "-"], stdin=fd, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            p.stdout.read()
            p.wait()
            t += time.perf_counter_ns() - t0
    return t


def main():
    sh("ip link add eth1 type veth peer name wanpeer && ip addr add 10.0.0.2/24 dev eth1 && ip link set eth1 up")
    sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up")
    put("/sandbox/bin/iptables-restore", RESTORE)
    config()
    start = ["service", "qos", "start"]

    # one start with a stand-in that keeps each batch it is given and hands it to the real tc
    os.makedirs("/tmp/tcb")
    put(STAND_IN, CAPTURE)
    timed(start)
    files = [f"/tmp/tcb/{n}" for n in range(len(os.listdir("/tmp/tcb")))]
    lines = [l for f in files for l in open(f).read().splitlines() if l.strip()]
    classes = sum(1 for l in lines if l.startswith("class add"))
    print(f"tc work of a start: {len(files)} tc runs, {len(lines)} commands ({classes} classes)")
    # the same commands, one tc process each
    single = [[TC, *shlex.split(l)] for l in lines]

    put(STAND_IN, TIMED)
    t_start, t_work, t_batch, t_read, t_single = [], [], [], [], []
    for n in range(RUNS):
        if os.path.exists("/tmp/tc.times"):
            os.unlink("/tmp/tc.times")
        t_start.append(timed(start))
        with open("/tmp/tc.times") as f:
            spans = [l.split() for l in f.read().splitlines()]
        if len(spans) != len(files):
            sys.exit(f"the start ran tc {len(spans)} times, the first start {len(files)} times")
        t_work.append(sum(float(b) - float(a) for a, b in spans) * 1e9)
        t_batch.append(batch_runs(files))
        t_read.append(batch_runs(files, read_output=True))
        if n < 3:   # slow: a few runs are enough
            t_single.append(sum(timed(c) for c in single))
    os.unlink(STAND_IN)
    m = {k: statistics.median(v) / 1e6 for k, v in
         (("start", t_start), ("work", t_work), ("batch", t_batch), ("read", t_read), ("single", t_single))}
    print(f"qos start, whole               {m['start']:8.2f} ms (median of {RUNS})")
    print(f"tc work of the start           {m['work']:8.2f} ms")
    print(f"bare tc -batch, same commands  {m['batch']:8.2f} ms")
    print(f"ratio                          {m['work'] / m['batch']:8.2f}   (limit 1.2)")
    print(f"bare, its output read back     {m['read']:8.2f} ms (ratio {m['work'] / m['read']:.2f})")
    print(f"one tc per command             {m['single']:8.2f} ms ({len(single)} processes, median of "
          f"{len(t_single)}; {m['single'] / m['batch']:.1f} times the batch)")

main()
