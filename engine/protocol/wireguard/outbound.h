/*
 * Declares the option records, with the key names they are read and written under, and the
 * outbound built from them. NewWireGuard fills the private members; the two dial methods then pass
 * through init, which calls init0 and updateServerAddr in that order. The start-up state is
 * guarded by initMutex_, with initOk_ as the lock-free way past it, while serverAddrBusy_ admits
 * one refresh at a time. resolverMu_ protects resolver_ alone, because Close may clear it during a
 * dial.
 */
#pragma once
// The WireGuard outbound (and AmneziaWG with `amnezia-wg-option`): the engine is the client of a
// WireGuard device of its own, with the stack device on its inner side owning the local tunnel
// addresses. Connections routed here become TCP streams and UDP sockets of that stack. Nothing
// is opened at construction: the first connection configures and starts the device; the server
// names are resolved again after `refresh-server-ip-interval`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "netstack/device.h"
#include "protocol/wireguard/bind.h"
#include "protocol/wireguard/device/device.h"

namespace vantorel::net {
// A declaration is enough here because the class holds it through a shared_ptr; the constructor in
// the source file needs the full type.
class DialMutex;
}

namespace vantorel::outbound {

// One server of a peer list. Keys are base64 as written in the profile and hex in the copy the
// outbound keeps.
struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  // Either empty or exactly three values, each from 0 to 255.
  std::vector<int> Reserved;
  // Must not be empty, otherwise construction fails; the entries go to the device as written and
  // are not parsed at construction.
  std::vector<std::string> AllowedIPs;
};
// The proxy tag is the key a member has in a profile, so PreSharedKey is written pre-shared-key. A
// new member needs an entry here to be read.
VANTOREL_RECORD(WireGuardPeerOption,
                (Server, R"(proxy:"server" json:"server")")(Port, R"(proxy:"port" json:"port")")(
                    PublicKey, R"(proxy:"public-key,omitempty" json:"public-key,omitempty")")(
                    PreSharedKey, R"(proxy:"pre-shared-key,omitempty" json:"pre-shared-key,omitempty")")(
                    Reserved, R"(proxy:"reserved,omitempty" json:"reserved,omitempty")")(
                    AllowedIPs, R"(proxy:"allowed-ips,omitempty" json:"allowed-ips,omitempty")"))

struct AmneziaWGOption {
  // Zero means unset: no line is written for it and the device keeps its own value.
  int JC = 0, JMin = 0, JMax = 0;
  int S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  // Text rather than numbers, since a value may be a range such as 5-10; it is passed on
  // unchanged, and an empty one is left out.
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string J1, J2, J3;
  int64_t ITime = 0;
};
VANTOREL_RECORD(
    AmneziaWGOption,
    (JC, R"(proxy:"jc,omitempty" json:"jc,omitempty")")(JMin, R"(proxy:"jmin,omitempty" json:"jmin,omitempty")")(
        JMax, R"(proxy:"jmax,omitempty" json:"jmax,omitempty")")(S1, R"(proxy:"s1,omitempty" json:"s1,omitempty")")(
        S2, R"(proxy:"s2,omitempty" json:"s2,omitempty")")(S3, R"(proxy:"s3,omitempty" json:"s3,omitempty")")(
        S4, R"(proxy:"s4,omitempty" json:"s4,omitempty")")(H1, R"(proxy:"h1,omitempty" json:"h1,omitempty")")(
        H2, R"(proxy:"h2,omitempty" json:"h2,omitempty")")(H3, R"(proxy:"h3,omitempty" json:"h3,omitempty")")(
        H4, R"(proxy:"h4,omitempty" json:"h4,omitempty")")(I1, R"(proxy:"i1,omitempty" json:"i1,omitempty")")(
        I2, R"(proxy:"i2,omitempty" json:"i2,omitempty")")(I3, R"(proxy:"i3,omitempty" json:"i3,omitempty")")(
        I4, R"(proxy:"i4,omitempty" json:"i4,omitempty")")(I5, R"(proxy:"i5,omitempty" json:"i5,omitempty")")(
        J1, R"(proxy:"j1,omitempty" json:"j1,omitempty")")(J2, R"(proxy:"j2,omitempty" json:"j2,omitempty")")(
        J3, R"(proxy:"j3,omitempty" json:"j3,omitempty")")(ITime, R"(proxy:"itime,omitempty" json:"itime,omitempty")"))

