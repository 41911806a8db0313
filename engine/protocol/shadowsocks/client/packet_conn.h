#pragma once
// The client's datagram side shared by every method: a datagram's plaintext is the SOCKS form of
// its address followed by the payload; a codec seals it in place (using headroom in front and room
// behind) and opens answers in place.

#include <memory>

#include "common/net/conn.h"

namespace vantorel::shadowsocks::client {

class PacketCodec {
 public:
  virtual ~PacketCodec() = default;
  virtual size_t Headroom() const = 0;
  virtual size_t Tailroom() const = 0;
  // Seals b's content (address + payload) in place; may grow it into headroom and tailroom.
  // `destinationPort` lets a codec pad datagrams by their destination.
  virtual Result<void> Seal(buf::Buffer& b, uint16_t destinationPort) const = 0;
  // Opens a datagram in place and returns the address + payload part of it.
  virtual Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const = 0;
};

// Sends every datagram to `server`; reads keep only datagrams from the server that open.
net::PacketConnPtr NewClientPacketConn(net::PacketConnPtr pc, const NetAddr& server,
                                       std::shared_ptr<const PacketCodec> codec);

}  // namespace vantorel::shadowsocks::client
