# Shell helpers for the benchmark drivers (sourced): free ports, waiting for a TCP or UDP port,
# dante and nginx.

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
