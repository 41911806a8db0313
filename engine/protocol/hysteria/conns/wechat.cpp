#include "protocol/hysteria/conns/wechat.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "common/log/log.h"

namespace vantorel::hysteria::conns {

namespace {
uint32_t randomSN() {
  uint32_t v = 0;
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v & 0xFFFF;
}
}  // namespace

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : ObfsPacketConnBase(std::move(orig), std::move(obfs), kHeaderLen), sn_(randomSN()) {
  log::Infoln("new wechat");
}

void ObfsWeChatUDPConn::NextHeader(std::span<std::byte, kHeaderLen> out) {
  const uint32_t sn = sn_.fetch_add(1, std::memory_order_relaxed);
  const uint8_t h[kHeaderLen] = {
      0xA1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn), 0x00, 0x10, 0x11, 0x18, 0x30,
      0x22, 0x30};
  std::memcpy(out.data(), h, kHeaderLen);
}

Task<Result<size_t>> ObfsWeChatUDPConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  std::array<std::byte, kHeaderLen> header;
  NextHeader(header);
  co_return co_await writeWith(header, b, to);
}

}  // namespace vantorel::hysteria::conns
