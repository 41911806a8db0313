// The control server against real clients: curl (plain, TLS with client certificates, unix
// socket) and a WebSocket client from python3-websockets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "component/ca/test_certs.h"
#include "component/ech/key.h"
#include "component/ech/test_keys.h"
#include "component/geodata/geodata.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"
#include "component/resolver/resolver.h"
#include "component/tls/client.h"
#include "component/updater/ui.h"
#include "constant/dns.h"
#include "constant/path.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "hub/route/h2.h"
#include "hub/route/http.h"
#include "hub/route/route.h"
#include "inbound/access.h"
#include "listener/listener.h"
#include "protocol/tuic/server.h"
#include "tests/support/curl_upload.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tunnel/tunnel.h"

namespace vantorel::route {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;

// What one curl run brought back. A code of 0 means that no HTTP reply came, for instance after a
// failed TLS handshake.
struct Reply {
  int code = 0;
  std::string body;
  std::string headers;
  std::string version;  // "1.1", "2"
};

// A test CA in dir (ca.pem) with a server certificate for localhost and 127.0.0.1 (srv.pem,
// srv.key) and a client certificate (cli.pem, cli.key).
void makeCerts(const std::string& d) {
  auto gen =
      RunShell("cd " + d +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
                   " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
                   " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
                   " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
                   "-extfile san.ext"
                   " && openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=client"
                   " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2",
               true);
  ASSERT_EQ(gen.status, 0) << gen.out;
}

// A missing file gives the empty text, which a later comparison then reports.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// curl with extra arguments; the status, body, HTTP version and (lower-cased) headers.
Reply curl(const std::string& args) {
  auto dir = fs::temp_directory_path() / "vantorel-route-test";
  fs::create_directories(dir);
  // One file per process: ctest runs the route tests side by side.
  auto hdr = (dir / ("headers-" + std::to_string(::getpid()))).string();
  // -w appends a line with the status and the HTTP version after the body. The arguments reach the
  // shell as they are, so callers quote what needs quoting.
  auto r = RunShell("curl -s -m 10 -D " + hdr + " -w '\\n%{http_code} %{http_version}' " + args);
  Reply out;
  // The body may hold line feeds of its own, so the last one is searched for: "{}\n\n200 1.1"
  // splits into the body "{}\n" and the line "200 1.1".
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  // atoi stops at the blank before the version; curl prints 000 when there was no reply, which
  // gives 0.
  out.code = std::atoi(r.out.c_str() + nl + 1);
  if (auto sp = r.out.find(' ', nl); sp != std::string::npos) out.version = r.out.substr(sp + 1);
  out.body = r.out.substr(0, nl);
  std::ifstream in(hdr);
  out.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Names and values are both lowered, so the texts the tests look for in the headers must be
  // lower case.
  for (auto& ch : out.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Removed so that a later run that gets no reply cannot find these headers.
  fs::remove(hdr);
  return out;
}

// A WebSocket client: the first `count` text frames, one per line.
std::string wsRecv(const std::string& url, int count, const std::string& header = "") {
  static const char* script = R"PY(
import asyncio, sys, websockets
async def main(url, n, header):
    extra = [tuple(header.split(": ", 1))] if header else None
    # The server sends only: it answers no close frame, so waiting for one is pointless.
    async with websockets.connect(url, extra_headers=extra, close_timeout=0.2) as ws:
        for _ in range(n):
            msg = await asyncio.wait_for(ws.recv(), 10)
            sys.stdout.write(msg if isinstance(msg, str) else "BINARY\n")
try:
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
except Exception as e:
    print("ERROR", type(e).__name__, e)
)PY";
  auto path = fs::temp_directory_path() / ("vantorel-route-ws-" + std::to_string(::getpid()) + ".py");
  std::ofstream(path) << script;
  return RunShell("/usr/bin/python3 " + path.string() + " '" + url + "' " + std::to_string(count) + " '" + header + "'")
      .out;
}

// The listeners the configuration routes of these tests act on.
listener::Manager& testListeners() {
  static listener::Manager* m = new listener::Manager();
  return *m;
}

std::string start(Config cfg) {
  if (!cfg.Listeners) cfg.Listeners = &testListeners();
  ReCreateServer(std::move(cfg));
  WaitStarted();
  return ListeningAddresses().Plain;
}

// The server's state belongs to the process, not to the fixture, so each test applies its own
// configuration with start() and the teardown takes it back.
class RouteTest : public ::testing::Test {
 protected:
  // Other tests of this process may have applied a configuration, which routes the engine's own
  // requests through the tunnel and names a dashboard: these tests start without either.
  void SetUp() override {
    vantorel::http::SetInnerDial(nullptr);
    updater::SetUIUpdater(nullptr);
  }
  // A default Config names no address, so this closes the servers and opens none.
  void TearDown() override { start({}); }
};

TEST_F(RouteTest, BearerSecretAndRoutes) {
  Config cfg;
  // Port 0 lets the system choose a free port, so tests that run side by side do not collide.
  cfg.Addr = "127.0.0.1:0";
  // The blank in the secret shows that everything after "Bearer " is compared, not just the next
  // word.
  cfg.Secret = "se cret";
  auto addr = start(cfg);
  ASSERT_FALSE(addr.empty());
  auto url = "http://" + addr;
  // The refused headers are near misses: none at all, the scheme in lower case, the scheme without
  // a secret, and a secret cut by one letter.
  struct Case {
    std::string header;
    int code;
  } cases[] = {
      {"", 401},
      {"Authorization: bearer se cret", 401},
      {"Authorization: Bearer", 401},
      {"Authorization: Bearer se cre", 401},
      {"Authorization: Bearer se cret", 200},
  };
  for (const auto& c : cases) {
    // An empty header adds no -H option, so the first case sends no Authorization header.
    auto r = curl((c.header.empty() ? "" : "-H '" + c.header + "' ") + url + "/");
    EXPECT_EQ(r.code, c.code) << c.header;
    if (c.code == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  auto auth = std::string("-H 'Authorization: Bearer se cret' ");
  EXPECT_EQ(curl(auth + url + "/").body, "{\"hello\":\"kestrovan\"}\n");
  EXPECT_EQ(curl(auth + url + "/version").body, "{\"kelm\":true,\"version\":\"1.10.0\"}\n");
  // A query token serves WebSocket upgrades only.
  EXPECT_EQ(curl(url + "/?token=se%20cret").code, 401);
  // With the right secret, a known path and a wrong method give 405 and the methods allowed, while
  // an unknown path gives 404.
  auto r = curl(auth + "-X POST " + url + "/version");
  EXPECT_EQ(r.code, 405);
  EXPECT_NE(r.headers.find("allow: get"), std::string::npos);
  EXPECT_EQ(curl(auth + url + "/nothing").code, 404);
}

TEST_F(RouteTest, WithoutSecretOnlyThisMachineMayTalk) {
  Config cfg;
  cfg.Addr = "0.0.0.0:0";  // narrowed to loopback
  auto addr = start(cfg);
  // The server was asked to listen on every interface; without a secret it must report a loopback
  // address instead.
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  auto url = "http://" + addr + "/";
  // Loopback names pass in Host and in Origin with any port; a foreign name or the origin "null"
  // is refused. The last case is a POST that a browser sends without a preflight, so the refusal
  // has to come from the request itself.
  struct Case {
    std::string args;
    int code;
  } cases[] = {
      {"", 200},
      {"-H 'Host: localhost:9090'", 200},
      {"-H 'Host: [::1]:9090'", 200},
      {"-H 'Host: rebound.example:9090'", 403},
      {"-H 'Origin: http://127.0.0.1:8080'", 200},
      {"-H 'Origin: http://localhost'", 200},
      {"-H 'Origin: https://evil.example'", 403},
      {"-H 'Origin: null'", 403},
      {"-X POST -H 'Content-Type: text/plain' -H 'Origin: https://evil.example' -d x", 403},
  };
  // HTTP/2 gives the guard :authority as the Host header.
  for (std::string version : {"--http1.1", "--http2-prior-knowledge"}) {
    // Every case runs over both versions, and the version is compared too, so a silent fallback to
    // HTTP/1.1 would fail the test.
    for (const auto& c : cases) {
      auto r = curl(version + " " + c.args + " " + url);
      EXPECT_EQ(r.code, c.code) << version << " " << c.args;
      EXPECT_EQ(r.version, version == "--http1.1" ? "1.1" : "2");
    }
  }
  // A listed origin is let in.
  cfg.Cors.AllowOrigins = {"https://*.dash.example"};
  // A new server may get another port, so the address is read again.
  url = "http://" + start(cfg) + "/";
  auto r = curl("-H 'Origin: https://my.dash.example' " + url);
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.headers.find("access-control-allow-origin: https://my.dash.example"), std::string::npos);
  // The pattern names https, so the same host over http stays refused.
  EXPECT_EQ(curl("-H 'Origin: http://my.dash.example' " + url).code, 403);
}

TEST_F(RouteTest, CorsPreflight) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "http://" + start(cfg) + "/configs";
  auto pre = [&](const std::string& headers) {
    return curl("-X OPTIONS -H 'Origin: https://a.example' -H 'Access-Control-Request-Method: patch' " + headers + " " +
                url);
  };
  auto r = pre("-H 'Access-Control-Request-Headers: content-type, authorization'");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.headers.find("access-control-allow-origin: *"), std::string::npos);
  EXPECT_NE(r.headers.find("access-control-allow-methods: patch"), std::string::npos);
  EXPECT_NE(r.headers.find("access-control-allow-headers: content-type, authorization"), std::string::npos);
  EXPECT_NE(r.headers.find("access-control-max-age: 300"), std::string::npos);
  r = pre("-H 'Access-Control-Request-Headers: x-other'");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.headers.find("access-control-allow-origin"), std::string::npos);
  EXPECT_NE(r.headers.find("vary: access-control-request-headers"), std::string::npos);
}

