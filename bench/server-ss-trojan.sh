#!/usr/bin/env bash
# scripts/bench server-ss-trojan: our Shadowsocks and Trojan servers against shadowsocks-libev's
# ss-server and trojan 1.16 on loopback (bench/server_ss_trojan.cpp). Arguments after the
# binary's path go to it (--bytes N).
set -euo pipefail
"$VANTOREL_SOURCE_DIR/scripts/setup" "$VANTOREL_BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON \
  -DVANTOREL_TESTS=ON >/dev/null
cmake --build "$VANTOREL_BUILD" -j "$(nproc)" --target bench_server_ss_trojan >/dev/null
shift || true
exec "$VANTOREL_BUILD/bench/bench_server_ss_trojan" "$@"
