#pragma once
// A fresh REALITY key pair for tests: the private key as a server configuration writes it and the
// public key as a client's `reality-opts` names it (both unpadded base64url).

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace vantorel::testing {

inline std::pair<std::string, std::string> RealityKeyPair() {
  std::shared_ptr<EVP_PKEY> k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  auto b64url = [](const std::array<uint8_t, 32>& raw) {
    std::array<unsigned char, 64> b64{};
    int n = EVP_EncodeBlock(b64.data(), raw.data(), 32);
    std::string s(reinterpret_cast<char*>(b64.data()), size_t(n));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return s;
  };
  std::array<uint8_t, 32> priv{}, pub{};
  size_t len = 32;
  EVP_PKEY_get_raw_private_key(k.get(), priv.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len);
  return {b64url(priv), b64url(pub)};
}

}  // namespace vantorel::testing
