// End to end: our HTTP/3 server sends with each named controller to gtlsclient through the UDP
// impairment relay (a rate-limited, delayed and lossy path); every body must arrive intact, and the
// transport must drive the controller as the contract says (it never shrinks the datagram size).

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/peers.h"
#include "transport/congestion/controller.h"
#include "transport/http3/handler_test.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::congestion::v2 {
namespace {

using namespace std::chrono_literals;

// One log is shared by the connections a Server accepts. The transport adds to it while the test
// thread reads it with the server still up, hence the atomics.
struct ContractLog {
  std::atomic<int64_t> sent{0}, events{0}, shrinks{0}, grows{0};
};

// Passes every call through to the named controller and notes what the transport did.
class Watched final : public quic::CongestionControl {
 public:
  // `size` has to be the datagram size `inner` was built with, because shrinks and grows are
  // judged against it from the first SetMaxDatagramSize on.
  Watched(quic::CongestionControlPtr inner, std::shared_ptr<ContractLog> log, quic::ByteCount size)
      : inner_(std::move(inner)), log_(std::move(log)), size_(size) {}
  bool CanSend(quic::ByteCount f) override { return inner_->CanSend(f); }
  quic::ByteCount GetCongestionWindow() override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(quic::MonoTime now) override { return inner_->HasPacingBudget(now); }
  bool InRecovery() override { return inner_->InRecovery(); }
  bool InSlowStart() override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(quic::PacketNumber n, quic::ByteCount lost, quic::ByteCount prior) override {
    inner_->OnCongestionEvent(n, lost, prior);
  }
  void OnCongestionEventEx(quic::ByteCount prior, quic::MonoTime t, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override {
    ++log_->events;
    inner_->OnCongestionEventEx(prior, t, acked, lost);
  }
  void OnPacketAcked(quic::PacketNumber n, quic::ByteCount b, quic::ByteCount prior, quic::MonoTime t) override {
    inner_->OnPacketAcked(n, b, prior, t);
  }
  void OnPacketSent(quic::MonoTime t, quic::ByteCount f, quic::PacketNumber n, quic::ByteCount b, bool r) override {
    ++log_->sent;
    inner_->OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(quic::ByteCount s) override {
    // An equal size counts as a grow. size_ keeps the largest size seen, so 1280, then 1452, then
    // 1300 logs one grow and one shrink, and a later 1400 is still a shrink. The inner controller
    // gets the size unchanged either way.
    ++(s < size_ ? log_->shrinks : log_->grows);
    size_ = std::max(size_, s);
    inner_->SetMaxDatagramSize(s);
  }
  void SetRTTStatsProvider(const quic::RTTStatsProvider* p) override { inner_->SetRTTStatsProvider(p); }
  quic::MonoTime TimeUntilSend(quic::ByteCount f) override { return inner_->TimeUntilSend(f); }

 private:
  quic::CongestionControlPtr inner_;
  std::shared_ptr<ContractLog> log_;
  quic::ByteCount size_;
};

// The relay program built beside the tests.
std::string relayProgram() {
  // With the error code a failed read gives an empty path instead of throwing; the loop is then
  // skipped and the caller gets "".
  std::error_code ec;
  // Climbs from the test binary's own directory, so the working directory does not matter: a
  // binary in /b/tests/x finds /b/tests/udp_impair/udp_impair once `dir` is /b. The root itself is
  // not searched.
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (auto p = dir / "tests" / "udp_impair" / "udp_impair"; std::filesystem::exists(p)) return p.string();
  }
  return "";
}

// Whether the process wrote `line` to its log within 10 s.
bool waitForLog(const testing::Process& p, const std::string& line) {
  // 500 polls of 20 ms. A process that dies early is not noticed, so the full 10 s pass before
  // false.
  for (int i = 0; i < 500; ++i) {
    if (p.Log().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A missing file reads as an empty string, so a download that never happened shows up as a size
// mismatch.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Our HTTP/3 server installing controller `name` on every connection it accepts.
struct Server {
  // Declared first and so destroyed last, after the socket, listener and server that use its
  // executor.
  quic::iotest::IoThread io;
  http3::h3test::TestHandler handler;
  std::shared_ptr<ContractLog> log = std::make_shared<ContractLog>();
  std::shared_ptr<net::UdpConn> sock;
  quic::ListenerPtr listener;
  http3::ServerPtr srv;
  std::string error;

  // Failures are left in `error` for the test to inspect, since some of them lead to a skip and
  // not a failure.
  explicit Server(const std::string& name) {
    auto cfg = std::make_shared<quic::Config>();
    cfg->HandshakeIdleTimeout = 30s;
    sock = quic::iotest::LoopbackUdp(io.io.get_executor());
    auto l = quic::Listen(sock, quic::iotest::ServerTLS({"h3"}), cfg);
    auto s = http3::NewServer({.Handle = handler.handler()});
    if (!l || !s) {
      error = "cannot listen";
      return;
    }
    listener = *l;
    srv = *s;
    auto params = ControllerParamsFor(name, 0, InitialPacketSize(*cfg), "standard");
    if (!params) {
      error = name + " is not a controller";
      return;
    }
    // A trial build whose result is dropped. The accept loop passes over a failed build silently,
    // and the connection would then run without a Watched, so the error has to surface here.
    if (auto built = NewController(*params); !built) {
      error = built.error().Message();
      return;
    }
    // The lambda itself is handed to co_spawn, which keeps its captures alive while the coroutine
    // runs. They are copies, so the loop does not depend on `this`.
    asio::co_spawn(
        io.io,
        [l = listener, s = srv, log = log, params = *params, cfg]() -> Task<> {
          Context bg = Context::Background();
          for (;;) {
            auto c = co_await l->Accept(bg);
            if (!c) co_return;
            // Controllers hold per-connection state, so a new one is built for each accepted
            // connection; only the log is shared. It is installed before ServeConn starts, so the
            // body is sent under it.
            auto cc = NewController(params);
            if (cc) (*c)->SetCongestionControl(std::make_unique<Watched>(std::move(*cc), log, InitialPacketSize(*cfg)));
            asio::co_spawn((*c)->Executor(), s->ServeConn(bg, *c), asio::detached);
          }
        },
        asio::detached);
  }
  ~Server() {
    // Both are null when the constructor returned early.
    if (srv) (void)srv->Close();
    if (listener) (void)listener->Close();
  }
  uint16_t Port() const { return sock->LocalAddr().ap.port; }
};

TEST(CongestionControllersIO, BodiesArriveIntactThroughAnImpairedPath) {
  const std::string client = testing::FindProgram("gtlsclient");
  if (client.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  const std::string relay = relayProgram();
  ASSERT_FALSE(relay.empty()) << "udp_impair was not built";
  constexpr size_t kBody = 3'000'000;
  const std::string want = http3::h3test::pattern(kBody);

  std::vector<std::string> notBuilt;
  for (const std::string name : {"bbr", "bbr_kelm_v2", "bbr_kelm_v1", "cubic", "new_reno"}) {
    SCOPED_TRACE(name);
    Server server(name);
    if (server.error.find("is not built yet") != std::string::npos) {
      // Remembered instead of skipped here: GTEST_SKIP returns from the test and would leave the
      // remaining controllers untried.
      notBuilt.push_back(name);
      continue;
    }
    ASSERT_TRUE(server.error.empty()) << server.error;
    testing::TempDir dir;
    // 40 Mbit/s with a 20 ms round trip, a queue of 64 KiB and 1 % loss each way.
    const uint16_t port = testing::FreePort();
    // The relay's rate is in bytes: 5,000,000 a second is 40 Mbit/s, so the body needs at least
    // 0.6 s.
    testing::Process path({relay, "--listen", "127.0.0.1:" + std::to_string(port), "--target",
                           "127.0.0.1:" + std::to_string(server.Port()), "--delay-up", "10", "--delay-down", "10",
                           "--rate-down", "5000000", "--queue", "65536", "--loss-up", "0.01", "--loss-down", "0.01"},
                          dir.Path() + "/relay.log");
    // The client must not start before the relay listens, or its first datagrams would go to a
    // port nobody reads.
    ASSERT_TRUE(waitForLog(path, "listening")) << path.Log();
    const auto dl = std::filesystem::path(dir.Path()) / "dl";
    std::filesystem::create_directories(dl);
    // The URL path is the body's length, and the download is read back under the same name,
    // dl/3000000.
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(kBody);
    testing::Process get({client, "-q", "--exit-on-all-streams-close", "--download=" + dl.string(), "--timeout=30s",
                          "127.0.0.1", std::to_string(port), url},
                         dir.Path() + "/client.log");
    // Waits at most 1,200 x 100 ms = 120 s, so a hung client fails the test instead of blocking
    // it.
    for (int i = 0; i < 1200 && get.Running(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(get.Running()) << "gtlsclient did not finish";
    const std::string got = fileText(dl / std::to_string(kBody));
    EXPECT_EQ(got.size(), kBody) << get.Log().substr(0, 3000);
    // Compared as a bool so that a mismatch does not print two 3 MB strings.
    EXPECT_TRUE(got == want) << "the body differs";
    // Path-MTU discovery on loopback grows datagrams up to 16 KiB.
    EXPECT_GT(server.log->sent.load(), int64_t(kBody / 16384));
    EXPECT_GT(server.log->events.load(), 0);
    EXPECT_EQ(server.log->shrinks.load(), 0);
  }
  // Reported only after the loop, so the controllers that do exist have been checked by then.
  if (!notBuilt.empty())
    GTEST_SKIP() << "not built yet: " << notBuilt.front() << " and " << notBuilt.size() - 1 << " more";
}

}  // namespace
}  // namespace vantorel::congestion::v2
