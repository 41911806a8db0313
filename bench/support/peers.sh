# Shell helpers for the benchmark drivers (sourced): free ports, waiting for a TCP or UDP port, and
# dante.

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits (5 s at most) until 127.0.0.1:$1 accepts connections.
waitport() {
  for _ in $(seq 50); do
    (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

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

# start_dante DANTED DIR PORT: danted on 127.0.0.1:PORT, CONNECT without authentication, its
# config and pid file in DIR; the background job's pid in $dante_pid.
start_dante() {
  cat >"$2/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $3
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
CONF
  "$1" -f "$2/danted.conf" -p "$2/danted.pid" >/dev/null 2>&1 &
  dante_pid=$!
}
