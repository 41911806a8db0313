// The AEADs written for the Shadowsocks methods (AEGIS with and without AES instructions, Ascon,
// XChaCha8-Poly1305, and AES-GCM-SIV from libgcrypt) on arbitrary bytes: the first byte picks
// one, the rest is opened as a sealed message (which must fail: nobody forges a tag), then sealed
// and opened back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/shadowsocks/crypto/aead.h"

using namespace vantorel::shadowsocks::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::byte key[32] = {std::byte{7}};
  static AeadPtr aeads[] = {
      NewAegis(AeadKind::Aegis128L, std::span(key, 16)),
      NewAegis(AeadKind::Aegis256, std::span(key, 32)),
      NewAegis(AeadKind::Aegis128L, std::span(key, 16), kTagSize, true),
      NewAegis(AeadKind::Aegis256, std::span(key, 32), kTagSize, true),
      NewAscon128(std::span(key, 16)),
      NewAscon128a(std::span(key, 16)),
      std::move(*NewAead(AeadKind::XChaCha8Poly1305, std::span(key, 32))),
      std::move(*NewAead(AeadKind::AesGcmSiv, std::span(key, 16))),
  };
  Aead& a = *aeads[data[0] % std::size(aeads)];
  const uint8_t nonce[kMaxNonceSize] = {};
  std::vector<std::byte> msg(reinterpret_cast<const std::byte*>(data + 1),
                             reinterpret_cast<const std::byte*>(data + size));
  if (a.Open(nonce, msg.data(), msg.size())) __builtin_trap();

  size_t n = size - 1;
  msg.assign(reinterpret_cast<const std::byte*>(data + 1), reinterpret_cast<const std::byte*>(data + size));
  msg.resize(n + kTagSize);
  a.Seal(nonce, msg.data(), n);
  if (!a.Open(nonce, msg.data(), msg.size())) __builtin_trap();
  if (n && std::memcmp(msg.data(), data + 1, n) != 0) __builtin_trap();
  return 0;
}
