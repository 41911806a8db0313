// curl through a small SOCKS5 listener whose connections go through the tunnel, by DIRECT, to a
// Python HTTP server on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/log/log.h"
#include "component/resolver/resolver.h"
#include "dns/resolver.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"

// Checks real client traffic against an in-process tunnel in two ways: by the body and exit status
// curl gives, and by what the tunnel or the name server logged. Each test starts the HTTP child
// first, then the event loop, then a tunnel with proxies and status set, and last the listener,
// which accepts from construction on. Locals are destroyed in reverse, so the listener stops while
// the loop still runs. The test thread blocks in curl meanwhile, so the loop has to run on another
// thread. Resolvers are process-wide, so a test that sets them also resets them.
extern char** environ;

namespace vantorel {
namespace {

using testing::AsProxy;
using testing::NewDirect;
using testing::NewGroup;

// Completes a TCP handshake and drops it at once, so the server sees a connection without a
// request. If socket() fails, connect on -1 fails too and the answer is false.
bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// python3 -m http.server on loopback, serving a directory with one file.
class HttpServer {
 public:
  HttpServer() {
    dir_ = std::filesystem::temp_directory_path() / ("tunnel-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "hello.txt") << "hello through the tunnel\n";
    port_ = testing::FreePort();
    std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python,   "-m",        "http.server", std::to_string(port_),
                                     "--bind", "127.0.0.1", "--directory", dir_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid_ > 0 && !canConnect(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Ready() const { return pid_ > 0 && canConnect(port_); }
  uint16_t Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A SOCKS5 listener (no authentication, CONNECT only) that hands each connection, after its
// reply, to the tunnel with the requested destination.
class SocksListener {
 public:
  SocksListener(asio::io_context& io, tunnel::TunnelPtr t) : acc_(io), t_(std::move(t)) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.bind(ep);
    acc_.listen();
    // The socket already listens here, so a client that connects before the loop runs acceptLoop
    // waits in the backlog. The future lets the destructor see the coroutine end.
    done_ = asio::co_spawn(io, acceptLoop(), asio::use_future);
  }
  ~SocksListener() {
    // The acceptor is in use on the loop's thread, so the close is posted there. It fails the
    // pending accept, which ends acceptLoop; waiting for that keeps the members valid while the
    // coroutine uses them. Destroying the listener on the loop's own thread would deadlock.
    asio::post(acc_.get_executor(), [this] { acc_.close(); });
    done_.wait();
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      asio::co_spawn(acc_.get_executor(), serve(sock, t_), asio::detached);
    }
  }
  // Detached, so it may outlive the listener; it is static and holds its own references to socket
  // and tunnel. An early return drops the socket, and the client sees a closed connection rather
  // than a SOCKS error reply.
  static Task<void> serve(std::shared_ptr<asio::ip::tcp::socket> s, tunnel::TunnelPtr t) {
    // Each read starts again at b[0] and overwrites the last one. The longest is 255 bytes, the
    // most a one-byte count can ask for.
    std::array<uint8_t, 262> b{};
    auto readN = [&](size_t n) -> Task<bool> {
      auto [ec, got] = co_await asio::async_read(*s, asio::buffer(b.data(), n), kUseTuple);
      co_return !ec && got == n;
    };
    if (!co_await readN(2) || b[0] != 5) co_return;
    if (!co_await readN(b[1])) co_return;
    static const uint8_t noAuth[] = {5, 0};
    auto [aec, an] = co_await asio::async_write(*s, asio::buffer(noAuth), kUseTuple);
    if (aec) co_return;
    // The four bytes are version, command, reserved and address type; command 1 is CONNECT.
    if (!co_await readN(4) || b[1] != 1) co_return;
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    if (b[3] == 1) {
      if (!co_await readN(4)) co_return;
      m->DstIP = IPAddr::V4(std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]});
    } else if (b[3] == 3) {
      if (!co_await readN(1)) co_return;
      // The length is copied out first because the name is read over b[0].
      size_t len = b[0];
      if (!co_await readN(len)) co_return;
      m->Host.assign(reinterpret_cast<const char*>(b.data()), len);
    } else {
      co_return;
    }
    if (!co_await readN(2)) co_return;
    // Network byte order: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    m->DstPort = static_cast<uint16_t>(b[0] << 8 | b[1]);
    // Success is reported before the tunnel dials, so a failed dial reaches curl as a closed
    // connection.
    static const uint8_t ok[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    auto [rec, rn] = co_await asio::async_write(*s, asio::buffer(ok), kUseTuple);
    if (rec) co_return;
    // The peer address must be read before the socket is moved into conn below.
    error_code ig;
    auto remote = s->remote_endpoint(ig);
    m->SrcIP = IPAddr::FromAsio(remote.address());
    m->SrcPort = remote.port();
    net::ConnPtr conn = net::TcpConn::New(std::move(*s));
    auto handling = t->HandleTCPConn(conn, m);
    co_await std::move(handling);
  }

  asio::ip::tcp::acceptor acc_;
  tunnel::TunnelPtr t_;
  std::future<void> done_;
};

// Runs curl through the listener; its standard output, and its exit status in `status`.
std::string curl(uint16_t socksPort, const std::string& url, int& status) {
  std::string cmd =
      "curl -sS --max-time 30 --socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " " + url + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = std::fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  status = WEXITSTATUS(::pclose(p));
  return out;
}

int countContaining(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(TunnelE2E, CurlThroughTunnelByDirect) {
  HttpServer http;
  ASSERT_TRUE(http.Ready()) << "python3 http.server did not start";
  testing::TestLoop loop;
  auto t = std::make_shared<tunnel::Tunnel>();
  auto direct = NewDirect();
  // GLOBAL is a group around the same DIRECT, so only the logged name tells Global mode apart.
  t->UpdateProxies({{"DIRECT", AsProxy(direct)}, {"GLOBAL", AsProxy(NewGroup("GLOBAL", AsProxy(direct)))}}, {});
  t->SetStatus(tunnel::TunnelStatus::Running);
  SocksListener socks(loop.Io(), t);
  auto sub = log::Subscribe();
  const std::string url = "http://localhost:" + std::to_string(http.Port()) + "/hello.txt";
  const std::string to = " --> localhost:" + std::to_string(http.Port());

  struct Case {
    tunnel::TunnelMode mode;
    bool rule;
    std::string line;
  } cases[] = {
      {tunnel::TunnelMode::Rule, false, to + " doesn't match any rule using DIRECT"},
      {tunnel::TunnelMode::Rule, true, to + " match DomainSuffix(localhost) using DIRECT"},
      {tunnel::TunnelMode::Global, false, to + " using GLOBAL"},
  };
  for (const auto& c : cases) {
    t->SetMode(c.mode);
    if (c.rule) {
      t->UpdateRules({testing::DomainSuffixRule("localhost", "DIRECT")}, {}, {});
    } else {
      t->UpdateRules({}, {}, {});
    }
    int status = -1;
    EXPECT_EQ(curl(socks.Port(), url, status), "hello through the tunnel\n");
    EXPECT_EQ(status, 0);
    // Draining after each request leaves the next case only its own lines to count.
    auto lines = testing::DrainLog(sub);
    int found = 0;
    for (auto& l : lines) {
      // "[TCP] 127.0.0.1:<curl's port> --> localhost:<port> ..."
      if (l.rfind("[TCP] 127.0.0.1:", 0) == 0 && l.ends_with(c.line)) ++found;
    }
    EXPECT_EQ(found, 1) << c.line;
  }

  // A closed port: ten attempts, one warning each, then the connection is closed.
  t->SetMode(tunnel::TunnelMode::Rule);
  t->UpdateRules({}, {}, {});
  uint16_t closed = testing::FreePort();
  int status = -1;
  auto body = curl(socks.Port(), "http://localhost:" + std::to_string(closed) + "/", status);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(body.empty());
  auto lines = testing::DrainLog(sub);
  std::string dialErr = " --> localhost:" + std::to_string(closed) + " error: ";
  // Curl's source port sits between the two fragments and varies, so the start and the end of the
  // warnings are counted separately.
  EXPECT_EQ(countContaining(lines, "[TCP] dial DIRECT 127.0.0.1:"), 10);
  EXPECT_EQ(countContaining(lines, dialErr), 10);
  EXPECT_EQ(countContaining(lines, "using"), 0);
  log::UnSubscribe(sub);
}

// A name that only a dnsmasq on loopback knows: with the engine's resolver pointed at it, curl
// reaches the HTTP server through the tunnel by that name.
TEST(TunnelE2E, CurlToANameOnlyTheResolverKnows) {
  HttpServer http;
  ASSERT_TRUE(http.Ready()) << "python3 http.server did not start";
  auto dnsmasq = testing::StartDnsmasq({"--address=/only-dnsmasq.test/127.0.0.1"});
  if (!dnsmasq) GTEST_SKIP() << dnsmasq.skipReason;
  auto resolvers = dns::NewResolver({.Main = {{.Net = "", .Addr = "127.0.0.1:" + std::to_string(dnsmasq.port)}}});
  resolver::SetDefaultResolver(resolvers);
  resolver::SetProxyServerHostResolver(resolvers);
  testing::TestLoop loop;
  auto t = std::make_shared<tunnel::Tunnel>();
  auto direct = NewDirect();
  t->UpdateProxies({{"DIRECT", AsProxy(direct)}, {"GLOBAL", AsProxy(NewGroup("GLOBAL", AsProxy(direct)))}}, {});
  t->SetStatus(tunnel::TunnelStatus::Running);
  t->SetMode(tunnel::TunnelMode::Rule);
  SocksListener socks(loop.Io(), t);
  int status = -1;
  auto body = curl(socks.Port(), "http://only-dnsmasq.test:" + std::to_string(http.Port()) + "/hello.txt", status);
  // Reset before the checks, while dnsmasq still runs, so later tests do not inherit a resolver
  // whose server is gone.
  resolver::SetDefaultResolver(nullptr);
  resolver::SetProxyServerHostResolver(nullptr);
  EXPECT_EQ(body, "hello through the tunnel\n");
  EXPECT_EQ(status, 0);
  // The query in dnsmasq's own log shows that the name was looked up there.
  EXPECT_NE(dnsmasq.proc->Log().find("query[A] only-dnsmasq.test"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
