// Groups and providers against real peers on loopback: a subscription served over HTTP whose
// members are dante, tinyproxy and ss-server (two of them behind relays that delay each new
// connection), applied as a whole configuration. The URL-test group takes the fastest member and
// moves when it stops, the fallback group moves on when its member dies, consistent hashing keeps
// a site on one member, a stored selection survives a new configuration, the subscription's usage
// header reaches the bridge's provider list, and a base64 body of share links is converted and
// used.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/proxyset.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "component/http/test_server.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "config/config.h"
#include "constant/path.h"
#include "hub/bridge/external.h"
#include "hub/executor/executor.h"
#include "tests/support/peers.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

// Forwards each connection to 127.0.0.1:target after a fixed delay (a slow path to a member).
class DelayRelay {
 public:
  DelayRelay(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 64);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c, target = target_, delay = delay_] {
        std::this_thread::sleep_for(delay);
        int u = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target);
        if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          ::close(u);
          ::close(c);
          return;
        }
        auto pump = [](int from, int to) {
          char buf[16384];
          for (;;) {
            ssize_t n = ::read(from, buf, sizeof(buf));
            if (n <= 0 || ::write(to, buf, size_t(n)) != n) break;
          }
          ::shutdown(to, SHUT_WR);
        };
        std::thread back(pump, u, c);
        pump(c, u);
        back.join();
        ::close(u);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t target_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <class T>
T run(Task<T> t) {
  return asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future).get();
}

std::string base64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(a[(acc >> (bits -= 6)) & 63]);
  }
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

template <class G>
std::shared_ptr<G> group(const config::Config& cfg, const std::string& name) {
  auto it = cfg.Proxies.find(name);
  return it == cfg.Proxies.end() ? nullptr : std::dynamic_pointer_cast<G>(it->second->Adapter());
}

