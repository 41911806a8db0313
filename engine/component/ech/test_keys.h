#pragma once
// ECH keys for tests and benchmarks: a fresh HPKE key pair and its ECHConfig.

#include <string>

#include "component/ca/cert_pool.h"
#include "component/tls/handshake.h"
#include "component/tls/hpke.h"
#include "component/tls/server.h"

namespace vantorel::ech::testing {

inline tls::Bytes EncodeECHConfig(uint8_t configID, const tls::Bytes& publicKey, const std::string& publicName,
                                  uint8_t maxNameLength = 32, uint16_t version = 0xfe0d,
                                  std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}, {1, 3}}) {
  tls::Writer w;
  w.U16(version);
  auto len = w.Open(2);
  w.U8(configID);
  w.U16(hpke::kDHKEM_X25519_HKDF_SHA256);
  auto pk = w.Open(2);
  w.Raw(publicKey);
  w.Close(pk);
  auto cs = w.Open(2);
  for (auto [kdf, aead] : suites) {
    w.U16(kdf);
    w.U16(aead);
  }
  w.Close(cs);
  w.U8(maxNameLength);
  auto name = w.Open(1);
  w.Raw(publicName);
  w.Close(name);
  w.U16(0);  // no extensions
  w.Close(len);
  return w.Out();
}

inline tls::ECHServerKey MakeECHKey(uint8_t configID, const std::string& publicName, bool sendAsRetry = false) {
  auto kp = hpke::GenerateKeyPair(hpke::kDHKEM_X25519_HKDF_SHA256);
  return {EncodeECHConfig(configID, kp->publicKey, publicName), kp->privateKey, sendAsRetry};
}

// An ECHConfigList of the keys' configurations.
inline tls::Bytes ConfigList(const std::vector<tls::ECHServerKey>& keys) {
  tls::Writer w;
  auto l = w.Open(2);
  for (const auto& k : keys) w.Raw(k.Config);
  w.Close(l);
  return w.Out();
}

// Our client's settings for a server that holds keys: its name, the certificate it is trusted
// by, and the keys' configurations to encrypt the hello with.
inline std::shared_ptr<tls::Config> ClientConfig(const std::string& serverName, const ca::X509Ptr& trusted,
                                                 const std::vector<tls::ECHServerKey>& keys) {
  auto c = std::make_shared<tls::Config>();
  c->Base.ServerName = serverName;
  auto pool = std::make_shared<ca::CertPool>();
  pool->AddCert(trusted);
  c->Base.RootCAs = pool;
  c->EncryptedClientHelloConfigList = ConfigList(keys);
  return c;
}

}  // namespace vantorel::ech::testing
