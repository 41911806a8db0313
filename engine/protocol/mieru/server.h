#pragma once
// The server side of mieru: the service (users, port bindings, traffic pattern; start, stop,
// accept) that opens the sessions clients ask for and hands each over as a connection with its
// decoded request, and the engine's handler of one accepted request (`Handle`): connect goes to
// the tunnel, UDP associate carries SOCKS5 UDP datagrams in the frame 0x00, length, datagram, 0xFF
// over the session. The wire follows the choices our client makes (protocol/mieru/choices.h):
// one session per TCP connection, the server's sequence numbers from 0, the open-session response
// carrying the SOCKS5 reply; over UDP, one client socket per session, with the reliability of our
// client (acks, window, retransmission).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/forward_conn.h"
#include "constant/listener.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "protocol/mieru/client.h"
#include "protocol/mieru/options.h"

namespace vantorel::protocol::mieru {

// A request as the service decoded it from the open-session request (SOCKS5 numbering).
struct ServerRequest {
  uint8_t Command = 0;      // 1 connect, 2 bind, 3 UDP associate
  std::string FQDN;         // may be empty
  std::vector<uint8_t> IP;  // 4 or 16 bytes, or empty
  uint16_t Port = 0;
};

// One accepted session as a stream. The first bytes written on it are the SOCKS5 reply, which
// travels in the open-session response; the rest is the session's data.
class ServerConn : public net::ForwardConn<> {
 public:
  ServerConn(net::ConnPtr inner, std::string user, NetAddr local, NetAddr remote)
      : ForwardConn(std::move(inner)), user_(std::move(user)), local_(std::move(local)), remote_(std::move(remote)) {}
  const std::string& UserName() const { return user_; }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

 private:
  std::string user_;
  NetAddr local_, remote_;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

struct ServerUser {
  std::string Name;
  std::string Password;  // never logged
};

struct ServerPortBinding {
  std::optional<int32_t> Port;
  std::optional<std::string> PortRange;  // "start-end"
  TransportProtocol Protocol = TransportProtocol::TCP;
};

struct ServerConfig {
  std::vector<ServerPortBinding> PortBindings;
  std::vector<ServerUser> Users;
  std::optional<TrafficPattern> Pattern;
  bool UserHintIsMandatory = false;
  // The IP every binding listens on (the listener's own `listen`).
  std::string ListenHost = "0.0.0.0";
  // Unix seconds for the key schedule and the timestamp check (the system clock when empty).
  std::function<int64_t()> Now;
  // The listener's name in the log lines.
  std::string Name;
};

class Server {
 public:
  virtual ~Server() = default;
  // Checks and keeps the settings ("no users", "user name or password is empty", "no port
  // bindings", "invalid port range %q").
  virtual Result<void> Store(ServerConfig cfg) = 0;
  virtual bool IsRunning() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
  // The next opened session; fails once the service has stopped.
  virtual Task<Result<std::pair<ServerConnPtr, ServerRequest>>> Accept() = 0;
  // The bound addresses while running (tests).
  virtual std::vector<NetAddr> Addrs() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;
ServerPtr NewServer();

// Answers and serves one request; closes the connection when a UDP association ends or after a
// command other than connect (whose connection the tunnel owns from then on).
Task<> Handle(ServerConnPtr conn, constant::TunnelPtr tunnel, ServerRequest req,
              vantorel::inbound::Additions additions);

// UDP associate framing: the start of `in` as one frame. The bytes taken (0: more are needed)
// and the datagram inside; "mieru: bad UDP frame" when the frame's marks are wrong.
Result<size_t> ParseUDPFrame(std::span<const std::byte> in, std::span<const std::byte>& datagram);

// The named listener of kind `mieru` (the service is made and given its settings; Listen starts
// it and its accept loop).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<MieruOption> option);

// The traffic-pattern check of the option record: decode, then validate.
Result<void> CheckTrafficPattern(const std::string& text);

}  // namespace vantorel::protocol::mieru
