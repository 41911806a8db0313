#include "component/dialer/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/net/wrappers.h"
#include "component/dialer/sys.h"

namespace vantorel::dialer {
namespace {

struct netKind {
  bool tcp = true;
  int family = 0;  // 0: either, 4 or 6
};

// Matching is exact and case-sensitive, so "TCP" or "ip" gives nullopt, which the callers turn
// into an error before opening a socket.
std::optional<netKind> parseNetwork(std::string_view network) {
  if (network == "tcp") return netKind{true, 0};
  if (network == "tcp4") return netKind{true, 4};
  if (network == "tcp6") return netKind{true, 6};
  if (network == "udp") return netKind{false, 0};
  if (network == "udp4") return netKind{false, 4};
  if (network == "udp6") return netKind{false, 6};
  return std::nullopt;
}

std::string familyNetwork(bool tcp, bool v6) { return std::string(tcp ? "tcp" : "udp") + (v6 ? "6" : "4"); }

Error sysError(error_code ec) { return Error::FromCode(std::error_code(ec)); }
Error errnoError() { return Error::FromCode(std::error_code(errno, std::system_category())); }

// At most one step runs, and with neither set the result is success. The descriptor stays owned by
// the caller's socket.
Result<void> runControls(const ControlFunc& control, const ControlContextFunc& controlCtx, const Context& ctx,
                         std::string_view network, std::string_view address, int fd) {
  if (controlCtx) return controlCtx(ctx, network, address, fd);
  if (control) return control(network, address, fd);
  return {};
}

// The socket's pending error after a non-blocking connect finished.
Result<void> socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(errnoError());
  if (err != 0) return Fail(std::error_code(err, std::system_category()));
  return {};
}

// Waits for a non-blocking connect in progress to end; its result is the socket's pending error.
// A handshake the kernel finished within the connect call (loopback, a local peer) is seen by one
// poll, without the reactor's registration for writability and a turn of the loop.
Task<Result<void>> connectEnded(const Context& ctx, asio::ip::tcp::socket& sock) {
  pollfd p{sock.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) {
    if (p.revents == POLLOUT) co_return Result<void>{};
    co_return socketError(sock.native_handle());
  }
  auto [wec] = co_await Await(ctx, [&](auto tok) { return sock.async_wait(asio::socket_base::wait_write, tok); });
  if (wec) co_return Fail(ContextError(ctx, wec));
  co_return socketError(sock.native_handle());
}

// Connects with Fast Open: the data goes with the SYN when a cookie is cached, else the SYN asks
// for one and the data follows the handshake. Returns the bytes the kernel took before the
// handshake completed.
Task<Result<size_t>> fastOpenConnect(const Context& ctx, asio::ip::tcp::socket& sock, const AddrPort& target,
                                     std::span<const std::byte> data) {
  int fd = sock.native_handle();
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) co_return Fail(sysError(ec));
  size_t sent = 0;
  auto ep = target.Tcp();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    // Deferred: nothing has been sent yet; this send carries the SYN.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
    } else if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Fail(errnoError());
    }
  } else if (errno != EINPROGRESS) {
    co_return Fail(errnoError());
  }
  if (auto r = co_await connectEnded(ctx, sock); !r) co_return Fail(r.error());
  co_return sent;
}

// A non-blocking connect and a wait for its end, whose result is the socket's pending error: Asio's
// connect operation would poll the socket once more before it reads that.
Task<Result<void>> plainConnect(const Context& ctx, asio::ip::tcp::socket& sock, const AddrPort& target) {
  int fd = sock.native_handle();
  error_code ec;
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) co_return Fail(sysError(ec));
  auto ep = target.Tcp();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return Result<void>{};
  // Interrupted, the connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) co_return Fail(errnoError());
  co_return co_await connectEnded(ctx, sock);
}

// A TCP socket of the family, non-blocking and closed on exec from the start (Asio's open makes
// it blocking, and an ioctl follows).
error_code openTcp(asio::ip::tcp::socket& sock, const asio::ip::tcp& proto) {
  error_code ec;
#ifdef __linux__
  int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return error_code(errno, asio::error::get_system_category());
  sock.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  net::NoteNonBlocking(sock);
  net::NoteUnshared(sock);
#else
  sock.open(proto, ec);
#endif
  return ec;
}

