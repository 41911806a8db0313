// The Shadowsocks datagram openers (AEAD and stream) on arbitrary bytes, followed by the address
// split the client does on what opened: no crash, results inside the datagram, and a datagram
// sealed from the input opens back to it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/packet.h"
#include "protocol/shadowsocks/shadowstream/stream.h"
#include "transport/socks5/socks5.h"

using namespace vantorel::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto aead = *shadowaead::Chacha20Poly1305(crypto::Kdf("fuzz", 32));
  static auto stream = *shadowstream::AESCFB(crypto::Kdf("fuzz", 16));
  std::vector<std::byte> pkt(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data + size));
  auto inside = [&](std::span<std::byte> p) {
    if (!p.empty() && (p.data() < pkt.data() || p.data() + p.size() > pkt.data() + pkt.size())) __builtin_trap();
    (void)vantorel::socks5::AddrLen(p);
  };
  if (auto r = shadowaead::UnpackInPlace(pkt, *aead)) inside(*r);
  pkt.assign(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data + size));
  if (auto r = shadowstream::UnpackInplace(pkt, *stream)) inside(*r);

  std::vector<std::byte> sealed(size + 64);
  auto p = shadowaead::Pack(sealed, {reinterpret_cast<const std::byte*>(data), size}, *aead);
  if (!p) __builtin_trap();
  auto back = shadowaead::UnpackInPlace(*p, *aead);
  if (!back || back->size() != size || (size && std::memcmp(back->data(), data, size) != 0)) __builtin_trap();
  return 0;
}
