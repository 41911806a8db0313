#pragma once
// The listener manager: the one place where the engine's local inbound side is opened, changed
// and closed. Each apply of a configuration calls it with the new values; a listener whose
// settings are unchanged keeps running (its connections undisturbed), a changed one is closed and
// made anew, a vanished one is closed. Failures are logged and kept for Failures().

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/value.h"
#include "constant/listener.h"
#include "constant/tunnel.h"
#include "listener/config/config.h"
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

// A top-level protocol server (`ss-config`, `vmess-config`, `tuic-server`) as its kind
// describes it for one apply: the settings it is made from, and how it starts.
struct TopLevelServer {
  // The settings as text (a configuration URL, a record's JSON): equal texts keep the running
  // server. Passwords and keys are in it: compared, never logged.
  std::string Identity;
  // The settings as the kind keeps them, handed back by GetServer.
  std::any Record;
  // Starts the server; none when there is nothing to run (no text, a disabled record). A null
  // server from it means the settings did not describe one: nothing runs and nothing is said.
  std::function<Result<constant::MultiAddrListenerPtr>(constant::TunnelPtr tunnel)> Start;
  std::string Label;         // "Start <Label> server error", "<Label> proxy listening at"
  bool EachAddress = false;  // one listening line per address, else one line for all
};
struct RunningServer {
  constant::MultiAddrListenerPtr Server;  // null when none runs
  std::string Identity;                   // of the running server
  std::any Record;                        // of the running server
  std::any Last;                          // the record last given (none before the first)
};

// The listener manager of one engine (the bridge makes one for the process, tests their own).
// Destroying it closes every listener it runs.
class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetAllowLan(bool allow);
  void SetBindAddress(std::string host);
  bool AllowLan() const;
  std::string BindAddress() const;

  void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
  void ReCreateSocks(int port, constant::TunnelPtr tunnel);
  void ReCreateRedir(int port, constant::TunnelPtr tunnel);
  void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
  void ReCreateMixed(int port, constant::TunnelPtr tunnel);
  // Sorts the record, then keeps (and reloads) the running TUN inbound when the record equals the
  // last one, else closes it and, when enabled, starts a new one. The record is kept as the last
  // one, disabled when the start failed so that the same record tries again next time.
  void ReCreateTun(Tun record, constant::TunnelPtr tunnel);
  // Keeps the running server of `key` when the identity is unchanged; otherwise closes it and
  // starts the new one (a failure is logged and leaves it off). The record is kept as the last one
  // given either way.
  void ReCreateServer(const std::string& key, TopLevelServer server, constant::TunnelPtr tunnel);
  RunningServer GetServer(const std::string& key) const;
  void PatchTunnel(const std::vector<Tunnel>& tunnels, constant::TunnelPtr tunnel);
  void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                             constant::TunnelPtr tunnel, bool dropMissing);

  Ports GetPorts() const;
  // The listeners of the current settings that could not be opened, one line each as logged
  // ("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: ..."); empty when every one
  // runs. A listener's line goes at its next re-creation or when it is closed.
  std::vector<std::string> Failures() const;
  // The running TUN inbound's record, else the last record given to ReCreateTun.
  Tun GetTunConf() const;
  void StopListener();
  // Listeners are made with the socket options in force when they open (inbound TCP Fast Open and
  // multipath TCP). When a configuration changes those, the listeners that its re-creation would
  // keep for their unchanged address are closed first, so that it makes them anew with the new
  // options. Called before each re-creation of the listeners.
  void ApplyListenOptions();
  // Closes the running TUN inbound (at shutdown); the last record stays.
  void Cleanup();

  struct State;  // listener.cpp

 private:
  std::shared_ptr<State> s_;
};

// Builds a named listener from one `listeners` entry (nothing is opened).
Result<constant::InboundListenerPtr> ParseListener(const structure::ValueMap& entry);
// The keys of the kinds ParseListener builds itself, by kind (the protocols' kinds are the
// registry's): the key inventory.
std::map<std::string, std::vector<std::string>> EngineInboundKeys();

// The record of a switched-off TUN: every key empty, unlike a profile's defaults.
Tun EmptyTun();

namespace detail {
// The listen address of a top-level kind.
std::string GenAddr(const std::string& bind, int port, bool allowLan);
// True when the address has no usable port ("0", empty, or no host:port form).
bool PortIsZero(const std::string& addr);
// Why a listener asked for on a port other than 0 cannot listen on addr, its listen address: it
// has no host:port form (an IPv6 bind address without brackets gives "::1:7890"). Nothing when
// the port is 0 or the address splits.
std::optional<std::string> UnusableAddr(const std::string& addr, int port);
}  // namespace detail

}  // namespace vantorel::listener
