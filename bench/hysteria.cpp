// The hysteria outbound and its packet layers, in this process on loopback (bench/hysteria.sh
// starts the peers it is compared with and works the ratios out). Parts, each printing
// `name value` lines:
//   --part dl:   a download through the engine's mixed port over Hysteria (Brutal at --up/--down
//                Mbit/s) from a local source via the test-side Hysteria server. --bytes N: the
//                time to move N bytes (hysteria.dl_seconds); --seconds S instead: the goodput of a
//                download cut after S seconds (hysteria.dl_mbps). With --relay PATH the QUIC path
//                goes through the UDP impairment relay (--delay MS each way, --rate bytes per
//                second, --queue bytes, --loss probability).
//   --part wrap: a bulk QUIC stream transfer of --bytes N between our client and server over
//                sockets wrapped by --wrap plain|xplus|salamander|gecko; prints
//                hysteria.wrap_<name>_seconds.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "support/args.h"
#include "support/loopback.h"
#include "tests/support/hysteria_server.h"
#include "tests/support/mixed_engine.h"

using namespace vantorel;
using namespace vantorel::bench;
using namespace std::chrono_literals;

namespace {

// Serves every connection `bytes` bytes (0: without end), then closes it.
void runSource(int lfd, size_t bytes) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c, bytes] {
      std::vector<char> buf(1 << 20, 'h');
      for (size_t left = bytes ? bytes : ~size_t{0}; left > 0;) {
        size_t n = std::min(left, buf.size());
        if (!writeAll(c, buf.data(), n)) break;
        left -= n;
      }
      ::close(c);
    }).detach();
  }
}

// The impairment relay in front of the server's port: its process and listening port.
struct Relay {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Relay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<Relay> startRelay(const Args& a, uint16_t target) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  auto r = std::make_unique<Relay>();
  std::vector<std::string> args = {a.Get("relay"), "--listen", "127.0.0.1:0", "--target",
                                   "127.0.0.1:" + std::to_string(target)};
  for (auto [flag, key] : {std::pair{"--delay-up", "delay"},
                           {"--delay-down", "delay"},
                           {"--rate-up", "rate"},
                           {"--rate-down", "rate"},
                           {"--queue", "queue"},
                           {"--loss-up", "loss"},
                           {"--loss-down", "loss"}}) {
    if (!a.Get(key).empty()) {
      args.push_back(flag);
      args.push_back(a.Get(key));
    }
  }
  r->pid = ::fork();
  if (r->pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  FILE* f = ::fdopen(fds[0], "r");
  char line[128] = {};
  if (!f || !std::fgets(line, sizeof line, f)) die("the relay did not start");
  std::string l = line;
  r->port = uint16_t(std::stoi(l.substr(l.rfind(':') + 1)));
  return r;
}

// Reads from a SOCKS5 CONNECT to 127.0.0.1:port until `bytes` arrived or `seconds` passed; returns
// (bytes, seconds).
std::pair<size_t, double> download(uint16_t proxyPort, uint16_t port, size_t bytes, double seconds) {
  int fd = dialPort(proxyPort);
  if (!socks5Greet(fd) || !socks5Request(fd, port)) die("socks connect");
  auto start = std::chrono::steady_clock::now();
  auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds > 0 ? seconds : 1e9));
  std::vector<char> b(1 << 20);
  size_t got = 0;
  while ((bytes == 0 || got < bytes) && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return {got, Seconds(std::chrono::steady_clock::now() - start).count()};
}

int partDownload(const Args& a) {
  const size_t bytes = size_t(std::stoull(a.Get("bytes", "0")));
  const double seconds = std::stod(a.Get("seconds", "0"));
  testing::HysteriaServerOptions o;
  testing::HysteriaServer server(o);
  if (!server.Ok()) die("the server");
  if (auto r = ca::AddCertificate(server.CaPem()); !r) die("the certificate");
  std::unique_ptr<Relay> relay;
  uint16_t port = server.Port();
  if (!a.Get("relay").empty()) {
    relay = startRelay(a, port);
    port = relay->port;
  }
  testing::MixedEngine engine;
  if (!engine.Ok()) die("the mixed port");
  structure::ValueMap option{{"name", "hy"},
                             {"type", "hysteria"},
                             {"server", "127.0.0.1"},
                             {"port", int(port)},
                             {"sni", "hysteria.test"},
                             {"auth-str", "hysteria auth"},
                             {"up", a.Get("up", "90") + " Mbps"},
                             {"down", a.Get("down", "90") + " Mbps"}};
  auto p = adapter::ParseProxy(option);
  if (!p) die("the entry");
  engine.RouteAllTo(*p);

  int warm = listenOn(0);
  std::thread(runSource, warm, size_t(1) << 16).detach();
  (void)download(engine.Port(), portOf(warm), size_t(1) << 16, 30);  // the QUIC connection
  int lfd = listenOn(0);
  std::thread(runSource, lfd, bytes).detach();
  auto [got, secs] = download(engine.Port(), portOf(lfd), bytes, seconds);
  if (bytes) {
    if (got != bytes) std::fprintf(stderr, "hysteria bench: downloaded %zu of %zu bytes\n", got, bytes);
    std::printf("hysteria.dl_seconds %.3f\n", secs);
  } else {
    std::printf("hysteria.dl_mbps %.3f\n", double(got) * 8 / secs / 1e6);
  }
  std::fflush(stdout);
  (void)(*p)->Close();
  return 0;
}

