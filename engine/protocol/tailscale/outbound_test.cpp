// The Tailscale outbound over a fake node: the preference changes it asks for at start and once
// the node runs, the lazy start and its waits, the tailnet resolver, dials from the node's own
// addresses, and closing before use.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "constant/path.h"
#include "dnsmsg/msg.h"
#include "protocol/tailscale/outbound.h"
#include "tests/support/mem_conn.h"

namespace vantorel::outbound {
namespace {

using namespace std::chrono_literals;
using ts::BackendState;

// Runs the outbound against a fake node whose client, bus watcher and stack all work on one shared
// FakeState. The test queues backend states on its bus, the watcher hands them to the outbound,
// and the fakes record starts, preference edits, name queries, dials and listens for the test to
// check. Fixture tests build the outbound from a YAML fragment, as a configuration would. A state
// past the initial one must be queued before a blocking call that needs the backend, or that call
// waits until its context ends.
const IPAddr kSelf4 = *IPAddr::Parse("100.64.0.1");
const IPAddr kSelf6 = *IPAddr::Parse("fd7a:115c:a1e0::1");
const IPAddr kPeer4 = *IPAddr::Parse("100.64.0.7");

// Spawns the coroutine on a runtime executor and blocks the calling thread until it finishes. Call
// it from the test thread: a runtime thread waiting here could be the one the coroutine needs.
template <class T>
T run(Task<T> t) {
  return asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future).get();
}

// Shared between the fake node, its client, watcher and stack; the test drives it.
struct FakeState {
  // Guards the containers below, which runtime threads fill while the test reads them. The two
  // counters are atomic so that they can be read without it.
  std::mutex mu;
  // A state is removed when it is read, so one push is seen by one Next call.
  std::deque<ts::Notify> bus;
  std::vector<ts::MaskedPrefs> edits;
  std::vector<std::pair<AddrPort, AddrPort>> dials;  // local, remote
  std::vector<std::string> listens;
  std::vector<std::string> queries;  // "name type"
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
  // Set before the outbound is first used; Start reads it without the lock.
  std::optional<Error> startErr;
  bool nilConn = false;
  ts::NodeSettings settings;

  // Works before or after the node has started, since the watcher polls the queue.
  void push(BackendState s) {
    std::lock_guard lk(mu);
    bus.push_back(ts::Notify{s});
  }
  // Returns a copy, so the caller can inspect it while the outbound may still be adding edits.
  std::vector<ts::MaskedPrefs> editsNow() {
    std::lock_guard lk(mu);
    return edits;
  }
};
using FakePtr = std::shared_ptr<FakeState>;

class FakeWatcher final : public ts::BusWatcher {
 public:
  explicit FakeWatcher(FakePtr f) : f_(std::move(f)) {}
  // Yields queued states in order and otherwise waits. An empty queue is not an error; the sole
  // failure is the context ending, which is what lets a watch loop finish.
  Task<Result<ts::Notify>> Next(const Context& ctx) override {
    for (;;) {
      {
        // The inner scope releases the mutex before the sleep below. Held across co_await, it
        // would block push() and might be unlocked on a different thread.
        std::lock_guard lk(f_->mu);
        if (!f_->bus.empty()) {
          auto n = f_->bus.front();
          f_->bus.pop_front();
          co_return n;
        }
      }
      // A false result means the context ended during the sleep, so ctx.Err() holds a value to
      // return.
      auto s = SleepUnder(ctx, 5ms);
      if (!co_await std::move(s)) co_return Fail(*ctx.Err());
    }
  }
  void Close() override {}

