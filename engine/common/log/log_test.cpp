/*
 * Checks the logger from the outside: the text of the lines it writes, the colour switches, the
 * level gate, the subscribers' queues and the fatal exit. The fixture swaps the process-wide
 * writer for one that collects lines in memory, and tests that compare whole lines mask the
 * timestamp first. Since level, output and the two colour variables belong to the whole process,
 * the fixture resets them around each of its tests. Tests about events subscribe, log, and then
 * read the queue without waiting, except the overflow test, which reads on a second thread.
 */
#include "common/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vantorel::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Captures the lines and restores the logger's global state after each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentLevel();
    // The variables must be cleared before capture, because SetOutput reads them when it is
    // called.
    unsetenv("CLICOLOR_FORCE");
    unsetenv("CLICOLOR");
    capture(false);
  }
  void TearDown() override {
    SetLevel(saved_);
    unsetenv("CLICOLOR_FORCE");
    unsetenv("CLICOLOR");
    // Replaces the writer that captures this fixture before the fixture is destroyed; a later line
    // would otherwise reach a dead object.
    SetOutput(stdout);
  }
  void capture(bool terminal) {
    SetOutput(
        [this](std::string_view l) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(l);
        },
        terminal);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  LogLevel saved_ = LogLevel::Info;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace
}  // namespace vantorel::log

// Counts how often the logger formats it.
struct Counted {
  // A pointer, since the formatter sees the value as const and the count must reach the test.
  int* n;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.n;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace vantorel::log {
namespace {

// Replaces the RFC 3339 timestamp (nine fractional digits, "Z" or an offset) that follows
// `before` with "TS"; leaves the line as it is when the stamp is malformed.
std::string maskTime(const std::string& line, std::string_view before) {
  size_t at = line.find(before);
  if (at == std::string::npos) return line;
  at += before.size();
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddddd";
  // The extra byte is the one after the 29-character stamp, which must be there to be read as Z or
  // a sign.
  if (line.size() < at + shape.size() + 1) return line;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = line[at + i];
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return line;
  }
  size_t end = at + shape.size();
  if (line[end] == 'Z') {
    end += 1;
  } else if ((line[end] == '+' || line[end] == '-') && line.size() >= end + 6 && line[end + 3] == ':') {
    // An offset such as +02:00 takes six bytes, with its colon at index 3.
    end += 6;
  } else {
    return line;
  }
  return line.substr(0, at) + "TS" + line.substr(end);
}

TEST_F(LogTest, PlainForm) {
  Infoln("[%s] %s --> %s match %s using %s", "TCP", "10.0.0.2:50000", "example.com:443", "DomainSuffix(com)", "DIRECT");
  Warnln("bare-value_1.2/3@x^y+z");
  // The line feed inside the error's text must come out as an escaped \n within the quotes, so
  // that the event remains one line.
  Errorln("[Provider] %s pull error: %s", "sub", Error::New("connection \"refused\"\n"));
  Infoln("");
  auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(maskTime(got[0], "time=\""),
            "time=\"TS\" level=info msg=\"[TCP] 10.0.0.2:50000 --> example.com:443 match DomainSuffix(com) using "
            "DIRECT\"\n");
  EXPECT_EQ(maskTime(got[1], "time=\""), "time=\"TS\" level=warning msg=bare-value_1.2/3@x^y+z\n");
  EXPECT_EQ(maskTime(got[2], "time=\""),
            R"(time="TS" level=error msg="[Provider] sub pull error: connection \"refused\"\n")"
            "\n");
  EXPECT_EQ(maskTime(got[3], "time=\""), "time=\"TS\" level=info\n");
}

TEST_F(LogTest, TerminalFormAndColourSwitches) {
  setenv("CLICOLOR_FORCE", "1", 1);
  capture(false);  // not a terminal, but forced
  Infoln("hello %d", 42);
  Warnln("%s", std::string(50, 'w'));
  Debugln("below the gate");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  // "hello 42" has 8 characters and is padded by 36 to 44; the 50 letters of the next line get no
  // padding. Both end in one more space.
  EXPECT_EQ(maskTime(got[0], "\x1b[0m["), "\x1b[36mINFO\x1b[0m[TS] hello 42" + std::string(36, ' ') + " \n");
  EXPECT_EQ(maskTime(got[1], "\x1b[0m["), "\x1b[33mWARN\x1b[0m[TS] " + std::string(50, 'w') + " \n");

  struct Case {
    const char* force;  // nullptr: unset
    const char* clicolor;
    bool terminal;
    bool colored;
  } cases[] = {
      {"0", nullptr, true, false},  {"", nullptr, false, true},     {nullptr, "0", true, false},
      {nullptr, "1", false, false}, {nullptr, nullptr, true, true}, {"1", "0", false, true},
  };
  for (const auto& c : cases) {
    // Both variables are set before capture, which is when they are read; changing them later
    // would have no effect on the line.
    c.force ? setenv("CLICOLOR_FORCE", c.force, 1) : unsetenv("CLICOLOR_FORCE");
    c.clicolor ? setenv("CLICOLOR", c.clicolor, 1) : unsetenv("CLICOLOR");
    lines_.clear();
    capture(c.terminal);
    Errorln("x");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].starts_with("\x1b[31mERRO\x1b[0m["), c.colored)
        << (c.force ? c.force : "-") << " " << (c.clicolor ? c.clicolor : "-") << " " << c.terminal;
  }
}

