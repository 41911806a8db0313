#!/usr/bin/env bash
# The app library's figures (bench_appcore), then the processor time of staying connected for 60 s:
# vantorel-appctl with its once-a-second polling against tools/vantorel-drive polling the same
# actions each second, each with its own core on loopback (appcore.poll_cpu_vs_drive: appctl's
# CPU seconds / the driver's; the cores' own time is left out of both).
# Usage: bench/appcore.sh path/to/bench_appcore
set -euo pipefail
bin=$1
build=${VANTOREL_BUILD:?}
src=${VANTOREL_SOURCE_DIR:?}
seconds=${VANTOREL_APPCORE_SECONDS:-60}
cmake --build "$build" -j "$(nproc)" --target VantorelCore vantorel-appctl >/dev/null
# The app's own console lines (the settings reader prints one per read) are not figures.
"$bin" --core "$build/core/VantorelCore" | grep '^appcore\.'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpu() { # processor time of all threads of a process, in nanoseconds (clock ticks are too coarse)
  cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%d\n", s}'
}
# shellcheck source=support/peers.sh
. "$(dirname "$0")/support/peers.sh"
port=$(freeport)
nowhere='{"mmdb":"http://127.0.0.1:1/m","asn":"http://127.0.0.1:1/a","geoip":"http://127.0.0.1:1/g","geosite":"http://127.0.0.1:1/s"}'
mkdir -p "$work/app"
printf '[General]\nzelvo_config="{\\"mixed-port\\":%s,\\"allow-lan\\":false,\\"tun\\":{},\\"dns\\":{},\\"rules\\":[],\\"geox-url\\":%s}"\n' \
  "$port" "$(printf '%s' "$nowhere" | sed 's/"/\\"/g')" >"$work/app/preferences.ini"
# appctl: connected, polling, for the whole time; standard input stays open until the end.
mkfifo "$work/in"
"$build/core/vantorel-appctl" --home "$work/app" --system-proxy none -c connect <"$work/in" >"$work/appctl.log" 2>&1 &
app=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '"reply":"connect","ok":true' "$work/appctl.log" 2>/dev/null && break; sleep 0.1; done
a0=$(cpu "$app")
sleep "$seconds"
a1=$(cpu "$app")
echo quit >&3
exec 3>&-
wait "$app" || true

python3 "$src/tools/vantorel-drive" --core "$build/core/VantorelCore" --home "$work/drive" --port "$((port + 1))" \
  --geo-base http://127.0.0.1:1/ --poll >"$work/drive.log" 2>&1 &
drv=$!
for _ in $(seq 100); do grep -q Listening "$work/drive.log" 2>/dev/null && break; sleep 0.1; done
d0=$(cpu "$drv")
sleep "$seconds"
d1=$(cpu "$drv")
kill -INT "$drv"
wait "$drv" || true
python3 -c "a, d = $a1 - $a0, $d1 - $d0; print('appcore.poll_cpu_vs_drive %.2f' % (a / max(d, 1)))"
