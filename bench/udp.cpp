// Packet rate of the tunnel's UDP path: clients send DNS-sized (60-byte) datagrams to a small
// inbound that hands each to HandleUDPPacket; the tunnel routes the flow (rule mode, no rules)
// to DIRECT, which sends it to a loopback UDP echo server; the echo comes back through the
// flow's reply task and the inbound's socket. The same clients then talk to the echo server
// straight for comparison. Also counts the heap allocations the tunnel makes per packet once
// its flows exist (the inbound's own packet and metadata records are not counted).
//
// Usage: bench_udp [--flows F] [--window W] [--seconds S] [--rounds R]
// Prints: udp.pps, udp.direct_pps, udp.ratio_vs_direct, udp.allocs_per_packet.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"

namespace {
std::atomic<long> gAllocs{0};
thread_local bool tlsUncounted = false;  // threads that stand for the client, the inbound or the server
}  // namespace

void* operator new(std::size_t n) {
  if (!tlsUncounted) gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t al) {
  if (!tlsUncounted) gAllocs.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (std::max<size_t>(n, 1) + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace vantorel;
using Seconds = std::chrono::duration<double>;

constexpr size_t kPayload = 60;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket(uint32_t ip = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  auto a = loopback(0);
  a.sin_addr.s_addr = htonl(ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Receives with a short time-out so that the loop can see the stop flag.
void setRecvTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{0, static_cast<suseconds_t>(d.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Echoes every datagram on its own thread.
class Echo {
 public:
  Echo() : fd_(udpSocket()), thread_([this] { run(); }) {}
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return portOf(fd_); }

 private:
  void run() {
    tlsUncounted = true;
    setRecvTimeout(fd_, std::chrono::milliseconds(50));
    std::array<char, 2048> b;
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd_, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A datagram received by the inbound; replies leave through the inbound's socket.
class inboundPacket final : public constant::UDPPacket {
 public:
  inboundPacket(int fd, const char* data, size_t n, sockaddr_in client) : fd_(fd), n_(n), client_(client) {
    std::memcpy(data_.data(), data, n);
  }
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_.data(), n_)); }
  void Drop() override {}
  NetAddr LocalAddr() const override {
    return NetAddr::Udp({IPAddr::V4(ntohl(client_.sin_addr.s_addr)), ntohs(client_.sin_port)});
  }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override {
    ssize_t n =
        ::sendto(fd_, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
    if (n < 0) co_return Fail(Error::FromCode(error_code(errno, boost::system::generic_category())));
    co_return size_t(n);
  }

 private:
  int fd_;
  std::array<char, 2048> data_;
  size_t n_;
  sockaddr_in client_;
};

// Receives on a loopback socket and hands every datagram, bound for the echo server, to the
// tunnel.
class Inbound {
 public:
  Inbound(tunnel::TunnelPtr t, uint16_t target) : t_(std::move(t)), target_(target), fd_(udpSocket()) {
    thread_ = std::thread([this] { run(); });
  }
  // The fd stays open: flows may still write replies to it until they end.
  ~Inbound() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return portOf(fd_); }

 private:
  void run() {
    tlsUncounted = true;
    setRecvTimeout(fd_, std::chrono::milliseconds(50));
    std::array<char, 2048> b;
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->Type = constant::Type::SOCKS5;
      m->SrcIP = IPAddr::V4(ntohl(from.sin_addr.s_addr));
      m->SrcPort = ntohs(from.sin_port);
      m->DstIP = IPAddr::V4(INADDR_LOOPBACK);
      m->DstPort = target_;
      constant::UDPPacketPtr p = std::make_shared<inboundPacket>(fd_, b.data(), size_t(n), from);
      tlsUncounted = false;  // the tunnel's share of this thread
      t_->HandleUDPPacket(std::move(p), std::move(m));
      tlsUncounted = true;
    }
  }

  tunnel::TunnelPtr t_;
  uint16_t target_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients: one socket per flow, kept across rounds so that the tunnel's flows stay warm. They
// use 127.10.10.10, whose address text with a port is longer than a string's inline storage,
// as client addresses on real networks are.
std::vector<int> clientSockets(int flows) {
  std::vector<int> fds;
  for (int f = 0; f < flows; ++f) {
    fds.push_back(udpSocket(0x7f0a0a0a));
    setRecvTimeout(fds.back(), std::chrono::milliseconds(20));
  }
  return fds;
}

// Echoed packets per second: each client socket, on a thread of its own, keeps `window`
// datagrams in flight; a lost one is replaced after a quiet 20 ms.
double packetRate(uint16_t port, const std::vector<int>& clients, int window, Seconds length, long* counted = nullptr) {
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int fd : clients) {
    threads.emplace_back([&, fd, port] {
      tlsUncounted = true;
      char b[2048];
      while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
      }  // echoes left over from an earlier round
      auto to = loopback(port);
      char msg[kPayload];
      std::memset(msg, 'q', sizeof msg);
      auto send = [&] { ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
      for (int i = 0; i < window; ++i) send();
      long got = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n > 0) ++got;
        send();  // one for each echo, or for a packet given up as lost
      }
      total.fetch_add(got);
    });
  }
  auto start = std::chrono::steady_clock::now();
  long allocsBefore = gAllocs.load();
  std::this_thread::sleep_for(length);
  stop = true;
  auto took = Seconds(std::chrono::steady_clock::now() - start).count();
  if (counted) *counted = gAllocs.load() - allocsBefore;
  for (auto& t : threads) t.join();
  return double(total.load()) / took;
}

}  // namespace

int main(int argc, char** argv) {
  tlsUncounted = true;
  int flows = 4, window = 16, rounds = 3;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--flows") flows = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--window") window = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--seconds") seconds = std::max(0.1, std::atof(argv[i + 1]));
    if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // Routing lines are formatted as in a running engine, then dropped.
  log::SetOutput([](std::string_view) {}, false);

  Echo echo;
  auto t = std::make_shared<tunnel::Tunnel>();
  t->UpdateProxies({{"DIRECT", vantorel::testing::AsProxy(vantorel::testing::NewDirect())}}, {});
  t->SetStatus(tunnel::TunnelStatus::Running);
  auto inbound = std::make_unique<Inbound>(t, echo.Port());

  auto directClients = clientSockets(flows);
  auto tunnelClients = clientSockets(flows);
  // Warm-up: the flows' dials, the pools and caches.
  packetRate(echo.Port(), directClients, window, Seconds(0.3));
  packetRate(inbound->Port(), tunnelClients, window, Seconds(0.5));

  double direct = 0, through = 0;
  long allocs = 0;
  double counted = 0;
  for (int r = 0; r < rounds; ++r) {
    direct = std::max(direct, packetRate(echo.Port(), directClients, window, Seconds(seconds)));
    long a = 0;
    double pps = packetRate(inbound->Port(), tunnelClients, window, Seconds(seconds), &a);
    through = std::max(through, pps);
    allocs += a;
    counted += pps * seconds;
  }
  std::printf("udp.pps %.0f\n", through);
  std::printf("udp.direct_pps %.0f\n", direct);
  std::printf("udp.ratio_vs_direct %.3f\n", through / direct);
  // Forwarded packets and their echoes both pass the tunnel; per client packet.
  std::printf("udp.allocs_per_packet %.2f\n", counted > 0 ? double(allocs) / counted : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // the flows hold the tunnel until their idle time-out; no need to wait
}
