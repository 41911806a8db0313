/*
 * Runs a proxy's URL test against HTTP servers on loopback and checks what it leaves behind: the
 * returned delay, the alive state and history kept overall and per URL, the JSON form, the delay
 * hook and the log. A Fixture wraps a TestAdapter, which dials the destination itself and counts
 * its dials, and test() drives the URLTest coroutine to its end on the calling thread. The delay
 * hook and the unified-delay switch are set through free functions, not on a fixture, so they are
 * reset once the measurements that need them are done.
 */
#include "adapter/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/utils/ranges.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"

namespace vantorel::adapter {
namespace {

using namespace std::chrono_literals;
using http::testing::TestRequest;
using http::testing::TestResponse;
using http::testing::TestServer;

// Runs a coroutine to its end and returns its value, or rethrows its exception from get(). run()
// returns only when the context has no work left, so the future is ready by then and get() doesn't
// block. The context is local to one call, so no pending handler carries over into the next.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

// A stream through the test outbound: the TCP connection itself.
class TestConn final : public constant::Conn {
 public:
  explicit TestConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // A borrowed pointer, valid only while this object holds inner_.
  net::Conn* Upstream() const override { return inner_.get(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  net::ConnPtr inner_;
};

// An outbound that dials the destination directly.
class TestAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    // Counted before the dial, so a refused connection counts too, while a URL rejected earlier
    // leaves the number alone.
    dials++;
    auto c = co_await http::DialDirect(ctx, m.RemoteAddress());
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<TestConn>(*c);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&, const constant::Metadata&) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<boost::json::object> MarshalJSON() const override {
    // The name differs from Name() so that the JSON checks can tell whose value wins; id has no
    // rival and comes through as "0000".
    return boost::json::object{{"type", "Direct"}, {"id", "0000"}, {"name", "adapter's own"}};
  }
  std::string Name() const override { return "test-direct"; }
  constant::ProxyInfo ProxyInfo() const override {
    constant::ProxyInfo i;
    i.Interface = "eth9";
    i.RoutingMark = 7;
    return i;
  }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::atomic<int> dials{0};
};

// A proxy with no history yet. The adapter is declared first because the proxy's initializer uses
// it.
struct Fixture {
  std::shared_ptr<TestAdapter> adapter = std::make_shared<TestAdapter>();
  std::shared_ptr<Proxy> proxy = NewProxy(adapter);

