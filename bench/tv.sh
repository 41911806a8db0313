#!/usr/bin/env bash
# The TV layout's group: one focus move on a 300-tile grid against KeyNavigation (bench_tv,
# offscreen), then launch to the TV main page's first frame against a minimal 1280x720 Qt Quick
# window on one headless desktop (bench/tv_ui.py). Prints `name value` lines: the ratios and
# their raw figures.
# Usage: bench/tv.sh path/to/bench_tv
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
src=${VANTOREL_SOURCE_DIR:?}
cmake --build "$build" -j "$(nproc)" --target Vantorel VantorelCore vantorel-fake-account bench_appstart_min >/dev/null
QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software "$bin" | grep '^tv\.'
python3 "$src/bench/tv_ui.py" "$build" "$build/bench/bench_appstart_min"
