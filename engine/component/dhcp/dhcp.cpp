#include "component/dhcp/dhcp.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "component/dhcp/message.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"

namespace vantorel::dhcp {
namespace {

constexpr size_t kReadSize = 576;  // the smallest datagram every DHCP host must accept
const AddrPort kServer{IPAddr::V4({255, 255, 255, 255}), 67};

uint32_t newXid() {
  uint32_t x = 0;
  if (getrandom(&x, sizeof x, 0) != ssize_t(sizeof x)) x = uint32_t(Clock::now().time_since_epoch().count());
  return x;
}

// The error texts of the socket set-up.
Error privilegeError(const Error& cause) {
  return Errorf("DHCP discovery needs CAP_NET_BIND_SERVICE (port 68) and CAP_NET_RAW (interface binding): %w", cause);
}

Error broadcastError(int code) {
  return Errorf("DHCP socket broadcast: %w", Error::FromCode(std::error_code(code, std::system_category())));
}

bool lacksPrivilege(const Error& e) {
  auto c = e.Code();
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

// Reads offers until one with the transaction ID carries name servers; none when the socket
// fails (it is closed when the caller gives up) or the first matching offer has none.
Task<std::optional<std::vector<IPAddr>>> readOffer(net::PacketConnPtr conn, uint32_t xid) {
  std::array<std::byte, kReadSize> b;
  for (;;) {
    auto r = co_await conn->ReadFrom(b);
    if (!r) co_return std::nullopt;
    auto m = Decode(std::span(b.data(), r->first));
    if (!m || m->Op != 2 || m->Type() != uint8_t(MessageType::Offer) || m->Xid != xid) continue;
    auto servers = NameServers(*m);
    if (servers.empty()) co_return std::nullopt;
    co_return servers;
  }
}

}  // namespace

const Error& ErrDNSOptionNotFound() {
  static const Error& e = *new Error(Error::New("DNS option not found"));
  return e;
}

const Error& ErrNotResponding() {
  static const Error& e = *new Error(Error::New("DHCP not responding"));
  return e;
}

Task<Result<net::PacketConnPtr>> ListenDHCPClient(const Context& ctx, const std::string& ifaceName) {
  std::vector<dialer::Option> opts = {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)};
  auto conn = co_await dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", kServer, std::move(opts));
  if (!conn) {
    if (lacksPrivilege(conn.error())) co_return Fail(privilegeError(conn.error()));
    co_return Fail(conn.error());
  }
  int on = 1;
  int fd = (*conn)->NativeHandle();
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    auto err = broadcastError(fd < 0 ? EBADF : errno);
    (void)(*conn)->Close();
    co_return Fail(err);
  }
  // The dialer binds only sockets with a global unicast address to an interface; this one listens
  // on 0.0.0.0, and without the binding the broadcast would leave by the default route instead.
  auto ifc = iface::ResolveInterface(ifaceName);
  auto bound = ifc ? sockopt::BindToInterface(fd, false, (*ifc)->Index, (*ifc)->Name) : Result<void>(Fail(ifc.error()));
  if (!bound) {
    (void)(*conn)->Close();
    co_return Fail(bound.error());
  }
  co_return std::move(*conn);
}

Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(const Context& ctx, std::string ifaceName) {
  auto conn = co_await ListenDHCPClient(ctx, ifaceName);
  if (!conn) co_return Fail(conn.error());
  net::PacketConnPtr c = std::move(*conn);
  struct closer {
    net::PacketConnPtr c;
    ~closer() { (void)c->Close(); }
  } closeOnExit{c};

  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return Fail(ifc.error());
  uint32_t xid = newXid();
  auto msg = EncodeDiscover(xid, (*ifc)->HardwareAddr);
  if (!msg) co_return Fail(msg.error());

  auto ex = co_await asio::this_coro::executor;
  // Room for the one outcome, so the reader never waits for a caller that has left.
  using Chan = asio::experimental::concurrent_channel<void(error_code, std::optional<std::vector<IPAddr>>)>;
  auto offers = std::make_shared<Chan>(ex, 1);
  Spawn(ex, [c, xid, offers]() -> Task<> { offers->try_send(error_code{}, co_await readOffer(c, xid)); });

  auto sent = co_await c->WriteTo(std::as_bytes(std::span(*msg)), NetAddr::Udp(kServer));
  if (!sent) co_return Fail(sent.error());

  auto [ec, got] = co_await Await(ctx, [&](auto tok) { return offers->async_receive(tok); });
  if (ec) co_return Fail(ErrNotResponding());
  if (!got) co_return Fail(ErrDNSOptionNotFound());
  co_return std::move(*got);
}

}  // namespace vantorel::dhcp