 private:
  FakePtr f_;
};

class FakeClient final : public ts::LocalClient {
 public:
  explicit FakeClient(FakePtr f) : f_(std::move(f)) {}
  // Each call makes a new watcher, but all of them drain the same queue.
  Task<Result<std::unique_ptr<ts::BusWatcher>>> WatchIPNBus(const Context&, bool) override {
    co_return std::unique_ptr<ts::BusWatcher>(std::make_unique<FakeWatcher>(f_));
  }
  Task<Result<void>> EditPrefs(const Context&, const ts::MaskedPrefs& p) override {
    std::lock_guard lk(f_->mu);
    f_->edits.push_back(p);
    co_return Result<void>{};
  }
  // Reports Running with one peer regardless of what the bus has delivered, so the moment of an
  // exit node edit depends on the notifications and not on this status.
  Task<Result<ts::Status>> GetStatus(const Context&) override {
    ts::Status st;
    st.State = BackendState::Running;
    st.Peers.push_back(
        ts::PeerStatus{.ID = "n1", .HostName = "exit1", .TailscaleIPs = {kPeer4}, .ExitNodeOption = true});
    co_return st;
  }
  Result<void> SetExitNode(ts::MaskedPrefs& p, const std::string& s, const ts::Status& st) override {
    for (const auto& peer : st.Peers) {
      bool byIP = false;
      for (const auto& ip : peer.TailscaleIPs) byIP = byIP || ip.String() == s;
      if (peer.HostName == s || byIP) {
        p.ExitNodeID = peer.ID;
        return {};
      }
    }
    return Fail(Errorf("invalid value %q for --exit-node; must be IP or unique node name", s));
  }
  Task<Result<std::vector<uint8_t>>> QueryDNS(const Context&, std::string name, std::string type) override {
    {
      std::lock_guard lk(f_->mu);
      f_->queries.push_back(name + " " + type);
    }
    dns::Msg m;
    // A fixed ID unlike the one the DNS test sends, so that test can tell whether the caller's ID
    // was put back in the reply.
    m.Hdr.Id = 0x4242;
    m.Hdr.Response = true;
    m.SetQuestion(name, type == "AAAA" ? dns::TypeAAAA : dns::TypeA);
    if (type == "A") {
      auto b = kPeer4.As4();
      m.AddRR(m.Answer, name, dns::TypeA, dns::ClassINET, 60, std::span<const uint8_t>(b.data(), 4));
    }
    std::vector<uint8_t> out;
    m.Pack(out);
    co_return out;
  }

 private:
  FakePtr f_;
};

class FakeStack final : public ts::NetStack {
 public:
  explicit FakeStack(FakePtr f) : f_(std::move(f)) {}
  Task<Result<net::ConnPtr>> DialTCP(const Context&, AddrPort local, AddrPort remote) override {
    std::lock_guard lk(f_->mu);
    f_->dials.emplace_back(local, remote);
    // The dial is recorded first, then reported as a success holding a null connection, a case the
    // caller has to detect itself.
    if (f_->nilConn) co_return net::ConnPtr{};
    co_return net::ConnPtr(std::make_shared<transporttest::MemConn>(Runtime::Default().Next()));
  }

 private:
  FakePtr f_;
};

class FakeNode final : public ts::Node {
 public:
  explicit FakeNode(FakePtr f) : f_(std::move(f)) {}
  Task<Result<void>> Start() override {
    // Counted before the error check, so the counter shows attempts, including failed ones.
    f_->starts++;
    if (f_->startErr) co_return Fail(*f_->startErr);
    co_return Result<void>{};
  }
  Result<void> Close() override {
    f_->closes++;
    return {};
  }
  Result<std::shared_ptr<ts::LocalClient>> Client() override { return std::make_shared<FakeClient>(f_); }
  // IPv4 first, then IPv6; the outbound picks the local address of a dial from this pair.
  std::pair<IPAddr, IPAddr> TailscaleIPs() override { return {kSelf4, kSelf6}; }
  Task<Result<std::shared_ptr<ts::NetStack>>> Stack(const Context&) override {
    co_return std::shared_ptr<ts::NetStack>(std::make_shared<FakeStack>(f_));
  }
  // Records the request, then always fails. Tests check the recorded address and not a working
  // socket.
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context&, std::string network, std::string address) override {
    std::lock_guard lk(f_->mu);
    f_->listens.push_back(network + " " + address);
    co_return Fail(Error::New("fake: no packet sockets"));
  }

 private:
  FakePtr f_;
};

class TailscaleOutbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel or repeated runs from sharing a home directory,
    // under which the default state directory is placed.
    home_ = std::filesystem::temp_directory_path() / ("ts-home-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    constant::Path().SetHomeDir(home_.string());
    // The IPv6 switch is process-wide, so its old value is kept for TearDown to restore.
    v6Off_ = resolver::DisableIPv6();
    resolver::SetDisableIPv6(false);  // the tailnet carries IPv6
  }
  void TearDown() override {
    resolver::SetDisableIPv6(v6Off_);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Takes the inside of a YAML flow mapping, such as "udp: true", and adds the name ts1. It
  // decodes through the proxy decoder, so option keys are tested too, and the factory keeps the
  // node settings for inspection.
  Result<std::shared_ptr<Tailscale>> build(const std::string& yaml, const FakePtr& fake) {
    auto v = structure::FromYAML("{name: ts1, type: tailscale, " + yaml + "}");
    if (!v) return Fail(Error::New("bad yaml"));
    TailscaleOption opt;
    if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &opt); !r) return Fail(r.error());
    return NewTailscaleWithNode(opt, [fake](ts::NodeSettings s) -> Result<ts::NodePtr> {
      fake->settings = std::move(s);
      return ts::NodePtr(std::make_shared<FakeNode>(fake));
    });
  }

  std::filesystem::path home_;
  bool v6Off_ = true;
};

// An "auto:" expression is settled at start: "auto:any" becomes AutoExitNode "any" together with
// the LAN access flag. A named peer such as exit1 must wait for the status, so its LAN flag is
// held back and only RouteAll remains. "auto:" with nothing after it and "Auto:any" with a capital
// count as peer names.
TEST_F(TailscaleOutbound, PrefsAtStart) {
  struct Case {
    std::string yaml;
    ts::MaskedPrefs want;
    bool needsStatus;
  } cases[] = {
      {"udp: true", {}, false},
      {"accept-routes: false", {.RouteAll = false}, false},
      {"exit-node: 'auto:any', exit-node-allow-lan-access: true",
       {.AutoExitNode = "any", .ExitNodeAllowLANAccess = true},
       false},
      {"exit-node: exit1, exit-node-allow-lan-access: true, accept-routes: true", {.RouteAll = true}, true},
      {"exit-node: 'auto:', exit-node-allow-lan-access: false", {}, true},
      {"exit-node: 'Auto:any'", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto v = structure::FromYAML("{name: ts1, " + c.yaml + "}");
    ASSERT_TRUE(v);
    TailscaleOption opt;
    ASSERT_TRUE(adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &opt));
    EXPECT_EQ(buildTailscaleMaskedPrefs(opt), c.want);
    EXPECT_EQ(tailscaleExitNodeNeedsStatus(opt), c.needsStatus);
  }
}

TEST_F(TailscaleOutbound, StateDirAndConstruction) {
  auto fake = std::make_shared<FakeState>();
  auto t = build("auth-key: tskey-secret, hostname: h1, ephemeral: true", fake);
  ASSERT_TRUE(t) << t.error().Message();
  // Without state-dir the node gets the "tailscale" directory under the home directory.
  EXPECT_EQ(fake->settings.Dir, (home_ / "tailscale").string());
  EXPECT_EQ(fake->settings.AuthKey, "tskey-secret");
  EXPECT_TRUE(fake->settings.Ephemeral);
  // No control-url is set here, so a fixed word stands in for the address; with one set, Addr()
  // returns the URL.
  EXPECT_EQ((*t)->Addr(), "tailscale");
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Tailscale);
  EXPECT_FALSE((*t)->SupportUDP());
  EXPECT_EQ((*t)->DNSTransport()->Address(), "tailscale://ts1");
  EXPECT_EQ(fake->starts.load(), 0);  // nothing starts at construction
  (void)(*t)->Close();

  // An absolute path outside the home directory is refused with the unsafe path error.
  auto outside = build("state-dir: /nonexistent-ts-state", fake);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(constant::ErrNotSafePathKind())) << outside.error().Message();

  // The node of this build: the adapter's own checks first, then the missing node.
  TailscaleOption opt;
  opt.Name = "ts2";
  opt.StateDir = "/nonexistent-ts-state";
  auto bad = NewTailscale(opt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(constant::ErrNotSafePathKind()));
  // An empty directory falls back to the default, which passes the path check, so the error now
  // comes from the node itself.
  opt.StateDir = "";
  auto none = NewTailscale(opt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tailscale node: not built yet");
}

// An empty ip leaves DstIP unset, which forces the outbound to resolve the host. A non-empty one
// must parse, since the result is dereferenced unchecked.
constant::Metadata meta(const std::string& host, const std::string& ip, uint16_t port) {
  constant::Metadata m;
  m.Host = host;
  if (!ip.empty()) m.DstIP = *IPAddr::Parse(ip);
  m.DstPort = port;
  return m;
}

