#!/usr/bin/env bash
# The MASQUE outbound over HTTP/3 against the ngtcp2 peers, one run:
# - masque.h3_ratio_vs_ngtcp2: gtlsclient's time to fetch MASQUE_BENCH_BYTES (256 MiB) from
#   gtlsserver on loopback, over the time of the same download from nginx through the MASQUE
#   outbound (its stack device and its CONNECT-IP tunnel over our QUIC) and the test service (above 1:
#   ours is faster; the tunnel carries the stack's TCP inside QUIC, so its target is 0.5).
# Usage: bench/masque.sh path/to/bench_masque   (root: the far side is a network namespace)
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
bytes=${MASQUE_BENCH_BYTES:-268435456}
[ "$(id -u)" = 0 ] || { echo "masque bench: needs root (network namespaces)" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
mkdir "$dir/htdocs"
port=$(freeport)
gtlsserver -q --no-quic-dump --no-http-dump -d "$dir/htdocs" --max-dyn-length=$((bytes + 1)) \
  127.0.0.1 "$port" "$dir/key.pem" "$dir/cert.pem" >"$dir/gtlsserver.log" 2>&1 &
pids+=($!)
waitudp "$port" || { echo "masque bench: gtlsserver did not start" >&2; exit 1; }
field() { awk -v k="$1" '$1==k{print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", (b>0 ? a/b : 0)}'; }

"$bin" --bytes "$bytes" >"$dir/ours.out"
cat "$dir/ours.out"
ours=$(field masque.h3_seconds <"$dir/ours.out")
got=$(field masque.h3_bytes <"$dir/ours.out")
[ "${got:-0}" -ge "$bytes" ] || echo "masque bench: the tunnel carried ${got:-nothing} of $bytes bytes" >&2
/usr/bin/time -f '%e' -o "$dir/time" gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
  127.0.0.1 "$port" "https://127.0.0.1:$port/$bytes" >"$dir/gtls.out" 2>&1 || echo "masque bench: gtlsclient failed" >&2
theirs=$(cat "$dir/time")
printf 'masque.h3_ngtcp2_seconds %s\n' "$theirs"
printf 'masque.h3_ratio_vs_ngtcp2 %s\n' "$(ratio "$theirs" "${ours:-0}")"
