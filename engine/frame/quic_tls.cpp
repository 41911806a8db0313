#include "frame/quic_tls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "common/log/log.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ech/key.h"
#include "component/tls/server.h"
#include "constant/path.h"
#include "ntp/clock.h"

namespace vantorel::frame {

Result<void> SetClientAuth(tls::ServerConfig& cfg, ca::ClientAuthType mode, const std::string& clientAuthCert) {
  cfg.ClientAuth = mode;
  // The other modes check no chain, so clientAuthCert is not loaded for them and cannot cause an
  // error.
  if (mode != ca::ClientAuthType::VerifyClientCertIfGiven && mode != ca::ClientAuthType::RequireAndVerifyClientCert) {
    return {};
  }
  auto pool = ca::LoadCertificates(clientAuthCert);
  if (!pool) return Fail(pool.error());
  cfg.VerifyClientCertificate = [pool = *pool](const std::vector<ca::X509Ptr>& chain) -> Result<void> {
    // The first certificate is the client's own; the rest only help link it to the pool.
    std::vector<ca::X509Ptr> intermediates(chain.begin() + 1, chain.end());
    return ca::VerifyChain(pool->Store(), chain[0].get(), intermediates, "", ntp::Now());
  };
  return {};
}

Result<std::shared_ptr<const tls::ServerConfig>> QUICServerTLS(const QUICSecurityOptions& o, std::string_view label) {
  auto loader = ca::NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
  if (!loader) return Fail(loader.error());
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->GetCertificate = [l = std::move(*loader)](const tls::ClientHelloRequest&) { return l(); };
  cfg->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  if (!o.EchKey.empty()) {
    if (auto r = ech::LoadECHKey(o.EchKey, *cfg); !r) return Fail(r.error());
  }
  auto mode = ca::EffectiveClientAuth(o.ClientAuthType, o.ClientAuthCert);
  if (auto r = SetClientAuth(*cfg, mode, o.ClientAuthCert); !r) return Fail(r.error());
  if (o.Certificate.empty() && o.PrivateKey.empty()) {
    log::Warnln(
        "[%s] no certificate given: serving a generated self-signed one, so clients must skip certificate "
        "verification (skip-cert-verify)",
        std::string(label));
  }
  return std::shared_ptr<const tls::ServerConfig>(std::move(cfg));
}

std::vector<uint8_t> QUICStatelessResetKey(const QUICSecurityOptions& o, std::string_view listen) {
  if (o.Certificate.empty() && o.PrivateKey.empty()) return {};
  // Inline texts or files, as the certificate's loader takes them (without its watcher).
  auto pair = ca::X509KeyPair(o.Certificate, o.PrivateKey);
  if (!pair) {
    auto& paths = constant::Path();
    std::string certPath = paths.Resolve(o.Certificate), keyPath = paths.Resolve(o.PrivateKey);
    if (!paths.IsSafePath(certPath) || !paths.IsSafePath(keyPath)) return {};
    pair = ca::LoadX509KeyPair(certPath, keyPath);
  }
  if (!pair || !*pair || !(*pair)->PrivateKey) return {};
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey((*pair)->PrivateKey.get(), &der);
  if (len <= 0) return {};
  // One-way: the key gives nothing of the private key away, and another address gets another key.
  std::string msg = "vantorel quic stateless reset key\n";
  msg += listen;
  std::vector<uint8_t> key(EVP_MAX_MD_SIZE);
  unsigned int out = 0;
  bool ok = HMAC(EVP_sha256(), der, len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key.data(),
                 &out) != nullptr;
  OPENSSL_clear_free(der, size_t(len));
  if (!ok) return {};
  key.resize(out);
  return key;
}

}  // namespace vantorel::frame
