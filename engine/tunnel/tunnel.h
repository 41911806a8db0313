#pragma once
// The tunnel: the engine's switchboard. Listeners hand it every accepted stream connection
// (HandleTCPConn) and every UDP packet (HandleUDPPacket); it completes the metadata, sniffs,
// chooses an outbound by special proxy, mode or rules, dials with retries, logs the decision,
// tracks the connection and relays it.
//
// Its tables (proxies, providers, rules, sub-rules, rule providers, sniffer) are immutable
// snapshots that configuration application replaces whole and that readers take by atomic load.
// A rule walk runs on the snapshot it took: it holds no lock, so a DNS look-up or a dial made
// while routing (even one that re-enters the tunnel, such as a DNS upstream routed by the
// rules) never waits for, nor holds up, a configuration update.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/atomic/shared_ptr.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/utils/callback.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/provider/interface.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "context/conn.h"
#include "tunnel/mode.h"

namespace vantorel::sniffer {
class Dispatcher;
}  // namespace vantorel::sniffer

namespace vantorel::tunnel {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyTablePtr = std::shared_ptr<const ProxyTable>;
using RuleList = std::vector<constant::RulePtr>;
using RuleListPtr = std::shared_ptr<const RuleList>;
using SubRuleTable = std::map<std::string, RuleList>;
using SubRuleTablePtr = std::shared_ptr<const SubRuleTable>;
using ProxyProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;
using SnifferDispatcherPtr = std::shared_ptr<sniffer::Dispatcher>;

// The outbound chosen for a connection and the rule that chose it (null when none did).
struct Route {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};

class FlowTable;

class Tunnel final : public proxydialer::Tunnel,
                     public constant::provider::Tunnel,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel();
  // Stops the UDP workers (packets still queued are dropped).
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // ---- Status and modes: single values, read once per connection. ----
  TunnelStatus Status() const { return static_cast<TunnelStatus>(status_.load()); }
  void SetStatus(TunnelStatus s) { status_.store(static_cast<int32_t>(s)); }
  TunnelMode Mode() const { return static_cast<TunnelMode>(mode_.load(std::memory_order_relaxed)); }
  void SetMode(TunnelMode m) { mode_.store(static_cast<int32_t>(m), std::memory_order_relaxed); }
  tunnel::FindProcessMode FindProcessMode() const {
    return static_cast<tunnel::FindProcessMode>(findProcessMode_.load());
  }
  void SetFindProcessMode(tunnel::FindProcessMode m) { findProcessMode_.store(static_cast<int32_t>(m)); }

