#!/usr/bin/env bash
# The app socket against the real VantorelCore: apply time of a 10,000-proxy profile, getTraffic
# round trips per second, and resident memory with the default profile applied and listening.
# Usage: bench/bridge.sh path/to/bench_bridge
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
cmake --build "$build" -j "$(nproc)" --target VantorelCore >/dev/null
"$bin" --core "$build/core/VantorelCore" --profile "$VANTOREL_SOURCE_DIR/tools/profiles/default.yaml"
