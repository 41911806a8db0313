#pragma once
// The HTTP outbound: each connection is a CONNECT tunnel through an HTTP proxy (optionally an
// HTTPS proxy), with Basic proxy authentication and extra request headers. Streams only.

#include <map>
#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/ca/config.h"

namespace vantorel::outbound {

struct HttpOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
};
VANTOREL_RECORD_DERIVED(
    HttpOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(UserName, R"(proxy:"username,omitempty" json:"username,omitempty")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(
        TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        Headers, R"(proxy:"headers,omitempty" json:"headers,omitempty")"))

// "HTTP need auth", "CONNECT method not allowed by proxy".
const Error& ErrHTTPNeedAuth();
const Error& ErrConnectNotAllowed();

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, ca::TLSConfigPtr tlsConfig);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  // conn (TLS-wrapped when configured) after a successful CONNECT; bytes the proxy sent behind its
  // response head are read first from the result.
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override;

  // The CONNECT request for metadata, as sent.
  std::string ConnectRequest(const constant::Metadata& metadata) const;
  const ca::TLSConfigPtr& TLSConfig() const { return tlsConfig_; }

 private:
  Task<Result<net::ConnPtr>> shakeHandContext(const Context& ctx, net::ConnPtr conn,
                                              const constant::Metadata& metadata);

  HttpOption option_;
  ca::TLSConfigPtr tlsConfig_;
};

// Refuses header names that are not HTTP tokens and values with CR, LF or other control
// characters, so a profile cannot smuggle extra lines into the request.
Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace vantorel::outbound
