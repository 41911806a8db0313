#pragma once
// The VLESS outbound: every connection and UDP flow is one VLESS request to the server, over TCP
// (optionally TLS, standard, fingerprinted, REALITY or ECH), a WebSocket, HTTP/1.1 obfuscation,
// HTTP/2, a stream of the gRPC tunnel or an XHTTP connection, optionally inside VLESS encryption, with the Vision flow
// when `flow` asks for it. UDP goes as XUDP (the default), in the packet-address encoding or as
// plain VLESS UDP (command 2).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "adapter/outbound/v2ray_transport.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/vless.h"
#include "protocol/vless/xhttp.h"
#include "protocol/vmess/udp.h"

namespace vantorel::outbound {

struct VlessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::optional<std::vector<std::string>> ALPN;  // absent: no ALPN (h2 and ws choose their own)
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
};
VANTOREL_RECORD_DERIVED(
    VlessOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(UUID, R"(proxy:"uuid" json:"uuid")")(
        Flow, R"(proxy:"flow,omitempty" json:"flow,omitempty")")(TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        PacketAddr, R"(proxy:"packet-addr,omitempty" json:"packet-addr,omitempty")")(
        XUDP, R"(proxy:"xudp,omitempty" json:"xudp,omitempty")")(
        PacketEncoding, R"(proxy:"packet-encoding,omitempty" json:"packet-encoding,omitempty")")(
        Encryption, R"(proxy:"encryption,omitempty" json:"encryption,omitempty")")(
        Network, R"(proxy:"network,omitempty" json:"network,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        RealityOpts, R"(proxy:"reality-opts,omitempty" json:"reality-opts,omitempty")")(
        HTTPOpts, R"(proxy:"http-opts,omitempty" json:"http-opts,omitempty")")(
        HTTP2Opts, R"(proxy:"h2-opts,omitempty" json:"h2-opts,omitempty")")(
        GrpcOpts, R"(proxy:"grpc-opts,omitempty" json:"grpc-opts,omitempty")")(
        WSOpts, R"(proxy:"ws-opts,omitempty" json:"ws-opts,omitempty")")(
        XHTTPOpts, R"(proxy:"xhttp-opts,omitempty" json:"xhttp-opts,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ServerName, R"(proxy:"servername,omitempty" json:"servername,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option, vless::Client client, V2RayTLS tls,
        vless::encryption::ClientInstancePtr encryption);
  ~Vless() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The transport, the encryption and the VLESS layer over an open server connection (not closed
  // here on failure: the caller does). Nothing is written yet: the request leaves with the first
  // write.
  Task<Result<net::ConnPtr>> StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                               const constant::Metadata& metadata);

  const VlessOption& Option() const { return option_; }
  const vless::Client& Client() const { return client_; }
  const vless::encryption::ClientInstancePtr& Encryption() const { return encryption_; }

  // The request destination of a metadata (`parseVlessAddr`): a name when it has a host or no
  // valid IP (an empty name when it has neither), else its IP.
  static Result<vless::DstAddr> DstAddrOf(const constant::Metadata& metadata, bool mux);

 private:
  Task<Result<net::ConnPtr>> dialServer(const Context& ctx);
  Task<Result<net::ConnPtr>> dialStream(const Context& ctx, const constant::Metadata& metadata);

  VlessOption option_;
  vless::Client client_;
  V2RayTLS tls_;
  vless::encryption::ClientInstancePtr encryption_;  // shared by every connection; null: none
  std::shared_ptr<v2ray::gun::Client> grpc_;         // network "grpc" only
  xhttp::ClientPtr xhttp_;                           // network "xhttp" only
  vmess::Bytes16 globalIdKey_{};                     // keys the XUDP global ids of this outbound's sources

  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
};

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace vantorel::outbound
