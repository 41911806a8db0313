#include "adapter/outbound/ech_reality.h"

#include <mutex>

#include "adapter/outbound/base.h"
#include "component/resolver/resolver.h"

namespace vantorel::outbound {

namespace {

std::mutex echMu;
ECHResolveFunc& echResolver() {
  static ECHResolveFunc f;
  return f;
}

int b64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes groups of 4 characters; `padded` requires '=' padding to a multiple of 4, otherwise
// padding is refused. Trailing bits must be zero.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view s, bool url, bool padded) {
  size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !s.empty() && s[s.size() - 1 - pad] == '=') ++pad;
    // Just the closing padding is stripped; an '=' left anywhere else fails in b64Value.
    s.remove_suffix(pad);
  } else if (s.size() % 4 == 1) {
    // One leftover character carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64Value(c, url);
    if (v < 0) return std::nullopt;
    // Old bits shifted out of the 32-bit accumulator have already been written, as fewer than 8
    // stay pending.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // Gives each byte string a single accepted spelling: "TQ==" decodes to 0x4D with four zero bits
  // left, while "TR==" leaves a 1 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeStdBase64(std::string_view s) { return decodeBase64(s, false, true); }
std::optional<std::vector<uint8_t>> DecodeRawURLBase64(std::string_view s) { return decodeBase64(s, true, false); }

void SetECHResolver(ECHResolveFunc f) {
  std::lock_guard lk(echMu);
  echResolver() = std::move(f);
}

Result<ECHConfigPtr> Parse(const ECHOptions& o) {
  if (!o.Enable) return ECHConfigPtr{};
  auto cfg = std::make_shared<ECHConfig>();
  if (!o.Config.empty()) {
    auto list = DecodeStdBase64(o.Config);
    if (!list) return Fail(Errorf("base64 decode ech config string failed: %v", "illegal base64 data"));
    cfg->GetEncryptedClientHelloConfigList =
        [list = *list](const Context&, std::string) -> Task<Result<std::vector<uint8_t>>> { co_return list; };
    return ECHConfigPtr(cfg);
  }
  cfg->GetEncryptedClientHelloConfigList =
      [query = o.QueryServerName](const Context& ctx, std::string serverName) -> Task<Result<std::vector<uint8_t>>> {
    ECHResolveFunc f;
    {
      std::lock_guard lk(echMu);
      f = echResolver();
    }
    std::string host = query.empty() ? serverName : query;
    if (!f) co_return co_await resolver::ResolveECHWithResolver(ctx, host, resolver::ProxyServerHostResolver());
    co_return co_await f(ctx, host);
  };
  return ECHConfigPtr(cfg);
}

Result<RealityConfigPtr> Parse(const RealityOptions& o) {
  if (o.PublicKey.empty()) return RealityConfigPtr{};
  auto raw = DecodeRawURLBase64(o.PublicKey);
  // 32 bytes are 43 unpadded characters.
  if (!raw || raw->size() != 32) return Fail(Error::New("invalid REALITY public key"));
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw->data(), raw->size());
  if (!k) return Fail(Errorf("fail to create REALITY public key: %w", Error::New("invalid X25519 public key")));
  auto cfg = std::make_shared<RealityConfig>();
  // Owned from here on, so the error returns below free the key.
  cfg->PublicKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  // Bounds the index i / 2 to 7 in the loop. 17 digits pass this test, as 17 / 2 is 8, and fail
  // the next one for being odd.
  if (o.ShortID.size() / 2 > 8) return Fail(Error::New("invalid REALITY short id"));
  if (o.ShortID.size() % 2 != 0) return Fail(Error::New("invalid REALITY short ID"));
  for (size_t i = 0; i < o.ShortID.size(); i += 2) {
    int hi = hexValue(o.ShortID[i]), lo = hexValue(o.ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid REALITY short ID"));
    // "a1b2" fills bytes 0 and 1 with 0xA1 and 0xB2; bytes past the given digits are not written.
    cfg->ShortID[i / 2] = uint8_t(hi << 4 | lo);
  }
  cfg->SupportX25519MLKEM768 = o.SupportX25519MLKEM768;
  return RealityConfigPtr(cfg);
}

}  // namespace vantorel::outbound
