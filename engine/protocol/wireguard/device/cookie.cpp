#include "protocol/wireguard/device/cookie.h"

#include <sodium.h>

#include <cstring>

namespace vantorel::wireguard {

// Forgets the last mac1 and the cookie, since both belong to the previous peer key.
void CookieGenerator::Init(const Key& peerPublic) {
  Hash(AsBytes(kLabelMac1), peerPublic.b, mac1Key_.data());
  Hash(AsBytes(kLabelCookie), peerPublic.b, cookieKey_.data());
  haveLastMac1_ = false;
  cookieTime_.reset();
}

// The message must be complete and have room for both MACs at its end. In a 148-byte initiation
// mac1 fills bytes 116-131 and mac2 bytes 132-147. mac1 comes first because mac2 covers it.
void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  const size_t n = msg.size();
  uint8_t* mac1 = msg.data() + n - 2 * kMacLen;
  uint8_t* mac2 = msg.data() + n - kMacLen;
  Mac(mac1Key_, msg.first(n - 2 * kMacLen), mac1);
  std::memcpy(lastMac1_.data(), mac1, kMacLen);
  haveLastMac1_ = true;
  if (cookieTime_ && Clock::now() - *cookieTime_ < kCookieRefreshTime) {
    Mac(cookie_, msg.first(n - kMacLen), mac2);
  } else {
    std::memset(mac2, 0, kMacLen);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply) {
  if (reply.size() < kCookieReplySize || !haveLastMac1_) return false;
  unsigned long long len = 0;
  std::array<uint8_t, kMacLen> cookie{};
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &len, nullptr, reply.data() + 32, 32, lastMac1_.data(),
                                                 kMacLen, reply.data() + 8, cookieKey_.data()) != 0)
    return false;
  cookie_ = cookie;
  cookieTime_ = Clock::now();
  return true;
}

void CookieChecker::Init(const StaticIdentity& self) {
  mac1Key_ = self.mac1Key;
  cookieKey_ = self.cookieKey;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  const size_t n = msg.size();
  // Keeps the subtraction below from wrapping around on a short message.
  if (n < 2 * kMacLen) return false;
  uint8_t mac[kMacLen];
  Mac(mac1Key_, msg.first(n - 2 * kMacLen), mac);
  return sodium_memcmp(mac, msg.data() + n - 2 * kMacLen, kMacLen) == 0;
}

void CookieChecker::CookieFor(std::span<const uint8_t> source, uint8_t out[kMacLen]) {
  // The secret and its time change together under the lock. Rotation happens on use, so a cookie
  // handed out before it no longer matches afterwards.
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (!secretTime_ || now - *secretTime_ >= kCookieRefreshTime) {
    RandomBytes(secret_.b);
    secretTime_ = now;
  }
  Mac(secret_.b, source, out);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source) {
  const size_t n = msg.size();
  if (n < 2 * kMacLen) return false;
  uint8_t cookie[kMacLen], mac[kMacLen];
  CookieFor(source, cookie);
  Mac(cookie, msg.first(n - kMacLen), mac);
  return sodium_memcmp(mac, msg.data() + n - kMacLen, kMacLen) == 0;
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex, std::span<const uint8_t> source,
                                uint8_t* out) {
  std::memset(out, 0, kCookieReplySize);
  out[0] = kTypeCookieReply;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(receiverIndex >> (8 * i));
  RandomBytes({out + 8, 24});
  uint8_t cookie[kMacLen];
  CookieFor(source, cookie);
  const uint8_t* mac1 = msg.data() + msg.size() - 2 * kMacLen;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + 32, &len, cookie, kMacLen, mac1, kMacLen, nullptr, out + 8,
                                             cookieKey_.data());
}

}  // namespace vantorel::wireguard
