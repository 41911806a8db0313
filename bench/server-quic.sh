#!/usr/bin/env bash
# scripts/bench server-quic: our QUIC protocol servers on loopback, one run.
# - server_tuic.ratio_vs_ngtcp2: a bulk download (1 GiB) through our TUIC outbound and our TUIC
#   server inbound (bench/server_quic.cpp), against gtlsclient fetching as many bytes from
#   gtlsserver (time ratio; above 1: ours is faster).
# - server_hysteria2.ratio_vs_ngtcp2: the same download through our Hysteria2 outbound and our
#   Hysteria2 server inbound (no bandwidth announced: BBR), against the same gtlsclient time.
# - server_trusttunnel.ratio_vs_stunnel_tinyproxy: a bulk download (1 GiB) by curl through HTTP/1.1
#   CONNECT over TLS to our TrustTunnel server kind (bench_server_quic --trusttunnel, handing the
#   stream to the engine's tunnel), against curl through stunnel4 in front of tinyproxy, both to
#   the same local HTTP origin (in bench_server_quic) and with the same Basic credentials; the
#   sides alternate for TT_SERVER_BENCH_ROUNDS rounds (3) and the best time of each counts.
# Arguments after the binary's path go to it (--bytes N); QUIC_SERVER_BENCH_BYTES sets the size,
# TT_SERVER_BENCH_BYTES the TrustTunnel download's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
"$VANTOREL_SOURCE_DIR/scripts/setup" "$VANTOREL_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON \
  -DVANTOREL_TESTS=ON >/dev/null
cmake --build "$VANTOREL_BUILD" -j "${VANTOREL_JOBS:-$(nproc)}" --target bench_server_quic >/dev/null
bin="$VANTOREL_BUILD/bench/bench_server_quic"
for p in gtlsclient gtlsserver openssl curl stunnel4 tinyproxy; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "server-quic bench: $p is not installed" >&2; exit 1; }
done
bytes=${QUIC_SERVER_BENCH_BYTES:-1073741824}
tt_bytes=${TT_SERVER_BENCH_BYTES:-1073741824}
tt_rounds=${TT_SERVER_BENCH_ROUNDS:-3}
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT
field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
gq=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((bytes + 1)) \
  127.0.0.1 "$gq" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
waitudp "$gq" || { echo "server-quic bench: gtlsserver did not start" >&2; cat "$dir/gtlsserver.log" >&2; exit 1; }

printf 'server_quic.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
shift || true
"$bin" --bytes "$bytes" "$@" >"$dir/ours.out" || echo "server-quic bench: bench_server_quic failed" >&2
ours=$(field server_tuic.dl_seconds <"$dir/ours.out")
h2=$(field server_hysteria2.dl_seconds <"$dir/ours.out")
/usr/bin/time -f '%e' -o "$dir/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  127.0.0.1 "$gq" "https://127.0.0.1:$gq/$bytes" >"$dir/gtls.out" 2>&1 || echo "server-quic bench: gtlsclient failed" >&2
theirs=$(cat "$dir/time")
printf 'server_tuic.dl_seconds %s\nserver_tuic.dl_ngtcp2_seconds %s\n' "${ours:-0}" "$theirs"
printf 'server_tuic.ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${ours:-0}")"
printf 'server_hysteria2.dl_seconds %s\n' "${h2:-0}"
printf 'server_hysteria2.ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${h2:-0}")"

# TrustTunnel: our server kind, and stunnel4 in front of tinyproxy, to one origin. Our side runs
# until its standard input closes (or the trap kills it).
coproc TT { "$bin" --trusttunnel 1 --cert "$dir/cert.pem" --key "$dir/key.pem" --bytes "$tt_bytes"; }
pids+=("$TT_PID")
read -r word tt_port origin_port <&"${TT[0]}" || true
[ "${word:-}" = ready ] || { echo "server-quic bench: the TrustTunnel server did not start" >&2; exit 1; }
tiny=$(freeport)
front=$(freeport)
cat >"$dir/tinyproxy.conf" <<CONF
Port $tiny
Listen 127.0.0.1
Timeout 600
MaxClients 100
Allow 127.0.0.1
BasicAuth u p
ConnectPort $origin_port
LogLevel Error
CONF
tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.log" 2>&1 &
pids+=($!)
cat >"$dir/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 3
[proxy]
accept = 127.0.0.1:$front
connect = 127.0.0.1:$tiny
cert = $dir/cert.pem
key = $dir/key.pem
CONF
stunnel4 "$dir/stunnel.conf" >"$dir/stunnel.log" 2>&1 &
pids+=($!)
for p in "$tiny" "$front"; do
  waitport "$p" || { echo "server-quic bench: tinyproxy or stunnel4 did not start" >&2; cat "$dir"/*.log >&2; exit 1; }
done
# curl's time for the whole download through the HTTPS proxy on port $1 (0 when it fell short).
curl_time() {
  curl -s -o /dev/null -p --proxy "https://u:p@127.0.0.1:$1" --proxy-insecure --max-time 300 \
    -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$origin_port/" |
    awk -v want="$tt_bytes" '{print ($1 == want ? $2 : 0)}'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN{print (a > 0 && (b == 0 || a < b)) ? a : b}'; }
printf 'server_trusttunnel.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
tt_ours=0
tt_theirs=0
for _ in $(seq "$tt_rounds"); do
  tt_ours=$(best "$(curl_time "$tt_port" || echo 0)" "$tt_ours")
  tt_theirs=$(best "$(curl_time "$front" || echo 0)" "$tt_theirs")
done
printf 'server_trusttunnel.dl_seconds %s\nserver_trusttunnel.dl_stunnel_tinyproxy_seconds %s\n' "$tt_ours" "$tt_theirs"
printf 'server_trusttunnel.ratio_vs_stunnel_tinyproxy %s\n' "$(ratio "$tt_theirs" "$tt_ours")"
