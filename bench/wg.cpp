// The programs bench/wg.sh runs, by --mode:
// - engine (the default): a mixed port whose every connection goes out through a "wireguard"
//   proxy entry (the outbound under test). Prints "READY <port>" once listening and runs until
//   killed. --server IP --port N --private-key B64 --public-key B64 --ip A
// - echo: a UDP echo server on --listen IP:PORT, until killed.
// - pps: UDP echo packets per second to --target IP:PORT for --seconds N with a window of
//   datagrams in flight, straight or (with --socks PORT) through a SOCKS5 UDP association.
//   Prints "pps <n>".
// - stack: two stack devices whose packets cross the veth between namespaces --ns-a and --ns-b
//   (addresses --a and --b) as UDP datagrams, one TCP stream of --bytes from one to the other;
//   then the same stream over the veth by the kernel's TCP. Prints "stack_bps <n>" and
//   "veth_bps <n>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/engine_port.h"
#include "bench/support/udp_pps.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "netstack/device.h"

namespace vantorel {
namespace {

using Clock = std::chrono::steady_clock;
using bench::sockAddr;

int runEngine(const bench::Args& args) {
  structure::ValueMap option{{"name", "wg"},
                             {"type", "wireguard"},
                             {"server", args.Get("server")},
                             {"port", std::stoi(args.Get("port", "51820"))},
                             {"ip", args.Get("ip", "10.99.0.2")},
                             {"private-key", args.Get("private-key")},
                             {"public-key", args.Get("public-key")},
                             {"udp", true}};
  return bench::serveThrough(option, "wg bench");
}

// Runs fn on a thread that joined the named namespace.
template <class F>
auto within(const std::string& ns, F fn) {
  decltype(fn()) out{};
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    out = fn();
  });
  t.join();
  return out;
}

// A UDP socket on local:port connected to remote:port.
int udpPair(const std::string& local, const std::string& remote, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = sockAddr(local + ":" + std::to_string(port));
  auto b = sockAddr(remote + ":" + std::to_string(port));
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries one device's packets over its socket and the socket's datagrams into the device, in
// batches as a tunnel would: the kernel's UDP segmentation and receive offloads (equal-sized
// packets travel as one buffer through the socket calls), one device call for many packets.
struct Wire {
  static constexpr size_t kBatch = 64;
  static constexpr size_t kMaxGso = 60000;  // bytes of one segmented send
  std::shared_ptr<netstack::Device> dev;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread in;

  void Start() {
    int one = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    Spawn(Runtime::Default().Next(), out(dev, fd));
    in = std::thread([this] {
      std::vector<uint8_t> store(kBatch * 65536);
      std::vector<iovec> iov(kBatch);
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> ctl(kBatch);
      std::vector<std::span<const uint8_t>> pkts;
      for (size_t i = 0; i < kBatch; ++i) {
        iov[i] = {store.data() + i * 65536, 65536};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        for (;;) {
          for (size_t i = 0; i < kBatch; ++i) {
            msgs[i].msg_hdr.msg_control = ctl[i].data();
            msgs[i].msg_hdr.msg_controllen = ctl[i].size();
          }
          int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          pkts.clear();
          for (int i = 0; i < n; ++i) {
            size_t len = msgs[i].msg_len, seg = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
              if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(c), sizeof g);
                if (g > 0) seg = static_cast<size_t>(g);
              }
            auto* base = store.data() + i * 65536;
            for (size_t off = 0; off < len; off += seg) pkts.emplace_back(base + off, std::min(seg, len - off));
          }
          dev->WriteBatch(pkts);
        }
      }
    });
  }
  static Task<> out(std::shared_ptr<netstack::Device> dev, int fd) {
    std::vector<uint8_t> store(kBatch * 65536);
    std::vector<std::span<uint8_t>> bufs(kBatch);
    for (size_t i = 0; i < kBatch; ++i) bufs[i] = {store.data() + i * 65536, 65536};
    std::vector<size_t> sizes(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> ctl(kBatch);
    for (;;) {
      auto n = co_await dev->ReadBatch(bufs, sizes);
      if (!n) break;
      // Runs of equal-sized packets (the last may be shorter) go out as one segmented send.
      size_t m = 0;
      for (size_t i = 0; i < *n;) {
        size_t seg = sizes[i], j = i, total = 0;
        while (j < *n && sizes[j] <= seg && (j == i || total + sizes[j] <= kMaxGso)) {
          iov[j] = {bufs[j].data(), sizes[j]};
          total += sizes[j];
          if (sizes[j++] < seg) break;
        }
        auto& h = msgs[m].msg_hdr;
        h = {};
        h.msg_iov = &iov[i];
        h.msg_iovlen = j - i;
        if (j - i > 1) {
          h.msg_control = ctl[m].data();
          h.msg_controllen = ctl[m].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          auto g = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &g, sizeof g);
        }
        ++m;
        i = j;
      }
      for (size_t done = 0; done < m;) {
        int sent = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(m - done), 0);
        if (sent <= 0) break;
        done += static_cast<size_t>(sent);
      }
    }
  }
  void Stop() {
    stop = true;
    dev->Close();
    if (in.joinable()) in.join();
  }
};

