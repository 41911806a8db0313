#pragma once
// The one handler every inbound built on protocol services shares: it turns decoded streams and
// packet connections into metadata for the tunnel, and serves in place the streams addressed to
// the reserved destinations (the stream multiplexer, UDP-over-TCP versions 1 and 2).

#include <memory>
#include <string>

#include "common/context.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "transport/mux/server.h"

namespace vantorel::frame {

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::TUN;
  vantorel::inbound::Additions Additions;
  std::chrono::nanoseconds UDPTimeout{0};
  frame::MuxOption MuxOption;
};

// Context keys: the per-connection additions and the listener address a protocol server saw.
inline constexpr std::string_view kAdditionsKey = "Additions";
inline constexpr std::string_view kInAddrKey = "InAddr";

// The four reserved names (exact, case-sensitive comparison).
bool IsSpecialFqdn(std::string_view name);
// Time-outs, closed connections, cancelled or expired contexts and a clean end of stream.
bool ShouldIgnorePacketError(const Error& e);

class ListenerHandler final : public mux::ServerHandler {
 public:
  // "TCP Brutal is only supported on Linux" with brutal enabled.
  static Result<std::shared_ptr<ListenerHandler>> New(ListenerConfig cfg);
  explicit ListenerHandler(ListenerConfig cfg);

  // A decoded stream: reserved destinations are served here, everything else goes to the tunnel.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr destination) override;
  // Reads packets until an error; all packets of one connection share one flow in the tunnel.
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, NetAddr source,
                                         NetAddr destination) override;
  void NewError(const Context& ctx, const Error& e) override;
  // A stream whose target a protocol server decoded (SOCKS form); closes the stream on failure.
  Task<> HandleSocket(std::span<const std::byte> target, net::ConnPtr conn, vantorel::inbound::Additions additions);
  // Serves a stream addressed to a reserved name; "not special fqdn" for any other.
  Task<Result<void>> ParseSpecialFqdn(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr destination);

  const ListenerConfig& Config() const { return cfg_; }
  const std::string& HandlerID() const { return handlerId_; }

 private:
  Task<> handleSpecialSocket(net::ConnPtr c, constant::MetadataPtr m, vantorel::inbound::Additions additions);

  ListenerConfig cfg_;
  std::string handlerId_;
  std::shared_ptr<mux::Service> muxService_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// Opens streams through the tunnel as engine-internal connections, to `proxy` when it is set.
class Dialer {
 public:
  Dialer(constant::TunnelPtr tunnel, std::string proxy) : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only ("unsupported network %s" otherwise).
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network, const NetAddr& destination) const;
  // Always "unsupported ListenPacket".
  Result<net::PacketConnPtr> ListenPacket(const Context& ctx, const NetAddr& destination) const;

 private:
  constant::TunnelPtr tunnel_;
  std::string proxy_;
};

}  // namespace vantorel::frame
