#include "common/utils/uuid.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "common/utils/hash.h"
#include "common/utils/random.h"

namespace vantorel::utils {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex32(std::string_view s, UUID& out) {
  if (s.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.data[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool parseCanonical(std::string_view s, UUID& out) {
  if (s.size() != 36) return false;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex.push_back(s[i]);
  }
  return parseHex32(hex, out);
}

bool parsePlain(std::string_view s, UUID& out) { return parseCanonical(s, out) || parseHex32(s, out); }

// Only s is folded to lower case; prefix must already be lower-case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

UUID NewUUIDV4() {
  UUID u;
  PooledRandomBytes(u.data, sizeof u.data);
  u.data[6] = uint8_t((u.data[6] & 0x0F) | 0x40);
  u.data[8] = uint8_t((u.data[8] & 0x3F) | 0x80);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The chain stops at the first failure, including a null context, and the context is freed on
  // both outcomes before the throw.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.data, sizeof ns.data) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) throw std::runtime_error("SHA-1 digest unavailable");
  UUID u;
  // SHA-1 yields 20 bytes; the first 16 are kept and the rest dropped.
  std::copy(digest, digest + 16, u.data);
  u.data[6] = uint8_t((u.data[6] & 0x0F) | 0x50);
  u.data[8] = uint8_t((u.data[8] & 0x3F) | 0x80);
  return u;
}

bool ParseUUID(std::string_view s, UUID& out) {
  // Parsed into a local because parseHex32 can fail after writing some bytes; out changes only on
  // success.
  UUID u;
  bool ok = false;
  if (hasPrefixFold(s, "urn:uuid:")) {
    ok = parsePlain(s.substr(9), u);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    ok = parsePlain(s.substr(1, s.size() - 2), u);
  } else {
    ok = parsePlain(s, u);
  }
  if (ok) out = u;
  return ok;
}

UUID UUIDMap(std::string_view text) {
  UUID u;
  if (ParseUUID(text, u)) return u;
  return NewUUIDV5(UUID{}, text);
}

std::string UUIDString(const UUID& u) {
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  std::string hex = HexEncode(std::span<const uint8_t>(u.data, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vantorel::utils
