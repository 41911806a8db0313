#include "inbound/accept.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <future>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sync.h"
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

TCPAcceptor::TCPAcceptor(asio::ip::tcp::acceptor a, Handler handler, Options opts)
    : acc_(std::move(a)), handler_(std::move(handler)), opts_(opts) {
  error_code ec;
  if (auto e = acc_.local_endpoint(ec); !ec) addr_ = NetAddr::Tcp(AddrPort::FromAsio(e));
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

Task<> TCPAcceptor::acceptLoop(asio::ip::tcp::acceptor& acc, bool here) {
  auto self = shared_from_this();
  while (!Closed()) {
    auto& ctx = here ? static_cast<asio::io_context&>(acc.get_executor().context()) : Runtime::Default().NextContext();
    auto [ec, sock] = co_await acc.async_accept(ctx, kUseTuple);
    if (ec) {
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
    if (opts_.listenKeepAlive) vantorel::inbound::ApplyListenKeepAlive(sock.native_handle());
    auto conn = net::ConnPtr(net::TcpConn::Accepted(std::move(sock)));
    auto ex = conn->Executor();
    Spawn(ex, [h = handler_, conn = std::move(conn)]() mutable { return h(std::move(conn)); });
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
