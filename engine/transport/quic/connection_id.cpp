#include "transport/quic/connection_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace vantorel::quic {

ConnectionID::ConnectionID(std::span<const uint8_t> b) {
  len_ = static_cast<uint8_t>(std::min(b.size(), kMaxConnectionIDLength));
  std::memcpy(b_.data(), b.data(), len_);
}

ConnectionID ConnectionID::Random(size_t len) {
  ConnectionID c;
  c.len_ = static_cast<uint8_t>(std::min(len, kMaxConnectionIDLength));
  RAND_bytes(c.b_.data(), static_cast<int>(c.len_));
  return c;
}

std::string ConnectionID::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len_ * 2);
  for (size_t i = 0; i < len_; ++i) {
    s.push_back(kDigits[b_[i] >> 4]);
    s.push_back(kDigits[b_[i] & 15]);
  }
  return s;
}

std::strong_ordering ConnectionID::operator<=>(const ConnectionID& o) const {
  int c = std::memcmp(b_.data(), o.b_.data(), std::min(len_, o.len_));
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return len_ <=> o.len_;
}

size_t ConnectionIDHash::operator()(const ConnectionID& c) const {
  // FNV-1a: connection IDs are random, and a listener keys its table by them.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < c.size(); ++i) h = (h ^ c.data()[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

StatelessResetToken MakeStatelessResetToken(std::span<const uint8_t> key, const ConnectionID& cid) {
  StatelessResetToken t{};
  if (key.empty()) {
    RAND_bytes(t.data(), static_cast<int>(t.size()));
    return t;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), cid.data(), cid.size(), mac, &len);
  std::memcpy(t.data(), mac, t.size());
  return t;
}

std::vector<uint8_t> RandomResetKey() {
  std::vector<uint8_t> k(32);
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

bool TokensEqual(const StatelessResetToken& a, const StatelessResetToken& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantorel::quic
