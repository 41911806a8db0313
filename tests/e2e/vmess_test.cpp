// The VMess outbound against real servers on loopback. Debian's v2ray (4.34) serves VMess with
// two users (alterId 0 and 4) over each transport it has: TCP, TLS, WebSocket, WebSocket+TLS, the
// tcp `header: http` disguise and HTTP/2+TLS. For each, every security, the legacy header and
// global padding: curl through the engine's mixed port to a local HTTP server, and a datagram
// through its SOCKS5 UDP relay to a UDP echo (command 2). The forms newer than 4.34
// (authenticated length, XUDP with a global id, the packet-address encoding) run against our own
// VMess service behind a small listener, whose streams and datagrams go out through a tunnel of
// their own.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "tests/support/log_tap.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"
#include "tests/support/tunnel_doubles.h"
#include "tests/support/vmess_server.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

using structure::Value;
using structure::ValueMap;

constexpr const char* kAead = "b831381d-6324-4d53-ad4f-8cda48b30811";    // alterId 0
constexpr const char* kLegacy = "27848739-7e62-4138-9fd3-098a63964b6b";  // alterId 4

// The SHA-256 pin of a PEM certificate.
std::string vmessPinOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  X509_free(x);
  std::string out = ca::CalculateFingerprint(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

// One transport: v2ray's streamSettings (TLS added with `tls`) and the entry keys that match it.
struct Transport {
  const char* name;
  std::string stream;
  bool tls;
  ValueMap keys;
};

std::string v2rayVmessConfig(uint16_t port, const std::string& cert, const std::string& key, const Transport& t) {
  std::string stream = t.stream;
  if (t.tls) {
    stream += R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
              R"(", "keyFile": ")" + key + R"("}]})";
  }
  return R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "vmess",
      "settings": {"clients": [{"id": ")" +
         kAead + R"(", "alterId": 0}, {"id": ")" + kLegacy + R"(", "alterId": 4}]},
      "streamSettings": {)" +
         stream + R"(}}],
    "outbounds": [{"protocol": "freedom"}]})";
}

