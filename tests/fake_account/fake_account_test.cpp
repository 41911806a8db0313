/*
 * Tests the service from outside, over real TLS connections to a fresh instance for each fixture
 * test. The fixture starts the service on a free port, and its get() and post() go through call(),
 * which opens a new connection and returns the answer as a Reply. Tests then compare replies with
 * what the service object itself reports: e-mail codes, journal and console lines. One last test
 * checks the text form of faults without any service.
 */
#include "tests/fake_account/fake_account.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "config/config.h"

namespace vantorel::fake_account {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// A plain copy of the answer, so tests need no Beast types. Header names keep the spelling they
// were sent with, unlike those in the journal, which are lower-cased.
struct Reply {
  int status = 0;  // 0: no answer (the connection closed)
  std::string contentType;
  std::string body;
  std::map<std::string, std::string> headers;
  // Throws when the body is not a JSON object, which fails the test that asked for it.
  json::object obj() const {
    auto v = json::parse(body);
    return v.as_object();
  }
};

// One request over a fresh TLS connection that trusts only the service's CA.
Reply call(const FakeAccountService& svc, const std::string& caPem, http::verb method, const std::string& target,
           const std::string& body = "", const std::string& token = "") {
  // The context is never run: the blocking calls below do their work without it. Failures to
  // connect or to shake hands throw; only the read of the response reports through an error code.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(caPem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  // Checks the address against the certificate's IP entry, so a certificate for "localhost" alone
  // would not pass.
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::user_agent, "VantorelApp/1.0.0");
  // An empty token sends no Authorization header at all, which is how tests act as a signed-out
  // client.
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(stream, buf, res, ec);
  // A connection closed before the response gives an empty Reply with status 0, the sign of a
  // dropped request.
  if (ec) return {};
  Reply r{int(res.result_int()), std::string(res[http::field::content_type]), res.body(), {}};
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

// Certificates are made once and shared by the fixture tests, while the service, its users and its
// journal are new for each one, so tests do not depend on their order.
class FakeAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.certs = certs_;
    // The tests just look for these ports in the subscription; the service writes them into the
    // profile and does not connect to them.
    o.ssPorts = {20001, 20002, 20003};
    // The quote and the backslash would break the profile if they were not escaped, and the
    // subscription test parses it.
    o.ssPassword = "quote \" and \\ kept";
    o.qrExpireSeconds = qrExpireSeconds_;
    // Runs on the service's thread, while the test reads the text through consoleLog(), hence the
    // mutex on both sides.
    o.log = [this](const std::string& line) {
      std::lock_guard lock(logMu_);
      log_ += line + "\n";
    };
    svc_ = std::make_unique<FakeAccountService>(std::move(o));
    svc_->start();
  }
  Reply get(const std::string& target, const std::string& token = "") {
    return call(*svc_, certs_.caPem, http::verb::get, target, "", token);
  }
  Reply post(const std::string& target, const json::value& body, const std::string& token = "") {
    // A null value sends an empty body. The text "null" would be refused with 400, as it is JSON
    // but not an object.
    return call(*svc_, certs_.caPem, http::verb::post, target, body.is_null() ? "" : json::serialize(body), token);
  }
  json::object login() {
    auto r =
        post("/auth/login", {{"email", FakeAccountService::kDemoEmail}, {"passwd", FakeAccountService::kDemoPassword}});
    EXPECT_EQ(r.status, 200);
    return r.obj();
  }
  std::string consoleLog() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  static inline Certificates certs_ = makeCertificates();
  int qrExpireSeconds_ = 300;
  std::unique_ptr<FakeAccountService> svc_;
  std::mutex logMu_;
  std::string log_;
};

// Missing fields read as empty strings and so fail like a wrong password with 401, while a body
// that does not parse gives 400. The bodies go through call() as raw text, because post() could
// not send broken JSON.
TEST_F(FakeAccountTest, EmailLogin) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int ret;
  } cases[] = {
      {"demo user", R"({"email":"demo@vantorel.test","passwd":"demo"})", 200, 1},
      {"wrong password", R"({"email":"demo@vantorel.test","passwd":"nope"})", 401, 0},
      {"unknown user", R"({"email":"who@vantorel.test","passwd":"demo"})", 401, 0},
      {"no fields", R"({})", 401, 0},
      {"not JSON", R"({"email":)", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*svc_, certs_.caPem, http::verb::post, "/auth/login", c.body);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, "application/json");
    auto o = r.obj();
    EXPECT_EQ(o.at("ret").as_int64(), c.ret);
    EXPECT_EQ(o.contains("access_token"), c.ret == 1);
    EXPECT_EQ(o.contains("refresh_token"), c.ret == 1);
  }
}

