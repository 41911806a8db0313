#include "protocol/stack_dial.h"

#include "common/asio.h"

namespace vantorel::outbound {

Result<std::vector<netstack::Prefix>> LocalPrefixes(std::string ip, std::string ipv6) {
  std::vector<netstack::Prefix> out;
  auto add = [&](std::string text, const char* suffix, const char* what) -> Result<void> {
    if (text.empty()) return {};
    if (text.find('/') == std::string::npos) text += suffix;
    auto p = netstack::Prefix::Parse(text);
    if (!p) return Fail(Errorf("%s: %w", what, Error::New("netip.ParsePrefix(\"" + text + "\"): invalid prefix")));
    out.push_back(*p);
    return {};
  };
  if (auto r = add(std::move(ip), "/32", "ip address parse error"); !r) return Fail(r.error());
  if (auto r = add(std::move(ipv6), "/128", "ipv6 address parse error"); !r) return Fail(r.error());
  if (out.empty()) return Fail(Error::New("missing local address"));
  return out;
}

Task<Result<net::ConnPtr>> DialThroughStack(const Context& ctx, std::shared_ptr<netstack::Device> dev,
                                            resolver::ResolverPtr res, std::vector<dialer::Option> opts,
                                            const constant::Metadata& metadata) {
  net::ConnPtr conn;
  if (metadata.DstIP.IsValid() && !res) {
    AddrPort dst{metadata.DstIP.Unmap(), metadata.DstPort};
    auto op = dev->DialTCP(ctx, dst);
    auto c = co_await std::move(op);
    if (!c) co_return Fail(c.error());
    conn = std::move(*c);
  } else {
    opts.push_back(dialer::WithResolver(res ? res : resolver::DefaultResolver()));
    opts.push_back(dialer::WithNetDialer(netstack::StackNetDialer(dev)));
    auto d = dialer::NewDialer(std::move(opts));
    auto target = metadata.RemoteAddress();
    auto op = d.DialContext(ctx, "tcp", target);
    auto c = co_await std::move(op);
    if (!c) co_return Fail(c.error());
    conn = std::move(*c);
  }
  if (!conn) co_return Fail(Error::New("conn is nil"));
  co_return conn;
}

Task<Result<void>> ResolveStackUDP(const Context& ctx, constant::Metadata& metadata, resolver::ResolverPtr res,
                                   constant::DNSPrefer prefer) {
  if ((!metadata.DstIP.IsValid() || res) && !metadata.Host.empty()) {
    auto op = ResolveIPWithPrefer(ctx, metadata.Host, prefer, res ? res : resolver::DefaultResolver());
    auto ip = co_await std::move(op);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    metadata.DstIP = ip->Unmap();
  }
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> ListenThroughStack(const Context& ctx, std::shared_ptr<netstack::Device> dev,
                                                         resolver::ResolverPtr res, constant::DNSPrefer prefer,
                                                         const constant::Metadata& metadata, ProxyAdapterPtr owner) {
  constant::Metadata m = metadata;
  auto rs = ResolveStackUDP(ctx, m, std::move(res), prefer);
  if (auto r = co_await std::move(rs); !r) co_return Fail(r.error());
  // The socket lives where the device's reader runs: the tunnel's pump writes the far side's
  // datagrams into the stack there, so a reply task on the socket's executor takes each one
  // without a thread hop. Before the first read, on the caller's executor (the flow's).
  auto ex = dev->ReaderExecutor();
  if (!ex) ex = co_await asio::this_coro::executor;
  auto pc = dev->ListenUDP(m.DstIP.Unmap(), ex);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  // A stack socket keeps its own deadlines, so it needs no deadline wrapper: that one reads in a
  // task of its own once a deadline is set, one more thread hop for every datagram.
  auto w = std::make_shared<PacketConn>(std::move(*pc), owner);
  w->AppendToChains(*owner);
  co_return w;
}

}  // namespace vantorel::outbound
