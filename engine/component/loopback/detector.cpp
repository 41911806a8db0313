#include "component/loopback/detector.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/forward_conn.h"
#include "common/text/strings.h"
#include "common/xsync/map.h"
#include "component/callback/callback.h"
#include "component/iface/iface.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace vantorel::loopback {

struct Detector::Sets {
  // The listeners a server connection's request came through (none for a direct connection).
  xsync::Map<ConnKey, Passed> connMap;
  // Local endpoint (the address may be a wildcard) -> the socket also sends IPv4 (a dual-stack
  // IPv6 wildcard socket).
  xsync::Map<AddrPort, bool> packetConnMap;
  // The server packet connections, by their local port and their server's port (see
  // packetServerKey), with the listeners their flow came through. An entry goes when its
  // connection is gone: at the check that finds it so, or at a sweep of the registrations.
  struct ServerPacket {
    std::weak_ptr<net::PacketConn> pc;
    Passed passed;
  };
  xsync::Map<ConnKey, ServerPacket> serverPacketMap;
  std::atomic<uint64_t> serverPackets{0};  // registrations so far, for the sweeps
};
namespace {

std::atomic<bool>& disabled() {
  static std::atomic<bool> d{text::EnvBool("DISABLE_LOOPBACK_DETECTOR")};
  return d;
}

// The address and port a connection's local address names, unmapped; none when unusable.
std::optional<AddrPort> localEndpoint(const NetAddr& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  AddrPort ap = m.AddrPort();
  ap.addr = ap.addr.Unmap();
  if (!ap.addr.IsValid()) return std::nullopt;
  return ap;
}

// Requests whose destination is the one their connection was opened to, as a packet filter or a
// TUN device captured it; every other kind names its destination in its own protocol.
bool carriesOriginalDestination(constant::Type t) {
  return t == constant::Type::REDIR || t == constant::Type::TPROXY || t == constant::Type::TUN;
}

// Whether an IPv6 wildcard packet socket also sends IPv4 (IPV6_V6ONLY off). Without a descriptor
// to ask, it is taken to, which refuses more rather than let a loop through.
bool dualStack(const constant::PacketConn& conn) {
  const net::PacketConn* c = &conn;
  while (c->NativeHandle() < 0 && c->Upstream() != nullptr) c = c->Upstream();
  int fd = c->NativeHandle();
  if (fd < 0) return true;
  int only = 0;
  socklen_t len = sizeof only;
  if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) != 0) return true;
  return only == 0;
}

// A server connection that forgets its endpoint once it is closed, reset or dropped. It changes
// nothing else: the relay and the protocols reach the socket under it.
class serverConn final : public net::ForwardConn<> {
 public:
  serverConn(net::ConnPtr c, std::function<void()> forget) : ForwardConn(std::move(c)), forget_(std::move(forget)) {}
  ~serverConn() override { forget(); }
  Result<void> Close() override {
    forget();
    return conn_->Close();
  }
  Result<void> Abort() override {
    forget();
    return conn_->Abort();
  }
  // It holds no bytes of its own: the wait is the connection's below.
  Task<Result<void>> WaitReadable() override { return conn_->WaitReadable(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  void forget() { std::call_once(once_, forget_); }
  std::function<void()> forget_;
  std::once_flag once_;
};

const std::string kPassedKey = "loopback.passed";

// Whether a far end is on this machine: a loopback or one of its own addresses.
bool onThisMachine(const IPAddr& a) {
  if (a.IsLoopback()) return true;
  auto local = iface::IsLocalIp(a);
  return local && *local;
}

Passed passedOf(const Context& ctx) {
  if (const auto* v = ctx.Value(kPassedKey)) {
    if (const auto* p = std::any_cast<Passed>(v)) return *p;
  }
  return nullptr;
}

// The listeners of `passed` and `in`, or none when `in` is among them already.
std::optional<Passed> passing(const Passed& passed, const AddrPort& in) {
  std::vector<AddrPort> now;
  if (passed) {
    if (std::find(passed->begin(), passed->end(), in) != passed->end()) return std::nullopt;
    now = *passed;
  }
  now.push_back(in);
  return Passed(std::make_shared<const std::vector<AddrPort>>(std::move(now)));
}

// A server packet socket sends from its port (on whichever address the kernel picks) to its
// server's port: these two ports name it where its datagrams arrive. No other socket holds that
// local port while it lives.
ConnKey packetServerKey(uint16_t local, uint16_t server) {
  return ConnKey{AddrPort{IPAddr(), local}, AddrPort{IPAddr(), server}};
}

// Registrations between two sweeps of the entries whose connection is gone without being looked
// up again.
constexpr uint64_t kServerPacketSweep = 256;

Error rejectError(const constant::Metadata& metadata) {
  return Errorf("%w to: %s", ErrReject(), metadata.RemoteAddress());
}

}  // namespace

uint64_t Comparable(uint64_t seed, const ConnKey& k) {
  return xsync::Comparable(xsync::Comparable(seed, k.local), k.remote);
}

const Error& ErrReject() {
  static const Error& e = *new Error(Error::New("reject loopback connection"));
  return e;
}

Detector NewDetector() {
  Detector d;
  if (!disabled().load()) d.s_ = std::make_shared<Detector::Sets>();
  return d;
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) const {
  if (!s_) return conn;
  auto ap = localEndpoint(conn->LocalAddr());
  if (!ap) return conn;
  ConnKey key{*ap, localEndpoint(conn->RemoteAddr()).value_or(AddrPort{})};
  s_->connMap.Store(key, nullptr);
  return callback::NewCloseCallbackConn(std::move(conn), [s = s_, key] { s->connMap.LoadAndDelete(key); });
}

net::ConnPtr Detector::NewServerConn(net::ConnPtr conn, const Context& ctx) const {
  if (!s_) return conn;
  auto far = localEndpoint(conn->RemoteAddr());
  if (!far || !onThisMachine(far->addr)) return conn;
  auto ap = localEndpoint(conn->LocalAddr());
  if (!ap) return conn;
  ConnKey key{*ap, *far};
  s_->connMap.Store(key, passedOf(ctx));
  return std::make_shared<serverConn>(std::move(conn), [s = s_, key] { s->connMap.LoadAndDelete(key); });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) const {
  if (!s_) return conn;
  auto ap = localEndpoint(conn->LocalAddr());
  if (!ap) return conn;
  bool v4Too = ap->addr.Is6() && ap->addr.IsUnspecified() && dualStack(*conn);
  s_->packetConnMap.Store(*ap, v4Too);
  return callback::NewCloseCallbackPacketConn(std::move(conn),
                                              [s = s_, key = *ap] { s->packetConnMap.LoadAndDelete(key); });
}

Result<void> Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  AddrPort src{metadata.SrcIP.Unmap(), metadata.SrcPort};
  if (!src.addr.IsValid()) return {};
  auto live = [&](AddrPort farEnd) { return s_->connMap.Load(ConnKey{src, farEnd}).second; };
  const bool loop =
      live(AddrPort{}) || live(AddrPort{metadata.InIP.Unmap(), metadata.InPort}) ||
      (carriesOriginalDestination(metadata.Type) && live(AddrPort{metadata.DstIP.Unmap(), metadata.DstPort}));
  if (loop) return Fail(rejectError(metadata));
  return {};
}