struct WireGuardOption : BasicOption {
  std::string Name;
  // The single server (the same keys as one entry of Peers).
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  // Empty or three bytes. These go to the bind at construction, even when a peer list is used.
  std::vector<int> Reserved;
  std::vector<std::string> AllowedIPs;  // accepted, without effect

  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  // 0 selects 1408; a value the stack device refuses, such as 100, fails construction.
  int MTU = 0;
  bool UDP = false;
  // Written for every peer alike; 0 leaves the line out.
  int PersistentKeepalive = 0;
  // Its mere presence creates the device in AmneziaWG mode, even if all its values are unset.
  std::optional<AmneziaWGOption> AmneziaWG;
  // When not empty, these replace the single server's address, port and keys.
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  // Used only together with RemoteDnsResolve.
  std::vector<std::string> Dns;
  // In seconds, 0 for never. No timer runs: the age is checked when a connection is made, so an
  // idle tunnel keeps its old addresses.
  int RefreshServerIPInterval = 0;

  // The local addresses: the IPv4 prefix first, then the IPv6 one.
  Result<std::vector<netstack::Prefix>> Prefixes() const;
};
VANTOREL_RECORD_DERIVED(
    WireGuardOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Server, R"(proxy:"server,omitempty" json:"server,omitempty")")(
        Port, R"(proxy:"port,omitempty" json:"port,omitempty")")(
        PublicKey, R"(proxy:"public-key,omitempty" json:"public-key,omitempty")")(
        PreSharedKey, R"(proxy:"pre-shared-key,omitempty" json:"pre-shared-key,omitempty")")(
        Reserved, R"(proxy:"reserved,omitempty" json:"reserved,omitempty")")(
        AllowedIPs, R"(proxy:"allowed-ips,omitempty" json:"allowed-ips,omitempty")")(
        Ip, R"(proxy:"ip,omitempty" json:"ip,omitempty")")(Ipv6, R"(proxy:"ipv6,omitempty" json:"ipv6,omitempty")")(
        PrivateKey, R"(proxy:"private-key,omitempty" json:"private-key,omitempty")")(
        Workers, R"(proxy:"workers,omitempty" json:"workers,omitempty")")(
        MTU, R"(proxy:"mtu,omitempty" json:"mtu,omitempty")")(UDP, R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty" json:"persistent-keepalive,omitempty")")(
        AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty" json:"amnezia-wg-option,omitempty")")(
        Peers, R"(proxy:"peers,omitempty" json:"peers,omitempty")")(
        RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty" json:"remote-dns-resolve,omitempty")")(
        Dns, R"(proxy:"dns,omitempty" json:"dns,omitempty")")(
        RefreshServerIPInterval,
        R"(proxy:"refresh-server-ip-interval,omitempty" json:"refresh-server-ip-interval,omitempty")"))

class WireGuard final : public Base {
 public:
  // Makes an empty shell without device or bind; use NewWireGuard to get a working outbound.
  explicit WireGuard(BaseOption base);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The configuration text (keys as hex: never log it). Update-only: only the peers whose
  // resolved endpoint changed, each with "update_only=true".
  Task<Result<std::string>> genIpcConf(const Context& ctx, bool updateOnly);
  // The lazy start, then the endpoint refresh.
  Task<Result<void>> init(const Context& ctx);

  // The keys in here are hex and secret, so the record must not be logged.
  const WireGuardOption& Option() const { return option_; }
  const std::vector<netstack::Prefix>& LocalPrefixes() const { return localPrefixes_; }
  const std::shared_ptr<protocol::wireguard::ClientBind>& Bind() const { return bind_; }
  const std::shared_ptr<netstack::Device>& StackDevice() const { return tunDevice_; }

 private:
  // A server as configured, before resolution. The ordering, by host and then port, is what lets
  // it serve as a map key.
  struct Endpoint {
    std::string host;
    uint16_t port = 0;
    bool operator<(const Endpoint& o) const { return std::tie(host, port) < std::tie(o.host, o.port); }
  };
  Task<Result<void>> init0(const Context& ctx);
  Task<void> updateServerAddr(const Context& ctx);
  Task<Result<AddrPort>> resolve(const Context& ctx, const Endpoint& ep);
  resolver::ResolverPtr remoteResolver() const;

  std::shared_ptr<protocol::wireguard::ClientBind> bind_;
  std::shared_ptr<vantorel::wireguard::Device> device_;
  std::shared_ptr<netstack::Device> tunDevice_;
  mutable std::mutex resolverMu_;
  resolver::ResolverPtr resolver_;
  std::atomic<bool> initOk_{false};
  std::shared_ptr<net::DialMutex> initMutex_;
  // Read and written only while initMutex_ is held; once set it is never cleared, so the outbound
  // has to be rebuilt.
  std::optional<Error> initErr_;
  WireGuardOption option_;
  std::optional<Endpoint> connectAddr_;
  std::vector<netstack::Prefix> localPrefixes_;
  // The last address resolved for each server. It has no lock of its own: the start uses it under
  // initMutex_ and a refresh under serverAddrBusy_, so a direct call of genIpcConf must not
  // overlap with either.
  std::map<Endpoint, AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};   // steady-clock nanoseconds
  std::atomic<bool> serverAddrBusy_{false};  // a refresh runs

  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace vantorel::outbound
