// The KCP tunnel's datagram input on arbitrary bytes, as a session takes it: the first byte picks
// the packet cipher ("none" or "aes") and whether FEC is on; the rest is a series of datagrams,
// each behind a 2-byte little-endian length. Each one is opened (a failure drops it), then its FEC
// header and KCP segments are taken; between datagrams the receiver is drained and flushed, as the
// session's reader and timer would. What opens must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/shadowsocks/kcptun/crypt.h"
#include "protocol/shadowsocks/kcptun/fec.h"
#include "protocol/shadowsocks/kcptun/kcp.h"
#include "protocol/shadowsocks/kcptun/session.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto key = kcptun::DeriveKey("k");
  static const auto none = *kcptun::NewPacketCrypt("none", key);
  static const auto aes = *kcptun::NewPacketCrypt("aes", key);
  static const std::shared_ptr<const kcptun::ReedSolomon> rs(std::move(*kcptun::ReedSolomon::New(3, 2)));
  auto& crypt = (data[0] & 1) ? *aes : *none;
  std::unique_ptr<kcptun::FecDecoder> dec;
  if (data[0] & 2) dec = std::make_unique<kcptun::FecDecoder>(rs);
  size_t sent = 0;
  kcptun::Kcp kcp(0x01020304, [&](std::span<uint8_t> p) {
    if (p.size() > 1500) __builtin_trap();
    sent += p.size();
  });
  kcp.SetStream(true);
  kcp.WndSize(32, 32);
  std::vector<uint8_t> out(65536);
  size_t off = 1;
  uint32_t now = 1;
  while (off + 2 <= size) {
    size_t n = size_t(data[off] | data[off + 1] << 8);
    off += 2;
    if (n > size - off) n = size - off;
    std::vector<uint8_t> in(data + off, data + off + n);
    off += n;
    auto payload = crypt.Open(in);
    if (payload) {
      if (payload->data() != in.data() + kcptun::kCryptHeaderSize) __builtin_trap();
      if (payload->size() != in.size() - kcptun::kCryptHeaderSize) __builtin_trap();
      if (payload->size() >= kcptun::kKcpOverhead) kcptun::FeedDatagram(kcp, dec.get(), *payload, n & 1, now);
    }
    while (kcp.Recv(out) > 0) {
    }
    kcp.Flush(false);
    now += 1000;
  }
  return 0;
}