Task<Result<void>> sendStream(std::shared_ptr<netstack::Device> dev, AddrPort to, uint64_t bytes) {
  auto dial = dev->DialTCP(Context::Background(), to);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  std::vector<std::byte> chunk(256 * 1024);
  for (uint64_t sent = 0; sent < bytes;) {
    auto n = std::min<uint64_t>(chunk.size(), bytes - sent);
    auto w = co_await (*c)->Write(std::span(chunk).first(n));
    if (!w) co_return Fail(w.error());
    sent += n;
  }
  (void)(*c)->CloseWrite();
  co_return Result<void>{};
}

double stackBps(const bench::Args& args, uint64_t bytes) {
  std::string a = args.Get("a"), b = args.Get("b");
  int fa = within(args.Get("ns-a"), [&] { return udpPair(a, b, 51999); });
  int fb = within(args.Get("ns-b"), [&] { return udpPair(b, a, 51999); });
  if (fa < 0 || fb < 0) return 0;
  std::promise<Clock::time_point> done;
  auto devA = netstack::Device::New({.Local = {*netstack::Prefix::Parse("10.200.0.2/24")}});
  netstack::DeviceOptions bo{.Local = {*netstack::Prefix::Parse("10.200.0.3/24")}};
  bo.Accept = [&done, bytes](net::ConnPtr c, AddrPort, AddrPort) {
    Spawn(c->Executor(), [](net::ConnPtr c, std::promise<Clock::time_point>& done, uint64_t want) -> Task<> {
      std::vector<std::byte> buf(256 * 1024);
      uint64_t got = 0;
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n || *n == 0) break;
        got += *n;
      }
      (void)c->Close();
      done.set_value(got >= want ? Clock::now() : Clock::time_point{});
    }(c, done, bytes));
  };
  auto devB = netstack::Device::New(std::move(bo));
  if (!devA || !devB || !(*devA)->Start() || !(*devB)->Start()) return 0;
  Wire wa{.dev = *devA, .fd = fa}, wb{.dev = *devB, .fd = fb};
  wa.Start();
  wb.Start();
  auto start = Clock::now();
  auto sent = asio::co_spawn(Runtime::Default().Next(), sendStream(*devA, *AddrPort::Parse("10.200.0.3:5001"), bytes),
                             asio::use_future)
                  .get();
  auto f = done.get_future();
  Clock::time_point end{};
  if (sent && f.wait_for(std::chrono::seconds(120)) == std::future_status::ready) end = f.get();
  wa.Stop();
  wb.Stop();
  ::close(fa);
  ::close(fb);
  if (!sent) std::fprintf(stderr, "wg bench: stack stream: %s\n", sent.error().Message().c_str());
  if (end == Clock::time_point{}) return 0;
  return static_cast<double>(bytes) / std::chrono::duration<double>(end - start).count();
}

double vethBps(const bench::Args& args, uint64_t bytes) {
  std::string a = args.Get("a"), b = args.Get("b");
  auto srv = sockAddr(b + ":52001");
  int ls = within(args.Get("ns-b"), [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&srv), sizeof srv) != 0 || ::listen(fd, 1) != 0) return -1;
    return fd;
  });
  int cs = within(args.Get("ns-a"), [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (ls < 0 || cs < 0) return 0;
  auto start = Clock::now();
  std::thread reader([&] {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(256 * 1024);
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    ::close(s);
  });
  if (::connect(cs, reinterpret_cast<const sockaddr*>(&srv), sizeof srv) == 0) {
    std::vector<char> chunk(256 * 1024);
    for (uint64_t sent = 0; sent < bytes;) {
      auto n = ::write(cs, chunk.data(), std::min<uint64_t>(chunk.size(), bytes - sent));
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
  }
  ::shutdown(cs, SHUT_WR);
  reader.join();
  auto secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(cs);
  ::close(ls);
  return static_cast<double>(bytes) / secs;
}

int runStack(const bench::Args& args) {
  uint64_t bytes = std::stoull(args.Get("bytes", "268435456"));
  double stack = stackBps(args, bytes);
  double veth = vethBps(args, bytes);
  std::printf("stack_bps %.0f\nveth_bps %.0f\n", stack, veth);
  return 0;
}

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  vantorel::bench::Args args(argc, argv);
  auto mode = args.Get("mode", "engine");
  if (mode == "echo") return vantorel::bench::runEcho(args, "wg bench");
  if (mode == "pps") return vantorel::bench::runPps(args, "wg bench");
  if (mode == "stack") return vantorel::runStack(args);
  return vantorel::runEngine(args);
}
