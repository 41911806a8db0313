// The tuic outbound through the engine's mixed port to the engine's TUIC server frame, all in this
// process on loopback (bench/tuic.sh starts the peers it is compared with and works the ratios out).
// Parts, each printing `name value` lines:
//   --part dl:    --bytes N downloaded through the mixed port (TUIC v5, controller --cc) from a
//                 local source; prints tuic.dl_seconds.
//   --part udp:   UDP echo packets per second through a SOCKS5 proxy (--proxy PORT, or the mixed
//                 port with TUIC v5 in native mode when absent) to a local echo; prints *.udp_pps.
//   --part idle:  resident memory per idle UDP association (--count N, 200) through the mixed port
//                 or --proxy; prints *.idle_udp_rss_kib.
//   --part conn:  new proxied TCP connections per second (one small answer each) through a SOCKS5
//                 proxy (--proxy PORT, or the mixed port with TUIC v5: streams of one QUIC
//                 connection); prints *.conn_per_second.

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/test_certs.h"
#include "protocol/tuic/service.h"
#include "protocol/tuic/test_support.h"
#include "support/args.h"
#include "support/loopback.h"
#include "support/threads.h"
#include "tests/support/mixed_engine.h"

using namespace vantorel;
using namespace vantorel::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUUID = "9b1f0c2e-5d7a-4c3b-8e6f-1a2b3c4d5e6f";
constexpr const char* kPassword = "bench password";

// Serves every connection `bytes` bytes (0: a 2-byte answer), then closes it.
void runSource(int lfd, size_t bytes) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c, bytes] {
      if (bytes == 0) {
        (void)writeAll(c, "ok", 2);
      } else {
        std::vector<char> buf(1 << 20, 'd');
        for (size_t left = bytes; left > 0;) {
          size_t n = std::min(left, buf.size());
          if (!writeAll(c, buf.data(), n)) break;
          left -= n;
        }
      }
      ::close(c);
    }).detach();
  }
}

