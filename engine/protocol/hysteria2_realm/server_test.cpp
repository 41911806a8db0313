// The realm server: its request pieces (bodies, routes, client IP, validation) as tables; every
// route and error of its API through curl; event streams while connects wait (answered, unanswered,
// deregistered); seventeen connects at once; the sweeper under an injected clock; and our
// Hysteria2 client's rendezvous connect meeting an owner; keep-alive and the idle and head
// time-outs on raw sockets.

#include "protocol/hysteria2_realm/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/runtime.h"
#include "component/http/client.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "tests/support/net_util.h"
#include "tests/support/rendezvous_fixtures.h"
#include "tests/support/shell.h"

namespace vantorel::hysteria2_realm {
namespace {

using namespace std::chrono_literals;

// Runs DecodeBody over a table of texts. The rows keep a missing or null address list (nullopt)
// apart from an empty one: a heartbeat may leave the list out, but an empty list is refused with
// 400. They also show that decoding stops after the first JSON value, so trailing garbage does no
// harm, and that a null inside the list becomes an empty string, which is left for address
// validation to judge.
TEST(RealmPiecesTest, Bodies) {
  struct Case {
    std::string text;
    BodyStatus status;
    // Looked at only in rows whose status is Ok, as is the nonce below; the other rows fill in
    // placeholders.
    std::optional<std::vector<std::string>> addrs;
    std::string nonce;
  } cases[] = {
      {"", BodyStatus::Empty, std::nullopt, ""},
      {" \r\n\t", BodyStatus::Empty, std::nullopt, ""},
      {"null", BodyStatus::Ok, std::nullopt, ""},
      {R"({"ADDRESSES":["1.2.3.4:5"],"Nonce":"ab"})", BodyStatus::Ok, std::vector<std::string>{"1.2.3.4:5"}, "ab"},
      {R"({"addresses":[]} trailing garbage {)", BodyStatus::Ok, std::vector<std::string>{}, ""},
      {R"({"addresses":null,"other":{"x":[1,2]}})", BodyStatus::Ok, std::nullopt, ""},
      {R"({"addresses":[null,"a"]})", BodyStatus::Ok, std::vector<std::string>{"", "a"}, ""},
      {R"({"nonce":null})", BodyStatus::Ok, std::nullopt, ""},
      {R"({"addresses":"1.2.3.4:5"})", BodyStatus::Invalid, std::nullopt, ""},
      {R"({"addresses":[1]})", BodyStatus::Invalid, std::nullopt, ""},
      {R"({"nonce":5})", BodyStatus::Invalid, std::nullopt, ""},
      {R"(["1.2.3.4:5"])", BodyStatus::Invalid, std::nullopt, ""},
      {R"({"addresses":[)", BodyStatus::Invalid, std::nullopt, ""},
      {"7", BodyStatus::Invalid, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // A fresh body for each row, so that members decoded from an earlier row cannot make a later
    // one pass.
    RequestBody b;
    EXPECT_EQ(DecodeBody(c.text, b), c.status) << c.text;
    // After Empty or Invalid the test makes no demand on what the body holds, so a caller should
    // not read it then.
    if (c.status != BodyStatus::Ok) continue;
    EXPECT_EQ(b.Addresses, c.addrs) << c.text;
    EXPECT_EQ(b.Nonce, c.nonce) << c.text;
  }
}

// Checks the pure helpers without a server. The validators return the message that is sent to the
// client word for word, and nullopt stands for valid, so the texts here must match those in the
// error table further down.
TEST(RealmPiecesTest, ValidationRoutesAndClientIP) {
  EXPECT_EQ(ValidateAddresses({}), "at least one address required");
  // Nine copies of a good address, one over kMaxAddresses (8), so that the count alone can be the
  // cause.
  EXPECT_EQ(ValidateAddresses(std::vector<std::string>(9, "1.2.3.4:5")), "too many addresses (max 8)");
  // The first address is fine and the second is a host name: the message quotes the offending
  // entry, not the first one. Only literal IPs pass, so no name has to be resolved.
  EXPECT_EQ(ValidateAddresses({"192.0.2.1:443", "example.com:443"}), "invalid address: example.com:443");
  // Both ends of the port range are accepted, port 0 included, and IPv6 needs its brackets.
  EXPECT_EQ(ValidateAddresses({"192.0.2.1:0", "[2001:db8::1]:65535"}), std::nullopt);
  EXPECT_EQ(ValidateAddresses({"192.0.2.1"}), "invalid address: 192.0.2.1");
  // One digit short: the length message is expected although every character is valid hex.
  EXPECT_EQ(ValidateHexField("nonce", std::string(31, 'a'), 32), "nonce must be 32 hex characters");
  // The length is right this time, so the check gets as far as the digits and g fails it.
  EXPECT_EQ(ValidateHexField("obfs", std::string(64, 'g'), 64), "obfs must be valid hex");
  // Digits in either case are accepted; the value has 16 + 6 + 10 = 32 characters.
  EXPECT_EQ(ValidateHexField("nonce", "0123456789abcdefABCDEF0123456789", 32), std::nullopt);

  // One row per method and path. An unsupported method on a known path still yields the realm id,
  // while a path that fits no route, has an empty segment or carries a broken percent escape is
  // NotFound.
  struct R {
    const char* method;
    const char* path;
    Route::Kind kind;
    const char* id;
  } routes[] = {
      {"POST", "/v1/r1", Route::Register, "r1"},
      {"DELETE", "/v1/r1", Route::Deregister, "r1"},
      {"GET", "/v1/r1", Route::MethodNotAllowed, "r1"},
      {"POST", "/v1/r1/heartbeat", Route::Heartbeat, "r1"},
      {"GET", "/v1/r1/events", Route::Events, "r1"},
      {"DELETE", "/v1/r1/events", Route::MethodNotAllowed, "r1"},
      {"POST", "/v1/r1/connect", Route::Connect, "r1"},
      {"POST", "/v1/my%20realm/connects/00", Route::ConnectResponse, "my realm"},
      {"GET", "/v2/x", Route::NotFound, ""},
      {"POST", "/v1/", Route::NotFound, ""},
      {"POST", "/v1/r1/", Route::NotFound, ""},
      {"POST", "/v1/r1/other", Route::NotFound, ""},
      {"POST", "/v1/r1/connects", Route::NotFound, ""},
      {"POST", "/v1/bad%zz", Route::NotFound, ""},
  };
  for (const auto& r : routes) {
    auto got = RouteOf(r.method, r.path);
    EXPECT_EQ(got.kind, r.kind) << r.method << " " << r.path;
    // The id is compared only when a route was recognised; for NotFound the test leaves it open.
    if (r.kind != Route::NotFound) EXPECT_EQ(got.id, r.id) << r.path;
  }
  // RouteOf only splits the path: a nonce of three characters passes here, and the 32-digit rule
  // is applied later by the request handling.
  EXPECT_EQ(RouteOf("POST", "/v1/r/connects/abc").nonce, "abc");

  // With a list in the header the first entry counts, and the remote address is not used.
  EXPECT_EQ(ClientIP("203.0.113.7, 10.0.0.1", true, "127.0.0.1:5"), "203.0.113.7");
  // Brackets and port are stripped and the IPv4-mapped form is reduced to plain IPv4, so one
  // client cannot be counted under two spellings of its address.
  EXPECT_EQ(ClientIP("[::ffff:192.0.2.1]:80", true, "127.0.0.1:5"), "192.0.2.1");
  EXPECT_EQ(ClientIP(" 198.51.100.2:99 ", true, "127.0.0.1:5"), "198.51.100.2");
  // A header value that is no IP falls back to the remote address instead of being used as a
  // counting key.
  EXPECT_EQ(ClientIP("not-an-ip", true, "127.0.0.1:5"), "127.0.0.1");
  // Without a configured header its value is ignored, even a valid one; the remote address goes
  // through the same normalisation.
  EXPECT_EQ(ClientIP("203.0.113.7", false, "[::ffff:127.0.0.2]:5"), "127.0.0.2");
  EXPECT_EQ(ClientIP("", true, "[::1]:5"), "::1");

  EXPECT_EQ(JSONQuote("a<b>&\"\\\n\x01"), R"("a\u003cb\u003e\u0026\"\\\n\u0001")");
  // The byte ff can never occur in UTF-8 and turns into U+FFFD, while e2 80 a8 is the valid
  // encoding of U+2028 and is escaped as itself.
  EXPECT_EQ(JSONQuote("\xff\xe2\x80\xa8x"), R"("\ufffd\u2028x")");
}

// ---- The server through curl --------------------------------------------------------------------

struct Curl {
  // Stays 0 when there was no HTTP answer: curl then prints 000 as the code, which also parses to
  // 0.
  int status = 0;
  std::string body;
};

// Gives each test its own server on a loopback port and drives it through the curl program. A test
// calls start itself, since the limits and times differ; the server's expiry clock stands still
// until the test changes offset_.
class RealmServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. TearDown still runs, which is why it
    // checks srv_ first.
    if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  }
  void TearDown() override {
    if (srv_) (void)srv_->Close();
  }

