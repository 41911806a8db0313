#!/usr/bin/env bash
# QUIC and HTTP/3 against the ngtcp2 peers on loopback, one run each, with a certificate made here:
# - quic.dl_ratio_vs_ngtcp2: a /N download (1 GiB) from gtlsserver, gtlsclient's time over our
#   client's (above 1: ours is faster);
# - quic.cpu_per_byte_ratio_vs_ngtcp2: our client's processor time per byte over gtlsclient's in
#   that download (below 1: ours is cheaper);
# - quic.serve_ratio_vs_ngtcp2: gtlsclient downloading /N from gtlsserver over from our server
#   (time ratio; above 1: our server is faster);
# - quic.hs_ratio_vs_ngtcp2: handshakes with one GET each per second, 64 concurrent connections of
#   our client, our server over gtlsserver;
# - dns.doh3_qps_ratio_vs_doh2: our DoH client's query rate over HTTP/3 to gtlsserver over its rate
#   over HTTP/2 to nghttpd, both serving the same canned answer file as /dns-query (medians of
#   alternating rounds).
# - quic.flood_random_* and quic.flood_initial_*: our server under a flood of 1,200-byte Initials
#   (QUIC_BENCH_FLOOD_RATE a second for QUIC_BENCH_FLOOD_SECONDS), random ones that never decrypt
#   and real client Initials that never go on, while a new client connects every 100 ms:
#   served_within_1s (the share of those clients answered within a second; 1 is the target),
#   connect_max_seconds, and the server's resident memory grown at the flood's peak and 8 s after
#   it (rss_peak_mib, rss_after_mib: near 0 is the target). A fresh server for each kind.
# - quic.idle_conn_kib: our server's resident memory per idle connection (one GET each, 400
#   connections after 100 first).
# Processor and wall times come from /usr/bin/time around each client process.
#
# Usage: bench/quic.sh path/to/bench_quic
# Settings: QUIC_BENCH_BYTES (download size, 1073741824), QUIC_BENCH_SECONDS (each rate run, 5),
# QUIC_BENCH_CONNS (concurrent handshakes, 64), QUIC_BENCH_DOH_CONCURRENCY (queries outstanding, 16),
# QUIC_BENCH_DOH_ROUNDS (DoH rounds per side, 5), QUIC_BENCH_DOH_SECONDS (one DoH round, 2),
# QUIC_BENCH_FLOOD_RATE (datagrams a second, 1500), QUIC_BENCH_FLOOD_SECONDS (7).
# Prints the figures above and the raw ones they come from (quic.*_seconds, *_per_second, *_qps).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
bytes=${QUIC_BENCH_BYTES:-1073741824}
secs=${QUIC_BENCH_SECONDS:-5}
conns=${QUIC_BENCH_CONNS:-64}
dohConc=${QUIC_BENCH_DOH_CONCURRENCY:-16}
dohRounds=${QUIC_BENCH_DOH_ROUNDS:-5}
dohSecs=${QUIC_BENCH_DOH_SECONDS:-2}
floodRate=${QUIC_BENCH_FLOOD_RATE:-1500}
floodSecs=${QUIC_BENCH_FLOOD_SECONDS:-7}
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null
mkdir "$dir/htdocs"
"$bin" --part answer --out "$dir/htdocs/dns-query"

theirs=$(freeport)
ours=$(freeport)
h2=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((bytes + 1)) \
  127.0.0.1 "$theirs" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
"$bin" --part serve --port "$ours" --cert "$dir/cert.pem" --key "$dir/key.pem" >"$dir/ours.log" 2>&1 &
oursPid=$!
pids+=("$oursPid")
nghttpd -a 127.0.0.1 -d "$dir/htdocs" "$h2" "$dir/key.pem" "$dir/cert.pem" >"$dir/nghttpd.log" 2>&1 &
pids+=($!)
waitudp "$theirs" || { echo "quic bench: gtlsserver did not start" >&2; cat "$dir/gtlsserver.log" >&2; exit 1; }
waitudp "$ours" || { echo "quic bench: our server did not start" >&2; cat "$dir/ours.log" >&2; exit 1; }

field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }
# timed OUT CMD...: runs CMD, its output in OUT, and prints "wall user+sys".
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$dir/time" "$@" >"$out" 2>&1 || { echo "quic bench: $* failed" >&2; tail -5 "$out" >&2; echo "0 0"; return; }
  awk '{printf "%s %.3f\n", $1, $2+$3}' "$dir/time"
}
gtls=(gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close)