TEST_F(RouteTest, UnixSocket) {
  auto dir = fs::temp_directory_path() / "vantorel-route-unix";
  fs::remove_all(dir);
  // The "sub" directory is not made by the test, so the server has to create it.
  auto sock = (dir / "sub" / "ctl.sock").string();
  Config cfg;
  cfg.UnixAddr = sock;
  cfg.Secret = "s";
  // The home directory is moved here because a socket path outside home and the safe paths is
  // refused, as the end of this test checks.
  constant::Path().SetHomeDir(dir.string());
  fs::create_directories(dir);
  start(cfg);
  ASSERT_EQ(ListeningAddresses().Unix, sock);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret is asked for on the unix socket as well; file permissions do not replace it.
  EXPECT_EQ(curl("--unix-socket " + sock + " http://localhost/").code, 401);
  EXPECT_EQ(curl("--unix-socket " + sock + " -H 'Authorization: Bearer s' http://localhost/").code, 200);
  // A stale socket is replaced at the next start; a plain file in the way is left alone.
  start(cfg);
  EXPECT_EQ(curl("--unix-socket " + sock + " -H 'Authorization: Bearer s' http://localhost/version").code, 200);
  // The server is stopped first, so the plain file written next takes the place of a socket nobody
  // serves.
  start({});
  fs::remove(sock);
  std::ofstream(sock) << "keep";
  start(cfg);
  // An empty address means that this listener did not open, and the file must still be an ordinary
  // one afterwards.
  EXPECT_EQ(ListeningAddresses().Unix, "");
  EXPECT_TRUE(fs::is_regular_file(sock));
  // A path outside home and the safe paths is refused.
  cfg.UnixAddr = "/tmp/vantorel-outside-home.sock";
  start(cfg);
  EXPECT_EQ(ListeningAddresses().Unix, "");
  fs::remove_all(dir);
}

// Three configurations in turn: client certificates demanded, a mode that cannot work without its
// CA, and no certificate at all.
TEST_F(RouteTest, TLSWithClientCertificates) {
  auto dir = fs::temp_directory_path() / "vantorel-route-tls";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto d = dir.string();
  makeCerts(d);
  auto read = [&](const char* f) { return readFile(dir / f); };
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  cfg.Certificate = read("srv.pem");
  cfg.PrivateKey = read("srv.key");
  cfg.ClientAuthCert = read("ca.pem");  // with no mode named: require and verify
  start(cfg);
  auto addr = ListeningAddresses().TLS;
  ASSERT_FALSE(addr.empty());
  // Ends with the URL, so the client certificate options can be put in front of it; the secret is
  // sent in both requests and the certificate alone makes the difference.
  auto base = "--cacert " + d + "/ca.pem -H 'Authorization: Bearer s' https://" + addr + "/version";
  EXPECT_EQ(curl("--cert " + d + "/cli.pem --key " + d + "/cli.key " + base).code, 200);
  EXPECT_EQ(curl(base).code, 0);  // no client certificate: the handshake fails
  // "verify-if-given" without a CA pool does not start.
  cfg.ClientAuthType = "verify-if-given";
  // The server certificate is still valid here, so the missing CA pool is what keeps the listener
  // shut.
  cfg.ClientAuthCert.clear();
  start(cfg);
  EXPECT_EQ(ListeningAddresses().TLS, "");
  // No certificate given: a fresh self-signed one.
  cfg = {};
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  start(cfg);
  // -k accepts a certificate that no CA signed, as a self-signed one must be.
  EXPECT_EQ(curl("-k -H 'Authorization: Bearer s' https://" + ListeningAddresses().TLS + "/").code, 200);
  fs::remove_all(dir);
}

