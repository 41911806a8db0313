#include "component/proxydialer/proxydialer.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "common/net/packet.h"
#include "common/net/wrappers.h"

namespace vantorel::proxydialer {
namespace {

std::mutex trackersMu;
Trackers trackers;  // guarded by trackersMu

// Returns a copy so that hooks run without the lock held. A hook may still be running, or about to
// run, after SetTrackers has replaced it.
Trackers currentTrackers() {
  std::lock_guard lk(trackersMu);
  return trackers;
}

// The names of the by-name dialers that a dial passed through on its way here, carried in its
// context. A proxy whose dialer-proxy is a group holding that proxy (directly, or through a
// provider whose proxies all get the dialer-proxy) would otherwise dial itself without end: the
// loop never waits on the network, so neither the dial's deadline nor anything else on its thread
// runs while it eats memory.
const std::string kChainKey = "proxydialer.chain";
using Chain = std::shared_ptr<const std::vector<std::string>>;

Result<Context> enterChain(const Context& ctx, const std::string& name) {
  std::vector<std::string> chain;
  if (const auto* v = ctx.Value(kChainKey)) {
    if (const auto* c = std::any_cast<Chain>(v)) chain = **c;
  }
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    return Fail(Errorf("dialer-proxy [%s] leads back to itself", name));
  }
  chain.push_back(name);
  return WithValue(ctx, kChainKey, Chain(std::make_shared<const std::vector<std::string>>(std::move(chain))));
}

constant::Metadata innerMetadata() {
  constant::Metadata m;
  m.Type = constant::Type::INNER;
  return m;
}

}  // namespace

void SetTrackers(Trackers t) {
  std::lock_guard lk(trackersMu);
  trackers = std::move(t);
}

std::shared_ptr<ProxyDialer> New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic);
}

std::shared_ptr<ByNameProxyDialer> NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<ByNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

Task<Result<net::ConnPtr>> ProxyDialer::DialContext(const Context& ctx, std::string network, std::string address) {
  Context c = ctx;
  auto metadata = innerMetadata();
  if (auto r = metadata.SetRemoteAddress(address); !r) co_return Fail(r.error());
  // Any network without "udp" in it counts as a stream, even an empty string, and leaves NetWork
  // at its default.
  if (network.find("udp") == std::string::npos) {
    auto conn = co_await proxy_->DialContext(c, metadata);
    if (!conn) co_return Fail(conn.error());
    constant::ConnPtr out = std::move(*conn);
    if (statistic_) {
      if (auto t = currentTrackers(); t.TCP) out = t.TCP(std::move(out), metadata);
    }
    co_return net::ConnPtr(std::move(out));
  }
  auto pc = co_await listenPacket(c, metadata);
  if (!pc) co_return Fail(pc.error());
  if (!metadata.Resolved()) {
    if (auto r = co_await (*pc)->ResolveUDP(c, metadata); !r) {
      (void)(*pc)->Close();
      co_return Fail(r.error());
    }
  }
  auto peer = metadata.UDPAddr();
  if (!peer) {
    (void)(*pc)->Close();
    co_return Fail(Errorf("proxyDialer: no address for %s", address));
  }
  co_return net::ConnPtr(net::NewBindPacketConn(net::NewEnhancePacketConn(std::move(*pc)), std::move(*peer)));
}

