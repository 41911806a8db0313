// HTTP/3 over the engine's QUIC transport on loopback: our client against gtlsserver (files,
// generated bodies, a 404, a GET in 0-RTT data), gtlsclient against our server, and our client
// against our server with extended CONNECT, HTTP datagrams and capsules.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/sync.h"
#include "tests/support/peers.h"
#include "transport/http3/handler_test.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::http3 {
namespace {

using namespace std::chrono_literals;
using namespace h3test;
using quic::iotest::IoThread;
using vantorel::testing::FindProgram;
using vantorel::testing::FreePort;
using vantorel::testing::Process;
using vantorel::testing::TempDir;

// Bodies are compared by hex digest, so a mismatch prints two short strings instead of megabytes
// of binary data.
std::string sha256(std::string_view d) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", md[i]);
  return s;
}

// The result holds arbitrary bytes, NUL included, so files made from it have to be written and
// read in binary mode.
std::string randomText(size_t n) {
  std::string v(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data()), int(n));
  return v;
}

// A file that cannot be opened reads as an empty string, so a download that never happened shows
// up as a digest mismatch.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> h3alpn() { return {"h3"}; }

std::shared_ptr<quic::Config> quicConfig(bool datagrams) {
  auto c = std::make_shared<quic::Config>();
  c->HandshakeIdleTimeout = 30s;  // a peer may still be starting on a loaded machine
  c->EnableDatagrams = datagrams;
  return c;
}

// Dials over a fresh loopback socket; `early` returns once 0-RTT data may be sent.
DialFunc dialer(asio::any_io_executor ex, std::shared_ptr<tls::Config> tlsc, std::shared_ptr<quic::Config> cfg,
                bool early) {
  // A coroutine lambda reads its captures from the closure object, so the returned DialFunc has to
  // stay alive until the dial finishes. The tests keep it in a local variable for that.
  return [ex, tlsc, cfg, early](const Context& ctx, std::string addr) -> Task<Result<quic::ConnectionPtr>> {
    auto ap = AddrPort::Parse(addr);
    if (!ap) co_return Fail(Errorf("bad address %s", addr));
    co_return co_await quic::iotest::DialStartingPeer(ctx, ex, NetAddr::Udp(*ap), tlsc, cfg, early);
  };
}

Task<Result<std::pair<int, std::string>>> fetch(Transport& t, std::string authority, std::string path,
                                                bool early = false) {
  Request req = get(std::move(path));
  req.Authority = std::move(authority);
  req.AllowEarly = early;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto resp = co_await t.RoundTrip(ctx, req);
  // The 60 s limit covers the wait for the response head only. The body is read after the cancel,
  // which relies on a context ended at this point not stopping it.
  cancel();
  if (!resp) co_return Fail(resp.error());
  auto body = co_await ReadAll(*resp->Body);
  co_return std::pair{resp->Status, body};
}