// A socket of the type bound to a free port on 127.0.0.1 (in *port).
int boundSocket(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Records the size of every datagram that reaches it, and answers each with one byte.
class UdpRecorder {
 public:
  // Only datagrams made of fill alone count: a port the kernel hands this recorder may have been
  // another test's a moment before, and that test's late datagrams are not ours.
  explicit UdpRecorder(char fill) {
    fd_ = boundSocket(SOCK_DGRAM, &port_);
    thread_ = std::thread([this, fill] {
      std::vector<char> b(70000);
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      for (ssize_t n; (n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen)) >= 0;
           fromLen = sizeof from) {
        if (n == 0 || std::find_if(b.begin(), b.begin() + n, [fill](char c) { return c != fill; }) != b.begin() + n) {
          continue;
        }
        {
          std::lock_guard l(mu_);
          sizes_.insert(size_t(n));
          total_ += size_t(n);
        }
        ::sendto(fd_, "k", 1, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~UdpRecorder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // The distinct sizes seen so far.
  std::set<size_t> Sizes() {
    std::lock_guard l(mu_);
    return sizes_;
  }
  // The bytes seen so far.
  size_t Total() {
    std::lock_guard l(mu_);
    return total_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<size_t> sizes_;
  size_t total_ = 0;
};

// Counts the bytes of every TCP connection to it until the peer's end of stream, then closes it.
class TcpSink {
 public:
  TcpSink() {
    fd_ = boundSocket(SOCK_STREAM, &port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard l(mu_);
        readers_.emplace_back([this, c] {
          std::vector<char> b(1 << 16);
          size_t total = 0;
          for (ssize_t n; (n = ::read(c, b.data(), b.size())) > 0;) total += size_t(n);
          ::close(c);
          std::lock_guard l(mu_);
          totals_.push_back(total);
        });
      }
    });
  }
  ~TcpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& t : readers_) t.join();
  }
  uint16_t Port() const { return port_; }
  // The byte counts of the connections ended so far, once there are n of them (a generous wait).
  std::vector<size_t> Totals(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard l(mu_);
        if (totals_.size() >= n) return totals_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard l(mu_);
    return totals_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> readers_;
  std::vector<size_t> totals_;
};

// Through a SOCKS5 port to 127.0.0.1:port: writes n bytes, half-closes and reads until the
// proxy closes. False when the proxy refused or a write failed.
bool socksSend(uint16_t socksPort, uint16_t port, size_t n) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  uint8_t greet[] = {5, 1, 0}, reply[16];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  ok = ok && ::write(fd, greet, 3) == 3 && ::read(fd, reply, 2) == 2 && ::write(fd, req, 10) == 10 &&
       ::read(fd, reply, 10) == 10 && reply[1] == 0;
  std::vector<char> b(1 << 16, 'v');
  for (size_t sent = 0; ok && sent < n;) {
    ssize_t w = ::write(fd, b.data(), std::min(b.size(), n - sent));
    ok = w > 0;
    if (ok) sent += size_t(w);
  }
  ::shutdown(fd, SHUT_WR);
  while (ok && ::read(fd, b.data(), b.size()) > 0) {
  }
  ::close(fd);
  return ok;
}

class VmessE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  // A "vmess" entry for 127.0.0.1:port with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(uint16_t port, const ValueMap& extra) {
    ValueMap option{{"name", "vmess"}, {"type", "vmess"}, {"server", "127.0.0.1"}, {"port", static_cast<int>(port)},
                    {"uuid", kAead},   {"alterId", 0},    {"cipher", "auto"},      {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {(*p)->Name(), *p}};
    tunnel_->UpdateProxies(std::move(proxies), {});
    tunnel_->UpdateRules({testing::MatchRule((*p)->Name())}, {}, {});
    return p;
  }

  bool curlWorks(const std::string& what) {
    int status = -1;
    auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                                    " http://localhost:" + std::to_string(target_.Port()) + "/",
                                &status);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out, target_.Body()) << what;
    return status == 0 && out == target_.Body();
  }
  // The sizes of the datagrams that come back for one of n bytes.
  std::vector<size_t> udpSizes(size_t n, size_t want) {
    std::string payload(n, 'u');
    payload.back() = '!';
    std::vector<size_t> sizes;
    for (const auto& p : testing::SocksUdpExchange(mixedPort_, echo_.Port(), payload, want)) sizes.push_back(p.size());
    return sizes;
  }
  // The sizes in which a datagram of n bytes reaches its destination (v2ray 4.34 reads datagrams
  // from the outside into 2048-byte buffers, so long answers cannot come back through it). The
  // first piece's answer ends the exchange; the rest of the n bytes get a generous while.
  std::set<size_t> arrivingSizes(size_t n) {
    UdpRecorder r('u');
    (void)testing::SocksUdpExchange(mixedPort_, r.Port(), std::string(n, 'u'), 1);
    for (int i = 0; i < 500 && r.Total() > 0 && r.Total() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r.Sizes();
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const tunnel::TunnelPtr& tunnel_ = engine_.Tunnel();
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  testing::HttpServer target_;
  testing::UdpEcho echo_;
};

// Each security with the AEAD header, the legacy header (alterId 4: "aes-128-cfb" and an AEAD
// body) and global padding, over each transport of v2ray 4.34, one v2ray per transport.
TEST_F(VmessE2E, V2RayEverySecurityOverEveryTransport) {
  const Transport transports[] = {
      {"tcp", R"("network": "tcp")", false, {}},
      {"tls", R"("network": "tcp")", true, {}},
      {"ws",
       R"("network": "ws", "wsSettings": {"path": "/vm"})",
       false,
       {{"network", "ws"}, {"ws-opts", ValueMap{{"path", "/vm"}}}}},
      {"ws+tls",
       R"("network": "ws", "wsSettings": {"path": "/vm"})",
       true,
       {{"network", "ws"}, {"ws-opts", ValueMap{{"path", "/vm"}}}}},
      {"http header",
       R"("network": "tcp", "tcpSettings": {"header": {"type": "http"}})",
       false,
       {{"network", "http"}, {"http-opts", ValueMap{{"method", "GET"}, {"path", std::vector<Value>{Value("/")}}}}}},
      {"h2+tls",
       R"("network": "http", "httpSettings": {"host": ["localhost"], "path": "/h2"})",
       true,
       {{"network", "h2"}, {"h2-opts", ValueMap{{"host", std::vector<Value>{Value("localhost")}}, {"path", "/h2"}}}}},
  };
  struct Case {
    const char* cipher;
    bool legacy;
    bool padding;
  } cases[] = {
      {"auto", false, false},
      {"aes-128-gcm", false, false},
      {"chacha20-poly1305", false, false},
      {"none", false, false},
      {"zero", false, false},
      {"aes-128-gcm", false, true},
      {"aes-128-cfb", true, false},
      {"chacha20-poly1305", true, true},
  };
  for (const auto& t : transports) {
    std::string cert;
    auto server = testing::StartV2Ray(
        [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, t); },
        &cert);
    if (!server) GTEST_SKIP() << server.skipReason;
    for (const auto& c : cases) {
      std::string what = std::string(t.name) + ", " + c.cipher + (c.legacy ? ", alterId 4" : "") +
                         (c.padding ? ", global padding" : "");
      ValueMap keys = t.keys;
      keys.Set("cipher", std::string(c.cipher));
      keys.Set("global-padding", c.padding);
      if (c.legacy) {
        keys.Set("uuid", std::string(kLegacy));
        keys.Set("alterId", 4);
      }
      if (t.tls) {
        keys.Set("tls", true);
        keys.Set("servername", "localhost");
        keys.Set("fingerprint", vmessPinOf(cert));
      }
      auto p = outbound(server.port, keys);
      ASSERT_TRUE(p) << what << ": " << p.error().Message();
      curlWorks(what);
      EXPECT_EQ(udpSizes(100, 1), std::vector<size_t>{100}) << what;
    }
  }
}

