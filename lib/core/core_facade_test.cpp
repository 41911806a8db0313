// The actions against the real core program, on loopback only: a local HTTP origin stands in for
// the internet, and the profile routes everything DIRECT or through a selector group.
#include "core/core_facade.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <boost/json.hpp>

#include "core/proxies_decode.h"
#include "model/zelvo_config.h"
#include "testing/loop.h"

namespace vantorel::app::core {
namespace {

using testing::failureOf;

using namespace std::chrono_literals;
using testing::runTask;
using testing::runUntil;

// The MATCH rule sends every connection to pick. The traffic test selects nothing, so it relies on
// pick starting at DIRECT, its first member.
constexpr const char* kProfile = R"(proxies: []
proxy-groups:
  - name: pick
    type: select
    proxies: [DIRECT, REJECT]
rules:
  - MATCH,pick
)";

// An HTTP origin on loopback that answers every request with "hello" after a short pause (a
// delay test that takes 0 ms counts as failed).
class Origin {
 public:
  Origin() {
    // No port is given, so the system picks a free one, which url() reads back.
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* s = server_.nextPendingConnection()) {
        // A request may arrive in several reads. The handler's copy of the pointer keeps this
        // buffer alive between them.
        auto request = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, request] {
          *request += s->readAll();
          // The blank line ends the request's headers; until it has come, wait for the next read.
          if (!request->contains("\r\n\r\n")) return;
          const bool head = request->startsWith("HEAD");
          // With s as the timer's context, the answer is dropped if the socket is destroyed within
          // the 20 ms.
          QTimer::singleShot(20, s, [s, head] {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
            // The reply to HEAD states the length of 5 but must carry no body.
            if (!head) s->write("hello");
            s->disconnectFromHost();
          });
        });
        // deleteLater, because the socket is still emitting its own signal here; without it,
        // sockets would pile up until the server goes.
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/"; }

 private:
  QTcpServer server_;
};

// curl's output fetching url through the mixed port ("" when it fails).
std::string fetchThrough(int port, const std::string& url) {
  QProcess curl;
  // curl gives up after 5 s, inside the 10 s wait below, so a stuck transfer ends as a curl
  // failure.
  curl.start("curl", {"-s", "--max-time", "5", "--noproxy", "", "-x", QString("http://127.0.0.1:%1").arg(port),
                      QString::fromStdString(url)});
  // The origin answers from this same thread, so the wait must keep the event loop turning; a
  // blocking wait for curl would starve it.
  runUntil([&] { return curl.state() == QProcess::NotRunning; }, 10s);
  return curl.exitCode() == 0 ? curl.readAllStandardOutput().toStdString() : "";
}

// Each test gets its own home folder, origin, port and core process, so no selection or traffic
// count carries over.
class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    QDir(home_.path()).mkpath("profiles");
    // The file's base name is the profile id that apply() passes as "p1".
    QFile profile(home_.filePath("profiles/p1.yaml"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write(kProfile);
    // Closing flushes the text to disk before the core is asked to read it.
    profile.close();
    client_ = std::make_unique<CoreClient>(VANTOREL_CORE_PATH);
    facade_ = std::make_unique<CoreFacade>(*client_);
    ASSERT_TRUE(runUntil([&] { return client_->connected(); }));
  }

  // Initialises the core and applies the profile with the app's settings.
  void apply() {
    ASSERT_TRUE(runTask(facade_->initZelvo(home_.path().toStdString())));
    settings_->setMixedPort(port_);
    UpdateConfigParams params{"p1", settings_, {}};
    // Delay tests go to the local origin, which keeps them on loopback.
    params.params.testUrl = origin_.url();
    ASSERT_EQ(failureOf(facade_->updateConfig(params)), "");
  }

  QTemporaryDir home_;
  Origin origin_;
  // apply() sets this as the mixed port, and the traffic test points curl at it.
  int port_ = testing::freeLoopbackPort();
  std::shared_ptr<ZelvoConfig> settings_ = std::make_shared<ZelvoConfig>();
  std::unique_ptr<CoreClient> client_;
  // Declared after client_, so it is destroyed before the client it was built on.
  std::unique_ptr<CoreFacade> facade_;
};

TEST_F(RealCore, InitialisesOnceAndChecksProfiles) {
  EXPECT_FALSE(runTask(facade_->getIsInit()));
  EXPECT_TRUE(runTask(facade_->initZelvo(home_.path().toStdString())));
  EXPECT_TRUE(runTask(facade_->getIsInit()));

  EXPECT_EQ(failureOf(facade_->validateConfig(kProfile)), "");
  // The list is never closed, so this text cannot be parsed as YAML.
  const auto bad = failureOf(facade_->validateConfig("mixed-port: [1, 2\n"));
  EXPECT_NE(bad, "") << "the core's parse error is the failure";
  // Silence from the core would also give a non-empty failure; this rules it out.
  EXPECT_NE(bad, "core did not answer");
}

