#pragma once
// The client TLS settings the TLS-capable simple outbounds build from their entries.

#include <string>

#include "component/ca/config.h"

namespace vantorel::outbound {

// A configuration for serverName (verification off with skipCertVerify) completed by the
// engine's builder: trusted roots, the fingerprint pin and the client certificate.
Result<ca::TLSConfigPtr> NewClientTLSConfig(std::string serverName, bool skipCertVerify, std::string fingerprint,
                                            std::string certificate, std::string privateKey);

}  // namespace vantorel::outbound