// Plain VMess UDP splits a long datagram into chunks of at most 15000 bytes; the server sends
// each on as a datagram of its own: a 20000-byte datagram through the mixed port's SOCKS5 UDP
// relay (which once dropped every datagram above 16 KiB) arrives as 15000 + 5000, through v2ray
// and through our service. The packet-address encoding cannot split (the later pieces would
// have no address): there a datagram that fits one chunk arrives whole and a longer one is
// refused, never sent in pieces.
TEST_F(VmessE2E, V2RayLongDatagramArrivesInPieces) {
  const Transport tcp{"tcp", R"("network": "tcp")", false, {}};
  auto server = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, tcp); });
  if (!server) GTEST_SKIP() << server.skipReason;
  testing::VmessServer own({{kAead, 0}, {kLegacy, 4}});
  ASSERT_TRUE(own.Ok());
  struct Case {
    const char* what;
    uint16_t port;
    ValueMap keys;
    size_t size;
    std::set<size_t> arrive;
  } cases[] = {
      // v2ray 4.34 (seen from outside) sends a UDP request's body on in pieces of at most 2048
      // bytes, whatever its chunks: 9 x 2048 + 1568. Our side sends 15000 + 5000 (as the next
      // case shows against our service), so the pieces are v2ray's own.
      {"v2ray", server.port, {{"cipher", "aes-128-gcm"}}, 20000, {1568, 2048}},
      {"v2ray, chacha20-poly1305", server.port, {{"cipher", "chacha20-poly1305"}}, 20000, {1568, 2048}},
      {"our service", own.Port(), {{"cipher", "aes-128-gcm"}}, 20000, {5000, 15000}},
      {"our service, the longest", own.Port(), {{"cipher", "aes-128-gcm"}}, 65497, {5497, 15000}},
      {"packet address, one chunk",
       own.Port(),
       {{"packet-encoding", "packet"}, {"cipher", "aes-128-gcm"}},
       14000,
       {14000}},
      {"packet address, too long", own.Port(), {{"packet-encoding", "packet"}, {"cipher", "aes-128-gcm"}}, 20000, {}},
  };
  for (const auto& c : cases) {
    auto p = outbound(c.port, c.keys);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_EQ(arrivingSizes(c.size), c.arrive) << c.what;
  }
}