net::PacketConnPtr wrap(const std::string& how, net::PacketConnPtr pc) {
  static const std::string key = "bench obfuscation key";
  auto pw = std::as_bytes(std::span(key.data(), key.size()));
  if (how == "xplus") {
    return std::make_shared<hysteria::conns::ObfsUDPConn>(pc, std::make_shared<hysteria::obfs::XPlusObfuscator>(key));
  }
  if (how == "salamander") return hysteria2::NewSalamanderConn(pc, pw);
  if (how == "gecko") {
    auto sizes = hysteria2::GeckoPacketSizes(0, 0);
    if (!sizes) die("gecko sizes");
    return hysteria2::NewGeckoConn(pc, pw, sizes->first, sizes->second);
  }
  return pc;
}

int partWrap(const Args& a) {
  const size_t bytes = size_t(std::stoull(a.Get("bytes", "268435456")));
  const std::string how = a.Get("wrap", "plain");
  quic::iotest::IoThread server, client;
  auto qc = std::make_shared<quic::Config>();
  qc->InitialStreamReceiveWindow = qc->MaxStreamReceiveWindow = 15728640;
  qc->InitialConnectionReceiveWindow = qc->MaxConnectionReceiveWindow = 67108864;
  auto spc = wrap(how, quic::iotest::LoopbackUdp(server.io.get_executor()));
  auto l = quic::Listen(spc, quic::iotest::ServerTLS(), qc);
  if (!l) die("listen");
  auto listener = *l;
  const NetAddr addr = spc->LocalAddr();
  asio::co_spawn(
      server.io,
      [listener, bytes]() -> Task<> {
        const Context bg = Context::Background();
        auto c = co_await listener->Accept(bg);
        if (!c) co_return;
        auto conn = *c;
        auto s = co_await conn->AcceptStream(bg);
        if (!s) co_return;
        std::vector<std::byte> chunk(1 << 16, std::byte{'w'});
        for (size_t left = bytes; left > 0;) {
          size_t n = std::min(left, chunk.size());
          auto w = co_await (*s)->Write(std::span(chunk).first(n));
          if (!w) co_return;
          left -= n;
        }
        (void)(*s)->Close();
        co_await conn->Ctx().Wait();
      },
      asio::detached);
  double secs = client.Run([how, addr, qc, bytes]() -> Task<double> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = wrap(how, quic::iotest::LoopbackUdp(ex));
    const Context bg = Context::Background();
    auto c = co_await quic::Dial(bg, pc, true, addr, quic::iotest::ClientTLS(), qc, false);
    if (!c) co_return -1.0;
    auto conn = *c;
    auto start = std::chrono::steady_clock::now();
    auto s = co_await conn->OpenStreamSync(bg);
    if (!s) co_return -1.0;
    const std::string hello = "go";
    (void)co_await (*s)->Write(std::as_bytes(std::span(hello.data(), hello.size())));
    std::vector<std::byte> b(1 << 16);
    size_t got = 0;
    for (;;) {
      auto r = co_await (*s)->Read(b);
      if (!r) break;
      got += *r;
    }
    double secs = Seconds(std::chrono::steady_clock::now() - start).count();
    (void)conn->CloseWithError(0, "");
    co_return got == bytes ? secs : -1.0;
  });
  (void)listener->Close();
  if (secs < 0) die("the transfer did not complete");
  std::printf("hysteria.wrap_%s_seconds %.3f\n", how.c_str(), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a(argc, argv);
  const std::string part = a.Get("part");
  if (part == "dl") return partDownload(a);
  if (part == "wrap") return partWrap(a);
  std::fprintf(stderr, "hysteria bench: --part dl|wrap\n");
  return 1;
}
