# Shell helpers for the benchmark drivers (sourced): free ports, waiting for a TCP or UDP port,
# dante, nginx and sshd, and the median of numbers.

# A loopback port reserved for this script, free for TCP and UDP both when it was taken, below the
# ephemeral range (tests/support/core_e2e.py's free_port says why): the picker's lock on it passes to
# a holder that lives as long as the script ($$), so no other process, nor this script, gets it again.
_bench_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
freeport() {
  python3 - "$_bench_support/../../tests/support" "$$" <<'PY'
import subprocess, sys
sys.path.insert(0, sys.argv[1])
import core_e2e
port = core_e2e.free_port()
subprocess.Popen(["tail", "--pid", sys.argv[2], "-f", "/dev/null"], pass_fds=core_e2e.HELD, start_new_session=True,
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(port)
PY
}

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

# start_nginx DIR PORT: nginx on 127.0.0.1:PORT answering every request with a small 200, its
# files in DIR/nginx and its log in DIR/nginx.log; the background job's pid in $nginx_pid.
start_nginx() {
  mkdir "$1/nginx"
  cat >"$1/nginx.conf" <<CONF
worker_processes 2;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $1/nginx; proxy_temp_path $1/nginx; fastcgi_temp_path $1/nginx;
  uwsgi_temp_path $1/nginx; scgi_temp_path $1/nginx;
  server {
    listen 127.0.0.1:$2;
    location / { return 200 "ok\n"; }
  }
}
CONF
  nginx -p "$1/nginx" -c "$1/nginx.conf" -g "daemon off;" >"$1/nginx.log" 2>&1 &
  nginx_pid=$!
}

# start_sshd DIR PORT: OpenSSH's sshd on 127.0.0.1:PORT (root) with a fresh host key, letting root
# in only by a throwaway client key (DIR/ssh/client) and allowing TCP forwarding; DIR/ssh also
# holds known_hosts (the host key for [127.0.0.1]:PORT) and sshd.log (DEBUG1, which names the
# ciphers each connection agreed). The background job's pid in $sshd_pid; returns 1 when the
# keys cannot be made.
start_sshd() {
  local d=$1/ssh
  mkdir -p "$d" /run/sshd  # /run/sshd: sshd's privilege-separation directory
  ssh-keygen -q -t ed25519 -N '' -C bench -f "$d/host" >/dev/null 2>&1 || return 1
  ssh-keygen -q -t ed25519 -N '' -C bench -f "$d/client" >/dev/null 2>&1 || return 1
  cp "$d/client.pub" "$d/authorized_keys.root"
  printf '[127.0.0.1]:%s %s\n' "$2" "$(cut -d' ' -f1-2 "$d/host.pub")" >"$d/known_hosts"
  cat >"$d/sshd_config" <<CONF
Port $2
ListenAddress 127.0.0.1
HostKey $d/host
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys.%u
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
LogLevel DEBUG1
CONF
  "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$d/sshd_config" 2>"$d/sshd.log" &
  sshd_pid=$!
}

# The median of the numbers on standard input, one a line (0 for none).
median() { sort -g | awk '{v[NR]=$1} END{if (NR==0) print 0; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
