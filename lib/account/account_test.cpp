/*
 * Tests the account client from the pure helpers up: error codes and texts, plan figures and log
 * masking come first, then the secret store, then AccountApiClient against a local test server.
 * The fixture joins the client to an in-memory secret store, a preferences file and a UI that
 * records toasts. A test cans replies, runs coroutines with runTask or with spawn and runUntil,
 * then compares the server's journal, the toasts and the stored tokens. Tests that need a
 * signed-in client call connect() first, since configureBaseUrl decides whether the token gate is
 * open.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDirIterator>
#include <QTemporaryDir>
#include <boost/json.hpp>

#include "account/endpoints.h"
#include "account/testdata/account_server.h"
#include "runtime/console.h"
#include "runtime/platform_error.h"
#include "testing/loop.h"

namespace vantorel::app::account {
namespace {
namespace json = boost::json;
using app::testing::runFor;
using app::testing::runTask;
using app::testing::runUntil;
using std::chrono::milliseconds;

// ---- codes and messages ----

TEST(AccountErrors, CodeTable) {
  using K = RequestErrorKind;
  // message is what the RequestError carries, text is what the user reads. status is empty where
  // the error has none, which includes one BadStatus row that must print a question mark.
  struct Case {
    K kind;
    std::optional<int> status;
    std::string message;
    std::string code;
    std::string text;
  };
  // 502, 503 and 504 share one text, so the code alone tells them apart. The two Cancel rows
  // differ only in their message: the wording that tokenGate puts in its error is what selects
  // AU10 over NW01.
  const std::vector<Case> cases{
      {K::ConnectTimeout, {}, "x", "NW10", "连接超时，请稍后再试"},
      {K::SendTimeout, {}, "x", "NW11", "发送超时，请稍后再试"},
      {K::ReceiveTimeout, {}, "x", "NW12", "接收超时，请稍后再试"},
      {K::Certificate, {}, "x", "NW02", "安全证书验证失败"},
      {K::BadStatus, 400, "", "NW31", "请求参数无效"},
      {K::BadStatus, 401, "", "AU03", "未授权，请重新登录"},
      {K::BadStatus, 403, "", "AU04", "禁止访问"},
      {K::BadStatus, 404, "", "NW32", "请求的资源不存在"},
      {K::BadStatus, 408, "", "NW33", "请求超时"},
      {K::BadStatus, 429, "", "NW50", "请求过于频繁，请稍后再试"},
      {K::BadStatus, 500, "", "NW40", "服务器内部错误"},
      {K::BadStatus, 502, "", "NW41", "网关或服务暂时不可用"},
      {K::BadStatus, 503, "", "NW42", "网关或服务暂时不可用"},
      {K::BadStatus, 504, "", "NW43", "网关或服务暂时不可用"},
      {K::BadStatus, 418, "", "NW30", "服务器返回错误: 418"},
      {K::BadStatus, {}, "", "NW30", "服务器返回错误: ?"},
      {K::Cancel, {}, "Token已失效，拒绝请求", "AU10", "登录已失效，请重新登录"},
      {K::Cancel, {}, "cancelled by the user", "NW01", "请求已取消"},
      {K::Connection, {}, "refused", "NW13", "网络连接失败，请检查网络设置"},
      {K::Other, {}, "boom", "NW00", "请求失败: boom"},
      {K::Other, {}, "", "NW00", "未知错误"},
  };
  for (const auto& c : cases) {
    RequestError e(c.kind, c.message, "/p", c.status);
    EXPECT_EQ(errorCodeOf(e), c.code) << c.text;
    EXPECT_EQ(errorTextOf(e), c.text) << c.code;
  }
}

TEST(AccountErrors, MessagesWithCodes) {
  struct Case {
    std::string message, code, want;
  };
  // Both parts are trimmed and then joined by one space, so a message ending in a blank does not
  // end up with two. With no code there are no brackets, and with no message there is no leading
  // space.
  for (const auto& c : std::vector<Case>{{"", "", ""},
                                         {"   ", "", ""},
                                         {"  hi  ", "", "hi"},
                                         {"", "NW10", "[NW10]"},
                                         {"登录失败: ", "AU01", "登录失败: [AU01]"},
                                         {" a ", " B ", "a [B]"}}) {
    EXPECT_EQ(withCode(c.message, c.code), c.want) << c.message << "|" << c.code;
  }
  RequestError timeout(RequestErrorKind::ConnectTimeout, "t", "/p");
  // The host code joins the error code behind a bar. RX01 and RX02 are shown, while RX03 below is
  // dropped and leaves the plain code.
  EXPECT_EQ(describeRequestError(timeout, "RX01"), "连接超时，请稍后再试 [NW10|RX01]");
  EXPECT_EQ(describeRequestError(timeout, "RX02"), "连接超时，请稍后再试 [NW10|RX02]");
  EXPECT_EQ(describeRequestError(timeout, "RX03"), "连接超时，请稍后再试 [NW10]");
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(timeout)), "连接超时，请稍后再试 [NW10]");
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(AppError("disk full"))), "disk full [OT00]");
  // The bare text "Exception" counts as no text at all and gets the same message as a thrown int.
  // Both still carry OT00.
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(AppError("Exception"))), "未知错误： [OT00]");
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(42)), "未知错误： [OT00]");
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(PlatformChannelError(" no VPN right "))), "no VPN right [VP07]");
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(PlatformChannelError(""))), "系统通道调用失败 [VP07]");
}

// ---- replies ----

TEST(AccountReplies, PlanCard) {
  // Bytes in one binary gigabyte: 100 * gib is the 107374182400 of total_traffic below.
  const double gib = 1073741824.0;
  UserInfo user = readUserInfo(json::parse(
      R"({"id":7,"email":"a@b","username":"a","class":1,"class_expire":"2027-01-02 03:04:05",
          "total_traffic":107374182400,"unused_traffic":"60GB"})"));
  // 107374182400 / 1073741824 = 100. The total is a whole number here, while the used amount on
  // the card has two decimals: 100 - 60 = "40.00".
  EXPECT_EQ(user.totalTraffic, "100");
  UsageInfo usage{1, "60GB", 100 * gib, 40};
  PlanCard card = planCardOf(user, usage);
  EXPECT_EQ(card.expireDay, "2027-01-02");
  EXPECT_DOUBLE_EQ(card.percent, 0.6);
  EXPECT_EQ(card.used, "40.00");
  EXPECT_EQ(card.total, "100");
  // The unit is read, not stripped: 512 MB unused of 1 GB leaves half a gigabyte used.
  EXPECT_EQ(planCardOf(user, UsageInfo{1, "512MB", gib, 99.5}).used, "0.50");
  // With nothing unused the percent is 0.02, not 0: the card keeps a small minimum.
  EXPECT_DOUBLE_EQ(planCardOf(user, UsageInfo{1, "0B", gib, 99.5}).percent, 0.02);

  for (auto cls : {0, 3, 6}) EXPECT_EQ(tierName(cls), "未购买套餐");
  user.classExpire = "2027-01-02";
  // Without usage figures the card falls back as a whole: the expiry day stays blank although
  // classExpire has just been set, and the amounts are fixed texts.
  auto none = planCardOf(user, std::nullopt);
  EXPECT_EQ(none.expireDay, "");
  EXPECT_EQ(none.used, "0");
  EXPECT_EQ(none.total, "1.0");

  // An unknown unit and a missing number are errors. Reading them as zero would show a wrong
  // amount without a sign of trouble.
  EXPECT_THROW(trafficGigabytes("60 parsecs"), ArgumentError);
  EXPECT_THROW(trafficGigabytes("GB"), ArgumentError);
  EXPECT_THROW(readUserInfo(json::parse(R"({"id":"7","email":"","username":"","class":1,"class_expire":"",
                                            "unused_traffic":"1GB"})")),
               TypeError);
}

TEST(AccountLog, BodyPiecesAndPrettyJson) {
  struct Case {
    size_t length;
    std::vector<size_t> pieces;
  };
  // An empty body still gives one empty piece, so the log has a line for it. 801 splits into 800
  // and 1, and an exact multiple such as 1600 leaves no empty piece behind.
  for (const auto& c :
       std::vector<Case>{{0, {0}}, {800, {800}}, {801, {800, 1}}, {1600, {800, 800}}, {1601, {800, 800, 1}}}) {
    std::vector<size_t> got;
    for (const auto& p : bodyPieces(std::string(c.length, 'x'))) got.push_back(p.size());
    EXPECT_EQ(got, c.pieces) << c.length;
  }
  // Characters, not bytes: 801 Chinese characters are two lines, the second one character long.
  std::string wide;
  // Each character is three UTF-8 bytes but one UTF-16 unit. Split by bytes, the 2403 bytes would
  // give four pieces and cut characters in the middle.
  for (int i = 0; i < 801; ++i) wide += "字";
  auto pieces = bodyPieces(wide);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "字");

  // Empty containers stay on one line at any depth, the others open a level of two more spaces.
  EXPECT_EQ(prettyJson(json::parse(R"({"a":[1,{}],"b":{"c":"d"},"e":[]})")),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  },\n  \"e\": []\n}");
  // Keys and scalars are written as the serializer writes them: escapes, control characters,
  // UTF-8, the integer limits and doubles.
  for (const char* doc : {R"("plain text / ok")", R"("q\"b\\s\u0001\n\u007f")", R"("字 é")", "-9223372036854775808",
                          "18446744073709551615", "0", "1.5e300", "-0.25", "true", "null"}) {
    const auto v = json::parse(doc);
    // Plain ASCII strings take a shortcut past the serializer in appendQuoted, so this comparison
    // is what proves that both ways write the same text.
    EXPECT_EQ(prettyJson(v), json::serialize(v)) << doc;
    if (v.is_string()) {  // as a key
      const auto o = json::parse(std::string("{") + doc + ":1}");
      EXPECT_EQ(prettyJson(o), "{\n  " + json::serialize(v) + ": 1\n}") << doc;
    }
  }
  // Only the values of secret keys change: x=1, the order of the pairs and the fragment stay as
  // they were.
  EXPECT_EQ(maskSecretQuery("/s?x=1&device_code=abc&passwd=p#f"), "/s?x=1&device_code=***&passwd=***#f");
  // A secret key hides its whole value, so the object below access_token becomes one "***". The
  // search goes down through arrays and nested objects.
  EXPECT_EQ(json::serialize(maskSecretFields(json::parse(R"([{"k":{"access_token":{"x":1}},"refresh_token":"r"}])"))),
            R"([{"k":{"access_token":"***"},"refresh_token":"***"}])");
  // A subscription link's path is its secret: only the origin is shown, at any depth.
  EXPECT_EQ(
      json::serialize(maskSecretFields(json::parse(
          R"({"ret":1,"data":{"relay_subscription_link":"https://h.example:8443/sub/64d953bf?t=1","download_url":"https://h.example/a"}})"))),
      R"({"ret":1,"data":{"relay_subscription_link":"https://h.example:8443/…","download_url":"https://h.example/a"}})");
}

// The request log's stamp is Qt's local "yyyy-MM-dd HH:mm:ss.zzz" of the same instant, whichever
// second came before (the date and time of a second are kept), before the epoch too.
TEST(AccountLog, TimeStampsMatchQtLocalTime) {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // The list moves back and forth between seconds, so the kept second is both hit and missed. The
  // negative values check rounding downwards: -1 ms is millisecond 999 of the second before the
  // epoch.
  for (std::int64_t ms : {now, now + 1, now - now % 1000 + 999, now - now % 1000 + 1000, now - now % 1000 + 5,
                          now - 86'400'000, std::int64_t(0), std::int64_t(999), std::int64_t(1000), std::int64_t(-1),
                          std::int64_t(-999), std::int64_t(-1000), std::int64_t(-1001), now}) {
    EXPECT_EQ(requestLogTime(ms), QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm:ss.zzz").toStdString())
        << ms;
  }
}

TEST(AccountSecrets, KeyringMissingIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  // Without a session bus, Qt's D-Bus thread now and then leaves a posted event behind at exit,
  // which the leak check reports; the plain build runs this test.
  GTEST_SKIP() << "Qt's D-Bus connection thread leaks at exit without a session bus";
#endif
  // Test processes have no desktop session: the store must fail, not fall back to a file.
  QTemporaryDir home;
  // The environment belongs to the whole process, so both values are put back at the end for the
  // tests that follow.
  const QByteArray oldHome = qgetenv("HOME"), oldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // HOME points to an empty folder, so that a store that fell back to a file would leave it where
  // the search below finds it.
  qputenv("HOME", home.path().toUtf8());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  KeychainSecureStore store("vantorel-test");
  EXPECT_THROW(runTask(store.write("k", "v")), AppError);
  EXPECT_THROW(runTask(store.read("k")), AppError);
  // No file anywhere below the home (GLib's D-Bus autolaunch may leave an empty ~/.cache folder).
  QDirIterator files(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  // The streamed next() is evaluated only when the check fails, that is when there is a file to
  // name.
  EXPECT_FALSE(files.hasNext()) << files.next().toStdString();
  qputenv("HOME", oldHome);
  // A variable that was not set before stays unset instead of becoming an empty one.
  if (!oldBus.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", oldBus);
}

TEST(AccountToasts, SameTextOncePerTwoSeconds) {
  // The calls on the fake clock: "a" at 0 is shown, at 1999 it is dropped; "b" is shown and
  // becomes the last text, so "a" is shown again, still at 1999. At 2000 that one is 1 ms old and
  // "a" is dropped, at 4000 it is 2001 ms old and "a" is shown.
  FakeClock fake;
  auto ui = std::make_shared<testing::RecordingUi>();
  // No preferences are needed: showErrorToastOnce uses the clock and the UI alone.
  AccountApiClient client(std::make_shared<MemorySecureStore>(), nullptr, ui);
  client.showErrorToastOnce("a");
  fake.advance(milliseconds(1999));
  client.showErrorToastOnce("a");
  client.showErrorToastOnce("b");
  client.showErrorToastOnce("a");
  fake.advance(milliseconds(1));
  client.showErrorToastOnce("a");
  fake.advance(milliseconds(2000));
  client.showErrorToastOnce("a");
  EXPECT_EQ(ui->toasts, (std::vector<std::string>{"a", "b", "a", "a"}));
  // The loading indicator is hidden once per toast shown. A dropped repeat leaves it alone.
  EXPECT_EQ(ui->loadingHidden, 4);
}

// ---- the client against the stand-in service ----

class AccountClient : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_ = desktop::PreferencesStore::load(dir_.filePath("prefs.ini"));
    client_ = std::make_unique<AccountApiClient>(secrets_, prefs_, ui_);
    // Needed before the first request, because send copies the CA file's name into each request it
    // builds.
    client_->setExtraCaFile(server_.caFile());
    // Status 200 with ret 1 is what isTokenValid asks for, so a stored token is accepted unless a
    // test cans another profile reply.
    server_.can("/user/profile", 200, json::parse(R"({"ret":1,"data":{}})"));
  }
  void storeTokens(const std::string& access, const std::string& refresh) {
    runTask(secrets_->write("access_token", access));
    runTask(secrets_->write("refresh_token", refresh));
  }
  // Signed in: a stored token that the service accepts.
  void connect() {
    // The tokens go in before the base is configured, since configureBaseUrl reads and checks
    // them. Stored afterwards, they would leave the client signed out.
    storeTokens("t0", "keep");
    runTask(client_->configureBaseUrl(server_.base()));
    // A failed ASSERT leaves this helper only, the calling test still goes on.
    ASSERT_FALSE(client_->tokenInvalid());
  }
  // The fallback text keeps a missing key apart from a stored empty value.
  std::string stored(const std::string& key) { return runTask(secrets_->read(key)).value_or("<none>"); }

  // Declared first and so removed last, after the preferences store whose file lies in it.
  QTemporaryDir dir_;
  testing::AccountServer server_;
  std::shared_ptr<MemorySecureStore> secrets_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<testing::RecordingUi> ui_ = std::make_shared<testing::RecordingUi>();
  std::shared_ptr<desktop::PreferencesStore> prefs_;
  // Declared last and so destroyed first, while the server, the stores and the UI it uses still
  // exist.
  std::unique_ptr<AccountApiClient> client_;
};

TEST_F(AccountClient, TokenGateWithoutStoredTokens) {
  // A plain HTTP base is refused before anything is stored or sent.
  EXPECT_THROW(runTask(client_->configureBaseUrl("http://127.0.0.1:1/api")), ArgumentError);
  runTask(client_->configureBaseUrl(server_.base()));
  EXPECT_TRUE(client_->tokenInvalid());
  EXPECT_EQ(prefs_->getString("login_action"), "0");

  // The refresh path is gated as well: when the token is invalid, an ordinary post to it is
  // cancelled like any other. The counts of 0 show that nothing left the client.
  for (std::string path : {"/user/usage", "/auth/refresh"}) {
    try {
      runTask(client_->post(path));
      ADD_FAILURE() << path << " passed the gate";
    } catch (const RequestError& e) {
      EXPECT_EQ(describeRequestError(e), "登录已失效，请重新登录 [AU10]") << path;
    }
    EXPECT_EQ(server_.count(path), 0) << path;
  }
  EXPECT_EQ(ui_->toasts, std::vector<std::string>{"登录已失效，请重新登录 [AU10]"}) << "one toast within 2 s";

  // Login, QR status and registration must pass while the token is invalid, or nobody could sign
  // in again.
  server_.can("/auth/login", 200, json::parse(R"({"ret":1,"access_token":"a1","refresh_token":"r1"})"));
  server_.can("/qr_login/status", 200, json::parse(R"({"status":"pending"})"));
  EXPECT_EQ(runTask(QrLoginApi(*client_).pollQrStatus("d")), QrLoginStatus::pending);
  // A new user registers while signed out.
  server_.can("/auth/send_verify", 200, json::parse(R"({"ret":1})"), true);
  server_.can("/auth/register", 200, json::parse(R"({"ret":1})"), true);
  EXPECT_TRUE(runTask(AuthApi(*client_).sendVerifyCode("me@example.org")));
  EXPECT_TRUE(runTask(AuthApi(*client_).registerAccount("me@example.org", "pw", "pw", "c")).ok);
  // A login stores both tokens and opens the gate, as the checks below show.
  auto body = runTask(AuthApi(*client_).login("a@b", "pw"));
  ASSERT_TRUE(body);
  EXPECT_FALSE(client_->tokenInvalid());
  EXPECT_EQ(stored("access_token"), "a1");
  EXPECT_EQ(stored("refresh_token"), "r1");
  runTask(client_->get("/user/usage"));  // passes now
  EXPECT_EQ(server_.count("/user/usage"), 1);
}

// Start-up holds the requests while the base and the stored token are being installed: one asked
// for meanwhile (the login page's QR code) goes once they are in, with the token; the token check's
// own profile request is not held, or the installation would wait for itself.
TEST_F(AccountClient, HeldRequestsGoOnceTheBaseAndTokenAreIn) {
  storeTokens("t0", "keep");
  // The returned gate and the client's own copy share one state, so completing this one lets the
  // held request go.
  Completer<bool> gate = client_->holdRequests();
  std::optional<int> status;
  // The lambda takes its objects as parameters and captures nothing: the coroutine outlives the
  // lambda object, and captures would be gone by its first resumption.
  spawn(
      [](AccountApiClient& c, std::optional<int>& out) -> Task<> {
        auto request = c.get("/user/usage");
        AccountReply reply = co_await std::move(request);
        out = reply.status;
      }(*client_, status),
      "held request");
  server_.can("/user/usage", 200, json::parse(R"({"ret":1})"));
  runTask(client_->configureBaseUrl(server_.base()));  // its profile request passes the hold
  EXPECT_EQ(server_.count("/user/profile"), 1);
  // The base and token are in by now, yet the request stays held: what releases it is the gate,
  // not the end of the installation.
  EXPECT_FALSE(status.has_value());
  EXPECT_EQ(server_.count("/user/usage"), 0);
  gate.complete(true);
  ASSERT_TRUE(runUntil([&] { return status.has_value(); }));
  EXPECT_EQ(*status, 200);
  // The journal's paths include the base's own /api, unlike the paths given to can() and count().
  for (const auto& r : server_.journal())
    if (r.at("path").as_string() == "/api/user/usage")
      EXPECT_EQ(r.at("headers").at("authorization").as_string(), "Bearer t0");
}

TEST_F(AccountClient, RetriesAtZeroOneThreeFiveSeconds) {
  FakeClock fake;
  connect();
  server_.can("/flaky", 503, json::object{{"ret", 0}});
  ConsoleCapture console;
  bool done = false;
  std::optional<std::string> failure;
  RequestOptions options;
  // Without this predicate a 503 would come back as an ordinary reply, and neither the report nor
  // the retry would run.
  options.validateStatus = [](int s) { return s == 200; };
  spawn([](AccountApiClient& c, RequestOptions o, bool& d, std::optional<std::string>& f) -> Task<> {
    try {
      std::string path = "/flaky";
      auto t = c.get(std::move(path), std::move(o));
      co_await std::move(t);
    } catch (const RequestError& e) {
      f = describeRequestError(e);
    }
    d = true;
  }(*client_, options, done, failure));
  // Each failed send is reported once with this text, so the count is the number of failed sends
  // so far.
  auto failures = [&] { return console.count("错误上报"); };
  ASSERT_TRUE(runUntil([&] { return failures() == 1; }));
  // The waits follow each other: sends at 0, 1000, 1000 + 2000 = 3000 and 3000 + 2000 = 5000 ms.
  for (int wait : {1000, 2000, 2000}) {
    const int before = failures();
    // The clock stops one millisecond early, and the loop then runs for 100 ms of real time so
    // that a re-send before its time would be seen.
    fake.advance(milliseconds(wait - 1));
    runFor(milliseconds(100));
    EXPECT_EQ(server_.count("/flaky"), before) << "no re-send before its time";
    fake.advance(milliseconds(1));
    ASSERT_TRUE(runUntil([&] { return failures() == before + 1; }));
  }
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(server_.count("/flaky"), 4);
  EXPECT_EQ(failure, "网关或服务暂时不可用 [NW42]");
  // The first failure shows the toast. The three re-sends are only printed, with the retry mark
  // counted below.
  EXPECT_EQ(ui_->toasts.size(), 1u);
  EXPECT_EQ(console.count("(重试中)"), 3);

  // Not retried: a status outside the list, and a POST that reached the service.
  ui_->toasts.clear();
  server_.can("/gone", 404, json::object{});
  EXPECT_THROW(runTask(client_->get("/gone", options)), RequestError);
  // 503 is in the retry list, but the service has already seen this POST, so it is not sent again.
  EXPECT_THROW(runTask(client_->post("/flaky", json::object{{"a", 1}}, options)), RequestError);
  EXPECT_EQ(server_.count("/gone"), 1);
  // Four GETs from above and one POST.
  EXPECT_EQ(server_.count("/flaky"), 5);
}

TEST_F(AccountClient, RefreshOutcomes) {
  connect();
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string access;
    bool toast;
  };
  // The status check lets 2xx and 301 through, but a token is read from 200 and 301 alone. So 201
  // fails with a toast although it carries a token, and a 200 without a token fails quietly.
  for (const auto& c : std::vector<Case>{{200, R"({"access_token":"n1"})", true, "n1", false},
                                         {301, R"({"access_token":"n2"})", true, "n2", false},
                                         {200, R"({"ret":1})", false, "old", false},
                                         {201, R"({"access_token":"n3"})", false, "old", true}}) {
    storeTokens("old", "keep");
    ui_->toasts.clear();
    server_.can("/auth/refresh", c.status, json::parse(c.body));
    // Two callers at once share one refresh.
    int before = server_.count("/auth/refresh");
    bool a = false, b = false;
    int ends = 0;
    spawn([](AccountApiClient& cl, bool& r, int& n) -> Task<> {
      r = co_await cl.refreshAccessToken();
      ++n;
    }(*client_, a, ends));
    // The second call finds the first one's refresh under way and waits for its result, which is
    // why the count below rises by one and not by two.
    spawn([](AccountApiClient& cl, bool& r, int& n) -> Task<> {
      r = co_await cl.refreshAccessToken();
      ++n;
    }(*client_, b, ends));
    ASSERT_TRUE(runUntil([&] { return ends == 2; }));
    EXPECT_EQ(server_.count("/auth/refresh") - before, 1) << c.status;
    EXPECT_EQ(a, c.ok) << c.status;
    EXPECT_EQ(b, c.ok) << c.status;
    EXPECT_EQ(stored("access_token"), c.access) << c.status;
    // The service sends no new refresh token, so the one that was sent must still be stored.
    EXPECT_EQ(stored("refresh_token"), "keep") << c.status;
    EXPECT_EQ(ui_->toasts.size(), c.toast ? 1u : 0u) << c.status;
    if (c.toast) {
      EXPECT_EQ(ui_->toasts[0], "登录失败： [AU02]");
    }
  }
}

TEST_F(AccountClient, RefreshRefusedWith401StopsAfterOneRound) {
  connect();
  // Canned after connect(), so the sign-in still succeeded and the refusals start now.
  server_.can("/user/profile", 401, json::object{{"ret", 0}});
  server_.can("/auth/refresh", 401, json::object{{"ret", 0}});
  EXPECT_FALSE(runTask(client_->refreshAccessToken()));
  // The refusal started the 401 handling, whose own refresh was refused too: there it ends.
  ASSERT_TRUE(runUntil([&] { return client_->refreshFailed(); }));
  // Time for a third refresh to show itself if the round did not end.
  runFor(milliseconds(500));
  // The refresh asked for here, and the one inside the 401 handling that its refusal started.
  EXPECT_EQ(server_.count("/auth/refresh"), 2);
  EXPECT_EQ(server_.count("/user/profile"), 2);  // the sign-in check and the handler's
}

TEST_F(AccountClient, NoSecretReachesTheConsole) {
  ConsoleCapture console;
  // Each secret has its own ending, so a failed check names the one that leaked.
  storeTokens("tok-AAAA", "ref-BBBB");
  runTask(client_->configureBaseUrl(server_.base()));
  server_.can("/auth/login", 200, json::parse(R"({"ret":1,"access_token":"tok-CCCC","refresh_token":"ref-DDDD"})"));
  runTask(AuthApi(*client_).login("me@example.org", "pw-EEEE"));
  server_.can("/auth/register", 200, json::parse(R"({"ret":1})"), true);
  EXPECT_TRUE(runTask(AuthApi(*client_).registerAccount("me@example.org", "pw-FFFF", "pw-FFFF", "code-GGGG")).ok);
  // The refused reply carries a token two levels down, which checks the log of error bodies as
  // well as that of normal replies.
  server_.can("/qr_login/status", 400, json::parse(R"({"nested":[{"jwt_token":"jwt-HHHH"}]})"));
  RequestOptions strict;
  strict.validateStatus = [](int s) { return s == 200; };
  // The device code stands in the query, so it passes through the logged URL, the gate's line and
  // the error's path.
  EXPECT_THROW(runTask(client_->get("/qr_login/status?device_code=dev-IIII", strict)), RequestError);

  // Shows that the log was captured at all: with an empty console the checks below would pass
  // without testing anything.
  ASSERT_GT(console.count("请求开始"), 3);
  for (const auto& secret :
       {"tok-AAAA", "ref-BBBB", "tok-CCCC", "ref-DDDD", "pw-EEEE", "pw-FFFF", "code-GGGG", "jwt-HHHH", "dev-IIII"}) {
    EXPECT_EQ(console.count(secret), 0) << secret;
  }
  // The service did get them.
  auto last = server_.journal();
  bool bearer = false;
  for (const auto& r : last) {
    if (auto* h = r.at("headers").as_object().if_contains("authorization"))
      bearer |= h->as_string() == "Bearer tok-CCCC";
  }
  EXPECT_TRUE(bearer);
}

TEST_F(AccountClient, QrLoginCompletesOnce) {
  connect();
  // Slow answers: several polls are under way when the first confirmation arrives.
  server_.can("/qr_login/status", 200,
              json::parse(R"({"status":"confirmed","access_token":"qa","refresh_token":"qr"})"), false, 0.4);
  // Answers take 0.4 s and polls start every 100 ms, so later polls also come back confirmed. The
  // counter shows that they do not log in a second time.
  int loggedIn = 0;
  auto polling = QrLoginApi(*client_).startQrStatusPolling(
      "dev", [&] { ++loggedIn; }, milliseconds(100));
  ASSERT_TRUE(runUntil([&] { return loggedIn > 0; }));
  runFor(milliseconds(800));  // the polls under way land and answer
  const int polls = server_.count("/qr_login/status");
  EXPECT_GE(polls, 2);
  // Six poll intervals: a timer left running would raise the count.
  runFor(milliseconds(600));
  EXPECT_EQ(loggedIn, 1);
  EXPECT_FALSE(polling->active());
  EXPECT_EQ(server_.count("/qr_login/status"), polls) << "no poll after the login";
  EXPECT_EQ(stored("access_token"), "qa");
  EXPECT_EQ(stored("refresh_token"), "qr");
  EXPECT_EQ(prefs_->getString("login_action"), "1");
}

TEST_F(AccountClient, UserUsageAndSubscription) {
  connect();
  // 53687091200 / 1073741824 = 50, and with 10 GB unused the card must show 40.00 used.
  server_.can("/user/profile", 200, json::parse(R"({"ret":1,"data":{"id":5,"email":"e","username":"u","class":2,
      "class_expire":"2027-05-06 00:00:00","total_traffic":53687091200,"unused_traffic":"10GB"}})"));
  server_.can("/user/usage", 200, json::parse(R"({"ret":1,"data":{"class":2,"class_expire":"x","unused_traffic":"10GB",
      "last_used_traffic":"1GB","today_used_traffic":"0B","total_traffic":53687091200,"unused_traffic_percent":20,
      "node_speedlimit":0,"node_iplimit":3}})"));
  PlanCard card = runTask(loadPlanCardData(*client_));
  EXPECT_EQ(card.packageName, tierName(2));
  EXPECT_EQ(card.used, "40.00");
  EXPECT_EQ(card.total, "50");
  // Loading the card also leaves the usage figures in the shared AccountState.
  ASSERT_TRUE(AccountState::instance().usage);
  EXPECT_EQ(AccountState::instance().usage->planClass, 2);

  // Status 200 with ret 0 is a refusal by the service and no request error: the API calls give an
  // empty result and show their own toast.
  server_.can("/user/sub", 200, json::parse(R"({"ret":0})"));
  EXPECT_EQ(runTask(SubscriptionApi(*client_).fetchSubscriptionLink()), "");
  server_.can("/user/usage", 200, json::parse(R"({"ret":0})"));
  EXPECT_FALSE(runTask(UsageApi(*client_).fetchUsage()));
  EXPECT_EQ(ui_->toasts, (std::vector<std::string>{"订阅失败： [SB01]", "套餐信息： [AU11]"}));

  server_.can("/user/heartbeat", 200, json::parse(R"({"ret":1})"));
  runTask(HeartbeatApi(*client_).sendHeartbeat(""));
  auto j = server_.journal();
  // back() is the newest request, so nothing may be sent between the heartbeat and this read.
  auto hb = json::parse(j.back().at("body").as_string());
  EXPECT_EQ(hb.at("selected_node"), "默认");
  // The id is the number 5 of the profile loaded above, sent as text. An empty node name went out
  // as the default name.
  EXPECT_EQ(hb.at("user_id"), "5");
}

}  // namespace
}  // namespace vantorel::app::account