// ECH keys on the TLS listener: the engine's TLS 1.3 server opens our client's encrypted hello
// (the outer one names only the public name), and clients without ECH still get the controller
// over HTTP/2 and HTTP/1.1.
TEST_F(RouteTest, TLSWithECHKeys) {
  auto server = ca::testing::MakeCert("controller.test", "DNS:controller.test,IP:127.0.0.1", nullptr, false);
  auto key = ech::testing::MakeECHKey(3, "public.test");
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  cfg.Certificate = server.certPEM;
  cfg.PrivateKey = server.keyPEM;
  cfg.EchKey = ech::MarshalECHKeysPEM({key});
  start(cfg);
  auto addr = ListeningAddresses().TLS;
  ASSERT_FALSE(addr.empty());

  asio::io_context io;
  // Named: the coroutine refers to the lambda's captures until the loop below has run it.
  auto client = [&]() -> Task<std::pair<bool, std::string>> {
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(20)).first;
    auto tcp = co_await vantorel::http::DialDirect(ctx, addr);
    if (!tcp) co_return std::pair{false, tcp.error().Message()};
    auto c = ech::testing::ClientConfig("controller.test", server.cert, {key});
    c->Base.NextProtos = {"http/1.1"};
    auto conn = tls::Client(*tcp, c);
    if (auto r = co_await conn->HandshakeContext(ctx); !r) co_return std::pair{false, r.error().Message()};
    std::string req =
        "GET /version HTTP/1.1\r\nHost: controller.test\r\nAuthorization: Bearer s\r\nConnection: close\r\n\r\n";
    if (auto w = co_await conn->Write(std::as_bytes(std::span(req))); !w)
      co_return std::pair{false, w.error().Message()};
    std::string got;
    std::array<std::byte, 4096> buf;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return std::pair{conn->State().ECHAccepted, got};
  };
  auto f = asio::co_spawn(io, client(), asio::use_future);
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(50));
  auto [accepted, answer] = f.get();
  EXPECT_TRUE(accepted) << answer;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("\"version\""), std::string::npos) << answer;

  auto port = addr.substr(addr.rfind(':') + 1);
  auto dir = fs::temp_directory_path() / ("vantorel-route-ech-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ca.pem") << server.certPEM;
  for (const char* version : {"--http2", "--http1.1"}) {
    auto r =
        curl(std::string(version) + " --cacert " + (dir / "ca.pem").string() + " --resolve controller.test:" + port +
             ":127.0.0.1 -H 'Authorization: Bearer s' https://controller.test:" + port + "/version");
    EXPECT_EQ(r.code, 200) << version;
    EXPECT_EQ(r.version, std::string(version) == "--http2" ? "2" : "1.1");
  }
  fs::remove_all(dir);

  // Keys that do not parse: no TLS server.
  cfg.EchKey = "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----\n";
  start(cfg);
  EXPECT_EQ(ListeningAddresses().TLS, "");
}

#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_ROUTE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_ROUTE_TEST_ASAN 1
#endif
#endif

// Resident size of this process in bytes.
long residentBytes() {
  // The first two numbers of statm are the total and the resident size in pages. If the file
  // cannot be read, the result is 0.
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// PUT /debug/gc gives the allocator's free memory back to the system: blocks freed below one
// still in use stay resident until then. Only a debug server has the route.
TEST_F(RouteTest, DebugGcReturnsFreeMemory) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  cfg.IsDebug = true;
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg);
  // 405 instead of 404 shows that the route exists on a debug server and refuses GET.
  EXPECT_EQ(curl(url + "/debug/gc").code, 405);
  // 100,000 blocks of 2,048 bytes are 204,800,000 bytes, and the check below expects at least half
  // of them to go back. Blocks this small come from the heap; large ones could be mapped singly
  // and returned by free itself.
  constexpr size_t kBlock = 2048, kBlocks = 100000;
  std::vector<char*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    // Writing touches the pages; memory that was merely allocated need not be resident and would
    // not show in the measurement.
    std::memset(blocks.back(), 1, kBlock);
  }
  char* pin = static_cast<char*>(std::malloc(kBlock));  // keeps the freed space below the heap's top
  std::memset(pin, 1, kBlock);
  for (char* b : blocks) std::free(b);
  // The server runs in this process, so its own resident size can be compared before and after the
  // request. It is taken after the frees, so that just the route's effect is counted.
  const long before = residentBytes();
  auto r = curl(url + "/debug/gc -X PUT");
  const long after = residentBytes();
  // The pin is released after the second measurement; earlier, the heap's top could shrink by
  // itself.
  std::free(pin);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "");
#ifndef VANTOREL_ROUTE_TEST_ASAN
  // The sanitizer's allocator keeps its own heap, which the system allocator cannot trim.
  EXPECT_GT(before - after, long(kBlock * kBlocks / 2)) << before << " -> " << after;
#else
  (void)before;
  (void)after;
#endif
  cfg.IsDebug = false;
  url = "-H 'Authorization: Bearer s' http://" + start(cfg);
  // Without debug the path is unknown, not merely refused.
  EXPECT_EQ(curl(url + "/debug/gc -X PUT").code, 404);
}

TEST_F(RouteTest, WebSocketHandshakeAndStreams) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto addr = start(cfg);
  auto ws = "ws://" + addr;
  // A token serves the upgrade; a wrong one is refused even with a right header.
  auto traffic = wsRecv(ws + "/traffic?token=s", 1);
  EXPECT_TRUE(traffic.starts_with("{\"up\":")) << traffic;
  EXPECT_NE(wsRecv(ws + "/traffic?token=x", 1, "Authorization: Bearer s").find("ERROR"), std::string::npos);
  EXPECT_EQ(wsRecv(ws + "/memory", 1, "Authorization: Bearer s"), "{\"inuse\":0,\"oslimit\":0}\n");
  auto conns = wsRecv(ws + "/connections?token=s&interval=100", 2);
  EXPECT_EQ(std::count(conns.begin(), conns.end(), '\n'), 2) << conns;
  EXPECT_NE(conns.find("\"connections\":"), std::string::npos);

  // Log lines at the chosen level, structured.
  std::thread logger([] {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log::Infoln("route test info");
      log::Warnln("route test warning");
    }
  });
  auto logs = wsRecv(ws + "/logs?token=s&level=warning&format=structured", 2);
  logger.join();
  EXPECT_NE(logs.find("\"level\":\"warn\",\"message\":\"route test warning\",\"fields\":[]"), std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("route test info"), std::string::npos);

  // Handshake failures, answered by the server itself.
  auto auth = std::string("-H 'Authorization: Bearer s' ");
  auto hs = std::string("-H 'Upgrade: websocket' -H 'Connection: keep-alive, Upgrade' ");
  auto key = std::string("-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ");
  struct Case {
    std::string args;
    int code;
    std::string body;
  } cases[] = {
      {hs + key + "-H 'Sec-WebSocket-Version: 8'", 426, "handshake error: bad Sec-WebSocket-Version header"},
      {hs + key, 400, "handshake error: bad Sec-WebSocket-Version header"},
      {hs + "-H 'Sec-WebSocket-Key: short' -H 'Sec-WebSocket-Version: 13'", 400,
       "handshake error: bad Sec-WebSocket-Key header"},
      {"-H 'Upgrade: websocket' -H 'Connection: keep-alive' " + key + "-H 'Sec-WebSocket-Version: 13'", 400,
       "handshake error: bad Connection header"},
  };
  for (const auto& c : cases) {
    auto r = curl(auth + c.args + " http://" + addr + "/traffic");
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(curl(auth + "'http://" + addr + "/logs?level=INFO'").code, 400);
  EXPECT_EQ(curl(auth + hs + key + "-H 'Sec-WebSocket-Version: 13' 'http://" + addr + "/connections?interval=x'").code,
            400);
}

