#!/bin/bash
# From `service openvpn start` to the tunnel carrying a LAN host's packets, against Debian's openvpn
# started by hand with the same configuration and hooks, in one run (medians of interleaved runs).
#
#   bench/openvpn_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/openvpn_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/tree cmake --install "$build" --prefix / >/dev/null
"$here/../tests/sandbox/enter" --bind "$work" -- /usr/bin/python3 "$here/openvpn_bench_inner.py" "$here/.." \
    "$work/tree" "$runs"
