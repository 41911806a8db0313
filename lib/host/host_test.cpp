#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/single_instance.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "testing/loop.h"

namespace vantorel::app::host {
namespace {

class EnvOverride {
 public:
  EnvOverride(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    qputenv(name, value);
  }
  ~EnvOverride() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  QByteArray old_;
  bool had_;
};

int openLock(const QString& path) { return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// The process holds its lock for good once it has it, so the whole story is one test.
TEST(InstanceLockTest, RefusedWhileHeldElsewhereThenTakenOverAndKept) {
  QTemporaryDir home;
  const QString file = home.filePath("Wendrix.lock");
  {
    QFile left(file);  // what a crashed instance leaves behind
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("left over");
  }
  int other = openLock(file);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(InstanceLock::acquireInstanceLock(home.path()));
  ::close(other);

  EXPECT_FALSE(InstanceLock::acquireInstanceLock(home.filePath("missing/folder")));
  ASSERT_TRUE(InstanceLock::acquireInstanceLock(home.path()));
  EXPECT_EQ(QFileInfo(file).size(), 0);
  EXPECT_TRUE(InstanceLock::acquireInstanceLock(home.path()));

  int late = openLock(file);
  EXPECT_NE(::flock(late, LOCK_EX | LOCK_NB), 0);
  ::close(late);
}

TEST(RuntimeFolderTest, OnlyAPrivateFolderOfOurOwnIsUsed) {
  QTemporaryDir tmp;
  const QString xdg = tmp.filePath("xdg");
  const QString fallback = tmp.filePath(QStringLiteral("vantorel-%1").arg(::geteuid()));
  EnvOverride tmpdir("TMPDIR", QFile::encodeName(tmp.path()));

  struct Case {
    const char* name;
    mode_t xdgMode;            // 0: no XDG_RUNTIME_DIR folder
    std::function<void()> fallbackSetup;
    QString expected;          // empty: fails
  };
  const Case cases[] = {
      {"private xdg", 0700, [] {}, xdg},
      {"xdg open to others", 0755, [] {}, fallback},
      {"no xdg, fallback made", 0, [] {}, fallback},
      {"fallback open to others", 0, [&] { ::chmod(QFile::encodeName(fallback).constData(), 0777); }, QString()},
      {"fallback is a symlink", 0,
       [&] { QDir(fallback).removeRecursively(); QFile::link(tmp.path(), fallback); }, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(xdg).removeRecursively();
    if (c.xdgMode != 0) {
      ASSERT_TRUE(QDir().mkpath(xdg));
      ::chmod(QFile::encodeName(xdg).constData(), c.xdgMode);
    }
    EnvOverride env("XDG_RUNTIME_DIR", c.xdgMode != 0 ? QFile::encodeName(xdg) : QByteArray());
    c.fallbackSetup();
    if (c.expected.isEmpty()) {
      EXPECT_THROW(runtimeFolder(), AppError);
    } else {
      EXPECT_EQ(runtimeFolder(), c.expected);
    }
  }
}

TEST(InstanceSocketTest, OneSocketPerHome) {
  EXPECT_EQ(instanceSocketPath("/run/u", "/home/a/data"), instanceSocketPath("/run/u", "/home/a/x/../data/"));
  EXPECT_NE(instanceSocketPath("/run/u", "/home/a/data"), instanceSocketPath("/run/u", "/home/b/data"));
}

TEST(InstanceSocketTest, ReopenArrivesAndOtherLinesDoNot) {
  QTemporaryDir dir;
  const QString path = dir.filePath("instance.sock");
  EXPECT_FALSE(forwardToInstance(path, InstanceMessage::reopen));

  QFile stale(path);  // a crashed instance's socket is replaced
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  int received = 0;
  InstanceListener listener(path, [&](InstanceMessage m) { received += m == InstanceMessage::reopen; });
  EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());

  ASSERT_TRUE(forwardToInstance(path, InstanceMessage::reopen));
  EXPECT_TRUE(testing::runUntil([&] { return received == 1; }));

  ConsoleCapture console;
  for (const QByteArray& line : {QByteArray("reopen now\n"), QByteArray("REOPEN\n"), QByteArray(4096, 'r')}) {
    QLocalSocket raw;
    raw.connectToServer(path);
    ASSERT_TRUE(raw.waitForConnected(2000));
    raw.write(line);
    raw.waitForBytesWritten(2000);
    EXPECT_TRUE(testing::runUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; }));
  }
  testing::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(received, 1);
  EXPECT_EQ(console.count("instance: dropped an unknown message"), 2);
}

}  // namespace
}  // namespace vantorel::app::host
