#pragma once
// The Trojan outbound: every connection and UDP flow is one Trojan stream to the server, in TLS
// (standard, fingerprinted, REALITY, ECH) directly on TCP, inside a WebSocket, or as a stream of
// the gRPC tunnel, optionally with an inner Shadowsocks layer (`ss-opts`) under the header.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "adapter/outbound/v2ray_transport.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/trojan/trojan.h"

namespace vantorel::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // "AES-128-GCM" when empty
  std::string Password;
};
VANTOREL_RECORD(TrojanSSOption, (Enabled, R"(proxy:"enabled,omitempty" json:"enabled,omitempty")")(
                                    Method, R"(proxy:"method,omitempty" json:"method,omitempty")")(
                                    Password, R"(proxy:"password,omitempty" json:"password,omitempty")"))

struct TrojanOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;  // absent: the transport's default; empty: none
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
};
VANTOREL_RECORD_DERIVED(
    TrojanOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(Password, R"(proxy:"password" json:"password")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(Network,
                                                              R"(proxy:"network,omitempty" json:"network,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        RealityOpts, R"(proxy:"reality-opts,omitempty" json:"reality-opts,omitempty")")(
        GrpcOpts, R"(proxy:"grpc-opts,omitempty" json:"grpc-opts,omitempty")")(
        WSOpts, R"(proxy:"ws-opts,omitempty" json:"ws-opts,omitempty")")(
        SSOpts, R"(proxy:"ss-opts,omitempty" json:"ss-opts,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option, V2RayTLS tls, shadowsocks::core::CipherPtr ssCipher);
  ~Trojan() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The transport, the inner layer and the Trojan header over an open server connection (not
  // closed here on failure: the caller does).
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);

  const TrojanOption& Option() const { return option_; }
  // The TLS layer's settings for the plain (TLS on TCP) transport.
  const v2ray::TLSConfig& TLSConfig() const { return tlsConfig_; }

 private:
  Task<Result<net::ConnPtr>> dialServer(const Context& ctx);
  Task<Result<net::ConnPtr>> dialStream(const Context& ctx, const constant::Metadata& metadata);

  TrojanOption option_;
  trojan::PasswordKey key_;
  V2RayTLS tls_;
  v2ray::TLSConfig tlsConfig_;
  shadowsocks::core::CipherPtr ssCipher_;
  std::shared_ptr<v2ray::gun::Client> grpc_;  // network "grpc" only

  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);
};

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace vantorel::outbound
