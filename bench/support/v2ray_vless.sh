# Shell helpers of the VLESS benchmark drivers (sourced after peers.sh): a certificate and a user
# id, and v2ray twice, as a VLESS server and as a client in front of it.

# vless_credentials DIR: DIR/cert.pem and DIR/key.pem for localhost and 127.0.0.1 (in $cert and
# $key) and a fresh user id in $uuid.
vless_credentials() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1/key.pem" \
    -out "$1/cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
  uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  cert=$1/cert.pem
  key=$1/key.pem
}

# start_v2ray_vless NAME DIR SERVER_PORT NETWORK INBOUNDS...: v2ray's VLESS inbound over TLS on
# SERVER_PORT, and a v2ray client whose dokodemo-door inbounds (each "PORT:TARGET_PORT") go to
# 127.0.0.1:TARGET_PORT through its VLESS outbound to that inbound. NETWORK holds the stream
# settings' JSON fields before "security" (for example '"network": "tcp"'); both sides use it.
# Needs vless_credentials; the pids are added to $pids, and the script exits when either does not
# start (NAME starts the message).
start_v2ray_vless() {
  local name=$1 d=$2 server=$3 network=$4 inbounds="" sep="" p
  shift 4
  for p in "$@"; do
    inbounds+="$sep{\"listen\": \"127.0.0.1\", \"port\": ${p%%:*}, \"protocol\": \"dokodemo-door\",
   \"settings\": {\"address\": \"127.0.0.1\", \"port\": ${p#*:}, \"network\": \"tcp\"}}"
    sep=",
  "
  done
  cat >"$d/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $server, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {$network, "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$cert", "keyFile": "$key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
  cat >"$d/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [$inbounds],
 "outbounds": [{"protocol": "vless",
   "settings": {"vnext": [{"address": "127.0.0.1", "port": $server, "users": [{"id": "$uuid", "encryption": "none"}]}]},
   "streamSettings": {$network, "security": "tls",
     "tlsSettings": {"serverName": "localhost", "certificates": [{"usage": "verify", "certificateFile": "$cert"}]}}}]}
CONF
  v2ray -config "$d/v2ray-server.json" >"$d/v2ray-server.log" 2>&1 &
  pids+=($!)
  v2ray -config "$d/v2ray-client.json" >"$d/v2ray-client.log" 2>&1 &
  pids+=($!)
  local first=${1%%:*}
  for p in "$server:v2ray-server" "$first:v2ray-client"; do
    waitport "${p%%:*}" || { echo "$name bench: ${p#*:} did not start" >&2; cat "$d/${p#*:}.log" >&2; exit 1; }
  done
}
