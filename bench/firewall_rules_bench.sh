#!/bin/bash
# In-process figures of the IPv4 rule-set builder (bench/firewall_rules_bench.cpp), run in a sandbox
# because the builder writes kernel settings and address aliases as it goes.
#
#   bench/firewall_rules_bench.sh BUILD_DIR [benchmark options, e.g. --benchmark_repetitions=5]
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [benchmark options]}")
shift
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../tests/sandbox/enter" -- "$build/bench/firewall_rules_bench" "$@"