// Polls until pred holds (a health check runs in the background).
bool eventually(const std::function<bool()>& pred, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(GroupsE2E, SubscriptionMembersAreChosenByDelayOrderAndHash) {
  testing::HttpServer target;
  auto dante = testing::StartDante();
  if (!dante) GTEST_SKIP() << dante.skipReason;
  auto tiny = testing::StartTinyproxy(target.Port());
  if (!tiny) GTEST_SKIP() << tiny.skipReason;
  auto ss = testing::StartSsServer("aes-128-gcm", "group test password");
  if (!ss) GTEST_SKIP() << ss.skipReason;
  DelayRelay slowDante(dante.port, std::chrono::milliseconds(150));
  DelayRelay slowerTiny(tiny.port, std::chrono::milliseconds(300));

  const std::string subscription =
      "proxies:\n"
      "  - {name: dante, type: socks5, server: 127.0.0.1, port: " +
      std::to_string(slowDante.Port()) +
      "}\n"
      "  - {name: tiny, type: http, server: 127.0.0.1, port: " +
      std::to_string(slowerTiny.Port()) +
      "}\n"
      "  - {name: ss, type: ss, server: 127.0.0.1, port: " +
      std::to_string(ss.port) + ", cipher: aes-128-gcm, password: group test password}\n";
  const std::string links = base64("socks5://127.0.0.1:" + std::to_string(dante.port) + "#link-dante\n" +
                                   "http://127.0.0.1:" + std::to_string(tiny.port) + "#link-tiny\n");
  http::testing::TestServer sub([&](const http::testing::TestRequest& req, http::testing::TestResponse& res) {
    res.result(200);
    if (req.target() == "/links") {
      res.body() = links;
    } else {
      res.set("subscription-userinfo", "upload=10; download=20; total=1000; expire=1700000000");
      res.body() = subscription;
    }
    res.prepare_payload();
  });

  testing::TempDir home;
  constant::Path().SetHomeDir(home.Path());
  profile::SetStoreSelected(true);
  const std::string testURL = "http://127.0.0.1:" + std::to_string(target.Port()) + "/";
  const std::string subURL = "http://127.0.0.1:" + std::to_string(sub.Port());
  const std::string yaml =
      "proxy-providers:\n"
      "  sub: {type: http, url: '" +
      subURL +
      "/sub', interval: 3600,\n"
      "        health-check: {enable: true, url: '" +
      testURL +
      "', interval: 600, timeout: 2000}}\n"
      "  links: {type: http, url: '" +
      subURL + "/links', health-check: {enable: true, url: '" + testURL +
      "'}}\n"
      "proxy-groups:\n"
      "  - {name: auto, type: url-test, use: [sub], url: '" +
      testURL +
      "', tolerance: 20}\n"
      "  - {name: fb, type: fallback, use: [sub], url: '" +
      testURL +
      "'}\n"
      "  - {name: lb, type: load-balance, use: [sub], url: '" +
      testURL +
      "', strategy: consistent-hashing}\n"
      "  - {name: sel, type: select, use: [sub]}\n"
      "  - {name: viaLinks, type: select, use: [links]}\n"
      "mode: rule\nrules: ['MATCH,DIRECT']\n";
  auto cfg = config::Parse(yaml);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  listener::Manager listeners;
  hub::executor::ApplyConfig(listeners, **cfg, false);

  auto subProvider = std::dynamic_pointer_cast<provider::ProxySetProvider>((*cfg)->Providers["sub"]);
  ASSERT_TRUE(subProvider);
  ASSERT_EQ(subProvider->Count(), 3);
  run(subProvider->HealthCheck());
  for (const auto& p : subProvider->Proxies()) EXPECT_TRUE(p->AliveForTestUrl(testURL)) << p->Name();

  auto autoGroup = group<outboundgroup::URLTestGroup>(**cfg, "auto");
  auto fb = group<outboundgroup::Fallback>(**cfg, "fb");
  auto lb = group<outboundgroup::LoadBalance>(**cfg, "lb");
  ASSERT_TRUE(autoGroup && fb && lb);
  autoGroup->ResetFast();
  EXPECT_EQ(autoGroup->Now(), "ss");
  EXPECT_EQ(fb->Now(), "dante");

  // Consistent hashing: every site of one registrable domain on one member; sites spread.
  std::set<std::string> used;
  for (int site = 0; site < 40; site++) {
    constant::Metadata a, b;
    a.Host = "www.site" + std::to_string(site) + ".example";
    b.Host = "cdn.site" + std::to_string(site) + ".example";
    EXPECT_EQ(lb->Unwrap(a, true)->Name(), lb->Unwrap(b, true)->Name());
    used.insert(lb->Unwrap(a, true)->Name());
  }
  EXPECT_GE(used.size(), 2u);

  // The subscription's usage reaches the bridge's provider list.
  auto list = boost::json::parse(hub::bridge::GetExternalProviders()).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "links");
  EXPECT_EQ(list[1].at("name"), "sub");
  EXPECT_EQ(list[1].at("subscription-info").at("Total"), 1000);
  EXPECT_EQ(list[1].at("vehicle-type"), "HTTP");

  // The base64 body of share links became two usable proxies.
  auto linksProvider = (*cfg)->Providers["links"];
  ASSERT_EQ(linksProvider->Count(), 2);
  run(linksProvider->HealthCheck());
  for (const auto& p : linksProvider->Proxies()) EXPECT_TRUE(p->AliveForTestUrl(testURL)) << p->Name();

  // ss stops: a dial through the group is refused, which starts a health check at once; the
  // group moves to the next fastest.
  ss.proc.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the last check's one-second reuse
  constant::Metadata md;
  ASSERT_TRUE(md.SetRemoteAddress("127.0.0.1:" + std::to_string(target.Port())));
  auto refused = run(autoGroup->DialContext(Context::Background(), md));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(eventually([&] { return autoGroup->Now() == "dante"; })) << autoGroup->Now();

  // dante dies: fallback moves on to tiny. The check that the refused dial started may still be
  // running, or have ended less than a second ago (a check then is not repeated), and may have
  // tested dante before it died: check again until a run that started after its death counts.
  dante.proc.reset();
  EXPECT_TRUE(eventually([&] {
    run(subProvider->HealthCheck());
    return fb->Now() == "tiny";
  })) << fb->Now();

  // A selection stored in the cache file is restored into the next configuration.
  cachefile::Cache().SetSelected("sel", "tiny");
  auto next = config::Parse(yaml);
  ASSERT_TRUE(next);
  hub::executor::ApplyConfig(listeners, **next, false);
  EXPECT_EQ(group<outboundgroup::Selector>(**next, "sel")->Now(), "tiny");
}

}  // namespace
}  // namespace vantorel
