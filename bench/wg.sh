#!/usr/bin/env bash
# The WireGuard outbound against wireguard-go, one run, between two network namespaces made here:
# a server namespace running wireguard-go with nginx on its tunnel address, and a client
# namespace linked to it by a veth pair, where both clients run:
# - wg.tcp_ratio_vs_wggo: one HTTP download of WG_BENCH_BYTES (1 GiB) from the server's nginx
#   through the engine's mixed port and WireGuard outbound, over the same download by curl over a
#   wireguard-go client interface in the client namespace, to the same server.
# - wg.udp_pps_ratio_vs_wggo: UDP echo packets per second to an echo server on the server's tunnel
#   address, through the engine's SOCKS5 UDP relay and outbound over the same by the wireguard-go
#   client.
# - wg.stack_ratio_vs_veth: one TCP stream between two stack devices whose packets cross the veth
#   (as UDP datagrams) over the same stream by the kernel's TCP on the veth.
# - wg.tcp_ratio_vs_kernel needs the kernel's WireGuard: printed as "missing" with the reason on
#   stderr when the kernel has none.
# Usage: bench/wg.sh path/to/bench_wg   (root)
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/netns.sh
. "$here/support/netns.sh"
bytes=${WG_BENCH_BYTES:-1073741824}
[ "$(id -u)" = 0 ] || { echo "wg bench: needs root (network namespaces)" >&2; exit 1; }
for p in wireguard-go wg nginx curl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "wg bench: $p is not installed" >&2; exit 1; }
done
netns_pair wgb

key() { wg genkey; }
pub() { echo "$1" | wg pubkey; }
spriv=$(key) cpriv=$(key) epriv=$(key)
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
bgS wireguard-go -f wgs >/dev/null 2>&1
bgC wireguard-go -f wgc >/dev/null 2>&1
for _ in $(seq 50); do S wg show wgs >/dev/null 2>&1 && C wg show wgc >/dev/null 2>&1 && break; sleep 0.1; done
printf '[Interface]\nPrivateKey = %s\nListenPort = 51820\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.2/32\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.3/32\n' \
  "$spriv" "$(pub "$epriv")" "$(pub "$cpriv")" >"$dir/s.conf"
S wg setconf wgs "$dir/s.conf"
printf '[Interface]\nPrivateKey = %s\n\n[Peer]\nPublicKey = %s\nEndpoint = 10.77.0.2:51820\nAllowedIPs = 10.99.0.1/32\n' \
  "$cpriv" "$(pub "$spriv")" >"$dir/c.conf"
C wg setconf wgc "$dir/c.conf"
ip -n "$s" addr add 10.99.0.1/24 dev wgs; ip -n "$s" link set wgs mtu 1420 up
ip -n "$c" addr add 10.99.0.3/32 dev wgc; ip -n "$c" link set wgc mtu 1420 up
ip -n "$c" route add 10.99.0.1/32 dev wgc

truncate -s "$bytes" "$dir/big"
chmod 755 "$dir"; chmod 644 "$dir/big"  # nginx's workers read it as another user
cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events {}
http { access_log off; sendfile on; server { listen 10.99.0.1:80; root $dir; } }
CONF
bgS nginx -c "$dir/nginx.conf" -g 'daemon off;' >/dev/null 2>&1
sleep 0.5

: >"$dir/engine.log"
bgC "$bin" --mode engine --server 10.77.0.2 --port 51820 --private-key "$epriv" --public-key "$(pub "$spriv")" --ip 10.99.0.2 \
  >"$dir/engine.log" 2>&1
for _ in $(seq 50); do grep -q READY "$dir/engine.log" && break; sleep 0.1; done
port=$(awk '/READY/ {print $2}' "$dir/engine.log")
[ -n "$port" ] || { cat "$dir/engine.log" >&2; exit 1; }

# Bytes per second of one download.
# Bytes per second of one download; 0 unless it was whole (an error page is no measurement).
speed() {
  C curl -fsS --max-time 300 --noproxy '' -o /dev/null -w '%{size_download} %{speed_download}\n' "$@" |
    awk -v want="$bytes" '$1 == want {print $2; ok = 1} END {if (!ok) print 0}'
}
wggo=$(speed http://10.99.0.1/big)
# WG_BENCH_PERF=FILE: a perf profile (call graphs) of the engine during its download.
engine_pid=${pids[-1]}
if [ -n "${WG_BENCH_PERF:-}" ]; then
  perf record -g -o "$WG_BENCH_PERF" -p "$engine_pid" >/dev/null 2>&1 & perf_pid=$!
  sleep 0.3
fi
engine=$(speed -x "socks5h://127.0.0.1:$port" http://10.99.0.1/big)
if [ -n "${WG_BENCH_PERF:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
python3 -c "print('wg.tcp_ratio_vs_wggo', round($engine / $wggo, 3) if $wggo > 0 else 'missing')"

bgS "$bin" --mode echo --listen 10.99.0.1:7 >/dev/null 2>&1
sleep 0.3
pps() { C "$bin" --mode pps --target 10.99.0.1:7 --seconds "${WG_BENCH_SECONDS:-5}" "$@" | awk '/^pps/ {print $2}'; }
wggo_pps=$(pps)
engine_pps=$(pps --socks "$port")
python3 -c "print('wg.udp_pps_ratio_vs_wggo', round(${engine_pps:-0} / ${wggo_pps:-0}, 3) if ${wggo_pps:-0} > 0 else 'missing')"

if ip link add vwgb-k-$$ type wireguard 2>/dev/null; then
  ip link del vwgb-k-$$
  echo "wg.tcp_ratio_vs_kernel missing"
  echo "wg bench: the kernel WireGuard run is not built yet" >&2
else
  echo "wg.tcp_ratio_vs_kernel missing"
  echo "wg bench: skipped wg.tcp_ratio_vs_kernel: this kernel has no WireGuard module" >&2
fi

stack=$("$bin" --mode stack --ns-a "$c" --ns-b "$s" --a 10.77.0.1 --b 10.77.0.2 --bytes "${WG_BENCH_STACK_BYTES:-268435456}")
sbps=$(echo "$stack" | awk '/^stack_bps/ {print $2}') vbps=$(echo "$stack" | awk '/^veth_bps/ {print $2}')
python3 -c "print('wg.stack_ratio_vs_veth', round(${sbps:-0} / ${vbps:-0}, 3) if ${vbps:-0} > 0 else 'missing')"
echo "wg bench: udp pps engine $engine_pps wireguard-go $wggo_pps; stack $sbps B/s veth $vbps B/s; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