  Result<uint16_t> test(const std::string& url, const std::string& expected = "") {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(expected);
    EXPECT_TRUE(ranges);
    // The deadline turns a hung test into an error after 20 seconds. cancel() has to follow the
    // run, since a cancelled context ends the test with its own error.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto r = run(proxy->URLTest(ctx, url, *ranges));
    cancel();
    return r;
  }
};

// An untested URL counts as alive but has no usable delay, which reads as 65535, the largest
// uint16_t.
TEST(ProxyTest, NeverTested) {
  Fixture f;
  EXPECT_TRUE(f.proxy->AliveForTestUrl("http://x/"));
  EXPECT_EQ(f.proxy->LastDelayForTestUrl("http://x/"), 65535);
  EXPECT_TRUE(f.proxy->DelayHistory().empty());
  auto j = f.proxy->MarshalJSON();
  ASSERT_TRUE(j);
  // The comparison is on serialized text, so key order counts too: the keys are expected sorted by
  // name.
  EXPECT_EQ(boost::json::serialize(*j),
            R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"0000","interface":"eth9",)"
            R"("mptcp":false,"name":"test-direct","provider-name":"","routing-mark":7,"smux":false,"tfo":false,)"
            R"("type":"Direct","udp":true,"uot":false,"xudp":false})");
}

// A status outside the expected range fails only the URL's entry. For "/200" with "204" the test
// still returns its delay and the proxy is alive, but the URL's history holds 0 and its last delay
// reads 65535.
TEST(ProxyTest, StatusRangesDecideTheUrlStateOnly) {
  TestServer server([](const TestRequest& req, TestResponse& res) {
    if (req.target() == "/204") {
      res.result(204);
    } else if (req.target() == "/302") {
      res.result(302);
      // Following this would show up as a second request, for "/elsewhere".
      res.set("Location", "/elsewhere");
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string path;
    std::string expected;
    bool urlAlive;
  } cases[] = {
      {"/204", "204", true},     {"/200", "204", false},     {"/200", "", true},
      {"/200", "200-299", true}, {"/302", "200-299", false}, {"/302", "301-302", true},
  };
  for (const auto& c : cases) {
    // A new proxy for each case, because "/200" comes up three times and its history must hold
    // exactly one entry.
    Fixture f;
    std::string url = base + c.path;
    auto d = f.test(url, c.expected);
    ASSERT_TRUE(d) << c.path << ": " << d.error().Message();
    // A delay of 0 marks a failure in the history, so even a very fast success has to read at
    // least 1.
    EXPECT_GE(*d, 1);
    EXPECT_TRUE(f.proxy->Alive());
    EXPECT_EQ(f.proxy->DelayHistory().back().Delay, *d);
    EXPECT_EQ(f.proxy->AliveForTestUrl(url), c.urlAlive) << c.path << " " << c.expected;
    auto extra = f.proxy->ExtraDelayHistories();
    ASSERT_EQ(extra[url].History.size(), 1u);
    EXPECT_EQ(extra[url].History[0].Delay, c.urlAlive ? *d : 0);
    EXPECT_EQ(f.proxy->LastDelayForTestUrl(url), c.urlAlive ? *d : 65535);
  }
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.method_string(), "HEAD");
    EXPECT_NE(r.target(), "/elsewhere");  // redirects are not followed
  }
}

TEST(ProxyTest, FailuresRecordDeadEntriesAndHistoryKeepsTen) {
  TestServer server([](const TestRequest&, TestResponse& res) { res.result(204); });
  std::string good = "http://127.0.0.1:" + std::to_string(server.Port()) + "/gen";
  Fixture f;
  std::vector<std::tuple<std::string, std::string, uint16_t>> hooked;
  SetDelayHook([&](const std::string& url, const std::string& name, uint16_t d) { hooked.emplace_back(url, name, d); });

  // The URL has no port and its scheme supplies none, so it is refused before the adapter is asked
  // to dial. The failure is recorded all the same, as a delay of 0.
  auto ftp = f.test("ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "ftp://127.0.0.1/x scheme not Support");
  EXPECT_EQ(f.adapter->dials.load(), 0);
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_FALSE(f.proxy->AliveForTestUrl("ftp://127.0.0.1/x"));
  EXPECT_EQ(f.proxy->DelayHistory().back().Delay, 0);

  // With a port it is dialled, then the HTTP request fails.
  auto ftpPort = f.test("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x");
  ASSERT_FALSE(ftpPort);
  EXPECT_EQ(f.adapter->dials.load(), 1);

  ASSERT_TRUE(f.test(good));
  EXPECT_TRUE(f.proxy->Alive());
  EXPECT_GT(f.proxy->LastDelayForTestUrl(good), 0);
  // With the good test above this makes ten successes, just enough to push both failures out of
  // the history.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(f.test(good));
  // Twelve tests: the two failures were dropped.
  auto h = f.proxy->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  for (const auto& e : h) EXPECT_GT(e.Delay, 0);
  // The hook holds `hooked` by reference, and the tests further down must not add to the twelve
  // calls counted next.
  SetDelayHook(nullptr);

  ASSERT_EQ(hooked.size(), 12u);
  EXPECT_EQ(hooked[0], std::make_tuple(std::string("ftp://127.0.0.1/x"), std::string("test-direct"), uint16_t(0)));
  // Index 11 is the twelfth call, so the hook got the same delay as the newest history entry.
  EXPECT_EQ(std::get<2>(hooked[11]), h.back().Delay);

  // A refused dial: dead again, and the URL's last delay is unusable.
  asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves nobody listening there,
  // so the dial is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  a.close();
  EXPECT_FALSE(f.test(closed));
  EXPECT_FALSE(f.proxy->Alive());
  EXPECT_EQ(f.proxy->LastDelayForTestUrl(closed), 65535);
  // State is kept per URL: the refused one makes the proxy dead as a whole, but this one keeps its
  // last good result.
  EXPECT_TRUE(f.proxy->AliveForTestUrl(good));

  // A cancelled test ends at once with the context's error.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto r = run(f.proxy->URLTest(ctx, good, {}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
  }

  auto j = f.proxy->MarshalJSON();
  ASSERT_TRUE(j);
  auto& extra = j->at("extra").as_object();
  ASSERT_TRUE(extra.contains(good));
  // The ten successes went to this URL, while the closed one was tried once and has a single
  // entry.
  EXPECT_EQ(extra.at(good).at("history").as_array().size(), 10u);
  EXPECT_EQ(extra.at(closed).at("alive"), false);
  EXPECT_EQ(extra.at(closed).at("history").as_array().size(), 1u);
  EXPECT_EQ(j->at("name"), "test-direct");  // the wrapper's keys win
}

// Polls for up to about 5 seconds (500 rounds of 10 ms) for an event containing the text. Events
// read on the way are used up, matching or not, so successive calls must ask for messages in the
// order they were logged.
bool logged(log::Subscription& sub, const std::string& part) {
  for (int i = 0; i < 500; ++i) {
    while (auto ev = sub->TryReceive()) {
      if (ev->Payload.find(part) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProxyTest, UnifiedDelayUsesTheKeptAliveConnection) {
  TestServer keep([](const TestRequest&, TestResponse& res) { res.result(204); });
  TestServer closing([](const TestRequest&, TestResponse& res) {
    res.result(204);
    // Ends the connection after the first answer, so the second request has nothing to reuse.
    res.keep_alive(false);
  });
  SetUnifiedDelay(true);
  Fixture f;
  std::string url = "http://127.0.0.1:" + std::to_string(keep.Port()) + "/";
  ASSERT_TRUE(f.test(url, "204"));
  // One test in this mode sends two requests over one connection: two requests seen, one accept.
  EXPECT_EQ(keep.Requests().size(), 2u);
  EXPECT_EQ(keep.Accepted(), 1);

  // The second request fails on a closed connection: the first measurement stands.
  auto sub = log::Subscribe();
  std::string closingURL = "http://127.0.0.1:" + std::to_string(closing.Port()) + "/";
  auto d = f.test(closingURL, "204");
  // Reset ahead of the ASSERT, which leaves the function on failure and would keep the mode on for
  // later tests.
  SetUnifiedDelay(false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(f.proxy->AliveForTestUrl(closingURL));
  EXPECT_TRUE(logged(sub, "test-direct failed to get the second response from " + closingURL));
  EXPECT_TRUE(logged(sub, "It is recommended to use HTTPS for provider.health-check.url"));
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace vantorel::adapter
