#!/bin/bash
# The boot from a factory-reset store on the generic x86 board: `service post_sysinit start` then
# `service init_start start`, each run in a fresh sandbox. Reports the median wall time of the pair
# against its floor in the same run (a sandboxed `/bin/true` pair), and the number of child
# processes the pair spawned (every process of the traced tree, less the shell and the two runs;
# forks without exec, such as the asynchronous commits, count too).
#
#   bench/boot_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d /tmp/boot_bench.XXXXXX)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix / >/dev/null

timed() { echo 't0=$(date +%s%N); '"$1"'; t1=$(date +%s%N); echo "time $(( (t1 - t0) / 1000 ))"'; }
boot_cmd=$(timed 'service post_sysinit start >/dev/null 2>&1; service init_start start >/dev/null 2>&1')
floor_cmd=$(timed '/bin/true; /bin/true')
boot=() base=()
for _ in $(seq 1 "$runs"); do
    boot+=("$("$top/tests/sandbox/enter" --tree "$tree" -- sh -c "$boot_cmd" | sed -n 's/^time //p')")
    base+=("$("$top/tests/sandbox/enter" --tree "$tree" -- sh -c "$floor_cmd" | sed -n 's/^time //p')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

procs="unknown (no strace)"
execs=""
if command -v strace >/dev/null; then
    out=$("$top/tests/sandbox/enter" --tree "$tree" -- sh -c '
        # (the daemons the boot starts keep running: the trace is cut off after a few seconds)
        timeout -s KILL 5 strace -f -qq -e trace=process -o /tmp/trace sh -c "service post_sysinit start; service init_start start" >/dev/null 2>&1 </dev/null
        sleep 0.5
        echo "procs $(( $(cut -d" " -f1 /tmp/trace | sort -u | wc -l) - 3 ))"
        # the commands run (the first successful exec of each process)
        grep -v ENOENT /tmp/trace | grep -o "execve(\"[^\"]*\"" | sed "s/execve(\"//; s/\"$//" | sort | uniq -c | tr "\n" ";"')
    procs=$(sed -n 's/^procs //p' <<<"$out")
    execs=$(grep -v '^procs ' <<<"$out" || true)
fi
echo "boot from a factory-reset store, median of $runs runs (generic x86 board):"
echo "  post_sysinit + init_start   $(median "${boot[@]}") us wall"
echo "  floor (/bin/true twice)     $(median "${base[@]}") us wall"
echo "  child processes spawned     $procs"
[ -z "$execs" ] || echo "  commands run                $execs"