Task<Result<net::PacketConnPtr>> ProxyDialer::ListenPacket(const Context& ctx, std::string network, std::string,
                                                           AddrPort rAddrPort) {
  Context c = ctx;
  if (!network.starts_with("udp")) {
    co_return Fail(Errorf("proxyDialer only support udp network, but got: %s", network));
  }
  auto metadata = innerMetadata();
  metadata.DstIP = rAddrPort.addr.Unmap();
  metadata.DstPort = rAddrPort.port;
  auto pc = co_await listenPacket(c, metadata);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

Task<Result<constant::PacketConnPtr>> ProxyDialer::listenPacket(const Context& ctx, constant::Metadata& metadata) {
  // Set through the reference before the adapter is called, so the adapter, the tracker hook and
  // the caller all see UDP.
  metadata.NetWork = constant::NetWork::UDP;
  auto pc = co_await proxy_->ListenPacketContext(ctx, metadata);
  if (!pc) co_return Fail(pc.error());
  constant::PacketConnPtr out = std::move(*pc);
  if (statistic_) {
    if (auto t = currentTrackers(); t.UDP) out = t.UDP(std::move(out), metadata);
  }
  co_return out;
}

Result<std::shared_ptr<ProxyDialer>> ByNameProxyDialer::proxyDialer() const {
  // The cast yields null both for an empty tunnel_ and for a tunnel of another class; the branch
  // below tells them apart in its message.
  auto* t = dynamic_cast<Tunnel*>(tunnel_.get());
  if (!t) {
    std::string type("<nil>");
    if (tunnel_) {
      const auto& held = *tunnel_;
      type = boost::core::demangle(typeid(held).name());
    }
    return Fail(Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", type));
  }
  auto proxies = t->Proxies();
  auto it = proxies.find(proxyName_);
  // A name mapped to a null proxy is reported like a missing one. On success the new dialer shares
  // ownership of the proxy, so it stays valid after this copy of the map is gone.
  if (it == proxies.end() || !it->second) return Fail(Errorf("proxyName[%s] not found", proxyName_));
  return New(it->second, true);
}

Task<Result<net::ConnPtr>> ByNameProxyDialer::DialContext(const Context& ctx, std::string network,
                                                          std::string address) {
  auto c = enterChain(ctx, proxyName_);
  if (!c) co_return Fail(c.error());
  auto d = proxyDialer();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->DialContext(*c, std::move(network), std::move(address));
}

Task<Result<net::PacketConnPtr>> ByNameProxyDialer::ListenPacket(const Context& ctx, std::string network,
                                                                 std::string address, AddrPort rAddrPort) {
  auto c = enterChain(ctx, proxyName_);
  if (!c) co_return Fail(c.error());
  auto d = proxyDialer();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->ListenPacket(*c, std::move(network), std::move(address), rAddrPort);
}

namespace {

class protocolDialer final : public ProtocolDialer {
 public:
  explicit protocolDialer(constant::DialerPtr d) : cDialer_(std::move(d)) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, NetAddr destination) override {
    return cDialer_->DialContext(ctx, std::move(network), destination.String());
  }

  // A destination known by name passes only its port: the engine dialer does not resolve it here.
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, NetAddr destination) override {
    AddrPort remote = destination.ap.IsValid() ? destination.ap : AddrPort{IPAddr(), destination.hostPort};
    return cDialer_->ListenPacket(ctx, "udp", "", remote);
  }

 private:
  constant::DialerPtr cDialer_;
};

}  // namespace

ProtocolDialerPtr NewProtocolDialer(constant::DialerPtr d) { return std::make_shared<protocolDialer>(std::move(d)); }

Task<Result<net::ConnPtr>> SlowDownDialer::DialContext(const Context& ctx, std::string network, std::string address) {
  Context c = ctx;
  auto d = dialer_;
  // Slowdown is public, so the local copy keeps this call on one object even if the member is
  // replaced meanwhile. The lambda captures frame locals by reference, which holds because Do is
  // awaited before the frame ends.
  auto s = Slowdown;
  co_return co_await slowdown::Do(*s, c, [&] { return d->DialContext(c, network, address); });
}

Task<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(const Context& ctx, std::string network,
                                                              std::string address, AddrPort rAddrPort) {
  Context c = ctx;
  auto d = dialer_;
  auto s = Slowdown;
  // Uses the same SlowDown as DialContext, so failures of dials and of packet listens add up in
  // one count.
  co_return co_await slowdown::Do(*s, c, [&] { return d->ListenPacket(c, network, address, rAddrPort); });
}

std::shared_ptr<SlowDownDialer> NewSlowDownDialer(constant::DialerPtr d) {
  // Each wrapper gets its own SlowDown: two wrappers over the same d count failures separately.
  return std::make_shared<SlowDownDialer>(std::move(d), std::make_shared<slowdown::SlowDown>(slowdown::New()));
}

}  // namespace vantorel::proxydialer
