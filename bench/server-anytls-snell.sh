#!/usr/bin/env bash
# scripts/bench server-anytls-snell: our AnyTLS and Snell servers, each reached by our own
# outbound, against trojan 1.16 and shadowsocks-libev's ss-server on loopback
# (bench/server_anytls_snell.cpp). Arguments after the binary's path go to it (--bytes N).
set -euo pipefail
"$VANTOREL_SOURCE_DIR/scripts/setup" "$VANTOREL_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON \
  -DVANTOREL_TESTS=ON >/dev/null
cmake --build "$VANTOREL_BUILD" -j "$(nproc)" --target bench_server_anytls_snell >/dev/null
shift || true
exec "$VANTOREL_BUILD/bench/bench_server_anytls_snell" "$@"
