// The AEADs written here or composed from two libraries (AEZ, Deoxys-II, Rabbit-Poly1305,
// LEA-GCM) on arbitrary bytes: opening any input stays inside it, a sealed message opens to its
// plaintext, and the same message with one flipped byte is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/aes_round.h"

using namespace vantorel::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const crypto::AeadKind kinds[] = {crypto::AeadKind::Aez384, crypto::AeadKind::DeoxysII256,
                                           crypto::AeadKind::Rabbit128Poly1305, crypto::AeadKind::LeaGcm};
  crypto::AeadKind kind = kinds[data[0] % 4];
  // The portable AES round is slow by design (no tables): it takes the short inputs only.
  crypto::AllowAesInstructions((data[0] & 4) == 0 || size > 258);
  size_t keyLen = crypto::AeadKeySize(kind);
  if (keyLen == 0) keyLen = 16 + 8 * ((data[0] >> 3) % 3);
  std::vector<std::byte> key(keyLen, std::byte{0x5a});
  auto aead = crypto::NewAead(kind, key);
  if (!aead) __builtin_trap();
  uint8_t nonce[crypto::kMaxNonceSize] = {1, 2, 3};
  std::vector<std::byte> msg(reinterpret_cast<const std::byte*>(data + 2),
                             reinterpret_cast<const std::byte*>(data + size));

  // Arbitrary bytes as a sealed message.
  std::vector<std::byte> any = msg;
  (void)(*aead)->Open(nonce, any.data(), any.size());

  // Seal, open, and refuse a flipped byte.
  std::vector<std::byte> sealed = msg;
  sealed.resize(msg.size() + crypto::kTagSize);
  (*aead)->Seal(nonce, sealed.data(), msg.size());
  std::vector<std::byte> opened = sealed;
  if (!(*aead)->Open(nonce, opened.data(), opened.size())) __builtin_trap();
  if (!msg.empty() && std::memcmp(opened.data(), msg.data(), msg.size()) != 0) __builtin_trap();
  sealed[data[1] % sealed.size()] ^= std::byte{0x10};
  if ((*aead)->Open(nonce, sealed.data(), sealed.size())) __builtin_trap();
  return 0;
}
