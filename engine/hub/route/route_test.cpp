// The control server against real clients: curl (plain, TLS with client certificates, unix
// socket) and a WebSocket client from python3-websockets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>
#include <mutex>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "component/geodata/geodata.h"
#include "component/http/test_server.h"
#include "constant/path.h"
#include "hub/route/http.h"
#include "hub/route/route.h"
#include "listener/listener.h"
#include "log/log.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tunnel/tunnel.h"

namespace vantorel::route {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;

struct Reply {
  int code = 0;
  std::string body;
  std::string headers;
};

// curl with extra arguments; the status, body and (lower-cased) headers.
Reply curl(const std::string& args) {
  auto dir = fs::temp_directory_path() / "vantorel-route-test";
  fs::create_directories(dir);
  // One file per process: ctest runs the route tests side by side.
  auto hdr = (dir / ("headers-" + std::to_string(::getpid()))).string();
  auto r = RunShell("curl -s -m 10 -D " + hdr + " -w '\\n%{http_code}' " + args);
  Reply out;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.code = std::atoi(r.out.c_str() + nl + 1);
  out.body = r.out.substr(0, nl);
  std::ifstream in(hdr);
  out.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (auto& ch : out.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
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
  return RunShell("/usr/bin/python3 " + path.string() + " '" + url + "' " + std::to_string(count) + " '" + header + "'").out;
}

std::string start(Config cfg) {
  ReCreateServer(std::move(cfg));
  WaitStarted();
  return ListeningAddresses().Plain;
}

class RouteTest : public ::testing::Test {
 protected:
  void TearDown() override { start({}); }
};

TEST_F(RouteTest, BearerSecretAndRoutes) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "se cret";
  auto addr = start(cfg);
  ASSERT_FALSE(addr.empty());
  auto url = "http://" + addr;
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
  auto r = curl(auth + "-X POST " + url + "/version");
  EXPECT_EQ(r.code, 405);
  EXPECT_NE(r.headers.find("allow: get"), std::string::npos);
  EXPECT_EQ(curl(auth + url + "/nothing").code, 404);
}

TEST_F(RouteTest, WithoutSecretOnlyThisMachineMayTalk) {
  Config cfg;
  cfg.Addr = "0.0.0.0:0";  // narrowed to loopback
  auto addr = start(cfg);
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  auto url = "http://" + addr + "/";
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
  for (const auto& c : cases) EXPECT_EQ(curl(c.args + " " + url).code, c.code) << c.args;
  // A listed origin is let in.
  cfg.Cors.AllowOrigins = {"https://*.dash.example"};
  url = "http://" + start(cfg) + "/";
  auto r = curl("-H 'Origin: https://my.dash.example' " + url);
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.headers.find("access-control-allow-origin: https://my.dash.example"), std::string::npos);
  EXPECT_EQ(curl("-H 'Origin: http://my.dash.example' " + url).code, 403);
}

TEST_F(RouteTest, CorsPreflight) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "http://" + start(cfg) + "/configs";
  auto pre = [&](const std::string& headers) {
    return curl("-X OPTIONS -H 'Origin: https://a.example' -H 'Access-Control-Request-Method: patch' " + headers + " " + url);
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
  auto sock = (dir / "sub" / "ctl.sock").string();
  Config cfg;
  cfg.UnixAddr = sock;
  cfg.Secret = "s";
  constant::Path().SetHomeDir(dir.string());
  fs::create_directories(dir);
  start(cfg);
  ASSERT_EQ(ListeningAddresses().Unix, sock);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(curl("--unix-socket " + sock + " http://localhost/").code, 401);
  EXPECT_EQ(curl("--unix-socket " + sock + " -H 'Authorization: Bearer s' http://localhost/").code, 200);
  // A stale socket is replaced at the next start; a plain file in the way is left alone.
  start(cfg);
  EXPECT_EQ(curl("--unix-socket " + sock + " -H 'Authorization: Bearer s' http://localhost/version").code, 200);
  start({});
  fs::remove(sock);
  std::ofstream(sock) << "keep";
  start(cfg);
  EXPECT_EQ(ListeningAddresses().Unix, "");
  EXPECT_TRUE(fs::is_regular_file(sock));
  // A path outside home and the safe paths is refused.
  cfg.UnixAddr = "/tmp/vantorel-outside-home.sock";
  start(cfg);
  EXPECT_EQ(ListeningAddresses().Unix, "");
  fs::remove_all(dir);
}

