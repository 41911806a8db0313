#pragma once
// AEAD datagrams: a fresh salt, then the plaintext sealed under the salt's subkey with an
// all-zero nonce.

#include <span>

#include "common/net/conn.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "protocol/shadowsocks/shadowaead/sealed_packet_conn.h"

namespace vantorel::shadowsocks::shadowaead {

// Writes salt || sealed(plaintext) to the front of dst; "short buffer" when it does not fit.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Opens pkt into dst; "short packet" for a datagram shorter than salt + tag, "short buffer" when
// dst cannot hold the plaintext, the authentication error for a forged datagram.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c);
// Opens pkt in place; the plaintext is returned as a part of pkt.
Result<std::span<std::byte>> UnpackInPlace(std::span<std::byte> pkt, const Cipher& c);

struct PacketCodec {
  static Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> p, const Cipher& c) {
    return shadowaead::Pack(dst, p, c);
  }
  static Result<std::span<std::byte>> UnpackInPlace(std::span<std::byte> pkt, const Cipher& c) {
    return shadowaead::UnpackInPlace(pkt, c);
  }
};
// Every datagram written is packed, every datagram read is opened (forged ones fail the read).
using PacketConn = SealedPacketConn<Cipher, PacketCodec>;

}  // namespace vantorel::shadowsocks::shadowaead
