// The mixed port used as a user would, with the real tunnel and the Direct outbound: curl uploads
// and downloads of every size through the HTTP proxy (Python's HTTP server as the origin, bodies
// compared by SHA-256), a kept proxy connection that reuses its upstream, and the loopback
// detector in a network namespace of its own: a client sharing the engine's source port is
// served, real loops through the mixed port and through a redirect are refused.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <strings.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "listener/redir/redir.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/sockets.h"

namespace vantorel {
namespace {

using listener::testutil::RecvN;
using listener::testutil::RecvUntil;
using listener::testutil::SendAll;

using testing::DrainLog;
using testing::DrainLogUntil;
using testing::RunShell;

std::string sha256Hex(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> b(1 << 20);
  while (f.read(b.data(), static_cast<std::streamsize>(b.size())) || f.gcount() > 0) {
    EVP_DigestUpdate(ctx, b.data(), static_cast<size_t>(f.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A file of n pseudo-random bytes.
std::string randomFile(const testing::TempDir& dir, const std::string& name, size_t n) {
  std::string path = dir.Path() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(n);
  std::vector<uint64_t> b(1 << 16);
  while (n > 0) {
    for (auto& w : b) w = rng();
    size_t take = std::min(n, b.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(take));
    n -= take;
  }
  return path;
}

// The value of a header in a block of response heads (the last one when repeated).
std::vector<std::string> headerValues(const std::string& heads, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(heads);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
      auto v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.push_back(v);
    }
  }
  return out;
}

class ProxyUseE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
    if (testing::FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    originPort_ = testing::FreePort();
    const char* src = std::getenv("VANTOREL_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/e2e/hash_origin.py";
    originDir_ = new testing::TempDir;
    origin_ = new testing::Process({testing::FindProgram("python3"), script, std::to_string(originPort_)},
                                   originDir_->Path() + "/origin.log");
  }
  static void TearDownTestSuite() {
    delete origin_;
    delete originDir_;
    origin_ = nullptr;
    originDir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok());
    ASSERT_TRUE(testing::WaitForPort(originPort_, origin_)) << origin_->Log();
  }
  std::string proxy() const { return "-x http://127.0.0.1:" + std::to_string(engine_.Port()); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(originPort_) + path; }
  std::string curl(const std::string& args) const {
    return "curl -sS --max-time 120 --noproxy '' " + proxy() + " " + args;
  }

  testing::MixedEngine engine_;
  testing::TempDir dir_;
  // Python's HTTP server, one for the suite: it takes a while to start.
  static inline uint16_t originPort_ = 0;
  static inline testing::TempDir* originDir_ = nullptr;
  static inline testing::Process* origin_ = nullptr;
};

// Bodies of every size are streamed, never held against a limit; "Expect: 100-continue" reaches
// the server, whose "100 Continue" lets the client send at once.
TEST_F(ProxyUseE2E, UploadsOfAnySizeArriveIntact) {
  constexpr size_t MiB = 1 << 20;
  struct Case {
    size_t size;
    const char* headers;
    bool interim;  // the client must see "100 Continue"
  } cases[] = {
      {0, "-H 'Expect:'", false},
      {MiB + 1, "-H 'Expect:'", false},
      {MiB + 1, "-H 'Expect: 100-continue'", true},
      {64 * MiB, "-H 'Expect:'", false},
      {64 * MiB, "-H 'Expect: 100-continue'", true},
      {3 * MiB + 7, "-H 'Expect:' -H 'Transfer-Encoding: chunked'", false},
      {3 * MiB + 7, "-H 'Expect: 100-continue' -H 'Transfer-Encoding: chunked'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.headers);
    auto file = randomFile(dir_, "body-" + std::to_string(c.size), c.size);
    auto r = RunShell(curl(std::string("-v ") + c.headers + " --data-binary @" + file + " " + url("/upload") + " -o " +
                           dir_.Path() + "/answer"),
                      true);
    EXPECT_EQ(r.status, 0) << r.out;
    std::ifstream a(dir_.Path() + "/answer");
    std::string answer((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    EXPECT_EQ(answer, std::to_string(c.size) + " " + sha256Hex(file));
    EXPECT_EQ(r.out.find("< HTTP/1.1 100 Continue") != std::string::npos, c.interim) << r.out;
  }
}

// A response body above what a message parser would hold by default.
TEST_F(ProxyUseE2E, LargeDownloadArrivesIntact) {
  const size_t n = 64 << 20;
  std::string body = dir_.Path() + "/download", heads = dir_.Path() + "/heads";
  auto r = RunShell(curl("-D " + heads + " -o " + body + " " + url("/bytes/" + std::to_string(n))));
  ASSERT_EQ(r.status, 0);
  std::ifstream h(heads);
  std::string text((std::istreambuf_iterator<char>(h)), std::istreambuf_iterator<char>());
  auto want = headerValues(text, "X-Sha256");
  ASSERT_EQ(want.size(), 1u) << text;
  EXPECT_EQ(sha256Hex(body), want[0]);
}

// A server that answers before the body (here 417 to "Expect: 100-continue") gets no body, and its
// answer reaches the client; the client connection closes, since the unsent body is still due.
TEST_F(ProxyUseE2E, ServerThatRefusesTheBodyAnswersFirst) {
  auto file = randomFile(dir_, "refused", 2 << 20);
  auto r = RunShell(
      curl("-H 'Expect: 100-continue' -o /dev/null -w '%{http_code}' --data-binary @" + file + " " + url("/refuse")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "417");
}

// curl keeps its proxy connection (Proxy-Connection: keep-alive) between two URLs of one host;
// the second request goes over the same upstream connection.
TEST_F(ProxyUseE2E, KeptProxyConnectionReusesItsUpstream) {
  auto r =
      RunShell(curl("-D - -o /dev/null -o /dev/null -w 'connects=%{num_connects}\\n' " + url("/a") + " " + url("/b")));
  ASSERT_EQ(r.status, 0) << r.out;
  auto conns = headerValues(r.out, "X-Conn");
  ASSERT_EQ(conns.size(), 2u) << r.out;
  EXPECT_EQ(conns[0], conns[1]) << r.out;
  EXPECT_EQ(headerValues(r.out, "Proxy-Connection"), (std::vector<std::string>{"keep-alive", "keep-alive"}));
  // curl's own count of new connections for each URL: the second reused the first's.
  std::vector<std::string> connects;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("connects=")) connects.push_back(l.substr(9));
  }
  EXPECT_EQ(connects, (std::vector<std::string>{"1", "0"})) << r.out;
}

// ---- The loopback detector, in a network namespace of its own --------------------------------

// A fixed port inside the namespace; its ephemeral range is two ports, so that connections to
// different destinations are given the same source port, as Linux does under load.
constexpr uint16_t kOriginPort = 20080, kMixedPort = 20090, kRedirPort = 20091, kRedirectedPort = 20081;

int listenFixed(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = listener::testutil::loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to 127.0.0.1:port from `from` (port chosen by connect), with a receive time-out.
int dialFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  auto a = listener::testutil::loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Closes with a reset, so that no TIME_WAIT entry holds one of the namespace's two ports.
void resetClose(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

bool socks5Connect(int fd, uint16_t port) {
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || RecvN(fd, 2) != std::string("\x05\x00", 2)) return false;
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += std::string{char(port >> 8), char(port & 0xff)};
  if (!SendAll(fd, req)) return false;
  auto reply = RecvN(fd, 10);
  return reply.size() == 10 && reply[1] == 0;
}

// Answers "GET" with "200 ok" and echoes anything else; notes the peer port of every connection.
// It holds its first connection; every later one it closes after its first answer, so that the
// TIME_WAIT entry stays on its side and the namespace's two ports stay free for new dials.
class Origin {
 public:
  Origin() : fd_(listenFixed(kOriginPort)) {
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return fd_ >= 0; }
  std::vector<uint16_t> Peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }

 private:
  void loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) return;
      bool hold;
      {
        std::lock_guard lk(mu_);
        peers_.push_back(ntohs(peer.sin_port));
        hold = peers_.size() == 1;
      }
      std::thread([c, hold] {
        char b[4096];
        ssize_t n;
        while ((n = ::recv(c, b, sizeof b, 0)) > 0) {
          std::string_view got(b, static_cast<size_t>(n));
          if (got.starts_with("GET ")) {
            SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          } else {
            SendAll(c, got);
          }
          if (!hold) break;
        }
        ::close(c);
      }).detach();
    }
  }
  int fd_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> peers_;
};

int countWith(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

constexpr const char* kInsideNamespace = "VANTOREL_LOOPBACK_NETNS";

// Runs the namespace cases below in a copy of this test program inside a new network namespace.
TEST(LoopbackE2E, InANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  if (RunShell("unshare --version").status != 0) GTEST_SKIP() << "unshare is not installed";
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  auto r =
      RunShell(std::string(kInsideNamespace) + "=1 unshare -n " + std::string(self.data(), static_cast<size_t>(n)) +
                   " --gtest_filter='LoopbackNetns.*' --gtest_color=no",
               true);
  EXPECT_EQ(r.status, 0) << r.out;
  if (r.out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(LoopbackNetns, SharedSourcePortServedRealLoopsRefused) {
  if (std::getenv(kInsideNamespace) == nullptr) GTEST_SKIP() << "runs inside the namespace LoopbackE2E makes";
  ASSERT_EQ(RunShell("ip link set lo up").status, 0);
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40001";
  }
  Origin origin;
  ASSERT_TRUE(origin.Ok());
  testing::MixedEngine engine(std::make_shared<tunnel::Tunnel>(), "127.0.0.1:" + std::to_string(kMixedPort));
  ASSERT_TRUE(engine.Ok());
  auto sub = log::Subscribe();

  // The engine's own connection to the origin, made for a client on another address.
  int a = dialFrom("127.0.0.2", kMixedPort);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(socks5Connect(a, kOriginPort));
  ASSERT_TRUE(SendAll(a, "hi"));
  ASSERT_EQ(RecvN(a, 2), "hi");
  ASSERT_EQ(origin.Peers().size(), 1u);
  const uint16_t enginePort = origin.Peers()[0];

  // Clients on 127.0.0.1 get the same source port for the mixed port and ask for the same origin.
  struct Case {
    const char* name;
    std::function<bool(int)> request;
  } cases[] = {
      {"socks5", [](int fd) { return socks5Connect(fd, kOriginPort) && SendAll(fd, "yo") && RecvN(fd, 2) == "yo"; }},
      {"http",
       [](int fd) {
         return SendAll(fd, "GET http://127.0.0.1:" + std::to_string(kOriginPort) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(kOriginPort) + "\r\nProxy-Connection: keep-alive\r\n\r\n") &&
                RecvUntil(fd, "\r\n\r\n").starts_with("HTTP/1.1 200") && RecvN(fd, 2) == "ok";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int b = dialFrom("127.0.0.1", kMixedPort);
    ASSERT_GE(b, 0);
    ASSERT_EQ(localPort(b), enginePort) << "the system gave the client another port: nothing shared";
    EXPECT_TRUE(c.request(b));
    resetClose(b);
  }
  auto lines = DrainLog(sub);
  EXPECT_EQ(countWith(lines, "reject loopback connection"), 0) << testing::JoinLines(lines);
  resetClose(a);

  // A client asks for the mixed port itself, then speaks SOCKS5 through it: the engine's own
  // connection arrives at its own listener and its request is refused.
  size_t before = origin.Peers().size();
  int c = dialFrom("127.0.0.2", kMixedPort);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(socks5Connect(c, kMixedPort));
  socks5Connect(c, kOriginPort);  // answered, then closed: the dial is refused
  EXPECT_TRUE(listener::testutil::PeerClosed(c));
  resetClose(c);
  const std::string refusedOrigin = "reject loopback connection to: 127.0.0.1:" + std::to_string(kOriginPort);
  lines = DrainLogUntil(sub, refusedOrigin);
  EXPECT_EQ(countWith(lines, refusedOrigin), 1) << testing::JoinLines(lines);
  EXPECT_EQ(origin.Peers().size(), before);

  // Connections to kRedirectedPort are redirected to the redirect listener, the engine's own
  // included: its connection comes back with its own destination and is refused.
  auto redir = listener::redir::Listener::New("127.0.0.1:" + std::to_string(kRedirPort), engine.Tunnel(), {});
  ASSERT_TRUE(redir) << redir.error().Message();
  auto rule = "iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport " + std::to_string(kRedirectedPort) +
              " -j REDIRECT --to-ports " + std::to_string(kRedirPort);
  if (RunShell(rule).status != 0) {
    (void)(*redir)->Close();
    log::UnSubscribe(sub);
    GTEST_SKIP() << "iptables NAT is unavailable in the namespace";
  }
  int d = dialFrom("127.0.0.2", kRedirectedPort);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(listener::testutil::PeerClosed(d));
  resetClose(d);
  const std::string refusedRedirect = "reject loopback connection to: 127.0.0.1:" + std::to_string(kRedirectedPort);
  lines = DrainLogUntil(sub, refusedRedirect);
  EXPECT_EQ(countWith(lines, refusedRedirect), 1) << testing::JoinLines(lines);
  (void)(*redir)->Close();
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace vantorel
