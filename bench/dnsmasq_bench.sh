#!/bin/bash
# How long the DNS server is away when it restarts (it restarts on every WAN-up): the time from
# running the start routine (`service dnsmasq start` of a stopped server, `service dnsmasq restart`
# of a running one) to the first DNS answer on 127.0.0.1, and the time the command itself takes.
# Medians and 90th percentiles of many runs, inside a sandbox with the firmware tree of BUILD_DIR.
#
#   bench/dnsmasq_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-50}
src=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d /tmp/dnsmasq_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null

exec "$src/tests/sandbox/enter" --tree "$tree" -- python3 - "$runs" "$src/tests/services/dnsmasq_query.py" <<'EOF'
import statistics, subprocess, sys, time
runs, query_py = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, query_py.rsplit("/", 1)[0])
from dnsmasq_query import query

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

sh("ip link add br0 type bridge && ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up")
with open("/tmp/hosts", "w") as f:
    f.write("127.0.0.1\tlocalhost\n192.168.1.1\trouter\n")
sh("ln -sf /tmp/hosts /etc/hosts")
for kv in ("lan_proto=dhcp", "lan_ifname=br0", "lan_ipaddr=192.168.1.1", "lan_netmask=255.255.255.0",
           "router_name=router", "dhcp_start=192.168.1.100", "dhcp_num=50", "dhcp_lease=1440", "wan_dns=192.0.2.53",
           "static_leasenum=2", "static_leases=aa:bb:cc:dd:ee:01=nas=192.168.1.20= aa:bb:cc:dd:ee:02=tv=192.168.1.21=60"):
    sh(f"nvram set '{kv}'")

def answered():
    try:
        return query("router", "127.0.0.1", 53, timeout=0.02)[1] == ["192.168.1.1"]
    except OSError:
        return False

def one(method):
    t0 = time.perf_counter()
    p = subprocess.Popen(["service", "dnsmasq", method], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done = None
    # wait until the old daemon has gone (restart) before taking an answer as the new one's
    while True:
        if p.poll() is not None and done is None:
            done = time.perf_counter() - t0
        if done is not None and answered():
            return time.perf_counter() - t0, done
        if time.perf_counter() - t0 > 10:
            sys.exit(f"no answer after {method}")
        time.sleep(0.001)

res = {"start (stopped)": [], "restart (running)": []}
cmd = {"start (stopped)": [], "restart (running)": []}
for _ in range(runs):
    sh("service dnsmasq stop")
    a, c = one("start"); res["start (stopped)"].append(a); cmd["start (stopped)"].append(c)
    a, c = one("restart"); res["restart (running)"].append(a); cmd["restart (running)"].append(c)

def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]

print(f"dnsmasq: {runs} runs each, times in ms (command: until `service` returns; answer: until 127.0.0.1 answers)")
for name in res:
    r, c = res[name], cmd[name]
    print(f"  {name:18} command median {statistics.median(c)*1e3:6.1f}  p90 {pct(c, .9)*1e3:6.1f}   "
          f"answer median {statistics.median(r)*1e3:6.1f}  p90 {pct(r, .9)*1e3:6.1f}")
EOF
