#pragma once
// The GOST relay outbound: every TCP connection and UDP association is one relay connection to
// the server (optionally in TLS, optionally in a single-stream smux session).

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/ca/config.h"

namespace vantorel::outbound {

struct GostRelayOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};
VANTOREL_RECORD_DERIVED(
    GostRelayOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(Forward, R"(proxy:"forward,omitempty" json:"forward,omitempty")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(
        Mux, R"(proxy:"mux,omitempty" json:"mux,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        Username, R"(proxy:"username,omitempty" json:"username,omitempty")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

class GostRelay final : public Base {
 public:
  GostRelay(BaseOption base, GostRelayOption option, ca::TLSConfigPtr tlsConfig);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The relay dialer: a relay connection for a "tcp..." or "udp..." target ("host:port").
  Task<Result<net::ConnPtr>> DialRelay(const Context& ctx, std::string network, std::string target);
  Task<Result<net::PacketConnPtr>> ListenRelayPacket(const Context& ctx, std::string network, AddrPort target);

 private:
  Task<Result<net::ConnPtr>> dialRelayServer(const Context& ctx, const std::string& target);
  Task<Result<net::ConnPtr>> request(const Context& ctx, std::string target, bool udp);

  GostRelayOption option_;
  ca::TLSConfigPtr tlsConfig_;
};

// "gost-relay %s requires a valid server and port" without a server or with a port outside 1-65535.
Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

}  // namespace vantorel::outbound
