#pragma once
// Test peers of the net tests: the local server script (testdata/server.py) and a throwaway CA made
// with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "net/http_transport.h"
#include "testing/loop.h"

namespace vantorel::app::net::testing {

// Runs the loop until the process's transport has no request left, then once more for the last
// completion it posted: requests a test's objects started on their own (the login window's QR
// code) end and their waiters resume while those objects still exist. A waiter left suspended
// would be a coroutine nobody frees.
inline void endRunningRequests() {
  app::testing::runUntil([] { return HttpTransport::instance().runningRequests() == 0; });
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

inline QString sourceDir() {
  const char* d = std::getenv("VANTOREL_SOURCE_DIR");
  return d ? QString::fromUtf8(d) : QDir::currentPath();
}

class TestServer {
 public:
  explicit TestServer(const QStringList& args = {}, bool tls = false) : tls_(tls) {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start("python3", QStringList{sourceDir() + "/lib/net/testdata/server.py"} + args);
    app::testing::runUntil([&] { return proc_.canReadLine() || proc_.state() == QProcess::NotRunning; });
    auto line = QString::fromUtf8(proc_.readLine()).trimmed();
    if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
    EXPECT_GT(port_, 0) << "the test server did not start";
  }
  ~TestServer() {
    proc_.kill();
    proc_.waitForFinished();
  }
  std::string url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

 private:
  QProcess proc_;
  bool tls_;
  int port_ = 0;
};

// A CA and a certificate for 127.0.0.1 signed by it, in a temporary directory.
struct TestCa {
  QTemporaryDir dir;
  QString ca() const { return dir.filePath("ca.pem"); }
  QString cert() const { return dir.filePath("server.pem"); }
  QString key() const { return dir.filePath("server.key"); }

  explicit TestCa(const QString& name = QStringLiteral("Net Test CA")) {
    auto openssl = [&](const QStringList& args) {
      QProcess p;
      p.setWorkingDirectory(dir.path());
      p.start("openssl", args);
      p.waitForFinished();
      EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    };
    QFile ext(dir.filePath("ext.cnf"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    openssl(QStringList{"req", "-x509"} + ec +
            QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + name});
    openssl(QStringList{"req"} + ec +
            QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "server.pem", "-days", "2", "-extfile", "ext.cnf"});
  }
};

// The text of a task's failure, or none when it succeeded.
template <class T>
std::optional<std::string> failureText(Task<T> task) {
  try {
    app::testing::runTask(std::move(task));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The kind of a request's failure (none when it succeeded); text receives the failure's text.
inline std::optional<HttpErrorKind> failureOf(Task<HttpResponse> task, std::string* text = nullptr) {
  try {
    app::testing::runTask(std::move(task));
  } catch (const HttpError& e) {
    if (text) *text = e.what();
    return e.kind();
  } catch (const HttpTimeoutError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  return std::nullopt;
}

}  // namespace vantorel::app::net::testing
