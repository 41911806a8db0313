#pragma once
// The listener manager: the one place where the engine's local inbound side is opened, changed
// and closed. Each apply of a configuration calls it with the new values; a listener whose
// settings are unchanged keeps running (its connections undisturbed), a changed one is closed and
// made anew, a vanished one is closed. Failures are logged and kept for Failures().

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/structure/value.h"
#include "constant/listener.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"

namespace vantorel::listener {

// The ports of the running listeners (0 for none).
struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  // Every key, always: {"port":..,"socks-port":..,...}.
  std::string MarshalJSON() const;
};

void SetAllowLan(bool allow);
void SetBindAddress(std::string host);
bool AllowLan();
std::string BindAddress();

void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
void ReCreateSocks(int port, constant::TunnelPtr tunnel);
void ReCreateRedir(int port, constant::TunnelPtr tunnel);
void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
void ReCreateMixed(int port, constant::TunnelPtr tunnel);
// Sorts the record, then keeps (and reloads) the running TUN inbound when the record equals the
// last one, else closes it and, when enabled, starts a new one. The record is kept as the last
// one, disabled when the start failed so that the same record tries again next time.
void ReCreateTun(Tun record, constant::TunnelPtr tunnel);
// Starts a top-level protocol server from its configuration text (the `ss-config` URL).
using TextServerStarter =
    std::function<Result<constant::MultiAddrListenerPtr>(const std::string& text, constant::TunnelPtr tunnel)>;
// Keeps the running Shadowsocks server when the text is unchanged; otherwise closes it and, for a
// non-empty text, starts another with `start` (a failure is logged and leaves it off).
void ReCreateShadowSocks(const std::string& text, constant::TunnelPtr tunnel, const TextServerStarter& start);
// The same for the VMess server of the `vmess-config` text (a starter's null server: the text
// did not parse, nothing runs); its Config (the JSON text of its settings record) is what
// GetPorts reports.
void ReCreateVmess(const std::string& text, constant::TunnelPtr tunnel, const TextServerStarter& start);
using TuicServerStarter =
    std::function<Result<constant::MultiAddrListenerPtr>(const TuicServer& record, constant::TunnelPtr tunnel)>;
// The top-level TUIC server: kept when the record's JSON text equals the running one's; otherwise
// closed and, for an enabled record, started with `start` (a failure is logged and leaves it off).
void ReCreateTuic(const TuicServer& record, constant::TunnelPtr tunnel, const TuicServerStarter& start);
// The running TUIC server's record, else an all-empty (disabled) record.
TuicServer GetTuicConf();
// The record last given to ReCreateTuic (an all-empty record before the first).
TuicServer LastTuicConf();
void PatchTunnel(const std::vector<Tunnel>& tunnels, constant::TunnelPtr tunnel);
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::TunnelPtr tunnel, bool dropMissing);
// Builds a named listener from one `listeners` entry (nothing is opened).
Result<constant::InboundListenerPtr> ParseListener(const structure::ValueMap& entry);
// The keys of the kinds ParseListener builds itself, by kind (the protocols' kinds are the
// registry's): the key inventory.
std::map<std::string, std::vector<std::string>> EngineInboundKeys();

Ports GetPorts();
// The listeners of the current settings that could not be opened, one line each as logged
// ("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: ..."); empty when every one
// runs. A listener's line goes at its next re-creation or when it is closed.
std::vector<std::string> Failures();
// The running TUN inbound's record, else the last record given to ReCreateTun.
Tun GetTunConf();
void StopListener();
// Listeners are made with the socket options in force when they open (inbound TCP Fast Open and
// multipath TCP). When a configuration changes those, the listeners that its re-creation would
// keep for their unchanged address are closed first, so that it makes them anew with the new
// options. Called before each re-creation of the listeners.
void ApplyListenOptions();
// Closes the running TUN inbound (at shutdown); the last record stays.
void Cleanup();
// The record of a switched-off TUN: every key empty, unlike a profile's defaults.
Tun EmptyTun();

namespace detail {
// The listen address of a top-level kind.
std::string GenAddr(const std::string& bind, int port, bool allowLan);
// True when the address has no usable port ("0", empty, or no host:port form).
bool PortIsZero(const std::string& addr);
}  // namespace detail

}  // namespace vantorel::listener
