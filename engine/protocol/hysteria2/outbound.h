#pragma once
// The Hysteria2 outbound: the option record of a "hysteria2" proxy entry turned into the settings
// of a Hysteria2 client, with the adapter's own hooks for the QUIC dial, the BBR controller and
// the rendezvous mode's host look-ups.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "protocol/hysteria2/client.h"

namespace vantorel::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> StunServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};
VANTOREL_RECORD(Hysteria2RealmOption,
                (Enable, R"(proxy:"enable,omitempty" json:"enable,omitempty")")(
                    ServerURL, R"(proxy:"server-url,omitempty" json:"server-url,omitempty")")(
                    Token, R"(proxy:"token,omitempty" json:"token,omitempty")")(
                    RealmID, R"(proxy:"realm-id,omitempty" json:"realm-id,omitempty")")(
                    StunServers, R"(proxy:"stun-servers,omitempty" json:"stun-servers,omitempty")")(
                    SNI, R"(proxy:"sni,omitempty" json:"sni,omitempty")")(
                    SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
                    Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
                    Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
                    PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
                    ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")"))

struct Hysteria2Option : BasicOption {
  std::string Name;
  std::string Server;
  // May be 0 only when Ports yields at least one port; otherwise construction fails with "invalid
  // port".
  int Port = 0;
  std::string Ports;
  // A range in seconds, used only together with Ports. Small values are raised, so hopping is
  // never set to less than 5 seconds apart.
  std::string HopInterval;
  // Up becomes the client's send rate and Down its receive rate, both converted from text to
  // numbers at construction.
  std::string Up;
  std::string Down;
  std::string Password;
  // Empty for none, "gecko" or "salamander"; anything else fails construction.
  std::string Obfs;
  // Required once Obfs is set and ignored when Obfs is empty.
  std::string ObfsPassword;
  // Both sizes are used by gecko only. GeckoPacketSizes reads 0 as a default: 0 and 0 give 512 and
  // 1200, and 600 and 0 give 600 and 1200, but 1300 and 0 is refused because the minimum would
  // exceed the maximum.
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  // When empty, Server is used as the TLS server name.
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // When empty, the client offers just "h3".
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  // Zero or a negative number selects kDefaultUDPMTU.
  int UdpMTU = 0;
  Hysteria2RealmOption RealmOpts;
  // This and the three windows below go into the QUIC configuration unchanged.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
};
VANTOREL_RECORD_DERIVED(
    Hysteria2Option, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(
        Port, R"(proxy:"port,omitempty" json:"port,omitempty")")(Ports,
                                                                 R"(proxy:"ports,omitempty" json:"ports,omitempty")")(
        HopInterval, R"(proxy:"hop-interval,omitempty" json:"hop-interval,omitempty")")(
        Up, R"(proxy:"up,omitempty" json:"up,omitempty")")(Down, R"(proxy:"down,omitempty" json:"down,omitempty")")(
        Password,
        R"(proxy:"password,omitempty" json:"password,omitempty")")(Obfs,
                                                                   R"(proxy:"obfs,omitempty" json:"obfs,omitempty")")(
        ObfsPassword, R"(proxy:"obfs-password,omitempty" json:"obfs-password,omitempty")")(
        ObfsMinPacketSize, R"(proxy:"obfs-min-packet-size,omitempty" json:"obfs-min-packet-size,omitempty")")(
        ObfsMaxPacketSize, R"(proxy:"obfs-max-packet-size,omitempty" json:"obfs-max-packet-size,omitempty")")(
        SNI,
        R"(proxy:"sni,omitempty" json:"sni,omitempty")")(ECHOpts,
                                                         R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(CWND,
                                                                 R"(proxy:"cwnd,omitempty" json:"cwnd,omitempty")")(
        BBRProfile, R"(proxy:"bbr-profile,omitempty" json:"bbr-profile,omitempty")")(
        UdpMTU, R"(proxy:"udp-mtu,omitempty" json:"udp-mtu,omitempty")")(
        RealmOpts, R"(proxy:"realm-opts,omitempty" json:"realm-opts,omitempty")")(
        InitialStreamReceiveWindow,
        R"(proxy:"initial-stream-receive-window,omitempty" json:"initial-stream-receive-window,omitempty")")(
        MaxStreamReceiveWindow,
        R"(proxy:"max-stream-receive-window,omitempty" json:"max-stream-receive-window,omitempty")")(
        InitialConnectionReceiveWindow,
        R"(proxy:"initial-connection-receive-window,omitempty" json:"initial-connection-receive-window,omitempty")")(
        MaxConnectionReceiveWindow,
        R"(proxy:"max-connection-receive-window,omitempty" json:"max-connection-receive-window,omitempty")"))

class Hysteria2 final : public Base {
 public:
  // Leaves client_ null, so an adapter built this way directly cannot dial.
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // What construction settled (for tests).
  const Hysteria2Option& Option() const { return option_; }
  // Holds default values until NewHysteria2 has accepted the options.
  const hysteria2::ClientConfig& ClientSettings() const { return settings_; }

 private:
  Hysteria2Option option_;
  // A copy taken just before the client is created. Plain values are separate from the client's,
  // but pointers such as TLSConfig and QUICConfig refer to the same objects.
  hysteria2::ClientConfig settings_;
  hysteria2::ClientPtr client_;

  // The factory sets settings_ and client_ after construction, which needs access to private
  // members.
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace vantorel::outbound