// Runs gtlsserver as a child process over a temporary directory. Without the program the
// constructor returns early and starts nothing, so Available has to be checked before the rest is
// used. The constructor does not wait for the server to listen; the dialer copes with a peer that
// is still starting. proc_ is declared after dir_, so it is destroyed before the directory the
// server reads from.
class TheirServer {
 public:
  TheirServer() {
    bin_ = FindProgram("gtlsserver");
    if (bin_.empty()) return;
    const auto& certs = quic::iotest::Certs::Get();
    auto www = std::filesystem::path(dir_.Path()) / "www";
    std::filesystem::create_directories(www);
    // 2 MiB and 33 bytes, so the body does not end on a round block boundary.
    file_ = randomText(2 * 1024 * 1024 + 33);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(www / "blob.bin", std::ios::binary).write(file_.data(), std::streamsize(file_.size()));
    port_ = FreePort();
    // gtlsserver takes the address, port, private key and certificate by position, with the key
    // before the certificate.
    std::vector<std::string> argv{bin_,
                                  "-q",
                                  "-d",
                                  www.string(),
                                  "127.0.0.1",
                                  std::to_string(port_),
                                  (certs.dir / "leaf.key").string(),
                                  (certs.dir / "leaf.crt").string()};
    proc_ = std::make_unique<Process>(argv, dir_.Path() + "/server.log");
  }
  bool Available() const { return !bin_.empty(); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& File() const { return file_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }

 private:
  std::string bin_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::string file_;
  std::unique_ptr<Process> proc_;
};

// Runs four requests through the pooled transport, then a GET on a second, resumed connection. A
// path that is a number asks the server for a generated body of that many bytes.
TEST(Http3IO, OurClientAgainstTheirServer) {
  TheirServer s;
  if (!s.Available()) GTEST_SKIP() << "gtlsserver is not installed";
  IoThread io, other;
  auto tlsc = quic::iotest::ClientTLS(h3alpn());
  // The same tlsc goes into both dialers, which is what lets the second connection resume from the
  // first.
  tlsc->EnableEarlyData = true;
  io.Run([&]() -> Task<> {
    auto ex = io.io.get_executor();
    auto t = NewTransport({.Dial = dialer(ex, tlsc, quicConfig(false), false)});
    // A file and generated bodies, several at once on the one pooled connection, half of them
    // from another thread than the connection's.
    std::atomic<int> done = 0;
    // Sized up front, so each task writes its own slot and the vector never reallocates while two
    // threads use it. A slot left empty means that request failed.
    std::vector<std::pair<std::string, std::optional<std::pair<int, std::string>>>> got(4);
    const char* paths[] = {"/blob.bin", "/1000000", "/1", "/missing.txt"};
    for (int i = 0; i < 4; ++i) {
      got[i].first = paths[i];
      asio::co_spawn(
          i % 2 ? other.io.get_executor() : ex,
          [&, i]() -> Task<> {
            auto r = co_await fetch(*t, s.Authority(), got[i].first);
            if (r)
              got[i].second = *r;
            else
              ADD_FAILURE() << got[i].first << ": " << r.error().Message() << "\n" << s.Log();
            // Counted after the slot is written and also after a failure, so the wait below ends
            // either way and then sees finished results.
            ++done;
          },
          asio::detached);
    }
    while (done < 4) co_await Sleep(10ms);
    // The slots are dereferenced below, so a failed request has to stop the test here.
    CO_ASSERT_TRUE(got[0].second && got[1].second && got[2].second && got[3].second);
    EXPECT_EQ(got[0].second->first, 200);
    EXPECT_EQ(sha256(got[0].second->second), sha256(s.File()));
    EXPECT_EQ(got[1].second->second.size(), 1000000u);
    EXPECT_EQ(got[2].second->second.size(), 1u);
    EXPECT_EQ(got[3].second->first, 404);
    (void)t->Close();

    // Resumed with the first connection's ticket: a GET marked for early data goes in 0-RTT.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    // Dialled without the transport, so that the test holds the connection itself and can look at
    // its State.
    auto d = dialer(ex, tlsc, quicConfig(false), true);
    auto qc = co_await d(ctx, s.Authority());
    CO_ASSERT_TRUE(qc);
    auto cc = NewClientConn(*qc, {});
    CO_ASSERT_TRUE(cc);
    Request req = get("/blob.bin");
    req.Authority = s.Authority();
    req.AllowEarly = true;
    auto resp = co_await (*cc)->RoundTrip(ctx, req);
    CO_ASSERT_TRUE(resp);
    auto body = co_await ReadAll(*resp->Body);
    EXPECT_EQ(sha256(body), sha256(s.File()));
    // Without this check a request that waited for the full handshake would pass the test too.
    EXPECT_TRUE((*qc)->State().Used0RTT);
    auto settings = co_await (*cc)->PeerSettings(ctx);
    EXPECT_TRUE(settings);
    (void)(*cc)->Close();
    cancel();
  });
}

// Our server on a loopback socket in a thread of its own, serving the test handler, with
// blob.bin added: a random file.
struct OurServer {
  IoThread io;
  TestHandler th;
  std::string blob = randomText(1024 * 1024 + 7);
  std::shared_ptr<net::UdpConn> sock;
  quic::ListenerPtr listener;
  ServerPtr srv;

  // On failure the constructor returns with srv null, so tests assert srv.srv first. The handler
  // captures this, so the object must stay where it was built.
  explicit OurServer(bool datagrams) {
    auto cfg = quicConfig(datagrams);
    sock = quic::iotest::LoopbackUdp(io.io.get_executor());
    auto l = quic::Listen(sock, quic::iotest::ServerTLS(h3alpn()), cfg);
    if (!l) return;
    listener = *l;
    auto files = th.handler();
    auto s = NewServer({.Handle = [this, files](ResponseWriterPtr w) -> Task<> {
                          // Only the exact path /blob is answered here; other requests go to the
                          // shared test handler.
                          if (w->Req().Path != "/blob") {
                            co_await files(w);
                            co_return;
                          }
                          co_await w->Write(bytesOf(blob));
                        },
                        .EnableDatagrams = datagrams,
                        .ExtraSettings = {{0x276, 1}}});
    if (!s) return;
    srv = *s;
    asio::co_spawn(io.io, srv->Serve(Context::Background(), listener), asio::detached);
  }
  ~OurServer() {
    // srv is null when the setup failed.
    if (srv) (void)srv->Close();
  }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(sock->LocalAddr().ap.port); }
};

