#include "core/core_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <thread>

#include <boost/json.hpp>

#include "core/core_facade.h"
#include "core/core_message_stream.h"
#include "core/line_splitter.h"
#include "runtime/console.h"
#include "testing/loop.h"

namespace vantorel::app::core {
namespace {

using testing::failureOf;

using namespace std::chrono_literals;
using testing::runTask;
using testing::runUntil;
namespace json = boost::json;

// VANTOREL_SOURCE_DIR must point at the source tree. When it is unset the path starts at /lib, no
// script is found there and the fixture's SetUp fails.
QString fakeCorePath() { return qEnvironmentVariable("VANTOREL_SOURCE_DIR") + "/lib/core/testdata/fake_core.py"; }

// A request data that makes the fake core act out steps instead of echoing its default.
json::value script(std::initializer_list<json::value> steps) {
  json::array list(steps.begin(), steps.end());
  return json::object{{"script", std::move(list)}};
}
// The tests count on the fake core to put the request's own id in place of %ID%, since a script is
// built before invoke has made the id.
json::value put(std::string text) { return json::object{{"write", std::move(text)}}; }
// Bytes that are not UTF-8 on their own, such as c3, cannot travel inside the JSON text of the
// request, so they go as hex digits.
json::value putHex(std::string hex) { return json::object{{"writeHex", std::move(hex)}}; }
json::value pause(double secs) { return json::object{{"sleep", secs}}; }
// A whole reply line for the request that carries the script.
json::value reply(const json::value& data, std::string method = "getMemory") {
  // The closing "\n" belongs to the reply: without a break the client's splitter would keep the
  // text as an unfinished line and the request would run into its time-out.
  return put(json::serialize(json::object{{"id", "%ID%"}, {"method", method}, {"data", data}}) + "\n");
}

TEST(LineSplitter, DecodesAcrossChunksAndSplitsAtEveryBreak) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"two-byte character split", {"a\xC3", "\xA9\n"}, {"a\xC3\xA9"}},
      {"four-byte character in three reads", {"\xF0\x9F", "\x98", "\x80!\n"}, {"\xF0\x9F\x98\x80!"}},
      {"CR LF split between reads", {"a\r", "\nb\n"}, {"a", "b"}},
      {"lone CR, LF, empty line", {"a\rb\n\nc\r\n"}, {"a", "b", "", "c"}},
      {"stray continuation byte", {"a\x80z\n"}, {"a\xEF\xBF\xBDz"}},
      {"sequence broken by ASCII", {"\xE4\xB8", "x\n"}, {"\xEF\xBF\xBDx"}},
      {"surrogate and overlong refused",
       {"\xED\xA0\x80.\xC0\xAF\n"},
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"last line without a break, cut short", {"tail\xE4\xB8"}, {"tail\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      for (auto& l : s.feed(chunk)) got.push_back(l);
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(CoreClient, ARequestLineIsTheTextOfTheActionRecord) {
  // Texts that need escaping, characters beyond ASCII and data longer than the writer's first
  // pieces: the line is what serialising the record gives, and one line feed.
  const json::value nested = json::parse(R"({"a":[1,-2.5,true,null,{"b":"q\"uo\\te\u0001"}],"中文":"é"})");
  struct Case {
    ActionMethod method;
    json::value data, defaultValue;
    std::string id;
  } cases[] = {
      {ActionMethod::getTraffic, nullptr, "", "getTraffic#1735689600000000abcdefgh"},
      {ActionMethod::initZelvo, nested, false, "initZelvo#1"},
      {ActionMethod::updateConfig, json::string(std::string(200000, 'x') + "\n\t"), nullptr, "id \"x\""},
      {ActionMethod::shutdown, json::array{}, json::object{}, ""},
  };
  for (const auto& c : cases) {
    const std::string want = json::serialize(Action{c.method, c.data, c.defaultValue, c.id}.toJson()) + "\n";
    EXPECT_EQ(requestLine(c.method, c.data, c.defaultValue, c.id), want) << c.id;
  }
}

class FakeCore : public ::testing::Test {
 protected:
  // The constructor only begins the start, so the wait for the connection is what makes the child
  // ready. If it fails, the fatal assertion keeps the test body from running.
  void SetUp() override {
    client_ = std::make_unique<CoreClient>(fakeCorePath());
    ASSERT_TRUE(runUntil([&] { return client_->connected(); }));
  }

