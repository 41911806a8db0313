/*
 * Drives HttpTransport over real sockets against a local test server and checks what callers can
 * see: the response, the kind of a failure and the count of running requests. Requests are tasks
 * that need the Qt loop to turn: runTask gives back the response, failureOf the error kind or
 * nothing when a response came, and runUntil and runFor turn the loop while a request stays open.
 * Several tests send one request after another on one transport, because kept connections, kept
 * handles and the kept trust store may carry state from one to the next. The trust tests make
 * their own certificate authorities and also call makeCaStore directly, with no request at all.
 */
#include "net/http_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <QProcess>
#include <QTcpServer>
#include <QThreadPool>
#include <boost/json.hpp>

#include "net/testdata/full_backlog.h"
#include "net/testdata/test_server.h"
#include "testing/loop.h"

namespace vantorel::app::net {
namespace {

using namespace std::chrono_literals;
using app::testing::runFor;
using app::testing::runTask;
using app::testing::runUntil;
using net::testing::FullBacklog;
using testing::failureOf;
using testing::TestServer;

TEST(HttpTransport, SendsMethodHeadersAndBodyAndKeepsRepeatedResponseHeaders) {
  TestServer server;
  HttpTransport transport;
  struct Case {
    std::string method, body;
  } cases[] = {{"GET", ""},
               {"POST", "a=1&b=2"},
               {"PUT", std::string(300000, 'p')},
               {"DELETE", ""},
               {"PATCH", "{}"},
               // a kept handle sends no method or body of the request before
               {"GET", ""}};
  // One transport serves all six cases in turn, so a later request can get the handle of an
  // earlier one. The closing GET follows PUT and PATCH, which would show a leftover method or body
  // in its echo.
  for (const auto& c : cases) {
    // Declared inside the loop, so a case without a body starts from sent = 0 and must end there.
    // The last report has to carry the final totals: for the PUT, sent is 300000.
    HttpProgress last;
    HttpOptions options;
    options.onProgress = [&](const HttpProgress& p) { last = p; };
    auto r =
        runTask(transport.send({c.method, server.url("/echo"), {{"X-Token", "t1"}, {"X-Empty", ""}}, c.body}, options));
    ASSERT_EQ(r.status, 200) << c.method;
    auto echo = boost::json::parse(r.body).as_object();
    EXPECT_EQ(echo.at("method").as_string(), c.method);
    EXPECT_EQ(echo.at("body").as_string(), c.body) << c.method;
    const auto& sent = echo.at("headers").as_object();
    EXPECT_EQ(sent.at("x-token").as_string(), "t1");
    EXPECT_EQ(sent.at("x-empty").as_string(), "");
    // libcurl may by itself announce a larger body with "Expect: 100-continue" and hold the body
    // back until the server agrees, which costs a round trip.
    EXPECT_FALSE(sent.contains("expect")) << "no 100-continue round trip";
    // Asked for in capitals to show that the look-up ignores case; both entries must come back, in
    // the order received.
    EXPECT_EQ(r.headerValues("X-TWICE"), (std::vector<std::string>{"a", "b"})) << c.method;
    // header() gives an optional, so an absent header compares unequal and fails the check instead
    // of throwing.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(last.received, static_cast<std::int64_t>(r.body.size()));
    EXPECT_EQ(last.sent, static_cast<std::int64_t>(c.body.size()));
  }
  EXPECT_EQ(transport.runningRequests(), 0);
}

TEST(HttpTransport, FailuresAreToldApart) {
  TestServer server;
  HttpTransport transport;
  // Listening lets the system pick a free port. The number is read before close(), since a closed
  // server reports port 0.
  QTcpServer closed;  // a port nobody listens on any more
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  auto deadPort = std::to_string(closed.serverPort());
  closed.close();

  // maxRedirects stays at its default of 5. The "redirect loop" address nests seven redirects
  // before /echo, so it passes the limit, while "redirect followed" needs one hop.
  HttpOptions follow;
  follow.followRedirects = true;
  HttpOptions capped;
  // The cap is the largest size still allowed: 100000 bytes pass, 100001 fail. With no declared
  // length the excess can only be noticed while the body arrives, hence the separate case of
  // 300000.
  capped.maxBodyBytes = 100000;
  struct Case {
    std::string name, url;
    HttpOptions options;
    // Empty when the request must end in a response, whatever its status.
    std::optional<HttpErrorKind> kind;
  } cases[] = {
      {"refused port", "http://127.0.0.1:" + deadPort + "/", {}, HttpErrorKind::Connect},
      {"file scheme", "file:///etc/hostname", {}, HttpErrorKind::BadRequest},
      {"ftp scheme", "ftp://127.0.0.1/x", {}, HttpErrorKind::BadRequest},
      {"redirect to file", server.url("/redirect?to=file:///etc/hostname"), follow, HttpErrorKind::RedirectRefused},
      {"redirect loop",
       server.url("/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/redirect?to=/echo"),
       follow, HttpErrorKind::RedirectRefused},
      {"redirect followed", server.url("/redirect?to=/echo"), follow, std::nullopt},
      {"over the cap, length declared", server.url("/big?declared=1&n=100001"), capped, HttpErrorKind::TooLarge},
      {"over the cap, no length", server.url("/big?n=300000"), capped, HttpErrorKind::TooLarge},
      {"at the cap", server.url("/big?n=100000"), capped, std::nullopt},
      {"error status is a response", server.url("/notfound"), {}, std::nullopt},
  };
  // The cases share one transport, so a refused or aborted request must also leave it fit for the
  // next one.
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(failureOf(transport.send({"GET", c.url}, c.options), &text), c.kind) << c.name << ": " << text;
  }
  // Without being asked, a redirect is the response itself.
  auto r = runTask(transport.send({"GET", server.url("/redirect?to=file:///etc/hostname")}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "file:///etc/hostname");
  r = runTask(transport.send({"GET", server.url("/redirect?to=/echo")}, follow));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.finalUrl, server.url("/echo"));
  EXPECT_EQ(transport.runningRequests(), 0);
}

// Limits and cancellation run in virtual time: the peer stalls for real, the app's clock is moved
// by the test.
TEST(HttpTransport, StallsTimeOutsAndCancelInVirtualTime) {
  TestServer server;
  FullBacklog backlog;
  struct Case {
    std::string name, path, body;
    HttpOptions options;
    bool cancel;
    std::chrono::milliseconds fires;
    HttpErrorKind kind;
  } cases[] = {
      {"stalled body", "/stall", "", {.receiveTimeout = 5000ms}, false, 5000ms, HttpErrorKind::ReceiveTimeout},
      {"peer not reading",
       "/sink",
       std::string(32 << 20, 's'),
       {.sendTimeout = 3000ms, .receiveTimeout = 9000ms},
       false,
       3000ms,
       HttpErrorKind::SendTimeout},
      {"whole request",
       "/stall",
       "",
       {.receiveTimeout = 0ms, .totalTimeout = 7000ms},
       false,
       7000ms,
       HttpErrorKind::TotalTimeout},
      {"cancelled", "/stall", "", {}, true, 0ms, HttpErrorKind::Cancelled},
      {"handshake never completes", "", "", {.connectTimeout = 4000ms}, false, 4000ms, HttpErrorKind::ConnectTimeout},
  };
  for (auto& c : cases) {
    // Made before the transport and so destroyed after it. Each case gets a new clock, transport
    // and cancel handle, so no time or cancellation carries over.
    FakeClock clk;
    HttpTransport transport;
    HttpCancel cancel;
    c.options.cancel = cancel;
    bool started = false;
    // Either direction counts: /stall shows received bytes, while /sink only takes the upload and
    // shows sent ones.
    c.options.onProgress = [&](const HttpProgress& p) { started = started || p.received > 0 || p.sent > 0; };
    auto url = c.path.empty() ? backlog.url() : server.url(c.path);
    Task<HttpResponse> req = transport.send({c.body.empty() ? "GET" : "POST", url, {}, c.body}, c.options);
    // The backlog case never gets a connection, so there is no progress to wait for.
    if (!c.path.empty()) {
      ASSERT_TRUE(runUntil([&] { return started; })) << c.name;
    }
    // Real time, during which the fake clock stands still. Were bytes of the 32 MiB upload still
    // moving after the clock is advanced, the pause would be counted from that later moment and
    // the limit would fire late.
    runFor(100ms);  // let the peer's buffers fill
    if (c.cancel) {
      cancel.cancel();
    } else {
      // Stops one millisecond short. With sendTimeout at 3000 the clock goes to 2999, where the
      // request must still run, and the last millisecond ends it. That case sets receiveTimeout to
      // 9000, so the two limits cannot be mistaken for each other.
      clk.advance(c.fires - 1ms);
      // Gives the loop turns in which a limit set too short would fire; without them the count
      // below would prove nothing.
      runFor(50ms);
      EXPECT_EQ(transport.runningRequests(), 1) << c.name << ": a limit fired early";
      clk.advance(1ms);
    }
    std::string text;
    EXPECT_EQ(failureOf(std::move(req), &text), c.kind) << c.name << ": " << text;
    EXPECT_EQ(transport.runningRequests(), 0);
  }
}

TEST(HttpTransport, OneCancelStopsEveryRequestGivenIt) {
  TestServer server;
  HttpTransport transport;
  HttpCancel cancel;
  int started = 0;
  HttpOptions options;
  options.cancel = cancel;
  options.onProgress = [&](const HttpProgress& p) { started += p.received > 0; };
  auto a = transport.send({"GET", server.url("/stall")}, options);
  auto b = transport.send({"GET", server.url("/stall")}, options);
  ASSERT_TRUE(runUntil([&] { return started == 2; }));
  cancel.cancel();
  EXPECT_EQ(failureOf(std::move(a)), HttpErrorKind::Cancelled);
  EXPECT_EQ(failureOf(std::move(b)), HttpErrorKind::Cancelled);
  // The handle stays cancelled, so a request started later fails too, although /echo would have
  // answered it.
  EXPECT_EQ(failureOf(transport.send({"GET", server.url("/echo")}, options)), HttpErrorKind::Cancelled);
  EXPECT_EQ(transport.runningRequests(), 0);
}

// A kept-alive connection keeps its notifiers between requests; one the server closes, or one
// given up after a time-out, must take them along before its descriptor goes.
TEST(HttpTransport, ConnectionsClosedBetweenRequestsLeaveNoNotifierBehind) {
  // qInstallMessageHandler takes a plain function pointer, so the lambda cannot capture; a static
  // is reachable without a capture. It outlives the test, hence the clear() for a repeated run in
  // the same process.
  static std::vector<std::string> warnings;
  warnings.clear();
  auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    if (text.contains("QSocketNotifier")) warnings.push_back(text.toStdString());
  });
  TestServer server;
  HttpTransport transport;
  HttpOptions stall;
  // Runs on the real clock, unlike the limits tested in virtual time, so it is kept short.
  stall.receiveTimeout = 200ms;
  // The stall sits in the middle: the requests before it can reuse a kept connection, and those
  // after it need a new one, which may well get the same descriptor number.
  for (const auto* path : {"/echo", "/big?n=10", "/echo", "/notfound", "stall", "/echo", "/echo"}) {
    if (std::string_view(path) == "stall") {
      EXPECT_EQ(failureOf(transport.send({"GET", server.url("/stall")}, stall)), HttpErrorKind::ReceiveTimeout);
    } else {
      auto r = runTask(transport.send({"GET", server.url(path)}));
      EXPECT_EQ(r.status, std::string_view(path) == "/notfound" ? 404 : 200) << path;
    }
    // The sweep is posted to the loop, so it runs only when the loop turns between two requests.
    runFor(20ms);  // the sockets left idle are swept
  }
  qInstallMessageHandler(previous);
  // Compared with an empty list rather than tested with empty(), so that a failure prints the
  // warnings.
  EXPECT_EQ(warnings, std::vector<std::string>{});
  EXPECT_EQ(transport.runningRequests(), 0);
}

