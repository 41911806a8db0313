#!/usr/bin/env bash
# The congestion controllers through the UDP impairment relay (100 Mbit/s bottleneck, 40 ms round
# trip, a queue of one bandwidth-delay product): gtlsclient downloads for a fixed time from our
# HTTP/3 server with each of our controllers and from gtlsserver with its own, in the same run, at
# 0 % and 1 % random loss (suffix .loss0 and .loss1):
# - cc.cubic.goodput_ratio_vs_ngtcp2: ours "cubic" over gtlsserver --cc=cubic (above 1: ours moves
#   more bytes);
# - cc.new_reno.goodput_ratio_vs_ngtcp2: ours "new_reno" over --cc=reno;
# - cc.bbr.goodput_ratio_vs_ngtcp2: ours "bbr" over --cc=bbr;
# - cc.bbr.queue_delay_ratio_vs_ngtcp2: the mean wait of the datagrams in the relay's queue, ours
#   "bbr" over --cc=bbr (below 1: ours keeps the queue shorter);
# - cc.bbr_kelm_v1.goodput_ratio_vs_ngtcp2: ours "bbr_kelm_v1" over --cc=bbr.
# Also prints the raw figures: cc.<name>.goodput_mbps.lossN, cc.ngtcp2_<name>.goodput_mbps.lossN and
# the queueing delays in milliseconds.
#
# Usage: bench/cc.sh path/to/bench_cc
# Settings: CC_BENCH_SECONDS (each download, 30), CC_BENCH_RATE (bytes per second, 12500000),
# CC_BENCH_DELAY_MS (each way, 20), CC_BENCH_LOSSES (percent, "0 1").
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
secs=${CC_BENCH_SECONDS:-30}
rate=${CC_BENCH_RATE:-12500000}
delay=${CC_BENCH_DELAY_MS:-20}
losses=${CC_BENCH_LOSSES:-0 1}
queue=$(awk -v r="$rate" -v d="$delay" 'BEGIN{printf "%d", r * 2 * d / 1000}')
build=${VANTOREL_BUILD:-$(dirname "$(dirname "$bin")")}
relay=$build/tests/udp_impair/udp_impair
[ -x "$relay" ] || cmake --build "$build" --target udp_impair >/dev/null
command -v gtlsclient >/dev/null && command -v gtlsserver >/dev/null || {
  echo "cc bench: gtlsclient and gtlsserver (ngtcp2-client, ngtcp2-server) are needed" >&2
  exit 1
}
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# Waits (10 s at most) until something holds UDP port $1 of 127.0.0.1.
waitudp() {
  local hex
  hex=$(printf ':%04X ' "$1")
  for _ in $(seq 100); do
    grep -q "0100007F$hex" /proc/net/udp && return 0
    sleep 0.1
  done
  return 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
body=$((100 * 1024 * 1024 * 1024))

# run SERVER-KIND CC LOSS-PERCENT: one timed download through the relay; prints "MBIT/S QUEUE-MS".
run() {
  local kind=$1 cc=$2 loss=$3 port relayPort server relayPid p
  port=$(freeport)
  if [ "$kind" = ours ]; then
    "$bin" --port "$port" --cert "$dir/cert.pem" --key "$dir/key.pem" --cc "$cc" >"$dir/server.log" 2>&1 &
  else
    gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((body + 1)) --cc="$cc" \
      127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >"$dir/server.log" 2>&1 &
  fi
  server=$!
  pids+=("$server")
  if ! waitudp "$port"; then
    echo "cc bench: the $kind server with $cc did not start" >&2
    cat "$dir/server.log" >&2
    echo "0 0"
    return
  fi
  relayPort=$(freeport)
  p=$(awk -v l="$loss" 'BEGIN{print l / 100}')
  "$relay" --listen "127.0.0.1:$relayPort" --target "127.0.0.1:$port" --delay-up "$delay" --delay-down "$delay" \
    --rate-up "$rate" --rate-down "$rate" --queue "$queue" --loss-up "$p" --loss-down "$p" >"$dir/relay.log" 2>&1 &
  relayPid=$!
  pids+=("$relayPid")
  waitudp "$relayPort" || { echo "cc bench: the relay did not start" >&2; exit 1; }
  rm -rf "$dir/dl"
  mkdir "$dir/dl"
  timeout -s INT "$secs" gtlsclient -q --no-quic-dump --no-http-dump --download="$dir/dl" --timeout=60s \
    127.0.0.1 "$relayPort" "https://127.0.0.1:$relayPort/$body" >"$dir/client.log" 2>&1 || true
  kill "$relayPid"
  wait "$relayPid" 2>/dev/null || true
  kill "$server"
  wait "$server" 2>/dev/null || true
  local bytes qms
  bytes=$(stat -c %s "$dir/dl/$body" 2>/dev/null || echo 0)
  qms=$(awk '$1=="stats" && $2=="down"{print $8}' "$dir/relay.log")
  awk -v b="$bytes" -v s="$secs" -v q="${qms:-0}" 'BEGIN{printf "%.3f %s\n", b * 8 / s / 1e6, q}'
}

for loss in $losses; do
  sfx=".loss$loss"
  declare -A mbps=() qdelay=()
  for pair in ours:cubic ours:new_reno ours:bbr ours:bbr_kelm_v1 theirs:cubic theirs:reno theirs:bbr; do
    kind=${pair%%:*}
    cc=${pair#*:}
    read -r m q < <(run "$kind" "$cc" "$loss")
    mbps[$pair]=$m
    qdelay[$pair]=$q
    label=$cc
    [ "$kind" = theirs ] && label=ngtcp2_$cc
    printf 'cc.%s.goodput_mbps%s %s\ncc.%s.queue_delay_ms%s %s\n' "$label" "$sfx" "$m" "$label" "$sfx" "$q"
  done
  printf 'cc.cubic.goodput_ratio_vs_ngtcp2%s %s\n' "$sfx" "$(ratio "${mbps[ours:cubic]}" "${mbps[theirs:cubic]}")"
  printf 'cc.new_reno.goodput_ratio_vs_ngtcp2%s %s\n' "$sfx" "$(ratio "${mbps[ours:new_reno]}" "${mbps[theirs:reno]}")"
  printf 'cc.bbr.goodput_ratio_vs_ngtcp2%s %s\n' "$sfx" "$(ratio "${mbps[ours:bbr]}" "${mbps[theirs:bbr]}")"
  printf 'cc.bbr.queue_delay_ratio_vs_ngtcp2%s %s\n' "$sfx" "$(ratio "${qdelay[ours:bbr]}" "${qdelay[theirs:bbr]}")"
  printf 'cc.bbr_kelm_v1.goodput_ratio_vs_ngtcp2%s %s\n' "$sfx" "$(ratio "${mbps[ours:bbr_kelm_v1]}" "${mbps[theirs:bbr]}")"
done
