#!/usr/bin/env bash
# The UDP path's packet rate, then the cost of one ClientHello parse (from the sniff group).
# Usage: bench/udp.sh path/to/bench_udp
set -euo pipefail
bin=$1
"$bin"
build=${VANTOREL_BUILD:-$(dirname "$(dirname "$bin")")}
cmake --build "$build" -j 2 --target bench_sniff >/dev/null
"$build/bench/bench_sniff" --benchmark_filter='^sniff\.tls_ns$' | grep '^sniff\.tls_ns '