TEST_F(LogTest, GateDropsLinesButSubscribersSeeEveryEvent) {
  auto sub = Subscribe();
  ASSERT_NE(sub, nullptr);
  auto drain = [&] {
    std::vector<std::string> got;
    while (auto ev = sub->TryReceive()) got.push_back(std::string(ev->Type()) + ":" + ev->Payload);
    return got;
  };

  SetLevel(LogLevel::Warning);
  Infoln("info %d", 1);
  EXPECT_TRUE(lines().empty());
  EXPECT_THAT(drain(), ElementsAre("info:info 1"));

  SetLevel(LogLevel::Silent);
  Debugln("d");
  Infoln("i");
  Warnln("w");
  Errorln("e");
  EXPECT_TRUE(lines().empty());
  EXPECT_THAT(drain(), ElementsAre("debug:d", "info:i", "warning:w", "error:e"));

  SetLevel(LogLevel::Debug);
  Debugln("d");
  Infoln("i");
  Warnln("w");
  Errorln("e");
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_EQ(drain().size(), 4u);
  UnSubscribe(sub);
  EXPECT_TRUE(sub->Closed());
}

TEST_F(LogTest, ClosedGateWithoutSubscribersSkipsFormatting) {
  SetLevel(LogLevel::Info);
  int formatted = 0;
  // The %v would call Counted's formatter, so a zero count proves that the text was never built.
  Debugln("%v", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(detail::Wanted(LogLevel::Debug));

  auto sub = Subscribe();
  Debugln("%v", Counted{&formatted});  // someone listens: formatted, published, not printed
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sub->TryReceive()->Payload, "counted");
  EXPECT_TRUE(lines().empty());
  UnSubscribe(sub);
}