// Follows a session through its life: sign in, read the account, lose the access token, refresh
// it, and finally lose the refresh token too.
TEST_F(FakeAccountTest, TokenUseAndRefresh) {
  auto tokens = login();
  std::string access(tokens.at("access_token").as_string()), refresh(tokens.at("refresh_token").as_string());

  auto profile = get("/user/profile", access);
  ASSERT_EQ(profile.status, 200);
  auto data = profile.obj().at("data").as_object();
  EXPECT_EQ(data.at("email").as_string(), FakeAccountService::kDemoEmail);
  EXPECT_EQ(data.at("class").as_int64(), 1);
  // The length of "2027-12-31 23:59:59".
  EXPECT_EQ(data.at("class_expire").as_string().size(), 19u);
  EXPECT_EQ(data.at("total_traffic").as_int64(), int64_t(100) << 30);
  EXPECT_TRUE(data.at("unused_traffic").is_string());

  auto usage = get("/user/usage", access).obj().at("data").as_object();
  for (const char* k : {"class_expire", "unused_traffic", "last_used_traffic", "today_used_traffic"})
    EXPECT_TRUE(usage.at(k).is_string()) << k;
  // The usage figure is a floating-point number although the same total in the profile is an
  // integer; both types are pinned here.
  EXPECT_TRUE(usage.at("total_traffic").is_double());
  EXPECT_DOUBLE_EQ(usage.at("unused_traffic_percent").as_double(), 60.0);
  EXPECT_TRUE(usage.at("node_speedlimit").is_number() && usage.at("node_iplimit").is_number());

  // The empty token sends no header and the other sends an unknown token; both must give 401.
  for (const char* bad : {"", "at-forged"}) EXPECT_EQ(get("/user/profile", bad).status, 401) << bad;

  svc_->expireTokens();
  EXPECT_EQ(get("/user/profile", access).status, 401);
  EXPECT_EQ(post("/auth/refresh", {{"refresh_token", "rt-forged"}}).status, 401);
  auto refreshed = post("/auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(refreshed.status, 200);
  std::string fresh(refreshed.obj().at("access_token").as_string());
  EXPECT_NE(fresh, access);
  EXPECT_EQ(get("/user/profile", fresh).status, 200);
  // The refresh token stays valid after use: the client keeps the one it sent.
  EXPECT_EQ(post("/auth/refresh", {{"refresh_token", refresh}}).status, 200);
  svc_->expireTokens(true);
  EXPECT_EQ(post("/auth/refresh", {{"refresh_token", refresh}}).status, 401);

  // Asked without a token, after all tokens were revoked: the version check must not need a
  // sign-in.
  auto version = get("/user/version/macos").obj();
  EXPECT_EQ(version.at("ret").as_int64(), 1);
  EXPECT_TRUE(version.at("data").as_object().at("force_update").is_bool());
  EXPECT_TRUE(std::string(version.at("data").as_object().at("download_url").as_string()).ends_with("_v1-0-0.dmg"));
}

TEST_F(FakeAccountTest, QrLoginUntilConfirmed) {
  auto gen = post("/qr_login/generate", nullptr);
  ASSERT_EQ(gen.status, 200);
  auto g = gen.obj();
  std::string code(g.at("device_code").as_string());
  EXPECT_EQ(g.at("expire_time").as_int64(), 300);
  auto status = [&](const std::string& c) { return get("/qr_login/status?device_code=" + c).obj(); };

  EXPECT_EQ(status(code).at("status").as_string(), "pending");
  // An empty code is answered with "not_found", so a client that lost its code is never signed in.
  EXPECT_NE(status("").at("status").as_string(), "confirmed");
  EXPECT_FALSE(svc_->confirmQr("unknown"));
  ASSERT_TRUE(svc_->confirmQr(code));

  auto confirmed = status(code);
  ASSERT_EQ(confirmed.at("status").as_string(), "confirmed");
  std::string access(confirmed.at("access_token").as_string());
  EXPECT_EQ(get("/user/profile", access).status, 200);
  EXPECT_TRUE(confirmed.contains("refresh_token"));

  // A phone that is signed in confirms a code through the service itself.
  std::string second(post("/qr_login/generate", nullptr).obj().at("device_code").as_string());
  // The refused attempt must leave the code pending, or the next line could not confirm it.
  EXPECT_EQ(post("/qr_login/verify", {{"device_code", second}, {"jwt_token", "at-forged"}}).status, 401);
  EXPECT_EQ(post("/qr_login/verify", {{"device_code", second}, {"jwt_token", access}}).status, 200);
  EXPECT_EQ(status(second).at("status").as_string(), "confirmed");
}

class FakeAccountExpiredQrTest : public FakeAccountTest {
 protected:
  // Set in the constructor because SetUp() copies the value into the options, and it runs after
  // construction.
  FakeAccountExpiredQrTest() { qrExpireSeconds_ = 0; }
};

// With a lifetime of 0 the code has expired by the first poll, so the test needs no waiting.
TEST_F(FakeAccountExpiredQrTest, ExpiredCodesCannotBeConfirmed) {
  std::string code(post("/qr_login/generate", nullptr).obj().at("device_code").as_string());
  EXPECT_EQ(get("/qr_login/status?device_code=" + code).obj().at("status").as_string(), "expired");
  EXPECT_FALSE(svc_->confirmQr(code));
}

// The order matters: the two refused attempts must not use up the code, and the third succeeds
// with it. The fourth is refused because the address now has a user.
TEST_F(FakeAccountTest, RegistrationWithEmailCode) {
  const std::string email = "new@vantorel.test";
  auto sent = post("/auth/send_verify", {{"email", email}});
  ASSERT_EQ(sent.status, 200);
  EXPECT_TRUE(sent.contentType.starts_with("text/html"));  // a JSON text the client parses itself
  EXPECT_EQ(sent.obj().at("ret").as_int64(), 1);
  std::string code = svc_->emailCode(email);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(post("/auth/send_verify", {{"email", "not-an-address"}}).obj().at("ret").as_int64(), 0);

  auto reg = [&](const std::string& pw, const std::string& again, const std::string& c) {
    return post("/auth/register", {{"email", email}, {"passwd", pw}, {"repasswd", again}, {"emailcode", c}})
        .obj()
        .at("ret")
        .as_int64();
  };
  EXPECT_EQ(reg("pw1", "pw2", code), 0);
  // Picks a code that surely differs from the real one.
  EXPECT_EQ(reg("pw1", "pw1", code == "000000" ? "111111" : "000000"), 0);
  EXPECT_EQ(reg("pw1", "pw1", code), 1);
  EXPECT_EQ(reg("pw1", "pw1", code), 0);  // taken now
  EXPECT_EQ(post("/auth/login", {{"email", email}, {"passwd", "pw1"}}).status, 200);
}

TEST_F(FakeAccountTest, SubscriptionIsACoreProfile) {
  std::string access(login().at("access_token").as_string());
  auto sub = get("/user/sub", access);
  ASSERT_EQ(sub.status, 200);
  std::string link(sub.obj().at("data").as_object().at("relay_subscription_link").as_string());
  ASSERT_TRUE(link.starts_with(svc_->baseUrl() + "/")) << link;

  // The download client sends no token: the link itself is the credential.
  auto profile = get(link.substr(svc_->baseUrl().size()));
  ASSERT_EQ(profile.status, 200);
  // 100 GiB in bytes: 100 times 1073741824.
  EXPECT_NE(profile.headers["subscription-userinfo"].find("total=107374182400"), std::string::npos);
  EXPECT_EQ(get("/sub/not-a-token").status, 404);

  auto cfg = config::Parse(profile.body);
  ASSERT_TRUE(cfg) << cfg.error().Message() << "\n" << profile.body;
  auto group = (*cfg)->Proxies.find("节点选择");
  ASSERT_NE(group, (*cfg)->Proxies.end());
  // No names were given in the options, so each node has its region and its two-digit number in
  // port order.
  for (const char* node : {"香港 01", "日本 02", "美国 03"}) EXPECT_TRUE((*cfg)->Proxies.contains(node)) << node;
  EXPECT_NE(profile.body.find("port: 20003"), std::string::npos);
  auto node = (*cfg)->Proxies.at("日本 02");
  // Node 02 is built from the second port in the list, which shows that names and ports stay in
  // step.
  EXPECT_EQ(node->Addr(), "127.0.0.1:20002");
}

// Each setFault() replaces the last one for the path, so the knobs are tried one at a time without
// clearing in between.
TEST_F(FakeAccountTest, FaultKnobs) {
  std::string access(login().at("access_token").as_string());
  svc_->setFault("/user/profile", {.status = 500});
  EXPECT_EQ(get("/user/profile", access).status, 500);
  EXPECT_EQ(get("/user/usage", access).status, 200);  // other paths answer as before

  svc_->setFault("/user/profile", {.drop = true});
  EXPECT_EQ(get("/user/profile", access).status, 0);

  svc_->setFault("/user/profile", {.malformed = true});
  auto bad = get("/user/profile", access);
  EXPECT_EQ(bad.status, 200);
  boost::system::error_code ec;
  json::parse(bad.body, ec);
  EXPECT_TRUE(ec);

  // The same knobs over the admin endpoint, as a separate program's tests set them.
  ASSERT_EQ(post("/admin/fault", {{"path", "/auth/login"}, {"status", 503}, {"delay_ms", 1}}).status, 200);
  // Without the fault this e-mail would get 401, so 503 proves that the fault answers before the
  // login route.
  EXPECT_EQ(post("/auth/login", {{"email", "x"}}).status, 503);
  // A scripted answer: the refresh call answering 301 with a token.
  ASSERT_EQ(
      post("/admin/fault", {{"path", "/auth/refresh"}, {"status", 301}, {"body", {{"access_token", "at-301"}}}}).status,
      200);
  auto moved = post("/auth/refresh", {{"refresh_token", "any"}});
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.obj().at("access_token").as_string(), "at-301");
  // Clears the faults of all paths, among them the malformed profile set earlier, so the profile
  // answers again.
  ASSERT_EQ(post("/admin/faults/clear", nullptr).status, 200);
  EXPECT_EQ(get("/user/profile", access).status, 200);

  auto journal = svc_->journal();
  ASSERT_FALSE(journal.empty());
  // The last entry is the profile request just made: requests are journaled before they are
  // answered, and admin calls are left out.
  EXPECT_EQ(journal.back().path, "/user/profile");
  EXPECT_EQ(journal.back().headers.at("authorization"), "Bearer " + access);
  EXPECT_EQ(journal.back().headers.at("user-agent"), "VantorelApp/1.0.0");
  for (const auto& e : journal) EXPECT_FALSE(e.path.starts_with("/admin/"));
}

