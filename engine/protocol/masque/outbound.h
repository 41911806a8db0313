#pragma once
// The MASQUE outbound: a layer-3 outbound whose stack device sends its IP packets through a
// CONNECT-IP tunnel to a MASQUE service, over HTTP/3 (QUIC) or HTTP/2 (TLS). The device is made at
// construction and started with the first tunnel; the tunnel opens on the first connection and,
// after it failed, on the next one; two tasks per tunnel pump packets between device and tunnel.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "component/tls/handshake.h"
#include "dns/resolver.h"
#include "netstack/device.h"
#include "protocol/masque/client_h2.h"
#include "protocol/masque/masque.h"
#include "transport/quic/quic.h"

namespace vantorel::net {
class DialMutex;
}

namespace vantorel::outbound {

// The public MASQUE service: what `uri` and `sni` default to.
inline constexpr const char* kMasqueDefaultURI = "https://cloudflareaccess.com";
inline constexpr const char* kMasqueDefaultSNI = "consumer-masque.cloudflareclient.com";

struct MasqueOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;  // base64 of the SEC 1 DER: never logged
  std::string PublicKey;   // base64 of the SubjectPublicKeyInfo DER
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  // The local addresses: the IPv4 prefix first, then the IPv6 one.
  Result<std::vector<netstack::Prefix>> Prefixes() const;
};
VANTOREL_RECORD_DERIVED(
    MasqueOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(Port,
                                                                                     R"(proxy:"port" json:"port")")(
        PrivateKey, R"(proxy:"private-key" json:"private-key")")(PublicKey, R"(proxy:"public-key" json:"public-key")")(
        Ip, R"(proxy:"ip,omitempty" json:"ip,omitempty")")(Ipv6, R"(proxy:"ipv6,omitempty" json:"ipv6,omitempty")")(
        URI, R"(proxy:"uri,omitempty" json:"uri,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        MTU, R"(proxy:"mtu,omitempty" json:"mtu,omitempty")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Network, R"(proxy:"network,omitempty" json:"network,omitempty")")(
        CongestionController, R"(proxy:"congestion-controller,omitempty" json:"congestion-controller,omitempty")")(
        CWND, R"(proxy:"cwnd,omitempty" json:"cwnd,omitempty")")(
        BBRProfile, R"(proxy:"bbr-profile,omitempty" json:"bbr-profile,omitempty")")(
        RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty" json:"remote-dns-resolve,omitempty")")(
        Dns, R"(proxy:"dns,omitempty" json:"dns,omitempty")"))

class Masque final : public Base {
 public:
  explicit Masque(BaseOption base);
  ~Masque() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const MasqueOption& Option() const { return option_; }
  const std::shared_ptr<netstack::Device>& StackDevice() const { return tunDevice_; }
  const std::shared_ptr<tls::Config>& TlsConfig() const { return tlsConfig_; }
  const quic::ConfigPtr& QuicConfig() const { return quicConfig_; }
  bool UsesH2() const { return h2Transport_ != nullptr; }
  bool HasResolver() const { return remoteResolver() != nullptr; }
  // Whether a tunnel is up, and how many were opened (tests).
  bool Running() const { return running_.load(); }
  int Tunnels() const { return tunnels_.load(); }

 private:
  struct Opened;
  struct Tunnel;
  Task<Result<void>> run(const Context& ctx);
  Task<Result<Opened>> openTunnel(const Context& ctx);
  void startPumps(std::shared_ptr<Tunnel> t);
  static Task<void> deviceToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t);
  static Task<void> tunnelToDevice(std::shared_ptr<Masque> self, std::shared_ptr<Tunnel> t);

  resolver::ResolverPtr remoteResolver() const;

  MasqueOption option_;
  std::shared_ptr<tls::Config> tlsConfig_;
  quic::ConfigPtr quicConfig_;
  std::shared_ptr<netstack::Device> tunDevice_;
  mutable std::mutex resolverMu_;  // Close drops the resolver while dials read it
  resolver::ResolverPtr resolver_;
  std::string uri_;
  std::shared_ptr<masque::H2Transport> h2Transport_;
  Context runCtx_ = Context::Background();
  CancelFunc runCancel_;
  std::shared_ptr<net::DialMutex> runMutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> runDevice_{false};
  std::atomic<int> tunnels_{0};
  std::vector<netstack::Prefix> localPrefixes_;

  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
};

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace vantorel::outbound
