// The ping facility: echo requests sent directly to their destination through an ICMP socket.
// An unprivileged ping socket is used where the system allows one, a raw socket otherwise.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/asio.h"
#include "common/runtime.h"
#include "listener/tun/stack.h"
#include "netstack/packet.h"

namespace vantorel::listener::tun {

namespace {

class pingDestination final : public PingDestination, public std::enable_shared_from_this<pingDestination> {
 public:
  pingDestination(IPAddr dst, int fd, bool raw)
      : dst_(std::move(dst)), raw_(raw), desc_(Runtime::Default().Next(), fd) {}
  ~pingDestination() override { Close(); }

  const IPAddr& Destination() const override { return dst_; }

  Result<void> Send(uint16_t seq, std::span<const uint8_t> data) override {
    std::vector<uint8_t> m(8 + data.size());
    m[0] = dst_.Is4() ? 8 : 128;
    m[4] = static_cast<uint8_t>(id_ >> 8);
    m[5] = static_cast<uint8_t>(id_);
    m[6] = static_cast<uint8_t>(seq >> 8);
    m[7] = static_cast<uint8_t>(seq);
    if (!data.empty()) std::memcpy(m.data() + 8, data.data(), data.size());
    // ICMPv6 checksums are the kernel's; the IPv4 one is ours on a raw socket.
    if (dst_.Is4()) {
      uint16_t c = netstack::ChecksumFinish(netstack::ChecksumAdd(0, m));
      m[2] = static_cast<uint8_t>(c >> 8);
      m[3] = static_cast<uint8_t>(c);
    }
    if (::send(desc_.native_handle(), m.data(), m.size(), MSG_DONTWAIT) < 0) {
      std::error_code ec(errno, std::system_category());
      return Fail(Error::FromCode(ec, "send ping: " + ec.message()));
    }
    return {};
  }

  void Start(ReplyFunc onReply) override {
    Spawn(desc_.get_executor(),
          [self = shared_from_this(), onReply = std::move(onReply)]() -> Task<> { co_await self->readLoop(onReply); });
  }

  void Close() override {
    // Only the first call goes on. The cancel is posted to the descriptor's executor, where the
    // loop waits. When the destructor is the caller, the weak pointer has already expired and the
    // task returns without touching the object.
    if (closed_.exchange(true)) return;
    asio::post(desc_.get_executor(), [self = weak_from_this(), this] {
      if (self.expired()) return;
      error_code ec;
      desc_.cancel(ec);
    });
  }

  void SetID(uint16_t id) { id_ = id; }

 private:
  Task<> readLoop(ReplyFunc onReply) {
    std::vector<uint8_t> b(65536);
    while (!closed_.load()) {
      auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple);
      if (ec || closed_.load()) break;
      // One wakeup can stand for several datagrams, so reading goes on until recv() has nothing
      // more or fails.
      while (true) {
        ssize_t n = ::recv(desc_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::span<const uint8_t> m(b.data(), static_cast<size_t>(n));
        if (raw_ && dst_.Is4()) {
          // A raw IPv4 socket delivers the IP header too.
          if (m.empty() || (m[0] >> 4) != 4) continue;
          // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the
          // smallest valid header.
          size_t ihl = size_t(m[0] & 0x0f) * 4;
          if (ihl < 20 || ihl > m.size()) continue;
          m = m.subspan(ihl);
        }
        if (m.size() < 8) continue;
        // Only echo replies pass, type 0 for IPv4 and 129 for IPv6; a raw socket also receives
        // other ICMP messages.
        if (m[0] != (dst_.Is4() ? 0 : 129)) continue;
        uint16_t id = static_cast<uint16_t>((m[4] << 8) | m[5]);
        // A raw socket sees every echo reply of the machine; a ping socket only its own.
        if (raw_ && id != id_) continue;
        onReply(static_cast<uint16_t>((m[6] << 8) | m[7]), m.subspan(8));
      }
    }
    error_code ec;
    desc_.close(ec);
  }

  IPAddr dst_;
  bool raw_;
  uint16_t id_ = 0;
  asio::posix::stream_descriptor desc_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<PingDestinationPtr> DialPing(const IPAddr& destination, const dialer::ControlFunc& control, Clock::duration) {
  bool v4 = destination.Is4();
  int family = v4 ? AF_INET : AF_INET6;
  int proto = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    raw = true;
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  }
  if (fd < 0) {
    std::error_code ec(errno, std::system_category());
    return Fail(Error::FromCode(ec, "socket: " + ec.message()));
  }
  if (control) {
    if (auto r = control(v4 ? "icmp4" : "icmp6", destination.String(), fd); !r) {
      ::close(fd);
      return Fail(r.error());
    }
  }
  AddrPort ap{destination, 0};
  auto ep = ap.Udp();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) < 0) {
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return Fail(Error::FromCode(ec, "connect: " + ec.message()));
  }
  static std::atomic<uint16_t> nextID{static_cast<uint16_t>(::getpid())};
  auto d = std::make_shared<pingDestination>(destination, fd, raw);
  d->SetID(nextID++);
  return PingDestinationPtr(d);
}

}  // namespace vantorel::listener::tun
