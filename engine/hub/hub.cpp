#include "hub/hub.h"

#include "common/log/log.h"
#include "component/updater/core.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"
#include "listener/listener.h"
#include "tunnel/tunnel.h"

namespace vantorel::hub {

void ReCreateRoute(Engine& engine, const config::Config& cfg, bool full) {
  const auto& c = cfg.Controller;
  if (full) {
    // A folder that leads outside the safe paths is neither served nor filled (the apply logs it).
    if (auto ui = updater::DashboardPath(c.ExternalUI, c.ExternalUIName);
        !c.ExternalUI.empty() && constant::Path().IsSafePath(ui))
      route::SetUIPath(ui);
    updater::SetCoreUpdateSettings({c.CoreUpdateURL, c.CoreUpdatePublicKey});
  }
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  if (full) {
    rc.ClientAuthType = cfg.TLS.ClientAuthType;
    rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
    rc.EchKey = cfg.TLS.EchKey;
  }
  rc.DohServer = c.ExternalDohServer;
  rc.IsDebug = cfg.General.LogLevel == log::LogLevel::Debug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  rc.Listeners = &engine.listeners;
  route::ReCreateServer(std::move(rc));
}

void ApplyConfig(Engine& engine, const config::Config& cfg) {
  ReCreateRoute(engine, cfg, true);
  executor::ApplyConfig(engine.listeners, cfg, true);
}

void PatchConfig(Engine& engine, const config::Config& cfg) {
  log::Infoln("[Apply] patch");
  const auto& g = cfg.General;
  const auto& tun = tunnel::Default();
  tun->SetSniffing(cfg.Sniffer.Enable);
  tun->SetFindProcessMode(g.FindProcessMode);
  tun->SetMode(g.Mode);
  log::SetLevel(g.LogLevel);
  auto running = executor::GetGeneral(engine.listeners);
  running.TCPConcurrent = g.TCPConcurrent;
  running.Interface = g.Interface;
  running.UnifiedDelay = g.UnifiedDelay;
  running.IPv6 = g.IPv6;
  running.Mode = g.Mode;
  running.FindProcessMode = g.FindProcessMode;
  executor::UpdateGeneral(running, false);
  ReCreateRoute(engine, cfg, false);
}

void ApplyListeners(Engine& engine, const config::Config& cfg) {
  executor::UpdateListeners(engine.listeners, cfg, true);
  engine.listeners.ReCreateTun(cfg.General.Tun, tunnel::Default());
}

void StopListeners(Engine& engine) { engine.listeners.StopListener(); }

}  // namespace vantorel::hub
