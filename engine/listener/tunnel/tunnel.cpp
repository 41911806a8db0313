#include "listener/tunnel/tunnel.h"

#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"

namespace vantorel::listener::tunnel {

namespace {

// The proxy's entry goes in front and the caller's keep their order: proxy P with [a, b] gives [P,
// a, b].
vantorel::inbound::Additions withProxy(const std::string& proxy, vantorel::inbound::Additions additions) {
  if (proxy.empty()) return additions;
  vantorel::inbound::Additions out{vantorel::inbound::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// Parameters are taken by value because the coroutine frame must own them across suspension; adds
// is one list shared by the connections.
Task<> handleTCP(net::ConnPtr conn, socks5::Addr target, constant::TunnelPtr tunnel,
                 std::shared_ptr<const vantorel::inbound::Additions> adds) {
  auto [c, m] = vantorel::inbound::NewSocket(target.Bytes(), conn, constant::Type::TUNNEL, *adds);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
}

// One received datagram; answers always go to its sender.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<net::UdpConn> pc, NetAddr rAddr, buf::Buffer b)
      : pc_(std::move(pc)), rAddr_(std::move(rAddr)), buf_(std::move(b)) {}
  std::span<const std::byte> Data() const override { return buf_.Bytes(); }
  void Drop() override { buf_.Release(); }
  // For the tunnel the local side is the datagram's sender; the listening socket's own address is
  // InAddr.
  NetAddr LocalAddr() const override { return rAddr_; }
  NetAddr InAddr() const override { return pc_->LocalAddr(); }
  // The address argument is ignored. The caller keeps this packet and the bytes behind b alive
  // until the write finishes.
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override {
    co_return co_await pc_->WriteTo(b, rAddr_);
  }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  NetAddr rAddr_;
  buf::Buffer buf_;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const std::string& addr, const std::string& target,
                                                const std::string& proxy, constant::TunnelPtr tunnel,
                                                vantorel::inbound::Additions additions) {
  auto acc = vantorel::inbound::Listen("tcp", addr);
  if (!acc) return Fail(acc.error());
  auto t = socks5::ParseAddr(target);
  if (!t) return Fail(Errorf("invalid target address %s", target));
  auto adds = std::make_shared<const vantorel::inbound::Additions>(withProxy(proxy, std::move(additions)));
  auto l = std::make_shared<Listener>();
  l->addr_ = addr;
  l->acceptor_ = inbound::TCPAcceptor::Start(
      std::move(*acc), [t, tunnel, adds](net::ConnPtr c) { return handleTCP(std::move(c), t, tunnel, adds); });
  return l;
}

Result<std::shared_ptr<PacketConn>> PacketConn::NewUDP(const std::string& addr, const std::string& target,
                                                       const std::string& proxy, constant::TunnelPtr tunnel,
                                                       vantorel::inbound::Additions additions) {
  // The plain system call: host names are resolved, none of the inbound settings apply.
  auto hp = SplitHostPort(addr);
  std::string listenAddr = addr;
  if (hp && !hp->host.empty() && !IPAddr::Parse(hp->host)) {
    asio::io_context io;
    asio::ip::udp::resolver r(io);
    error_code ec;
    auto res = r.resolve(hp->host, hp->port, ec);
    if (ec || res.empty()) return Fail(Errorf("listen udp %s: %w", addr, Error::FromCode(ec)));
    listenAddr = JoinHostPort(res.begin()->endpoint().address().to_string(), hp->port);
  }
  auto pc = vantorel::inbound::ListenPacket("udp", listenAddr);
  if (!pc) return Fail(pc.error());
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)(*pc)->Close();
    return Fail(Errorf("invalid target address %s", target));
  }
  auto p = std::make_shared<PacketConn>();
  p->conn_ = std::move(*pc);
  // Keeps the address as configured, not the resolved one.
  p->addr_ = addr;
  p->target_ = t;
  p->tunnel_ = std::move(tunnel);
  p->additions_ = withProxy(proxy, std::move(additions));
  Spawn(p->conn_->Executor(), [p]() { return p->readLoop(); });
  return p;
}

Result<void> PacketConn::Close() {
  // Set before the socket closes, so that a read failing because of it finds the flag and readLoop
  // returns instead of retrying.
  closed_.store(true);
  // As for the SOCKS UDP listener: the socket is gone before a re-created one binds its address.
  return net::CloseAndWait(conn_);
}

Task<> PacketConn::readLoop() {
  // Keeps the object alive while the loop runs, so dropping the last outside pointer without Close
  // does not end it.
  auto self = shared_from_this();
  for (;;) {
    auto r = co_await conn_->WaitReadFrom();
    if (!r) {
      if (closed_.load()) co_return;
      continue;
    }
    if (r->data.IsNull()) continue;
    auto pk = std::make_shared<packet>(conn_, r->from, std::move(r->data));
    auto [p, m] = vantorel::inbound::NewPacket(target_.Bytes(), pk, constant::Type::TUNNEL, additions_);
    // Not awaited, unlike the TCP path: the loop goes straight on to the next datagram.
    tunnel_->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace vantorel::listener::tunnel
