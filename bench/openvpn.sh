#!/usr/bin/env bash
# The OpenVPN outbound against Debian's openvpn 2.6 client, one run over UDP, between two network
# namespaces made here: a server namespace running an openvpn server (certificates of
# tests/support/openvpn_pki.sh, data channel offload off) with nginx and a UDP echo server on its
# tunnel address, and a client namespace linked to it by a veth pair, where both clients run:
# - ovpn.tcp_ratio_vs_openvpn.aes128gcm, ovpn.tcp_ratio_vs_openvpn.chacha20poly1305: one HTTP
#   download of OVPN_BENCH_BYTES (1 GiB) from the server's nginx through the engine's mixed port
#   and OpenVPN outbound over the same download by curl through an openvpn client's tun device
#   (--disable-dco), to the same server, with that data cipher on both.
# - ovpn.udp_pps_ratio_vs_openvpn: UDP echo packets per second to the echo server through the
#   engine's SOCKS5 UDP relay and outbound over the same through the openvpn client (AES-128-GCM).
# - ovpn.udp_pingpong_ratio_vs_openvpn: the same with one datagram in flight (round trips per
#   second), which shows the time each side adds to a datagram rather than the server's limit.
# - ovpn.connect_ratio_vs_openvpn: the time from starting a tunnel to the first byte of an HTTP
#   answer through it (the median of OVPN_BENCH_ROUNDS new tunnels, 3), the openvpn client's over
#   a new outbound's.
# Usage: bench/openvpn.sh path/to/bench_openvpn   (root)
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/netns.sh
. "$here/support/netns.sh"
bytes=${OVPN_BENCH_BYTES:-1073741824}
rounds=${OVPN_BENCH_ROUNDS:-3}
[ "$(id -u)" = 0 ] || { echo "openvpn bench: needs root (network namespaces)" >&2; exit 1; }
for p in openvpn nginx curl openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "openvpn bench: $p is not installed" >&2; exit 1; }
done
netns_pair ovb
# Stops one background program of this script and waits until it is gone.
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# Waits (20 s at most) until the openvpn log $1 says the tunnel is up.
up() {
  for _ in $(seq 200); do grep -q 'Initialization Sequence Completed' "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "openvpn bench: openvpn did not connect:" >&2; cat "$1" >&2; return 1
}

pki=$dir/pki
"$here/../tests/support/openvpn_pki.sh" "$pki" >"$dir/pki.log" 2>&1 || { cat "$dir/pki.log" >&2; exit 1; }
# Both clients log in with the same certificate, at the same time.
cat >"$dir/server.conf" <<CONF
dev tun
proto udp
local 10.77.0.2
port 1194
topology subnet
server 10.8.0.0 255.255.255.0
ca $pki/ca.crt
cert $pki/server.crt
key $pki/server.key
dh none
data-ciphers AES-128-GCM:CHACHA20-POLY1305
duplicate-cn
disable-dco
verb 3
CONF
bgS openvpn --config "$dir/server.conf" >"$dir/server.log" 2>&1
up "$dir/server.log"
# client.CIPHER.conf: the openvpn client with that one data cipher.
for cipher in AES-128-GCM CHACHA20-POLY1305; do
  cat >"$dir/client.$cipher.conf" <<CONF
client
dev tun
proto udp
remote 10.77.0.2 1194
nobind
ca $pki/ca.crt
cert $pki/client.crt
key $pki/client.key
remote-cert-tls server
data-ciphers $cipher
disable-dco
verb 3
CONF
done

mkdir "$dir/www"
truncate -s "$bytes" "$dir/www/big"
echo hello >"$dir/www/hello"
chmod 755 "$dir" "$dir/www"; chmod 644 "$dir/www/big" "$dir/www/hello"  # nginx's workers read them as another user
cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events {}
http { access_log off; sendfile on; server { listen 10.8.0.1:80; root $dir/www; } }
CONF
bgS nginx -c "$dir/nginx.conf" -g 'daemon off;' >/dev/null 2>&1
bgS "$bin" --mode echo --listen 10.8.0.1:7 >/dev/null 2>&1
sleep 0.5

# Bytes per second of one download; 0 unless it was whole (an error page is no measurement).
speed() {
  C curl -fsS --max-time 300 --noproxy '' -o /dev/null -w '%{size_download} %{speed_download}\n' "$@" |
    awk -v want="$bytes" '$1 == want {print $2; ok = 1} END {if (!ok) print 0}' || true
}
pps() {
  C "$bin" --mode pps --target 10.8.0.1:7 --seconds "${OVPN_BENCH_SECONDS:-5}" "$@" | awk '/^pps/ {print $2}' || true
}
ratio() { python3 -c "print('$1', round($2 / $3, 3) if $2 > 0 and $3 > 0 else 'missing')"; }

printf 'ovpn.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
for cipher in AES-128-GCM CHACHA20-POLY1305; do
  bgC openvpn --config "$dir/client.$cipher.conf" >"$dir/client.log" 2>&1
  client_pid=${pids[-1]}
  up "$dir/client.log"
  : >"$dir/engine.log"
  bgC "$bin" --mode engine --server 10.77.0.2 --port 1194 --cipher "$cipher" --pki "$pki" >"$dir/engine.log" 2>&1
  engine_pid=${pids[-1]}
  for _ in $(seq 50); do grep -q READY "$dir/engine.log" && break; sleep 0.1; done
  port=$(awk '/READY/ {print $2}' "$dir/engine.log")
  [ -n "$port" ] || { cat "$dir/engine.log" >&2; exit 1; }

  theirs=$(speed http://10.8.0.1/big)
  ours=$(speed -x "socks5h://127.0.0.1:$port" http://10.8.0.1/big)
  name=$(echo "$cipher" | tr 'A-Z' 'a-z' | tr -d '-')
  ratio "ovpn.tcp_ratio_vs_openvpn.$name" "$ours" "$theirs"
  echo "openvpn bench: $cipher download engine $ours B/s openvpn $theirs B/s" >&2
  if [ "$cipher" = AES-128-GCM ]; then
    theirs_pps=$(pps)
    ours_pps=$(pps --socks "$port")
    ratio ovpn.udp_pps_ratio_vs_openvpn "${ours_pps:-0}" "${theirs_pps:-0}"
    echo "openvpn bench: udp pps engine ${ours_pps:-0} openvpn ${theirs_pps:-0}" >&2
    theirs_rt=$(pps --window 1)
    ours_rt=$(pps --window 1 --socks "$port")
    ratio ovpn.udp_pingpong_ratio_vs_openvpn "${ours_rt:-0}" "${theirs_rt:-0}"
    echo "openvpn bench: udp round trips/s engine ${ours_rt:-0} openvpn ${theirs_rt:-0}" >&2
  fi
  stop "$engine_pid"
  stop "$client_pid"
done

conn() {
  C "$bin" --mode connect --target 10.8.0.1:80 --rounds "$rounds" "$@" | awk '/^connect_seconds/ {print $2}' || true
}
theirs_conn=$(conn --via openvpn --config "$dir/client.AES-128-GCM.conf")
ours_conn=$(conn --via engine --server 10.77.0.2 --port 1194 --cipher AES-128-GCM --pki "$pki")
ratio ovpn.connect_ratio_vs_openvpn "${theirs_conn:-0}" "${ours_conn:-0}"
echo "openvpn bench: first byte engine ${ours_conn:-?} s openvpn ${theirs_conn:-?} s;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
