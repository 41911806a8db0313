#include "adapter/outbound/direct.h"

#include <atomic>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "component/dialer/dialer.h"

namespace vantorel::outbound {

namespace {

// Fields other than name, type and UDP keep BaseOption's defaults.
BaseOption builtin(std::string name, constant::AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

// Carries a configured entry's dial settings over to Base; UDP is on whatever the entry says.
BaseOption fromBasic(const BasicOption& b, std::string name, constant::AdapterType tp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.ProviderName = b.ProviderName;
  o.UDP = true;
  o.TFO = b.TFO;
  o.MPTCP = b.MPTCP;
  o.Interface = b.Interface;
  o.RoutingMark = b.RoutingMark;
  o.Prefer = b.Prefer();
  return o;
}

// Streams of Reject: reads and writes end at once; the dropping form's buffer-level read first
// stays silent for kDropTime (or until closed).
class NopConn final : public net::Conn, public std::enable_shared_from_this<NopConn> {
 public:
  NopConn(asio::any_io_executor ex, bool drop) : ex_(std::move(ex)), drop_(drop) {}

  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<void>> ReadBuffer(buf::Buffer&) override {
    if (drop_ && !closed_.load()) {
      // Made on first use, on the reading task's executor, so an idle connection holds no timer.
      if (!timer_) timer_.emplace(ex_);
      // Each call starts a fresh 60-second wait. The outcome is dropped, so expiry and a cancel
      // from Close both go on to the EOF below.
      timer_->expires_after(kDropTime);
      co_await timer_->async_wait(kUseTuple);
    }
    co_return Fail(net::ErrEOF());
  }
  Task<Result<void>> WriteBuffer(buf::Buffer) override { co_return Fail(net::ErrEOF()); }
  // Ends a silent read at once, so a closed connection leaves no task behind.
  Result<void> Close() override {
    // Only the first Close posts. The cancel runs on ex_ because a steady_timer must not be used
    // from two threads at once, and self keeps the object alive until then, so a NopConn has to be
    // owned by a shared_ptr.
    if (!closed_.exchange(true)) {
      asio::post(ex_, [self = shared_from_this()] {
        if (self->timer_) self->timer_->cancel();
      });
    }
    return {};
  }
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  bool drop_;
  std::optional<asio::steady_timer> timer_;
  std::atomic<bool> closed_{false};
};

// Swallows datagrams: writes report full success, so a sender sees no error, while reads end at
// once, even for the dropping form.
class NopPacketConn final : public net::PacketConn {
 public:
  explicit NopPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<net::Packet>> WaitReadFrom() override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Task<Result<void>> WritePacket(buf::Buffer, const NetAddr&) override { co_return Result<void>{}; }
  Result<void> Close() override { return {}; }
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  NetAddr LocalAddr() const override { return NetAddr::Udp(AddrPort{IPAddr::V4(0u), 0}); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};

}  // namespace

// --- Direct ---

Direct::Direct(BaseOption opt) : Base(std::move(opt)), loopBack_(loopback::NewDetector()) {}

Task<Result<constant::ConnPtr>> Direct::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  if (auto r = loopBack_.CheckConn(metadata); !r) co_return Fail(r.error());
  auto opts = DialOptions();
  // Lookups made while dialing use the same resolver as ResolveUDP.
  opts.push_back(dialer::WithResolver(DirectHostResolver()));
  std::string network = "tcp";
  std::string address = metadata.RemoteAddress();
  auto c = co_await dialer::DialContext(ctx, network, address, opts);
  if (!c) co_return Fail(c.error());
  auto wrapped = NewConn(std::move(*c), *this);
  co_return loopBack_.NewConn(std::move(wrapped));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  if (auto r = loopBack_.CheckPacketConn(metadata); !r) co_return Fail(r.error());
  // ResolveUDP writes DstIP and the caller's metadata is const, so it works on a copy.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto d = dialer::NewDialer(DialOptions());
  AddrPort hint{m.DstIP.Unmap(), m.DstPort};
  std::string network = "udp", local;
  auto pc = co_await d.ListenPacket(ctx, network, local, hint);
  if (!pc) co_return Fail(pc.error());
  // shared_from_this throws unless a shared_ptr owns the adapter, hence make_shared in the
  // factories below.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto wrapped = NewPacketConn(std::move(*pc), self);
  co_return loopBack_.NewPacketConn(std::move(wrapped));
}

Task<Result<void>> Direct::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  auto direct = DirectHostResolver();
  // A host is looked up again despite a valid DstIP when the direct resolver is not the default
  // one, so the address comes from the direct resolver. When both are the same, a valid DstIP is
  // kept. Without a host nothing changes.
  if (!metadata.Host.empty() && (!metadata.DstIP.IsValid() || direct != resolver::DefaultResolver())) {
    auto ip = co_await ResolveIPWithPrefer(ctx, metadata.Host, prefer_, direct);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    metadata.DstIP = ip->Unmap();
  }
  co_return Result<void>{};
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(builtin("DIRECT", constant::AdapterType::Direct));
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(builtin("COMPATIBLE", constant::AdapterType::Compatible));
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return std::make_shared<Direct>(fromBasic(option, option.Name, constant::AdapterType::Direct));
}

// --- Reject ---

Task<Result<constant::ConnPtr>> Reject::DialContext(const Context&, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<NopConn>(ex, drop_);
  co_return NewConn(std::move(c), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(const Context&, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::make_shared<NopPacketConn>(ex), self);
}

Task<Result<void>> Reject::ResolveUDP(const Context&, constant::Metadata& metadata) {
  // A placeholder that costs no lookup; the packet conn ignores destinations.
  if (!metadata.DstIP.IsValid()) metadata.DstIP = IPAddr::V4(0u);
  co_return Result<void>{};
}

std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(builtin("REJECT", constant::AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(builtin("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}
// When dialed it acts like NewReject; its name, type and cleared ID set it apart.
std::shared_ptr<Reject> NewPass() {
  auto r = std::make_shared<Reject>(builtin("PASS", constant::AdapterType::Pass), false);
  r->ClearID();
  return r;
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(builtin(option.Name, constant::AdapterType::Reject), false);
}

}  // namespace vantorel::outbound
