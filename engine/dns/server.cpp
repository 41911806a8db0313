// The local DNS server: UDP sockets (one per I/O thread, sharing the port) and a TCP listener on
// the `listen` address, each query answered by the current service.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/listener.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "dns/server.h"
#include "dns/util.h"
#include "inbound/listen.h"

namespace vantorel::dns {

namespace {

using ServiceSlot = std::atomic<resolver::ServicePtr>;
using UdpSocket = asio::ip::udp::socket;

// What the server takes from the network before the service sees it: queries and notifies.
// Another operation (an update, a status request) is answered "not implemented" rather than as a
// query: a dynamic update must not be told it succeeded.
class acceptingService final : public resolver::Service {
 public:
  explicit acceptingService(resolver::ServicePtr inner) : inner_(std::move(inner)) {}
  Task<Result<Msg>> ServeMsg(const Context& ctx, const Msg& m) override {
    if (!served(m)) co_return notImplemented();
    co_return co_await inner_->ServeMsg(ctx, m);
  }
  bool ServeLocal(const Msg& m, Msg& out) override {
    if (served(m)) return inner_->ServeLocal(m, out);
    out = notImplemented();
    return true;
  }

 private:
  static constexpr uint8_t kOpcodeNotify = 4;
  static bool served(const Msg& m) { return m.Hdr.Opcode == OpcodeQuery || m.Hdr.Opcode == kOpcodeNotify; }
  // Made a reply to the query (identifier, opcode, question) when it is packed.
  static Msg notImplemented() {
    Msg r;
    r.Hdr.Rcode = RcodeNotImplemented;
    return r;
  }
  const resolver::ServicePtr inner_;
};

resolver::ServicePtr accepting(resolver::ServicePtr s) { return std::make_shared<acceptingService>(std::move(s)); }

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

// Datagrams in and out in batches: recvmmsg and sendmmsg where the system has them (one system
// call for many datagrams), one recvmsg or sendmsg each elsewhere.
constexpr size_t kBatch = 32;
// Queries are small; a datagram longer than this is cut by the system and dropped here.
constexpr size_t kMaxQuery = 4096;

struct udpSlot {
  asio::ip::udp::endpoint from;
  std::array<uint8_t, kMaxQuery> in;
  Msg query;
  std::vector<uint8_t> out;  // the answer, when it was made at once
};

struct udpBatch {
  std::array<udpSlot, kBatch> slots;
  std::array<iovec, kBatch> iov{};
#ifdef __linux__
  std::array<mmsghdr, kBatch> hdr{};
#else
  struct {
    msghdr msg_hdr;
    unsigned msg_len;
  } hdr[kBatch]{};
#endif
  Msg reply;                           // reused: the fast path makes each answer here
  std::array<size_t, kBatch> ready{};  // slots with an answer to send, in order

  // Points header k at one datagram's bytes and its peer's address.
  void frame(size_t k, void* data, size_t len, asio::ip::udp::endpoint& peer, size_t peerLen) {
    iov[k] = {data, len};
    hdr[k].msg_hdr = msghdr{};
    hdr[k].msg_hdr.msg_name = peer.data();
    hdr[k].msg_hdr.msg_namelen = static_cast<socklen_t>(peerLen);
    hdr[k].msg_hdr.msg_iov = &iov[k];
    hdr[k].msg_hdr.msg_iovlen = 1;
    hdr[k].msg_len = 0;
  }

