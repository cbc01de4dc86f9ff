#!/bin/bash
# Whole-process figures of the dispatcher, against /bin/true in the same run, inside a sandbox:
#   - a no-op start: a service with a key list whose keys did not change (and whose process runs,
#     where it has one) — the start decision runs and decides to do nothing (limit 1.5 x /bin/true);
#   - a no-op stop (a stop routine that does nothing), the bare cost of a dispatch;
#   - the peak resident memory of the no-op start, and the stripped size of the program.
#
#   bench/service_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-300}
top=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d /tmp/service_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR="$tree" cmake --install "$build" --prefix / >/dev/null
strip -o "$tree/service.stripped" "$build/service"
echo "stripped size of service: $(stat -c %s "$tree/service.stripped") bytes (limit 2 MiB)"
"$top/tests/sandbox/enter" --tree "$tree" -- /usr/bin/python3 - "$runs" <<'PY'
import os, statistics, subprocess, sys
runs = int(sys.argv[1])
listing = subprocess.run(["/sbin/service"], capture_output=True, text=True).stdout
# the services with a key list, cheapest first: a start routine must be part of this build
noop = None
for svc, keys in [("vpn_modules", "pptp_pass"), ("syslog", None), ("telnetd", None), ("sshd", None), ("wol", None)]:
    if any(line.split("\t")[1:2] == [svc] and "[start]" in line for line in listing.splitlines()):
        noop = svc
        break
null = os.open("/dev/null", os.O_WRONLY)
def spawn(argv):
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
    _, st, ru = os.wait4(pid, 0)
    return st, ru.ru_maxrss
cases = {"/bin/true": ["/bin/true"], "no-op stop": ["/sbin/service", "conntrack", "stop"],
}
if noop:
    spawn(["/sbin/service", noop, "start"])          # records the state of its keys
    cases[f"no-op start ({noop})"] = ["/sbin/service", noop, "start"]
import time
def peak_rss(argv):
    # GNU time reports the child's own peak (a child of this interpreter would carry its memory)
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, capture_output=True, text=True)
    return int(r.stderr.strip().splitlines()[-1])
times = {k: [] for k in cases}
rss = {k: 0 for k in cases}
for _ in range(runs):
    for name, argv in cases.items():
        t0 = time.perf_counter_ns()
        st, _ = spawn(argv)
        times[name].append(time.perf_counter_ns() - t0)
for name, argv in cases.items():
    rss[name] = peak_rss(argv)
true = statistics.median(times["/bin/true"]) / 1e3
print(f"median of {runs} runs each:")
for name in cases:
    med = statistics.median(times[name]) / 1e3
    print(f"  {name:28s} {med:8.1f} us  {med / true:5.2f} x /bin/true   peak RSS {rss[name]} KiB")
if not noop:
    print("  (no service with a key list has a start routine in this build yet)")
PY
