/*
 * Draws connection IDs and reset keys from random generators, and turns a key plus an ID into a
 * token that can be recomputed later instead of stored.
 */
#include "transport/quic/connection_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "common/utils/random.h"
#include "component/tls/crypto.h"

namespace vantorel::quic {

ConnectionID RandomConnectionID(size_t len) {
  ConnectionID c;
  // A longer request is shortened without an error, so callers must read the length from c.len;
  // clamping before the cast also keeps 256 from wrapping to 0.
  c.len = static_cast<uint8_t>(std::min(len, kMaxCIDLen));
  utils::PooledRandomBytes(c.bytes.data(), c.len);
  return c;
}

std::string HexString(const ConnectionID& cid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(cid.len * 2);
  for (uint8_t b : cid.Span()) {
    // High nibble first, leading zeros kept: 0x0a becomes "0a".
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

size_t ConnectionIDHash::operator()(const ConnectionID& c) const {
  // FNV-1a: connection IDs are random already.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : c.Span()) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

StatelessResetToken MakeStatelessResetToken(std::span<const uint8_t> key, const ConnectionID& cid) {
  StatelessResetToken t{};
  // This token cannot be derived again from the ID; whoever needs it later must keep it.
  if (key.empty()) {
    RAND_bytes(t.data(), static_cast<int>(t.size()));
    return t;
  }
  uint8_t mac[32];
  if (!tls::HmacInto(tls::Sha256(), key, std::span<const uint8_t>(cid.bytes.data(), cid.len), mac)) {
    RAND_bytes(t.data(), static_cast<int>(t.size()));
    return t;
  }
  std::copy_n(mac, t.size(), t.begin());
  // Unlike a plain memset, this wipe is not optimized away.
  OPENSSL_cleanse(mac, sizeof mac);
  return t;
}

std::vector<uint8_t> RandomResetKey() {
  std::vector<uint8_t> k(32);
  RAND_bytes(k.data(), static_cast<int>(k.size()));
  return k;
}

bool TokensEqual(const StatelessResetToken& a, const StatelessResetToken& b) {
  // An early-exit comparison would show through its timing how many leading bytes match.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantorel::quic
