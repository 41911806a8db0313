#pragma once
// Hysteria version 1 on the wire: the hello exchange on a connection's first stream, the request
// and response that open each proxied TCP connection or UDP session on a further stream, and the
// UDP message carried in QUIC datagrams, with its fragmentation and one-message reassembly.
// Integers are unsigned big-endian; every length counts bytes.
//
// Both sides are here: the client's writers and readers, and the server's counterparts (for
// test servers and a later server inbound).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/task.h"

namespace vantorel::hysteria::core {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kClientHelloFixed = 19;
inline constexpr size_t kServerHelloFixed = 19;
inline constexpr size_t kServerResponseFixed = 7;
inline constexpr size_t kUDPMessageFixed = 14;

struct ClientHello {
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::vector<std::byte> Auth;
};

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

// Each writer builds its message in one buffer and writes it with one write. Texts and
// authentication longer than 65,535 bytes cannot be encoded and fail before anything is written.
Task<Result<void>> WriteClientHello(net::Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth);
Task<Result<ServerHello>> ReadServerHello(net::Conn& r);
Task<Result<void>> WriteClientRequest(net::Conn& w, bool udp, std::string_view host, uint16_t port);
Task<Result<ServerResponse>> ReadServerResponse(net::Conn& r);

Task<Result<ClientHello>> ReadClientHello(net::Conn& r);
Task<Result<void>> WriteServerHello(net::Conn& w, const ServerHello& h);
Task<Result<ClientRequest>> ReadClientRequest(net::Conn& r);
Task<Result<void>> WriteServerResponse(net::Conn& w, const ServerResponse& resp);

// The encodings themselves (what the writers above write); none when a length does not fit.
std::optional<std::vector<std::byte>> EncodeClientHello(uint64_t sendBPS, uint64_t recvBPS,
                                                        std::span<const std::byte> auth);
std::optional<std::vector<std::byte>> EncodeClientRequest(bool udp, std::string_view host, uint16_t port);

struct UDPMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  // Unpack: a view into the unpacked datagram; owned data lives in `owned`.
  std::span<const std::byte> Data;
  std::vector<std::byte> owned;

  UDPMessage() = default;
  UDPMessage(UDPMessage&&) noexcept = default;
  UDPMessage& operator=(UDPMessage&&) noexcept = default;
  // A copy of a message that owns its data owns a copy of it.
  UDPMessage(const UDPMessage& o) { *this = o; }
  UDPMessage& operator=(const UDPMessage& o);

  size_t HeaderSize() const { return kUDPMessageFixed + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  // Exactly Size() bytes. Host and data longer than 65,535 bytes cannot be packed.
  Result<std::vector<std::byte>> Pack() const;
  // Fills the message from one datagram; Data points into `b`.
  Result<void> Unpack(std::span<const std::byte> b);
};

// The messages to send for `m` when a datagram carries at most `maxSize` bytes: `m` itself when it
// fits, else fragments of its data under m.MsgID. A maximum that leaves no room for data (14 plus
// the host length or less), or one that needs more than 255 fragments, fails.
Result<std::vector<UDPMessage>> FragUDPMessage(size_t maxSize, const UDPMessage& m);

// Reassembly of one message at a time (one per connection, shared by its sessions).
class Defragger {
 public:
  // The complete message, or none while fragments are missing or when `m` was dropped. A returned
  // message owns its data when it was joined from fragments; otherwise it is `m` unchanged.
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  uint8_t count_ = 0;
};

}  // namespace vantorel::hysteria::core
