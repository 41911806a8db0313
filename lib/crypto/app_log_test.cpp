/*
 * Runs the log's set-up and writing against temporary home folders, then compares the day's file
 * and the captured console output with the expected text. A fake clock fixes the time where file
 * names or stamps are checked. AppLog is one instance for the whole process, so each test calls
 * initAppLog again to point it at its own folder.
 */
#include "crypto/app_log.h"

#include <gtest/gtest.h>

#include <ctime>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "crypto/assets.h"
#include "crypto/finish_for_test.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::crypto {
namespace {

QString readFile(const QString& path) {
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
  return QString::fromUtf8(f.readAll());
}

// Local time by the C library, apart from the Qt formatting under test.
std::string localText(std::int64_t micros, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Puts the asset root back even when a test ends early, so later tests find the build's assets
// again.
struct RootGuard {
  ~RootGuard() { setAssetRoot({}); }
};

TEST(AppLog, DayFileHoldsOneHeaderAcrossStartsOfTheSameDay) {
  FakeClock clk;
  QTemporaryDir home;
  const QString logs = home.path() + "/logs";
  const QString file = logs + "/" + QString::fromStdString(localText(clk.nowMicros(), "%Y-%m-%d")) + ".log";
  const QString header =
      "=== Vantorel LOG START [" + QString::fromStdString(localText(clk.nowMicros(), "%Y-%m-%d")) + "] ===\n";
  // The second start finds the day's file and returns before writing, so the header must still
  // stand alone.
  for (int start = 0; start < 2; ++start) {
    ConsoleCapture out;
    testing::finish(initAppLog(home.path()));
    EXPECT_EQ(readFile(file), header) << "start " << start;
    // Once by the set-up and once more by the logger's own start of its output.
    EXPECT_EQ(out.count(("QV日志目录：" + logs).toStdString()), 2);
    EXPECT_FALSE(out.contains("未加载日志加密公钥"));
  }
  ASSERT_TRUE(AppLog::instance().publicKey().has_value());
  EXPECT_EQ(AppLog::instance().publicKey()->modulus.size(), 256);  // the build's 2048-bit key
}

TEST(AppLog, MissingKeyAssetIsReportedAndLoggingGoesOn) {
  FakeClock clk;
  RootGuard guard;
  QTemporaryDir home, emptyAssets;
  setAssetRoot(emptyAssets.path());
  ConsoleCapture out;
  testing::finish(initAppLog(home.path()));
  EXPECT_EQ(out.count("QVLog: 未加载日志加密公钥，文件日志将以明文写入: "), 1);
  // An earlier test may have loaded a key into the shared instance; a failed load must clear it.
  EXPECT_FALSE(AppLog::instance().publicKey().has_value());
  writeAppLog(QStringLiteral("日志初始化！"));
  EXPECT_TRUE(out.contains("日志初始化！:时间戳"));
}

TEST(AppLog, LogFolderThatCannotBeMadeFailsTheSetUp) {
  QTemporaryDir home;
  QFile blocker(home.path() + "/logs");  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The folder is made before the key is loaded, outside the try block that tolerates a missing
  // key, so this error reaches the caller.
  EXPECT_THROW(testing::finish(initAppLog(home.path())), AppError);
}

TEST(AppLog, WriteAppLogPrintsTheTextWithItsLocalTimeStamp) {
  FakeClock clk;
  QTemporaryDir home;
  testing::finish(initAppLog(home.path()));
  clk.advance(std::chrono::milliseconds(3723123));  // 1 h 2 min 3.123 s after the clock's start
  const std::string stamp = localText(clk.nowMicros(), "%Y-%m-%d %H:%M:%S") + ".123";
  struct Case {
    std::int64_t addMicros;
    // Whole milliseconds give a stamp ending in ".123"; 456 microseconds more make it ".123456".
    std::string expected;
  } cases[] = {{0, stamp}, {456, stamp + "456"}};
  for (const auto& c : cases) {
    clk.addMicros(c.addMicros);
    ConsoleCapture out;
    writeAppLog(QStringLiteral("日志初始化！"));
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0], "日志初始化！:时间戳" + c.expected);
  }
  // Only a debug build lets the events into the day's file.
  const QString text = readFile(AppLog::instance().output().filePath());
  // The header plus one line for each of the two cases makes 3; without events only the header
  // remains.
  EXPECT_EQ(text.count('\n'), kAppLogWritesEvents ? 3 : 1);
  if (kAppLogWritesEvents) {
    EXPECT_TRUE(text.contains(QString::fromStdString("QVLog写入log：日志初始化！:时间戳" + stamp)));
  }
}

}  // namespace
}  // namespace vantorel::app::crypto