  // Starts the server on port 0, so the system picks a free port and tests can run side by side;
  // the real port is read back from the listener for url.
  void start(Hysteria2RealmServer cfg = {}, Timings t = {}) {
    cfg.Listen = "127.0.0.1:0";
    // An empty token is replaced here, so a test that needs a server with no token has to call New
    // itself.
    if (cfg.Token.empty()) cfg.Token = "realm-secret";
    // The server calls this from its own tasks while the test moves the time, so the offset is
    // atomic and base_ is never changed after construction. The function holds a pointer to the
    // fixture, which therefore has to outlive the server. Only session expiry follows this clock;
    // the connect wait runs in real time.
    t.Now = [this] { return base_ + std::chrono::seconds(offset_.load()); };
    auto s = New(cfg, nullptr, {}, std::move(t));
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = *s;
    port_ = srv_->AddrList().at(0).ap.port;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // curl with the given options, the status and the body.
  Curl curl(const std::string& opts, const std::string& path) {
    // The -w option prints a newline and the status code after the body. Options are added after
    // the default --max-time 30, so a later --max-time in opts wins. Everything goes through the
    // shell in single quotes, so no path or body may contain one.
    auto out = testing::RunShell("curl -s --max-time 30 -o - -w '\\n%{http_code}' " + opts + " '" + url(path) + "'");
    Curl c;
    // The last newline is the one -w added, because bodies may end in one too: the output
    // {"ttl":60}, newline, newline, 200 splits into the body with its own newline and status 200.
    auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.status = std::atoi(out.out.c_str() + nl + 1);
    c.body = out.out.substr(0, nl);
    return c;
  }
  // The trailing space lets the option strings be joined by plain concatenation; the same goes for
  // json.
  static std::string auth(const std::string& tok) { return "-H 'Authorization: Bearer " + tok + "' "; }
  static std::string json(const std::string& body) { return "-H 'Content-Type: application/json' -d '" + body + "' "; }

  // Registers realm from the given addresses; its session token.
  std::string registerRealm(const std::string& realm, const std::string& addrs = R"(["198.51.100.1:4000"])",
                            const std::string& extra = "") {
    auto c = curl("-X POST " + auth("realm-secret") + json(R"({"addresses":)" + addrs + "}") + extra, "/v1/" + realm);
    // EXPECT rather than ASSERT: the fatal macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(c.status, 200) << c.body;
    std::smatch m;
    // Pins the whole answer: 32 lower-case hex digits for the session, the 60 s of
    // kSessionTTLSeconds and the final newline.
    std::regex re(R"re(^\{"session_id":"([0-9a-f]{32})","ttl":60\}\n$)re");
    if (!std::regex_match(c.body, m, re)) {
      ADD_FAILURE() << "register answer " << c.body;
      return {};
    }
    return m[1];
  }

  // Builds a connect request that is valid as long as the nonce is; the 64 letters c are proper
  // hex for obfs. Tests that need a broken field pass a bad nonce or write the body by hand.
  static std::string connectBody(const std::string& nonce, const std::string& addrs = R"(["203.0.113.9:5000"])") {
    return R"({"addresses":)" + addrs + R"(,"nonce":")" + nonce + R"(","obfs":")" + std::string(64, 'c') + R"("})";
  }

  // The start of the frozen session clock: offset_ = 61 means exactly 61 s after this moment,
  // however long the curl calls really take.
  Clock::time_point base_ = Clock::now();
  std::atomic<int64_t> offset_{0};
  ListenerPtr srv_;
  uint16_t port_ = 0;
};

// The texts go in without escaping, so a message with characters that JSONQuote escapes has to be
// written out by hand, as the escaped-address row does. The newline at the end belongs to the
// body.
std::string err(const std::string& code, const std::string& message) {
  return R"({"error":")" + code + R"(","message":")" + message + "\"}\n";
}

TEST_F(RealmServerTest, RoutesAndErrorTable) {
  Hysteria2RealmServer cfg;
  cfg.MaxRealms = 6;
  start(cfg);
  std::string tok = registerRealm("alpha", R"(["198.51.100.1:4000","[2001:db8::1]:443"])");
  std::string other = registerRealm("beta");
  std::string nonce(32, 'a');
  std::string big = R"({"addresses":["1.2.3.4:5"],"pad":")" + std::string(5000, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string opts, path;
    int status;
    std::string body;
  } cases[] = {
      {"bad realm name on every route", "-X POST " + auth("realm-secret"), "/v1/-bad", 400,
       err("bad_request", "invalid realm name")},
      {"bad name before the token", "", "/v1/" + std::string(65, 'a') + "/events", 400,
       err("bad_request", "invalid realm name")},
      {"name with a dot", "-X DELETE", "/v1/a.b", 400, err("bad_request", "invalid realm name")},
      {"no token", "-X POST " + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/gamma", 401,
       err("invalid_token", "invalid realm token")},
      {"lower-case bearer", "-X POST -H 'Authorization: bearer realm-secret' " + json(R"({"addresses":["1.2.3.4:5"]})"),
       "/v1/gamma", 401, err("invalid_token", "invalid realm token")},
      {"wrong realm token", "-X POST " + auth("realm-secreT") + json(connectBody(nonce)), "/v1/alpha/connect", 401,
       err("invalid_token", "invalid realm token")},
      {"invalid json", "-X POST " + auth("realm-secret") + json("{"), "/v1/gamma", 400,
       err("bad_request", "invalid json")},
      {"empty register body", "-X POST " + auth("realm-secret"), "/v1/gamma", 400, err("bad_request", "invalid json")},
      {"body over 4096 bytes", "-X POST " + auth("realm-secret") + json(big), "/v1/gamma", 400,
       err("bad_request", "invalid json")},
      {"no addresses", "-X POST " + auth("realm-secret") + json(R"({"addresses":[]})"), "/v1/gamma", 400,
       err("bad_request", "at least one address required")},
      {"nine addresses",
       "-X POST " + auth("realm-secret") +
           json(
               R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})"),
       "/v1/gamma", 400, err("bad_request", "too many addresses (max 8)")},
      {"host name", "-X POST " + auth("realm-secret") + json(R"({"addresses":["example.com:443"]})"), "/v1/gamma", 400,
       err("bad_request", "invalid address: example.com:443")},
      {"escaped address text", "-X POST " + auth("realm-secret") + json(R"({"addresses":["<x>&"]})"), "/v1/gamma", 400,
       R"({"error":"bad_request","message":"invalid address: \u003cx\u003e\u0026"})"
       "\n"},
      {"taken", "-X POST " + auth("realm-secret") + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/alpha", 409,
       err("realm_taken", "realm already registered")},
      {"session token of another realm", "-X DELETE " + auth(other), "/v1/alpha", 401,
       err("invalid_token", "invalid session token")},
      {"heartbeat without token", "-X POST", "/v1/alpha/heartbeat", 401, err("invalid_token", "invalid session token")},
      {"heartbeat empty list", "-X POST " + auth(tok) + json(R"({"addresses":[]})"), "/v1/alpha/heartbeat", 400,
       err("bad_request", "at least one address required")},
      {"heartbeat bad json", "-X POST " + auth(tok) + json("[1"), "/v1/alpha/heartbeat", 400,
       err("bad_request", "invalid json")},
      {"heartbeat empty body", "-X POST " + auth(tok), "/v1/alpha/heartbeat", 200, "{\"ttl\":60}\n"},
      {"heartbeat null list", "-X POST " + auth(tok) + json(R"({"Addresses":null})"), "/v1/alpha/heartbeat", 200,
       "{\"ttl\":60}\n"},
      {"events without token", "", "/v1/alpha/events", 401, err("invalid_token", "invalid session token")},
      {"connect short nonce", "-X POST " + auth("realm-secret") + json(connectBody(std::string(31, 'a'))),
       "/v1/alpha/connect", 400, err("bad_request", "nonce must be 32 hex characters")},
      {"connect obfs not hex",
       "-X POST " + auth("realm-secret") +
           json(R"({"addresses":["1.2.3.4:5"],"nonce":")" + nonce + R"(","obfs":")" + std::string(64, 'z') + "\"}"),
       "/v1/alpha/connect", 400, err("bad_request", "obfs must be valid hex")},
      {"connect no addresses", "-X POST " + auth("realm-secret") + json(R"({"nonce":")" + nonce + "\"}"),
       "/v1/alpha/connect", 400, err("bad_request", "at least one address required")},
      {"connect unknown realm", "-X POST " + auth("realm-secret") + json(connectBody(nonce)), "/v1/nobody/connect", 404,
       err("realm_not_found", "realm not registered")},
      {"response bad nonce before token", "-X POST " + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/alpha/connects/xyz",
       400, err("bad_request", "nonce must be 32 hex characters")},
      {"response without token", "-X POST " + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/alpha/connects/" + nonce,
       401, err("invalid_token", "invalid session token")},
      {"response not pending", "-X POST " + auth(tok) + json(R"({"addresses":["1.2.3.4:5"]})"),
       "/v1/alpha/connects/" + nonce, 404, err("attempt_not_found", "no pending attempt for nonce")},
      {"response invalid json", "-X POST " + auth(tok) + json("nope"), "/v1/alpha/connects/" + nonce, 400,
       err("bad_request", "invalid json")},
      {"method not allowed", "-X DELETE", "/v1/alpha/events", 405, err("bad_request", "method not allowed")},
      {"method not allowed on the realm", "-X PUT", "/v1/alpha", 405, err("bad_request", "method not allowed")},
      {"unknown path", "", "/v2/x", 404, err("not_found", "unknown path")},
      {"unknown path under v1", "-X POST", "/v1/alpha/connect/extra", 404, err("not_found", "unknown path")},
  };
  for (const auto& c : cases) {
    auto got = curl(c.opts, c.path);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
  // The JSON content type on answers with a body, none on 204.
  auto head = testing::RunShell("curl -s -i -X POST " + auth(tok) + "'" + url("/v1/alpha/heartbeat") + "'");
  EXPECT_NE(head.out.find("Content-Type: application/json\r\n"), std::string::npos) << head.out;
  // The realm limits: two realms taken, four more fill max-realms 6 from one IP... the per-IP
  // limit (4) comes first: alpha, beta and two more.
  registerRealm("c1");
  registerRealm("c2");
  auto fifth = curl("-X POST " + auth("realm-secret") + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/c3");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, err("ip_limit_reached", "per-ip realm limit reached"));
  // Deregister frees a slot; the token is then refused.
  auto del = curl("-X DELETE " + auth(other), "/v1/beta");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(curl("-X DELETE " + auth(other), "/v1/beta").status, 401);
  registerRealm("c3");
  srv_->Close();
}

TEST_F(RealmServerTest, GlobalLimitAndTrustedHeader) {
  Hysteria2RealmServer cfg;
  cfg.MaxRealms = 3;
  cfg.TrustedProxyHeader = "X-Forwarded-For";
  start(cfg);
  registerRealm("a1", R"(["1.2.3.4:5"])", "-H 'X-Forwarded-For: 203.0.113.7, 10.0.0.1' ");
  registerRealm("a2", R"(["1.2.3.4:5"])", "-H 'X-Forwarded-For: 203.0.113.8' ");
  registerRealm("a3", R"(["1.2.3.4:5"])", "-H 'X-Forwarded-For: [::ffff:192.0.2.1]:80' ");
  auto c = curl(
      "-X POST " + auth("realm-secret") + json(R"({"addresses":["1.2.3.4:5"]})") + "-H 'X-Forwarded-For: 203.0.113.9'",
      "/v1/a4");
  EXPECT_EQ(c.status, 429);
  EXPECT_EQ(c.body, err("realm_limit_reached", "global realm limit reached"));
}

TEST_F(RealmServerTest, PerIPCountsThroughTheHeader) {
  Hysteria2RealmServer cfg;
  cfg.MaxRealmsPerIP = 2;
  cfg.TrustedProxyHeader = "X-Real-Client";
  start(cfg);
  registerRealm("b1", R"(["1.2.3.4:5"])", "-H 'X-Real-Client: 203.0.113.7' ");
  registerRealm("b2", R"(["1.2.3.4:5"])", "-H 'X-Real-Client: 203.0.113.7:9' ");
  auto c = curl(
      "-X POST " + auth("realm-secret") + json(R"({"addresses":["1.2.3.4:5"]})") + "-H 'X-Real-Client: 203.0.113.7'",
      "/v1/b3");
  EXPECT_EQ(c.status, 429);
  registerRealm("b3", R"(["1.2.3.4:5"])", "-H 'X-Real-Client: 203.0.113.8' ");  // another IP
  registerRealm("b4");                                                          // the loopback address itself
}

// A raw loopback client with a generous receive limit: what it reads until the server closes
// (or `until` shows up).
struct RawClient {
  int fd = -1;
  explicit RawClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each recv: if the server never closes, read fails after 60 s instead of hanging the
    // test run.
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawClient() { ::close(fd); }
  // Without MSG_NOSIGNAL, writing to a connection the server has already closed could raise
  // SIGPIPE and end the whole test program rather than fail one check.
  void send(std::string_view s) const { EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `until` is there ("": until the end); false when the end came first.
  bool read(std::string& out, const std::string& until = "") const {
    char b[4096];
    // Text is appended to out and the search covers all of it, so a call whose until is already in
    // out returns at once without reading.
    while (until.empty() || out.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      // Zero is an orderly close and counts as success only when the caller asked for everything;
      // a time-out or a reset (negative) is a failure in both modes.
      if (n <= 0) return n == 0 && until.empty();
      out.append(b, size_t(n));
    }
    return true;
  }
};

TEST_F(RealmServerTest, KeepAliveAndTimeOuts) {
  Timings t;
  // Both limits are cut to one second so that the server's closing can be awaited. The two cases
  // below tell them apart: the first connection sits idle after full answers, the second stops
  // inside a request head.
  t.IdleTimeout = 1s;
  t.HeaderTimeout = 1s;
  start({}, t);
  const std::string notFound = err("not_found", "unknown path");
  {
    // A request shorter than the HTTP/2 preface is answered at once; two pipelined ones follow on
    // the same connection, which then ends after the idle time.
    RawClient c(port_);
    // These are 18 bytes and the HTTP/2 preface has 24, so a server that waited for a full preface
    // before deciding on the protocol would stall here.
    c.send("GET / HTTP/1.1\r\n\r\n");
    std::string got;
    ASSERT_TRUE(c.read(got, notFound)) << got;
    // Both requests go out in one send, so the server has to keep the bytes left over after the
    // first head for the next request.
    c.send("GET /v2/a HTTP/1.1\r\nHost: x\r\n\r\nGET /v2/b HTTP/1.1\r\nHost: x\r\n\r\n");
    // Returns true only on an orderly close, which here comes from the idle time-out.
    ASSERT_TRUE(c.read(got));
    size_t answers = 0;
    // got still holds the first answer, so the count is one plus the two pipelined ones.
    for (size_t at = 0; (at = got.find("HTTP/1.1 404 Not Found\r\n", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 3u) << got;
    // Nothing follows the last body, so the idle close sends no error answer of its own.
    EXPECT_TRUE(got.ends_with(notFound)) << got;
  }
  {
    // A head that stops half way is cut without an answer.
    RawClient c(port_);
    c.send("GET /v2/a HTTP/1.1\r\nHo");
    std::string got;
    EXPECT_TRUE(c.read(got));
    EXPECT_EQ(got, "");
  }
}

TEST_F(RealmServerTest, EmptyTokenRefusesRegisterAndConnect) {
  Hysteria2RealmServer cfg;
  start(cfg);
  (void)srv_->Close();
  srv_.reset();
  cfg.Token = "";
  cfg.Listen = "127.0.0.1:0";
  auto s = New(cfg, nullptr, {});
  ASSERT_TRUE(s);
  srv_ = *s;
  port_ = srv_->AddrList().at(0).ap.port;
  EXPECT_EQ(curl("-X POST -H 'Authorization: Bearer ' " + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/x").body,
            err("invalid_token", "invalid realm token"));
  EXPECT_EQ(
      curl("-X POST -H 'Authorization: Bearer ' " + json(connectBody(std::string(32, 'a'))), "/v1/x/connect").body,
      err("invalid_token", "invalid realm token"));
}

// A `curl -N` on the events route in the background: what it has written so far.
class EventStream {
 public:
  // Curl writes the stream to a file that the test polls. Once curl has ended, the shell writes
  // its exit code to a second file with the suffix .rc, and Ended takes the presence of that file
  // as the sign.
  EventStream(const std::string& url, const std::string& token, const std::string& file) : file_(file) {
    std::remove(file.c_str());
    std::string cmd = "curl -s -N --max-time 60 -H 'Authorization: Bearer " + token + "' '" + url + "' > " + file +
                      " 2>/dev/null; echo $? > " + file + ".rc";
    // The command is captured by value because the thread goes on after the constructor has
    // returned.
    th_ = std::thread([cmd] { (void)testing::RunShell(cmd); });
  }
  // Joining waits for curl, which ends when the server closes the stream or after its own 60 s.
  // Tests therefore deregister the realm before leaving, which keeps this short.
  ~EventStream() {
    if (th_.joinable()) th_.join();
  }
  std::string Text() const {
    std::ifstream f(file_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits (30 s at most) until the stream holds `part`.
  bool WaitFor(const std::string& part, size_t count = 1) const {
    // The deadline uses the real clock, not the fixture's frozen one. The file is read again in
    // full on each round, so count means the total since the stream began, not new matches.
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      auto t = Text();
      size_t n = 0;
      for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) n++;
      if (n >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Whether curl has ended (30 s at most).
  bool Ended() {
    auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      std::ifstream f(file_ + ".rc");
      if (f.good()) {
        // Joins here so that the destructor finds nothing left to do. Once this has returned true
        // it must not be called again, as a thread can be joined only once.
        th_.join();
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string file_;
  std::thread th_;
};

// The process id keeps test programs running in parallel apart, the name keeps the streams within
// one program apart.
std::string tmpFile(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("realm-") + name + "-" + std::to_string(getpid())))
      .string();
}

TEST_F(RealmServerTest, EventsWhileConnectsWait) {
  start();
  std::string tok = registerRealm("owner", R"(["198.51.100.1:4000"])");
  EventStream events(url("/v1/owner/events"), tok, tmpFile("events"));
  // Answered: the punch event reaches the stream, the owner answers with fresh addresses.
  std::string n1(32, '1');
  Curl answered;
  std::thread t1(
      [&] { answered = curl("-X POST " + auth("realm-secret") + json(connectBody(n1)), "/v1/owner/connect"); });
  ASSERT_TRUE(events.WaitFor("event: punch\ndata: {\"addresses\":[\"203.0.113.9:5000\"],\"nonce\":\"" + n1 +
                             "\",\"obfs\":\"" + std::string(64, 'c') + "\"}\n\n"))
      << events.Text();
  auto resp = curl("-X POST " + auth(tok) + json(R"({"addresses":["198.51.100.2:4001"]})"), "/v1/owner/connects/" + n1);
  EXPECT_EQ(resp.status, 204);
  t1.join();
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body,
            R"({"addresses":["198.51.100.2:4001"],"nonce":")" + n1 + R"(","obfs":")" + std::string(64, 'c') + "\"}\n");
  // A second answer for the same nonce finds nothing.
  EXPECT_EQ(
      curl("-X POST " + auth(tok) + json(R"({"addresses":["198.51.100.2:4001"]})"), "/v1/owner/connects/" + n1).status,
      404);
  // A heartbeat with addresses is acknowledged on the stream; those addresses answer an
  // unanswered connect after the 10 s wait.
  EXPECT_EQ(curl("-X POST " + auth(tok) + json(R"({"addresses":["198.51.100.3:4002"]})"), "/v1/owner/heartbeat").status,
            200);
  ASSERT_TRUE(events.WaitFor("event: heartbeat_ack\ndata: {\"ttl\":60}\n\n")) << events.Text();
  std::string n2(32, '2');
  auto t0 = Clock::now();
  auto silent = curl("-X POST " + auth("realm-secret") + json(connectBody(n2)), "/v1/owner/connect");
  EXPECT_GE(Clock::now() - t0, 9500ms);
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body,
            R"({"addresses":["198.51.100.3:4002"],"nonce":")" + n2 + R"(","obfs":")" + std::string(64, 'c') + "\"}\n");
  // Deregistered during the wait: the connect gets 404 and the owner's stream ends.
  std::string n3(32, '3');
  Curl dropped;
  std::thread t3(
      [&] { dropped = curl("-X POST " + auth("realm-secret") + json(connectBody(n3)), "/v1/owner/connect"); });
  ASSERT_TRUE(events.WaitFor(n3)) << events.Text();
  EXPECT_EQ(curl("-X DELETE " + auth(tok), "/v1/owner").status, 204);
  t3.join();
  EXPECT_EQ(dropped.status, 404);
  EXPECT_EQ(dropped.body, err("realm_not_found", "realm not registered"));
  EXPECT_TRUE(events.Ended());
  auto text = events.Text();
  EXPECT_EQ(text.find(": \n"), std::string::npos);
  EXPECT_EQ(text.find("retry"), std::string::npos);
}

TEST_F(RealmServerTest, SeventeenConcurrentConnects) {
  Timings t;
  t.ConnectWait = 60s;
  start({}, t);
  std::string tok = registerRealm("busy");
  // Sixteen wait (their punch events fill the owner's queue of 16, no stream is open).
  std::string cmd;
  for (int i = 0; i < 16; i++) {
    char nonce[33];
    std::snprintf(nonce, sizeof nonce, "%032x", i);
    cmd += "curl -s -o /dev/null -w '%{http_code}\\n' --max-time 60 -X POST " + auth("realm-secret") +
           json(connectBody(nonce)) + "'" + url("/v1/busy/connect") + "' & ";
  }
  testing::ShellRun waiting;
  std::thread th([&] { waiting = testing::RunShell(cmd + "wait"); });
  // The owner reads the sixteen punches.
  EventStream events(url("/v1/busy/events"), tok, tmpFile("busy"));
  ASSERT_TRUE(events.WaitFor("event: punch", 16)) << events.Text();
  // The seventeenth, and a repeated nonce, are refused.
  auto c17 = curl("-X POST " + auth("realm-secret") + json(connectBody(std::string(32, 'f'))), "/v1/busy/connect");
  EXPECT_EQ(c17.status, 503);
  EXPECT_EQ(c17.body, err("rate_limited", "too many in-flight connect attempts"));
  char first[33];
  std::snprintf(first, sizeof first, "%032x", 0);
  auto dup = curl("-X POST " + auth("realm-secret") + json(connectBody(first)), "/v1/busy/connect");
  EXPECT_EQ(dup.body, err("rate_limited", "too many in-flight connect attempts"));
  // One answered: a slot is free again.
  EXPECT_EQ(
      curl("-X POST " + auth(tok) + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/busy/connects/" + std::string(first))
          .status,
      204);
  // Deregistering ends the other fifteen with 404.
  EXPECT_EQ(curl("-X DELETE " + auth(tok), "/v1/busy").status, 204);
  th.join();
  std::multiset<std::string> codes;
  std::istringstream in(waiting.out);
  for (std::string line; std::getline(in, line);) codes.insert(line);
  EXPECT_EQ(codes.count("200"), 1u) << waiting.out;
  EXPECT_EQ(codes.count("404"), 15u) << waiting.out;
  EXPECT_TRUE(events.Ended());
}

TEST_F(RealmServerTest, ConnectingPeerThatLeavesFreesItsAttempt) {
  Timings t;
  // With a wait this long only the client's leaving can free the attempt within the test.
  t.ConnectWait = 60s;
  start({}, t);
  std::string tok = registerRealm("left");
  std::string nonce(32, '7');
  // Overrides the default limit of 30 s, so curl hangs up after one second, long before the server
  // would answer.
  auto quick = "--max-time 1 -X POST " + auth("realm-secret") + json(connectBody(nonce));
  EXPECT_EQ(curl(quick, "/v1/left/connect").status, 0);  // curl gave up: nothing was answered
  // Once the server has seen it go, the same nonce is accepted again (not "in flight").
  Curl again;
  // The server may notice the closed connection a little late. Until then the nonce is still
  // pending and the repeat gets 503, so the request is tried up to 20 times.
  for (int i = 0; i < 20; i++) {
    again = curl(quick, "/v1/left/connect");
    if (again.status != 503) break;
  }
  // Status 0 means the repeat was accepted and waited until curl gave up again; a refusal would
  // have brought a status code.
  EXPECT_EQ(again.status, 0) << again.body;
  EXPECT_EQ(curl("-X DELETE " + auth(tok), "/v1/left").status, 204);
}

TEST_F(RealmServerTest, FullEventQueue) {
  start();
  std::string tok = registerRealm("quiet");
  // No stream is open, so the acknowledgements pile up in the queue of 16. The heartbeat itself
  // still succeeds when its acknowledgement finds no room.
  for (int i = 0; i < 17; i++) {
    EXPECT_EQ(curl("-X POST " + auth(tok), "/v1/quiet/heartbeat").status, 200);  // the 17th ack is dropped
  }
  // A punch event that cannot be queued would never reach the owner, so the connect is refused at
  // once instead of waiting in vain.
  auto c = curl("-X POST " + auth("realm-secret") + json(connectBody(std::string(32, 'e'))), "/v1/quiet/connect");
  EXPECT_EQ(c.status, 503);
  EXPECT_EQ(c.body, err("rate_limited", "server event buffer full"));
  // The stream then gets the sixteen queued acknowledgements.
  EventStream events(url("/v1/quiet/events"), tok, tmpFile("quiet"));
  EXPECT_TRUE(events.WaitFor("event: heartbeat_ack", 16));
  EXPECT_EQ(curl("-X DELETE " + auth(tok), "/v1/quiet").status, 204);
  EXPECT_TRUE(events.Ended());
}

TEST_F(RealmServerTest, SweeperWithInjectedClock) {
  start();
  std::string tok = registerRealm("old");
  std::string kept = registerRealm("kept");
  // The heartbeat at 30 s moves the expiry of kept to 30 + 60 = 90 s, while old still ends at 60
  // s.
  offset_ = 30;
  EXPECT_EQ(curl("-X POST " + auth(kept), "/v1/kept/heartbeat").status, 200);
  offset_ = 61;  // "old" is past its 60 s, "kept" has 29 s left
  // Expired but not swept: its token is refused, its name still taken.
  EXPECT_EQ(curl("-X POST " + auth(tok), "/v1/old/heartbeat").status, 401);
  EXPECT_EQ(curl("-X POST " + auth("realm-secret") + json(R"({"addresses":["1.2.3.4:5"]})"), "/v1/old").status, 409);
  EXPECT_EQ(curl("-X POST " + auth("realm-secret") + json(connectBody(std::string(32, 'a'))), "/v1/old/connect").status,
            404);
  EXPECT_EQ(srv_->SessionCount(), 2u);
  srv_->Sweep();
  EXPECT_EQ(srv_->SessionCount(), 1u);
  registerRealm("old");
  EXPECT_EQ(curl("-X POST " + auth(kept), "/v1/kept/heartbeat").status, 200);
  // The sweeper task itself, every second.
  offset_ = 200;
  // Real time again: the session clock stands still at 200 s and would never reach a deadline.
  auto until = Clock::now() + 20s;
  while (srv_->SessionCount() != 0 && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv_->SessionCount(), 0u);
}

TEST_F(RealmServerTest, OurRealmClientMeetsTheOwner) {
  start();
  std::string tok = registerRealm("meet", R"(["198.51.100.7:443"])");
  EventStream events(url("/v1/meet/events"), tok, tmpFile("meet"));
  auto proposal = hysteria2::rendezvous::PunchMetadata::Generate();
  ASSERT_TRUE(proposal);
  std::string nonceHex;
  for (auto b : proposal->Nonce) nonceHex += fmt::format("{:02x}", static_cast<unsigned>(b));
  std::thread owner([&] {
    if (!events.WaitFor(nonceHex)) return;
    (void)curl("-X POST " + auth(tok) + json(R"({"addresses":["198.51.100.8:8443","[2001:db8::8]:8443"]})"),
               "/v1/meet/connects/" + nonceHex);
  });
  asio::io_context io;
  auto client = hysteria2::rendezvous::testing::DirectHTTPClient();
  auto r = net::nettest::RunTask(io, [&]() -> Task<Result<hysteria2::rendezvous::ConnectResult>> {
    std::vector<AddrPort> ours{*AddrPort::Parse("203.0.113.7:40000")};
    co_return co_await hysteria2::rendezvous::Connect(Context::Background(), *client, url(""), "realm-secret", "meet",
                                                      ours, *proposal);
  });
  owner.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Addresses,
            (std::vector<AddrPort>{*AddrPort::Parse("198.51.100.8:8443"), *AddrPort::Parse("[2001:db8::8]:8443")}));
  EXPECT_EQ(r->Metadata, *proposal);
  client->CloseIdleConnections();
  EXPECT_EQ(curl("-X DELETE " + auth(tok), "/v1/meet").status, 204);
  EXPECT_TRUE(events.Ended());
}

TEST(RealmNewTest, BadPatternAndConfig) {
  Hysteria2RealmServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.RealmNamePattern = "([a-z";
  auto s = New(cfg, nullptr, {});
  ASSERT_FALSE(s);
  // Compares only the start of the message, as the rest is the regex library's own wording.
  EXPECT_EQ(s.error().Message().rfind("invalid realm name pattern \"([a-z\": ", 0), 0u) << s.error().Message();
  // An empty pattern is a valid setting, and Config shows it as given rather than replacing it
  // with the default.
  cfg.RealmNamePattern = "";
  cfg.Token = "t0ken-never-shown";
  auto ok = New(cfg, nullptr, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE((*ok)->Config().find("\"realm-name-pattern\":\"\""), std::string::npos);
  EXPECT_TRUE((*ok)->Close());
}

}  // namespace
}  // namespace vantorel::hysteria2_realm
