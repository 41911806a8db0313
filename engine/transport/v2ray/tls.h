#pragma once
// Client TLS for the stream transports: one record (`TLSConfig`) says how a dialled connection is
// wrapped, and `StreamTLSConn` does it with the engine's TLS client: a browser's hello when a
// fingerprint is named, REALITY (which needs one), or the engine's own hello. ECH is added from the
// record's setting. Every layer this makes is the engine's record layer (component/tls).

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "component/tls/reality.h"

namespace vantorel::v2ray {

struct TLSConfig {
  std::string Host;  // SNI and the name the certificate must carry
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin of the server certificate (hex, colons allowed)
  std::string Certificate;  // client certificate: PEM text or path
  std::string PrivateKey;
  // Browser hello to imitate; empty: the engine-wide default; "none": the engine's own hello.
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;
  ech::ConfigPtr ECH;             // none: no ECH
  tls::RealityConfigPtr Reality;  // none: no REALITY

  // The standard client configuration: server name, verification, ALPN, pin and client
  // certificate (through ca::GetTLSConfig, whose errors are returned).
  Result<ca::TLSConfigPtr> ToStdConfig() const;
};

// The client handshake over conn within ctx; the TLS connection on success. conn is never
// closed here: on failure the caller closes it.
Task<Result<net::ConnPtr>> StreamTLSConn(const Context& ctx, net::ConnPtr conn, const TLSConfig& cfg);

// "REALITY needs a browser fingerprint: set client-fingerprint"
const Error& ErrRealityNeedsFingerprint();

}  // namespace vantorel::v2ray