// HTTP/2 (TLS with ALPN "h2", and in the clear with prior knowledge, on TCP and on the unix
// socket) answers every route as HTTP/1.1 does: one router, one set of checks and bounds.
TEST_F(RouteTest, Http2AnswersAsHttp1) {
  testing::TempDir dir;
  makeCerts(dir.Path());
  ASSERT_FALSE(HasFatalFailure());
  auto home = constant::Path().HomeDir();
  constant::Path().SetHomeDir(dir.Path());
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.UnixAddr = dir.Path() + "/ctl.sock";
  cfg.Secret = "s";
  cfg.Certificate = readFile(dir.Path() + "/srv.pem");
  cfg.PrivateKey = readFile(dir.Path() + "/srv.key");
  start(cfg);
  auto addrs = ListeningAddresses();
  ASSERT_FALSE(addrs.Plain.empty());
  ASSERT_FALSE(addrs.TLS.empty());
  ASSERT_FALSE(addrs.Unix.empty());
  auto tlsPort = addrs.TLS.substr(addrs.TLS.rfind(':') + 1);
  auto ca = "--cacert " + dir.Path() + "/ca.pem ";
  struct Transport {
    std::string opts;  // curl's options
    std::string url;   // up to the path
    std::string version;
  } transports[] = {
      {"--http1.1", "http://" + addrs.Plain, "1.1"},
      {"--http2-prior-knowledge", "http://" + addrs.Plain, "2"},
      // An Upgrade: h2c offer is passed over: the reply comes in HTTP/1.1.
      {"--http2", "http://" + addrs.Plain, "1.1"},
      {ca + "--http2", "https://localhost:" + tlsPort, "2"},
      {ca + "--http1.1", "https://localhost:" + tlsPort, "1.1"},
      {"--unix-socket " + addrs.Unix + " --http2-prior-knowledge", "http://localhost", "2"},
  };
  std::string big = "\"" + std::string(900 * 1024, 'b') + "\"";
  auto bigFile = dir.Write("big.json", big);
  auto hugeFile = dir.Write("huge", std::string(kBodyLimit + 1, 'h'));
  const std::string auth = " -H 'Authorization: Bearer s'";
  struct Case {
    std::string args;  // path and options
    int code;
    std::string body;
  } cases[] = {
      {"/", 401, "{\"message\":\"Unauthorized\"}\n"},
      {"/ -H 'Authorization: bearer s'", 401, "{\"message\":\"Unauthorized\"}\n"},
      {"/version" + auth, 200, "{\"kelm\":true,\"version\":\"1.10.0\"}\n"},
      {"/version -X POST" + auth, 405, ""},
      {"/nothing" + auth, 404, "404 page not found\n"},
      {"/configs -X PATCH -d '{\"mode\":\"x\"}'" + auth, 400, "{\"message\":\"Body invalid\"}\n"},
      // 204 only when the whole body arrived: a JSON text cut short is "Body invalid".
      {"/storage/big -X PUT --data-binary @" + bigFile + auth, 204, ""},
      {"/configs -X OPTIONS -H 'Origin: https://a.example' -H 'Access-Control-Request-Method: PATCH'", 200, ""},
      {"/version -H 'X-Big: " + std::string(kHeaderLimit, 'x') + "'" + auth, 431, ""},
  };
  for (const auto& t : transports) {
    for (const auto& c : cases) {
      auto sp = std::min(c.args.find(' '), c.args.size());
      auto r = curl(t.opts + " '" + t.url + c.args.substr(0, sp) + "'" + c.args.substr(sp));
      EXPECT_EQ(r.code, c.code) << t.opts << " " << c.args.substr(0, 80);
      EXPECT_EQ(r.version, t.version) << t.opts << " " << c.args.substr(0, 80);
      EXPECT_TRUE(r.body == c.body) << t.opts << " " << c.args.substr(0, 80) << ": " << r.body.substr(0, 200);
      if (c.code == 405) {
        EXPECT_NE(r.headers.find("allow: get"), std::string::npos) << t.opts;
      }
      if (c.code == 200 && c.body.empty()) {
        EXPECT_NE(r.headers.find("access-control-max-age: 300"), std::string::npos) << t.opts;
      }
    }
    // A body past the bound is refused before the handler sees it, and the refusal reaches a client
    // still sending that body.
    const int runs = 5;
    EXPECT_EQ(testing::CurlUploadCodes(t.opts + " -X PUT" + auth + " '" + t.url + "/storage/huge'", hugeFile, runs),
              testing::Repeated("413", runs))
        << t.opts;
  }
  // Many requests on one HTTP/2 connection at once (over TLS: this curl cannot multiplex over
  // prior knowledge).
  std::string urls;
  for (int i = 0; i < 40; ++i) urls += " https://localhost:" + tlsPort + "/version";
  auto many =
      RunShell("curl -sS -m 20 -Z --parallel-max 40 --http2 " + ca + "-H 'Authorization: Bearer s'" + urls, true);
  size_t answers = 0;
  for (auto at = many.out.find("\"kelm\""); at != std::string::npos; at = many.out.find("\"kelm\"", at + 1)) ++answers;
  EXPECT_EQ(answers, 40u) << many.out.substr(0, 3000);
  constant::Path().SetHomeDir(home);
}

// The streams over HTTP/2: records arrive as DATA frames while the client reads, and a stream
// that the client resets ends its handler at once, even one that has nothing to send.
TEST_F(RouteTest, Http2StreamsEndWithTheirStream) {
  // The end of a log handler is seen through HasSubscribers(), which another subscriber in the
  // process would keep true.
  if (log::detail::HasSubscribers()) GTEST_SKIP() << "another part of this process follows the log";
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  // -N makes curl hand on each record as it arrives; otherwise output held in its buffer could be
  // missing at the time limit. The address comes last, so a path can be appended.
  auto base = "curl -s -N --http2-prior-knowledge -H 'Authorization: Bearer s' http://" + start(cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto traffic = RunShell(base + "/traffic -m 3.5");
  EXPECT_EQ(traffic.status, 28);  // cut by curl's own time limit: the stream never ends itself
  // Together with curl's exit status this shows that the stream stayed open until the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // One record a second, the first a second in (a busy machine may start curl late).
  auto records = std::count(traffic.out.begin(), traffic.out.end(), '\n');
  // In 3.5 seconds records fall at about 1, 2 and 3 seconds: three at best, two when curl started
  // late.
  EXPECT_GE(records, 2) << traffic.out;
  EXPECT_LE(records, 3) << traffic.out;
  EXPECT_TRUE(traffic.out.starts_with("{\"up\":")) << traffic.out;
  // The limit of 1.5 seconds leaves room for one record, so the whole output can be compared.
  auto memory = RunShell(base + "/memory -m 1.5");
  EXPECT_EQ(memory.out, "{\"inuse\":0,\"oslimit\":0}\n");

  // Runs beside this thread, which logs for about two seconds while the client listens for three.
  auto logs = std::async(std::launch::async, [&] { return RunShell(base + "'/logs?level=warning' -m 3").out; });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log::Warnln("h2 route test warning");
  }
  // get() waits for that curl to end, so its subscription does not overlap with the silent stream
  // tested next by more than its clean-up.
  EXPECT_NE(logs.get().find("{\"type\":\"warning\",\"payload\":\"h2 route test warning\"}\n"), std::string::npos);
  // A silent log stream writes nothing, so only the reset tells it that its client left.
  auto silent = RunShell(base + "'/logs?level=silent' -m 1");
  EXPECT_EQ(silent.status, 28);
  bool gone = false;
  // The server notices the reset on its own thread, so up to one second is allowed, in steps of 20
  // ms.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !log::detail::HasSubscribers();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the log stream outlived its HTTP/2 stream";
}

