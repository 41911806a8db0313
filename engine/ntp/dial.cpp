#include "ntp/dial.h"

#include "common/asio.h"

namespace vantorel::ntp {
namespace {

// A connected UDP socket as a stream-less connection: each Write sends one datagram, each Read
// takes one. Owned and closed by the single task that uses it.
class UdpConn : public net::Conn {
 public:
  explicit UdpConn(asio::ip::udp::socket sock) : sock_(std::move(sock)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto [ec, n] = co_await sock_.async_receive(asio::buffer(b.data(), b.size()), kUseTuple);
    if (ec) co_return Fail(ec);
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto [ec, n] = co_await sock_.async_send(asio::buffer(b.data(), b.size()), kUseTuple);
    if (ec) co_return Fail(ec);
    co_return n;
  }
  Result<void> Close() override {
    error_code ec;
    sock_.close(ec);
    return {};
  }
  NetAddr LocalAddr() const override {
    error_code ec;
    auto ep = sock_.local_endpoint(ec);
    return ec ? NetAddr{} : NetAddr::Udp(AddrPort::FromAsio(ep));
  }
  NetAddr RemoteAddr() const override {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    return ec ? NetAddr{} : NetAddr::Udp(AddrPort::FromAsio(ep));
  }
  asio::any_io_executor Executor() const override { return sock_.get_executor(); }

 private:
  mutable asio::ip::udp::socket sock_;  // endpoint queries are not const in Asio
};

}  // namespace

Task<Result<net::ConnPtr>> DialUDP(const Context& ctx, const std::string& network, const std::string& address) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return Fail(Errorf("dial %s: unknown network %s", address, network));
  }
  std::string why;
  auto hp = SplitHostPort(address, &why);
  if (!hp) co_return Fail(Error::New(why));
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto [rec, results] = co_await Await(ctx, [&](auto tok) { return resolver.async_resolve(hp->host, hp->port, tok); });
  if (rec) co_return Fail(Errorf("dial %s: %w", address, ContextError(ctx, rec)));
  Error last = Errorf("dial %s: no address", address);
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    if (network == "udp4" && !ep.address().is_v4()) continue;
    if (network == "udp6" && !ep.address().is_v6()) continue;
    asio::ip::udp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.connect(ep, ec);  // UDP connect only fixes the peer; it does not block
    if (ec) {
      last = Errorf("dial %s: %w", address, Error::FromCode(ec));
      continue;
    }
    co_return std::make_shared<UdpConn>(std::move(sock));
  }
  co_return Fail(last);
}

}  // namespace vantorel::ntp
