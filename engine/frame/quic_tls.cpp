#include "frame/quic_tls.h"

#include "common/log/log.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ech/key.h"
#include "component/tls/server.h"
#include "ntp/clock.h"

namespace vantorel::frame {

Result<void> SetClientAuth(tls::ServerConfig& cfg, ca::ClientAuthType mode, const std::string& clientAuthCert) {
  cfg.ClientAuth = mode;
  if (mode != ca::ClientAuthType::VerifyClientCertIfGiven && mode != ca::ClientAuthType::RequireAndVerifyClientCert) {
    return {};
  }
  auto pool = ca::LoadCertificates(clientAuthCert);
  if (!pool) return Fail(pool.error());
  cfg.VerifyClientCertificate = [pool = *pool](const std::vector<ca::X509Ptr>& chain) -> Result<void> {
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
    log::Warnln("[%s] no certificate given: serving a generated self-signed one, so clients must skip certificate "
                "verification (skip-cert-verify)",
                std::string(label));
  }
  return std::shared_ptr<const tls::ServerConfig>(std::move(cfg));
}

}  // namespace vantorel::frame
