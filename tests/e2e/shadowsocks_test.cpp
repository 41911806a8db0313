// The Shadowsocks outbound against shadowsocks-libev's ss-server on loopback: curl through the
// mixed port (SOCKS5 with remote names, and HTTP CONNECT) reaches a local HTTP server, and a
// datagram through the mixed port's SOCKS5 UDP relay comes back from a UDP echo, for every
// method ss-server knows, and with simple-obfs's obfs-server (HTTP and TLS modes) in front; the
// AEAD methods no Debian server knows against a small server made of this engine's own framing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/cipher.h"
#include "tests/support/log_tap.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"
#include "tests/support/tunnel_doubles.h"
#include "transport/socks5/socks5.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

// A UDP socket on a loopback port this process has not used before. The engine keys a UDP flow by
// the client's address, and a flow outlives the method it was made for: a port the kernel hands
// out again would still reach the previous method's server, which is gone by then.
int freshUdpSocket() {
  static std::set<uint16_t> used;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && used.insert(ntohs(a.sin_port)).second) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// A SOCKS5 UDP association through the mixed port: one datagram to 127.0.0.1:port and its answer.
std::string socksUDPRoundTrip(uint16_t socksPort, uint16_t port, const std::string& payload) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  std::string answer;
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    uint8_t greet[] = {5, 1, 0}, reply[16];
    uint8_t assoc[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (::write(tcp, greet, 3) == 3 && ::read(tcp, reply, 2) == 2 && ::write(tcp, assoc, 10) == 10 &&
        ::read(tcp, reply, 10) == 10 && reply[1] == 0) {
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, reply + 4, 4);
      std::memcpy(&relay.sin_port, reply + 8, 2);
      int udp = freshUdpSocket();
      std::vector<uint8_t> dg = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
      dg.insert(dg.end(), payload.begin(), payload.end());
      for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
        ::sendto(udp, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        pollfd pf{udp, POLLIN, 0};
        if (::poll(&pf, 1, 3000) <= 0) continue;
        std::array<char, 2048> b;
        ssize_t n = ::recv(udp, b.data(), b.size(), 0);
        if (n > 10) answer.assign(b.data() + 10, static_cast<size_t>(n) - 10);
      }
      ::close(udp);
    }
  }
  ::close(tcp);
  return answer;
}

// One connection of a Shadowsocks AEAD server for methods no Debian server knows, made of the
// engine's I/O-free chunk framing over blocking sockets: every destination is served from
// 127.0.0.1 at the port it names.
void serveSsFraming(const shadowsocks::shadowaead::Cipher& cipher, int c) {
  namespace ssa = shadowsocks::shadowaead;
  auto text = [](std::span<const std::byte> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::vector<std::byte> in, plain;
  std::optional<ssa::ChunkOpener> opener;
  std::vector<std::byte> mySalt(cipher.SaltSize(), std::byte{0x5a});
  ssa::ChunkSealer sealer(std::move(*cipher.Encrypter(mySalt)));
  bool saltSent = false;
  int t = -1;
  for (;;) {
    pollfd pf[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
    if (::poll(pf, t >= 0 ? 2 : 1, 5000) <= 0) break;
    std::array<std::byte, 16384> buf;
    if (pf[0].revents) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      if (!opener && in.size() >= cipher.SaltSize()) {
        opener.emplace(std::move(*cipher.Decrypter(std::span(in).first(cipher.SaltSize()))));
        in.erase(in.begin(), in.begin() + long(cipher.SaltSize()));
      }
      bool broken = false;
      while (opener) {
        auto step = opener->Next(in);
        broken = !step;
        if (broken || step->consumed == 0) break;
        plain.insert(plain.end(), step->payload.begin(), step->payload.end());
        in.erase(in.begin(), in.begin() + long(step->consumed));
      }
      if (broken) break;  // forged: drop the connection
      if (t < 0) {
        size_t al = socks5::AddrLen(plain);
        if (al == 0) continue;
        t = listener::testutil::Dial(uint16_t(uint16_t(plain[al - 2]) << 8 | uint16_t(plain[al - 1])));
        if (t < 0) break;
        plain.erase(plain.begin(), plain.begin() + long(al));
      }
      if (!listener::testutil::SendAll(t, text(plain))) break;
      plain.clear();
    }
    if (t >= 0 && pf[1].revents) {
      ssize_t n = ::read(t, buf.data(), ssa::kPayloadSizeMask);
      if (n <= 0) break;
      std::vector<std::byte> out(saltSent ? 0 : mySalt.size());
      std::copy(mySalt.begin(), mySalt.begin() + long(out.size()), out.begin());
      saltSent = true;
      size_t at = out.size();
      out.resize(at + ssa::SealedSize(size_t(n)));
      std::span<const std::byte> part(buf.data(), size_t(n));
      sealer.Seal(std::span(&part, 1), out.data() + at);
      if (!listener::testutil::SendAll(c, text(out))) break;
    }
  }
  if (t >= 0) ::close(t);
}

class ShadowsocksE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  Result<constant::ProxyPtr> outbound(const std::string& method, uint16_t port, const std::string& obfs = "",
                                      const std::string& multiplexer = "") {
    structure::ValueMap option{{"name", "ss-" + method},
                               {"type", "ss"},
                               {"server", "127.0.0.1"},
                               {"port", static_cast<int>(port)},
                               {"cipher", method},
                               {"password", std::string(kPassword)},
                               {"udp", true}};
    if (!obfs.empty()) {
      option.Set("plugin", structure::Value(std::string("obfs")));
      option.Set("plugin-opts", structure::Value(structure::ValueMap{{"mode", obfs}, {"host", "example.test"}}));
    }
    if (!multiplexer.empty())
      option.Set("smux", structure::Value(structure::ValueMap{{"enabled", true}, {"protocol", multiplexer}}));
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {(*p)->Name(), *p}};
    tunnel_->UpdateProxies(std::move(proxies), {});
    tunnel_->UpdateRules({testing::MatchRule((*p)->Name())}, {}, {});
    return p;
  }

  // Both curl forms reach the target; a datagram comes back from the echo.
  void expectWorks(const std::string& what, bool udp = true) {
    std::string mp = std::to_string(mixedPort_), tp = std::to_string(target_.Port());
    for (const std::string& args : {"-x socks5h://127.0.0.1:" + mp + " http://localhost:" + tp + "/",
                                    "--proxytunnel -x http://127.0.0.1:" + mp + " http://127.0.0.1:" + tp + "/"}) {
      int status = -1;
      auto out = testing::RunCurl(args, &status);
      EXPECT_EQ(status, 0) << what << ": " << args;
      EXPECT_EQ(out, target_.Body()) << what << ": " << args;
    }
    if (udp) {
      EXPECT_EQ(socksUDPRoundTrip(mixedPort_, echo_.Port(), "ping " + what), "ping " + what) << what;
    }
  }

  static constexpr const char* kPassword = "correct horse battery";
  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const tunnel::TunnelPtr& tunnel_ = engine_.Tunnel();
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  testing::HttpServer target_;
  testing::UdpEcho echo_;
};