// Raw HTTP/2 frames no client library would send: floods of streams, resets, pings and
// settings. Each ends in refused streams or a closed connection, never in a growing server.
std::string h2Flood(const std::string& addr, const std::string& mode, int count) {
  static const char* script = R"PY(
import socket, struct, sys, time
host, port = sys.argv[1].rsplit(':', 1)
mode, n = sys.argv[2], int(sys.argv[3])
def frame(t, flags, sid, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([t, flags]) + struct.pack('>I', sid) + payload
def lit(k, v):  # literal header field without indexing, plain strings
    return b'\x00' + bytes([len(k)]) + k + bytes([len(v)]) + v
def request(sid, path):
    block = (lit(b':method', b'GET') + lit(b':scheme', b'http') + lit(b':authority', b'127.0.0.1') +
             lit(b':path', path) + lit(b'authorization', b'Bearer s'))
    return frame(1, 0x5, sid, block)  # END_STREAM | END_HEADERS
s = socket.create_connection((host, int(port)))
s.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0))
try:
    if mode == 'open':
        s.sendall(b''.join(request(2 * i + 1, b'/logs?level=silent') for i in range(n)))
    elif mode == 'reset':
        s.sendall(b''.join(request(2 * i + 1, b'/logs?level=silent') + frame(3, 0, 2 * i + 1, struct.pack('>I', 8))
                           for i in range(n)))
    elif mode == 'ping':
        chunk = b''.join(frame(6, 0, 0, struct.pack('>Q', i)) + frame(4, 0, 0, struct.pack('>HI', 4, 65535))
                         for i in range(1000))
        for _ in range(n // 1000):
            s.sendall(chunk)
except OSError:
    print('closed')
    sys.exit(0)
heads = refused = goaway = 0
buf = b''
s.settimeout(3)
deadline = time.time() + 5
try:
    while time.time() < deadline:
        data = s.recv(65536)
        if not data:
            print('closed', end=' ')
            break
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], 'big')
            if len(buf) < 9 + length:
                break
            t, payload = buf[3], buf[9:9 + length]
            buf = buf[9 + length:]
            if t == 1:
                heads += 1
            elif t == 3 and payload == struct.pack('>I', 7):
                refused += 1
            elif t == 7:
                goaway += 1
        if mode == 'open' and heads + refused >= n:
            break
except socket.timeout:
    pass
except OSError:
    print('closed', end=' ')
print('heads=%d refused=%d goaway=%d' % (heads, refused, goaway))
)PY";
  auto path = fs::temp_directory_path() / ("vantorel-route-h2-" + std::to_string(::getpid()) + ".py");
  std::ofstream(path) << script;
  return RunShell(
             "timeout 60 /usr/bin/python3 " + path.string() + " " + addr + " " + mode + " " + std::to_string(count),
             true)
      .out;
}

TEST_F(RouteTest, Http2FloodsAreBounded) {
  if (log::detail::HasSubscribers()) GTEST_SKIP() << "another part of this process follows the log";
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto addr = start(cfg);
  // Gives the handlers up to two seconds to leave, since they end after the client has gone. Every
  // handler started here follows the log, so no subscriber means no handler left.
  auto subscribersGone = [] {
    for (int i = 0; i < 100; ++i) {
      if (!log::detail::HasSubscribers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // Streams past the announced limit are refused; those taken answer.
  auto open = h2Flood(addr, "open", 300);
  EXPECT_NE(open.find("heads=" + std::to_string(kH2MaxStreams) + " refused=" + std::to_string(300 - kH2MaxStreams)),
            std::string::npos)
      << open;
  EXPECT_TRUE(subscribersGone()) << "handlers outlived their connection";
  // Rapid resets leave no handlers behind.
  auto reset = h2Flood(addr, "reset", 3000);
  EXPECT_TRUE(subscribersGone()) << reset;
  // Pings and settings sent without reading the answers end the connection.
  auto ping = h2Flood(addr, "ping", 2000000);
  EXPECT_NE(ping.find("closed"), std::string::npos) << ping;
  // The server still serves.
  auto r = curl("--http2-prior-knowledge -H 'Authorization: Bearer s' http://" + addr + "/version");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.version, "2");
}

// DNS over HTTPS on the controller through real DoH clients: dig over TLS (ALPN "h2") and over
// HTTP/2 in the clear, answered by the engine's DNS stack from a local dnsmasq.
TEST_F(RouteTest, DnsOverHttpsWithDig) {
  auto dnsmasq = testing::StartDnsmasq({"--address=/h2.test/10.9.8.7"});
  if (!dnsmasq) GTEST_SKIP() << dnsmasq.skipReason;
  auto resolvers = dns::NewResolver({.Main = {{.Net = "", .Addr = "127.0.0.1:" + std::to_string(dnsmasq.port)}}});
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 0, false);
  // Resolver and service are global to the process and are set back to null at the end; other
  // tests expect DNS to be disabled.
  resolver::SetDefaultResolver(resolvers);
  resolver::SetService(dns::NewService(resolvers, enhancer));
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  // This is the path dig asks by default, so none is named in its arguments.
  cfg.DohServer = "/dns-query";
  start(cfg);
  auto addrs = ListeningAddresses();
  auto port = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };
  // The first form goes to the TLS listener, the second speaks HTTP/2 in the clear to the plain
  // one.
  for (const auto& args : {"+https -p " + port(addrs.TLS), "+http-plain -p " + port(addrs.Plain)}) {
    // A single try, so a first query that fails is not hidden by a second. dig sends no bearer
    // secret, and the answer must come all the same.
    auto r = RunShell("dig +short +tries=1 +time=5 @127.0.0.1 " + args + " h2.test A", true);
    EXPECT_EQ(r.out, "10.9.8.7\n") << args;
  }
  resolver::SetService(nullptr);
  resolver::SetDefaultResolver(nullptr);
}

