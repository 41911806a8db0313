// The SSH outbound against OpenSSH's server on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/ssh/outbound.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel::outbound {
namespace {

using net::nettest::RunTask;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

bool keygen(const std::string& path) {
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C test -f " + path + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// sshd on 127.0.0.1 with its own host key, accepting root by a throwaway key, its log at DEBUG1.
struct SshServer {
  testing::TempDir dir;
  std::unique_ptr<testing::Process> proc;
  uint16_t port = 0;
  std::string hostPub;  // "ssh-ed25519 AAAA... test"
  std::string clientKey;
  std::string skip;

  explicit SshServer(bool passwords = false) {
    std::string sshd = testing::FindProgram("sshd");
    if (sshd.empty() || getuid() != 0) {
      skip = "needs sshd (openssh-server) and root";
      return;
    }
    ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
    const auto& d = dir.Path();
    if (!keygen(d + "/host") || !keygen(d + "/client")) {
      skip = "ssh-keygen failed";
      return;
    }
    hostPub = trim(readFile(d + "/host.pub"));
    clientKey = readFile(d + "/client");
    dir.Write("authorized_keys.root", readFile(d + "/client.pub"));  // root only
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testing::FreePort();
      dir.Write("sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                   "/host\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                                   "/authorized_keys.%u\nStrictModes no\nUsePAM no\nPasswordAuthentication " +
                                   (passwords ? "yes" : "no") +
                                   "\n"
                                   "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel DEBUG1\n");
      proc = std::make_unique<testing::Process>(std::vector<std::string>{sshd, "-D", "-e", "-f", d + "/sshd_config"},
                                                d + "/sshd.log");
      if (testing::WaitForPort(port, proc.get(), 20000)) return;
    }
    skip = "sshd did not start: " + (proc ? proc->Log() : "");
  }

  std::string yaml(const std::string& extra) const {
    std::string key = clientKey;
    // A flow mapping wants the key text as one quoted scalar.
    std::string quoted;
    for (char c : key) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "{name: s, type: ssh, server: 127.0.0.1, port: " + std::to_string(port) +
           ", username: root, private-key: \"" + quoted + "\"" + extra + "}";
  }
  std::string pin() const { return ", host-key: [\"" + hostPub + "\"]"; }

  // SSH connections made (the readiness probe, which sends no identification, is not one).
  int connections() const {
    std::string log = proc->Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("remote software version", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Kills the per-connection server processes (sshd's children), which drops every session.
  void dropSessions() const {
    std::string children =
        readFile("/proc/" + std::to_string(proc->Pid()) + "/task/" + std::to_string(proc->Pid()) + "/children");
    std::istringstream in(children);
    pid_t pid;
    while (in >> pid) ::kill(pid, SIGKILL);
  }
};

#define NEED_SERVER(s) \
  if (!(s).skip.empty()) GTEST_SKIP() << (s).skip

// A connection through p to 127.0.0.1:port.
Task<Result<constant::ConnPtr>> dialLoopback(constant::ProxyAdapter& p, uint16_t port) {
  constant::Metadata m;
  m.Host = "127.0.0.1";
  m.DstPort = port;
  co_return co_await p.DialContext(Context::Background(), m);
}

Task<Result<std::string>> fetchThrough(constant::ProxyAdapter& p, uint16_t httpPort) {
  auto c = co_await dialLoopback(p, httpPort);
  if (!c) co_return Fail(c.error());
  std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (auto w = co_await (*c)->Write(net::nettest::Bytes(req)); !w) co_return Fail(w.error());
  auto body = co_await net::nettest::ReadAll(**c);
  (void)(*c)->Close();
  co_return body;
}

TEST(SshOutbound, ConstructionChecks) {
  struct Case {
    std::string extra;
    std::string errPrefix;
  };
  const Case cases[] = {
      {", host-key: [\"ssh-ed25519\"]", "parse host key :"},
      {", host-key: [\"ssh-ed25519 !!!!\"]", "parse host key :"},
      // The data names another type than the line.
      {", host-key: [\"ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIBzZbXLF0ZPq4SEzEbtOXPxaUy4RTt+Hqdyu9N2rpcLE\"]",
       "parse host key :"},
      // Text naming a private key is never read as a path.
      {", private-key: \"-----BEGIN OPENSSH PRIVATE KEY-----\\nnot a key\\n-----END OPENSSH PRIVATE KEY-----\"",
       "ssh: cannot parse private key"},
      {", private-key: ../../../../../../etc/ssh-test-key", "path is not subpath of home directory"},
  };
  for (const auto& c : cases) {
    auto p = proxyOf("{name: s, type: ssh, server: 127.0.0.1, port: 22, username: u" + c.extra + "}");
    ASSERT_FALSE(p) << c.extra;
    EXPECT_EQ(p.error().Message().rfind(c.errPrefix, 0), 0u) << p.error().Message();
  }
  auto ok = proxyOf("{name: s, type: ssh, server: \"::1\", port: 2222, username: u, password: pw}");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Addr(), "[::1]:2222");
  EXPECT_FALSE((*ok)->SupportUDP());
  asio::io_context io;
  auto pc = RunTask(io, [&]() -> Task<Result<constant::PacketConnPtr>> {
    co_return co_await (*ok)->ListenPacketContext(Context::Background(), constant::Metadata{});
  });
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Message(), "no support");

  // The identification string: OpenSSH 7.0-7.9 or 8.0-8.8, both families drawn.
  std::regex shape("SSH-2\\.0-OpenSSH_(7\\.[0-9]|8\\.[0-8])");
  bool seen7 = false, seen8 = false;
  for (int i = 0; i < 400; ++i) {
    auto v = ssh::RandomClientVersion();
    ASSERT_TRUE(std::regex_match(v, shape)) << v;
    (v[16] == '7' ? seen7 : seen8) = true;
  }
  EXPECT_TRUE(seen7 && seen8);
}

// curl through the mixed port; the banner as sshd saw it.
TEST(SshOutbound, CurlThroughMixedPort) {
  SshServer server;
  NEED_SERVER(server);
  auto p = proxyOf(server.yaml(server.pin()));
  ASSERT_TRUE(p) << p.error().Message();
  testing::HttpServer http;
  testing::MixedEngine engine;
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(*p);
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, http.Body());
  }
  EXPECT_EQ(server.connections(), 1);
  std::smatch m;
  std::string log = server.proc->Log();
  EXPECT_TRUE(std::regex_search(log, m, std::regex("remote software version OpenSSH_(7\\.[0-9]|8\\.[0-8])\\b"))) << log;
  // The AEAD cipher OpenSSH's own client takes, both ways.
  EXPECT_NE(log.find("kex: client->server cipher: chacha20-poly1305@openssh.com"), std::string::npos) << log;
  EXPECT_NE(log.find("kex: server->client cipher: chacha20-poly1305@openssh.com"), std::string::npos) << log;
  (void)(*p)->Close();
}

