// The in-process service path against the tests' engine library (libzelvo.so built from
// testdata/fake_zelvo.cpp), which records every call, and a fake "vpn" channel.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/life_cycle.h"
#include "desktop/app_directories.h"
#include "model/config.h"
#include "model/error_codes.h"
#include "model/state_records.h"
#include "model/values.h"
#include "model/zelvo_config.h"
#include "runtime/completer.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "service/core_library.h"
#include "service/message_ports.h"
#include "service/service_entry.h"
#include "service/vpn_service.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"

namespace vantorel::app::service {
namespace {

using testing::runTask;
using testing::runUntil;

// The test's own handle on the fake library: the same loaded object as the app's.
struct FakeLibrary {
  void* handle = ::dlopen(FAKE_ZELVO_PATH, RTLD_NOW);
  template <class F>
  F* fn(const char* name) {
    return reinterpret_cast<F*>(::dlsym(handle, name));
  }
  void answer(const char* name, const std::string& text) {
    fn<void(const char*, const char*)>("fakeZelvoAnswer")(name, text.c_str());
  }
  void post(std::int64_t port, const std::string& text) {
    fn<void(std::int64_t, const char*)>("fakeZelvoPost")(port, text.c_str());
  }
  int outstanding() { return fn<int()>("fakeZelvoOutstandingTexts")(); }
  void reset() { fn<void()>("fakeZelvoReset")(); }
  // Each call: its name, then its texts.
  std::vector<QStringList> calls() {
    std::vector<QStringList> out;
    const QString text = QString::fromUtf8(fn<const char*()>("fakeZelvoJournal")());
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) out.push_back(line.split(QChar(0x1f)));
    return out;
  }
  std::vector<QStringList> callsNamed(const char* name) {
    std::vector<QStringList> out;
    for (auto& c : calls())
      if (c.front() == QLatin1String(name)) out.push_back(c);
    return out;
  }
  QStringList names() {
    QStringList out;
    for (auto& c : calls()) out << c.front();
    return out;
  }
};

// Stands in for the platform in both directions: invokeMethod records what the app asks and
// replies from the tables below, while callApp plays a call from the platform. The tests keep a
// shared pointer to it, so they can change answers while the service is using it.
class FakeChannel final : public MethodChannel {
 public:
  const std::string& name() const override { return name_; }
  Task<boost::json::value> invokeMethod(std::string method, boost::json::value arguments) override {
    // Recorded before anything can fail or wait, so a refused or held call is seen too.
    calls.emplace_back(method, arguments);
    // A set failure wins over an answer. An empty message still counts as a failure, because the
    // entry's presence decides.
    if (auto f = failures.find(method); f != failures.end()) throw std::runtime_error(f->second);
    if (method == "start" && holdStart) co_return co_await *holdStart;
    auto it = answers.find(method);
    // A method with no prepared answer gets null.
    co_return it == answers.end() ? boost::json::value(nullptr) : it->second;
  }
  void setMethodCallHandler(Handler h) override { handler = std::move(h); }
  // Needs the handler, which is set once a VpnService has been made on this channel. Runs the loop
  // until the app has answered.
  boost::json::value callApp(const std::string& method, boost::json::value args = nullptr) {
    return runTask(handler(method, std::move(args)));
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }

  std::string name_ = "vpn";
  std::vector<std::pair<std::string, boost::json::value>> calls;
  std::map<std::string, boost::json::value> answers;
  std::map<std::string, std::string> failures;  // method -> the platform's message
  // When set, "start" stays unanswered until the test completes it, which makes the moment before
  // the platform's answer observable.
  std::optional<Completer<boost::json::value>> holdStart;
  Handler handler;
};

// Compared after parsing on both sides, so key order and spacing do not matter.
const char* const kVpnOptions =
    R"({"enable":true,"port":7890,"accessControl":null,"allowBypass":false,"systemProxy":true,)"
    R"("bypassDomain":["localhost"],"ipv4Address":"172.19.0.1/30","ipv6Address":"fdfe:dcba:9876::1/126",)"
    R"("routeAddress":["0.0.0.0/1"],"dnsServerAddress":"172.19.0.2"})";

// Each test begins with an empty journal, no open app library, no VPN service and the service flag
// off, since these are shared by the whole process.
class ServicePath : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useTestHome();
    // Checked first: lib.reset() already calls through this handle.
    ASSERT_NE(lib.handle, nullptr) << ::dlerror();
    lib.reset();
    CoreLibrary::closeForTest();
    VpnService::resetForTest();
    setServiceFlag(false);
    channel = std::make_shared<FakeChannel>();
    // Follows the reset, so the next VpnService made takes this channel.
    VpnService::setChannelForNextInstance(channel);
  }
  void TearDown() override {
    // The worker goes first: its ports are then closed, and answers the fake still posts during
    // the reset are dropped.
    worker.reset();
    lib.reset();  // every answer the fake still had to post has been posted
    removePortName(kMainWorkerPortName);
    VpnService::resetForTest();
    setServiceFlag(false);
  }
  ServiceWorker& makeWorker() {
    ServiceOptions o;
    o.libraryName = FAKE_ZELVO_PATH;
    // Records the status and returns, so the test process survives a failed quick start.
    o.exitProcess = [this](int status) { exits.push_back(status); };
    worker = std::make_unique<ServiceWorker>(o);
    return *worker;
  }
  // The number the app gave the engine, read from the journal: call it after run and before
  // lib.reset(). 0 stands for a missing call and matches no port, since port numbers start far
  // above it.
  std::int64_t invokePort() {
    auto c = lib.callsNamed("attachInvokePort");
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? 0 : c.front().at(1).toLongLong();
  }

  FakeLibrary lib;
  std::shared_ptr<FakeChannel> channel;
  std::unique_ptr<ServiceWorker> worker;
  std::vector<int> exits;
};

