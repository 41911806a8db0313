#pragma once
// OpenVPN's reliability layer for control packets, client side: numbered messages with
// piggy-backed acknowledgements, acknowledgement-only packets, in-order delivery, the server's
// session id learned from its first packet, and re-sending on request (the client does so only
// for its hard reset). ControlConn turns it into the byte stream the TLS session runs over.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context.h"
#include "protocol/openvpn/link.h"
#include "protocol/openvpn/packet.h"

namespace vantorel::openvpn {

class ControlChannel {
 public:
  using ClockFn = std::function<std::chrono::system_clock::time_point()>;
  ControlChannel(std::shared_ptr<PacketIO> io, const TLSCrypt* crypt, SessionID local, ClockFn clock = {});

  // "opcode %s cannot carry a reliable message"; the message id.
  Task<Result<uint32_t>> Send(const Context& ctx, Opcode op, std::span<const uint8_t> payload);
  Task<Result<void>> SendAck(const Context& ctx);
  // The next reliable message in order.
  Task<Result<ControlPacket>> Read(const Context& ctx);
  Task<Result<void>> RetransmitPending(const Context& ctx);
  SessionID RemoteSessionID() const;
  const SessionID& LocalSessionID() const { return local_; }
  PacketIO& Link() const { return *io_; }

  size_t PendingCount() const;

 private:
  Task<Result<void>> write(const Context& ctx, const ControlPacket& p);
  std::shared_ptr<PacketIO> io_;
  const TLSCrypt* crypt_;
  ClockFn clock_;
  uint8_t keyID_ = 0;
  SessionID local_;
  mutable std::mutex mu_;
  SessionID remote_{};
  uint32_t sendPacketID_ = 0;
  uint32_t sendMessage_ = 0;
  uint32_t recvMessage_ = 0;
  std::vector<uint32_t> ackPending_;
  std::map<uint32_t, ControlPacket> pending_;
  std::map<uint32_t, ControlPacket> recvPending_;
};

// Payload bytes per P_CONTROL_V1 message: servers size their control buffers for their own
// control packets (about 1,250 bytes), so longer TLS output goes out in several messages.
inline constexpr size_t kMaxControlPayload = 1100;

class ControlConn {
 public:
  explicit ControlConn(ControlChannel& ch) : ch_(ch) {}
  // Reads payload bytes of P_CONTROL_V1 messages; "use of closed network connection" after Close.
  Task<Result<size_t>> Read(const Context& ctx, std::span<uint8_t> b);
  // Sends b as P_CONTROL_V1 messages of at most kMaxControlPayload bytes.
  Task<Result<size_t>> Write(const Context& ctx, std::span<const uint8_t> b);
  Result<void> Close();
  bool Closed() const;

 private:
  ControlChannel& ch_;
  mutable std::mutex mu_;
  std::vector<uint8_t> readBuf_;
  bool closed_ = false;
};

}  // namespace vantorel::openvpn