TEST_F(RouteTest, TLSWithClientCertificates) {
  auto dir = fs::temp_directory_path() / "vantorel-route-tls";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto d = dir.string();
  auto gen = RunShell(
      "cd " + d +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
          " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
          " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
          " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile san.ext"
          " && openssl req -newkey rsa:2048 -nodes -keyout cli.key -out cli.csr -subj /CN=client"
          " && openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2",
      true);
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto read = [&](const char* f) {
    std::ifstream in(dir / f);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  cfg.Certificate = read("srv.pem");
  cfg.PrivateKey = read("srv.key");
  cfg.ClientAuthCert = read("ca.pem");  // with no mode named: require and verify
  start(cfg);
  auto addr = ListeningAddresses().TLS;
  ASSERT_FALSE(addr.empty());
  auto base = "--cacert " + d + "/ca.pem -H 'Authorization: Bearer s' https://" + addr + "/version";
  EXPECT_EQ(curl("--cert " + d + "/cli.pem --key " + d + "/cli.key " + base).code, 200);
  EXPECT_EQ(curl(base).code, 0);  // no client certificate: the handshake fails
  // "verify-if-given" without a CA pool does not start.
  cfg.ClientAuthType = "verify-if-given";
  cfg.ClientAuthCert.clear();
  start(cfg);
  EXPECT_EQ(ListeningAddresses().TLS, "");
  // No certificate given: a fresh self-signed one.
  cfg = {};
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s";
  start(cfg);
  EXPECT_EQ(curl("-k -H 'Authorization: Bearer s' https://" + ListeningAddresses().TLS + "/").code, 200);
  fs::remove_all(dir);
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
  EXPECT_NE(logs.find("\"level\":\"warn\",\"message\":\"route test warning\",\"fields\":[]"), std::string::npos) << logs;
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
      {hs + "-H 'Sec-WebSocket-Key: short' -H 'Sec-WebSocket-Version: 13'", 400, "handshake error: bad Sec-WebSocket-Key header"},
      {"-H 'Upgrade: websocket' -H 'Connection: keep-alive' " + key + "-H 'Sec-WebSocket-Version: 13'", 400,
       "handshake error: bad Connection header"},
  };
  for (const auto& c : cases) {
    auto r = curl(auth + c.args + " http://" + addr + "/traffic");
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(curl(auth + "'http://" + addr + "/logs?level=INFO'").code, 400);
  EXPECT_EQ(curl(auth + hs + key + "-H 'Sec-WebSocket-Version: 13' 'http://" + addr + "/connections?interval=x'").code, 400);
}

TEST(WebSocketFrame, HeaderSizes) {
  EXPECT_EQ(WsFrameHeader(1, 125).size(), 2u);
  EXPECT_EQ(WsFrameHeader(1, 126), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(WsFrameHeader(1, 65535).size(), 4u);
  EXPECT_EQ(WsFrameHeader(1, 65536).size(), 10u);
}

TEST(SafeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(SafeEqual("secret", "secret"));
  EXPECT_FALSE(SafeEqual("secret", "secreT"));
  EXPECT_FALSE(SafeEqual("secret", "secret "));
  EXPECT_FALSE(SafeEqual("", "x"));
}

TEST_F(RouteTest, ProxyAndGroupRoutes) {
  auto direct = adapter::NewProxy(outbound::NewDirect());
  auto members = *provider::NewCompatibleProvider(
      "members", {direct}, provider::NewHealthCheck({direct}, "https://test.invalid/generate_204", 0, 0, true, {}));
  outboundgroup::GroupCommonOption opt;
  opt.Name = "sel/one";
  opt.Type = "select";
  auto provider = adapter::NewProxy(*outboundgroup::NewSelector(opt, {members}));
  opt.Name = "auto";
  opt.Type = "url-test";
  auto autoGroup = adapter::NewProxy(*outboundgroup::NewURLTest(opt, {members}));
  tunnel::ProxyTable table{{"DIRECT", direct}, {"sel/one", provider}, {"auto", autoGroup}};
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
  EXPECT_EQ(curl(url + "/proxies/DIRECT -X PUT -d '{\"name\":\"x\"}'").body, "{\"message\":\"Must be a Selector\"}\n");
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d 'nope'").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d '{\"name\":\"x\"}'").body,
            "{\"message\":\"Selector update error: proxy not exist\"}\n");
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X PUT -d '{\"name\":\"DIRECT\"}'").code, 204);
  EXPECT_EQ(curl(url + "/proxies/sel%2Fone -X DELETE").code, 400);
  // An automatic group: a fixed member is released, and a group test with no usable URL fails
  // as a whole.
  EXPECT_EQ(curl(url + "/proxies/auto -X PUT -d '{\"name\":\"DIRECT\"}'").code, 204);
  EXPECT_EQ(curl(url + "/proxies/auto -X DELETE").code, 204);
  EXPECT_EQ(curl(url + "'/group/auto/delay?url=&timeout=40000'").body,
            "{\"message\":\"get delay: all proxies timeout\"}\n");
  EXPECT_EQ(curl(url + "/group/DIRECT").code, 404);
  EXPECT_EQ(curl(url + "/group/sel%2Fone").code, 200);
  EXPECT_EQ(curl(url + "'/proxies/DIRECT/delay?url=&timeout=40000'").body, "{\"message\":\"Body invalid\"}\n");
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
  // A bad value changes nothing, not even the keys before it.
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"log-level\":\"debug\",\"mode\":\"x\"}'").body, "{\"message\":\"Body invalid\"}\n");
  EXPECT_EQ(log::CurrentLevel(), level);
  auto r = curl(url);
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"mode\":\"global\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"tuic-server\":{"), std::string::npos);
  EXPECT_EQ(r.body.find("\"token\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"users\""), std::string::npos);
  EXPECT_EQ(curl(url + " -X PUT -d '{\"path\":\"config.yaml\"}'").body, "{\"message\":\"path is not a absolute path\"}\n");
  tunnel::Default()->SetMode(tunnel::TunnelMode::Rule);
}

