#pragma once
// Pieces the TUIC tests share: an echoing TCP hand-over and byte/text conversions.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/net/conn.h"

namespace vantorel::tuic::testing {

// Sends back what the connection brings until it ends, then closes it.
inline Task<> EchoConn(net::ConnPtr c) {
  std::array<std::byte, 8192> b{};
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span(b).first(*r));
    if (!w) break;
  }
  (void)c->Close();
}

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }
inline std::string S(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vantorel::tuic::testing
