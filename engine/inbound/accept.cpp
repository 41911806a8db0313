#include "inbound/accept.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>
#include <utility>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/memory/memory.h"
#include "inbound/listen.h"

namespace vantorel::inbound {

void NoteResourceShortage(std::string_view op, const std::string& where, const error_code& ec) {
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  if (now - prev < 1000 || !last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
  log::Warnln("%s on %s failed: %s; serving open connections until descriptors are free", std::string(op), where,
              ec.message());
}

namespace {

// The connections the acceptors serve on each of the runtime's I/O contexts, a cache line each
// (every thread writes). An accepted connection is served where it was accepted unless another
// context serves fewer: a lone connection stays on the thread that accepted it, with no hand-over
// to another thread (a wake-up and a context switch, more than a short connection costs
// otherwise), while many still spread over all threads.
class servedCounts {
 public:
  // Counts one connection while it lives, on its context and among the accepted connections.
  class Token {
   public:
    explicit Token(std::atomic<int>* n) : n_(n), held_(true) {
      if (n_) n_->fetch_add(1, std::memory_order_relaxed);
      memory::AcceptedConnections().Enter();
    }
    Token(Token&& o) noexcept : n_(std::exchange(o.n_, nullptr)), held_(std::exchange(o.held_, false)) {}
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
      if (held_) memory::AcceptedConnections().Leave();
    }

   private:
    std::atomic<int>* n_;
    bool held_;
  };

  static servedCounts& Of(Runtime& rt) {
    static servedCounts* c = new servedCounts(rt);  // lives for the process, as the runtime does
    return *c;
  }
  // Where a connection accepted on `here` goes (see above); a context that is not the runtime's
  // takes the next one round robin.
  asio::io_context& For(const asio::execution_context& here) {
    int h = indexOf(here);
    if (h < 0) return rt_.NextContext();
    size_t best = static_cast<size_t>(h);
    int least = counts_[best].n.load(std::memory_order_relaxed);
    for (size_t i = 0; i < rt_.Size() && least > 0; ++i) {
      int n = counts_[i].n.load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        best = i;
      }
    }
    return rt_.Context(best);
  }
  Token Count(const asio::execution_context& ctx) {
    int i = indexOf(ctx);
    return Token(i < 0 ? nullptr : &counts_[static_cast<size_t>(i)].n);
  }

 private:
  explicit servedCounts(Runtime& rt) : rt_(rt), counts_(std::make_unique<slot[]>(rt.Size())) {}
  int indexOf(const asio::execution_context& ctx) const {
    for (size_t i = 0; i < rt_.Size(); ++i) {
      if (static_cast<const asio::execution_context*>(&rt_.Context(i)) == &ctx) return static_cast<int>(i);
    }
    return -1;
  }
  struct alignas(64) slot {
    std::atomic<int> n{0};
  };
  Runtime& rt_;
  std::unique_ptr<slot[]> counts_;
};

bool plainTcp(int fd) {
#ifdef __linux__
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
#else
  (void)fd;
  return false;
#endif
}

bool transparent(int fd, bool v6) {
#ifdef __linux__
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &on, &len) != 0) return true;
  return on != 0;
#else
  (void)fd;
  (void)v6;
  return true;
#endif
}
}  // namespace

TCPAcceptor::TCPAcceptor(asio::ip::tcp::acceptor a, Handler handler, Options opts)
    : acc_(std::move(a)), handler_(std::move(handler)), opts_(opts) {
  error_code ec;
  if (auto e = acc_.local_endpoint(ec); !ec) {
    addr_ = NetAddr::Tcp(AddrPort::FromAsio(e));
    // Bound to one address, the listener accepts only connections to it, unless it is
    // transparent (then each socket's local address is the connection's original destination).
    if (!e.address().is_unspecified() && !transparent(acc_.native_handle(), e.address().is_v6())) local_ = e;
  }
  // Set once here instead of on each accepted socket, which inherits them: plain TCP on Linux
  // does (a multipath socket keeps its own options, so its accepted sockets get them each).
  if (plainTcp(acc_.native_handle())) {
    acc_.set_option(asio::ip::tcp::no_delay(true), ec);
    noDelayInherited_ = !ec;
    if (opts_.listenKeepAlive) keepAliveInherited_ = vantorel::inbound::ApplyListenerKeepAlive(acc_.native_handle());
  }
}

std::shared_ptr<TCPAcceptor> TCPAcceptor::Start(asio::ip::tcp::acceptor a, Handler handler, Options opts) {
  auto self = std::make_shared<TCPAcceptor>(std::move(a), std::move(handler), opts);
  if (opts.servedWhereAccepted) {
    auto& rt = Runtime::Default();
    auto own = &self->acc_.get_executor().context();
    for (size_t i = 0; i < rt.Size(); ++i) {
      auto& ctx = rt.Context(i);
      if (&ctx == own) continue;
      // A descriptor of its own: each context's reactor registers the descriptors it waits on.
      int fd = ::dup(self->acc_.native_handle());
      if (fd < 0) break;  // fewer contexts accept; the socket still works
      error_code ec;
      auto acc = std::make_unique<asio::ip::tcp::acceptor>(ctx);
      acc->assign(self->acc_.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        break;
      }
      self->more_.push_back(std::move(acc));
    }
  }
  for (auto& acc : self->more_) {
    Spawn(acc->get_executor(), [self, acc = acc.get()]() { return self->acceptLoop(*acc, true); });
  }
  Spawn(self->acc_.get_executor(), [self]() { return self->acceptLoop(self->acc_, self->opts_.servedWhereAccepted); });
  return self;
}