TEST_F(FakeAccountTest, ConsoleMasksSecrets) {
  auto tokens = login();
  post("/auth/refresh", {{"refresh_token", tokens.at("refresh_token")}});
  // Both lines are already there, because the service logs a request before it sends the answer.
  std::string log = consoleLog();
  EXPECT_NE(log.find("/auth/login 200"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(tokens.at("access_token").as_string())), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(tokens.at("refresh_token").as_string())), std::string::npos) << log;
  EXPECT_EQ(log.find("\"demo\""), std::string::npos) << log;  // the password
  // The journal keeps what came.
  EXPECT_NE(svc_->journal().front().body.find("\"passwd\":\"demo\""), std::string::npos);
}

// Knobs are joined with commas, and one bad part refuses the whole text. The refused cases are a
// status of 99, a number with a letter behind it, a negative delay, an empty list, a trailing
// comma, a path without its slash, a missing "=" and an unknown word.
TEST(FakeAccountFaultSpec, Parses) {
  struct Case {
    const char* spec;
    std::optional<std::pair<std::string, Fault>> want;
  } cases[] = {
      {"/user/profile=status:500", std::pair{std::string("/user/profile"), Fault{.status = 500}}},
      {"/a=drop,delay:250", std::pair{std::string("/a"), Fault{.delayMs = 250, .drop = true}}},
      {"/a=malformed", std::pair{std::string("/a"), Fault{.malformed = true}}},
      {"/a=status:99", std::nullopt},
      {"/a=status:5x", std::nullopt},
      {"/a=delay:-1", std::nullopt},
      {"/a=", std::nullopt},
      {"/a=drop,", std::nullopt},
      {"a=drop", std::nullopt},
      {"/a", std::nullopt},
      {"/a=explode", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFaultSpec(c.spec), c.want) << c.spec;
}

}  // namespace
}  // namespace vantorel::fake_account
