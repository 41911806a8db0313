#!/usr/bin/env bash
# The tuic outbound on loopback, one run, against the peers it is measured with:
# - tuic.tcp_ratio_vs_ngtcp2: a 1 GiB download through the engine's mixed port, TUIC version 5 with
#   the "bbr" controller to the engine's TUIC server frame, against gtlsclient downloading as much
#   from gtlsserver (time ratio; above 1: ours is faster);
# - tuic.udp_pps_ratio_vs_sslibev: UDP echo packets per second in native mode through the mixed
#   port over the same through ss-local and ss-server (aes-128-gcm);
# - tuic.conn_ratio_vs_sslibev: new proxied TCP connections per second (streams of one QUIC
#   connection) over new connections through ss-local and ss-server.
# bench_tuic runs our side in process (the mixed port, the outbound and the server frame) and the
# same clients against ss-local; this script starts the peers and works out the ratios.
#
# Usage: bench/tuic.sh path/to/bench_tuic
# Settings: TUIC_BENCH_BYTES (download size, 1073741824), TUIC_BENCH_SECONDS (each rate run, 5),
# TUIC_BENCH_CONNS (concurrent connection clients, 16), TUIC_BENCH_WINDOW (UDP packets in flight, 16).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
for p in gtlsclient gtlsserver ss-local ss-server openssl; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "tuic bench: $p is not installed" >&2; exit 1; }
done
bytes=${TUIC_BENCH_BYTES:-1073741824}
secs=${TUIC_BENCH_SECONDS:-5}
conns=${TUIC_BENCH_CONNS:-16}
window=${TUIC_BENCH_WINDOW:-16}
dir=$(mktemp -d)
pids=()  # the peers started here, stopped on the way out
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
pw=$(openssl rand -hex 16)

gq=$(freeport)
ssPort=$(freeport)
ssLocal=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((bytes + 1)) \
  127.0.0.1 "$gq" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
ss-server -s 127.0.0.1 -p "$ssPort" -k "$pw" -m aes-128-gcm -u >"$dir/ss-server.log" 2>&1 &
pids+=($!)
ss-local -s 127.0.0.1 -p "$ssPort" -b 127.0.0.1 -l "$ssLocal" -k "$pw" -m aes-128-gcm -u >"$dir/ss-local.log" 2>&1 &
pids+=($!)
waitudp "$gq" || { echo "tuic bench: gtlsserver did not start" >&2; cat "$dir/gtlsserver.log" >&2; exit 1; }
waitport "$ssPort" || { echo "tuic bench: ss-server did not start" >&2; cat "$dir/ss-server.log" >&2; exit 1; }
waitport "$ssLocal" || { echo "tuic bench: ss-local did not start" >&2; cat "$dir/ss-local.log" >&2; exit 1; }

printf 'tuic.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"

# 1. The download: ours through the mixed port, then gtlsclient from gtlsserver.
ours=$("$bin" --part dl --bytes "$bytes" --cc bbr | field tuic.dl_seconds || true)
/usr/bin/time -f '%e' -o "$dir/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  127.0.0.1 "$gq" "https://127.0.0.1:$gq/$bytes" >"$dir/gtls.out" 2>&1 || echo "tuic bench: gtlsclient failed" >&2
theirs=$(cat "$dir/time")
printf 'tuic.dl_seconds %s\ntuic.dl_ngtcp2_seconds %s\n' "${ours:-0}" "$theirs"
printf 'tuic.tcp_ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${ours:-0}")"

# 2. UDP echo packets per second: ours, then through ss-local.
uo=$("$bin" --part udp --seconds "$secs" --window "$window" | field tuic.udp_pps || true)
us=$("$bin" --part udp --seconds "$secs" --window "$window" --proxy "$ssLocal" --name sslibev | field sslibev.udp_pps || true)
printf 'tuic.udp_pps %s\nsslibev.udp_pps %s\n' "${uo:-0}" "${us:-0}"
printf 'tuic.udp_pps_ratio_vs_sslibev %s\n' "$(ratio "${uo:-0}" "${us:-0}")"

# 3. New TCP connections per second: ours, then through ss-local.
co=$("$bin" --part conn --seconds "$secs" --conns "$conns" | field tuic.conn_per_second || true)
cs=$("$bin" --part conn --seconds "$secs" --conns "$conns" --proxy "$ssLocal" --name sslibev | field sslibev.conn_per_second || true)
printf 'tuic.conn_per_second %s\nsslibev.conn_per_second %s\n' "${co:-0}" "${cs:-0}"
printf 'tuic.conn_ratio_vs_sslibev %s\n' "$(ratio "${co:-0}" "${cs:-0}")"
