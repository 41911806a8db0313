#pragma once
// Doubles the WireGuard device tests drive: a UDP bind over a plain socket that records what it
// sends, and a tun device fed and read by the test.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "protocol/wireguard/device/bind.h"

namespace vantorel::wireguard::testing {

using Bytes = std::vector<uint8_t>;

// A bind over one unconnected UDP socket. `makeFd` opens the socket for a listen port (by default
// on 127.0.0.1); tests use it to open the socket inside a network namespace.
class UdpBind final : public Bind {
 public:
  using MakeFd = std::function<int(uint16_t port)>;
  explicit UdpBind(MakeFd makeFd = {}) : makeFd_(std::move(makeFd)), ex_(Runtime::Default().Next()) {
    if (!makeFd_) makeFd_ = [](uint16_t port) { return LoopbackFd(port); };
  }

  static int LoopbackFd(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  Task<Result<>> Open(uint16_t listenPort) override {
    std::lock_guard lock(mu_);
    if (sock_) co_return Result<>{};
    int fd = makeFd_(listenPort);
    if (fd < 0) co_return Fail(Error::New("udp socket failed"));
    sock_ = std::make_shared<asio::ip::udp::socket>(ex_);
    error_code ec;
    sock_->assign(asio::ip::udp::v4(), fd, ec);
    if (ec) co_return Fail(ec);
    port_ = sock_->local_endpoint(ec).port();
    co_return Result<>{};
  }
  Task<Result<size_t>> Receive(std::span<uint8_t> buf, AddrPort& from) override {
    auto s = Sock();
    if (!s) co_return Fail(Error::New("bind closed"));
    asio::ip::udp::endpoint ep;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf.data(), buf.size()), ep, kUseTuple);
    if (ec) co_return Fail(ec);
    from = AddrPort::FromAsio(ep);
    from.addr = from.addr.Unmap();
    co_return n;
  }
  Task<Result<>> Send(std::span<const uint8_t> packet, AddrPort to) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({packet.begin(), packet.end()});
      if (drop_ && drop_(packet)) co_return Result<>{};
    }
    auto s = Sock();
    if (!s) co_return Fail(Error::New("bind closed"));
    auto [ec, n] = co_await s->async_send_to(asio::buffer(packet.data(), packet.size()), to.Udp(), kUseTuple);
    if (ec) co_return Fail(ec);
    co_return Result<>{};
  }
  void Close() override {
    std::shared_ptr<asio::ip::udp::socket> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(sock_);
    }
    if (s)
      asio::post(ex_, [s] {
        error_code ec;
        s->close(ec);
      });
  }

  uint16_t Port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Datagrams for which `drop` answers true are recorded but not sent.
  void DropWhen(std::function<bool(std::span<const uint8_t>)> drop) {
    std::lock_guard lock(mu_);
    drop_ = std::move(drop);
  }

 private:
  std::shared_ptr<asio::ip::udp::socket> Sock() {
    std::lock_guard lock(mu_);
    return sock_;
  }
  MakeFd makeFd_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::shared_ptr<asio::ip::udp::socket> sock_;
  uint16_t port_ = 0;
  std::vector<Bytes> sent_;
  std::function<bool(std::span<const uint8_t>)> drop_;
};

// A tun device whose outbound packets the test injects and whose inbound packets it waits for.
class QueueTun final : public TunDevice {
 public:
  explicit QueueTun(int mtu = 1420) : mtu_(mtu) {}

  void Inject(Bytes packet) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(packet));
  }
  // The next packet the device wrote, or none after `wait`.
  std::optional<Bytes> WaitInbound(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !in_.empty(); })) return std::nullopt;
    Bytes p = std::move(in_.front());
    in_.pop_front();
    return p;
  }

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(Error::New("tun closed"));
        if (!out_.empty()) {
          Bytes p = std::move(out_.front());
          out_.pop_front();
          size_t n = std::min(p.size(), buf.size());
          std::copy_n(p.begin(), n, buf.begin());
          co_return n;
        }
      }
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(kUseTuple);
    }
  }
  Result<> Write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    in_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }
  int MTU() const override { return mtu_; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> out_, in_;
  bool closed_ = false;
};

inline uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet with a valid header checksum around `payload` (protocol 1 = ICMP, 17 = UDP).
inline Bytes Ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t proto, const Bytes& payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint16_t c = Checksum({p.data(), 20});
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// An ICMP echo request with identifier `id` and sequence `seq` carrying `data`.
inline Bytes EchoRequest(uint16_t id, uint16_t seq, const Bytes& data) {
  Bytes m(8 + data.size());
  m[0] = 8;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  uint16_t c = Checksum(m);
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

}  // namespace vantorel::wireguard::testing
