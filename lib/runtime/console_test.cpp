#include "runtime/console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTemporaryFile>
#include <QTimer>

namespace vantorel::app {
namespace {

// Standard output goes to a file while one exists.
class StdoutToFile {
 public:
  StdoutToFile() {
    consoleFlush();
    std::fflush(stdout);
    EXPECT_TRUE(file_.open());
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_.handle(), STDOUT_FILENO);
  }
  ~StdoutToFile() {
    consoleFlush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() {
    file_.seek(0);
    return file_.readAll().toStdString();
  }

 private:
  QTemporaryFile file_;
  int saved_ = -1;
};

void batch(std::initializer_list<const char*> lines) {
  ConsoleBatch b;
  for (const char* l : lines) consolePrint(l);
}

// One turn of the loop that waits for events.
void loopWaits() {
  QEventLoop loop;
  QTimer::singleShot(0, &loop, &QEventLoop::quit);
  loop.exec();
}

TEST(Console, BatchesOfTheUiThreadWaitForItsLoopAndKeepTheOrderOfEveryLine) {
  StdoutToFile out;
  batch({"a1", "a2"});
  batch({"b1"});
  EXPECT_EQ(out.text(), "");
  loopWaits();
  EXPECT_EQ(out.text(), "a1\na2\nb1\n");

  // A line outside a batch takes the held ones with it, at once.
  batch({"c1"});
  consolePrint("d");
  EXPECT_EQ(out.text(), "a1\na2\nb1\nc1\nd\n");

  // Off the UI thread a batch goes when it ends, after what the UI thread holds.
  batch({"e1"});
  std::thread([] { batch({"worker"}); }).join();
  EXPECT_EQ(out.text(), "a1\na2\nb1\nc1\nd\ne1\nworker\n");

  // A batch the held block cannot take goes at once, after what is held.
  batch({"f1"});
  const std::string big(70 * 1024, 'x');
  batch({big.c_str()});
  EXPECT_EQ(out.text(), "a1\na2\nb1\nc1\nd\ne1\nworker\nf1\n" + big + "\n");
}

// A line made in place prints as consolePrint prints it: in its batch, between the lines printed
// before and after it, or at once outside a batch; a capture sees each line alone.
TEST(Console, LinesMadeInPlaceKeepTheirPlace) {
  StdoutToFile out;
  ConsoleCapture capture;
  auto made = [](std::string_view a, std::string_view b) {
    ConsoleLine l;
    l.text() += a;
    l.text() += b;
  };
  {
    ConsoleBatch b;
    consolePrint("p1");
    made("m", "1");
    consolePrint("p2");
    made("", "");
  }
  made("m", "2");
  EXPECT_EQ(out.text(), "p1\nm1\np2\n\nm2\n");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"p1", "m1", "p2", "", "m2"}));
}

// The held lines reach standard output however the process ends (here sent to the standard error
// the death test reads).
TEST(ConsoleDeathTest, HeldLinesAreWrittenAtExitAndBeforeAnEndingSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto heldThen = [](void (*end)()) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    batch({"held 1", "held 2"});
    end();
  };
  EXPECT_EXIT(heldThen([] { std::exit(3); }), ::testing::ExitedWithCode(3), "held 1\nheld 2\n");
  EXPECT_EXIT(heldThen([] { std::raise(SIGTERM); }), ::testing::KilledBySignal(SIGTERM), "held 1\nheld 2\n");
  EXPECT_EXIT(heldThen([] { std::abort(); }), ::testing::KilledBySignal(SIGABRT), "held 1\nheld 2\n");
  // Under a sanitizer SIGSEGV is the sanitizer's (the console leaves a handled signal alone).
  struct sigaction segv {};
  if (::sigaction(SIGSEGV, nullptr, &segv) == 0 && !(segv.sa_flags & SA_SIGINFO) && segv.sa_handler == SIG_DFL)
    EXPECT_EXIT(heldThen([] { std::raise(SIGSEGV); }), ::testing::KilledBySignal(SIGSEGV), "held 1\nheld 2\n");
  EXPECT_EXIT(heldThen([] {
                consoleFlush();
                ::_exit(4);
              }),
              ::testing::ExitedWithCode(4), "held 1\nheld 2\n");
}

}  // namespace
}  // namespace vantorel::app
