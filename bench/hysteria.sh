#!/usr/bin/env bash
# The hysteria outbound and its packet layers, one run, against the peers they are measured with:
# - hysteria.lossy_ratio_vs_ngtcp2: goodput of a timed download through the UDP impairment relay
#   (100 Mbit/s, 50 ms round trip, 5 % loss each way), Hysteria with up and down 90 Mbit/s through
#   the engine's mixed port, over gtlsclient downloading from gtlsserver on the same path (above 1:
#   ours moves more);
# - hysteria.tcp_ratio_vs_ngtcp2: a 1 GiB download on clean loopback (rates above the link)
#   through the mixed port, against gtlsclient from gtlsserver (time ratio; above 1: ours is
#   faster);
# - hysteria.xplus_ratio_vs_plain: our QUIC bulk transfer over XPlus sockets against plain ones;
# - hysteria.gecko_ratio_vs_salamander: the same over gecko against Salamander alone (time ratios;
#   above 1: the wrapped transfer is faster).
#
# Usage: bench/hysteria.sh path/to/bench_hysteria
# Settings: HYSTERIA_BENCH_SECONDS (the lossy downloads, 20), HYSTERIA_BENCH_BYTES (the clean
# download, 1073741824), HYSTERIA_BENCH_WRAP_BYTES (each wrapped transfer, 268435456),
# HYSTERIA_BENCH_WRAP_ROUNDS (rounds of the four wrapped transfers, 5; the medians count).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in gtlsclient gtlsserver openssl; do
  command -v "$p" >/dev/null || { echo "hysteria bench: $p is not installed" >&2; exit 1; }
done
secs=${HYSTERIA_BENCH_SECONDS:-20}
bytes=${HYSTERIA_BENCH_BYTES:-1073741824}
wrapBytes=${HYSTERIA_BENCH_WRAP_BYTES:-268435456}
wrapRounds=${HYSTERIA_BENCH_WRAP_ROUNDS:-5}
rate=12500000
delay=25
loss=0.05
queue=$(awk -v r="$rate" -v d="$delay" 'BEGIN{printf "%d", r * 2 * d / 1000}')
build=${VANTOREL_BUILD:-$(dirname "$(dirname "$bin")")}
relay=$build/tests/udp_impair/udp_impair
[ -x "$relay" ] || cmake --build "$build" --target udp_impair >/dev/null
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
body=$((100 * 1024 * 1024 * 1024))
gq=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((body + 1)) \
  127.0.0.1 "$gq" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
waitudp "$gq" || { echo "hysteria bench: gtlsserver did not start" >&2; cat "$dir/gtlsserver.log" >&2; exit 1; }

printf 'hysteria.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"

# 1. Through the lossy path: ours, then gtlsclient behind the same relay settings.
ours=$("$bin" --part dl --seconds "$secs" --up 90 --down 90 --relay "$relay" --delay "$delay" --rate "$rate" \
  --queue "$queue" --loss "$loss" | field hysteria.dl_mbps || true)
rp=$(freeport)
"$relay" --listen "127.0.0.1:$rp" --target "127.0.0.1:$gq" --delay-up "$delay" --delay-down "$delay" \
  --rate-up "$rate" --rate-down "$rate" --queue "$queue" --loss-up "$loss" --loss-down "$loss" >"$dir/relay.log" 2>&1 &
relayPid=$!
pids+=("$relayPid")
waitudp "$rp" || { echo "hysteria bench: the relay did not start" >&2; exit 1; }
mkdir "$dir/dl"
timeout -s INT "$secs" gtlsclient -q --no-quic-dump --no-http-dump --download="$dir/dl" --timeout=60s \
  127.0.0.1 "$rp" "https://127.0.0.1:$rp/$body" >"$dir/client.log" 2>&1 || true
kill "$relayPid" 2>/dev/null || true
got=$(stat -c %s "$dir/dl/$body" 2>/dev/null || echo 0)
theirs=$(awk -v b="$got" -v s="$secs" 'BEGIN{printf "%.3f", b * 8 / s / 1e6}')
printf 'hysteria.lossy_mbps %s\nhysteria.lossy_ngtcp2_mbps %s\n' "${ours:-0}" "$theirs"
printf 'hysteria.lossy_ratio_vs_ngtcp2 %s\n' "$(ratio "${ours:-0}" "$theirs")"

# 2. Clean loopback bulk: ours, then gtlsclient from gtlsserver.
ours=$("$bin" --part dl --bytes "$bytes" --up 100000 --down 100000 | field hysteria.dl_seconds || true)
/usr/bin/time -f '%e' -o "$dir/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  127.0.0.1 "$gq" "https://127.0.0.1:$gq/$bytes" >"$dir/gtls.out" 2>&1 || echo "hysteria bench: gtlsclient failed" >&2
theirs=$(cat "$dir/time")
printf 'hysteria.dl_seconds %s\nhysteria.dl_ngtcp2_seconds %s\n' "${ours:-0}" "$theirs"
printf 'hysteria.tcp_ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${ours:-0}")"

# 3. and 4. Wrapped sockets under our QUIC: the median of alternating rounds (one transfer is
# under a second, and one alone swung by half from run to run on a quiet machine).
declare -A t=() all=()
for _ in $(seq "$wrapRounds"); do
  for w in plain xplus salamander gecko; do
    v=$("$bin" --part wrap --wrap "$w" --bytes "$wrapBytes" | field "hysteria.wrap_${w}_seconds" || true)
    all[$w]+="${v:-0}"$'\n'
  done
done
for w in plain xplus salamander gecko; do
  t[$w]=$(printf '%s' "${all[$w]}" | median)
  printf 'hysteria.wrap_%s_seconds %s\n' "$w" "${t[$w]:-0}"
done
printf 'hysteria.xplus_ratio_vs_plain %s\n' "$(ratio "${t[plain]:-0}" "${t[xplus]:-0}")"
printf 'hysteria.gecko_ratio_vs_salamander %s\n' "$(ratio "${t[salamander]:-0}" "${t[gecko]:-0}")"