  // Runs the loop until the reply or the time-out. No on-time-out function is passed, so silence
  // gives "", false or null according to T.
  template <class T>
  T ask(ActionMethod method, json::value data = nullptr, std::chrono::milliseconds timeout = 1s) {
    return runTask(client_->invoke<T>(method, std::move(data), timeout));
  }

  std::unique_ptr<CoreClient> client_;
};

// No script goes along here, so the fake core sends back the default that invoke wrote into the
// request. That default must itself pass the type check made when the reply is delivered.
TEST_F(FakeCore, AnActionTheCoreLacksAnswersTheDefaultOfTheResultType) {
  EXPECT_EQ(ask<std::string>(ActionMethod::getCountryCode), "");
  EXPECT_EQ(ask<bool>(ActionMethod::closeConnection), false);
  EXPECT_EQ(ask<json::value>(ActionMethod::setState), json::value());
}

TEST_F(FakeCore, RepliesSurviveSplitCharactersBadLinesAndEveryBreak) {
  ConsoleCapture out;
  // "é中" arrives in three reads, split inside both characters; the noise before it is dropped.
  auto split = script({put("not json\r{}\r\n{\"method\":\"noSuch\",\"id\":\"%ID%\",\"data\":\"x\"}\n"),
                       put("{\"id\":\"%ID%\",\"method\":\"getMemory\",\"data\":\""), putHex("c3"), pause(0.05),
                       putHex("a9e4"), pause(0.05), putHex("b8ad"), put("\"}\r")});
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, split), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(out.count("uncaught error: core reply"), 3) << "not JSON, no method, unknown method";

  // A malformed byte in the reply becomes U+FFFD.
  EXPECT_EQ(ask<std::string>(
                ActionMethod::getMemory,
                script({put("{\"id\":\"%ID%\",\"method\":\"getMemory\",\"data\":\"a"), putHex("ff"), put("\"}\n")})),
            "a\xEF\xBF\xBD");

  const std::string big(1 << 20, 'x');
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, script({reply(json::string(big))}), 10s), big);

  // Two requests too big for the socket's buffer, one right after the other: the second line goes
  // only after the rest of the first.
  const std::string other(1 << 20, 'y');
  std::optional<std::string> first, second;
  auto askBig = [](CoreClient& c, json::value d, std::optional<std::string>& r) -> Task<> {
    r = co_await c.invoke<std::string>(ActionMethod::getMemory, d, 10s);
  };
  spawn(askBig(*client_, script({reply(json::string(big))}), first));
  spawn(askBig(*client_, script({reply(json::string(other))}), second));
  ASSERT_TRUE(runUntil([&] { return first && second; }, 10s));
  EXPECT_EQ(*first, big);
  EXPECT_EQ(*second, other);
}