TEST(HttpTransport, DestroyingTheTransportFailsItsRequests) {
  TestServer server;
  // Held by pointer so that the transport can go while the task lives on.
  auto transport = std::make_unique<HttpTransport>();
  bool started = false;
  HttpOptions options;
  options.onProgress = [&](const HttpProgress& p) { started = started || p.received > 0; };
  auto req = transport->send({"GET", server.url("/stall")}, options);
  // Waits for the first bytes, so that the transport is destroyed with a transfer under way and
  // not one still being set up.
  ASSERT_TRUE(runUntil([&] { return started; }));
  transport.reset();
  // The task is awaited after its transport is gone, so its failure has to be delivered without
  // it.
  EXPECT_EQ(failureOf(std::move(req)), HttpErrorKind::Cancelled);
}

TEST(HttpTransport, TlsIsVerifiedAgainstTheSystemStoreAndTheExtraCa) {
  testing::TestCa ca;
  TestServer server({"--cert", ca.cert(), "--key", ca.key()}, true);
  HttpTransport transport;
  HttpOptions trusted;
  trusted.extraCaFile = ca.ca().toStdString();
  auto r = runTask(transport.send({"GET", server.url("/echo")}, trusted));
  EXPECT_EQ(r.status, 200);

  std::string text;
  // Same server and same transport as the trusted request: a connection that one left open must
  // not serve a request without the extra CA.
  EXPECT_EQ(failureOf(transport.send({"GET", server.url("/echo")}), &text), HttpErrorKind::Tls) << text;
  HttpOptions missing;
  missing.extraCaFile = ca.dir.filePath("absent.pem").toStdString();
  // A CA file that cannot be read refuses the request itself; it does not fall back to the
  // system's certificates, which would give Tls here.
  EXPECT_EQ(failureOf(transport.send({"GET", server.url("/echo")}, missing)), HttpErrorKind::BadRequest);
  // A request that trusted the extra CA leaves nothing behind for one that does not.
  EXPECT_EQ(failureOf(transport.send({"GET", server.url("/echo")})), HttpErrorKind::Tls);
}

