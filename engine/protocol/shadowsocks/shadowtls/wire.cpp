#include "protocol/shadowsocks/shadowtls/wire.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

namespace vantorel::shadowtls {

namespace {

EVP_MAC* hmac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

}  // namespace

RunningMac::RunningMac(std::string_view key) : ctx_(EVP_MAC_CTX_new(hmac())) {
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is still a key: HMAC pads it to the block size.
  static const unsigned char none = 0;
  // Without HMAC (no such provider) every tag comes out as zeros and no check passes.
  if (ctx_ && EVP_MAC_init(ctx_, key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                           params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

RunningMac::RunningMac(const RunningMac& o) : ctx_(o.ctx_ ? EVP_MAC_CTX_dup(o.ctx_) : nullptr) {}

RunningMac::~RunningMac() { EVP_MAC_CTX_free(ctx_); }

void RunningMac::Update(std::span<const uint8_t> b) {
  if (ctx_ && !b.empty()) EVP_MAC_update(ctx_, b.data(), b.size());
}

std::array<uint8_t, 20> RunningMac::Sum() const { return SumWith({}); }

std::array<uint8_t, 20> RunningMac::SumWith(std::span<const uint8_t> more) const {
  RunningMac c(*this);
  c.Update(more);
  std::array<uint8_t, 20> out{};
  size_t n = 0;
  if (c.ctx_) EVP_MAC_final(c.ctx_, out.data(), &n, out.size());
  return out;
}

std::array<uint8_t, 32> MaskKey(std::string_view password, std::span<const uint8_t> serverRandom) {
  std::vector<uint8_t> in(password.begin(), password.end());
  in.insert(in.end(), serverRandom.begin(), serverRandom.end());
  std::array<uint8_t, 32> k{};
  SHA256(in.data(), in.size(), k.data());
  return k;
}

void Mask(std::span<uint8_t> b, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < b.size(); ++i) b[i] ^= key[i % key.size()];
}

std::array<uint8_t, 4> HelloTag(std::string_view password, std::span<const uint8_t> helloMessage) {
  std::vector<uint8_t> m(helloMessage.begin(), helloMessage.end());
  std::array<uint8_t, 4> tag{};
  if (m.size() < kSessionIDAt + 32) return tag;
  std::memset(m.data() + kSessionIDAt + 28, 0, 4);
  RunningMac mac(password);
  mac.Update(m);
  auto s = mac.Sum();
  std::memcpy(tag.data(), s.data(), 4);
  return tag;
}

}  // namespace vantorel::shadowtls