TEST_F(TailscaleOutbound, DialsFromTheNodeAddressesAndResolvesInTheTailnet) {
  auto fake = std::make_shared<FakeState>();
  // NoState does not release callers waiting for the backend; the Running queued after it does.
  fake->push(BackendState::NoState);
  fake->push(BackendState::Running);
  auto t = build("control-url: 'https://ctl.example', udp: true", fake);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Addr(), "https://ctl.example");
  auto ctx = Context::Background();

  auto c1 = run((*t)->DialContext(ctx, meta("", "2001:db8::5", 443)));
  ASSERT_TRUE(c1) << c1.error().Message();
  auto c2 = run((*t)->DialContext(ctx, meta("peer.tailnet.test", "", 80)));
  ASSERT_TRUE(c2) << c2.error().Message();
  {
    std::lock_guard lk(fake->mu);
    ASSERT_EQ(fake->dials.size(), 2u);
    EXPECT_EQ(fake->dials[0].first.addr, kSelf6);
    EXPECT_EQ(fake->dials[0].second.String(), "[2001:db8::5]:443");
    EXPECT_EQ(fake->dials[1].first.addr, kSelf4);
    EXPECT_EQ(fake->dials[1].second.String(), "100.64.0.7:80");
    // Searches the list instead of comparing it whole, as other query types may be recorded too.
    // The name reaches the node fully qualified, with a trailing dot.
    EXPECT_NE(std::find(fake->queries.begin(), fake->queries.end(), "peer.tailnet.test. A"), fake->queries.end());
    EXPECT_TRUE(fake->edits.empty());  // no preference was configured
  }
  // Two dials share a single start.
  EXPECT_EQ(fake->starts.load(), 1);

  fake->nilConn = true;
  auto c3 = run((*t)->DialContext(ctx, meta("", "100.64.0.9", 22)));
  ASSERT_FALSE(c3);
  EXPECT_EQ(c3.error().Message(), "conn is nil");

  // UDP: the name is resolved again in the tailnet; the socket is bound on the node's address.
  auto p = run((*t)->ListenPacketContext(ctx, meta("peer.tailnet.test", "203.0.113.1", 53)));
  ASSERT_FALSE(p);
  {
    std::lock_guard lk(fake->mu);
    ASSERT_EQ(fake->listens.size(), 1u);
    // Port 0 leaves the choice of local port to the system.
    EXPECT_EQ(fake->listens[0], "udp 100.64.0.1:0");
  }
  EXPECT_TRUE((*t)->Close());
  EXPECT_EQ(fake->closes.load(), 1);
}

TEST_F(TailscaleOutbound, DNSTransport) {
  auto fake = std::make_shared<FakeState>();
  // NeedsLogin is enough here: waiting callers need the backend to leave its initial state, not to
  // be running.
  fake->push(BackendState::NeedsLogin);
  auto t = build("udp: true", fake);
  ASSERT_TRUE(t);
  auto tr = (*t)->DNSTransport();
  auto ctx = Context::Background();

  dns::Msg empty;
  auto e = run(tr->ExchangeContext(ctx, empty));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "should have one question at least");
  // A message without a question is refused before the node is started.
  EXPECT_EQ(fake->starts.load(), 0);

  dns::Msg odd;
  odd.SetQuestion("x.test", 65280);
  auto u = run(tr->ExchangeContext(ctx, odd));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "unsupported query type: 65280");

  dns::Msg q;
  q.SetQuestion("peer.tailnet.test", dns::TypeA);
  q.Hdr.Id = 0x1234;
  auto a = run(tr->ExchangeContext(ctx, q));
  ASSERT_TRUE(a) << a.error().Message();
  // The reply carries the ID of the question, not the 0x4242 the fake node answered with.
  EXPECT_EQ(a->Hdr.Id, 0x1234);
  ASSERT_EQ(a->Answer.size(), 1u);
  (void)(*t)->Close();
}