  // ---- Table replacement (configuration application). Never fail; readers keep the tables
  // they already took. ----
  void UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders);
  void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers);
  // Installs the dispatcher (may be null); sniffing is on exactly when it is present and enabled.
  void UpdateSniffer(SnifferDispatcherPtr dispatcher);
  // Switches sniffing; ignored unless an enabled dispatcher is installed.
  void SetSniffing(bool on);
  bool Sniffing() const;

  // ---- Accessors: the tables installed at the moment of the call. ----
  ProxyTablePtr ProxyTableSnapshot() const;
  RuleListPtr Rules() const;
  SubRuleTablePtr SubRules() const;
  SnifferDispatcherPtr Sniffer() const;
  // A new table of the proxies and of every provider's proxies (a provider's proxy replaces a
  // top-level one of the same name); the caller owns it.
  ProxyTable ProxiesWithProviders() const;
  // The entry of that name in ProxiesWithProviders(), without copying the table; null when none.
  constant::ProxyPtr FindProxy(const std::string& name) const;

  // proxydialer::Tunnel: a copy of the current proxies table.
  std::map<std::string, constant::ProxyPtr> Proxies() override;
  // constant::provider::Tunnel.
  constant::provider::ProviderMap<constant::provider::ProxyProviderPtr> Providers() const override;
  constant::provider::ProviderMap<constant::provider::RuleProviderPtr> RuleProviders() const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { return ruleUpdateCallback_; }

  // ---- constant::Tunnel. ----
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  // Hashes the flow key and queues the packet for a worker; a full queue drops it. The UDP path
  // runs only for a tunnel owned by a shared_ptr.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  // The UDP flow table.
  constant::NatTablePtr NatTable() override;

  // ---- Routing steps shared with the UDP path and the DNS dialer. ----
  // Chooses the outbound by special proxy, mode (read now) or rules. May look up the host's
  // address and the owning process, writing them into metadata.
  Task<Result<Route>> ResolveMetadata(constant::Metadata& metadata);
  Task<Result<Route>> ResolveMetadata(constant::Metadata& metadata, TunnelMode mode, tunnel::FindProcessMode fpm);
  // The routing log line for a connection that was dialled, chosen by special proxy, rule, then mode.
  void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule,
                   const constant::Connection& conn) const;
  static void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule,
                          const constant::Connection& conn, TunnelMode mode);
  // The warning for one failed dial.
  static void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule,
                             const constant::ProxyAdapter& proxy, const Error& err);
  // The outbound side of a relayed connection failed after its dial: at the dial errors' level.
  static void LogRelayErr(const constant::Metadata& metadata, const constant::Connection& conn, const Error& err);

 private:
  struct Tables {
    ProxyTablePtr proxies;
    constant::provider::ProviderMap<constant::provider::ProxyProviderPtr> providers;
    RuleListPtr rules;
    SubRuleTablePtr subRules;
    constant::provider::ProviderMap<constant::provider::RuleProviderPtr> ruleProviders;
  };
  struct SnifferState {
    SnifferDispatcherPtr dispatcher;
    bool sniffing = false;
  };
  struct lookupState;

  struct udpState;

  Task<void> handleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata);
  void initUDP();
  void handleUDPConn(const constant::PacketAdapterPtr& packet, const asio::any_io_executor& ex);
  Task<void> processFlow(constant::PacketAdapterPtr first, constant::PacketSenderPtr sender, std::string key);
  Task<void> handleUDPToLocal(constant::WriteBackProxyPtr wb, constant::PacketConnPtr pc,
                              constant::PacketSenderPtr sender, std::string key, AddrPort fallback,
                              Clock::duration idle);
  Task<Result<Route>> match(constant::Metadata& metadata, const Tables& tables, lookupState& st);
  const RuleList& getRules(const constant::Metadata& metadata, const Tables& tables) const;

  std::atomic<int32_t> status_{static_cast<int32_t>(TunnelStatus::Suspend)};
  std::atomic<int32_t> mode_{static_cast<int32_t>(TunnelMode::Rule)};
  std::atomic<int32_t> findProcessMode_{static_cast<int32_t>(tunnel::FindProcessMode::Strict)};
  std::mutex writeMu_;  // orders writers; held only while swapping references
  atomic::SharedPtr<const Tables> tables_;
  atomic::SharedPtr<const SnifferState> sniffer_;
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdateCallback_;
  std::shared_ptr<FlowTable> nat_;
  std::once_flag udpOnce_;
  std::shared_ptr<udpState> udp_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The process-wide tunnel that listeners, configuration application and the DNS dialer share.
const TunnelPtr& Default();

// Completes the destination: DstIP unmapped; a Host that is an IP literal moves to DstIP.
void FixMetadata(constant::Metadata& metadata);
// A DNS enhancer with mapping is installed, Host is empty and DstIP present.
bool NeedLookupIP(const constant::Metadata& metadata);
// Reverses fake-IP and mapped addresses into names and applies the hosts table; fails with
// "fake DNS record %s missing" for a fake address without a record.
Result<void> PreHandleMetadata(constant::Metadata& metadata);

// The text "%#v" writes for a metadata record (type name and every field).
std::string GoSyntax(const constant::Metadata& metadata);

}  // namespace vantorel::tunnel
