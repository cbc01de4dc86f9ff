#!/bin/bash
# Whole-process figures of the firewall start for a large configuration (256 port forwards, 50
# range forwards, 20 access groups, 50 UPnP mappings, every service that opens a port on), inside a
# sandbox, against their floor in the same run:
#   - `service firewall start` against `iptables-restore` of the same file alone (limit: 1.2 times);
#   - the same rules loaded as one iptables command each (how much slower that is);
#   - peak resident memory of the firewall start (limit: 8 MiB);
#   - for reference, the start with the IPv6 filter on (about 70 ip6tables runs).
# Medians of interleaved runs. The kernel here lacks TRIGGER and webstr: their lines are taken out
# of the generated file once, and the firewall's iptables-restore (first on PATH) loads that file.
#
#   bench/firewall_bench.sh BUILD_DIR [RUNS]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
runs=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/firewall_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/tree cmake --install "$build" --prefix / >/dev/null
cp "$here/firewall_bench_inner.py" "$work/inner.py"
"$here/../tests/sandbox/enter" --tree "$work/tree" --bind "$work" -- /usr/bin/python3 "$work/inner.py" "$runs"