TEST_F(RealCore, GroupsComeDecodedAndASelectionSticks) {
  apply();
  auto groups = runTask(facade_->getProxies());
  // The profile defines only pick; the core adds GLOBAL itself.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "GLOBAL");
  EXPECT_EQ(groups[1].name, "pick");
  EXPECT_EQ(groups[1].type, GroupType::Selector);
  ASSERT_EQ(groups[1].all.size(), 2u);
  EXPECT_EQ(groups[1].all[0].name, "DIRECT");
  EXPECT_EQ(groups[1].all[1].name, "REJECT");

  EXPECT_EQ(runTask(facade_->changeProxy({"pick", "REJECT"})), "");
  // The earlier groups are a decoded snapshot, so the new selection shows only in a fresh
  // getProxies.
  EXPECT_EQ(runTask(facade_->getProxies())[1].now, "REJECT");
  // A refused change comes back as the result text, not as an exception; an empty text means
  // success.
  EXPECT_EQ(runTask(facade_->changeProxy({"nothing", "DIRECT"})), "Not found group");
  EXPECT_TRUE(runTask(facade_->getExternalProviders()).empty());
}

TEST_F(RealCore, TheListenerCarriesTrafficThatIsCountedAndDelaysAreMeasured) {
  apply();
  EXPECT_EQ(runTask(facade_->startListener()), std::nullopt);  // every listener runs
  EXPECT_EQ(fetchThrough(port_, origin_.url()), "hello");
  // The fetch above must come first: its reply is what makes the download total greater than zero.
  EXPECT_GT(runTask(facade_->getTotalTraffic()).down.value, 0);
  runTask(facade_->getTraffic());  // a sample of the last second; its value depends on timing

  const auto delay = Delay::fromJson(boost::json::parse(runTask(facade_->asyncTestDelay("DIRECT"))));
  EXPECT_EQ(delay.name, "DIRECT");
  // A missing value becomes -1 and fails like a reported -1. The origin's 20 ms pause keeps a good
  // result above 0.
  EXPECT_GT(delay.value.value_or(-1), 0);
  // An unknown proxy still gets a well-formed reply, with -1 as its delay.
  EXPECT_EQ(Delay::fromJson(boost::json::parse(runTask(facade_->asyncTestDelay("nobody")))).value, -1);

  EXPECT_TRUE(runTask(facade_->stopListener()));
  // The origin is still listening, so the empty result comes from the closed proxy port.
  EXPECT_EQ(fetchThrough(port_, origin_.url()), "");
}

TEST_F(RealCore, StopCoreEndsTheProcess) {
  // Read while the core runs, since the check below needs the pid after it has ended.
  const auto pid = client_->corePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(runTask(client_->stopCore()));
  // Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody
  // has reaped still exists, so this also needs the process to be reaped.
  EXPECT_TRUE(runUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 3s));
}

// In the two-proxy case GLOBAL lists a, g and b, but only g is a group, so the result is GLOBAL,
// then g. The member ghost has no record and is left out, which turns "b ghost a" into "g: b a".
TEST(ProxiesDecode, GroupsInGlobalOrderWithMemberRecords) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> groups;  // "group: member member"
  } cases[] = {
      {"empty text", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"two proxies and one group under GLOBAL",
       R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["a","g","b"]},
           "a":{"name":"a","type":"Direct"},"b":{"name":"b","type":"Reject"},
           "g":{"name":"g","type":"URLTest","all":["b","ghost","a"]}})",
       {"GLOBAL: a g b", "g: b a"}},
      {"GLOBAL without members", R"({"GLOBAL":{"name":"GLOBAL","type":"Selector"}})", {"GLOBAL:"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& g : decodeProxies(c.text)) {
      std::string line = g.name + ":";
      // The space goes before each member, so a group without members stays "GLOBAL:".
      for (const auto& p : g.all) line += " " + p.name;
      got.push_back(line);
    }
    EXPECT_EQ(got, c.groups) << c.name;
  }
}

// An empty reply means no groups, but a damaged one must throw and not pass for an empty list.
TEST(ProxiesDecode, MalformedRepliesFail) {
  const char* cases[] = {
      "[1]",
      "{not json",
      R"({"a":{"name":"a","type":"Direct"}})",                                           // no GLOBAL
      R"({"GLOBAL":{"name":"GLOBAL","type":"selector"}})",                               // type's case
      R"({"GLOBAL":{"name":"GLOBAL","type":"Selector","all":["a"]},"a":{"name":"a"}})",  // member without type
  };
  for (const auto* text : cases) EXPECT_ANY_THROW(decodeProxies(text)) << text;
}

TEST(Traffic, AnEmptyReplyIsAZeroSampleAndAMalformedOneFails) {
  EXPECT_EQ(decodeTraffic("").up.value, 0);
  // A null count is accepted and does not spoil the other field.
  EXPECT_EQ(decodeTraffic(R"({"up":3,"down":null})").up.value, 3);
  // A fraction is refused, not rounded.
  EXPECT_ANY_THROW(decodeTraffic(R"({"up":1.5})"));
  EXPECT_ANY_THROW(decodeTraffic("[]"));
}

}  // namespace
}  // namespace vantorel::app::core