// A connected UDP socket used as a stream to its peer.
net::ConnPtr udpStream(asio::ip::udp::socket sock, const AddrPort& peer) {
  return net::NewBindPacketConn(net::UdpConn::New(std::move(sock)), NetAddr::Udp(peer));
}

}  // namespace

Task<Result<net::ConnPtr>> SocketDialer::DialContext(const Context& ctx, std::string network, std::string address) {
  return dial(ctx, std::move(network), std::move(address), std::nullopt, std::nullopt);
}

Task<Result<net::ConnPtr>> SocketDialer::DialAddr(const Context& ctx, std::string network, AddrPort target) const {
  return dial(ctx, std::move(network), {}, target, std::nullopt);
}

Task<Result<net::ConnPtr>> SocketDialer::DialFastOpen(const Context& ctx, std::string network, std::string address,
                                                      std::span<const std::byte> earlyData) const {
  return dial(ctx, std::move(network), std::move(address), std::nullopt, earlyData);
}

Task<Result<net::ConnPtr>> SocketDialer::dial(const Context& ctx, std::string network, std::string address,
                                              std::optional<AddrPort> parsed,
                                              std::optional<std::span<const std::byte>> earlyData) const {
  auto kind = parseNetwork(network);
  if (!parsed) parsed = AddrPort::Parse(address);
  // The address as the caller gave it, for the messages; made only when one is written.
  auto text = [&]() -> const std::string& {
    if (address.empty() && parsed) address = parsed->String();
    return address;
  };
  if (!kind) co_return Fail(Errorf("dial %s: unknown network %s", network, network));
  if (earlyData && !kind->tcp) co_return Fail(Errorf("dial %s %s: fast open needs tcp", network, text()));
  if (!parsed) co_return Fail(Errorf("dial %s %s: address is not an IP address and port", network, address));
  AddrPort target{parsed->addr.Unmap(), parsed->port};
  bool v6 = target.addr.Is6();
  if ((kind->family == 4 && v6) || (kind->family == 6 && !v6)) {
    co_return Fail(Errorf("dial %s %s: mismatched address family", network, text()));
  }
  // The control step's view of the socket, made only for a dial that has one.
  const bool controlled = Control || ControlContext;
  std::string ctlNet = controlled ? familyNetwork(kind->tcp, v6) : std::string();
  std::string ctlAddr = controlled ? target.String() : std::string();

  std::optional<Context> timed;
  CancelFunc cancel;
  if (Timeout > Clock::duration::zero()) {
    auto [c, f] = WithTimeout(ctx, Timeout);
    timed.emplace(std::move(c));
    cancel = std::move(f);
  }
  const Context& dctx = timed ? *timed : ctx;
  struct cancelOnExit {
    CancelFunc& f;
    ~cancelOnExit() {
      if (f) f();
    }
  } guard{cancel};

  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const Error& cause) { return Fail(Errorf("dial %s %s: %w", network, text(), cause)); };
  error_code ec;

  if (!kind->tcp) {
    asio::ip::udp::socket sock(ex);
    sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) co_return fail(sysError(ec));
    if (auto r = runControls(Control, ControlContext, dctx, ctlNet, ctlAddr, sock.native_handle()); !r) {
      co_return fail(r.error());
    }
    if (LocalAddr) {
      sock.bind(LocalAddr->Udp(), ec);
      if (ec) co_return fail(sysError(ec));
    }
    sock.connect(target.Udp(), ec);
    if (ec) co_return fail(sysError(ec));
    co_return udpStream(std::move(sock), target);
  }

  asio::ip::tcp::socket sock(ex);
  auto proto = v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  int mptcp = MultipathTCP ? sys::OpenMultipathTCP(v6 ? AF_INET6 : AF_INET) : -1;
  if (mptcp >= 0) {
    sock.assign(proto, mptcp, ec);
    if (ec) ::close(mptcp);
  } else {
    ec = openTcp(sock, proto);
  }
  if (ec) co_return fail(sysError(ec));
  int fd = sock.native_handle();
  keepalive::ApplyNetKeepAlive(fd, KeepAlive);
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  if (auto r = runControls(Control, ControlContext, dctx, ctlNet, ctlAddr, fd); !r) co_return fail(r.error());
  if (LocalAddr) {
    sock.bind(LocalAddr->Tcp(), ec);
    if (ec) co_return fail(sysError(ec));
  }

  size_t sent = 0;
  if (earlyData && !earlyData->empty() && sys::EnableFastOpenConnect(fd)) {
    auto r = co_await fastOpenConnect(dctx, sock, target, *earlyData);
    if (!r) co_return Fail(Errorf("dial %s %s: connect: %w", network, text(), r.error()));
    sent = *r;
  } else {
    auto r = co_await plainConnect(dctx, sock, target);
    if (!r) co_return Fail(Errorf("dial %s %s: connect: %w", network, text(), r.error()));
  }
  auto conn = net::TcpConn::Connected(std::move(sock), target.Tcp());
  if (earlyData && sent < earlyData->size()) {
    auto w = co_await conn->Write(earlyData->subspan(sent));
    if (!w) {
      (void)conn->Close();
      co_return fail(w.error());
    }
  }
  co_return net::ConnPtr(conn);
}

