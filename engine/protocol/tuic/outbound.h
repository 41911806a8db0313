#pragma once
// The TUIC outbound: TCP connections and UDP sessions over QUIC connections to a TUIC server,
// version 4 when a token is configured and version 5 otherwise, spread over a pool of clients.
// UDP may instead ride a TCP stream with UDP-over-TCP framing (`udp-over-stream`).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/ech_reality.h"
#include "protocol/tuic/pool_client.h"
#include "transport/quic/quic.h"

namespace vantorel::outbound {

struct TuicOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  // If set, version 4 is used and UUID and Password are ignored.
  std::string Token;
  std::string UUID;
  std::string Password;
  // Replaces Server as the address to dial, but not as the name to verify.
  std::string Ip;
  // In milliseconds; zero or less becomes 10000. It sets the QUIC keep-alive period.
  int HeartbeatInterval = 0;
  // Optional so that an absent list, which means h3, differs from an empty one.
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  // In milliseconds, 8000 if zero. Only version 4 clients receive it.
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  // Default 1252, but recomputed from MaxDatagramFrameSize, so a value given here can shrink.
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  // Default 100. It yields both the client's own stream limit and the number of streams the peer
  // may open.
  int MaxOpenStreams = 0;
  int CWND = 0;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Sets the window of each stream, while ReceiveWindow below sets that of the connection.
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // If zero, the relay packet size plus the protocol overhead; capped at 1400 in either case.
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  // Zero becomes 1; anything other than 1 or 2 makes NewTuic fail.
  int UDPOverStreamVersion = 0;
  std::string BBRProfile;
};
VANTOREL_RECORD_DERIVED(
    TuicOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server" json:"server")")(Port,
                                                                                     R"(proxy:"port" json:"port")")(
        Token, R"(proxy:"token,omitempty" json:"token,omitempty")")(UUID,
                                                                    R"(proxy:"uuid,omitempty" json:"uuid,omitempty")")(
        Password,
        R"(proxy:"password,omitempty" json:"password,omitempty")")(Ip, R"(proxy:"ip,omitempty" json:"ip,omitempty")")(
        HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty" json:"heartbeat-interval,omitempty")")(
        ALPN, R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(
        ReduceRtt, R"(proxy:"reduce-rtt,omitempty" json:"reduce-rtt,omitempty")")(
        RequestTimeout, R"(proxy:"request-timeout,omitempty" json:"request-timeout,omitempty")")(
        UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty" json:"udp-relay-mode,omitempty")")(
        CongestionController, R"(proxy:"congestion-controller,omitempty" json:"congestion-controller,omitempty")")(
        DisableSni, R"(proxy:"disable-sni,omitempty" json:"disable-sni,omitempty")")(
        MaxUdpRelayPacketSize,
        R"(proxy:"max-udp-relay-packet-size,omitempty" json:"max-udp-relay-packet-size,omitempty")")(
        FastOpen, R"(proxy:"fast-open,omitempty" json:"fast-open,omitempty")")(
        MaxOpenStreams, R"(proxy:"max-open-streams,omitempty" json:"max-open-streams,omitempty")")(
        CWND, R"(proxy:"cwnd,omitempty" json:"cwnd,omitempty")")(
        SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        Fingerprint, R"(proxy:"fingerprint,omitempty" json:"fingerprint,omitempty")")(
        Certificate, R"(proxy:"certificate,omitempty" json:"certificate,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty" json:"recv-window-conn,omitempty")")(
        ReceiveWindow, R"(proxy:"recv-window,omitempty" json:"recv-window,omitempty")")(
        DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty" json:"disable-mtu-discovery,omitempty")")(
        MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty" json:"max-datagram-frame-size,omitempty")")(
        SNI,
        R"(proxy:"sni,omitempty" json:"sni,omitempty")")(ECHOpts,
                                                         R"(proxy:"ech-opts,omitempty" json:"ech-opts,omitempty")")(
        UDPOverStream, R"(proxy:"udp-over-stream,omitempty" json:"udp-over-stream,omitempty")")(
        UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty" json:"udp-over-stream-version,omitempty")")(
        BBRProfile, R"(proxy:"bbr-profile,omitempty" json:"bbr-profile,omitempty")"))

class Tuic final : public Base {
 public:
  // Leaves pool_ null, and dialling needs it, so create objects through NewTuic. The object must
  // be owned by a shared_ptr, because ListenPacketContext calls shared_from_this.
  Tuic(BaseOption base, TuicOption option, std::shared_ptr<tls::Config> tlsConfig, quic::ConfigPtr quicConfig,
       ECHConfigPtr ech);
  ~Tuic() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // What construction settled (for tests).
  const TuicOption& Option() const { return option_; }
  const tls::Config& TLSConfig() const { return *tlsConfig_; }
  const quic::Config& QUICConfig() const { return *quicConfig_; }
  // The client stream limit and the largest UDP payload a client sends in one datagram.
  int64_t ClientStreamLimit() const { return streamLimit_; }
  // Can be below Option().MaxUdpRelayPacketSize in version 5, for example 1170 against 1252.
  size_t ClientRelayPacketSize() const { return clientRelaySize_; }

 private:
  // Reached through the pool's callback, which holds the outbound alive while the dial runs.
  Task<Result<quic::ConnectionPtr>> dialQuic(const Context& ctx);

  TuicOption option_;
  // Shared by all dials; a dial with ECH changes a copy of it.
  std::shared_ptr<tls::Config> tlsConfig_;
  quic::ConfigPtr quicConfig_;
  // Null when ECH is not in use.
  ECHConfigPtr ech_;
  // Set last by NewTuic. Its callback holds only a weak pointer back to this object.
  std::shared_ptr<tuic::PoolClient> pool_;
  int64_t streamLimit_ = 0;
  size_t clientRelaySize_ = 0;

  // Lets the factory set the pool and the two settled limits after construction.
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
};

// Fails on a TLS or ECH configuration that cannot be built and on an unknown UDP-over-stream
// version. It opens no connection itself; that happens on the first dial.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace vantorel::outbound
