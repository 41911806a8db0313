/*
 * Turns the remote address text and a context value of an HTTP request into addresses, each
 * independently of the other.
 */
#include "common/net/http_addr.h"

#include <charconv>

namespace vantorel::net {

void SetAddrFromRequest(HttpNetAddr& a, std::string_view remoteAddr, const Context* ctx) {
  if (!remoteAddr.empty()) {
    if (auto hp = SplitHostPort(remoteAddr)) {
      uint16_t port = 0;
      auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
      // The port must be digits to the end and fit 16 bits: "80x" and "70000" leave a.remote_
      // alone.
      if (ec == std::errc() && p == hp->port.data() + hp->port.size()) {
        IPAddr ip;
        if (auto parsed = IPAddr::Parse(hp->host)) ip = parsed->Unmap();
        a.remote_ = NetAddr::Tcp({ip, port});
      }
    }
  }
  if (ctx) {
    if (const std::any* v = ctx->Value(kHttpLocalAddrKey)) {
      if (auto* na = std::any_cast<NetAddr>(v)) a.local_ = *na;
    }
  }
}

}  // namespace vantorel::net
