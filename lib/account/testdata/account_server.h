/*
 * Runs a Python HTTPS service as a child process and offers the tests a handle on it. The
 * constructor starts the process and learns the port from its first output line, so the other
 * calls depend on that line. can() and journal() both go through raw(), which blocks until the
 * reply is in. A test prepares answers with can(), lets a client talk to base(), then inspects the
 * requests with journal() or count().
 */
#pragma once
// The account tests' stand-in service (testdata/server.py) over TLS with a throwaway CA, and a
// client wired to it with in-memory secrets and a recording UI.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "account/api_client.h"
#include "desktop/preferences_store.h"
#include "net/testdata/test_server.h"

namespace vantorel::app::account::testing {

struct RecordingUi final : AccountUi {
  std::vector<std::string> toasts;
  int loadingShown = 0;
  int loadingHidden = 0;
  void toast(const std::string& text) override { toasts.push_back(text); }
  void showLoading(const std::string&, int) override { ++loadingShown; }
  void hideLoading() override { ++loadingHidden; }
};

class AccountServer {
 public:
  AccountServer() {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start("python3", {net::testing::sourceDir() + "/lib/account/testdata/server.py", "--cert", ca_.cert(),
                            "--key", ca_.key()});
    // The wait also ends when the process dies, so a script that fails at startup is reported
    // below at once.
    app::testing::runUntil([&] { return proc_.canReadLine() || proc_.state() == QProcess::NotRunning; });
    auto line = QString::fromUtf8(proc_.readLine()).trimmed();
    // "PORT 8443" gives 8443, since mid(5) skips the prefix; with any other line port_ stays 0 and
    // the expectation fails.
    if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
    EXPECT_GT(port_, 0) << "the account test server did not start";
  }
  ~AccountServer() {
    proc_.kill();
    proc_.waitForFinished();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string caFile() const { return ca_.ca().toStdString(); }

  // Answers path (without query) with status and body from now on.
  void can(const std::string& path, int status, const boost::json::value& body, bool asText = false,
           double delaySeconds = 0) {
    boost::json::object c{
        {"path", "/api" + path}, {"status", status}, {"body", body}, {"text", asText}, {"delay", delaySeconds}};
    raw("POST", "/_canned", boost::json::serialize(c));
  }
  boost::json::array journal() { return boost::json::parse(raw("GET", "/_journal", "")).as_array(); }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : journal()) {
      // Prefix match: count("/user") also counts an entry for "/api/user/info".
      if (r.at("path").as_string().starts_with("/api" + path)) ++n;
    }
    return n;
  }

 private:
  std::string raw(const std::string& method, const std::string& path, const std::string& body) {
    net::HttpRequest r{method, "https://127.0.0.1:" + std::to_string(port_) + path, {}, body};
    net::HttpOptions o;
    o.extraCaFile = caFile();
    return app::testing::runTask(net::HttpTransport::instance().send(std::move(r), std::move(o))).body;
  }

  // Declared before proc_, so it is destroyed after it.
  net::testing::TestCa ca_;
  QProcess proc_;
  int port_ = 0;
};

}  // namespace vantorel::app::account::testing
