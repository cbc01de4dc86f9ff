#!/bin/bash
# A lease with a changed address, from the "bound" event to `wanup` = 1, inside a sandbox: the
# rule-set loads it makes (counted through a wrapper) and its median time against one bare
# iptables-restore of the same rule set (as loaded) plus the DNS restart, measured interleaved in one run.
#
#   bench/lease_swap_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-30}
here=$(dirname "$(realpath "$0")")
tree=$(mktemp -d /tmp/lease_swap_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null
mkdir -p "$tree/etc/lease_swap_bench"
cat >"$tree/etc/lease_swap_bench/bench.py" <<'PY'
import os, statistics, subprocess, sys, time
runs = int(sys.argv[1])
sh = lambda c: subprocess.run(c, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sh("ip link add eth1 type veth peer name peer1 && ip link set peer1 up && ip link add br0 type bridge && "
   "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up && ln -s /sbin/rc /tmp/dhcpc")
sh("service restore_defaults start || true")
for kv in ("wan_proto=dhcp", "wan_ifname=eth1", "lan_ifname=br0", "lan_ipaddr=192.168.1.1",
           "lan_netmask=255.255.255.0", "ipv6_enable=0"):
    sh(f"nvram set {kv}")
# every iptables-restore run is counted
os.makedirs("/sandbox/bin", exist_ok=True)
with open("/sandbox/bin/iptables-restore", "w") as f:
    f.write('#!/bin/sh\necho x >> /tmp/restores\nexec /usr/sbin/iptables-restore "$@"\n')
os.chmod("/sandbox/bin/iptables-restore", 0o755)
leases = [dict(interface="eth1", ip=f"10.1.1.{n}", subnet="255.255.255.0", router="10.1.1.1",
               dns="10.1.1.53", lease="3600") for n in (5, 6)]
def timed(argv, env=None):
    t0 = time.perf_counter_ns()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter_ns() - t0
def loads():
    try:
        return sum(1 for _ in open("/tmp/restores"))
    except FileNotFoundError:
        return 0
subprocess.run(["/tmp/dhcpc", "bound"], env={**os.environ, **leases[1]}, stdout=subprocess.DEVNULL)
# The floor loads the rule set as the kernel holds it: /tmp/.ipt is the whole file, with the rules of
# extensions this kernel lacks, which the firewall leaves out of the load (a bare restore of that file
# stops at its first such rule and loads nothing, a floor too low).
sh("iptables-save > /tmp/loaded.ipt && /usr/sbin/iptables-restore /tmp/loaded.ipt")
# The floor: the DNS restart and the same rule file loaded bare, in the event's order, and for
# comparison in the other order. A load takes the kernel longer right after a restart of the DNS
# daemon (the old daemon's sockets are still being released) and less right after another load, so
# the three measurements take turns in every position. Each load goes through the counting wrapper.
steps = {
    "bound": ["/tmp/dhcpc", "bound"],
    "floor": ["sh", "-c", "service dnsmasq restart && iptables-restore /tmp/loaded.ipt"],
    "load first": ["sh", "-c", "iptables-restore /tmp/loaded.ipt && service dnsmasq restart"],
}
t = {k: [] for k in steps}
per_event = []
names = list(steps)
for i in range(runs):
    for k in names[i % 3:] + names[:i % 3]:
        if k == "bound":
            n0 = loads()
            t[k].append(timed(steps[k], {**os.environ, **leases[i % 2]}))
            per_event.append(loads() - n0)
        else:
            t[k].append(timed(steps[k]))
med = {k: statistics.median(v) / 1e6 for k, v in t.items()}
print(f"median of {runs} changed leases: bound -> wanup {med['bound']:.1f} ms, "
      f"DNS restart + bare iptables-restore {med['floor']:.1f} ms, ratio {med['bound'] / med['floor']:.2f}")
print(f"  (the floor in the other order, the load first: {med['load first']:.1f} ms, "
      f"ratio {med['bound'] / med['load first']:.2f})")
print(f"rule-set loads per event: {sorted(set(per_event))}")
PY
"$here/../tests/sandbox/enter" --tree "$tree" -- python3 /etc/lease_swap_bench/bench.py "$runs"
