#pragma once
// The VMess outbound: every connection and UDP flow is one VMess request to the server, over TCP
// (optionally TLS), a WebSocket, HTTP/1.1 obfuscation, HTTP/2 or a stream of the gRPC tunnel. UDP
// goes as plain VMess UDP (command 2), as XUDP frames with a global id, or in the packet-address
// encoding.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "adapter/outbound/v2ray_transport.h"
#include "common/net/waiters.h"
#include "protocol/vmess/client.h"
#include "protocol/vmess/udp.h"

namespace vantorel::outbound {

struct VmessOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::optional<std::vector<std::string>> ALPN;  // absent: no ALPN (h2 and ws choose their own)
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
};
VANTOREL_RECORD_DERIVED(
    VmessOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port" json:"port")")(UUID, R"(proxy:"uuid" json:"uuid")")(
        AlterID, R"(proxy:"alterId" json:"alterId")")(Cipher, R"(proxy:"cipher" json:"cipher")")(
        UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(Network,
                                                              R"(proxy:"network,omitempty" json:"network,omitempty")")(
        TLS, R"(proxy:"tls,omitempty" json:"tls,omitempty")")(ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ServerName, R"(proxy:"servername,omitempty" json:"servername,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        RealityOpts, R"(proxy:"reality-opts,omitempty" json:"reality-opts,omitempty")")(
        HTTPOpts, R"(proxy:"http-opts,omitempty" json:"http-opts,omitempty")")(
        HTTP2Opts, R"(proxy:"h2-opts,omitempty" json:"h2-opts,omitempty")")(
        GrpcOpts, R"(proxy:"grpc-opts,omitempty" json:"grpc-opts,omitempty")")(
        WSOpts, R"(proxy:"ws-opts,omitempty" json:"ws-opts,omitempty")")(
        PacketAddr, R"(proxy:"packet-addr,omitempty" json:"packet-addr,omitempty")")(
        XUDP, R"(proxy:"xudp,omitempty" json:"xudp,omitempty")")(
        PacketEncoding, R"(proxy:"packet-encoding,omitempty" json:"packet-encoding,omitempty")")(
        GlobalPadding, R"(proxy:"global-padding,omitempty" json:"global-padding,omitempty")")(
        AuthenticatedLength, R"(proxy:"authenticated-length,omitempty" json:"authenticated-length,omitempty")")(
        ClientFingerprint, R"(proxy:"client-fingerprint,omitempty" json:"client-fingerprint,omitempty")"))

// A VMess request of command 2 bound to one destination: a datagram to any other address fails
// with "udp packet dropped due to mismatched remote address" and nothing is sent. Writes are
// serialised.
class VmessPacketConn final : public net::PacketConn {
 public:
  VmessPacketConn(net::PacketConnPtr pc, NetAddr remote) : pc_(std::move(pc)), remote_(std::move(remote)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return pc_.get(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  NetAddr remote_;
  std::string remoteText_ = remote_.String();
  net::AsyncMutex write_;
};

// "udp packet dropped due to mismatched remote address".
const Error& ErrMismatchedRemote();

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::VmessClient> client, V2RayTLS tls);
  ~Vmess() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // What one request over an open server connection gives: a stream, or a packet connection
  // for a UDP flow.
  struct Stream {
    net::ConnPtr conn;
    net::PacketConnPtr packets;
  };
  // The transport and the VMess request over an open server connection (not closed here on
  // failure: the caller does).
  Task<Result<Stream>> StreamConnContext(const Context& ctx, net::ConnPtr conn, const constant::Metadata& metadata);

  const VmessOption& Option() const { return option_; }

 private:
  Task<Result<net::ConnPtr>> dialServer(const Context& ctx);
  Task<Result<Stream>> dialStream(const Context& ctx, const constant::Metadata& metadata);
  Error connectError(const Error& cause) const;

  VmessOption option_;
  std::shared_ptr<const vmess::VmessClient> client_;
  V2RayTLS tls_;
  std::string serverHost_;
  vmess::Bytes16 globalIdKey_{};              // keys the XUDP global ids of this outbound's sources
  std::shared_ptr<v2ray::gun::Client> grpc_;  // network "grpc" only

  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);
};

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace vantorel::outbound