Result<Passed> Detector::CheckServerConn(const constant::Metadata& metadata) const {
  if (!s_) return Passed{};
  AddrPort src{metadata.SrcIP.Unmap(), metadata.SrcPort};
  if (!src.addr.IsValid()) return Passed{};
  const AddrPort in{metadata.InIP.Unmap(), metadata.InPort};
  auto [passed, found] = s_->connMap.Load(ConnKey{src, in});
  if (!found) return Passed{};
  auto now = passing(passed, in);
  if (!now) return Fail(rejectError(metadata));
  return *now;
}

void Detector::NewServerPacketConn(const net::PacketConnPtr& pc, const AddrPort& server, const Context& ctx) const {
  if (!s_ || !pc || !server.IsValid() || !onThisMachine(server.addr.Unmap())) return;
  auto local = localEndpoint(pc->LocalAddr());
  if (!local) return;
  s_->serverPacketMap.Store(packetServerKey(local->port, server.port), Sets::ServerPacket{pc, passedOf(ctx)});
  if (s_->serverPackets.fetch_add(1) % kServerPacketSweep != kServerPacketSweep - 1) return;
  std::vector<ConnKey> gone;
  s_->serverPacketMap.Range([&](const ConnKey& k, const Sets::ServerPacket& v) {
    if (v.pc.expired()) gone.push_back(k);
    return true;
  });
  for (const auto& k : gone) {
    // Registered again meanwhile (a new socket on that port): kept.
    if (auto [v, found] = s_->serverPacketMap.LoadAndDelete(k); found && !v.pc.expired())
      s_->serverPacketMap.Store(k, std::move(v));
  }
}

Result<Passed> Detector::CheckServerPacketConn(const constant::Metadata& metadata) const {
  if (!s_ || s_->serverPacketMap.Size() == 0) return Passed{};
  const IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Passed{};
  const auto key = packetServerKey(metadata.SrcPort, metadata.InPort);
  auto [entry, found] = s_->serverPacketMap.Load(key);
  if (!found) return Passed{};
  if (entry.pc.expired()) {
    if (auto [v, was] = s_->serverPacketMap.LoadAndDelete(key); was && !v.pc.expired())
      s_->serverPacketMap.Store(key, std::move(v));
    return Passed{};
  }
  if (!onThisMachine(src)) return Passed{};
  auto now = passing(entry.passed, AddrPort{metadata.InIP.Unmap(), metadata.InPort});
  if (!now) return Fail(rejectError(metadata));
  return *now;
}

Context WithPassed(const Context& ctx, Passed passed) { return WithValue(ctx, kPassedKey, std::move(passed)); }

Result<void> Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!s_) return {};
  // A flow carried in a stream (VMess, VLESS, Trojan and the like) comes from that stream's TCP
  // endpoint, or from a session's label: never from one of these sockets, though its port may be
  // the number one of them holds. A loop of that stream is the stream checks' to find.
  if (!metadata.RawSrcAddr.network.empty() && metadata.RawSrcAddr.network != "udp") return {};
  IPAddr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if (!*local && !src.IsLoopback()) return {};
  const uint16_t port = metadata.SrcPort;
  bool loop = s_->packetConnMap.Load(AddrPort{src, port}).second;
  if (!loop && src.Is4()) loop = s_->packetConnMap.Load(AddrPort{IPAddr::V4(uint32_t{0}), port}).second;
  if (!loop) {
    auto [v4Too, found] = s_->packetConnMap.Load(AddrPort{IPAddr::V6({}), port});
    loop = found && (src.Is6() || v4Too);
  }
  if (loop) return Fail(rejectError(metadata));
  return {};
}

Detector ServerConns() {
  // Never destroyed: the I/O threads still dial while the process exits.
  static const Detector& d = *new Detector(NewDetector());
  return d;
}

namespace detail {
void ReloadSwitch() { disabled().store(text::EnvBool("DISABLE_LOOPBACK_DETECTOR")); }
}  // namespace detail

}  // namespace vantorel::loopback