TEST(WebSocketFrame, HeaderSizes) {
  // The tested lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536.
  EXPECT_EQ(WsFrameHeader(1, 125).size(), 2u);
  // The bytes are 0x81 for a final text frame, 0x7e for a 16-bit length, then 0 and 126. The size
  // is given because the zero byte would otherwise end the string.
  EXPECT_EQ(WsFrameHeader(1, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(WsFrameHeader(1, 65535).size(), 4u);
  EXPECT_EQ(WsFrameHeader(1, 65536).size(), 10u);
}

// Covers a difference in the last character, a text that is a prefix of the other, and an empty
// one.
TEST(SafeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(SafeEqual("secret", "secret"));
  EXPECT_FALSE(SafeEqual("secret", "secreT"));
  EXPECT_FALSE(SafeEqual("secret", "secret "));
  EXPECT_FALSE(SafeEqual("", "x"));
}

TEST_F(RouteTest, ProxyAndGroupRoutes) {
  auto direct = adapter::NewProxy(outbound::NewDirect());
  // Both groups draw on this one provider, whose single member is DIRECT.
  auto members = *provider::NewCompatibleProvider(
      "members", {direct}, provider::NewHealthCheck({direct}, "https://test.invalid/generate_204", 0, 0, true, {}));
  outboundgroup::GroupCommonOption opt;
  // The slash in the name is deliberate: the routes can reach it only as sel%2Fone, escaped within
  // one segment.
  opt.Name = "sel/one";
  opt.Type = "select";
  auto provider = adapter::NewProxy(*outboundgroup::NewSelector(opt, {members}));
  opt.Name = "auto";
  opt.Type = "url-test";
  auto autoGroup = adapter::NewProxy(*outboundgroup::NewURLTest(opt, {members}));
  tunnel::ProxyTable table{{"DIRECT", direct}, {"sel/one", provider}, {"auto", autoGroup}};
  // The table goes into the process-wide tunnel; the last line of the test empties it again.
  tunnel::Default()->UpdateProxies(table, {});
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg);
  auto r = curl(url + "/proxies");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"DIRECT\":{"), std::string::npos) << r.body;
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone").code, 200);
  EXPECT_EQ(curl(url + "/proxies/nosuch").body, "{\"message\":\"Resource not found\"}\n");
  // DIRECT exists, but its adapter has no member to choose.
  EXPECT_EQ(curl(url + "/proxies/DIRECT -X PUT -d '{\"name\":\"x\"}'").body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d 'nope'").body, "{\"message\":\"Body invalid\"}\n");
  // The body is well formed here, so the refusal comes from the group, which has no member "x".
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d '{\"name\":\"x\"}'").body,
            "{\"message\":\"Selector update error: proxy not exist\"}\n");
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d '{\"name\":\"DIRECT\"}'").code, 204);
  // The choice just made cannot be deleted: a select group has no fixed member to release.
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X DELETE").code, 400);
  // An automatic group: a fixed member is released, and a group test with no usable URL fails
  // as a whole.
  EXPECT_EQ(curl(url + "/proxies/auto -X PUT -d '{\"name\":\"DIRECT\"}'").code, 204);
  // Succeeds because an automatic group can be released, in contrast to the select group above.
  EXPECT_EQ(curl(url + "/proxies/auto -X DELETE").code, 204);
  EXPECT_EQ(curl(url + "'/group/auto/delay?url=&timeout=40000'").body,
            "{\"message\":\"get delay: all proxies timeout\"}\n");
  // DIRECT is in the table, so this 404 comes from the group check and not from the lookup.
  EXPECT_EQ(curl(url + "/group/DIRECT").code, 404);
  EXPECT_EQ(curl(url + "/group/sel%2Fone").code, 200);
  // 40000 fits the group route's 32-bit timeout above but not the 16 bits of this one, hence "Body
  // invalid" before any test is run.
  EXPECT_EQ(curl(url + "'/proxies/DIRECT/delay?url=&timeout=40000'").body, "{\"message\":\"Body invalid\"}\n");
  // Zero is a valid number, but the deadline is over at once.
  EXPECT_EQ(curl(url + "'/proxies/DIRECT/delay?url=&timeout=0'").body, "{\"message\":\"Timeout\"}\n");
  tunnel::Default()->UpdateProxies({}, {});
}

TEST_F(RouteTest, ConfigRoutes) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg) + "/configs";
  auto level = log::CurrentLevel();
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mode\":\"GLOBAL\"}'").code, 204);
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Global);
  // Only the first value of a body counts.
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mode\":\"rule\"} {\"mode\":\"direct\"}'").code, 204);
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mode\":\"GLOBAL\"}'").code, 204);
  // A bad value changes nothing, not even the keys before it.
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"log-level\":\"debug\",\"mode\":\"x\"}'").body,
            "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(log::CurrentLevel(), level);
  auto r = curl(url);
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"mode\":\"global\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"tuic-server\":{"), std::string::npos);
  EXPECT_EQ(r.body.find("\"token\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"users\""), std::string::npos);
  // The client-address lists read back as they were last set.
  auto lists = std::tuple{inbound::SkipAuthPrefixes(), inbound::AllowedIPs(), inbound::DisAllowedIPs()};
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"skip-auth-prefixes\":[\"127.0.0.0/8\"],\"lan-allowed-ips\":[\"10.0.0.0/8\","
                       "\"::/0\"],\"lan-disallowed-ips\":[\"10.1.0.0/16\"]}'")
                .code,
            204);
  r = curl(url);
  for (const char* shown : {"\"skip-auth-prefixes\":[\"127.0.0.0/8\"]", "\"lan-allowed-ips\":[\"10.0.0.0/8\",\"::/0\"]",
                            "\"lan-disallowed-ips\":[\"10.1.0.0/16\"]"})
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown << " in " << r.body;
  inbound::SetSkipAuthPrefixes(*std::get<0>(lists));
  inbound::SetAllowedIPs(*std::get<1>(lists));
  inbound::SetDisAllowedIPs(*std::get<2>(lists));
  EXPECT_EQ(curl(url + " -X PUT -d '{\"path\":\"config.yaml\"}'").body,
            "{\"message\":\"path is not a absolute path\"}\n");
  tunnel::Default()->SetMode(tunnel::TunnelMode::Rule);
}