TEST_F(ShadowsocksE2E, EveryMethodTheServerKnowsOverTCPAndUDP) {
  for (const char* method : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                             "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20", "chacha20-ietf"}) {
    auto server = testing::StartSsServer(method, kPassword);
    if (!server) GTEST_SKIP() << server.skipReason;
    auto p = outbound(method, server.port);
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(method);
  }
}

TEST_F(ShadowsocksE2E, AeadMethodsNoDebianServerKnowsAgainstOurFraming) {
  namespace ssa = shadowsocks::shadowaead;
  struct Case {
    const char* method;
    size_t key;
    Result<ssa::CipherPtr> (*cipher)(std::vector<std::byte>);
  } cases[] = {
      {"aes-128-gcm-siv", 16, ssa::AESGCMSIV},
      {"aes-256-gcm-siv", 32, ssa::AESGCMSIV},
      {"aegis-128l", 16, ssa::Aegis128L},
      {"aegis-256", 32, ssa::Aegis256},
      {"ascon128", 16, ssa::Ascon128},
      {"ascon128a", 16, ssa::Ascon128a},
      {"xchacha8-ietf-poly1305", 32, ssa::XChacha8Poly1305},
  };
  for (const auto& c : cases) {
    auto cipher = c.cipher(shadowsocks::crypto::Kdf(kPassword, c.key));
    ASSERT_TRUE(cipher) << c.method;
    listener::testutil::Server server([ss = *cipher](int conn) { serveSsFraming(*ss, conn); });
    auto p = outbound(c.method, server.Port());
    ASSERT_TRUE(p) << p.error().Message();
    // Datagrams of these methods are covered by the framing tests; the server here serves streams.
    expectWorks(c.method, false);
  }
}

TEST_F(ShadowsocksE2E, SimpleObfsInFront) {
  for (const char* mode : {"http", "tls"}) {
    auto server = testing::StartSsServer("chacha20-ietf-poly1305", kPassword, mode);
    if (!server) GTEST_SKIP() << server.skipReason;
    auto p = outbound("chacha20-ietf-poly1305", server.port, mode);
    ASSERT_TRUE(p) << p.error().Message();
    // UDP bypasses the plug-in and goes straight to ss-server's UDP port, which obfs-server
    // does not serve: only streams are checked here.
    expectWorks(std::string("obfs ") + mode, false);
  }
}

TEST_F(ShadowsocksE2E, WrongPasswordGetsNothing) {
  auto server = testing::StartSsServer("aes-256-gcm", "another password");
  if (!server) GTEST_SKIP() << server.skipReason;
  auto p = outbound("aes-256-gcm", server.port);
  ASSERT_TRUE(p) << p.error().Message();
  int status = -1;
  auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                                  " http://localhost:" + std::to_string(target_.Port()) + "/",
                              &status, 3);
  EXPECT_NE(status, 0);
  EXPECT_EQ(target_.Requests(), 0);
}

// A multiplexed entry against a server that speaks no multiplexer: its session is refused, and
// the failure reaches the log with the proxy's name and its cause (the client sees only its
// connection closed). The server is the framing server above, which takes the multiplexer's
// reserved name for a loopback port that nothing serves and closes the connection at once
// (ss-server first resolves that name, which may take the name servers' whole time-out).
TEST_F(ShadowsocksE2E, RefusedMultiplexerSessionIsLogged) {
  auto cipher = shadowsocks::shadowaead::AESGCM(shadowsocks::crypto::Kdf(kPassword, 32));
  ASSERT_TRUE(cipher);
  listener::testutil::Server server([ss = *cipher](int conn) { serveSsFraming(*ss, conn); });
  for (const char* mux : {"smux", "yamux"}) {
    SCOPED_TRACE(mux);
    testing::LogTap tap;
    auto p = outbound("aes-256-gcm", server.Port(), "", mux);
    ASSERT_TRUE(p) << p.error().Message();
    int status = -1;
    (void)testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                               " http://localhost:" + std::to_string(target_.Port()) + "/",
                           &status, 10);
    EXPECT_NE(status, 0);
    EXPECT_FALSE(tap.WaitFor({"ss-aes-256-gcm", " error: ", mux}, std::chrono::seconds(15)).empty()) << tap.Text();
  }
}

}  // namespace
}  // namespace vantorel
