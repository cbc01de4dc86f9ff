#!/bin/bash
# Whole-process figures of the configuration store, against their floor in the same run:
#   - `nvram get` of one key in a 4,000-key store, against /bin/true (limit: 1.5 times);
#   - `nvram show` of that store (limit: 10 ms);
#   - 16 processes at once, each running `nvram set` 500 times: all 8,000 keys must be there.
# Medians of many interleaved runs (the machines are noisy). Only temporary directories are used
# (NVRAM_DIR and NVRAM_COMMIT_FILE point there), so this can run outside the sandbox.
#
#   bench/nvram_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-200}
nvram=$(realpath "$build/nvram")
[ -x "$nvram" ] || { echo "no $nvram" >&2; exit 1; }

work=$(mktemp -d /tmp/nvram_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export NVRAM_DIR=$work/run NVRAM_COMMIT_FILE=$work/etc/nvram.bin

# A store shaped like a router's: short keys and values, a few long ones (scripts, certificates).
args=()
for i in $(seq 1 4000); do
    case $((i % 100)) in
    0) args+=(set "script_$i=$(printf '#!/bin/sh\necho line %s\n' $(seq 1 40))") ;;
    *) args+=(set "wl$((i % 4))_setting_$i=value-$i") ;;
    esac
done
"$nvram" "${args[@]}"
[ "$("$nvram" show 2>/dev/null | grep -c '^[a-z].*_[0-9]*=')" -ge 4000 ] || { echo "store not filled" >&2; exit 1; }

python3 - "$runs" "$nvram" <<'EOF'
import os, statistics, sys, time
runs, nvram = int(sys.argv[1]), sys.argv[2]
null = os.open("/dev/null", os.O_WRONLY)
cases = {
    "/bin/true": ["/bin/true"],
    "nvram get": [nvram, "get", "wl1_setting_2001"],
    "nvram show": [nvram, "show"],
}
times = {name: [] for name in cases}
for _ in range(runs):                      # interleaved, so drift hits every case alike
    for name, argv in cases.items():
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        _, st = os.waitpid(pid, 0)
        times[name].append(time.perf_counter_ns() - t0)
        if st != 0:
            sys.exit(f"{name} failed with status {st}")
med = {name: statistics.median(t) / 1e3 for name, t in times.items()}
ratio = med["nvram get"] / med["/bin/true"]
print(f"median of {runs} runs each (4,000-key store):")
print(f"  /bin/true    {med['/bin/true']:8.1f} us")
print(f"  nvram get    {med['nvram get']:8.1f} us   {ratio:.2f} x /bin/true   (limit 1.50)  {'ok' if ratio <= 1.5 else 'OVER'}")
print(f"  nvram show   {med['nvram show']:8.1f} us   (limit 10000)  {'ok' if med['nvram show'] < 10000 else 'OVER'}")
EOF

# 16 writers at once, each one process per key
export NVRAM_DIR=$work/concurrent
t0=$(date +%s%N)
for p in $(seq 0 15); do
    ( for i in $(seq 0 499); do "$nvram" set "p${p}_k${i}=$((p * 500 + i))"; done ) &
done
wait
t1=$(date +%s%N)
count=$("$nvram" show 2>/dev/null | grep -c '^p[0-9]*_k[0-9]*=' || true)
echo "16 processes x 500 'nvram set' runs at once: $count of 8000 keys present, $(( (t1 - t0) / 1000000 )) ms wall" \
     "$([ "$count" -eq 8000 ] && echo ok || echo LOST)"
[ "$count" -eq 8000 ]
