#include "net/profile_download.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <boost/json.hpp>

#include "net/testdata/test_server.h"
#include "runtime/errors.h"
#include "testing/loop.h"

namespace vantorel::app::net {
namespace {

using app::testing::runTask;
using testing::failureText;
using testing::TestServer;

// Escapes header text for use as a query value: "%E6" travels as "%25E6", so one decoding gives
// "%E6" back and not a raw byte.
std::string query(const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); }

TEST(ProfileDownload, ChoosesTheLabelAndReadsTheQuota) {
  TestServer server;
  HttpTransport transport;
  DownloadClient client(transport);
  const std::string chinese = "attachment; filename*=UTF-8''%E6%88%91%E7%9A%84.yaml";
  struct Case {
    std::string name, currentLabel, disposition, userinfo, label;
    SubscriptionInfo numbers;
  } cases[] = {
      {"own label kept", "Mine", chinese, "upload=1; download=2; total=3; expire=4", "Mine", {1, 2, 3, 4}},
      {"name from the server", "", chinese, "", "我的.yaml", {}},
      {"plain file name", "", "attachment; filename=\"sub.yaml\"", "total=5", "sub.yaml", {0, 0, 5, 0}},
      {"no header: the id", "", "", "", "id-42", {}},
      {"empty name: the id", "", "attachment; filename=\"\"", "", "id-42", {}},
  };
  for (const auto& c : cases) {
    std::string path = "/profile?x=1";
    // An empty string leaves the parameter out, which is how a case asks for an answer without
    // that header.
    if (!c.disposition.empty()) path += "&cd=" + query(c.disposition);
    if (!c.userinfo.empty()) path += "&ui=" + query(c.userinfo);
    auto d = runTask(client.downloadProfileBytes(server.url(path), c.currentLabel, "id-42"));
    EXPECT_EQ(d.label, c.label) << c.name;
    EXPECT_EQ(d.subscription, c.numbers) << c.name;
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.bytes, "proxies: []\nrules:\n  - MATCH,DIRECT\n");
  }
}

TEST(ProfileDownload, RefusesWhatCannotBeAProfile) {
  TestServer server;
  HttpTransport transport;
  DownloadClient client(transport);
  struct Case {
    std::string url, error;
  } cases[] = {
      {server.url("/profile?twice=Content-Disposition"), "more than one content-disposition header"},
      {server.url("/profile?twice=subscription-userinfo"), "more than one subscription-userinfo header"},
      {server.url("/profile?cd=" + query("attachment; filename*=UTF-8''%E6%ZZ")), "bad percent escape"},
      {"file:///etc/hostname", "only http and https"},
      {server.url("/redirect?to=" + query("file:///etc/hostname")), "redirect refused: only http and https"},
      {server.url("/big?declared=1&n=" + std::to_string(DownloadClient::kMaxProfileBytes + 1)),
       "exceeds 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto text = failureText(client.downloadProfileBytes(c.url, "", "id"));
    ASSERT_TRUE(text) << c.url;
    EXPECT_NE(text->find(c.error), std::string::npos) << c.url << ": " << *text;
  }
}

TEST(ProfileDownload, AnyStatusIsAnAnswerAndRedirectsAreFollowed) {
  TestServer server;
  HttpTransport transport;
  DownloadClient client(transport);
  auto d = runTask(client.downloadProfileBytes(server.url("/notfound"), "", "id"));
  EXPECT_EQ(d.status, 404);
  EXPECT_NE(d.bytes.find("<html>"), std::string::npos);

  // The answer describes the request that arrived after the redirect, so this shows that the
  // User-Agent is still sent there.
  auto r = runTask(client.fetchProfileBytes(server.url("/redirect?to=/echo")));
  auto sent = boost::json::parse(r.body).at("headers").as_object();
  EXPECT_EQ(sent.at("user-agent").as_string(), "VantorelApp/1.0.0");
}

TEST(WriteFileAtomically, ReplacesTheWholeFileAndMakesItsDirectory) {
  QTemporaryDir dir;
  auto path = dir.filePath("profiles/a/1.yaml").toStdString();
  writeFileAtomically(path, "first version, longer than the next");
  // Shorter than the first text, so writing over the old bytes without truncating would leave a
  // tail and fail the comparison.
  writeFileAtomically(path, "second");
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), "second");
  EXPECT_EQ(QDir(dir.filePath("profiles/a")).entryList(QDir::Files), QStringList{"1.yaml"}) << "no temporary left";

  // mkpath cannot make a directory where a plain file stands, so this throws before a temporary is
  // opened.
  auto blocked = dir.filePath("profiles/a/1.yaml/inside.yaml").toStdString();  // parent is a file
  EXPECT_THROW(writeFileAtomically(blocked, "x"), AppError);
}

}  // namespace
}  // namespace vantorel::app::net
