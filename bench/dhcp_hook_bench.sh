#!/bin/bash
# The DHCP hook's hot path, from a "bound" event to `wanup` = 1, inside a sandbox:
#   - the median time of "/tmp/dhcpc bound" with a changed lease (so every run goes the whole way
#     through the WAN-up actions), against /bin/true in the same run;
#   - the child processes that path spawns (counted with strace when it is installed).
# Services whose routines are not part of the build are skipped by the WAN-up actions, so the
# figures are those of this build.
#
#   bench/dhcp_hook_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-200}
here=$(dirname "$(realpath "$0")")
tree=$(mktemp -d /tmp/dhcp_hook_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null
mkdir -p "$tree/etc/dhcp_hook_bench"

cat >"$tree/etc/dhcp_hook_bench/bench.py" <<'PY'
import os, shutil, statistics, subprocess, sys, time
runs = int(sys.argv[1])
null = os.open("/dev/null", os.O_WRONLY)
subprocess.run("ip link add eth1 type veth peer name peer1 && ip link set peer1 up && ln -s /sbin/rc /tmp/dhcpc",
               shell=True, check=True)
# a router from factory defaults, with its WAN on a veth
subprocess.run(["service", "restore_defaults", "start"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for kv in ("wan_proto=dhcp", "wan_ifname=eth1", "lan_ipaddr=192.168.1.1", "lan_netmask=255.255.255.0"):
    subprocess.run(["nvram", "set", kv], check=True)
leases = [dict(interface="eth1", ip=f"10.1.1.{n}", subnet="255.255.255.0", router="10.1.1.1",
               dns="10.1.1.53 10.1.1.54", domain="isp.example", lease="3600") for n in (5, 6)]

def spawn(argv, env):
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                                           (os.POSIX_SPAWN_DUP2, null, 2)])
    return os.waitpid(pid, 0)[1]

def nvram_get(key):
    return subprocess.run(["nvram", "get", key], capture_output=True, text=True).stdout.strip()

times = {"true": [], "bound": []}
for i in range(runs):                       # interleaved, so drift hits both alike
    env = {**os.environ, **leases[i % 2]}
    t0 = time.perf_counter_ns()
    spawn(["/bin/true"], env)
    times["true"].append(time.perf_counter_ns() - t0)
    subprocess.run(["nvram", "set", "wanup=0"], check=True)
    t0 = time.perf_counter_ns()
    st = spawn(["/tmp/dhcpc", "bound"], env)
    dt = time.perf_counter_ns() - t0
    if st != 0 or nvram_get("wanup") != "1":
        sys.exit(f"bound did not reach wanup (status {st})")
    times["bound"].append(dt)
med = {k: statistics.median(v) / 1e3 for k, v in times.items()}
print(f"median of {runs} runs each (a changed lease every run):")
print(f"  /bin/true            {med['true']:9.1f} us")
print(f"  /tmp/dhcpc bound     {med['bound']:9.1f} us   {med['bound'] / med['true']:.1f} x /bin/true")
if shutil.which("strace"):
    env = {**os.environ, **leases[runs % 2]}
    # the daemons the path restarts keep running under the tracer: it is cut off after a while
    subprocess.run(["timeout", "-s", "KILL", "8", "strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                    "-o", "/tmp/strace.log", "/tmp/dhcpc", "bound"], env=env, stdout=null, stderr=null,
                   stdin=subprocess.DEVNULL)
    execs = [l for l in open("/tmp/strace.log") if "execve(" in l and "= 0" in l and "strace" not in l]
    print(f"  child processes      {len(execs) - 1}")
    for l in execs[1:]:
        print("    " + l.split("execve(", 1)[1].split(",", 1)[0])
else:
    print("  child processes      (strace is not installed)")
PY

exec "$here/../tests/sandbox/enter" --tree "$tree" -- python3 /etc/dhcp_hook_bench/bench.py "$runs"