// PATCH moves a listener through the listener manager; a body with any bad value changes
// nothing at all.
TEST_F(RouteTest, PatchMovesListeners) {
  testing::MixedEngine engine(tunnel::Default());  // the tunnel with a DIRECT proxy
  ASSERT_TRUE(engine.Ok());
  testing::HttpServer target("patched");
  uint16_t oldPort = testing::FreePort();
  testListeners().ReCreateMixed(oldPort, tunnel::Default());
  ASSERT_EQ(testListeners().GetPorts().MixedPort, oldPort);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg) + "/configs";
  auto through = [&](uint16_t port) {
    return RunShell("curl -s -m 5 -x socks5h://127.0.0.1:" + std::to_string(port) +
                    " http://127.0.0.1:" + std::to_string(target.Port()) + "/");
  };
  ASSERT_EQ(through(oldPort).out, "patched");

  uint16_t newPort = testing::FreePort();
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mixed-port\":" + std::to_string(newPort) + "}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().MixedPort, newPort);
  EXPECT_EQ(through(newPort).out, "patched");
  EXPECT_EQ(through(oldPort).status, 7) << "the old port is closed";
  EXPECT_NE(curl(url).body.find("\"mixed-port\":" + std::to_string(newPort) + ","), std::string::npos);

  auto lan = testListeners().AllowLan();
  auto level = log::CurrentLevel();
  const std::string other = std::to_string(testing::FreePort());
  for (const std::string& body : std::vector<std::string>{
           "{\"mixed-port\":\"7890\"}",
           "{\"mixed-port\":70000}",
           "{\"mixed-port\":-1}",
           "{\"mixed-port\":1.5}",
           // A bad value after good ones: the good ones are not applied either.
           "{\"log-level\":\"debug\",\"allow-lan\":true,\"mixed-port\":" + other + ",\"bind-address\":1}",
           "{\"mixed-port\":" + other + ",\"lan-allowed-ips\":[\"10.0.0.0/33\"]}",
           "{\"mixed-port\":" + other + ",\"tun\":{\"enable\":true,\"stack\":\"nope\"}}",
           "{\"mixed-port\":" + other + ",\"tun\":{\"mtu\":\"big\"}}",
           "{\"mixed-port\":" + other + ",\"tun\":[]}",
           "{\"mixed-port\":" + other + ",\"tun\":{\"mtu\":-1}}",
           "{\"mixed-port\":" + other + ",\"tun\":{\"include-uid\":[1,-2]}}",
       }) {
    auto r = curl(url + " -X PATCH -d '" + body + "'");
    EXPECT_EQ(r.code, 400) << body;
    EXPECT_EQ(r.body, "{\"message\":\"Body invalid\"}\n") << body;
  }
  EXPECT_EQ(testListeners().GetPorts().MixedPort, newPort);
  EXPECT_EQ(testListeners().AllowLan(), lan);
  EXPECT_EQ(log::CurrentLevel(), level);
  EXPECT_EQ(through(newPort).out, "patched");

  // tuic-server starts the TUIC server over the last settings (a generated certificate here); GET
  // shows it without its credentials, and a bad value refuses the whole body.
  std::string tuicAddr = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto r = curl(url + " -X PATCH -d '{\"tuic-server\":{\"enable\":true,\"listen\":\"" + tuicAddr +
                "\",\"users\":{\"2dd61d93-75d8-4da4-ac0e-6aece7eac365\":\"pw\"}}}'");
  EXPECT_EQ(r.code, 204);
  EXPECT_TRUE(tuic::server::RunningTopLevel(testListeners()).Enable);
  EXPECT_EQ(tuic::server::RunningTopLevel(testListeners()).Listen, tuicAddr);
  auto tuicShown = curl(url);
  EXPECT_NE(tuicShown.body.find("\"listen\":\"" + tuicAddr + "\""), std::string::npos) << tuicShown.body;
  EXPECT_EQ(tuicShown.body.find("2dd61d93"), std::string::npos) << tuicShown.body;
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tuic-server\":{\"enable\":true,\"cwnd\":\"x\"}}'").code, 400);
  EXPECT_EQ(tuic::server::RunningTopLevel(testListeners()).Listen, tuicAddr);
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tuic-server\":{}}'").code, 204);  // absent "enable": off
  EXPECT_FALSE(tuic::server::RunningTopLevel(testListeners()).Enable);
  EXPECT_EQ(testListeners().GetPorts().MixedPort, newPort);

  // vmess-config starts the VMess server; GET shows its settings without the user's id.
  std::string vmessAddr = "127.0.0.1:" + std::to_string(testing::FreePort());
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"vmess-config\":\"vmess://u:secret-id@" + vmessAddr + "\"}'").code, 204);
  auto running = testListeners().GetPorts().VmessConfig;
  EXPECT_NE(running.find("\"listen\":\"" + vmessAddr + "\""), std::string::npos) << running;
  auto shown = curl(url).body;
  EXPECT_NE(shown.find(vmessAddr), std::string::npos) << shown;
  EXPECT_EQ(shown.find("secret-id"), std::string::npos) << shown;
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"vmess-config\":\"\"}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().VmessConfig, "");

  // ss-config starts the Shadowsocks server; the same text keeps it, the empty text stops it.
  std::string ss = "ss://aes-128-gcm:p@127.0.0.1:" + std::to_string(testing::FreePort());
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"ss-config\":\"" + ss + "\"}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().ShadowSocksConfig, ss);
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"ss-config\":\"\"}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().ShadowSocksConfig, "");

  // {} re-creates with the current values: the listener stays; port 0 closes it.
  EXPECT_EQ(curl(url + " -X PATCH -d '{}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().MixedPort, newPort);
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mixed-port\":0,\"tun\":{}}'").code, 204);
  EXPECT_EQ(testListeners().GetPorts().MixedPort, 0);
  EXPECT_NE(through(newPort).status, 0);

  // "tun" lays its keys over the last settings; "enable" counts as false when absent (so no
  // device is made here).
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tun\":{\"mtu\":1400,\"stack\":\"SYSTEM\",\"exclude-dst-port\":[1]}}'").code,
            204);
  auto tun = testListeners().GetTunConf();
  EXPECT_FALSE(tun.Enable);
  EXPECT_EQ(tun.MTU, 1400u);
  EXPECT_EQ(tun.Stack.Value, constant::TUNStack::System);
  EXPECT_TRUE(tun.ExcludeDstPort.empty()) << "not a key a patch may set";
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tun\":{\"device\":\"utun9\"}}'").code, 204);
  EXPECT_EQ(testListeners().GetTunConf().MTU, 1400u);
  EXPECT_EQ(testListeners().GetTunConf().Device, "utun9");
}

