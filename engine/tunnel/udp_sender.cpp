#include "tunnel/udp_sender.h"

#include <mutex>

#include "common/log/log.h"
#include "tunnel/tunnel.h"

namespace vantorel::tunnel {

namespace {
// Relaxed access is enough, as no other data depends on this value. A change takes effect when a
// deadline is next set.
std::atomic<Clock::rep> idleTimeout{std::chrono::duration_cast<Clock::duration>(kUDPIdleTimeout).count()};
}  // namespace

Clock::duration UDPIdleTimeout() { return Clock::duration(idleTimeout.load(std::memory_order_relaxed)); }
void SetUDPIdleTimeout(Clock::duration d) { idleTimeout.store(d.count(), std::memory_order_relaxed); }
Clock::duration FlowIdleTimeout(const constant::UDPPacket& packet) {
  auto tunnel = UDPIdleTimeout();
  auto own = packet.IdleTimeout();
  return own > Clock::duration::zero() && own < tunnel ? own : tunnel;
}

PacketSender::PacketSender(asio::any_io_executor ex) : PacketSender(ex, WithCancel(Context::Background())) {}

PacketSender::PacketSender(asio::any_io_executor ex, std::pair<Context, CancelFunc> c)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)), ch_(ex, kFlowQueueSize) {}

PacketSender::~PacketSender() {
  cancel_();
  drain();
}

void PacketSender::drain() {
  for (;;) {
    constant::PacketAdapterPtr p;
    bool got = ch_.try_receive([&](error_code ec, constant::PacketAdapterPtr v) {
      if (!ec) p = std::move(v);
    });
    if (!got) return;
    if (p) p->Drop();
  }
}

void PacketSender::Close() {
  // Cancelled before draining, so that a later Send is refused instead of refilling the queue.
  cancel_();
  drain();
  // Wakes Process when it waits on an empty queue (an empty packet means "look at the context").
  ch_.try_send(error_code{}, nullptr);
}

void PacketSender::Send(constant::PacketAdapterPtr packet) {
  if (ctx_.Done()) {
    packet->Drop();
    return;
  }
  auto p = packet;
  if (!ch_.try_send(error_code{}, std::move(p))) packet->Drop();
}

void PacketSender::AddMapping(const constant::Metadata& original, const constant::Metadata& metadata) {
  if (!metadata.DstIP.IsValid()) return;
  std::unique_lock lk(mappingMu_);
  if (original.Host.empty() && original.DstIP.IsValid()) {
    addressToTarget_.try_emplace(original.DstIP, metadata.DstIP);
  } else {
    originToTarget_.try_emplace(original.String(), metadata.DstIP);
  }
  targetToOrigin_.try_emplace(metadata.DstIP, original.DstIP);
}

IPAddr PacketSender::RestoreReadFrom(const IPAddr& from) {
  std::shared_lock lk(mappingMu_);
  auto it = targetToOrigin_.find(from);
  // The stored origin is invalid when the client named a host without an IP; the reply then keeps
  // its real source.
  if (it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
  return from;
}

Task<void> PacketSender::Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) {
  // A plain receive (no cancellation hook per packet): Close wakes it with an empty packet.
  while (!ctx_.Done()) {
    auto [ec, packet] = co_await ch_.async_receive(kUseTuple);
    if (ec || !packet) break;
    if (wb) wb->UpdateWriteBack(packet);
    co_await processPacket(pc, packet);
  }
  drain();  // what arrived while the flow was closing
}

std::optional<NetAddr> PacketSender::mappedTarget(const constant::Metadata& pm) {
  std::shared_lock lk(mappingMu_);
  // By the metadata's String: the host, else the address (kept by value, so that a packet's
  // look-up formats no text).
  if (pm.Host.empty() && pm.DstIP.IsValid()) {
    if (auto it = addressToTarget_.find(pm.DstIP); it != addressToTarget_.end()) {
      return NetAddr::Udp(AddrPort{it->second.Unmap(), pm.DstPort});
    }
  } else if (auto it =
                 pm.Host.empty() ? originToTarget_.find(pm.String()) : originToTarget_.find(std::string_view(pm.Host));
             it != originToTarget_.end()) {
    return NetAddr::Udp(AddrPort{it->second.Unmap(), pm.DstPort});
  }
  return std::nullopt;
}

Task<std::optional<NetAddr>> PacketSender::resolveTarget(const constant::PacketConnPtr& pc,
                                                         const constant::Metadata& pm) {
  constant::Metadata copy = pm;
  (void)PreHandleMetadata(copy);
  if ((copy.DNSMode == constant::DNSMode::Mapping || copy.DNSMode == constant::DNSMode::Hosts) &&
      copy.DstIP.IsValid()) {
    copy.Host.clear();
  }
  if (!copy.Host.empty()) {
    auto resolving = pc->ResolveUDP(ctx_, copy);
    if (auto r = co_await std::move(resolving); !r) {
      log::Warnln("[UDP] Resolve Ip error: %s", r.error());
      co_return std::nullopt;
    }
  }
  if (!copy.DstIP.IsValid()) {
    log::Warnln("[UDP] Destination ip not valid: %#v", GoSyntax(copy));
    co_return std::nullopt;
  }
  AddMapping(pm, copy);
  co_return copy.UDPAddr();
}

// A packet of a known destination takes only the look-up; the first one to a destination is
// resolved in a coroutine of its own, whose copy of the metadata would otherwise sit in this
// one's frame and make it too large for Asio to recycle (a heap block for every packet).
Task<void> PacketSender::processPacket(const constant::PacketConnPtr& pc, const constant::PacketAdapterPtr& packet) {
  auto to = mappedTarget(*packet->Metadata());
  if (!to) {
    to = co_await resolveTarget(pc, *packet->Metadata());
    if (!to) {
      packet->Drop();
      co_return;
    }
  }
  auto sending = HandleUDPToRemote(packet, *pc, to);
  (void)co_await std::move(sending);
  packet->Drop();
}

Task<Result<void>> HandleUDPToRemote(const constant::PacketAdapterPtr& packet, constant::PacketConn& pc,
                                     const std::optional<NetAddr>& to) {
  static const Error& errInvalid = *new Error(Error::New("udp addr invalid"));
  if (!to || !to->IsValid()) co_return Fail(errInvalid);
  auto w = co_await pc.WriteTo(packet->Data(), *to);
  if (!w) co_return Fail(w.error());
  (void)pc.SetReadDeadline(Clock::now() + FlowIdleTimeout(*packet));
  co_return Result<void>{};
}

Task<Result<size_t>> WriteBackProxy::WriteBack(std::span<const std::byte> b, const NetAddr& from) {
  // Loaded once, so a switch to a newer packet by UpdateWriteBack does not affect a write in
  // progress.
  auto wb = wb_.load();
  if (!wb) co_return Fail(Error::New("no write back"));
  co_return co_await wb->WriteBack(b, from);
}

}  // namespace vantorel::tunnel
