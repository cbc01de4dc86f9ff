#!/bin/bash
# Whole-process figures of the tc work of a `service qos start` for 64 per-client classes (32 MAC
# and 32 address entries) and 32 service classes, inside a sandbox, against its floor in the same
# run: a bare `tc -force -batch` of the same commands (the batches the start ran, captured once),
# and the same commands as one `tc` process each. See qos_bench_inner.py for how the start's tc share
# is measured.
#
#   bench/qos_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/qos_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/tree cmake --install "$build" --prefix / >/dev/null
cp "$here/qos_bench_inner.py" "$work/inner.py"
"$here/../tests/sandbox/enter" --tree "$work/tree" --bind "$work" -- /usr/bin/python3 "$work/inner.py" "$runs"
