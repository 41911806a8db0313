#pragma once
// The engine as the app runs it, in-process, for end-to-end tests and benchmarks: a tunnel in
// rule mode without rules (so every connection goes out through the Direct outbound) and a mixed
// listener in front of it. Header-only: its users link the whole engine, the support library not.

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "inbound/access.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"

namespace vantorel::testing {

// A TCP listener that start makes on "127.0.0.1:0", and a SOCKS UDP listener on the port it got.
// The kernel hands out a port free for TCP, whose UDP side another test may hold: then both close
// and another port is tried.
template <class L>
Result<std::pair<std::shared_ptr<L>, listener::socks::UDPListenerPtr>> ListenTcpAndUdp(
    const std::function<Result<std::shared_ptr<L>>(const std::string& addr)>& start,
    const constant::TunnelPtr& tunnel) {
  Error last = Error::New("no port was tried");
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto tcp = start("127.0.0.1:0");
    if (!tcp) return Fail(tcp.error());
    auto udp = listener::socks::UDPListener::NewUDP((*tcp)->Address(), tunnel, {});
    if (udp) return std::pair{*tcp, *udp};
    last = udp.error();
    (void)(*tcp)->Close();
  }
  return Fail(last);
}

class MixedEngine {
 public:
  explicit MixedEngine(tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>(),
                       const std::string& listen = "127.0.0.1:0")
      : tunnel_(std::move(t)) {
    setUp();
    auto l = start(listen);
    if (l) mixed_ = *l;
  }
  // With a SOCKS UDP listener on the mixed port as well.
  struct WithUDP {};
  explicit MixedEngine(WithUDP, tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>()) : tunnel_(std::move(t)) {
    setUp();
    auto both = ListenTcpAndUdp<listener::mixed::Listener>([this](const std::string& a) { return start(a); }, tunnel_);
    if (both) std::tie(mixed_, udp_) = *both;
  }
  ~MixedEngine() {
    if (udp_) (void)udp_->Close();
    if (mixed_) (void)mixed_->Close();
    tunnel_->UpdateProxies({}, {});
    inbound::SetAllowedIPs({});
  }
  MixedEngine(const MixedEngine&) = delete;
  MixedEngine& operator=(const MixedEngine&) = delete;

  // False when a listener could not start.
  bool Ok() const { return mixed_ != nullptr; }
  uint16_t Port() const {
    auto a = mixed_->Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  const tunnel::TunnelPtr& Tunnel() const { return tunnel_; }
  // Installs p beside DIRECT as the target of the only rule, which every connection matches.
  void RouteAllTo(const constant::ProxyPtr& p) {
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {p->Name(), p}}, {});
    tunnel_->UpdateRules({MatchRule(p->Name())}, {}, {});
  }

 private:
  void setUp() {
    inbound::SetAllowedIPs({*inbound::ParsePrefix("0.0.0.0/0"), *inbound::ParsePrefix("::/0")});
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel_->UpdateRules({}, {}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Rule);
    tunnel_->SetStatus(tunnel::TunnelStatus::Running);
  }
  Result<listener::mixed::ListenerPtr> start(const std::string& listen) {
    listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = listen;
    return listener::mixed::Listener::NewWithConfig(cfg, tunnel_, {});
  }

  tunnel::TunnelPtr tunnel_;
  listener::mixed::ListenerPtr mixed_;
  listener::socks::UDPListenerPtr udp_;
};

}  // namespace vantorel::testing