TEST_F(TailscaleOutbound, ExitNodeOnceRunning) {
  struct Case {
    std::string yaml;
    std::optional<ts::MaskedPrefs> want;  // the edit made once running; none: a warning instead
  } cases[] = {
      {"exit-node: exit1, exit-node-allow-lan-access: true",
       ts::MaskedPrefs{.ExitNodeAllowLANAccess = true, .ExitNodeID = "n1"}},
      {"exit-node: 100.64.0.7", ts::MaskedPrefs{.ExitNodeID = "n1"}},
      {"exit-node: nobody", std::nullopt},
  };
  std::mutex linesMu;
  std::vector<std::string> lines;
  // The callback refers to the local lines and mutex, so the output is set back to stdout at the
  // end of the test.
  log::SetOutput(
      [&](std::string_view l) {
        std::lock_guard lk(linesMu);
        lines.emplace_back(l);
      },
      false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto fake = std::make_shared<FakeState>();
    // Starting lets ensureStarted return but is not yet Running, which separates the two moments
    // the test checks.
    fake->push(BackendState::Starting);
    auto t = build(c.yaml, fake);
    ASSERT_TRUE(t);
    auto ctx = Context::Background();
    ASSERT_TRUE(run((*t)->ensureStarted(ctx)));
    EXPECT_TRUE(fake->editsNow().empty());  // nothing about exit nodes before the node runs
    fake->push(BackendState::Running);
    // The edit or the warning comes from a background task after Running is read, so the test
    // polls for it up to a generous limit.
    auto deadline = Clock::now() + 30s;
    auto done = [&] {
      if (c.want) return !fake->editsNow().empty();
      std::lock_guard lk(linesMu);
      for (auto& l : lines)
        if (l.find("[Tailscale](ts1) set exit node failed: ") != std::string::npos) return true;
      return false;
    };
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
    if (c.want) {
      auto edits = fake->editsNow();
      ASSERT_EQ(edits.size(), 1u);
      // The LAN access flag travels in the same edit as the exit node ID; when it is not
      // configured it stays unset.
      EXPECT_EQ(edits[0], *c.want);
    } else {
      EXPECT_TRUE(fake->editsNow().empty());
    }
    (void)(*t)->Close();
  }
  log::SetOutput(stdout);
}

TEST_F(TailscaleOutbound, StartFailuresAndWaits) {
  // A start error is kept for every later call, and the node is started once.
  auto failing = std::make_shared<FakeState>();
  failing->startErr = Error::New("no state dir");
  auto f = build("udp: true", failing);
  ASSERT_TRUE(f);
  auto ctx = Context::Background();
  // The second round shows that the stored error is returned without another start attempt. No
  // backend state is queued, as the failure comes before any wait.
  for (int i = 0; i < 2; i++) {
    auto r = run((*f)->DialContext(ctx, meta("", "100.64.0.9", 22)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no state dir");
  }
  EXPECT_EQ(failing->starts.load(), 1);
  EXPECT_TRUE((*f)->Close());
  EXPECT_EQ(failing->closes.load(), 0);  // never started

  // Closed before use: the node never starts.
  auto closedFake = std::make_shared<FakeState>();
  auto closed = build("udp: true", closedFake);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)->Close());
  auto r = run((*closed)->DialContext(ctx, meta("", "100.64.0.9", 22)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tailscale outbound closed");
  EXPECT_EQ(closedFake->starts.load(), 0);

  // A caller whose context ends while the backend is still in its initial state gets its
  // context's error; a later caller goes on once the backend reports.
  auto slowFake = std::make_shared<FakeState>();
  slowFake->push(BackendState::NoState);
  auto slow = build("udp: true", slowFake);
  ASSERT_TRUE(slow);
  // The deadline must run out while NoState is the sole report, so the wait ends by the context.
  auto [short_, cancel] = WithTimeout(ctx, 200ms);
  auto w = run((*slow)->ensureStarted(short_));
  cancel();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded())) << w.error().Message();
  // The first caller's timeout ended its own wait only: the same start goes on, and the new state
  // releases the next caller with the start count still 1.
  slowFake->push(BackendState::NeedsLogin);
  EXPECT_TRUE(run((*slow)->ensureStarted(ctx)));
  EXPECT_EQ(slowFake->starts.load(), 1);
  EXPECT_TRUE((*slow)->Close());
  EXPECT_EQ(slowFake->closes.load(), 1);
}

TEST(TailscaleProcess, InitSetsTheEnvironmentAndHostinfo) {
  ts::InitProcess();
  ts::InitProcess();  // once only
  const char* v = std::getenv("TS_NO_LOGS_NO_SUPPORT");
  // Stops the test on null, since the comparison below needs a real string.
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "true");
  ts::Hostinfo h;
  ts::ApplyHostinfoHooks(h);
  EXPECT_EQ(h.IPNVersion, "kestrovan 1.10.0");
}

}  // namespace
}  // namespace vantorel::outbound
