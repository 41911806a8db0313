#!/usr/bin/env bash
# The cost of a cold build of the plain configuration: configured in a temporary folder, ccache
# off, everything built. Prints the compile time summed from ninja's log over the files compiled
# (precompiling headers counts as compile time, not as files), the slowest file and the count.
# VANTOREL_BENCH_BASE=REV also builds that revision in the same run, side by side with this tree
# (half the jobs each, so the machine's load hits both alike), printed as build.base.*.
# VANTOREL_JOBS sets the jobs (default: the cores).
# It also prints the preprocessed size (thousands of lines, build.preprocessed_kloc.NAME) of two
# small files, the weight that the interface headers put on every file: tunnel/retry.cpp and the
# mixed listener's mixed.cpp, looked up by name below engine/ so that a move keeps them measured.
# VANTOREL_BENCH_KLOC_ONLY=1 only configures and prints those (seconds instead of a cold build).
set -euo pipefail
here=${VANTOREL_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
jobs=${VANTOREL_JOBS:-$(nproc)}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-bench-build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export CCACHE_DISABLE=1

# kloc SRC BUILD PREFIX: prints the PREFIX.preprocessed_kloc.* lines of a configured build.
kloc() {
  local src=$1 build=$2 prefix=$3 name file
  for name in retry mixed; do
    file=$(find "$src/engine" -name "$name.cpp" -not -name '*_test.cpp' | sort | head -n 1)
    [ -n "$file" ] || { echo "$name.cpp: not found below $src/engine" >&2; return 1; }
    echo "$prefix.preprocessed_kloc.$name $(python3 "$here/bench/support/preprocessed_kloc.py" "$build" "$file")"
  done
}

# measure SRC BUILD JOBS PREFIX: builds and prints PREFIX.* lines.
measure() {
  local src=$1 build=$2 j=$3 prefix=$4 t0=$SECONDS
  "$src/scripts/setup" "$build" >/dev/null
  if [ -n "${VANTOREL_BENCH_KLOC_ONLY:-}" ]; then kloc "$src" "$build" "$prefix"; return; fi
  /usr/bin/time -f "%U %S" -o "$build.cpu" cmake --build "$build" -j "$j" >"$build.log" 2>&1 ||
    { tail -n 30 "$build.log"; return 1; }
  # Sources inside unity batches: one #include line each in the generated batch files.
  local batched
  batched=$(find "$build" -path '*/Unity/unity_*' -name '*.cxx' -exec cat {} + 2>/dev/null | grep -c '^#include' || true)
  awk -v p="$prefix" -v wall=$((SECONDS - t0)) -v batched="$batched" -v cpu="$(awk '{print $1 + $2}' "$build.cpu")" '
    NR > 1 && ($4 ~ /\.o$/ || $4 ~ /\.(gch|pch)$/) {
      s = ($2 - $1) / 1000; sum += s
      if ($4 ~ /\.o$/) {
        if ($4 ~ /\/Unity\/unity_/) units++; else files++
        if (s > max) max = s
      }
    }
    END {
      files += batched
      printf "%s.compile_s_per_file %.2f\n%s.max_file_s %.1f\n%s.files %d\n%s.units %d\n%s.wall_s %d\n%s.cpu_s %d\n",
             p, sum / files, p, max, p, files, p, files - batched + units, p, wall, p, cpu
    }' "$build/.ninja_log"
  kloc "$src" "$build" "$prefix"
}

if [ -n "${VANTOREL_BENCH_BASE:-}" ]; then
  mkdir -p "$tmp/base"
  git -C "$here" archive "$VANTOREL_BENCH_BASE" | tar -x -C "$tmp/base"
  half=$(( jobs > 1 ? jobs / 2 : 1 ))
  measure "$tmp/base" "$tmp/base-build" "$half" build.base >"$tmp/base.out" &
  base=$!
  measure "$here" "$tmp/build" "$half" build
  wait "$base"
  cat "$tmp/base.out"
else
  measure "$here" "$tmp/build" "$jobs" build
fi