TEST_F(FakeCore, UnusableRepliesAreDroppedAndTheRequestEndsAtItsDefault) {
  ConsoleCapture out;
  struct Case {
    const char* name;
    json::value steps;
    std::string expected;
  };
  // The number 7 makes the delivery throw, so nothing completes the request and it ends at 1 s
  // with "". The late reply is written after 1.5 s, past both the 1 s time-out and the removal of
  // its entry at 1.3 s. Of two replies the first one wins.
  const std::vector<Case> cases{
      {"number for a text", script({reply(7)}), ""},
      {"late reply", script({pause(1.5), reply("late")}), ""},
      {"second reply for the same id", script({reply("first"), reply("second")}), "first"},
  };
  // Sized before the loop because the running coroutines hold references to the elements, which
  // growing the vector would move.
  std::vector<std::optional<std::string>> got(cases.size());
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The lambda captures nothing and takes what it needs as parameters. Parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    spawn([](CoreClient& c, json::value d, std::optional<std::string>& r) -> Task<> {
      r = co_await c.invoke<std::string>(ActionMethod::getMemory, d);
    }(*client_, cases[i].steps, got[i]));
    // Must be read before the next invoke, which overwrites it. It is already set here because
    // invoke stores the id before it first waits.
    ids.push_back(client_->lastRequestId());
  }
  std::optional<bool> truth;
  spawn([](CoreClient& c, json::value d, std::optional<bool>& r) -> Task<> {
    r = co_await c.invoke<bool>(ActionMethod::getIsInit, d);
  }(*client_, script({reply("yes", "getIsInit")}), truth));
  const std::string truthId = client_->lastRequestId();

  ASSERT_TRUE(runUntil([&] { return truth && std::ranges::all_of(got, [](auto& g) { return g.has_value(); }); }));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(*got[i], cases[i].expected) << cases[i].name;
  EXPECT_FALSE(*truth);
  // A reply of the wrong type and a second reply are both reported with the request's id, as their
  // entries are still in the table when they arrive.
  EXPECT_TRUE(out.contains("core reply dropped: " + ids[0]));
  EXPECT_TRUE(out.contains("core reply dropped: " + ids[2]));
  EXPECT_TRUE(out.contains("core reply dropped: " + truthId));
  // The requests ended at about 1 s, so this runs on to about 1.7 s. That also passes 1.3 s, when
  // answered and unanswered entries alike leave the table, which the count of 0 below relies on.
  testing::runFor(700ms);  // the late reply comes after its entry is gone: ignored
  EXPECT_FALSE(out.contains("core reply dropped: " + ids[1]));
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(FakeCore, ARequestMadeWhileTheAnswerBeforeItIsDeliveredIsServed) {
  // The answer comes 0.85 s after its request, when an answered entry goes with the next sweep:
  // the request it resumes sweeps the table while that answer is still being delivered.
  FakeClock clk;
  std::optional<std::string> first, second;
  auto both = [](CoreClient& c, json::value da, json::value db, std::optional<std::string>& a,
                 std::optional<std::string>& b) -> Task<> {
    a = co_await c.invoke<std::string>(ActionMethod::getMemory, da);
    b = co_await c.invoke<std::string>(ActionMethod::getMemory, db);
  };
  spawn(both(*client_, script({reply("a")}), script({reply("b")}), first, second));
  clk.advance(850ms);
  ASSERT_TRUE(runUntil([&] { return second.has_value(); }));
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "b");
  EXPECT_EQ(client_->pendingCount(), 1u) << "the first entry went with the second request";
}

TEST_F(FakeCore, PushedMessagesReachTheListenersAndBadOnesAreDropped) {
  struct Recorder : CoreMessageListener {
    std::vector<std::string> seen;
    void onLog(const Log& l) override {
      seen.push_back("log " + std::string(nameOf(l.logLevel)) + " " + l.payload.value_or("-"));
    }
    void onLoaded(const std::string& name) override { seen.push_back("loaded " + name); }
  } rec;
  CoreMessageStream::instance().addListener(&rec);
  ConsoleCapture out;
  auto push = [](std::string text) { return reply(json::string(text), "message"); };
  ask<json::value>(ActionMethod::setState,
                   script({push(""), push(R"({"type":"weather","data":1})"), push("{oops"),
                           push(R"({"type":"log","data":{"LogLevel":"info","Payload":"hi"}})"),
                           push(R"({"type":"loaded","data":"rules"})"), reply(nullptr, "setState")}));
  CoreMessageStream::instance().removeListener(&rec);
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"log info hi", "loaded rules"}));
  EXPECT_EQ(out.count("uncaught error: core message"), 2);
}

// A process other than the core child is shut out at once; the core's connection carries on.
TEST_F(FakeCore, AStrangerCannotTakeTheSocket) {
  ConsoleCapture out;
  QProcess stranger;
  // A Python traceback then lands in the compared output too, so an unexpected error in the script
  // cannot pass for "closed".
  stranger.setProcessChannelMode(QProcess::MergedChannels);
  // End of file, a reset and a broken pipe all print "closed". If the client left the connection
  // open and silent, recv would give up after 5 s with an exception that the script does not
  // catch.
  stranger.start("python3", {"-c",
                             "import socket,sys\n"
                             "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(5)\n"
                             "try:\n"
                             " s.sendall(b'{\"id\":\"\",\"method\":\"message\",\"data\":\"\"}\\n')\n"
                             " d=s.recv(1)\n"
                             "except (ConnectionResetError, BrokenPipeError): d=b''\n"
                             "print('closed' if d==b'' else 'open')",
                             client_->socketPath()});
  // The loop has to turn while the stranger runs, because the client that must refuse it lives in
  // this same thread.
  ASSERT_TRUE(runUntil([&] { return stranger.state() == QProcess::NotRunning; }));
  EXPECT_EQ(stranger.readAllStandardOutput().trimmed(), "closed");
  EXPECT_TRUE(out.contains("core socket: refused a connection from process"));
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, script({reply("still here")}), 10s), "still here");
}

