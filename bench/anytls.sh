#!/usr/bin/env bash
# The AnyTLS outbound against a stunnel client and server pair on loopback, one run. This script
# starts the pair (and nginx); bench_anytls runs our side in process (our server end, and the
# outbound from an "anytls" proxy entry behind a local port) and measures both with the same
# clients:
# - anytls.ratio_vs_stunnel: bulk TCP to a counting sink through AnyTLS over the same through the
#   stunnel pair;
# - anytls.stream_rate_ratio_vs_stunnel: proxied connections per second with one small GET each
#   (nginx answering): new streams on idle sessions over new TLS connections through stunnel.
# - ssh.ratio_vs_openssh: a bulk download from a counting source through the engine's mixed port
#   and our SSH outbound (an "ssh" proxy entry) over the same download through `ssh -N -L` port
#   forwarding, both to the same sshd on loopback (needs root, openssh-server and
#   openssh-client; printed as "missing" with the reason on stderr otherwise).
#
# Usage: bench/anytls.sh path/to/bench_anytls
# Settings: ANYTLS_BENCH_BYTES (bytes per bulk run, 1073741824), ANYTLS_BENCH_BULK_SECONDS (10),
# ANYTLS_BENCH_ROUNDS (3), ANYTLS_BENCH_SECONDS (each connection-rate run, 5), ANYTLS_BENCH_CONNS (32).
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=support/peers.sh
. "$here/support/peers.sh"
st=$(command -v stunnel4 || command -v stunnel || true)
[ -n "$st" ] || { echo "anytls bench: stunnel4 is not installed" >&2; exit 1; }
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$dir"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/key.pem" \
  -out "$dir/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null

sink=$(freeport)      # bench_anytls's sink
http=$(freeport)      # nginx
sBulk=$(freeport)     # stunnel server to the sink
sHttp=$(freeport)     # stunnel server to nginx
cBulk=$(freeport)     # stunnel client to sBulk
cHttp=$(freeport)     # stunnel client to sHttp

start_nginx "$dir" "$http"
pids+=("$nginx_pid")

cat >"$dir/stunnel.conf" <<CONF
foreground = yes
pid =
debug = 3
output = $dir/stunnel.log
[server-bulk]
accept = 127.0.0.1:$sBulk
connect = 127.0.0.1:$sink
cert = $dir/cert.pem
key = $dir/key.pem
[server-http]
accept = 127.0.0.1:$sHttp
connect = 127.0.0.1:$http
cert = $dir/cert.pem
key = $dir/key.pem
[client-bulk]
client = yes
accept = 127.0.0.1:$cBulk
connect = 127.0.0.1:$sBulk
[client-http]
client = yes
accept = 127.0.0.1:$cHttp
connect = 127.0.0.1:$sHttp
CONF
"$st" "$dir/stunnel.conf" >"$dir/stunnel.out" 2>&1 &
pids+=($!)

for p in "$http" "$cBulk" "$cHttp"; do
  waitport "$p" || { echo "anytls bench: a peer did not start" >&2; cat "$dir"/*.log "$dir/stunnel.out" >&2; exit 1; }
done

# The SSH pair: sshd, and OpenSSH's client forwarding a local port to the counting source.
ssh_args=()
ssh_missing() { echo "ssh.ratio_vs_openssh missing"; echo "anytls bench: ssh.ratio_vs_openssh: $1" >&2; }
if [ "$(id -u)" != 0 ] || ! command -v sshd >/dev/null || ! command -v ssh >/dev/null; then
  ssh_missing "needs root, sshd (openssh-server) and ssh (openssh-client)"
elif sshPort=$(freeport) && ! start_sshd "$dir" "$sshPort"; then
  ssh_missing "ssh-keygen failed"
else
  pids+=("$sshd_pid")
  source=$(freeport) fwd=$(freeport)
  if ! waitport "$sshPort"; then
    ssh_missing "sshd did not start: $(tail -n 5 "$dir/ssh/sshd.log")"
  else
    ssh -F /dev/null -N -o BatchMode=yes -o ExitOnForwardFailure=yes -o IdentitiesOnly=yes \
      -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$dir/ssh/known_hosts" -i "$dir/ssh/client" \
      -p "$sshPort" -L "127.0.0.1:$fwd:127.0.0.1:$source" root@127.0.0.1 2>"$dir/ssh/ssh.log" &
    pids+=($!)
    if waitport "$fwd"; then
      ssh_args=(--ssh-port "$sshPort" --ssh-key "$dir/ssh/client" --ssh-host-key "$dir/ssh/host.pub"
        --source-port "$source" --openssh-forward "$fwd")
    else
      ssh_missing "ssh -L did not start: $(tail -n 5 "$dir/ssh/ssh.log")"
    fi
  fi
fi

printf 'anytls.load_average_1m %s\n' "$(cut -d' ' -f1 /proc/loadavg)"
"$bin" "${ssh_args[@]}" --sink-port "$sink" --http-port "$http" --stunnel-bulk "$cBulk" --stunnel-http "$cHttp" \
  --bytes "${ANYTLS_BENCH_BYTES:-1073741824}" --rounds "${ANYTLS_BENCH_ROUNDS:-3}" \
  --bulk-seconds "${ANYTLS_BENCH_BULK_SECONDS:-10}" --seconds "${ANYTLS_BENCH_SECONDS:-5}" \
  --conns "${ANYTLS_BENCH_CONNS:-32}"
if [ ${#ssh_args[@]} -gt 0 ]; then
  # The download ciphers each key exchange agreed (a connection's first and its rekeys; ours and
  # OpenSSH's client), for reading the ratio.
  grep -o 'kex: server->client cipher: [^ ]*' "$dir/ssh/sshd.log" | sort | uniq -c | sed 's/^/anytls bench: ssh:/' >&2 || true
  printf 'anytls bench: load average at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
fi
