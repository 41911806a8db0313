#include "protocol/shadowsocks/shadowaead/packet.h"

#include <cstring>

#include "common/utils/random.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::shadowsocks::shadowaead {
namespace {
const uint8_t kZeroNonce[crypto::kMaxNonceSize] = {};
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  size_t salt = c.SaltSize();
  if (dst.size() < salt + plaintext.size() + kTag) return Fail(ErrShortBuffer());
  // The salt goes out in the clear and must never repeat (every datagram is sealed with the zero
  // nonce under its salt's subkey): from this thread's block of the system's random bytes, which
  // serves no byte twice, also across a fork (a call into the source for every datagram cost
  // about 3% of a thread serving a flow).
  utils::PooledRandomBytes(reinterpret_cast<uint8_t*>(dst.data()), salt);
  auto aead = c.Encrypter(dst.first(salt));
  if (!aead) return Fail(aead.error());
  if (!plaintext.empty() && plaintext.data() != dst.data() + salt)
    std::memmove(dst.data() + salt, plaintext.data(), plaintext.size());
  (*aead)->Seal(kZeroNonce, dst.data() + salt, plaintext.size());
  return dst.first(salt + plaintext.size() + kTag);
}

Result<std::span<std::byte>> UnpackInPlace(std::span<std::byte> pkt, const Cipher& c) {
  size_t salt = c.SaltSize();
  if (pkt.size() < salt + kTag) return Fail(ErrShortPacket());
  auto aead = c.Decrypter(pkt.first(salt));
  if (!aead) return Fail(aead.error());
  // n covers ciphertext and tag; a 48-byte datagram with a 32-byte salt leaves 16, a valid empty
  // message.
  size_t n = pkt.size() - salt;
  if (!(*aead)->Open(kZeroNonce, pkt.data() + salt, n)) return Fail(ErrAuthentication());
  return pkt.subspan(salt, n - kTag);
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c) {
  size_t salt = c.SaltSize();
  if (pkt.size() < salt + kTag) return Fail(ErrShortPacket());
  // dst needs room for the plaintext alone, as the tag stays in the temporary buffer.
  if (salt + dst.size() + kTag < pkt.size()) return Fail(ErrShortBuffer());
  auto aead = c.Decrypter(pkt.first(salt));
  if (!aead) return Fail(aead.error());
  size_t n = pkt.size() - salt;
  // Open in dst so the caller's datagram stays as it was.
  auto tmp = buf::Buffer::New(n);
  std::memcpy(tmp.Raw(), pkt.data() + salt, n);
  if (!(*aead)->Open(kZeroNonce, tmp.Raw(), n)) return Fail(ErrAuthentication());
  // Copied only once the tag has matched, so a forged datagram leaves dst untouched.
  std::memcpy(dst.data(), tmp.Raw(), n - kTag);
  return dst.first(n - kTag);
}

}  // namespace vantorel::shadowsocks::shadowaead
