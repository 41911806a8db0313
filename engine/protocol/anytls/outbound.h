#pragma once
// The anytls outbound: TCP connections as AnyTLS streams, UDP as UDP-over-TCP version 2 on a
// stream, all through one client whose sessions are pooled and reused.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "protocol/anytls/client.h"

namespace vantorel::outbound {

struct AnyTLSOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  // Empty means Server is used as the TLS host.
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  // The pool replaces 5 or less, so also the default 0, with 30; 6 is kept as it is.
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  // The number of idle sessions a clean-up spares even when they have expired; with 0 all expired
  // ones close.
  int MinIdleSession = 0;
};
VANTOREL_RECORD_DERIVED(
    AnyTLSOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server,omitempty" json:"server")")(
        Port, R"(proxy:"port,omitempty" json:"port")")(Password, R"(proxy:"password,omitempty" json:"password")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        IdleSessionCheckInterval,
        R"(proxy:"idle-session-check-interval,omitempty" json:"idle-session-check-interval,omitempty")")(
        IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty" json:"idle-session-timeout,omitempty")")(
        MinIdleSession, R"(proxy:"min-idle-session,omitempty" json:"min-idle-session,omitempty")"))

class AnyTLS final : public Base {
 public:
  // Leaves client_ null and tlsConfig_ at its defaults.
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const anytls::ClientPtr& Client() const { return client_; }
  const v2ray::TLSConfig& TLSConfig() const { return tlsConfig_; }

 private:
  AnyTLSOption option_;
  v2ray::TLSConfig tlsConfig_;
  anytls::ClientPtr client_;

  // The factory writes the private tlsConfig_ and client_ after construction.
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);
};

// Fails when the ECH options do not parse; no connection to the server is awaited here.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace vantorel::outbound
