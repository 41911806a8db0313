// The local DNS server: UDP sockets (one per I/O thread, sharing the port) and a TCP listener on
// the `listen` address, each query answered by the current service.

#include <atomic>
#include <mutex>

#include "common/net/listener.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "dns/enhancer.h"
#include "log/log.h"

namespace vantorel::dns {

namespace {

using ServiceSlot = std::atomic<resolver::ServicePtr>;
using UdpSocket = asio::ip::udp::socket;

struct server {
  std::shared_ptr<ServiceSlot> service = std::make_shared<ServiceSlot>();
  std::vector<std::shared_ptr<UdpSocket>> udp;
  std::shared_ptr<net::TcpListener> tcp;
  std::string udpAddr, tcpAddr;
};

struct state {
  std::mutex mu;
  std::string address;
  server current;
};

state& global() {
  static state s;
  return s;
}

// The largest UDP answer the client takes: its EDNS size, at least 512 bytes.
size_t udpSize(const Msg& q) {
  if (const RR* opt = q.OPT()) return std::max<size_t>(512, opt->Class);
  return 512;
}

Task<> answerUDP(std::shared_ptr<UdpSocket> sock, asio::ip::udp::endpoint to, Msg q, resolver::ServicePtr service) {
  std::vector<uint8_t> out;
  const Context ctx = Context::Background();
  const size_t max = udpSize(q);
  auto n = co_await resolver::RelayDnsMsg(ctx, q, out, max, service);
  if (!n) co_return;
  (void)co_await sock->async_send_to(asio::buffer(out), to, asio::as_tuple(asio::use_awaitable));
}

Task<> serveUDP(std::shared_ptr<UdpSocket> sock, std::shared_ptr<ServiceSlot> slot) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !sock->is_open()) co_return;
      continue;
    }
    Msg q;
    if (q.Unpack(std::span<const uint8_t>(buf.data(), n)) || q.Hdr.Response) continue;  // not a query
    auto service = slot->load();
    if (!service) continue;
    asio::co_spawn(sock->get_executor(), answerUDP(sock, from, std::move(q), std::move(service)), asio::detached);
  }
}

Task<> serveTCPConn(net::ConnPtr conn, resolver::ServicePtr service) {
  const Context ctx = Context::Background();
  (void)co_await resolver::RelayDnsConn(ctx, conn, std::chrono::seconds(10), service);
}

Task<> serveTCP(std::shared_ptr<net::TcpListener> l, std::shared_ptr<ServiceSlot> slot) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto service = slot->load();
    if (!service) {
      (void)(*c)->Close();
      continue;
    }
    asio::co_spawn(l->Executor(), serveTCPConn(std::move(*c), std::move(service)), asio::detached);
  }
}

void shutdown(server& s) {
  if (s.tcp) (void)s.tcp->Close();
  for (auto& sock : s.udp) {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ec;
      sock->close(ec);
    });
  }
  s = server{};
}

Result<std::shared_ptr<UdpSocket>> openUDP(asio::io_context& io, const asio::ip::udp::endpoint& ep, bool shared) {
  auto sock = std::make_shared<UdpSocket>(io);
  boost::system::error_code ec;
  sock->open(ep.protocol(), ec);
  if (!ec && shared) {
    if (auto r = sockopt::ReuseControl(sock->native_handle()); !r)
      log::Warnln("Failed to Reuse UDP Address: %s", r.error());
  }
  if (!ec) sock->bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec, "listen udp " + AddrPort::FromAsio(ep).String()));
  return sock;
}

}  // namespace

void ReCreateServer(const std::string& addr, resolver::ServicePtr service) {
  auto& g = global();
  std::lock_guard lk(g.mu);
  if (addr == g.address && service) {
    g.current.service->store(std::move(service));
    return;
  }
  shutdown(g.current);
  g.address.clear();
  if (addr.empty() || !service) return;

  std::string err;
  auto hp = SplitHostPort(addr, &err);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", err);
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  std::optional<IPAddr> ip = hp->host.empty() ? IPAddr::Parse("0.0.0.0") : IPAddr::Parse(hp->host);
  if (hp->host == "localhost") ip = IPAddr::Parse("127.0.0.1");
  unsigned long port = 0;
  try {
    port = std::stoul(hp->port);
  } catch (...) {
    port = 0;
  }
  if (!ip || port == 0 || port > 65535) {
    log::Errorln("Start DNS server error: %s", Errorf("invalid listen address %s", addr));
    return;
  }
  g.address = addr;
  g.current.service->store(std::move(service));
  const AddrPort ap{*ip, static_cast<uint16_t>(port)};
  if (!ip->IsLoopback()) {
    log::Warnln("[DNS Server] listening on %s: any host that can reach this address can use it as an open resolver",
                ap.String());
  }

  auto& rt = Runtime::Default();
  // One socket per I/O thread on the same port spreads the queries over the threads.
  const size_t n = std::max<size_t>(1, std::min<size_t>(rt.Size(), 4));
  for (size_t i = 0; i < n; i++) {
    auto s = openUDP(rt.Context(i), ap.Udp(), n > 1);
    if (!s) {
      if (i == 0) log::Errorln("Start DNS server(UDP) error: %s", s.error());
      break;
    }
    g.current.udp.push_back(*s);
  }
  if (!g.current.udp.empty()) {
    g.current.udpAddr = AddrPort::FromAsio(g.current.udp[0]->local_endpoint()).String();
    log::Infoln("DNS server(UDP) listening at: %s", g.current.udpAddr);
    for (auto& s : g.current.udp) asio::co_spawn(s->get_executor(), serveUDP(s, g.current.service), asio::detached);
  }

  auto l = net::TcpListener::Listen(rt.Next(), ap);
  if (!l) {
    log::Errorln("Start DNS server(TCP) error: %s", l.error());
  } else {
    g.current.tcp = *l;
    g.current.tcpAddr = (*l)->Addr().String();
    log::Infoln("DNS server(TCP) listening at: %s", g.current.tcpAddr);
    asio::co_spawn((*l)->Executor(), serveTCP(*l, g.current.service), asio::detached);
  }
}

std::string ServerAddress() {
  auto& g = global();
  std::lock_guard lk(g.mu);
  return g.current.udpAddr.empty() ? g.current.tcpAddr : g.current.udpAddr;
}

}  // namespace vantorel::dns
