#pragma once
// The HTTP transports the XHTTP client sends its requests on, made from the outbound's dial
// functions: HTTP/2 with prior knowledge over the (possibly TLS-wrapped) connection, HTTP/1.1
// with streamed request bodies, or HTTP/3 over QUIC, chosen by the ALPN list.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/quic/quic.h"
#include "transport/xhttp/round_trip.h"

namespace vantorel::xhttp {

// Idle connections of every transport close after this long.
inline constexpr auto kTransportIdleTimeout = std::chrono::seconds(300);
// The HTTP/2 health-check PING after this long without a frame, when the keep-alive period is 0.
inline constexpr auto kDefaultH2KeepAlive = std::chrono::seconds(45);
// The QUIC keep-alive when the period is 0.
inline constexpr auto kDefaultQUICKeepAlive = std::chrono::seconds(10);
// HTTP/2 windows: a proxied connection carries bulk data, and the protocol's 64 KiB default makes
// every stream wait a round trip per 64 KiB.
inline constexpr uint32_t kH2StreamWindow = 4 << 20;
inline constexpr uint32_t kH2ConnWindow = 64 << 20;

// A new network connection to the server.
using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(const Context& ctx)>;
// The outbound's TLS layer over conn (conn itself when TLS is off); h2: the transport speaks
// HTTP/2 and wants ALPN "h2".
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(const Context& ctx, net::ConnPtr conn, bool h2)>;

// What an HTTP/3 transport asks of its QUIC connection.
struct QUICSettings {
  int MaxIncomingStreams = 0;                      // the server may open no streams towards the client
  std::optional<Clock::duration> KeepAlivePeriod;  // none: no keep-alive
  Clock::duration MaxIdleTimeout = kTransportIdleTimeout;
};
// A QUIC connection to the server, with TLS ALPN "h3"; the transport owns it from then on.
using DialQUICFunc = std::function<Task<Result<quic::ConnectionPtr>>(const Context& ctx, const QUICSettings& settings)>;

// Which HTTP version an ALPN list selects: exactly ["h3"], exactly ["http/1.1"], else HTTP/2.
enum class HTTPVersion { H1, H2, H3 };
HTTPVersion VersionOfALPN(const std::optional<std::vector<std::string>>& alpn);

// The QUIC settings of an HTTP/3 transport for a keep-alive period in seconds (0: 10 s,
// negative: none).
QUICSettings QUICSettingsFor(int keepAliveSecs);
// The HTTP/2 health-check interval for a keep-alive period in seconds (0: 45 s, negative: never,
// given as zero).
std::chrono::milliseconds H2PingInterval(int keepAliveSecs);

// The QUIC configuration of those settings: the keep-alive and idle time-out; the server may open
// no request streams, only the unidirectional ones HTTP/3 needs.
quic::ConfigPtr QUICConfigOf(const QUICSettings& s);

HTTPTransportPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc dialQUIC,
                              const std::optional<std::vector<std::string>>& alpn, int keepAliveSecs);

}  // namespace vantorel::xhttp
