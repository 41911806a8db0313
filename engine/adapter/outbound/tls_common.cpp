/*
 * Fills a basic client TLS configuration and lets the ca builder complete it with the fingerprint
 * and client certificate; a builder error goes to the caller as it is.
 */
#include "adapter/outbound/tls_common.h"

namespace vantorel::outbound {

Result<ca::TLSConfigPtr> NewClientTLSConfig(std::string serverName, bool skipCertVerify, std::string fingerprint,
                                            std::string certificate, std::string privateKey) {
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = std::move(serverName);
  cfg->InsecureSkipVerify = skipCertVerify;
  ca::Option opt;
  opt.TLSConfig = cfg;
  opt.Fingerprint = std::move(fingerprint);
  opt.Certificate = std::move(certificate);
  opt.PrivateKey = std::move(privateKey);
  return ca::GetTLSConfig(std::move(opt));
}

}  // namespace vantorel::outbound
