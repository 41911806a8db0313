#pragma once
// The socket layer under the system dialer: a dial configuration and a packet-listen
// configuration whose control steps run between socket creation and connect (bind), so options
// such as interface binding, marks and reuse apply before the first packet leaves.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/keepalive/keepalive.h"

namespace vantorel::dialer {

// A control step: the network with the socket's family ("tcp4", "udp6"...), the remote address
// text for a dial (the local one for a listener) and the socket's descriptor.
using ControlFunc = std::function<Result<void>(std::string_view network, std::string_view address, int fd)>;
using ControlContextFunc =
    std::function<Result<void>(const Context& ctx, std::string_view network, std::string_view address, int fd)>;

// Anything that opens stream connections by network and address text.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  // Connects to address ("ip:port" or "host:port", as the implementation accepts).
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) = 0;
};
using NetDialerPtr = std::shared_ptr<NetDialer>;

// A NetDialer made of one function.
class NetDialerFunc final : public NetDialer {
 public:
  using Func = std::function<Task<Result<net::ConnPtr>>(const Context&, std::string, std::string)>;
  explicit NetDialerFunc(Func fn) : fn_(std::move(fn)) {}
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override {
    return fn_(ctx, std::move(network), std::move(address));
  }

 private:
  Func fn_;
};

// The socket layer's own dial configuration. Dials numeric addresses only ("ip:port"); networks
// "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6". A UDP dial gives a connected socket used as a
// stream to its peer.
class SocketDialer final : public NetDialer {
 public:
  // Whole-dial time limit; zero: none beyond the context's.
  Clock::duration Timeout{0};
  // The local address to bind before connecting.
  std::optional<AddrPort> LocalAddr;
  keepalive::NetKeepAlive KeepAlive;
  // Open TCP sockets as multipath TCP when the system offers it (plain TCP otherwise).
  bool MultipathTCP = false;
  // The control step: the context-aware one when set, else the plain one.
  ControlFunc Control;
  ControlContextFunc ControlContext;

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override;
  // The same dial to an address already in hand: no text is made for it (errors and the control
  // step still see it as text).
  Task<Result<net::ConnPtr>> DialAddr(const Context& ctx, std::string network, AddrPort target) const;

  // A TCP connection opened with Fast Open: earlyData travels with the connection request when
  // the system has a cookie for the server (otherwise right after the handshake). Returns once
  // the connection is established and all of earlyData is written.
  Task<Result<net::ConnPtr>> DialFastOpen(const Context& ctx, std::string network, std::string address,
                                          std::span<const std::byte> earlyData) const;

 private:
  // `address` is the text the caller gave, or empty with `parsed` set.
  Task<Result<net::ConnPtr>> dial(const Context& ctx, std::string network, std::string address,
                                  std::optional<AddrPort> parsed,
                                  std::optional<std::span<const std::byte>> earlyData) const;
};

// The socket layer's packet-listen configuration.
struct ListenConfig {
  ControlFunc Control;

  // An unconnected UDP socket bound to address ("ip:port", ":port" or ""; an empty host listens
  // on every address, both families for "udp").
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address) const;
};

}  // namespace vantorel::dialer
