#pragma once
// QUIC dialing for every QUIC-based client: the engine's dialer resolves and races the server's
// addresses as it does for TCP, while each attempt is a whole QUIC handshake over a fresh UDP
// socket from the caller's packet dialer.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {

// What DialQuic needs of its caller: ListenPacket (the adapter's dialer).
using PacketDialer = constant::Dialer;
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// Dials `address` ("host:port") with the dialer options `options`, each attempt over a socket from
// `packetDialer`; returns the socket and the connection (which owns it). With `early`, the
// connection comes back as soon as it can carry 0-RTT data or its handshake completed.
Task<Result<std::pair<net::PacketConnPtr, quic::ConnectionPtr>>> DialQuic(const Context& ctx, std::string address,
                                                                          std::vector<dialer::Option> options,
                                                                          PacketDialerPtr packetDialer,
                                                                          tls::ConfigPtr tlsConfig,
                                                                          quic::ConfigPtr quicConfig, bool early);

// The carrier that takes a finished QUIC connection through the stream dialer. Closing it closes
// the connection (code 0) and then the socket; it cannot be read, written or given deadlines.
class quicNetConn final : public net::Conn {
 public:
  quicNetConn(quic::ConnectionPtr conn, net::PacketConnPtr pc) : Connection(std::move(conn)), pc(std::move(pc)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return Connection->LocalAddr(); }
  NetAddr RemoteAddr() const override { return Connection->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return Connection->Executor(); }

  quic::ConnectionPtr Connection;
  net::PacketConnPtr pc;
};

}  // namespace vantorel::quic
