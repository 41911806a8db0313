#pragma once
// The hysteria outbound: TCP connections and UDP sessions over one QUIC connection to a Hysteria
// (version 1) server, sent at the rate the server grants (Brutal), optionally obfuscated (XPlus),
// in wechat-video framing, or hopping over a list of server ports.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "protocol/hysteria/core/client.h"

namespace vantorel::outbound {

struct HysteriaOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  // When set, it takes the place of Protocol: wechat-video there with udp here runs plain udp.
  std::string ObfsProtocol;
  // A rate with a unit, or a bare number read as megabits per second: "100 Mbps" becomes
  // 100,000,000 / 8 = 12,500,000 bytes per second.
  std::string Up;
  // Megabits per second, replacing the rate from Up: 50 gives 6,250,000 bytes per second. Up must
  // still parse, so an empty Up fails even with this set.
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  // Base64 of the raw credential bytes. It wins over AuthString, and text that does not decode
  // fails construction.
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  // When empty, the TLS server name is the host in Server.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Absent, the connection offers the single protocol "hysteria"; a given list replaces that.
  std::optional<std::vector<std::string>> ALPN;
  // Sets both the initial and the maximum window of a stream; the connection's maximum window
  // stays as it was.
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  // Seconds. Zero means 10, and a negative value is raised to 1.
  int HopInterval = 0;

  // Upload and download rates in bytes per second from `up` and `down`.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};
VANTOREL_RECORD_DERIVED(
    HysteriaOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port,omitempty" json:"port,omitempty")")(Ports,
                                                                 R"(proxy:"ports,omitempty" json:"ports,omitempty")")(
        Protocol, R"(proxy:"protocol,omitempty" json:"protocol,omitempty")")(
        ObfsProtocol, R"(proxy:"obfs-protocol,omitempty" json:"obfs-protocol,omitempty")")(
        Up, R"(proxy:"up" json:"up")")(UpSpeed, R"(proxy:"up-speed,omitempty" json:"up-speed,omitempty")")(
        Down, R"(proxy:"down" json:"down")")(DownSpeed, R"(proxy:"down-speed,omitempty" json:"down-speed,omitempty")")(
        Auth,
        R"(proxy:"auth,omitempty" json:"auth,omitempty")")(AuthString,
                                                           R"(proxy:"auth-str,omitempty" json:"auth-str,omitempty")")(
        Obfs, R"(proxy:"obfs,omitempty" json:"obfs,omitempty")")(SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
        ECHOpts, R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(
        ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty" json:"recv-window-conn,omitempty")")(
        ReceiveWindow, R"(proxy:"recv-window,omitempty" json:"recv-window,omitempty")")(
        DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty" json:"disable-mtu-discovery,omitempty")")(
        FastOpen, R"(proxy:"fast-open,omitempty" json:"fast-open,omitempty")")(
        HopInterval, R"(proxy:"hop-interval,omitempty" json:"hop-interval,omitempty")"))

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option, tls::ConfigPtr tlsConfig, quic::ConfigPtr quicConfig,
           ECHConfigPtr ech);
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // What construction settled (for tests).
  const HysteriaOption& Option() const { return option_; }
  // The reference points into the outbound, so it must not outlive it.
  const tls::Config& TLSConfig() const { return *tlsConfig_; }
  const quic::Config& QUICConfig() const { return *quicConfig_; }
  const hysteria::core::ClientConfig& ClientConfig() const { return clientConfig_; }

 private:
  // The packet dialer of each dial, with the dial's context.
  hysteria::core::PacketDialerFor packetDialerFor();

  HysteriaOption option_;
  tls::ConfigPtr tlsConfig_;
  quic::ConfigPtr quicConfig_;
  ECHConfigPtr ech_;
  hysteria::core::ClientConfig clientConfig_;
  std::shared_ptr<hysteria::core::Client> client_;

  // Lets the factory fill the private members after construction while still reporting bad options
  // as a Result.
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace vantorel::outbound