Task<Result<net::PacketConnPtr>> ListenConfig::ListenPacket(const Context& ctx, std::string network,
                                                            std::string address) const {
  (void)ctx;
  auto kind = parseNetwork(network);
  if (!kind || kind->tcp) co_return Fail(Errorf("listen %s: unknown network %s", network, network));
  std::string host, portText = "0";
  if (!address.empty()) {
    std::string err;
    auto hp = SplitHostPort(address, &err);
    if (!hp) co_return Fail(Errorf("listen %s %s: %s", network, address, err));
    host = hp->host;
    // A missing port becomes 0, which lets the system pick a free one at bind.
    portText = hp->port.empty() ? "0" : hp->port;
  }
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(portText, &used);
    // used catches trailing text, so "53x" fails though stoul reads 53, and 70000 fails the range
    // test; the throw joins stoul's own errors in one handler.
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    co_return Fail(Errorf("listen %s %s: invalid port %s", network, address, portText));
  }

  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const Error& cause) { return Fail(Errorf("listen %s %s: %w", network, address, cause)); };
  error_code ec;
  asio::ip::udp::socket sock(ex);
  asio::ip::udp::endpoint ep;
  std::string ctlAddr;
  if (host.empty()) {
    // Every address: a dual-stack socket for "udp" where the system has IPv6.
    ctlAddr = ":" + std::to_string(port);
    if (kind->family != 4) {
      sock.open(asio::ip::udp::v6(), ec);
      if (!ec && kind->family == 0) sock.set_option(asio::ip::v6_only(false), ec);
      if (!ec) ep = asio::ip::udp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
      if (ec && kind->family == 6) co_return fail(sysError(ec));
      // Closing makes the is_open test below fall through to IPv4, so "udp" still works where IPv6
      // can't be made dual-stack; "udp6" has already failed above.
      if (ec && sock.is_open()) sock.close();
    }
    if (!sock.is_open()) {
      sock.open(asio::ip::udp::v4(), ec);
      if (ec) co_return fail(sysError(ec));
      ep = asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    }
  } else {
    auto ip = IPAddr::Parse(host);
    if (!ip) co_return Fail(Errorf("listen %s %s: address is not an IP address", network, address));
    IPAddr a = ip->Unmap();
    if ((kind->family == 4 && !a.Is4()) || (kind->family == 6 && !a.Is6())) {
      co_return Fail(Errorf("listen %s %s: mismatched address family", network, address));
    }
    ep = AddrPort{a, static_cast<uint16_t>(port)}.Udp();
    ctlAddr = JoinHostPort(a.String(), std::to_string(port));
    sock.open(ep.protocol(), ec);
    if (ec) co_return fail(sysError(ec));
  }
  // Taken from the endpoint actually chosen, so "udp" with an empty host reports "udp6" for the
  // dual-stack socket and "udp4" after the fallback.
  std::string ctlNet = familyNetwork(false, ep.address().is_v6());
  if (Control) {
    if (auto r = Control(ctlNet, ctlAddr, sock.native_handle()); !r) co_return fail(r.error());
  }
  sock.bind(ep, ec);
  if (ec) co_return fail(sysError(ec));
  co_return net::PacketConnPtr(net::UdpConn::New(std::move(sock)));
}

}  // namespace vantorel::dialer