// PATCH moves a listener through the listener manager; a body with any bad value changes
// nothing at all.
TEST_F(RouteTest, PatchMovesListeners) {
  testing::MixedEngine engine(tunnel::Default());  // the tunnel with a DIRECT proxy
  ASSERT_TRUE(engine.Ok());
  testing::HttpServer target("patched");
  uint16_t oldPort = testing::FreePort();
  listener::ReCreateMixed(oldPort, tunnel::Default());
  ASSERT_EQ(listener::GetPorts().MixedPort, oldPort);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg) + "/configs";
  auto through = [&](uint16_t port) {
    return RunShell("curl -s -m 5 -x socks5h://127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
                    std::to_string(target.Port()) + "/");
  };
  ASSERT_EQ(through(oldPort).out, "patched");

  uint16_t newPort = testing::FreePort();
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mixed-port\":" + std::to_string(newPort) + "}'").code, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, newPort);
  EXPECT_EQ(through(newPort).out, "patched");
  EXPECT_EQ(through(oldPort).status, 7) << "the old port is closed";
  EXPECT_NE(curl(url).body.find("\"mixed-port\":" + std::to_string(newPort) + ","), std::string::npos);

  auto lan = listener::AllowLan();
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
  EXPECT_EQ(listener::GetPorts().MixedPort, newPort);
  EXPECT_EQ(listener::AllowLan(), lan);
  EXPECT_EQ(log::CurrentLevel(), level);
  EXPECT_EQ(through(newPort).out, "patched");

  // Inbounds this build lacks are refused rather than reported as started.
  auto r = curl(url + " -X PATCH -d '{\"mixed-port\":" + other + ",\"ss-config\":\"ss://YWVzLTEyOC1nY206cA@:8388\"}'");
  EXPECT_EQ(r.code, 501);
  EXPECT_EQ(r.body, "{\"message\":\"patching \\\"ss-config\\\": not built yet\"}\n");
  EXPECT_EQ(listener::GetPorts().MixedPort, newPort);

  // {} re-creates with the current values: the listener stays; port 0 closes it.
  EXPECT_EQ(curl(url + " -X PATCH -d '{}'").code, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, newPort);
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"mixed-port\":0,\"tun\":{}}'").code, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  EXPECT_NE(through(newPort).status, 0);

  // "tun" lays its keys over the last settings; "enable" counts as false when absent (so no
  // device is made here).
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tun\":{\"mtu\":1400,\"stack\":\"SYSTEM\",\"exclude-dst-port\":[1]}}'").code, 204);
  auto tun = listener::GetTunConf();
  EXPECT_FALSE(tun.Enable);
  EXPECT_EQ(tun.MTU, 1400u);
  EXPECT_EQ(tun.Stack.Value, constant::TUNStack::System);
  EXPECT_TRUE(tun.ExcludeDstPort.empty()) << "not a key a patch may set";
  EXPECT_EQ(curl(url + " -X PATCH -d '{\"tun\":{\"device\":\"utun9\"}}'").code, 204);
  EXPECT_EQ(listener::GetTunConf().MTU, 1400u);
  EXPECT_EQ(listener::GetTunConf().Device, "utun9");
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
      {"/dns/query?name=example.com", 500, "{\"message\":\"DNS section is disabled\"}\n"},
      {"/cache/fakeip/flush -X POST", 204, ""},
      {"/cache/dns/flush -X POST", 204, ""},
      {"/storage/k -X PUT -d 'not json'", 400, "{\"message\":\"Body invalid\"}\n"},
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
  if (geodata::GeoIPUsed() || geodata::ASNUsed() || geodata::GeoSiteUsed())
    GTEST_SKIP() << "another test of this process loaded geo databases";
  testing::TempDir home;
  auto oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  vantorel::http::testing::TestServer geo(
      [](const vantorel::http::testing::TestRequest&, vantorel::http::testing::TestResponse& res) { res.result(404); });
  geodata::SetGeoXUrls({"", "", "", "http://127.0.0.1:" + std::to_string(geo.Port()) + "/GeoSite.dat"});
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s";
  auto url = "-H 'Authorization: Bearer s' http://" + start(cfg);

  // Nothing loaded yet: nothing to fetch.
  EXPECT_EQ(curl(url + "/configs/geo -X POST").code, 204);
  EXPECT_EQ(geo.Accepted(), 0);
  // A rule needed GeoSite (its first load failed, which still marks it in use).
  EXPECT_FALSE(geodata::InitGeoSite());
  for (const auto* route : {"/configs/geo", "/upgrade/geo"}) {
    auto r = curl(url + route + " -X POST");
    EXPECT_EQ(r.code, 500) << route;
    EXPECT_EQ(r.body, "{\"message\":\"can't download GeoSite database file: 404 Not Found\"}\n") << route;
  }
  EXPECT_FALSE(fs::exists(home.Path() + "/GeoSite.dat"));
  geodata::SetGeoXUrls({});
  constant::Path().SetHomeDir(oldHome);
}

TEST_F(RouteTest, ReloadedConfigurationKeepsTheDashboardFilled) {
  testing::TempDir home, outside;
  auto oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  auto zip = [&](const std::string& content) {
    auto out = home.Path() + "/site.zip";
    RunShell("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
             "z.writestr('dist/index.html', sys.argv[2]); z.close()\" " + out + " " + content);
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
    auto yaml = "external-ui: ui\nexternal-ui-name: " + name + "\nexternal-ui-url: http://127.0.0.1:" +
                std::to_string(site.Port()) + "/site.zip\n";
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
  auto proxy = "-x socks5h://127.0.0.1:" + std::to_string(engine.Port()) + " http://127.0.0.1:" + std::to_string(target.Port()) + "/";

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
  auto slow = "-x socks5h://127.0.0.1:" + std::to_string(engine.Port()) + " http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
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
