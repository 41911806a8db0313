/*
 * Builds a mux adapter from its options and sends each flow either into the shared client or, for
 * UDP in only-tcp mode, straight to the wrapped adapter. The factory gives the client a dial
 * callback, so the connections the client opens run through the wrapped adapter. The TCP and UDP
 * methods mainly translate metadata into a destination and wrap what the client returns.
 */
#include "protocol/mux/outbound.h"

#include "common/net/packet.h"
#include "common/utils/strings.h"
#include "component/proxydialer/proxydialer.h"
#include "transport/mux/protocol.h"

namespace vantorel::outbound {

Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr adapter) {
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol) return Fail(protocol.error());
  mux::ClientOptions o;
  o.protocol = *protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  o.Brutal = option.BrutalOpts.Enabled;
  o.BrutalReceiveBps = utils::StringToBps(option.BrutalOpts.Down);
  // Taken before the adapter is moved into the SingMux, which holds the strong reference. Once the
  // adapter is gone, the callback fails with ErrClosed.
  std::weak_ptr<ProxyAdapter> weak = adapter;
  // The underlying connections go through a proxy dialer over the wrapped adapter, which files
  // them in the connection table when `statistic` asks for it.
  o.Dial = [weak, statistic = option.Statistic](Context ctx) -> Task<Result<net::ConnPtr>> {
    auto a = weak.lock();
    if (!a) co_return Fail(net::ErrClosed());
    auto dialer = proxydialer::New(a, statistic);
    co_return co_await dialer->DialContext(ctx, "tcp",
                                           JoinHostPort(mux::kReservedDomain, std::to_string(mux::kReservedPort)));
  };
  auto client = std::make_shared<mux::Client>(std::move(o));
  return std::make_shared<SingMux>(std::move(adapter), std::move(client), option.OnlyTcp);
}

Task<Result<constant::ConnPtr>> SingMux::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  NetAddr dest;
  dest.network = "tcp";
  if (!metadata.Host.empty()) {
    // A host that is an address literal goes out as an IP in ap; a name stays text and is not
    // resolved here.
    if (auto ip = IPAddr::Parse(metadata.Host)) {
      dest.ap = {*ip, metadata.DstPort};
    } else {
      dest.host = metadata.Host;
      dest.hostPort = metadata.DstPort;
    }
  } else if (metadata.DstIP.IsValid()) {
    dest.ap = {metadata.DstIP, metadata.DstPort};
  } else {
    dest.host = "<nil>";
    dest.hostPort = metadata.DstPort;
  }
  auto c = co_await client_->DialContext(ctx, dest);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(const Context& ctx,
                                                                   const constant::Metadata& metadata) {
  if (onlyTcp_) co_return co_await adapter_->ListenPacketContext(ctx, metadata);
  // ResolveUDP takes its metadata by mutable reference, so it gets a copy, and DstIP is read back
  // from that copy.
  constant::Metadata m = metadata;
  if (auto r = co_await adapter_->ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  NetAddr dest{"udp", {m.DstIP.Unmap(), m.DstPort}, {}, 0};
  auto pc = co_await client_->ListenPacket(ctx, dest);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  // Needs this object to be owned by a shared_ptr, as NewSingMux arranges.
  ProxyAdapterPtr self = shared_from_this();
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), self);
}

// The client closes before the adapter that carries its connections. Its result is dropped; the
// caller gets the adapter's.
Result<void> SingMux::Close() {
  (void)client_->Close();
  return adapter_->Close();
}

}  // namespace vantorel::outbound