TEST_F(RouteTest, RuleDnsCacheAndStorageRoutes) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  cfg.DohServer = "/dns-query";
  auto base = "http://" + start(cfg);
  auto url = "-H 'Authorization: Bearer s' " + base;
  auto big = fs::temp_directory_path() / "vantorel-route-big.json";
  std::ofstream(big) << "\"" << std::string(1 << 20, 'a') << "\"";
  struct Case {
    std::string args;
    int code;
    std::string body;
  } cases[] = {
      {"/rules", 200, "{\"rules\":[]}\n"},
      {"/rules/disable -X PATCH -d '{\"x\":true}'", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/rules/disable -X PATCH -d '{\"0\":true,\"99999\":true}'", 204, ""},
      // A body is read as one value; what follows it is dropped, a value cut short is refused.
      {"/rules/disable -X PATCH -d '{\"0\":true} {\"x\":1} junk'", 204, ""},
      {"/rules/disable -X PATCH -d '{\"0\":true'", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/rules/disable -X PATCH -d ' '", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/dns/query?name=example.com", 500, "{\"message\":\"DNS section is disabled\"}\n"},
      {"/cache/fakeip/flush -X POST", 204, ""},
      {"/cache/dns/flush -X POST", 204, ""},
      {"/storage/k -X PUT -d 'not json'", 400, "{\"message\":\"Body invalid\"}\n"},
      // A stored value must be one JSON text and nothing else.
      {"/storage/k -X PUT -d '{} junk'", 400, "{\"message\":\"Body invalid\"}\n"},
      {"/storage/k -X PUT --data-binary @" + big.string(), 413, "{\"message\":\"payload exceeds 1MB limit\"}\n"},
      {"/storage/never", 200, "null"},
      {"/storage/missing -X DELETE", 204, ""},
      {"/restart", 405, ""},
      {"/upgrade/ui -X POST", 500, "{\"message\":\"can't download file: no dashboard is configured\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = curl(url + c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.body, c.body) << c.args;
  }
  // The DNS-over-HTTPS path lies outside authentication.
  EXPECT_EQ(curl(base + "/dns-query -X PUT").body, "DNS section is disabled");
  fs::remove(big);
}

TEST_F(RouteTest, GeoUpdateAnswers) {
  // The databases in use are remembered for the whole process, and the first check below needs
  // none to be in use.
  if (geodata::GeoIPUsed() || geodata::ASNUsed() || geodata::GeoSiteUsed())
    GTEST_SKIP() << "another test of this process loaded geo databases";
  testing::TempDir home;
  auto oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  // Answers every download with 404 and counts the connections, so the test can tell "not asked"
  // from "asked and failed".
  vantorel::http::testing::TestServer geo(
      [](const vantorel::http::testing::TestRequest&, vantorel::http::testing::TestResponse& res) { res.result(404); });
  // Just the GeoSite address is filled in, the database this test marks as in use.
  geodata::SetGeoXUrls({"", "", "", "http://127.0.0.1:" + std::to_string(geo.Port()) + "/GeoSite.dat"});
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg);

  // Nothing loaded yet: nothing to fetch.
  EXPECT_EQ(curl(url + "/configs/geo -X POST").code, 204);
  // The 204 came without a download: no connection reached the server.
  EXPECT_EQ(geo.Accepted(), 0);
  // A rule needed GeoSite (its first load failed, which still marks it in use).
  EXPECT_FALSE(geodata::InitGeoSite());
  // Both routes must give the same answer, with the download's own error in it.
  for (const auto* route : {"/configs/geo", "/upgrade/geo"}) {
    auto r = curl(url + route + " -X POST");
    EXPECT_EQ(r.code, 500) << route;
    EXPECT_EQ(r.body, "{\"message\":\"can't download GeoSite database file: 404 Not Found\"}\n") << route;
  }
  // The error reply must not have been saved as a database.
  EXPECT_FALSE(fs::exists(home.Path() + "/GeoSite.dat"));
  // Addresses and home directory are process-wide, so both are put back for the tests that follow.
  geodata::SetGeoXUrls({});
  constant::Path().SetHomeDir(oldHome);
}

TEST_F(RouteTest, ReloadedConfigurationKeepsTheDashboardFilled) {
  testing::TempDir home, outside;
  auto oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  auto zip = [&](const std::string& content) {
    auto out = home.Path() + "/site.zip";
    RunShell(
        "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
        "z.writestr('dist/index.html', sys.argv[2]); z.close()\" " +
        out + " " + content);
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::mutex mu;
  std::string archive = zip("v1");
  vantorel::http::testing::TestServer site(
      [&](const vantorel::http::testing::TestRequest&, vantorel::http::testing::TestResponse& res) {
        std::lock_guard lk(mu);
        res.body() = archive;
      });
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg);
  auto reload = [&](const std::string& name) {
    auto yaml = "external-ui: ui\nexternal-ui-name: " + name +
                "\nexternal-ui-url: http://127.0.0.1:" + std::to_string(site.Port()) + "/site.zip\n";
    boost::json::object body{{"payload", yaml}};
    auto file = home.Write("body.json", boost::json::serialize(body));
    return curl(url + "/configs -X PUT --data-binary @" + file).code;
  };

  // The apply fetches the dashboard into the empty folder.
  ASSERT_EQ(reload("dash"), 204);
  auto index = home.Path() + "/ui/dash/index.html";
  for (int i = 0; i < 100 && !fs::exists(index); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream first(index);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "v1");
  {
    std::lock_guard lk(mu);
    archive = zip("v2");
  }
  // The automatic download may still be finishing: a second one is refused until it has.
  Reply r;
  for (int i = 0; i < 50; i++) {
    r = curl(url + "/upgrade/ui -X POST");
    if (r.body.find("already running") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.code, 200) << r.body;
  std::ifstream second(index);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "v2");

  // A name that is a link out of the home directory: no dashboard, and nothing outside is touched.
  auto kept = outside.Write("keep", "mine");
  fs::create_directory_symlink(outside.Path(), home.Path() + "/ui/away");
  ASSERT_EQ(reload("away"), 204);
  r = curl(url + "/upgrade/ui -X POST");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "{\"message\":\"can't download file: no dashboard is configured\"}\n");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(outside.Path() + "/index.html"));
  constant::Path().SetHomeDir(oldHome);
}

TEST_F(RouteTest, LiveTrafficAndConnections) {
  testing::MixedEngine engine(tunnel::Default());
  ASSERT_TRUE(engine.Ok());
  testing::HttpServer target(std::string(256 * 1024, 'x'));
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto addr = start(cfg);
  auto proxy = "-x socks5h://127.0.0.1:" + std::to_string(engine.Port()) +
               " http://127.0.0.1:" + std::to_string(target.Port()) + "/";

  // Traffic figures move while curl downloads through the mixed port.
  std::atomic<bool> stop{false};
  std::thread downloads([&] {
    while (!stop) RunShell("curl -s -o /dev/null " + proxy);
  });
  auto traffic = wsRecv("ws://" + addr + "/traffic?token=s", 3);
  stop = true;
  downloads.join();
  auto last = traffic.rfind("\"downTotal\":");
  ASSERT_NE(last, std::string::npos) << traffic;
  EXPECT_GT(std::atoll(traffic.c_str() + last + 12), 256 * 1024) << traffic;

  // A held connection is listed, and DELETE closes it.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len);
  auto slow = "-x socks5h://127.0.0.1:" + std::to_string(engine.Port()) +
              " http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  auto curlDone = std::async(std::launch::async, [&] { return RunShell("curl -s -m 20 " + slow).status; });
  auto auth = std::string("-H 'Authorization: Bearer s' http://") + addr;
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto body = curl(auth + "/connections").body;
    auto at = body.find("\"id\":\"");
    if (at != std::string::npos) id = body.substr(at + 6, body.find('"', at + 6) - at - 6);
  }
  ASSERT_FALSE(id.empty());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(curl(auth + "/connections/" + id + " -X DELETE").code, 204);
  EXPECT_NE(curlDone.get(), 28);  // ended by the close, not by its own time limit
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(curl(auth + "/connections/nosuch -X DELETE").code, 204);
  ::close(held);
}

}  // namespace
}  // namespace vantorel::route