// Follows a successful quick start from the settings handed over to the listener, holding the
// platform's answer to prove that the listener waits for it.
TEST_F(ServicePath, QuickStartHandsTheSettingsAndStartsTheVpnOnceTheEngineAgrees) {
  // An empty answer is the engine's success.
  lib.answer("quickStart", "");
  lib.answer("getAndroidVpnOptions", kVpnOptions);
  channel->holdStart.emplace();
  // run returns without waiting for the engine's answer, so the VPN start is awaited separately
  // below. "quick" counts in any position.
  runTask(makeWorker().run({"x", "quick"}));

  ASSERT_TRUE(runUntil([&] { return !channel->calls.empty(); }));
  auto starts = lib.callsNamed("quickStart");
  ASSERT_EQ(starts.size(), 1u);
  const QString home = runTask(desktop::AppDirectories::instance().homePath());
  EXPECT_EQ(starts[0].at(1), home);
  // The test home has no saved settings, so run must have used the same defaults that are built
  // here.
  Config config;
  auto engine = std::make_shared<const ZelvoConfig>();
  EXPECT_EQ(starts[0].at(2).toStdString(), toJsonText(buildUpdateConfigParams(config, engine, false).toJson()));
  EXPECT_EQ(starts[0].at(3).toStdString(), toJsonText(CoreState::fromConfigs(config, *engine).toJson()));
  EXPECT_TRUE(starts[0].at(3).contains(R"("accessControl":null)"));

  // "start" carries the engine's options; the listeners open only once the platform answered.
  ASSERT_EQ(channel->methods(), std::vector<std::string>{"start"});
  // The options travel as a JSON text inside "data", hence the second parse.
  const auto& args = channel->calls[0].second.as_object();
  EXPECT_EQ(AndroidVpnOptions::fromJson(parseJsonText(std::string(args.at("data").as_string()))),
            AndroidVpnOptions::fromJson(parseJsonText(kVpnOptions)));
  EXPECT_FALSE(lib.names().contains("startListener"));
  channel->holdStart->complete(true);
  ASSERT_TRUE(runUntil([&] { return lib.names().contains("startListener"); }));

  // The posting table has to reach the engine before any port does.
  EXPECT_EQ(lib.names().first(), "initNativeApiBridge");
  EXPECT_EQ(lib.callsNamed("attachInvokePort").size(), 1u);
  // No main worker is registered in this test, and a quick start does not look for one.
  EXPECT_TRUE(lib.callsNamed("attachMessagePort").empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(serviceFlag());
  // Every text the library handed out was given back.
  EXPECT_EQ(lib.outstanding(), 0);
}

TEST_F(ServicePath, AFailedQuickStartStopsTheVpnAndEndsWithStatusZero) {
  lib.answer("quickStart", "listen tcp :7890: address already in use");
  // vpn.stop accepts only a truth value; another kind of answer would add a failure of its own.
  channel->answers["stop"] = true;
  runTask(makeWorker().run({"quick"}));
  // Asking for the exit is the last step of the failure path, so everything checked below has
  // happened by then.
  ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(worker->exitStatus(), 0);
  EXPECT_EQ(channel->methods(), std::vector<std::string>{"stop"});
  // After a failure the engine is not even asked for its VPN options.
  EXPECT_FALSE(lib.names().contains("getAndroidVpnOptions"));
  EXPECT_FALSE(lib.names().contains("startListener"));
}

TEST_F(ServicePath, WithoutQuickNoEngineStartAndTheMainWorkerIsServedWhenRegistered) {
  // No port under the main worker's name: the handler, the listener and the invoke port only.
  runTask(makeWorker().run({}));
  // The whole journal is compared, which also proves that neither quickStart nor attachMessagePort
  // was called.
  EXPECT_EQ(lib.names(), (QStringList{"initNativeApiBridge", "attachInvokePort"}));
  EXPECT_EQ(channel->callApp("getStartForegroundParams").kind(), boost::json::kind::string);

  // With the main worker's port: it gets a request port, and the engine's messages.
  TearDown();
  // Rebuilds the fixture by hand: the second half needs a fresh worker and an empty journal.
  SetUp();
  // Declared before the port so that it outlives the handler that writes to it.
  std::vector<PortMessage> toMain;
  ReceivePort main([&](PortMessage m) { toMain.push_back(std::move(m)); });
  // Must precede run, which looks the name up just once.
  ASSERT_TRUE(registerPortName(kMainWorkerPortName, main.sendPort()));
  // "ui" is not "quick", so this takes the same branch as no arguments.
  runTask(makeWorker().run({"ui"}));
  EXPECT_TRUE(lib.callsNamed("quickStart").empty());
  ASSERT_TRUE(runUntil([&] { return !toMain.empty(); }));
  ASSERT_TRUE(std::holds_alternative<SendPort>(toMain[0]));
  // Goes the full way round: request port, invokeAction, one-shot port, then back to the main port
  // as text.
  send(std::get<SendPort>(toMain[0]), std::string(R"({"method":"getIsInit","id":"getIsInit#1"})"));
  ASSERT_TRUE(runUntil([&] { return toMain.size() >= 2; }));
  EXPECT_EQ(std::get<std::string>(toMain[1]), R"(reply to {"method":"getIsInit","id":"getIsInit#1"})");

  auto messagePorts = lib.callsNamed("attachMessagePort");
  ASSERT_EQ(messagePorts.size(), 1u);
  // Posts as the engine would, to the number the app attached for its messages.
  lib.post(messagePorts[0].at(1).toLongLong(), "engine log line");
  ASSERT_TRUE(runUntil([&] { return toMain.size() >= 3; }));
  EXPECT_EQ(std::get<std::string>(toMain[2]), "engine log line");
  // The one-shot request port dropped the engine's late second answer.
  testing::runFor(std::chrono::milliseconds(50));
  // Still three: the request port, one reply and the log line.
  EXPECT_EQ(toMain.size(), 3u);
}

// Sends good and bad messages through one worker, so each good one after a bad one would also show
// that the port survived.
TEST_F(ServicePath, InvokeMessagesResolveProcessesAndProtectSockets) {
  const std::string metadata =
      R"({"uid":10086,"network":"tcp","sourceIP":"10.0.0.2","sourcePort":"40000","destinationIP":"1.1.1.1",)"
      R"("destinationPort":"443","host":"example.org","process":"","remoteDestination":""})";
  runTask(makeWorker().run({}));
  // Read once up front, because the loop's lib.reset() wipes the journal. The number stays valid
  // while the worker lives.
  const std::int64_t port = invokePort();
  // A spawned task's failure is seen only in the console output, so that is what the bad cases
  // watch.
  ConsoleCapture console;

  struct Case {
    std::string message;
    // nullopt leaves the channel's previous answer in place, which is harmless since those cases
    // do not ask the resolver.
    std::optional<boost::json::value> resolverAnswer;
    const char* channelMethod;  // nullptr: the message fails alone
    const char* libraryCall;
    std::string libraryText;
  };
  // First the good ones: a resolved process, an unresolved one (null becomes "") and a protected
  // socket. Then the bad ones: an unknown type, no type, an id that is no text, a value beyond
  // int, missing metadata and text that is not JSON.
  const std::vector<Case> cases = {
      {R"({"type":"process","data":{"id":"c1","metadata":)" + metadata + "}}", boost::json::value("org.example.app"),
       "resolverProcess", "setProcessMap", R"({"id":"c1","value":"org.example.app"})"},
      {R"({"type":"process","data":{"id":"c2","metadata":)" + metadata + "}}", boost::json::value(nullptr),
       "resolverProcess", "setProcessMap", R"({"id":"c2","value":""})"},
      {R"({"type":"protect","data":{"id":"fd-9","value":9}})", std::nullopt, "setProtect", "setFdMap", "fd-9"},
      {R"({"type":"route","data":{}})", std::nullopt, nullptr, nullptr, ""},
      {R"({"data":{"id":"x","value":1}})", std::nullopt, nullptr, nullptr, ""},
      {R"({"type":"protect","data":{"id":3,"value":1}})", std::nullopt, nullptr, nullptr, ""},
      {R"({"type":"protect","data":{"id":"big","value":1e300}})", std::nullopt, nullptr, nullptr, ""},
      {R"({"type":"process","data":{"id":"c3"}})", std::nullopt, nullptr, nullptr, ""},
      {"not json", std::nullopt, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared each round, so the checks see only the calls and console output of this message.
    lib.reset();
    channel->calls.clear();
    console.clear();
    if (c.resolverAnswer) channel->answers["resolverProcess"] = *c.resolverAnswer;
    lib.post(port, c.message);
    if (c.channelMethod) {
      // The library call is the last step of a good message; once it appears, the platform's part
      // is over.
      ASSERT_TRUE(runUntil([&] { return !lib.callsNamed(c.libraryCall).empty(); }));
      ASSERT_EQ(channel->methods(), std::vector<std::string>{c.channelMethod});
      EXPECT_EQ(lib.callsNamed(c.libraryCall).at(0).at(1).toStdString(), c.libraryText);
    } else {
      // A bad message leaves no call to wait for, so its report in the console marks the end.
      // Neither the platform nor the engine may have been touched.
      ASSERT_TRUE(runUntil([&] { return console.contains("invoke message"); }));
      EXPECT_TRUE(channel->calls.empty());
      EXPECT_TRUE(lib.calls().empty());
    }
  }
  // The arguments the platform got.
  lib.post(port, R"({"type":"protect","data":{"id":"fd-4","value":4}})");
  // The last case left no channel calls, so the first one to appear belongs to this message.
  ASSERT_TRUE(runUntil([&] { return !channel->calls.empty(); }));
  EXPECT_EQ(toJsonText(channel->calls.back().second), R"({"fd":4})");
}

TEST_F(ServicePath, ThePlatformsCallsReachTheEngine) {
  // Before the handler is set the foreground text is "".
  setServiceFlag(true);
  // Made only for its effect: the service takes the channel and sets its handler, with no worker
  // yet to supply a foreground text.
  VpnService::instance();
  EXPECT_EQ(channel->callApp("getStartForegroundParams"), boost::json::value(""));
  VpnService::resetForTest();
  // The channel is given anew because the earlier instance used up the first hand-over.
  VpnService::setChannelForNextInstance(channel);

  runTask(makeWorker().run({}));
  lib.answer("getCurrentProfileName", "香港 01");
  lib.answer("getTraffic", "");
  // The platform receives a JSON text, not an object, so it is parsed before comparing.
  auto params = parseJsonText(std::string(channel->callApp("getStartForegroundParams").as_string()));
  EXPECT_EQ(toJsonText(params), R"({"title":"香港 01","content":"0B↑ 0B↓;"})");
  lib.answer("getTraffic", R"({"up":1536,"down":512})");
  params = parseJsonText(std::string(channel->callApp("getStartForegroundParams").as_string()));
  // 1536 / 1024 gives 1.50KB, while 512 stays below 1024 and is shown in bytes.
  EXPECT_EQ(std::string(params.at("content").as_string()), "1.50KB↑ 512B↓;");

  // Drops the calls of the set-up and the foreground texts, so the list below can be exact.
  lib.reset();
  EXPECT_TRUE(channel->callApp("started", 42).is_null());
  EXPECT_TRUE(channel->callApp("dnsChanged", "223.5.5.5").is_null());
  EXPECT_TRUE(channel->callApp("somethingElse", 1).is_null());
  // startTUN returns a text that must be given back even though nobody reads it; updateDns returns
  // none. The unknown method reaches no export.
  EXPECT_EQ(lib.names(), (QStringList{"startTUN", "freeCString", "updateDns"}));
  EXPECT_EQ(lib.callsNamed("freeCString").at(0).at(1), "tun 42");
  EXPECT_EQ(lib.callsNamed("updateDns").at(0).at(1), "223.5.5.5");

  lib.reset();
  // The handler waits for the engine's reply, so the action is already in the journal when this
  // returns.
  EXPECT_TRUE(channel->callApp("gc").is_null());
  auto gc = lib.callsNamed("invokeAction");
  ASSERT_EQ(gc.size(), 1u);
  EXPECT_EQ(parseJsonText(gc[0].at(1).toStdString()).at("method"), "forceGc");
  EXPECT_EQ(lib.outstanding(), 0);
}

// A call the platform fails is a platform-channel error, shown with VP07 (its message, or the
// fixed one when it has none); an answer of the wrong kind is the app's own error.
TEST_F(ServicePath, PlatformChannelFailuresCarryVP07) {
  setServiceFlag(true);
  auto& vpn = VpnService::instance();
  auto failure = [](auto task) {
    try {
      runTask(std::move(task));
    } catch (...) {
      return errorMessageOf(std::current_exception());
    }
    return std::string("no failure");
  };
  channel->failures["setProtect"] = "VPN permission denied";
  EXPECT_EQ(failure(vpn.setProtect(3)), "VPN permission denied [VP07]");
  channel->failures["setProtect"] = "";
  EXPECT_EQ(failure(vpn.setProtect(3)), "系统通道调用失败 [VP07]");
  channel->answers["stop"] = 7;
  EXPECT_EQ(failure(vpn.stop()), "the VPN service answered a value that is no truth value [OT00]");
  // The desktop's channel, which has no VPN service behind it.
  VpnService unbuilt(makeUnbuiltVpnChannel());
  EXPECT_EQ(failure(unbuilt.stop()),
            "the platform's VPN service (channel \"vpn\", method \"stop\") is not built yet [VP07]");
}

TEST_F(ServicePath, LibraryFailuresAndTheFlag) {
  // SetUp turned the flag off, so the service refuses to be made.
  EXPECT_THROW(VpnService::instance(), AppError);
  ServiceOptions o;
  o.libraryName = "/nonexistent/libzelvo.so";
  ServiceWorker w(o);
  // Opening comes before the settings and the quick start, so the failure reaches run's caller
  // directly.
  EXPECT_NE(testing::failureOf(w.run({"quick"})).find("cannot open the engine library"), std::string::npos);
  // A library without the exports: the first use of one fails, naming it.
  CoreLibrary other("libm.so.6");
  try {
    other.getTraffic();
    // Reached only if the missing export went unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("has no export getTraffic"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorel::app::service