// The TUIC server frame on its own thread with a version 5 user: TCP goes to 127.0.0.1 at the
// named port; UDP goes to the named port through one socket per client address (a small NAT).
class OurServer {
 public:
  explicit OurServer(const std::string& cc) {
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {cert_.cert};
    kp->Leaf = cert_.cert;
    kp->PrivateKey = cert_.key;
    auto tc = std::make_shared<tls::ServerConfig>();
    tc->Certificate = kp;
    tc->NextProtos = {"h3"};
    tuic::ServerOption o;
    o.TlsConfig = tc;
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    o.QuicConfig = qc;
    o.CongestionController = cc;
    utils::UUID u;
    utils::ParseUUID(kUUID, u);
    std::array<uint8_t, 16> id{};
    std::copy(u.begin(), u.end(), id.begin());
    o.Users[id] = kPassword;
    o.HandleTcpFn = [](net::ConnPtr c, socks5::Addr dst, tuic::Additions) -> Task<Result<void>> {
      Spawn(c->Executor(), [c, port = dst.Port()]() { return tuic::testing::RelayToLoopback(c, port); });
      co_return Result<void>{};
    };
    auto nat = nat_;
    o.HandleUdpFn = [nat](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p,
                          tuic::Additions) -> Task<Result<void>> {
      co_return co_await nat->Forward(dst, std::move(p));
    };
    asio::ip::udp::socket s(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto srv = tuic::NewServer(std::move(o), net::UdpConn::New(std::move(s)));
    if (!srv) {
      std::fprintf(stderr, "tuic bench: the server: %s\n", srv.error().Message().c_str());
      std::exit(1);
    }
    srv_ = *srv;
    asio::co_spawn(
        io_, [s = srv_]() -> Task<> { (void)co_await s->Serve(); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurServer() {
    (void)srv_->Close();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return srv_->Addr().ap.port; }
  const std::string& CaPem() const { return ca_.certPEM; }

 private:
  struct Nat {
    struct Entry {
      std::shared_ptr<asio::ip::udp::socket> sock;
      std::shared_ptr<constant::UDPPacket> latest;  // answers go back through it
    };
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Entry>> entries;

    Task<Result<void>> Forward(socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p) {
      auto ex = co_await asio::this_coro::executor;
      std::string key = p->LocalAddr().String();
      std::shared_ptr<Entry> e;
      std::shared_ptr<constant::UDPPacket> old;
      bool fresh = false;
      {
        std::lock_guard g(mu);
        auto& slot = entries[key];
        if (!slot) {
          slot = std::make_shared<Entry>();
          slot->sock =
              std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
          fresh = true;
        }
        e = slot;
        old = std::exchange(e->latest, p);
      }
      if (old) old->Drop();
      asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), dst.Port());
      if (fresh) Spawn(ex, [this, e, dst]() { return answers(e, dst.ToNetAddr()); });
      auto [ec, n] = co_await e->sock->async_send_to(asio::buffer(p->Data().data(), p->Data().size()), to, kUseTuple);
      if (ec) co_return Fail(Error::FromCode(ec));
      co_return Result<void>{};
    }
    Task<> answers(std::shared_ptr<Entry> e, NetAddr from) {
      std::vector<std::byte> b(65536);
      for (;;) {
        auto [ec, n] = co_await e->sock->async_receive(asio::buffer(b), kUseTuple);
        if (ec) co_return;
        std::shared_ptr<constant::UDPPacket> p;
        {
          std::lock_guard g(mu);
          p = e->latest;
        }
        if (p) (void)co_await p->WriteBack(std::span(b).first(n), from);
      }
    }
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  ca::testing::TestCert ca_ = ca::testing::MakeCert("TUIC Bench CA", "", nullptr, true);
  ca::testing::TestCert cert_ = ca::testing::MakeCert("tuic.bench", "DNS:tuic.bench,IP:127.0.0.1", &ca_, false);
  std::shared_ptr<Nat> nat_ = std::make_shared<Nat>();
  tuic::ServerPtr srv_;
  std::thread thread_;
};

// A UDP echo on 127.0.0.1 on a thread of its own; its port.
uint16_t udpEcho() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("udp bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd] {
    std::vector<char> b(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      (void)::sendto(fd, b.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }).detach();
  return ntohs(a.sin_port);
}

// A SOCKS5 CONNECT through proxyPort to 127.0.0.1:port; -1 on failure.
int socksConnect(uint16_t proxyPort, uint16_t port) {
  int fd = dialPort(proxyPort);
  if (!socks5Greet(fd) || !socks5Request(fd, port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double download(uint16_t proxyPort, uint16_t sourcePort, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = socksConnect(proxyPort, sourcePort);
  if (fd < 0) die("socks connect");
  std::vector<char> b(1 << 20);
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, b.data(), b.size())) > 0;) got += size_t(n);
  ::close(fd);
  double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  if (got != bytes) std::fprintf(stderr, "tuic bench: downloaded %zu of %zu bytes\n", got, bytes);
  return secs;
}

// Echo round trips through a SOCKS5 UDP association: `window` packets of 64 bytes in flight, one
// more sent for each that comes back (a lost one is replaced after 200 ms).
// A SOCKS5 UDP association through proxyPort whose first echo from echoPort came back: its TCP
// control connection and its UDP socket, connected to the relay.
struct Association {
  int tcp = -1, udp = -1;
  std::vector<char> dg;  // one 64-byte echo request
  void Send() const { (void)::send(udp, dg.data(), dg.size(), 0); }
  void Close() const {
    ::close(udp);
    ::close(tcp);
  }
};

Association associate(uint16_t proxyPort, uint16_t echoPort) {
  Association a;
  a.tcp = dialPort(proxyPort);
  const char assoc[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  char reply[10];
  if (!socks5Greet(a.tcp) || !writeAll(a.tcp, assoc, 10) || !readN(a.tcp, reply, 10) || reply[1] != 0)
    die("udp associate");
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, reply + 4, 4);
  std::memcpy(&relay.sin_port, reply + 8, 2);
  if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::connect(a.udp, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) die("udp connect");
  a.dg = {0, 0, 0, 1, 127, 0, 0, 1, char(echoPort >> 8), char(echoPort & 0xff)};
  a.dg.resize(10 + 64, 'p');
  // The association, its flow and (the first time) the QUIC connection are made by the first packets.
  std::vector<char> b(65536);
  for (int tries = 0;; ++tries) {
    if (tries == 20) die("no echo came back");
    a.Send();
    pollfd pf{a.udp, POLLIN, 0};
    if (::poll(&pf, 1, 500) > 0 && ::recv(a.udp, b.data(), b.size(), 0) > 0) break;
  }
  return a;
}

// Resident memory per idle UDP association (each with its flow, after one echo), over `count`
// of them; the process holds both ends (the mixed port and outbound, and the server frame).
double idleUdpKiB(uint16_t proxyPort, uint16_t echoPort, int count) {
  associate(proxyPort, echoPort).Close();  // the QUIC connection and the warm path
  std::this_thread::sleep_for(1s);
  long before = rssKiB();
  std::vector<Association> held;
  for (int i = 0; i < count; ++i) held.push_back(associate(proxyPort, echoPort));
  std::this_thread::sleep_for(1s);
  long after = rssKiB();
  for (auto& a : held) a.Close();
  return double(after - before) / count;
}

double udpPps(uint16_t proxyPort, uint16_t echoPort, double seconds, int window) {
  auto a = associate(proxyPort, echoPort);
  const int udp = a.udp;
  auto send = [&] { a.Send(); };
  std::vector<char> b(65536);
  for (int i = 0; i < window; ++i) send();
  long got = 0;
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
  while (std::chrono::steady_clock::now() < end) {
    pollfd pf{udp, POLLIN, 0};
    if (::poll(&pf, 1, 200) <= 0) {
      for (int i = 0; i < window; ++i) send();
      continue;
    }
    while (::recv(udp, b.data(), b.size(), MSG_DONTWAIT) > 0) {
      ++got;
      send();
    }
  }
  double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  a.Close();
  return double(got) / secs;
}

// Connections per second: `conns` clients, each connecting, reading the 2-byte answer to its end
// and closing, again and again.
double connRate(uint16_t proxyPort, uint16_t answerPort, double seconds, int conns) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      char b[16];
      while (!stop.load()) {
        int fd = socksConnect(proxyPort, answerPort);
        if (fd < 0) {
          failed++;
          continue;
        }
        size_t got = 0;
        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) got += size_t(n);
        ::close(fd);
        (got == 2 ? done : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(Seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  double secs = Seconds(std::chrono::steady_clock::now() - start).count();
  if (failed.load() > 0) std::fprintf(stderr, "tuic bench: %ld connections failed\n", failed.load());
  return double(done.load()) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argc, argv);
  auto arg = [&args](const std::string& k, const std::string& def = "") { return args.Get(k, def); };
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  const std::string part = arg("part");
  const double seconds = std::stod(arg("seconds", "5"));
  const std::string proxy = arg("proxy");
  const size_t bytes = std::strtoull(arg("bytes", "1073741824").c_str(), nullptr, 10);
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  // Ours: the mixed port with a tuic entry to our server frame.
  std::unique_ptr<OurServer> server;
  std::unique_ptr<testing::MixedEngine> engine;
  uint16_t proxyPort = 0;
  if (proxy.empty()) {
    server = std::make_unique<OurServer>(arg("cc", "bbr"));
    if (auto r = ca::AddCertificate(server->CaPem()); !r) die("the certificate");
    engine = std::make_unique<testing::MixedEngine>(testing::MixedEngine::WithUDP{});
    if (!engine->Ok()) die("the mixed port");
    structure::ValueMap option{{"name", "tuic"},
                               {"type", "tuic"},
                               {"server", "127.0.0.1"},
                               {"port", int(server->Port())},
                               {"uuid", std::string(kUUID)},
                               {"password", std::string(kPassword)},
                               {"sni", "tuic.bench"},
                               {"udp", true},
                               {"udp-relay-mode", "native"},
                               {"congestion-controller", arg("cc", "bbr")}};
    auto p = adapter::ParseProxy(option);
    if (!p) {
      std::fprintf(stderr, "tuic bench: the entry: %s\n", p.error().Message().c_str());
      return 1;
    }
    engine->RouteAllTo(*p);
    proxyPort = engine->Port();
  } else {
    proxyPort = uint16_t(std::stoi(proxy));
  }
  const std::string name = arg("name", "tuic");

  if (part == "dl") {
    int lfd = listenOn(0);
    std::thread(runSource, lfd, size_t(1) << 20).detach();
    (void)download(proxyPort, portOf(lfd), size_t(1) << 20);  // the QUIC connection and a warm path
    int big = listenOn(0);
    std::thread(runSource, big, bytes).detach();
    std::printf("%s.dl_seconds %.3f\n", name.c_str(), download(proxyPort, portOf(big), bytes));
  } else if (part == "udp") {
    int echo = udpEcho();
    std::printf("%s.udp_pps %.0f\n", name.c_str(), udpPps(proxyPort, echo, seconds, std::stoi(arg("window", "16"))));
  } else if (part == "idle") {
    int echo = udpEcho();
    std::printf("%s.idle_udp_rss_kib %.1f\n", name.c_str(),
                idleUdpKiB(proxyPort, echo, std::stoi(arg("count", "200"))));
  } else if (part == "conn") {
    int lfd = listenOn(0);
    std::thread(runSource, lfd, 0).detach();
    (void)connRate(proxyPort, portOf(lfd), 0.5, 1);  // warm-up: the QUIC connection is made
    std::printf("%s.conn_per_second %.0f\n", name.c_str(),
                connRate(proxyPort, portOf(lfd), seconds, std::stoi(arg("conns", "16"))));
  } else {
    std::fprintf(stderr, "tuic bench: --part dl|udp|idle|conn\n");
    return 1;
  }
  std::fflush(stdout);
  engine.reset();
  server.reset();
  return 0;
}
