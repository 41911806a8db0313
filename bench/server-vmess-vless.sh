#!/usr/bin/env bash
# scripts/bench server-vmess-vless: our VMess and VLESS servers against v2ray 4.34's inbounds on
# loopback, v2ray as the client of both (bench/server_vmess_vless.cpp), and our VLESS outbound
# with and without Vision against our server. Arguments after the binary's path go to it
# (--bytes N, --only ROW).
set -euo pipefail
"$VANTOREL_SOURCE_DIR/scripts/setup" "$VANTOREL_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON \
  -DVANTOREL_TESTS=ON >/dev/null
cmake --build "$VANTOREL_BUILD" -j "$(nproc)" --target bench_server_vmess_vless >/dev/null
shift || true
exec "$VANTOREL_BUILD/bench/bench_server_vmess_vless" "$@"