# 1. Download from gtlsserver: our client, then gtlsclient.
read -r oursWall oursCPU < <(timed "$dir/get.out" "$bin" --part get --url "https://127.0.0.1:$theirs/$bytes" --ca "$dir/cert.pem")
got=$(field quic.get_bytes < "$dir/get.out")
[ "${got:-0}" = "$bytes" ] || echo "quic bench: our client read ${got:-nothing} of $bytes bytes" >&2
read -r theirWall theirCPU < <(timed "$dir/gtls.out" "${gtls[@]}" 127.0.0.1 "$theirs" "https://127.0.0.1:$theirs/$bytes")
printf 'quic.dl_seconds %s\nquic.dl_ngtcp2_seconds %s\n' "$oursWall" "$theirWall"
printf 'quic.dl_ratio_vs_ngtcp2 %s\n' "$(ratio "$theirWall" "$oursWall")"
printf 'quic.cpu_per_byte_ratio_vs_ngtcp2 %s\n' "$(ratio "$oursCPU" "$theirCPU")"

# 2. gtlsclient downloading from our server, then from gtlsserver (the run above).
read -r servedWall _ < <(timed "$dir/served.out" "${gtls[@]}" 127.0.0.1 "$ours" "https://127.0.0.1:$ours/$bytes")
printf 'quic.serve_seconds %s\n' "$servedWall"
printf 'quic.serve_ratio_vs_ngtcp2 %s\n' "$(ratio "$theirWall" "$servedWall")"

# 3. Handshakes and one GET each, 64 connections at once: our server, then gtlsserver.
hsOurs=$("$bin" --part hs --url "https://127.0.0.1:$ours/1" --ca "$dir/cert.pem" --conns "$conns" --seconds "$secs" | field quic.hs_per_second || true)
hsTheirs=$("$bin" --part hs --url "https://127.0.0.1:$theirs/1" --ca "$dir/cert.pem" --conns "$conns" --seconds "$secs" | field quic.hs_per_second || true)
printf 'quic.hs_per_second %s\nquic.hs_ngtcp2_per_second %s\n' "${hsOurs:-0}" "${hsTheirs:-0}"
printf 'quic.hs_ratio_vs_ngtcp2 %s\n' "$(ratio "${hsOurs:-0}" "${hsTheirs:-0}")"
# Our server's memory per idle connection (each after one GET).
"$bin" --part idle --url "https://127.0.0.1:$ours/1" --ca "$dir/cert.pem" --pid "$oursPid" ||
  echo "quic bench: the idle connections failed" >&2

# 4. DoH over HTTP/3 (gtlsserver) and over HTTP/2 (nghttpd), the same answer file, in short rounds
# that alternate between the two; each side's median (a drift of the machine reaches both alike).
waitport "$h2" || echo "quic bench: nghttpd did not start" >&2
: >"$dir/q3"; : >"$dir/q2"
for _ in $(seq "$dohRounds"); do
  "$bin" --part doh --h3 --url "https://127.0.0.1:$theirs/dns-query" --ca "$dir/cert.pem" --concurrency "$dohConc" \
    --seconds "$dohSecs" | field dns.doh_qps >>"$dir/q3" || true
  "$bin" --part doh --url "https://127.0.0.1:$h2/dns-query" --ca "$dir/cert.pem" --concurrency "$dohConc" \
    --seconds "$dohSecs" | field dns.doh_qps >>"$dir/q2" || true
done
q3=$(median <"$dir/q3")
q2=$(median <"$dir/q2")
printf 'dns.doh3_qps %s\ndns.doh2_qps %s\n' "$q3" "$q2"
printf 'dns.doh3_qps_ratio_vs_doh2 %s\n' "$(ratio "$q3" "$q2")"

# 5. Floods of Initials against a fresh server of ours each, a well-behaved client every 100 ms.
for kind in random initial; do
  fport=$(freeport)
  "$bin" --part serve --port "$fport" --cert "$dir/cert.pem" --key "$dir/key.pem" >"$dir/flood-$kind.log" 2>&1 &
  fpid=$!
  pids+=("$fpid")
  waitudp "$fport" || { echo "quic bench: the flood's server did not start" >&2; continue; }
  "$bin" --part flood --kind "$kind" --url "https://127.0.0.1:$fport/1" --ca "$dir/cert.pem" --pid "$fpid" \
    --rate "$floodRate" --seconds "$floodSecs" || echo "quic bench: the $kind flood failed" >&2
  kill "$fpid" 2>/dev/null || true
done