TEST_F(LogTest, FullSubscriberNeverStallsLogging) {
  auto stuck = Subscribe();
  auto reader = Subscribe();
  SetLevel(LogLevel::Silent);
  std::vector<std::string> got;
  // The loop ends when UnSubscribe has closed the queue and the rest has been read; ten seconds
  // bound the wait for each event.
  std::thread t([&] {
    while (auto ev = reader->ReceiveFor(10s)) got.push_back(ev->Payload);
  });
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    // Keep the reader's queue from overflowing; the stuck one overflows and drops.
    while (reader->Len() >= observable::kSubscriberBuffer) std::this_thread::yield();
    // This thread is the only one that logs here, so the reader's queue can only shrink between
    // the check and this call.
    Infoln("event %d", i);
  }
  EXPECT_EQ(stuck->Len(), observable::kSubscriberBuffer);
  // With a queue of 200, 300 events leave 100 dropped.
  EXPECT_EQ(stuck->Dropped(), static_cast<uint64_t>(n) - observable::kSubscriberBuffer);
  UnSubscribe(stuck);  // returns although its queue is full
  UnSubscribe(reader);
  // The vector has no lock; joining makes the reader thread's additions visible before they are
  // examined.
  t.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], "event " + std::to_string(i));
  EXPECT_EQ(stuck->TryReceive()->Payload, "event 0");  // the oldest were kept
}

TEST(LogLevelTest, TextForms) {
  LogLevel l = LogLevel::Warning;
  ASSERT_TRUE(UnmarshalText(l, "INFO").has_value());
  EXPECT_EQ(l, LogLevel::Info);
  auto bad = UnmarshalText(l, "verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid log-level");
  EXPECT_EQ(l, LogLevel::Info);
  EXPECT_EQ(MarshalText(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ(MarshalText(LogLevel::Silent), "silent");
  EXPECT_EQ((Event{static_cast<LogLevel>(7), "x"}.Type()), "unknown");
  EXPECT_EQ(LevelMapping().size(), 5u);
  EXPECT_EQ(fmt::format("{}", LogLevel::Debug), "debug");

  EXPECT_EQ((Event{LogLevel::Warning, "a \"b\""}.MarshalJSON()), R"({"LogLevel":"warning","Payload":"a \"b\""})");
  auto back = boost::json::try_value_to<LogLevel>(boost::json::value("Error"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, LogLevel::Error);
  EXPECT_FALSE(boost::json::try_value_to<LogLevel>(boost::json::value("loud")));
}

TEST_F(LogTest, ProtocolAdapters) {
  auto sub = Subscribe();
  SetLevel(LogLevel::Silent);
  // A space goes only between two neighbours that are both not text: none between "a" and 1, one
  // between 1 and 2.
  ProtocolLogger.Info("a", 1, 2);
  ProtocolInfoToDebugLogger.Info("chatter");
  ProtocolLogger.TraceContext(0, "t");
  ProtocolInfoToDebugLogger.WarnContext(0, "w ", 3.5);
  // Protocol loggers join values without a format, so the percent signs come through unchanged.
  ProtocolLogger.Error("100%s done %d");
  // An Error does not count as text here, hence the space in "bad 1". Panic logs at error and
  // returns.
  ProtocolLogger.Panic(Error::New("bad"), 1);
  std::vector<std::string> got;
  while (auto ev = sub->TryReceive()) got.push_back(std::string(ev->Type()) + ":" + ev->Payload);
  EXPECT_THAT(
      got, ElementsAre("info:a1 2", "debug:chatter", "debug:t", "warning:w 3.5", "error:100%s done %d", "error:bad 1"));
  UnSubscribe(sub);
}

TEST(LogDeathTest, FatallnWritesAndExits) {
  // This style runs the test binary afresh for the child, so threads in this process cannot
  // disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Forces the plain form the pattern expects, even when standard error is a terminal.
  setenv("CLICOLOR_FORCE", "0", 1);
  // The pattern is matched against the child's standard error, so the output is pointed there
  // first. The statement runs in the child, which leaves this process's output as it was.
  EXPECT_EXIT(
      {
        SetOutput(stderr);
        Fatalln("cannot open %s: %s", "geoip.kelmdb", Error::New("no such file"));
      },
      ::testing::ExitedWithCode(1), R"(level=fatal msg="cannot open geoip.kelmdb: no such file")");
  unsetenv("CLICOLOR_FORCE");
}

}  // namespace
}  // namespace vantorel::log