TEST_F(FakeCore, ACoreThatExitsIsNoticedAndTheNextStartServesRequests) {
  std::vector<int> exited;
  QObject::connect(client_.get(), &CoreClient::coreExited, [&](int code) { exited.push_back(code); });
  ConsoleCapture out;
  // No reply can come from a core that exits, so a short 100 ms time-out is enough and the result
  // is ignored.
  ask<std::string>(ActionMethod::getMemory, script({json::object{{"exit", 3}}}), 100ms);
  ASSERT_TRUE(runUntil([&] { return exited.size() == 1; }));
  EXPECT_EQ(exited[0], 3);
  EXPECT_TRUE(out.contains("core exited on its own (exit code 3)"));
  EXPECT_EQ(client_->corePid(), 0);

  // startCore returns once the process runs, which may be before it connects. The next request's
  // line then waits in the outbox, and 10 s leaves room for that.
  runTask(client_->startCore());
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, script({reply("new core")}), 10s), "new core");
}

TEST_F(FakeCore, ACoreThatWentAwayKeepsItsLastLineAndLaterRequestsEndAtTheirDefaults) {
  const json::value exit = json::object{{"exit", 0}};
  const auto pid = static_cast<pid_t>(client_->corePid());
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, script({reply("first"), exit})), "first");
  // Gone before the client has read the end of its connection: the next request meets a closed
  // socket, which must neither end the app (SIGPIPE) nor answer it.
  auto running = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
  };
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory, script({reply("nobody")}), 200ms), "");
  EXPECT_EQ(ask<bool>(ActionMethod::getIsInit, nullptr, 200ms), false);
  ASSERT_TRUE(runUntil([&] { return client_->corePid() == 0; }));

  runTask(client_->startCore());
  // The answer's line has no break: the end of the connection ends it.
  EXPECT_EQ(ask<std::string>(ActionMethod::getMemory,
                             script({put(R"({"id":"%ID%","method":"getMemory","data":"last words"})"), exit})),
            "last words");
}

TEST_F(FakeCore, RestartClosesTheOldConnectionAndRequestsWaitForTheNewCore) {
  int exited = 0;
  QObject::connect(client_.get(), &CoreClient::coreExited, [&] { ++exited; });
  const auto oldPid = client_->corePid();
  // Asked before the restart begins; written only to the new core.
  std::optional<std::string> between;
  runTask(client_->stopCore());
  EXPECT_FALSE(client_->connected());
  // Signal 0 delivers nothing and only asks whether the process exists. A child that ended but was
  // not yet reaped would still count as existing.
  EXPECT_NE(::kill(static_cast<pid_t>(oldPid), 0), 0) << "the stopped core has ended";
  spawn([](CoreClient& c, json::value d, std::optional<std::string>& r) -> Task<> {
    r = co_await c.invoke<std::string>(ActionMethod::getMemory, d, 20s);
  }(*client_, script({reply("answered by the new core")}), between));
  runTask(client_->startCore());
  // Waits longer than the request's 20 s, so a lost request shows up below as "" instead of ending
  // the test here.
  ASSERT_TRUE(runUntil([&] { return between.has_value(); }, 30s));
  EXPECT_EQ(*between, "answered by the new core");
  EXPECT_NE(client_->corePid(), oldPid);
  EXPECT_EQ(exited, 0) << "a stop is no exit of the core's own";
}

TEST(CoreClient, ACoreProgramThatCannotStartFailsTheStart) {
  CoreClient client("/nonexistent/VantorelCore");
  EXPECT_EQ(failureOf(client.startCore()).find("cannot start the core program /nonexistent/VantorelCore: "), 0u);
  // The socket is private: the folder only we enter, the socket only we open.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(client.socketPath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(client.socketPath()).path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(runTask(client.closeServer()));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(client.socketPath()).path()));
}

TEST(CoreClient, TheSocketFolderIsTheSessionRuntimeFolderWhenItIsUsable) {
  QTemporaryDir runtime;
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  struct Case {
    QString xdg;
    bool under;
  } cases[] = {{runtime.path(), true}, {runtime.path() + "/missing", false}};
  for (const auto& c : cases) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(c.xdg));
    CoreClient client("/nonexistent/VantorelCore");
    EXPECT_EQ(client.socketPath().startsWith(runtime.path() + "/vantorel-"), c.under)
        << client.socketPath().toStdString();
  }
  qputenv("XDG_RUNTIME_DIR", saved);
}

