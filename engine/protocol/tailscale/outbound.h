#pragma once
// The Tailscale outbound: the engine joins a tailnet as a node of its own and carries connections
// through the node's stack; host names are resolved by the tailnet's resolver, which is also
// offered to name servers written "tailscale://<name>". The node starts with the first use.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/outbound/base.h"
#include "dns/client.h"
#include "protocol/tailscale/node.h"

namespace vantorel::net {
class DialMutex;
}

namespace vantorel::outbound {

struct TailscaleOption : BasicOption {
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;
};
VANTOREL_RECORD_DERIVED(
    TailscaleOption, (BasicOption),
    (Name, R"(proxy:"name" json:"name")")(Hostname, R"(proxy:"hostname,omitempty" json:"hostname,omitempty")")(
        AuthKey, R"(proxy:"auth-key,omitempty" json:"auth-key,omitempty")")(
        ControlURL, R"(proxy:"control-url,omitempty" json:"control-url,omitempty")")(
        StateDir, R"(proxy:"state-dir,omitempty" json:"state-dir,omitempty")")(
        Ephemeral,
        R"(proxy:"ephemeral,omitempty" json:"ephemeral,omitempty")")(UDP,
                                                                     R"(proxy:"udp,omitempty" json:"udp,omitempty")")(
        AcceptRoutes, R"(proxy:"accept-routes,omitempty" json:"accept-routes,omitempty")")(
        ExitNode, R"(proxy:"exit-node,omitempty" json:"exit-node,omitempty")")(
        ExitNodeAllowLANAccess,
        R"(proxy:"exit-node-allow-lan-access,omitempty" json:"exit-node-allow-lan-access,omitempty")"))

namespace ts = protocol::tailscale;

// The preference change a configuration asks for at start (empty: none).
ts::MaskedPrefs buildTailscaleMaskedPrefs(const TailscaleOption& option);
// The exit node is a peer to be found in the node's status (not an "auto:" expression).
bool tailscaleExitNodeNeedsStatus(const TailscaleOption& option);

class Tailscale final : public Base {
 public:
  explicit Tailscale(BaseOption base);
  ~Tailscale() override;

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Task<Result<void>> ResolveUDP(const Context& ctx, constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const TailscaleOption& Option() const { return option_; }
  const dns::dnsClientPtr& DNSTransport() const { return transport_; }

  Task<Result<void>> ensureStarted(const Context& ctx);

 private:
  friend class tailscaleDNSTransport;
  friend Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(const TailscaleOption&, const ts::NodeFactory&);

  Task<Result<void>> start();
  Task<void> watchBackendState();
  void setBackendInitialized(std::optional<Error> err);
  Task<Result<void>> waitBackendInitialized(const Context& ctx);
  Task<Result<void>> applyPrefs(const Context& ctx);
  Task<Result<void>> applyExitNodePrefs(const Context& ctx);
  Task<Result<dns::Msg>> exchange(const Context& ctx, const dns::Msg& m);

  ts::NodePtr server_;
  resolver::ResolverPtr dnsResolver_;
  dns::dnsClientPtr transport_;
  TailscaleOption option_;
  ts::MaskedPrefs prefs_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;

  std::shared_ptr<net::DialMutex> startMu_;
  std::mutex mu_;  // guards the fields below
  bool startDone_ = false;
  std::optional<Error> startErr_;
  bool serverStarted_ = false;
  bool backendInitDone_ = false;
  std::optional<Error> backendInitErr_;
  Context backendInitCh_ = Context::Background();  // done once the backend left its initial state
  CancelFunc backendInitClose_;
  std::function<void()> unregisterDNSResolver_;
};

// The outbound over a node from `factory`; NewTailscale uses the node of this build.
Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(const TailscaleOption& option, const ts::NodeFactory& factory);
Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option);

}  // namespace vantorel::outbound