// A stream's last bytes over WebSocket+TLS: 64 MiB through the mixed port, half-closed, round
// after round, to a sink behind the server; every byte of every round arrives, through our own
// server halves (TLS, WebSocket, VMess service) and through v2ray. v2ray 4.34 drops what it has
// read but not yet sent on when a WebSocket close frame comes (our half-close) before the body's
// end chunk: it lost up to a few hundred KiB per round when the body ended with the close frame
// alone (with or without TLS under the WebSocket; never over TCP or TLS without it, and never
// through our server halves). The request body now ends with its end chunk before the close frame.
TEST_F(VmessE2E, WebsocketTlsStreamEndsWhole) {
  const Transport ws{"ws+tls", R"("network": "ws", "wsSettings": {"path": "/vm"})", true, {}};
  std::string v2rayCert;
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, ws); },
      &v2rayCert);
  testing::VmessServer own({{kAead, 0}}, "127.0.0.1:0", {.tls = true, .websocket = true});
  ASSERT_TRUE(own.Ok());
  constexpr size_t kBytes = 64 << 20;
  constexpr size_t kRounds = 4;
  struct Server {
    const char* what;
    uint16_t port;
    std::string cert;
  };
  std::vector<Server> servers = {{"our server halves", own.Port(), own.CertPEM()}};
  if (v2ray) servers.push_back({"v2ray", v2ray.port, v2rayCert});
  for (const auto& srv : servers) {
    auto p = outbound(srv.port, {{"cipher", "aes-128-gcm"},
                                 {"network", "ws"},
                                 {"ws-opts", ValueMap{{"path", "/vm"}}},
                                 {"tls", true},
                                 {"servername", "localhost"},
                                 {"fingerprint", vmessPinOf(srv.cert)}});
    ASSERT_TRUE(p) << srv.what << ": " << p.error().Message();
    TcpSink sink;
    for (size_t i = 0; i < kRounds; ++i) EXPECT_TRUE(socksSend(mixedPort_, sink.Port(), kBytes)) << srv.what;
    auto totals = sink.Totals(kRounds);
    EXPECT_EQ(totals, std::vector<size_t>(kRounds, kBytes)) << srv.what;
  }
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
}

// The forms newer than v2ray 4.34, first against it (so the test notices if that ever changes):
// it refuses a stream under authenticated length and cannot carry the packet-address encoding
// (it looks the special name up), but it does carry XUDP frames (as Mux.Cool UDP sessions, the
// global id unread). Then the datagram forms against our service.
TEST_F(VmessE2E, NewerFormsAgainstOurService) {
  struct Case {
    const char* what;
    ValueMap keys;
    bool stream;  // a curl (else a datagram)
    bool v2ray;   // v2ray 4.34 carries it
  } cases[] = {
      {"authenticated length", {{"authenticated-length", true}, {"cipher", "aes-128-gcm"}}, true, false},
      {"xudp", {{"packet-encoding", "xudp"}}, false, true},
      {"packet address", {{"packet-encoding", "packet"}}, false, false},
  };
  const Transport tcp{"tcp", R"("network": "tcp")", false, {}};
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, tcp); });
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
  for (const auto& c : cases) {
    auto p = outbound(v2ray.port, c.keys);
    ASSERT_TRUE(p) << c.what;
    if (c.stream) {
      int status = -1;
      testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                           " http://localhost:" + std::to_string(target_.Port()) + "/",
                       &status, 5);
      EXPECT_EQ(status == 0, c.v2ray) << c.what;
    } else {
      EXPECT_EQ(udpSizes(100, 1).size(), c.v2ray ? 1u : 0u) << c.what;
    }
  }
  EXPECT_EQ(target_.Requests(), 0);

  testing::VmessServer own({{kAead, 0}, {kLegacy, 4}});
  ASSERT_TRUE(own.Ok());
  for (bool legacy : {false, true}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.what) + (legacy ? ", alterId 4" : "");
      ValueMap keys = c.keys;
      if (legacy) {
        keys.Set("uuid", std::string(kLegacy));
        keys.Set("alterId", 4);
      }
      if (c.stream) continue;  // see below
      auto p = outbound(own.Port(), keys);
      ASSERT_TRUE(p) << what;
      EXPECT_EQ(udpSizes(100, 1), std::vector<size_t>{100}) << what;
    }
  }
}

// A stream through the mixed port to our service, with and without authenticated length. The
// service's tunnel waits briefly for the client's first bytes under a read deadline and cuts that
// wait short once its dial is done; the request body's reader must read on after such a cut
// (it once kept the timeout as final, and curl got an empty reply now and then). Several rounds,
// so a request whose first chunk comes after the cut is among them.
TEST_F(VmessE2E, AuthenticatedLengthAgainstOurService) {
  testing::VmessServer own({{kAead, 0}, {kLegacy, 4}});
  ASSERT_TRUE(own.Ok());
  for (bool authLen : {true, false}) {
    auto p = outbound(own.Port(), {{"authenticated-length", authLen}, {"cipher", "aes-128-gcm"}});
    ASSERT_TRUE(p) << p.error().Message();
    for (int i = 0; i < 20; ++i) {
      if (!curlWorks(authLen ? "authenticated length" : "plain length")) break;
    }
  }
}

