// The base-address bootstrap against fake account services: a geo-IP answer and a relay document
// made by openssl (genrsa, pkeyutl, enc) on the first, the relay bases on others, and a primary
// that never accepts (its backlog full) for the failover.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <boost/json.hpp>

#include "account/endpoints.h"
#include "account/relay.h"
#include "control/testdata/recording_shell.h"
#include "desktop/preferences_store.h"
#include "net/http_transport.h"
#include "net/testdata/full_backlog.h"
#include "net/testdata/test_server.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"
#include "tests/fake_account/fake_account.h"

namespace vantorel::app::account {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using app::testing::runTask;
using app::testing::runUntil;
using fake_account::FakeAccountService;

// Runs openssl to its end with input as its standard input and returns the raw bytes of its
// standard output. A non-zero exit marks the test as failed but does not stop it, so a caller goes
// on with whatever output came.
QByteArray runOpenssl(const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start("openssl", args);
  p.write(input);
  // Without the end of input, a command that reads standard input, as enc does here, would wait
  // until the 60 s limit.
  p.closeWriteChannel();
  p.waitForFinished(60000);
  EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

// A key pair made by openssl and the documents it encrypts, each layer written by openssl's own
// tools (the AES key wrapped by pkeyutl with PKCS#1 v1.5 padding, the payload by enc).
struct RelayKeys {
  // Declared first because key and pub are built from it, and members are initialised in the order
  // of declaration. The folder and the keys in it go with the struct.
  QTemporaryDir dir;
  QString key = dir.filePath("key.pem");
  QString pub = dir.filePath("pub.pem");
  RelayKeys() {
    // -traditional writes the private key in its PKCS#1 form ("RSA PRIVATE KEY") instead of
    // PKCS#8.
    runOpenssl({"genrsa", "-traditional", "-out", key, "2048"});
    runOpenssl({"rsa", "-in", key, "-pubout", "-out", pub});
  }
  std::string privatePem() const {
    QFile f(key);
    f.open(QIODevice::ReadOnly);
    return f.readAll().toStdString();
  }
  // The outer config.json for payload, its AES key keyBytes long (AES-128/192/256).
  std::string document(const std::string& payload, int keyBytes = 32) const {
    // A new AES key and initialisation vector for each call, so two documents of the same payload
    // differ.
    const QByteArray aesKey = runOpenssl({"rand", QString::number(keyBytes)});
    const QByteArray iv = runOpenssl({"rand", "16"});
    // pkeyutl takes its input from a file. Opening for writing empties the file, so one name
    // serves key after key, and the close puts the bytes on disk before openssl reads them.
    QFile k(dir.filePath("aes.key"));
    k.open(QIODevice::WriteOnly);
    k.write(aesKey);
    k.close();
    const QByteArray wrapped = runOpenssl(
        {"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", k.fileName()});
    // The cipher follows from the key's length: 16 bytes give -aes-128-cbc, 32 give -aes-256-cbc.
    // With -K and -iv, both in hex, enc derives nothing from a password and the output is the bare
    // ciphertext.
    const QByteArray data = runOpenssl({"enc", "-aes-" + QString::number(keyBytes * 8) + "-cbc", "-K",
                                        QString::fromLatin1(aesKey.toHex()), "-iv", QString::fromLatin1(iv.toHex())},
                                       QByteArray::fromStdString(payload));
    // The three binary values travel as Base64, since JSON text cannot hold raw bytes.
    const json::object inner{{"encrypted_data", data.toBase64().toStdString()},
                             {"encrypted_key", wrapped.toBase64().toStdString()},
                             {"iv", iv.toBase64().toStdString()}};
    const std::string innerText = json::serialize(inner);
    // The inner object is itself turned to Base64 and becomes the single member "data" of the
    // outer one, so a reader undoes JSON, Base64, JSON and Base64 before it can decrypt.
    return json::serialize(json::object{{"data", QByteArray::fromStdString(innerText).toBase64().toStdString()}});
  }
};

// The plaintext the client should find inside a document. ret is 1 for a good answer; the tests
// pass 0 for one the client must refuse.
std::string payloadOf(const std::string& primary, const std::string& secondary, int ret = 1) {
  // Boost.JSON reads a list of pairs that each start with a text as an object. The doubled braces
  // matter: they make "data" an object with the one member "proxy_urls" and not an array.
  return json::serialize(
      json::object{{"ret", ret}, {"data", {{"proxy_urls", {{"primary", primary}, {"secondary", secondary}}}}}});
}

// One key pair for the whole test process, made at the first call, because generating an RSA key
// for each test would be slow.
const RelayKeys& keys() {
  static const RelayKeys k;
  return k;
}

// Two local services and one client. direct_ answers the geo-IP lookup, serves the relay document
// and stands behind the default base; relay_ stands behind the bases named in the documents. A
// test sets the answers with country and document, calls bootstrap, then looks at the client's
// base and at the services' journals.
class RelayBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::useTestHome();
    fake_account::Options o;
    o.certs = fake_account::makeCertificates();
    // Both services use the same certificates, so the one CA file written below lets the client
    // verify either of them.
    for (auto* s : {&direct_, &relay_}) {
      *s = std::make_unique<FakeAccountService>(o);
      (*s)->start();
    }
    QFile ca(dir_.filePath("ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(o.certs.caPem.data(), static_cast<qint64>(o.certs.caPem.size()));
    ca.close();
    prefs_ = desktop::PreferencesStore::load(dir_.filePath("prefs.ini"));
    client_ = std::make_unique<AccountApiClient>(secrets_, prefs_, shell_);
    client_->setExtraCaFile(ca.fileName().toStdString());
    // The three addresses on direct_ differ in their path, which is how the journal tells a lookup
    // from a document fetch.
    settings_.defaultBase = direct_->baseUrl() + "/api/v1";
    settings_.geoIpUrl = direct_->baseUrl() + "/geoip";
    settings_.relayDocumentUrl = direct_->baseUrl() + "/relay/config.json";
    // The client gets the private half of the pair, as it has to unwrap the AES key of each
    // document.
    settings_.relayKeyPem = keys().privatePem();
  }
  void TearDown() override {
    // Requests end first, then the client goes, and the services they talk to stop last.
    net::testing::endRunningRequests();
    client_.reset();
    relay_->stop();
    direct_->stop();
  }
  // A later call for the same path takes the place of the earlier answer, which lets one test go
  // through many answers.
  void country(const std::string& answer) { direct_->serveFile("/geoip", "application/json; charset=utf-8", answer); }
  void document(const std::string& text) { direct_->serveFile("/relay/config.json", "application/json", text); }
  // Hands over settings_ again each time, so a test changes a field first and then calls this. The
  // base is settled once the task has run.
  void bootstrap() {
    client_->setBaseSettings(settings_);
    runTask(client_->detectNetworkAndSetApiBase());
  }
  // Counts exact path matches over the service's whole journal, so a number covers the test from
  // its start and not just the last step.
  int count(const FakeAccountService& s, const std::string& path) {
    int n = 0;
    for (const auto& e : s.journal()) n += e.path == path;
    return n;
  }

  QTemporaryDir dir_;
  std::unique_ptr<FakeAccountService> direct_, relay_;
  // Kept in memory, so the tests neither need nor change a desktop keyring.
  std::shared_ptr<MemorySecureStore> secrets_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<desktop::PreferencesStore> prefs_;
  std::shared_ptr<app::testing::RecordingShell> shell_ = std::make_shared<app::testing::RecordingShell>();
  std::unique_ptr<AccountApiClient> client_;
  BaseSettings settings_;
};

// Each row gives a country answer, a document and the permitted host suffixes, and says whether
// the relay should be taken. The refused rows must all end at the default base without an error
// reaching the caller.
TEST_F(RelayBootstrap, CountryAndDocumentDecideTheBase) {
  const std::string relayBase = relay_->baseUrl() + "/api/v1";
  // Has a path and a closing slash of its own, so the host code checks below can tell the
  // secondary from the primary and from a mere match of hosts.
  const std::string other = relay_->baseUrl() + "/other/";
  struct Case {
    std::string what, geo, doc;
    std::vector<std::string> suffixes;
    bool relay;
  };
  const std::string good = keys().document(payloadOf(relayBase, other));
  const std::vector<Case> cases{
      {"CN and a good document", R"({"country_code":"CN"})", good, {}, true},
      {"AES-128 key", R"({"country_code":"CN"})", keys().document(payloadOf(relayBase, other), 16), {}, true},
      {"hosts listed and matched", R"({"country_code":"CN"})", good, {"example.org", "127.0.0.1"}, true},
      {"lower-case country", R"({"country_code":"cn"})", good, {}, false},
      {"no country", R"({"ip":"127.0.0.1"})", good, {}, false},
      {"not JSON", "<html>", good, {}, false},
      {"ret 0", R"({"country_code":"CN"})", keys().document(payloadOf(relayBase, other, 0)), {}, false},
      {"http primary",
       R"({"country_code":"CN"})",
       keys().document(payloadOf("http://127.0.0.1:1/api", other)),
       {},
       false},
      {"http secondary",
       R"({"country_code":"CN"})",
       keys().document(payloadOf(relayBase, "http://127.0.0.1:1")),
       {},
       false},
      {"host not listed", R"({"country_code":"CN"})", good, {"vantorel.app"}, false},
      {"base not a text",
       R"({"country_code":"CN"})",
       keys().document(R"({"ret":1,"data":{"proxy_urls":{"primary":7,"secondary":"x"}}})"),
       {},
       false},
      {"a cut-off document", R"({"country_code":"CN"})", good.substr(0, good.size() / 2), {}, false},
      {"data not Base64", R"({"country_code":"CN"})", R"({"data":"%%%"})", {}, false},
  };
  // The rows share one client, so a refused row after an accepted one also shows that an earlier
  // relay is given up. Of the thirteen rows three lack the exact "CN", which leaves the ten
  // document fetches counted at the end; a new "CN" row raises that number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    country(c.geo);
    document(c.doc);
    settings_.relayHostSuffixes = c.suffixes;
    bootstrap();
    EXPECT_EQ(client_->relayInUse(), c.relay);
    EXPECT_EQ(client_->apiBaseUrl(), c.relay ? relayBase : settings_.defaultBase);
    if (c.relay) {
      // Primary and secondary share the code RX01. The doubled slash and the leading blank show
      // that both are ignored in the comparison.
      EXPECT_EQ(client_->apiHostCode(relayBase + "//"), "RX01");
      EXPECT_EQ(client_->apiHostCode(" " + other), "RX01");
    }
    // The default base has a code whether or not the relay is in use, while an empty or unknown
    // base gives an empty code.
    EXPECT_EQ(client_->apiHostCode(settings_.defaultBase + "/"), "RX02");
    EXPECT_EQ(client_->apiHostCode(""), "");
    EXPECT_EQ(client_->apiHostCode("https://127.0.0.1:1/api/v1"), "");
  }
  // Only the exact "CN" fetched the document.
  EXPECT_EQ(count(*direct_, "/relay/config.json"), 10);
}

TEST_F(RelayBootstrap, ADocumentOfAnotherKeyOrALookupThatHangsUsesTheDefaultBase) {
  // A second key pair: the document is well formed, but its AES key is wrapped for a private key
  // the client does not have.
  RelayKeys other;
  country(R"({"country_code":"CN"})");
  document(other.document(payloadOf(relay_->baseUrl(), relay_->baseUrl())));
  bootstrap();
  EXPECT_FALSE(client_->relayInUse());
  EXPECT_EQ(client_->apiBaseUrl(), settings_.defaultBase);

  // The lookup has a limit of its own (5 s by default).
  fake_account::Fault stall;
  // A minute against a limit of 300 ms, so the limit surely ends the lookup and not the answer.
  stall.delayMs = 60000;
  direct_->setFault("/geoip", stall);
  settings_.geoIpTimeout = 300ms;
  // The shorter limit is only in settings_ until it is handed over here.
  client_->setBaseSettings(settings_);
  const std::string code = runTask(client_->fetchCountryCode());
  // A failed lookup still returns a text. It must not read as "CN", which would start the relay,
  // and it is not empty either.
  EXPECT_NE(code, "CN");
  EXPECT_FALSE(code.empty());
  direct_->clearFaults();

  // A null country counts as a missing one.
  country(R"({"country_code":null})");
  client_->setBaseSettings(settings_);
  EXPECT_EQ(runTask(client_->fetchCountryCode()), "country_code not found");
  // The reply's charset decodes the body.
  direct_->serveFile("/geoip", "application/json; charset=ISO-8859-1", std::string("{\"country_code\":\"\xC4X\"}"));
  // Byte C4 is U+00C4 in ISO-8859-1, and that character is C3 84 in UTF-8. Read as UTF-8, a lone
  // C4 before X would be malformed.
  EXPECT_EQ(runTask(client_->fetchCountryCode()), "\xC3\x84X");
}

TEST_F(RelayBootstrap, ConnectTimeoutOnThePrimaryMovesToTheSecondaryThenTheDefault) {
  net::testing::FullBacklog stalled;
  // The bases of this document carry no /api/v1; the client is expected to use them just as the
  // document gives them.
  const std::string secondary = relay_->baseUrl();
  country(R"({"country_code":"CN"})");
  document(keys().document(payloadOf(stalled.httpsBase(), secondary)));
  bootstrap();
  // Fatal checks, as the failover steps below mean nothing unless the client starts on the stalled
  // primary.
  ASSERT_TRUE(client_->relayInUse());
  ASSERT_EQ(client_->apiBaseUrl(), stalled.httpsBase());

  // The sign-in's connection times out on the primary; the report moves on, and the re-send
  // (which never reached the primary) already goes to the secondary.
  AuthApi auth(*client_);
  runTask(auth.login(FakeAccountService::kDemoEmail, FakeAccountService::kDemoPassword));
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(shell_->toasts.empty());
  // The message carries the failure's code and then the code of the base, RX01 for a relay base.
  EXPECT_EQ(shell_->toasts.front(), "连接超时，请稍后再试 [NW10|RX01]");
  EXPECT_EQ(client_->apiBaseUrl(), secondary);
  EXPECT_TRUE(client_->relayInUse());
  EXPECT_EQ(count(*relay_, "/auth/login"), 1);
  // Takes 2xx alone as success, so the 429 below is thrown as a RequestError.
  auto profile = [this] {
    RequestOptions o;
    o.validateStatus = [](int s) { return s >= 200 && s < 300; };
    return client_->get("/user/profile", o);
  };
  runTask(profile());
  EXPECT_GE(count(*relay_, "/user/profile"), 1);
  EXPECT_EQ(count(*direct_, "/user/profile"), 0);

  // A 429 of the secondary: the default base, and the relay is over.
  fake_account::Fault busy;
  busy.status = 429;
  relay_->setFault("/user/profile", busy);
  // The default base answers 429 as well, so a repeat sent there could not turn the expected
  // failure into a success.
  direct_->setFault("/user/profile", busy);
  EXPECT_THROW(runTask(profile()), RequestError);
  EXPECT_EQ(client_->apiBaseUrl(), settings_.defaultBase);
  EXPECT_FALSE(client_->relayInUse());
  // Without the relay a 429 changes nothing.
  EXPECT_THROW(runTask(profile()), RequestError);
  EXPECT_EQ(client_->apiBaseUrl(), settings_.defaultBase);
}

TEST_F(RelayBootstrap, EqualPrimaryAndSecondaryFailOverToTheDefaultKeepingTheFlag) {
  const std::string relayBase = relay_->baseUrl();
  country(R"({"country_code":"CN"})");
  // With the same base twice there is no second relay to move to, so one failure leads straight to
  // the default base.
  document(keys().document(payloadOf(relayBase, relayBase)));
  bootstrap();
  ASSERT_EQ(client_->apiBaseUrl(), relayBase);
  // Reports the timeout by hand; no request is sent.
  client_->failoverBaseUrl(RequestError(RequestErrorKind::ConnectTimeout, "t", "/p"), "t");
  EXPECT_EQ(client_->apiBaseUrl(), settings_.defaultBase);
  // Differs from the 429 above, which ends the relay: here the flag stays while the base is the
  // default. The host code follows the base and not the flag.
  EXPECT_TRUE(client_->relayInUse());
  EXPECT_EQ(client_->apiHostCode(client_->apiBaseUrl()), "RX02");
  // A late failure of a request sent to an earlier base moves nothing.
  runTask(client_->useRelay(true));
  // The last argument is the base the failed request was sent to. It is the default here while the
  // client is back on relayBase, so the failure says nothing about the present base.
  client_->failoverBaseUrl(RequestError(RequestErrorKind::ConnectTimeout, "t", "/p"), "t", settings_.defaultBase);
  EXPECT_EQ(client_->apiBaseUrl(), relayBase);
}

// Calls the reading steps directly, with no client or service: envelope, decryption, payload, and
// the check of a base.
TEST(RelayDocument, LayersRefuseWhatIsNotTheirForm) {
  const auto key = crypto::parseRsaPrivateKeyPem(QString::fromStdString(keys().privatePem()));
  const std::string doc = keys().document(payloadOf("https://a.example/api", "https://b.example/api"));
  // Copied within the statement, as the parsed document is a temporary and its text would end with
  // it.
  const std::string data(json::parse(doc).at("data").as_string());
  // The good document goes first, which shows that the key works and that the refusals below come
  // from the input.
  auto payload = decryptRelayFile(data, key);
  ASSERT_TRUE(payload);
  auto bases = relayBasesOf(*payload);
  ASSERT_TRUE(bases);
  EXPECT_EQ(bases->primary, "https://a.example/api");
  EXPECT_EQ(bases->secondary, "https://b.example/api");

  // Builds an envelope in the form of "data" without encrypting anything, for faults that must be
  // found before decryption.
  auto inner = [](const json::object& o) {
    return QByteArray::fromStdString(json::serialize(o)).toBase64().toStdString();
  };
  // Among the rows are an array in place of an object, an envelope without iv, an iv of four
  // Base64 characters (three bytes, where AES needs 16), and a key that is a number beside an iv
  // of full length.
  for (const auto& bad : std::vector<std::string>{
           "", "not base64!", QByteArray("[1,2]").toBase64().toStdString(),
           inner({{"encrypted_key", "AAAA"}, {"encrypted_data", "AAAA"}}),
           inner({{"encrypted_key", "AAAA"}, {"encrypted_data", "AAAA"}, {"iv", "AAAA"}}),
           inner({{"encrypted_key", 1}, {"encrypted_data", "AAAA"}, {"iv", "AAAAAAAAAAAAAAAAAAAAAA=="}})}) {
    // The two layers report differently: the envelope parser throws, while decryptRelayFile turns
    // the same failure into an empty result.
    EXPECT_THROW(parseRelayEnvelope(bad), FormatError) << bad;
    EXPECT_FALSE(decryptRelayFile(bad, key)) << bad;
  }
  // Malformed UTF-8 in a text is replaced, not fatal; a plaintext that is not an object is.
  EXPECT_EQ(parseRelayPlaintext(QByteArray("{\"ret\":1,\"x\":\"\xff\"}")).at("ret").as_int64(), 1);
  EXPECT_THROW(parseRelayPlaintext("[1]"), FormatError);

  struct Host {
    std::string base;
    std::vector<std::string> suffixes;
    bool ok;
  };
  // An empty suffix list permits any host, but https, a host and the absence of user details are
  // still required. A suffix matches at a dot: r.example.org fits "example.org", badexample.org
  // does not. A leading dot in the suffix makes no difference.
  for (const auto& h : std::vector<Host>{{"https://r.example.org/api", {}, true},
                                         {"https://r.example.org/api", {"example.org"}, true},
                                         {"https://example.org", {".example.org"}, true},
                                         {"https://badexample.org", {"example.org"}, false},
                                         {"https://example.org.evil.test", {"example.org"}, false},
                                         {"http://r.example.org", {}, false},
                                         {"https://u:p@r.example.org", {}, false},
                                         {"https:///api", {}, false},
                                         {"", {}, false}}) {
    // The function returns the reason for a refusal, so an empty text means the base is accepted.
    EXPECT_EQ(relayBaseRefusal(h.base, h.suffixes).empty(), h.ok) << h.base;
  }
}

}  // namespace
}  // namespace vantorel::app::account
