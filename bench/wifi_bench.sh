#!/bin/bash
# The radio bring-up (`service configurewifi start`) for two described radios with four virtual
# access points each, inside a sandbox with the firmware tree of BUILD_DIR: wall time (median and
# 90th percentile), the number of child processes it starts (pids the sandbox's PID namespace
# handed out during the run) against the ten interfaces it configures, and its own CPU time (read
# from the exited process before it is reaped: its children's time not counted). iw, hostapd and
# wpa_supplicant are recording stand-ins (near free).
#
#   bench/wifi_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-30}
src=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d /tmp/wifi_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null

exec "$src/tests/sandbox/enter" --tree "$tree" --record hostapd --record wpa_supplicant --record startservice \
    -- python3 - "$runs" <<'EOF'
import json, os, statistics, subprocess, sys, time
runs = int(sys.argv[1])

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

radio = lambda phy, band, mac: {"phy": phy, "driver": "ath10k", "hwaddr": mac, "bands": [band],
                                "ht": ["LDPC", "HT40", "SHORT-GI-20", "SHORT-GI-40"],
                                "vht": ["RXLDPC", "SHORT-GI-80"] if band == "5" else None}
radios = [radio(0, "2.4", "00:11:22:33:44:55"), radio(1, "5", "00:11:22:33:44:66")]
for r in radios:
    if r["vht"] is None:
        del r["vht"]
with open("/etc/radios.json", "w") as f:
    json.dump({"radios": radios}, f)
sh("ip link add br0 type bridge && ip link set br0 up")
kv = ["lan_ifname=br0", "lan_ipaddr=192.168.1.1", "wan_proto=disabled", "wlan0_channel=2437", "wlan1_channel=0",
      "wlan1_channelbw=80"]
for n in (0, 1):
    kv.append(f"wlan{n}_vifs=" + " ".join(f"wlan{n}.{k}" for k in range(1, 5)))
    kv += [f"wlan{n}_akm=psk2 psk3", f"wlan{n}_wpa_psk=bench pass phrase", f"wlan{n}_ccmp=1", f"wlan{n}_ssid=r{n}"]
    for k in range(1, 5):
        kv += [f"wlan{n}.{k}_ssid=r{n}v{k}", f"wlan{n}.{k}_akm=psk2", f"wlan{n}.{k}_wpa_psk=bench pass phrase",
               f"wlan{n}.{k}_ccmp=1"]
subprocess.run(["nvram"] + [w for x in kv for w in ("set", x)], check=True)

def last_pid():
    with open("/proc/loadavg") as f:
        return int(f.read().split()[-1])

def one(argv):
    before = last_pid()
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - t0
    with open(f"/proc/{p.pid}/schedstat") as f:
        cpu = int(f.read().split()[0]) / 1e9
    if p.wait() != 0:
        sys.exit(f"{argv} failed")
    return wall, cpu, last_pid() - before - 1

def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]

one(["service", "configurewifi", "start"])   # the store and page cache warm
res = [one(["service", "configurewifi", "start"]) for _ in range(runs)]
wall, own, children = zip(*res)
conf = open("/tmp/wlan1_hostap.conf").read()
assert conf.count("bss=") == 4, "four virtual access points expected"
print(f"configurewifi, 2 radios x (1 + 4 virtual) access points = 10 interfaces, {runs} runs")
print(f"  wall    median {statistics.median(wall)*1e3:6.1f} ms  p90 {pct(wall, .9)*1e3:6.1f} ms")
print(f"  own CPU median {statistics.median(own)*1e3:6.1f} ms  p90 {pct(own, .9)*1e3:6.1f} ms")
print(f"  child processes {statistics.median(children):.0f} per run"
      f" ({statistics.median(children) / 10:.1f} per interface)")
EOF
