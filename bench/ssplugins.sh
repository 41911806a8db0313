#!/usr/bin/env bash
# The Shadowsocks plug-in transports against Debian's peers on loopback, one run: kcptun
# (kcptun-server and kcptun-client, crypt aes, mode fast3, windows 1024) and ss-v2ray-plugin, each
# with shadowsocks-libev aes-128-gcm. This script starts the peers; bench_ssplugins runs our side
# in process and its lossy relays. The figures are listed in bench/ssplugins.cpp; a figure whose
# parts are not there prints as "missing" with the reason on stderr.
#
# Usage: bench/ssplugins.sh path/to/bench_ssplugins
# Settings: SSPLUGINS_BENCH_BYTES (bytes per bulk run, 268435456), SSPLUGINS_BENCH_BULK_SECONDS (a
# bulk run ends after this long if its bytes are not through yet, 8), SSPLUGINS_BENCH_ROUNDS
# (alternating rounds per figure, the median taken; 3), SSPLUGINS_BENCH_LOSS_EVERY (the lossy
# relays drop every nth datagram each way, 50: 2%).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in ss-server ss-tunnel kcptun-server kcptun-client ss-v2ray-plugin; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "ssplugins bench: $p is not installed" >&2; exit 1; }
done
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

pw=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
kcp=(--key "bench kcp key" --crypt aes --mode fast3 --sndwnd 1024 --rcvwnd 1024 --quiet)
every=${SSPLUGINS_BENCH_LOSS_EVERY:-50}
sink=$(freeport)       # bench_ssplugins's sink: reads every connection to its end
ss=$(freeport)         # ss-server aes-128-gcm
kserver=$(freeport)    # kcptun-server in front of it (UDP)
kclient=$(freeport)    # kcptun-client to it
ktunnel=$(freeport)    # ss-tunnel to the sink through that
ourRelay=$(freeport)   # lossy relay for our outbound to kcptun-server (UDP)
theirRelay=$(freeport) # lossy relay for kcptun-client to kcptun-server (UDP)
lclient=$(freeport)    # kcptun-client through the lossy relay
ltunnel=$(freeport)    # ss-tunnel to the sink through that
ours=$(freeport)       # our server's kcp-tun front (UDP), started by bench_ssplugins
oclient=$(freeport)    # kcptun-client to it
otunnel=$(freeport)    # ss-tunnel to the sink through that
v2server=$(freeport)   # ss-server behind the ss-v2ray-plugin server
v2tunnel=$(freeport)   # ss-tunnel with the ss-v2ray-plugin client to it

start() {  # start LOG PROGRAM ARGS...: a background peer whose output goes to DIR/LOG.log
  local log=$1
  shift
  "$@" >"$dir/$log.log" 2>&1 &
  pids+=($!)
}
tunnel() {  # tunnel LOG LOCAL SERVER [ARGS...]: ss-tunnel from LOCAL to the sink through SERVER
  local log=$1 local=$2 server=$3
  shift 3
  start "$log" ss-tunnel -s 127.0.0.1 -p "$server" -l "$local" -b 127.0.0.1 -k "$pw" -m aes-128-gcm \
    -L "127.0.0.1:$sink" "$@"
}

start ss-server ss-server -s 127.0.0.1 -p "$ss" -k "$pw" -m aes-128-gcm
start kcptun-server kcptun-server -t "127.0.0.1:$ss" -l "127.0.0.1:$kserver" "${kcp[@]}"
start kcptun-client kcptun-client -r "127.0.0.1:$kserver" -l "127.0.0.1:$kclient" "${kcp[@]}"
tunnel tunnel-kcp "$ktunnel" "$kclient"
start relay-ours "$bin" --part relay --listen "$ourRelay" --target "$kserver" --every "$every"
start relay-theirs "$bin" --part relay --listen "$theirRelay" --target "$kserver" --every "$every"
start kcptun-client-lossy kcptun-client -r "127.0.0.1:$theirRelay" -l "127.0.0.1:$lclient" "${kcp[@]}"
tunnel tunnel-lossy "$ltunnel" "$lclient"
start kcptun-client-ours kcptun-client -r "127.0.0.1:$ours" -l "127.0.0.1:$oclient" "${kcp[@]}"
tunnel tunnel-ours "$otunnel" "$oclient"
start v2ray-server ss-server -s 127.0.0.1 -p "$v2server" -k "$pw" -m aes-128-gcm \
  --plugin ss-v2ray-plugin --plugin-opts "server;path=/ws;host=a.test"
tunnel tunnel-v2ray "$v2tunnel" "$v2server" --plugin ss-v2ray-plugin --plugin-opts "path=/ws;host=a.test"
for p in "$ss:ss-server" "$kclient:kcptun-client" "$ktunnel:tunnel-kcp" "$lclient:kcptun-client-lossy" \
  "$ltunnel:tunnel-lossy" "$oclient:kcptun-client-ours" "$otunnel:tunnel-ours" "$v2server:v2ray-server" \
  "$v2tunnel:tunnel-v2ray"; do
  waitport "${p%%:*}" || { echo "ssplugins bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done
for p in "$kserver:kcptun-server" "$ourRelay:relay-ours" "$theirRelay:relay-theirs"; do
  waitudp "${p%%:*}" || { echo "ssplugins bench: ${p#*:} did not start" >&2; cat "$dir/${p#*:}.log" >&2; exit 1; }
done

# The machine's load when the run starts (the figures are only as steady as it is).
printf 'ssplugins.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" --sink-port "$sink" --password "$pw" --kcp-server "$kserver" --kcp-tunnel "$ktunnel" \
  --lossy-relay "$ourRelay" --lossy-tunnel "$ltunnel" --our-server "$ours" --our-server-tunnel "$otunnel" \
  --v2ray-server "$v2server" --v2ray-tunnel "$v2tunnel" \
  --bytes "${SSPLUGINS_BENCH_BYTES:-268435456}" --rounds "${SSPLUGINS_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${SSPLUGINS_BENCH_BULK_SECONDS:-8}" --seconds 0 --conns 1
printf 'ssplugins.load_average_1m_end %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