  // Takes the waiting datagrams (up to kBatch) without blocking: their number, 0 when there are
  // none, -1 on an error (errno).
  int recv(int fd) {
    for (size_t i = 0; i < kBatch; i++) {
      auto& s = slots[i];
      frame(i, s.in.data(), s.in.size(), s.from, s.from.capacity());
    }
#ifdef __linux__
    for (;;) {
      int n = ::recvmmsg(fd, hdr.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
#else
    int n = 0;
    while (n < static_cast<int>(kBatch)) {
      ssize_t r = ::recvmsg(fd, &hdr[n].msg_hdr, MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return n > 0 ? n : -1;
      }
      hdr[n].msg_len = static_cast<unsigned>(r);
      n++;
    }
    return n;
#endif
  }

  // The datagram of slot i, or an empty span when it was cut.
  std::span<const uint8_t> datagram(size_t i) {
    if (hdr[i].msg_hdr.msg_flags & MSG_TRUNC) return {};
    slots[i].from.resize(hdr[i].msg_hdr.msg_namelen);
    return {slots[i].in.data(), hdr[i].msg_len};
  }

  // Sends the answers of the first n ready slots without blocking: the number sent (the first
  // ones), or -1 when the socket cannot take more now. A datagram the system refuses is skipped.
  int send(int fd, size_t n) {
    for (size_t k = 0; k < n; k++) {
      auto& s = slots[ready[k]];
      frame(k, s.out.data(), s.out.size(), s.from, s.from.size());
    }
    size_t sent = 0;
    while (sent < n) {
#ifdef __linux__
      int r = ::sendmmsg(fd, hdr.data() + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
#else
      int r = ::sendmsg(fd, &hdr[sent].msg_hdr, MSG_DONTWAIT) < 0 ? -1 : 1;
#endif
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        return sent > 0 ? static_cast<int>(sent) : -1;
      }
      sent++;  // this peer's answer cannot go (unreachable, filtered): the others still do
    }
    return static_cast<int>(sent);
  }

  // Drops the first `sent` ready answers.
  void shift(size_t sent, size_t& n) {
    std::copy(ready.begin() + static_cast<ptrdiff_t>(sent), ready.begin() + static_cast<ptrdiff_t>(n), ready.begin());
    n -= sent;
  }
};

// One socket's loop. The datagrams waiting are taken in batches; the answers that need no
// exchange (hosts, fake-IP) are made at once, with no coroutine, lock or allocation of their own,
// and leave together; the others are answered each in a coroutine. The socket is read until it is
// empty before the next wait. The wait is a peek of no bytes rather than a bare readiness wait:
// it looks at the socket before it sleeps, so a datagram that came in between the last batch and
// the wait (whose readiness event found nobody waiting) is not left behind.
Task<> serveUDP(std::shared_ptr<UdpSocket> sock, std::shared_ptr<ServiceSlot> slot) {
  auto b = std::make_unique<udpBatch>();
  const auto fd = sock->native_handle();
  std::array<uint8_t, 1> peek{};
  for (;;) {
    auto [ec, none] = co_await sock->async_receive(asio::buffer(peek.data(), 0), UdpSocket::message_peek,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !sock->is_open()) co_return;
      continue;
    }
    for (unsigned round = 1;; round++) {
      if (!sock->is_open()) co_return;
      const int n = b->recv(fd);
      if (n <= 0) break;  // empty, or failing: the wait looks again
      auto service = slot->load();
      size_t ready = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        auto wire = b->datagram(i);
        auto& s = b->slots[i];
        if (wire.empty() || s.query.Unpack(wire) || s.query.Hdr.Response) continue;  // not a query
        if (!service) continue;
        if (service->ServeLocal(s.query, b->reply)) {
          if (resolver::PackDnsReply(s.query, &b->reply, s.out, udpSize(s.query))) b->ready[ready++] = i;
          continue;
        }
        asio::co_spawn(sock->get_executor(), answerUDP(sock, s.from, std::move(s.query), service), asio::detached);
      }
      while (ready > 0) {
        int sent = b->send(fd, ready);
        if (sent < 0) {
          // The socket is full: the next answer goes through the reactor's send, which waits for
          // room without missing it; the rest follow in a batch again.
          auto& s = b->slots[b->ready[0]];
          auto [wec, wn] =
              co_await sock->async_send_to(asio::buffer(s.out), s.from, asio::as_tuple(asio::use_awaitable));
          if (wec == asio::error::operation_aborted || !sock->is_open()) co_return;
          b->shift(1, ready);
          continue;
        }
        b->shift(static_cast<size_t>(sent), ready);
      }
      if (n < static_cast<int>(kBatch)) break;  // drained: the next datagram is a new event
      // A steady stream would keep this thread here: let its other work run now and then.
      if (round % 4 == 0) co_await asio::post(sock->get_executor(), asio::use_awaitable);
    }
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

// One UDP socket on addr through the inbound listen service: an empty host takes both families,
// "localhost" the IPv4 loopback address, and any other host must be an IP literal.
Result<std::shared_ptr<UdpSocket>> openUDP(asio::io_context& io, const std::string& addr, bool shared) {
  std::function<void(int)> reuse;
  if (shared) {
    reuse = [](int fd) {
      if (auto r = sockopt::ReuseControl(fd); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error());
    };
  }
  auto s = inbound::ListenUDPSocket("udp", addr, io.get_executor(), reuse);
  if (!s) return Fail(s.error());
  return std::make_shared<UdpSocket>(std::move(*s));
}

}  // namespace

void ReCreateServer(const std::string& addr, resolver::ServicePtr service) {
  auto& g = global();
  std::lock_guard lk(g.mu);
  if (addr == g.address && service) {
    g.current.service->store(accepting(std::move(service)));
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
  g.address = addr;
  g.current.service->store(accepting(std::move(service)));
  const auto ip = IPAddr::Parse(hp->host);
  if (hp->host != "localhost" && !(ip && ip->IsLoopback())) {
    log::Warnln("[DNS Server] listening on %s: any host that can reach this address can use it as an open resolver",
                addr);
  }

  auto& rt = Runtime::Default();
  // One socket per I/O thread on the same port spreads the queries over the threads.
  const size_t n = std::max<size_t>(1, std::min<size_t>(rt.Size(), 4));
  for (size_t i = 0; i < n; i++) {
    auto s = openUDP(rt.Context(i), addr, n > 1);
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

  auto acc = inbound::Listen("tcp", addr, rt.Next());
  if (!acc) {
    log::Errorln("Start DNS server(TCP) error: %s", acc.error());
  } else {
    auto l = std::make_shared<net::TcpListener>(std::move(*acc));
    g.current.tcp = l;
    g.current.tcpAddr = l->Addr().String();
    log::Infoln("DNS server(TCP) listening at: %s", g.current.tcpAddr);
    asio::co_spawn(l->Executor(), serveTCP(l, g.current.service), asio::detached);
  }
}

std::string ServerAddress() {
  auto& g = global();
  std::lock_guard lk(g.mu);
  return g.current.udpAddr.empty() ? g.current.tcpAddr : g.current.udpAddr;
}

}  // namespace vantorel::dns