TEST(Http3IO, TheirClientAgainstOurServer) {
  auto bin = FindProgram("gtlsclient");
  if (bin.empty()) GTEST_SKIP() << "gtlsclient is not installed";
  OurServer srv(false);
  ASSERT_TRUE(srv.srv);
  TempDir dir;
  auto dl = std::filesystem::path(dir.Path()) / "dl";
  std::filesystem::create_directories(dl);
  auto base = "https://" + srv.Authority();
  // gtlsclient wants host and port as separate arguments besides the URLs, so the port is cut from
  // the authority again.
  auto port = srv.Authority().substr(srv.Authority().rfind(':') + 1);
  std::vector<std::string> argv{bin,
                                "-q",
                                "--exit-on-all-streams-close",
                                "--download=" + dl.string(),
                                "--timeout=30s",
                                "127.0.0.1",
                                port,
                                base + "/blob",
                                base + "/300000"};
  Process p(argv, dir.Path() + "/client.log");
  // Waits at most 1200 times 100 ms, or two minutes, well beyond the client's own 30 s timeout.
  for (int i = 0; i < 1200 && p.Running(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p.Running()) << "gtlsclient did not finish";
  // The client names each download after the last part of its URL path. The log is cut to keep a
  // failure readable.
  EXPECT_EQ(sha256(readFile(dl / "blob")), sha256(srv.blob)) << p.Log().substr(0, 4000);
  EXPECT_EQ(sha256(readFile(dl / "300000")), sha256(pattern(300000))) << p.Log().substr(0, 3000);
}

// Uses one connection for a plain echo request and then a tunnel, which carries first QUIC
// datagrams and then capsules on its stream.
TEST(Http3IO, ExtendedConnectOverQUIC) {
  OurServer srv(true);
  ASSERT_TRUE(srv.srv);
  IoThread io;
  io.Run([&]() -> Task<> {
    auto ex = io.io.get_executor();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto d = dialer(ex, quic::iotest::ClientTLS(h3alpn()), quicConfig(true), false);
    auto qc = co_await d(ctx, srv.Authority());
    CO_ASSERT_TRUE(qc);
    // Datagrams need the setting from both sides, so the client enables them here as the server
    // did above.
    auto cc = NewClientConn(*qc, {.EnableDatagrams = true, .ExtraSettings = {{0x276, 1}}});
    CO_ASSERT_TRUE(cc);
    auto settings = co_await (*cc)->PeerSettings(ctx);
    CO_ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->Datagrams());
    EXPECT_TRUE(settings->ExtendedConnect());
    EXPECT_EQ(settings->Get(0x276), 1u);

    // A request body streams up and comes back.
    Request post = get("/echo");
    post.Method = "POST";
    post.Authority = srv.Authority();
    auto big = pattern(1024 * 1024);
    post.Body = BytesBody(big);
    auto echoed = co_await (*cc)->RoundTrip(ctx, post);
    CO_ASSERT_TRUE(echoed);
    auto back = co_await ReadAll(*echoed->Body);
    // Compared inside EXPECT_TRUE so that a failure prints the size received, not two bodies of 1
    // MiB.
    EXPECT_TRUE(back == big) << back.size();

    Request req;
    req.Method = "CONNECT";
    // Setting Protocol makes this an extended CONNECT, which carries a path, unlike a plain
    // CONNECT.
    req.Protocol = "echo-tunnel";
    req.Authority = srv.Authority();
    req.Path = "/tunnel";
    auto resp = co_await (*cc)->RoundTrip(ctx, req);
    if (!resp) ADD_FAILURE() << resp.error().Message();
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
    auto s = resp->Body;
    // Datagrams may be lost: send until the echo comes (loopback rarely loses any).
    std::optional<buf::Buffer> got;
    // 50 rounds of up to 1 s each fit within the 60 s of ctx.
    for (int i = 0; i < 50 && !got; ++i) {
      CO_ASSERT_TRUE(co_await s->SendDatagram(bytesOf("ping")));
      auto [wctx, wcancel] = WithTimeout(ctx, 1s);
      auto e = co_await s->ReceiveDatagram(wctx);
      wcancel();
      // Length tells the two apart: "hello" has 5 bytes and "ping" has 4. If the greeting was
      // lost, the first datagram is already the echo and this step is skipped. The second wait
      // uses ctx because wctx is cancelled by now.
      if (e && e->Len() == 5) e = co_await s->ReceiveDatagram(ctx);  // the server's "hello" first
      if (e) got = std::move(*e);
    }
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->Bytes().data()), got->Len()), "ping");
    std::vector<uint8_t> out;
    // The server skips this capsule and echoes only the DATAGRAM one after it. Both go out in one
    // write, so the server has to get past all 3000 bytes to find where the second begins.
    AppendCapsule(out, 0x17, std::vector<uint8_t>(3000, 2));
    AppendCapsule(out, kCapsuleDatagram, std::vector<uint8_t>(1200, 5));
    CO_ASSERT_TRUE(co_await s->Write(std::as_bytes(std::span(out))));
    CapsuleReader r(s);
    auto c = co_await r.NextDatagram();
    CO_ASSERT_TRUE(c);
    // 1200 bytes of 5 show that the echo is the second capsule, not the first, which was filled
    // with 2.
    EXPECT_EQ(*c, std::vector<uint8_t>(1200, 5));
    (void)s->Close();
    (void)(*cc)->Close();
    // Cancelled last, since the requests and datagram calls above run under ctx.
    cancel();
  });
}

}  // namespace
}  // namespace vantorel::http3