TEST(CoreClient, TheCoreBesideTheExecutableWinsOverTheBundledOne) {
  QTemporaryDir app;
  QDir(app.path()).mkpath("MacOS");
  QDir(app.path()).mkpath("Resources");
  const QString bin = app.path() + "/MacOS";
  // The temporary QFile creates an empty file and closes it at the end of the statement. The
  // lookup asks only for existence, so no real program is needed.
  QFile(app.path() + "/Resources/VantorelCore").open(QIODevice::WriteOnly);
  EXPECT_EQ(coreProgramPathIn(bin), app.path() + "/Resources/VantorelCore");
  QFile(bin + "/VantorelCore").open(QIODevice::WriteOnly);
  EXPECT_EQ(coreProgramPathIn(bin), bin + "/VantorelCore");
}

// Time-out rules in virtual time, with no core at all: nothing ever answers.
TEST(CoreClient, RequestsWithoutAnAnswerEndAtTheirTimeOutsWithTheirDefaults) {
  CoreClient client("/nonexistent/VantorelCore");
  FakeClock clk;
  CoreFacade facade(client);
  std::optional<std::string> text, delay;
  std::optional<bool> truth;
  std::optional<json::value> other;
  std::optional<std::string> validate, update;
  auto failure = [](Task<> t, std::optional<std::string>& r) -> Task<> {
    try {
      co_await t;
      r = "ok";
    } catch (const AppError& e) {
      r = e.what();
    }
  };
  spawn([](CoreClient& c, auto& r) -> Task<> { r = co_await c.invoke<std::string>(ActionMethod::getTraffic); }(client,
                                                                                                               text));
  const std::string textId = client.lastRequestId();
  spawn([](CoreClient& c, auto& r) -> Task<> { r = co_await c.invoke<bool>(ActionMethod::getIsInit); }(client, truth));
  spawn([](CoreClient& c, auto& r) -> Task<> { r = co_await c.invoke<json::value>(ActionMethod::startLog); }(client,
                                                                                                             other));
  spawn([](CoreFacade& f, auto& r) -> Task<> { r = co_await f.asyncTestDelay("node \"1\""); }(facade, delay));
  spawn(failure(facade.validateConfig("mode: rule\n"), validate));
  spawn(failure(facade.updateConfig(UpdateConfigParams{"p", nullptr, {}}), update));

  clk.advance(999ms);
  EXPECT_FALSE(text || truth || other);
  clk.advance(1ms);
  EXPECT_EQ(text, "");
  EXPECT_EQ(truth, false);
  EXPECT_EQ(other, json::value());
  clk.advance(200ms);  // 1.2 s: the entry is still there
  EXPECT_TRUE(client.hasPending(textId));
  // A request made now goes 1.3 s later; the earlier entries still go at their own time.
  std::optional<std::string> later;
  spawn([](CoreClient& c, auto& r) -> Task<> { r = co_await c.invoke<std::string>(ActionMethod::getTraffic); }(client,
                                                                                                               later));
  const std::string laterId = client.lastRequestId();
  clk.advance(100ms);  // 1.3 s: gone
  EXPECT_FALSE(client.hasPending(textId));
  EXPECT_TRUE(client.hasPending(laterId));
  clk.advance(1200ms);  // 2.5 s
  EXPECT_EQ(later, "");
  EXPECT_FALSE(client.hasPending(laterId));
  clk.advance(3500ms);  // 6 s
  ASSERT_TRUE(delay);
  EXPECT_EQ(*delay, R"({"name":"node \"1\"","url":"","value":-1})");
  clk.advance(53999ms);
  EXPECT_FALSE(validate || update) << "still waiting at 59.999 s";
  clk.advance(1ms);
  EXPECT_EQ(validate, "core did not answer");
  EXPECT_EQ(update, "core did not answer");
}

TEST(CoreClient, AProfileThatIsNotUtf8IsRefusedBeforeItIsSent) {
  CoreClient client("/nonexistent/VantorelCore");
  CoreFacade facade(client);
  // The byte FF occurs in no UTF-8 text. The failure comes without a running core or any wait, so
  // the check runs ahead of the request.
  EXPECT_EQ(failureOf(facade.validateConfig(QByteArray("mode: \xff\n"))), "the profile is not UTF-8 text");
}

}  // namespace
}  // namespace vantorel::app::core
