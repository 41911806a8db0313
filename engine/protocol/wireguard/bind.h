#pragma once
// The client bind of the WireGuard outbound: the device's UDP transport towards its server(s),
// opened through the outbound's dialer (interface, routing mark and dialer-proxy apply, so the
// tunnel never loops into the engine's own TUN). With fewer than two peers it runs in connect
// mode: one connected UDP socket to the connect address, reopened when that address changes.
// Otherwise one unconnected socket sends to each peer's endpoint. Unless switched off
// (AmneziaWG), bytes 1-3 of every outgoing packet carry the reserved bytes of its endpoint (or the
// default ones) and are zeroed in every received packet.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "protocol/wireguard/device/bind.h"

namespace vantorel::protocol::wireguard {

using Reserved = std::array<uint8_t, 3>;

struct ClientBindOptions {
  constant::DialerPtr dialer;
  bool connectMode = true;
  std::optional<AddrPort> connectAddr;
  Reserved reserved{};
  bool rewriteReserved = true;
  // Told of failures of the sockets ("connect to server", "read packet") with their cause.
  std::function<void(const Error&)> onError;
};

class ClientBind final : public vantorel::wireguard::Bind, public std::enable_shared_from_this<ClientBind> {
 public:
  explicit ClientBind(ClientBindOptions o);
  ~ClientBind() override;

  Task<Result<>> Open(uint16_t listenPort) override;
  Task<Result<size_t>> Receive(std::span<uint8_t> buf, AddrPort& from) override;
  Task<Result<>> Send(std::span<const uint8_t> packet, AddrPort to) override;
  // On a plain system socket: the first datagram as Receive, then what already arrived in one
  // system call; the batch likewise goes out in one system call while the socket takes it.
  Task<Result<size_t>> ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<AddrPort> from) override;
  Task<Result<>> SendBatch(std::span<const std::span<uint8_t>> packets, std::span<const AddrPort> to) override;
  void Close() override;

  // Connect mode with an address: opens the socket now, dialled under ctx (the dial that starts
  // the device, whose values the dialer reads); Open then finds it open.
  Task<Result<>> OpenFor(const Context& ctx);
  // Connect mode: a new address closes the current socket; the next packet opens one to it.
  void SetConnectAddr(const AddrPort& a);
  std::optional<AddrPort> ConnectAddr() const;
  void SetReserved(const AddrPort& endpoint, const Reserved& r);
  void ResetReserved();
  // Sockets opened so far (for tests: a reconnect shows as a new one).
  int Opened() const;

 private:
  struct Sock {
    net::ConnPtr conn;      // connect mode
    net::PacketConnPtr pc;  // otherwise
    AddrPort to;            // connect mode: where conn goes
  };
  // The socket, opened (dialled under ctx, the bind's own context by default) when there is none.
  Task<Result<std::shared_ptr<Sock>>> socket(std::optional<Context> ctx = std::nullopt);
  void drop(const std::shared_ptr<Sock>& s);
  void report(const char* what, const Error& e);
  Reserved reservedFor(const Sock& s, const AddrPort& to) const;  // under mu_
  Task<Result<>> write(std::shared_ptr<Sock> sock, std::span<const uint8_t> packet, AddrPort to);

  ClientBindOptions opt_;
  slowdown::SlowDown slow_ = slowdown::New();
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Sock> sock_;
  std::map<AddrPort, Reserved> perEndpoint_;
  int opened_ = 0;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

}  // namespace vantorel::protocol::wireguard
