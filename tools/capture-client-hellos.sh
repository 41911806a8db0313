#!/usr/bin/env bash
# Captures the ClientHello that Debian's chromium and firefox-esr send, for the hello style tests
# (tests/fixtures/tls/*.hex). Each browser runs headless against a listener on loopback that
# records the first TLS record of the first connection and closes it. Browsers and listener run in
# a network namespace of their own with only loopback up, so nothing leaves the machine.
#
# Run once, as root or with sudo, when the fixtures should follow newer browsers; CI only reads
# the committed captures. Usage: tools/capture-client-hellos.sh [output-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/tests/fixtures/tls}

if [ "${VANTOREL_CAPTURE_NETNS:-}" != 1 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  need=()
  for p in chromium firefox-esr iproute2 python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
  mkdir -p "$out"
  exec $SUDO unshare --net env VANTOREL_CAPTURE_NETNS=1 "$0" "$(cd "$out" && pwd)"
fi

ip link set lo up
work=$(mktemp -d)
browser=""
cleanup() {
  if [ -n "$browser" ]; then kill "$browser" 2>/dev/null || true; wait "$browser" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Accepts connections on 127.0.0.1 until one starts with a whole handshake record holding a
# ClientHello; writes that record in hex and exits. The port goes to the file named first.
listener() {
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import socket, sys
port_file, hex_file = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
srv.settimeout(120)
with open(port_file, "w") as f:
    f.write(str(srv.getsockname()[1]))

def read(c, n):
    b = b""
    while len(b) < n:
        chunk = c.recv(n - len(b))
        if not chunk:
            return None
        b += chunk
    return b

while True:
    c, _ = srv.accept()
    c.settimeout(10)
    try:
        head = read(c, 5)
        if head is None or head[0] != 22:
            continue
        body = read(c, int.from_bytes(head[3:5], "big"))
        if body is None or body[0] != 1:
            continue
        with open(hex_file, "w") as f:
            f.write((head + body).hex())
        break
    except OSError:
        pass
    finally:
        c.close()
EOF
}

# capture NAME VERSION-PACKAGE COMMAND...: the URL is appended to COMMAND.
capture() {
  local name=$1 pkg=$2
  shift 2
  local portf=$work/$name.port hexf=$work/$name.hex
  listener "$portf" "$hexf" &
  local lpid=$!
  for _ in $(seq 100); do [ -s "$portf" ] && break; sleep 0.1; done
  local port
  port=$(cat "$portf")
  HOME=$work/home-$name "$@" "https://localhost:$port/" >"$work/$name.log" 2>&1 &
  browser=$!
  if ! wait "$lpid"; then
    echo "no ClientHello from $name; its log:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
  kill "$browser" 2>/dev/null || true
  wait "$browser" 2>/dev/null || true
  browser=""
  local version
  version=$(dpkg-query -W -f='${Version}' "$pkg")
  {
    echo "# $pkg $version: the first TLS record of a headless run against a loopback listener,"
    echo "# captured by tools/capture-client-hellos.sh on $(date -u +%Y-%m-%d)."
    fold -w 64 "$hexf"
    echo
  } >"$out/$name.hex"
  echo "captured $name ($pkg $version): $out/$name.hex"
}

mkdir -p "$work/home-chromium" "$work/home-firefox" "$work/ff-profile"
capture chromium chromium chromium --headless=new --no-sandbox --disable-gpu --no-first-run \
  --user-data-dir="$work/chrome-profile" --dump-dom
capture firefox firefox-esr firefox-esr --headless --no-remote --profile "$work/ff-profile"
