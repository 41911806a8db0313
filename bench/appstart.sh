#!/usr/bin/env bash
# The app's start-up group: the account client's request cost (bench_appstart), then launch to
# first frame and idle memory against a minimal Qt Quick window on one headless desktop
# (bench/appstart_ui.py). Prints `name value` lines: the ratios and their raw figures.
# Usage: bench/appstart.sh path/to/bench_appstart
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
src=${VANTOREL_SOURCE_DIR:?}
cmake --build "$build" -j "$(nproc)" --target Vantorel VantorelCore vantorel-fake-account bench_appstart_min >/dev/null
# The client's request log lines are not figures.
"$bin" | grep '^app\.'
python3 "$src/bench/appstart_ui.py" "$build" "$build/bench/bench_appstart_min"
