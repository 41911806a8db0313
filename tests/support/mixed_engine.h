#pragma once
// The engine as the app runs it, in-process, for end-to-end tests and benchmarks: a tunnel in
// rule mode without rules (so every connection goes out through the Direct outbound) and a mixed
// listener in front of it. Header-only: its users link the whole engine, the support library not.

#include <memory>
#include <string>

#include "adapter/inbound/access.h"
#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "listener/mixed/mixed.h"
#include "tunnel/tunnel.h"

namespace vantorel::testing {

class MixedEngine {
 public:
  explicit MixedEngine(tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>(),
                       const std::string& listen = "127.0.0.1:0")
      : tunnel_(std::move(t)) {
    inbound::SetAllowedIPs({*inbound::ParsePrefix("0.0.0.0/0"), *inbound::ParsePrefix("::/0")});
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel_->UpdateRules({}, {}, {});
    tunnel_->SetMode(tunnel::TunnelMode::Rule);
    tunnel_->SetStatus(tunnel::TunnelStatus::Running);
    listener::AuthServer cfg;
    cfg.Enable = true;
    cfg.Listen = listen;
    auto l = listener::mixed::Listener::NewWithConfig(cfg, tunnel_, {});
    if (l) mixed_ = *l;
  }
  ~MixedEngine() {
    if (mixed_) (void)mixed_->Close();
    tunnel_->UpdateProxies({}, {});
    inbound::SetAllowedIPs({});
  }
  MixedEngine(const MixedEngine&) = delete;
  MixedEngine& operator=(const MixedEngine&) = delete;

  // False when the listener could not start.
  bool Ok() const { return mixed_ != nullptr; }
  uint16_t Port() const {
    auto a = mixed_->Address();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }
  const tunnel::TunnelPtr& Tunnel() const { return tunnel_; }

 private:
  tunnel::TunnelPtr tunnel_;
  listener::mixed::ListenerPtr mixed_;
};

}  // namespace vantorel::testing
