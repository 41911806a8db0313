#pragma once
// The trusttunnel outbound: TCP connections as CONNECT tunnels and UDP as the "_udp2" session,
// through a pool of clients that each keep one HTTP/2 (or, with "quic", HTTP/3) connection.

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "protocol/trusttunnel/client.h"

namespace vantorel::outbound {

struct TrustTunnelOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};
VANTOREL_RECORD_DERIVED(
    TrustTunnelOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(UserName, R"(proxy:"username,omitempty" json:"username,omitempty")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        HealthCheck, R"(proxy:"health-check,omitempty" json:"health-check,omitempty")")(
        Quic, R"(proxy:"quic,omitempty" json:"quic,omitempty")")(
        CongestionController, R"(proxy:"congestion-controller,omitempty" json:"congestion-controller,omitempty")")(
        CWND, R"(proxy:"cwnd,omitempty" json:"cwnd,omitempty")")(
        BBRProfile, R"(proxy:"bbr-profile,omitempty" json:"bbr-profile,omitempty")")(
        MaxConnections, R"(proxy:"max-connections,omitempty" json:"max-connections,omitempty")")(
        MinStreams, R"(proxy:"min-streams,omitempty" json:"min-streams,omitempty")")(
        MaxStreams, R"(proxy:"max-streams,omitempty" json:"max-streams,omitempty")"))

class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option);
  ~TrustTunnel() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const trusttunnel::PoolClientPtr& Pool() const { return client_; }
  const v2ray::TLSConfig& TLSConfig() const { return tlsConfig_; }

 private:
  TrustTunnelOption option_;
  v2ray::TLSConfig tlsConfig_;
  trusttunnel::PoolClientPtr client_;

  // The factory sets client_ and tlsConfig_ after construction, because the pool's dialer is made
  // from the DialOptions of an adapter that already exists.
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);
};

// Fails when the ECH options do not parse or the pool cannot be made. The adapter has to stay
// owned by a shared_ptr, as ListenPacketContext calls shared_from_this.
Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace vantorel::outbound
