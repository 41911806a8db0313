#pragma once
// What the Tailscale outbound needs of a tailnet node: start and close, its local client (state
// notifications, preference edits, status, exit-node choice, tailnet DNS), its tailnet addresses,
// its TCP/IP stack and its UDP sockets. The node itself (control protocol, peer tunnels, relays)
// is a separate component; until it exists, building one fails with "tailscale node: not built yet".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/ca/config.h"

namespace vantorel::protocol::tailscale {

// The node's backend states; NoState is the state before the backend reports anything.
enum class BackendState { NoState, InUseOtherUser, NeedsLogin, NeedsMachineAuth, Stopped, Starting, Running };

// A preference change: only the preferences present are set, all others stay as they are.
struct MaskedPrefs {
  std::optional<bool> RouteAll;                // accept subnet routes
  std::optional<std::string> AutoExitNode;     // automatic exit-node expression
  std::optional<bool> ExitNodeAllowLANAccess;  // LAN access while an exit node is in use
  std::optional<std::string> ExitNodeID;       // a chosen peer
  std::optional<IPAddr> ExitNodeIP;

  bool Empty() const { return !RouteAll && !AutoExitNode && !ExitNodeAllowLANAccess && !ExitNodeID && !ExitNodeIP; }
  bool operator==(const MaskedPrefs&) const = default;
};

struct PeerStatus {
  std::string ID;
  std::string HostName;
  std::string DNSName;
  std::vector<IPAddr> TailscaleIPs;
  bool ExitNodeOption = false;
};

struct Status {
  BackendState State = BackendState::NoState;
  std::vector<PeerStatus> Peers;
};

// One notification of the node's bus; State is absent when it carries none.
struct Notify {
  std::optional<BackendState> State;
};

class BusWatcher {
 public:
  virtual ~BusWatcher() = default;
  virtual Task<Result<Notify>> Next(const Context& ctx) = 0;
  virtual void Close() = 0;
};

class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual Task<Result<std::unique_ptr<BusWatcher>>> WatchIPNBus(const Context& ctx, bool initialState) = 0;
  virtual Task<Result<void>> EditPrefs(const Context& ctx, const MaskedPrefs& prefs) = 0;
  virtual Task<Result<Status>> GetStatus(const Context& ctx) = 0;
  // Sets the exit node in prefs from a peer's name or IP found in status.
  virtual Result<void> SetExitNode(MaskedPrefs& prefs, const std::string& nameOrIP, const Status& status) = 0;
  // The tailnet resolver's answer (a DNS message) to name and type mnemonic ("A", "AAAA", ...).
  virtual Task<Result<std::vector<uint8_t>>> QueryDNS(const Context& ctx, std::string name, std::string type) = 0;
};

class NetStack {
 public:
  virtual ~NetStack() = default;
  virtual Task<Result<net::ConnPtr>> DialTCP(const Context& ctx, AddrPort local, AddrPort remote) = 0;
};

struct NodeSettings {
  std::string Dir;
  std::string Hostname;
  std::string AuthKey;  // never logged
  std::string ControlURL;
  bool Ephemeral = false;
  std::function<void(const std::string&)> UserLogf;
  std::function<void(const std::string&)> Logf;
  std::function<Task<Result<net::ConnPtr>>(const Context&, std::string network, std::string address)> SystemDialer;
  std::function<Task<Result<net::PacketConnPtr>>(const Context&, std::string network, std::string address)>
      SystemPacketListener;
  ca::CertPoolPtr ExtraRootCAs;
  std::function<Task<Result<std::vector<IPAddr>>>(const Context&, std::string host)> LookupHook;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual Task<Result<void>> Start() = 0;
  virtual Result<void> Close() = 0;
  virtual Result<std::shared_ptr<LocalClient>> Client() = 0;
  // The node's tailnet IPv4 and IPv6 addresses (either may be invalid before login).
  virtual std::pair<IPAddr, IPAddr> TailscaleIPs() = 0;
  // The stack, once the node runs (waits for it under ctx).
  virtual Task<Result<std::shared_ptr<NetStack>>> Stack(const Context& ctx) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network,
                                                        std::string address) = 0;
};
using NodePtr = std::shared_ptr<Node>;
using NodeFactory = std::function<Result<NodePtr>(NodeSettings)>;

// The node of this build: none yet.
Result<NodePtr> NewNode(NodeSettings settings);

// What every node reports about the host; hooks registered here adjust each record a node builds.
struct Hostinfo {
  std::string IPNVersion;
  std::string App;
};
void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook);
void ApplyHostinfoHooks(Hostinfo& h);

// Process start: the node uploads no logs, and its host information names this engine.
void InitProcess();

}  // namespace vantorel::protocol::tailscale