// The store parsed on the pool while the first request wants it: one of them parses, the other
// takes that store.
TEST(HttpTransport, ExtraCaStorePreparedBesideTheFirstRequest) {
  testing::TestCa ca;
  TestServer server({"--cert", ca.cert(), "--key", ca.key()}, true);
  // Not awaited on purpose: the transport and the request below are to meet the set-up and the
  // parse while these may still run on the pool.
  HttpTransport::prepareCaStore(ca.ca().toStdString());
  HttpTransport transport;
  HttpOptions trusted;
  trusted.extraCaFile = ca.ca().toStdString();
  EXPECT_EQ(runTask(transport.send({"GET", server.url("/echo")}, trusted)).status, 200);
  // Once the pool is idle the prepared store is certainly there, and a request that names no extra
  // file must still not get it.
  QThreadPool::globalInstance()->waitForDone();
  EXPECT_EQ(failureOf(transport.send({"GET", server.url("/echo")})), HttpErrorKind::Tls);
}

// The trust store made from the extra file is kept between requests; a changed file gives a new
// one, and a file with no certificate refuses the request.
TEST(HttpTransport, ExtraCaFileChangesTakeEffect) {
  testing::TestCa first, second;
  TestServer a({"--cert", first.cert(), "--key", first.key()}, true);
  TestServer b({"--cert", second.cert(), "--key", second.key()}, true);
  TestServer c({"--cert", first.cert(), "--key", first.key()}, true);  // first reached after the change
  QTemporaryDir dir;
  const QString path = dir.filePath("extra.pem");
  // ASSERT_TRUE needs a function returning void and leaves only this lambda when it fails. The
  // file is closed as f goes out of scope, so the text is on disk before the next request looks at
  // its size and time.
  auto writeExtra = [&](const QByteArray& text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  };
  auto readAll = [](const QString& p) {
    QFile f(p);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  };
  HttpTransport transport;
  HttpOptions options;
  options.extraCaFile = path.toStdString();
  writeExtra(readAll(first.ca()));
  EXPECT_EQ(testing::failureText(transport.send({"GET", a.url("/echo")}, options)), std::nullopt);
  EXPECT_EQ(testing::failureText(transport.send({"GET", a.url("/echo")}, options)), std::nullopt);
  // The counterpart to the change below: under the first CA, b is refused.
  EXPECT_EQ(failureOf(transport.send({"GET", b.url("/echo")}, options)), HttpErrorKind::Tls);
  // Another CA of another length: the store is made again.
  writeExtra(readAll(second.ca()) + "\n");
  // The same server was refused just before, so this passes only with a store made from the new
  // file.
  EXPECT_EQ(testing::failureText(transport.send({"GET", b.url("/echo")}, options)), std::nullopt);
  // A new connection under the first CA is refused now (the one kept open to a was checked when made).
  EXPECT_EQ(failureOf(transport.send({"GET", c.url("/echo")}, options)), HttpErrorKind::Tls);
  // Now 18 bytes long, so the kept store no longer matches the file and must not be used in its
  // place.
  writeExtra("not a certificate\n");
  std::string text;
  EXPECT_EQ(failureOf(transport.send({"GET", b.url("/echo")}, options), &text), HttpErrorKind::BadRequest) << text;
  // A request with a body is refused before it goes out (a GET on the kept connection may have).
  EXPECT_EQ(failureOf(transport.send({"POST", b.url("/echo"), {}, "{}"}, options)), HttpErrorKind::BadRequest);
  // A readable CA is needed again before the server can be asked what it received.
  writeExtra(readAll(second.ca()));
  auto counts = runTask(transport.send({"GET", b.url("/count")}, options));
  // /count answers with an object keyed by method, so a missing "POST" means that the refused
  // request never reached the server. GETs are not checked, since one may have gone out before the
  // file was looked at.
  EXPECT_EQ(boost::json::parse(counts.body).as_object().count("POST"), 0u) << counts.body;
}

