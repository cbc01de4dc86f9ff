#!/bin/bash
# The cost of `service sshd start` with a stored host key (no key generation) against a bare
# dropbear start of the same configuration, alternating in one run: each sample is the time from
# the command to the first SSH banner on port 22. Medians and 90th percentiles, inside a sandbox
# with the firmware tree of BUILD_DIR.
#
#   bench/sshd_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-30}
src=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d /tmp/sshd_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null

exec "$src/tests/sandbox/enter" --tree "$tree" -- python3 - "$runs" <<'EOF'
import socket, statistics, subprocess, sys, time
runs = int(sys.argv[1])

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

for kv in ("sshd_enable=1", "sshd_port=22", "sshd_passwd_auth=1", "http_username=bench", "http_passwd=bench",
           "sshd_authorized_keys=ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBenchBenchBenchBenchBenchBenchBenchBench bench"):
    sh(f"nvram set '{kv}'")
sh("service sshd start")   # the first start generates and stores the host key
sh("service sshd stop")

def banner():
    try:
        with socket.create_connection(("127.0.0.1", 22), timeout=0.05) as s:
            return s.recv(64).startswith(b"SSH-")
    except OSError:
        return False

def one(argv):
    t0 = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not banner():
        if time.perf_counter() - t0 > 10:
            sys.exit(f"no banner after {argv}")
        time.sleep(0.0005)
    return time.perf_counter() - t0

bare = ["dropbear", "-r", "/tmp/root/.ssh/ssh_host_ed25519_key", "-p", "22"]
res = {"service sshd start": [], "bare dropbear": []}
for _ in range(runs):
    res["service sshd start"].append(one(["service", "sshd", "start"]))
    sh("service sshd stop")
    res["bare dropbear"].append(one(bare))
    sh("service sshd stop")

def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))]

print(f"sshd: {runs} runs each, ms from the command to the SSH banner")
for name, v in res.items():
    print(f"  {name:20} median {statistics.median(v)*1e3:6.1f}  p90 {pct(v, .9)*1e3:6.1f}")
ratio = statistics.median(res["service sshd start"]) / statistics.median(res["bare dropbear"])
print(f"  ratio of the medians: {ratio:.2f}")
EOF