void TCPAcceptor::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // Each acceptor belongs to its executor: close it there, and wait, so that the address is free
  // for a listener made right after (the manager closes before it re-creates). Every close is
  // handed out before any is waited for: the waits overlap, none waits behind another, and the
  // one this thread runs (a configuration applied by a task there) closes in place.
  auto self = shared_from_this();
  auto closeOn = [self](asio::ip::tcp::acceptor* acc) {
    return net::RunThere(acc->get_executor(), [self, acc] {
      error_code ec;
      acc->close(ec);
    });
  };
  std::vector<std::future<void>> closing;
  closing.push_back(closeOn(&acc_));
  for (auto& acc : more_) closing.push_back(closeOn(acc.get()));
  auto until = std::chrono::steady_clock::now() + net::kRunAndWaitLimit;
  for (auto& f : closing) (void)f.wait_until(until);
}

namespace {
// One pending connection off the listening socket: its descriptor, or -1 with errno set (EAGAIN
// when there is none). On Linux it comes non-blocking, as Asio's first operation on it would make it
// with an ioctl of its own (see net::NoteNonBlocking).
int acceptOne(int lfd, asio::ip::tcp::endpoint& peer) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
#ifdef __linux__
    int fd = ::accept4(lfd, peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    int fd = ::accept(lfd, peer.data(), &len);
#endif
    if (fd >= 0) {
      peer.resize(len);
      return fd;
    }
    // A connection reset while it waited in the queue is gone: take the next.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    return -1;
  }
}
}  // namespace

Task<> TCPAcceptor::acceptLoop(asio::ip::tcp::acceptor& acc, bool here) {
  auto self = shared_from_this();
  auto& own = static_cast<asio::io_context&>(acc.get_executor().context());
  error_code pec;
  const auto protocol = acc.local_endpoint(pec).protocol();
  acc.native_non_blocking(true, pec);  // the accepts below must not block the thread
  // Accepts in a row before the thread runs what they started: a flood does not hold the
  // connections already taken back until the queue is empty.
  constexpr int kBatch = 16;
  int inRow = 0;
  while (!Closed()) {
    // The queue is taken until it is empty before the socket is waited for: the reactor reports a
    // socket becoming readable once, not while it stays so.
    asio::ip::tcp::endpoint peer;
    int fd = acc.is_open() ? acceptOne(acc.native_handle(), peer) : -1;
    if (fd < 0) {
      error_code ec = acc.is_open() ? error_code(errno, asio::error::get_system_category())
                                    : error_code(asio::error::bad_descriptor);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        inRow = 0;
        std::tie(ec) = co_await acc.async_wait(asio::socket_base::wait_read, kUseTuple);
        if (!ec) continue;
      }
      if (Closed() || !acc.is_open()) co_return;
      // Out of descriptors or memory: say so (once a second at most, the condition may last) and
      // give the system a moment instead of spinning; connections already open keep being served.
      if (ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        NoteResourceShortage("accept", addr_.ap.String(), ec);
        co_await Sleep(std::chrono::milliseconds(50));
      }
      continue;
    }
    // Where it is served is chosen now that it is here, not when the wait began: a connection
    // that ended meanwhile no longer counts, so connections one after another stay on this
    // thread instead of each being handed to another.
    auto& served = servedCounts::Of(Runtime::Default());
    auto& ctx = here ? own : served.For(own);
    asio::ip::tcp::socket sock(ctx);
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
#ifdef __linux__
    net::NoteNonBlocking(sock);
#endif
    net::NoteUnshared(sock);
    if (opts_.listenKeepAlive) vantorel::inbound::ApplyAcceptedKeepAlive(sock.native_handle(), keepAliveInherited_);
    auto conn = net::ConnPtr(net::TcpConn::Accepted(
        std::move(sock), {.noDelay = noDelayInherited_, .local = local_, .remote = std::move(peer)}));
    auto ex = conn->Executor();
    Spawn(ex, [h = handler_, conn = std::move(conn), token = served.Count(ctx)]() mutable -> Task<> {
      auto counted = std::move(token);  // counted until the handler ends
      co_await h(std::move(conn));
    });
    if (++inRow == kBatch) {
      inRow = 0;
      co_await asio::post(own, asio::use_awaitable);
    }
  }
}

}  // namespace vantorel::inbound

namespace vantorel::inbound {

Result<asio::ip::tcp::acceptor> PlainListen(const std::string& address) {
  auto resolved = vantorel::inbound::PreResolve("tcp", address);
  if (!resolved) return Fail(resolved.error());
  std::string err;
  auto hp = SplitHostPort(*resolved, &err);
  if (!hp) return Fail(Errorf("listen tcp %s: %s", address, err));
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (!hp->port.empty() && (ec != std::errc() || p != hp->port.data() + hp->port.size() || port > 65535)) {
    return Fail(Errorf("listen tcp %s: invalid port", address));
  }
  auto host = inbound::detail::ListenHost(hp->host, 0);
  if (!host) return Fail(host.error());
  bool dual = hp->host.empty();
  auto open = [&](asio::ip::address a, bool dualStack) -> Result<asio::ip::tcp::acceptor> {
    asio::ip::tcp::acceptor acc(Runtime::Default().Next());
    asio::ip::tcp::endpoint ep(a, static_cast<uint16_t>(port));
    error_code e;
    acc.open(ep.protocol(), e);
    if (!e) acc.set_option(asio::socket_base::reuse_address(true), e);
    if (!e && a.is_v6()) acc.set_option(asio::ip::v6_only(!dualStack), e);
    if (!e) acc.bind(ep, e);
    if (!e) acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) return Fail(Errorf("listen tcp %s: %w", address, Error::FromCode(e)));
    return acc;
  };
  auto r = open(*host, dual);
  if (!r && dual) r = open(asio::ip::address_v4::any(), false);
  return r;
}

}  // namespace vantorel::inbound
