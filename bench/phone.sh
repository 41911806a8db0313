#!/usr/bin/env bash
# The phone layout's group: launch to the phone main page's first frame against a minimal Qt Quick
# window of 750x1082, and the mean frame time of scrolling 3,000 node tiles against a bare list of
# plain rectangles (bench/phone_ui.py), then the scan page's decoding against zbarimg
# (bench_phone_scan). Prints `name value` lines: the ratios and their raw figures.
# Usage: bench/phone.sh path/to/bench_phone
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
src=${VANTOREL_SOURCE_DIR:?}
cmake --build "$build" -j 3 --target Vantorel VantorelCore vantorel-fake-account bench_phone bench_phone_scan >/dev/null
python3 "$src/bench/phone_ui.py" "$build" "$bin"
"$build/bench/bench_phone_scan"
