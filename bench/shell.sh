#!/usr/bin/env bash
# The desktop shell's group: the QR reader against zbarimg on the same 200 pictures made with
# qrencode, one tray menu rebuild against a bare QMenu (both in bench_shell), and a second launch
# of the app (which forwards to the running one and exits) against starting and ending a minimal
# QGuiApplication. Prints `name value` lines: the ratios and their raw figures.
# Usage: bench/shell.sh path/to/bench_shell
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
src=${VANTOREL_SOURCE_DIR:?}
cmake --build "$build" -j "$(nproc)" --target Vantorel VantorelCore bench_shell_min >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/qr"
for i in $(seq 1 200); do
  qrencode -s 4 -o "$work/qr/$(printf %03d "$i").png" "https://sub.example/$i/profile?token=$(printf %040d "$i")"
done
# zbarimg over the folder, one process as the app reads them in one.
start=$(date +%s.%N)
zbarimg -q --raw "$work"/qr/*.png >/dev/null
end=$(date +%s.%N)
zbar=$(echo "$end - $start" | bc -l)
out=$(QT_QPA_PLATFORM=offscreen "$bin" "$work/qr" "$build/assets/images/icon_white.png")
echo "$out"
ours=$(echo "$out" | awk '$1=="shell.qr_decode_seconds"{print $2}')
printf 'shell.zbarimg_seconds %.4f\n' "$zbar"
printf 'shell.qr_decode_vs_zbarimg %.3f\n' "$(echo "$zbar / $ours" | bc -l)"
python3 "$src/bench/shell_launch.py" "$build" "$build/bench/bench_shell_min"
