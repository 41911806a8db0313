#pragma once
// AEAD datagrams: a fresh salt, then the plaintext sealed under the salt's subkey with an
// all-zero nonce.

#include <span>

#include "common/net/conn.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"

namespace vantorel::shadowsocks::shadowaead {

// Writes salt || sealed(plaintext) to the front of dst; "short buffer" when it does not fit.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c);
// Opens pkt into dst; "short packet" for a datagram shorter than salt + tag, "short buffer" when
// dst cannot hold the plaintext, the authentication error for a forged datagram.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c);
// Opens pkt in place; the plaintext is returned as a part of pkt.
Result<std::span<std::byte>> UnpackInPlace(std::span<std::byte> pkt, const Cipher& c);

// Every datagram written is packed, every datagram read is opened (forged ones fail the read).
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, CipherPtr cipher) : pc_(std::move(pc)), cipher_(std::move(cipher)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  CipherPtr cipher_;
};

}  // namespace vantorel::shadowsocks::shadowaead
