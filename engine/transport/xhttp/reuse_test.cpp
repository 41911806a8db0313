#include "transport/xhttp/reuse.h"

#include <gtest/gtest.h>

namespace vantorel::xhttp {
namespace reusetest {

using namespace std::chrono_literals;

// A transport that only records that it was closed.
struct CountedTransport final : HTTPTransport {
  int id;
  std::shared_ptr<std::vector<int>> closed;
  CountedTransport(int i, std::shared_ptr<std::vector<int>> c) : id(i), closed(std::move(c)) {}
  Task<Result<ClientResponsePtr>> RoundTrip(const Context&, ClientRequest) override {
    co_return Fail(Error::New("unused"));
  }
  void Close() override { closed->push_back(id); }
};

struct Fixture {
  std::shared_ptr<std::vector<int>> closed = std::make_shared<std::vector<int>>();
  std::vector<std::weak_ptr<HTTPTransport>> made;
  Clock::time_point now = Clock::now();
  ReuseManagerPtr mgr;

  explicit Fixture(std::optional<ReuseConfig> cfg) {
    auto m = ReuseManager::New(
        cfg ? &*cfg : nullptr,
        [this] {
          auto t = std::make_shared<CountedTransport>(int(made.size()), closed);
          made.push_back(t);
          return t;
        },
        [this] { return now; });
    EXPECT_TRUE(m) << m.error().Message();
    mgr = *m;
  }
  size_t transports() const { return made.size(); }
};

TEST(XhttpReuse, AbsentSettingsMakeNoManager) {
  Fixture f(std::nullopt);
  EXPECT_EQ(f.mgr, nullptr);
}

TEST(XhttpReuse, Limits) {
  // All 0: every handle shares the first transport.
  {
    Fixture f(ReuseConfig{});
    auto a = f.mgr->GetTransport(), b = f.mgr->GetTransport(), c = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 1u);
  }
  // max-connections 3: three transports first, then the one with the fewest handles in use (the
  // earliest on a tie).
  {
    Fixture f(ReuseConfig{.MaxConnections = "3"});
    std::vector<HTTPTransportPtr> h;
    for (int i = 0; i < 3; ++i) h.push_back(f.mgr->GetTransport());
    EXPECT_EQ(f.transports(), 3u);
    h[0]->Close();
    auto fourth = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 3u);
    auto fifth = f.mgr->GetTransport();  // 0 and 1 and 2 hold one each: the earliest
    EXPECT_EQ(f.transports(), 3u);
    EXPECT_EQ(f.mgr->NumEntries(), 3u);
  }
  // max-concurrency 2: the third simultaneous handle makes a second transport.
  {
    Fixture f(ReuseConfig{.MaxConcurrency = "2"});
    auto a = f.mgr->GetTransport(), b = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 1u);
    auto c = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 2u);
    a->Close();
    auto d = f.mgr->GetTransport();  // room again on the first
    EXPECT_EQ(f.transports(), 2u);
  }
  // h-max-request-times 1: one handle per transport, closed when it is released.
  {
    Fixture f(ReuseConfig{.HMaxRequestTimes = "1"});
    auto a = f.mgr->GetTransport();
    a->Close();
    EXPECT_EQ(*f.closed, std::vector<int>{0});
    auto b = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 2u);
    EXPECT_EQ(f.mgr->NumEntries(), 1u);  // the closed one left at this clean-up
  }
  // c-max-reuse-times 1: handed out again once after its first use, then retired when idle.
  {
    Fixture f(ReuseConfig{.CMaxReuseTimes = "1"});
    auto a = f.mgr->GetTransport(), b = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 1u);
    auto c = f.mgr->GetTransport();
    EXPECT_EQ(f.transports(), 2u);
    a->Close();
    EXPECT_TRUE(f.closed->empty());  // still in use by b
    b->Close();
    EXPECT_EQ(*f.closed, std::vector<int>{0});
  }
}

TEST(XhttpReuse, ReusableSecondsExpireIdleTransports) {
  Fixture f(ReuseConfig{.HMaxReusableSecs = "10"});
  auto a = f.mgr->GetTransport();
  f.now += 11s;
  // Still in use: selectable until idle.
  auto b = f.mgr->GetTransport();
  EXPECT_EQ(f.transports(), 1u);
  a->Close();
  EXPECT_TRUE(f.closed->empty());
  b->Close();  // the last release of an expired transport closes it
  EXPECT_EQ(*f.closed, std::vector<int>{0});
  auto c = f.mgr->GetTransport();
  EXPECT_EQ(f.transports(), 2u);

  // An idle transport that expired is closed by the clean-up of the next selection.
  Fixture g(ReuseConfig{.HMaxReusableSecs = "10"});
  g.mgr->GetTransport()->Close();
  EXPECT_TRUE(g.closed->empty());
  g.now += 11s;
  auto d = g.mgr->GetTransport();
  EXPECT_EQ(*g.closed, std::vector<int>{0});
  EXPECT_EQ(g.transports(), 2u);
}

TEST(XhttpReuse, DoubleCloseReleasesOnceAndManagerCloseClosesAll) {
  Fixture f(ReuseConfig{.MaxConcurrency = "2"});
  auto a = f.mgr->GetTransport(), b = f.mgr->GetTransport();
  a->Close();
  a->Close();  // once only: b keeps its place, so a new handle fits beside it
  auto c = f.mgr->GetTransport();
  EXPECT_EQ(f.transports(), 1u);
  auto d = f.mgr->GetTransport();
  EXPECT_EQ(f.transports(), 2u);
  ASSERT_TRUE(f.mgr->Close());
  EXPECT_EQ(f.closed->size(), 2u);
  EXPECT_EQ(f.mgr->NumEntries(), 0u);
}

TEST(XhttpReuse, BadSettingsNameTheirKey) {
  struct Case {
    ReuseConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.MaxConcurrency = "x"}, "invalid max-concurrency: "},
      {{.MaxConnections = "5-1"}, "invalid max-connections: invalid range: 5-1"},
      {{.CMaxReuseTimes = "1-2-3"}, "invalid c-max-reuse-times: invalid range: 1-2-3"},
      {{.HMaxRequestTimes = "-1"}, "invalid h-max-request-times: "},
      {{.HMaxReusableSecs = "a-b"}, "invalid h-max-reusable-secs: "},
  };
  for (const auto& c : cases) {
    auto m = ReuseManager::New(&c.cfg, [] { return HTTPTransportPtr(); });
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << m.error().Message();
  }
}

}  // namespace reusetest
}  // namespace vantorel::xhttp