// A server that takes any WebSocket upgrade and then sends `after`, whatever comes; with `hangUp`
// it closes right after.
class RawWebsocketServer {
 public:
  explicit RawWebsocketServer(std::string after, bool hangUp = false)
      : server_([after, hangUp](int c) {
          auto head = listener::testutil::RecvUntil(c, "\r\n\r\n");
          std::string key;
          if (auto at = head.find("Sec-WebSocket-Key: "); at != std::string::npos) {
            key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
          }
          key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
          unsigned char digest[SHA_DIGEST_LENGTH];
          SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
          unsigned char accept[64];
          int n = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
          (void)listener::testutil::SendAll(c,
                                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                                            "Upgrade\r\nSec-WebSocket-Accept: " +
                                                std::string(reinterpret_cast<char*>(accept), size_t(n)) + "\r\n\r\n" +
                                                after);
          // The end is sent as a FIN; the client's bytes are still read, since closing with them
          // unread would reset the connection instead (what the client saw under load).
          if (hangUp) ::shutdown(c, SHUT_WR);
          char b[4096];
          while (::recv(c, b, sizeof b, 0) > 0) {
          }
        }) {}
  uint16_t Port() const { return server_.Port(); }

 private:
  listener::testutil::Server server_;
};

// Failures after the dial reach the log at the dial errors' level with the proxy's name and the
// cause (the client itself only sees its connection closed): a VMess request the server refuses,
// WebSocket frames no client may take, and a gRPC tunnel to an HTTP/2 server that is none (its
// 404 ends the tunnel at once, where it used to wait for the server's idle time-out). A
// connection that ends well says nothing.
TEST_F(VmessE2E, FailuresAfterTheDialAreLogged) {
  std::string cert;
  Transport tcp{"tcp", R"("network": "tcp")", false, {}};
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, tcp); },
      &cert);
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
  auto nghttpd = testing::StartNghttpd();
  if (!nghttpd) GTEST_SKIP() << nghttpd.skipReason;
  // A frame of 2^62 bytes is well formed but never ends: the server's end inside it is told; one
  // of 2^63 is malformed (the top bit of a length is clear), and so is a ping of 1,000,000 bytes.
  RawWebsocketServer longFrame(std::string("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10), true),
      badLength(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)),
      hugePing(std::string("\x89\x7f\x00\x00\x00\x00\x00\x0f\x42\x40", 10));
  ValueMap ws{{"network", "ws"}, {"ws-opts", ValueMap{{"path", "/vm"}}}};
  ValueMap grpc{{"network", "grpc"}, {"grpc-opts", ValueMap{{"grpc-service-name", "svc"}}}};
  struct Case {
    const char* what;
    uint16_t port;
    ValueMap keys;
    std::string cause;  // a part of the logged error
  } cases[] = {
      {"unknown id", v2ray.port, ValueMap{{"uuid", "00000000-0000-4000-8000-000000000001"}},
       "server closed the connection without a response"},
      {"2^62-byte frame cut short", longFrame.Port(), ws, "unexpected EOF"},
      {"2^63-byte frame", badLength.Port(), ws, "websocket error: frame length of 2^63 or more"},
      {"1,000,000-byte ping", hugePing.Port(), ws, "websocket error: control frame payload of 1000000 bytes"},
      // nghttpd waits for the end of the request's body, which a tunnel never sends.
      {"gRPC to nghttpd", nghttpd.port, grpc, "grpc: no response from 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogTap tap;
    auto p = outbound(c.port, c.keys);
    ASSERT_TRUE(p) << p.error().Message();
    int status = -1;
    (void)testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                               " http://localhost:" + std::to_string(target_.Port()) + "/",
                           &status, 20);
    EXPECT_NE(status, 0);
    auto line = tap.WaitFor({"using vmess error: ", c.cause});
    EXPECT_FALSE(line.empty()) << tap.Text();
  }
  testing::LogTap tap;
  auto p = outbound(v2ray.port, {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(curlWorks("a good request"));
  EXPECT_EQ(tap.Count(" error: "), 0) << tap.Text();
}

}  // namespace
}  // namespace vantorel