// The system's certificates come from libcurl's CA directory, read as a chain asks for one (so one
// the system adds later is found too), or without a directory from its bundle; either way beside
// the extra CA, and a certificate of neither stays untrusted.
TEST(HttpTransport, CaStoreTrustsTheSystemDirectoryOrBundleBesideTheExtraCa) {
  testing::TestCa extra(QStringLiteral("Extra CA")), system(QStringLiteral("System CA")),
      later(QStringLiteral("Later CA")), stranger(QStringLiteral("Stranger CA"));
  QTemporaryDir directory;  // OpenSSL's hashed layout, as the system keeps its certificates
  auto addToDirectory = [&](const testing::TestCa& ca, const QString& name) {
    ASSERT_TRUE(QFile::copy(ca.ca(), directory.filePath(name)));
    QProcess rehash;
    // OpenSSL finds a certificate in a directory by a file name made from the hash of its subject.
    // rehash creates those names and has to run again after each addition. The openssl program
    // must be on the PATH.
    rehash.start("openssl", {"rehash", directory.path()});
    ASSERT_TRUE(rehash.waitForFinished());
    ASSERT_EQ(rehash.exitCode(), 0) << rehash.readAllStandardError().toStdString();
  };
  addToDirectory(system, "system.pem");
  QTemporaryDir unhashed;
  ASSERT_TRUE(QFile::copy(system.ca(), unhashed.filePath("system.pem")));
  // Checks the CA's server certificate against the store alone: no intermediate certificates are
  // passed along, so the issuer has to come from the store.
  auto trusts = [](x509_store_st* store, const testing::TestCa& ca) {
    QFile f(ca.cert());
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray pem = f.readAll();
    // The BIO reads from pem's memory without copying it, so pem is declared first and outlives
    // it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // X509_verify_cert gives 1 for a verified chain and 0 or a negative number otherwise;
    // comparing with 1 keeps an error from counting as trust.
    return cert && X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) == 1 && X509_verify_cert(ctx.get()) == 1;
  };
  struct Case {
    std::string name, bundle, directory;
  } cases[] = {
      {"directory", "", directory.path().toStdString()},
      {"bundle", system.ca().toStdString(), ""},
      // certificates never hashed answer no look-up: the bundle serves
      {"unhashed directory", system.ca().toStdString(), unhashed.path().toStdString()},
  };
  for (const auto& c : cases) {
    auto store = HttpTransport::makeCaStore(extra.ca().toStdString(), c.bundle, c.directory);
    // Ends the test here, because the checks below would otherwise hand a null store to OpenSSL.
    ASSERT_TRUE(store) << c.name;
    EXPECT_TRUE(trusts(store.get(), extra)) << c.name;
    EXPECT_TRUE(trusts(store.get(), system)) << c.name;
    EXPECT_FALSE(trusts(store.get(), stranger)) << c.name;
  }
  auto kept = HttpTransport::makeCaStore(extra.ca().toStdString(), "", directory.path().toStdString());
  // The look-up that finds nothing comes first on purpose: the store must not remember the miss
  // once the certificate is added.
  EXPECT_FALSE(trusts(kept.get(), later));
  addToDirectory(later, "later.pem");
  // Still the store made before the addition; the directory is read at the time of the look-up.
  EXPECT_TRUE(trusts(kept.get(), later));
}

TEST(HttpTransport, RefusesHeaderInjection) {
  HttpTransport transport;
  // A line break in a value, a line break in a name, a space in a name and an empty name. The kind
  // must be BadRequest: an attempt to reach the address would end as Connect instead.
  for (HttpHeader h :
       {HttpHeader{"X-A", "1\r\nX-B: 2"}, HttpHeader{"X-A\n", "1"}, HttpHeader{"X A", "1"}, HttpHeader{"", "1"}})
    EXPECT_EQ(failureOf(transport.send({"GET", "http://127.0.0.1:1/", {h}})), HttpErrorKind::BadRequest) << h.name;
}

}  // namespace
}  // namespace vantorel::app::net
