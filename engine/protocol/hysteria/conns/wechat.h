#pragma once
// The "wechat-video" packet connection: a fixed 13-byte header (with a growing sequence number) in
// front of the obfuscated payload of every datagram. Received headers are not examined.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/net/conn.h"
#include "protocol/hysteria/conns/udp.h"

namespace vantorel::hysteria::conns {

class ObfsWeChatUDPConn final : public ObfsPacketConnBase {
 public:
  static constexpr size_t kHeaderLen = 13;
  // `obfs` may not be null (the pass-through obfuscator when there is no key).
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;

  // The header of the next datagram, advancing the sequence number.
  void NextHeader(std::span<std::byte, kHeaderLen> out);

 private:
  void nextHeader(std::span<std::byte> out) override { NextHeader(out.first<kHeaderLen>()); }
  std::atomic<uint32_t> sn_;
};

}  // namespace vantorel::hysteria::conns
