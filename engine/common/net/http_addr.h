#pragma once
// Addresses of streams carried inside HTTP requests, and closing an HTTP client transport.

#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/netip.h"

namespace vantorel::net {

// Context key under which an HTTP server stores the local address (a NetAddr) a request arrived on.
inline constexpr const char* kHttpLocalAddrKey = "http-local-addr";

// The addresses of the HTTP connection a server-side stream came from; absent until set.
class HttpNetAddr {
 public:
  const std::optional<NetAddr>& RemoteAddr() const { return remote_; }
  const std::optional<NetAddr>& LocalAddr() const { return local_; }

 private:
  friend void SetAddrFromRequest(HttpNetAddr& a, std::string_view remoteAddr, const Context* ctx);
  std::optional<NetAddr> remote_, local_;
};

// Fills a from a request: the remote address from the request's "host:port" text (an
// IPv4-mapped IPv6 address becomes plain IPv4), the local address from the request's context.
// What cannot be read is left as it was.
void SetAddrFromRequest(HttpNetAddr& a, std::string_view remoteAddr, const Context* ctx);

// Asks an HTTP client transport to release its connections, using whichever of these it has,
// in this order: CloseIdleConnections, CloseHttp2Connections, Close (its result is ignored).
template <class T>
void CloseTransport(T& t) {
  if constexpr (requires { t.CloseIdleConnections(); }) t.CloseIdleConnections();
  if constexpr (requires { t.CloseHttp2Connections(); }) t.CloseHttp2Connections();
  if constexpr (requires { t.Close(); }) (void)t.Close();
}

}  // namespace vantorel::net