// A listening socket on 127.0.0.1 at an ephemeral port (in port), or -1.
int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Echoes one connection on 127.0.0.1 (an ephemeral port), then closes its side at end of stream.
struct EchoOnce {
  int lfd = -1;
  uint16_t port = 0;
  std::thread t;
  EchoOnce() {
    lfd = listenLoopback(port);
    if (lfd < 0) return;
    t = std::thread([this] {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[64 * 1024];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0, w; off < n; off += w) {
          if ((w = ::write(c, buf + off, size_t(n - off))) <= 0) break;
        }
      }
      ::close(c);
    });
  }
  ~EchoOnce() {
    ::shutdown(lfd, SHUT_RDWR);
    if (t.joinable()) t.join();
    ::close(lfd);
  }
};

// Megabytes both ways at once on one channel, past both directions' windows and the socket
// buffers, then end of stream each way: on the server's socket itself and, for a server
// connection that is not a plain socket yet (TCP Fast Open opens it with the first write),
// through the socket pair's relay.
TEST(SshOutbound, BulkBothWays) {
  SshServer server;
  NEED_SERVER(server);
  for (std::string extra : {"", ", tfo: true"}) {
    SCOPED_TRACE(extra);
    EchoOnce echo;
    ASSERT_NE(echo.port, 0);
    auto p = proxyOf(server.yaml(server.pin() + extra));
    ASSERT_TRUE(p) << p.error().Message();
    asio::io_context io;
    std::string sent(12u << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char((i * 131) ^ (i >> 13));
    auto got = RunTask(io, [&]() -> Task<Result<std::string>> {
      auto c = co_await dialLoopback(**p, echo.port);
      if (!c) co_return Fail(c.error());
      auto writer = [&]() -> Task<Result<void>> {
        for (size_t off = 0; off < sent.size(); off += 100000) {
          auto n = std::min<size_t>(100000, sent.size() - off);
          if (auto w = co_await (*c)->Write(net::nettest::Bytes(std::string_view(sent).substr(off, n))); !w) {
            co_return Fail(w.error());
          }
        }
        co_return (*c)->CloseWrite();
      };
      using namespace asio::experimental::awaitable_operators;
      auto [w, body] = co_await (writer() && net::nettest::ReadAll(**c));
      (void)(*c)->Close();
      if (!w) co_return Fail(w.error());
      co_return body;
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), sent.size());
    EXPECT_TRUE(*got == sent);
    (void)(*p)->Close();
  }
  EXPECT_EQ(server.connections(), 2);
}

// Sends a byte pattern to one connection on 127.0.0.1 as fast as it is taken, counting what the
// kernel accepted, until the connection ends.
struct Flood {
  int lfd = -1, cfd = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> sent{0};
  std::thread t;
  static char at(uint64_t i) { return char((i * 131) ^ (i >> 13)); }
  Flood() {
    lfd = listenLoopback(port);
    if (lfd < 0) return;
    t = std::thread([this] {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      cfd = c;
      std::vector<char> buf(64 * 1024);
      for (uint64_t off = 0;;) {
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = at(off + i);
        ssize_t n = ::send(c, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        off += uint64_t(n);
        sent = off;
      }
    });
  }
  ~Flood() {
    ::shutdown(lfd, SHUT_RDWR);
    if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    if (t.joinable()) t.join();
    if (cfd >= 0) ::close(cfd);
    ::close(lfd);
  }
};

// A reader taking small pieces of a download that arrives faster: the server is held back by the
// channel's window, so what it sent stays within the reads plus the buffers on the way (the
// socket buffers and one window), and every byte comes in order.
TEST(SshOutbound, SlowReaderHoldsServerBack) {
  SshServer server;
  NEED_SERVER(server);
  Flood flood;
  ASSERT_NE(flood.port, 0);
  auto p = proxyOf(server.yaml(server.pin()));
  ASSERT_TRUE(p) << p.error().Message();
  asio::io_context io;
  constexpr uint64_t kRead = 24u << 20, kSlack = 64u << 20;
  auto r = RunTask(io, [&]() -> Task<Result<uint64_t>> {
    auto c = co_await dialLoopback(**p, flood.port);
    if (!c) co_return Fail(c.error());
    std::vector<std::byte> buf(4096);
    uint64_t got = 0, ahead = 0;
    while (got < kRead) {
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return Fail(n.error());
      for (size_t i = 0; i < *n; ++i) {
        if (char(buf[i]) != Flood::at(got + i)) co_return Fail(Errorf("byte %d differs", got + i));
      }
      got += *n;
      // The source counts a send once it returns, which can be after the reader has its bytes.
      if (uint64_t sent = flood.sent.load(); sent > got) ahead = std::max(ahead, sent - got);
      if (ahead > kSlack) break;
      // Lets the session take in what has come between two reads.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    (void)(*c)->Close();
    co_return ahead;
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_LE(*r, kSlack) << "the server ran " << *r << " bytes ahead of the reader";
  (void)(*p)->Close();
}

// Writes to c after a while, unless the test has let go of the connection by then.
Task<> writeLate(std::weak_ptr<net::Conn> c, std::shared_ptr<std::atomic<bool>> wrote) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
  co_await t.async_wait(asio::use_awaitable);
  if (auto conn = c.lock()) {
    *wrote = true;
    (void)co_await conn->Write(net::nettest::Bytes("late"));
  }
}

// A read waiting on a quiet channel gives up when its task is cancelled (here by a time-out
// raced against it): at once, with an error as a socket's read gives, not by throwing and not at
// the next data. The channel carries data afterwards.
TEST(SshOutbound, CancelledReadGivesUp) {
  SshServer server;
  NEED_SERVER(server);
  EchoOnce echo;
  ASSERT_NE(echo.port, 0);
  auto p = proxyOf(server.yaml(server.pin()));
  ASSERT_TRUE(p) << p.error().Message();
  asio::io_context io;
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  auto r = RunTask(io, [&]() -> Task<Result<std::string>> {
    auto c = co_await dialLoopback(**p, echo.port);
    if (!c) co_return Fail(c.error());
    auto ex = co_await asio::this_coro::executor;
    // Only this write's echo would end a read that does not hear of its cancellation.
    Spawn(ex, writeLate(*c, wrote));
    std::vector<std::byte> buf(64);
    asio::steady_timer timeout(ex, std::chrono::milliseconds(200));
    auto [order, thrown, read, timedOut] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, (*c)->Read(buf), asio::deferred),
                                                         timeout.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 1) co_return Fail(Errorf("the read ended before the time-out"));
    if (thrown) co_return Fail(Errorf("the cancelled read threw"));
    if (read) co_return Fail(Errorf("the cancelled read returned %d bytes", *read));
    if (*wrote) co_return Fail(Errorf("the cancelled read waited for the next data"));
    if (auto w = co_await (*c)->Write(net::nettest::Bytes("ping")); !w) co_return Fail(w.error());
    auto n = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    if (!n) co_return Fail(n.error());
    co_return net::nettest::Str(std::span(buf).first(*n));
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "ping");
  (void)(*p)->Close();
}

// Two first dials at once share one handshake; after the server drops it the next dial makes a
// new one.
TEST(SshOutbound, SharedConnectionAndReconnect) {
  SshServer server;
  NEED_SERVER(server);
  auto p = proxyOf(server.yaml(server.pin()));
  ASSERT_TRUE(p) << p.error().Message();
  testing::HttpServer http;
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto a = fetchThrough(**p, http.Port());
    auto b = fetchThrough(**p, http.Port());
    using namespace asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    EXPECT_TRUE(ra && ra->find(http.Body()) != std::string::npos);
    EXPECT_TRUE(rb && rb->find(http.Body()) != std::string::npos);
  });
  EXPECT_EQ(server.connections(), 1);

  server.dropSessions();
  // The loss is noticed by the session's reader; until then a dial may still meet the old one.
  bool ok = false;
  for (int i = 0; i < 100 && !ok; ++i) {
    auto r = RunTask(io, [&]() -> Task<Result<std::string>> { co_return co_await fetchThrough(**p, http.Port()); });
    ok = r && r->find(http.Body()) != std::string::npos;
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(server.connections(), 2);
  (void)(*p)->Close();
}

// A pin of another key, and no pin with the known-hosts file deciding.
TEST(SshOutbound, HostKeyChecks) {
  SshServer server;
  NEED_SERVER(server);
  testing::HttpServer http;
  asio::io_context io;
  auto dialErr = [&](const std::string& yaml) -> std::string {
    auto p = proxyOf(yaml);
    if (!p) return "construction: " + p.error().Message();
    auto r = RunTask(io, [&]() -> Task<Result<std::string>> { co_return co_await fetchThrough(**p, http.Port()); });
    (void)(*p)->Close();
    return r ? "" : r.error().Message();
  };

  ASSERT_TRUE(keygen(server.dir.Path() + "/other"));
  std::string other = trim(readFile(server.dir.Path() + "/other.pub"));
  std::istringstream fields(server.hostPub);
  std::string type, data;
  fields >> type >> data;
  EXPECT_EQ(dialErr(server.yaml(", host-key: [\"" + other + "\"]")),
            "host key mismatch, server send :ssh-ed25519 " + data);

  // Known hosts: a missing file, a host not listed, another key listed, then the right one.
  testing::TempDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  std::string plain = server.yaml("");
  EXPECT_NE(dialErr(plain).find("known hosts"), std::string::npos);
  std::filesystem::create_directories(home.Path() + "/.ssh");
  std::string entry = "[127.0.0.1]:" + std::to_string(server.port) + " ";
  home.Write(".ssh/known_hosts", "[127.0.0.1]:1 " + server.hostPub + "\n");
  EXPECT_NE(dialErr(plain).find("is not listed"), std::string::npos);
  home.Write(".ssh/known_hosts", entry + other + "\n");
  EXPECT_NE(dialErr(plain).find("differs"), std::string::npos);
  home.Write(".ssh/known_hosts", entry + server.hostPub + "\n");
  EXPECT_EQ(dialErr(plain), "");
}

// Password login of a throwaway user, offered after a key the server refuses.
TEST(SshOutbound, PasswordAfterRefusedKey) {
  SshServer server(true);
  NEED_SERVER(server);
  const std::string user = "vtsshpw";
  if (auto why = testing::EnsureSystemUser(user, "pw-1-secret")) GTEST_SKIP() << *why;
  struct RemoveUser {
    std::string name;
    ~RemoveUser() { (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
  } remove{user};
  testing::HttpServer http;
  asio::io_context io;
  auto fetch = [&](const std::string& password) -> Result<std::string> {
    // The server's root key is not authorised for this user: public-key authentication fails first.
    std::string yaml = server.yaml(server.pin() + ", password: " + password);
    yaml.replace(yaml.find("username: root"), 14, "username: " + user);
    auto p = proxyOf(yaml);
    if (!p) return Fail(p.error());
    auto r = RunTask(io, [&]() -> Task<Result<std::string>> { co_return co_await fetchThrough(**p, http.Port()); });
    (void)(*p)->Close();
    return r;
  };
  auto good = fetch("pw-1-secret");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_NE(good->find(http.Body()), std::string::npos);
  std::string log = server.proc->Log();
  auto refused = log.find("Failed publickey for " + user), accepted = log.find("Accepted password for " + user);
  EXPECT_NE(refused, std::string::npos) << log;
  EXPECT_NE(accepted, std::string::npos) << log;
  EXPECT_LT(refused, accepted);
  auto bad = fetch("wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("wrong"), std::string::npos);  // a password never shows in an error
}

}  // namespace
}  // namespace vantorel::outbound
