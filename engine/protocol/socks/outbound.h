#pragma once
// The SOCKS5 outbound: each connection is a CONNECT through a SOCKS5 server (optionally inside
// TLS, optionally with user name and password); UDP goes through the server's UDP ASSOCIATE relay.

#include <memory>
#include <string>

#include "adapter/outbound/base.h"
#include "component/ca/config.h"
#include "transport/socks5/socks5.h"

namespace vantorel::outbound {

struct Socks5Option : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};
VANTOREL_RECORD_DERIVED(
    Socks5Option, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(UserName, R"(proxy:"username,omitempty" json:"username,omitempty")")(
        Password, R"(proxy:"password,omitempty" json:"password,omitempty")")(
        TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")"))

// "invalid UDP bind address", "parse udp addr error".
const Error& ErrInvalidUDPBindAddress();
const Error& ErrParseUDPAddr();

// The destination of a connection as a SOCKS address: the host name (type 3) when there is one or
// no IP, else the IP (type 1 for IPv4, type 4 for any other, mapped included). A host name longer
// than 255 bytes cannot be sent and fails with socks5::ErrAddressInvalid.
Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& metadata);

// Runs the client handshake bound to ctx: cancelling ctx closes conn and its error is returned.
Task<Result<socks5::Addr>> ClientHandshakeContext(const Context& ctx, net::ConnPtr conn, socks5::Addr addr,
                                                  socks5::Command command,
                                                  std::optional<socks5::Credentials> credentials);

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, ca::TLSConfigPtr tlsConfig);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  // conn (TLS-wrapped when configured) after a CONNECT for metadata's destination.
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);
  constant::ProxyInfo ProxyInfo() const override;

  const ca::TLSConfigPtr& TLSConfig() const { return tlsConfig_; }

 private:
  // TCP to the server, then TLS when configured ("%s connect error: %w" on failure).
  Task<Result<net::ConnPtr>> dialServer(const Context& ctx);
  std::optional<socks5::Credentials> credentials() const;

  Socks5Option option_;
  ca::TLSConfigPtr tlsConfig_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace vantorel::outbound
