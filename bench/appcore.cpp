// The app library's own costs against their floors, each measured in one run:
//   appcore.settings_json_ratio   writing and reading back the engine and app settings (ZelvoConfig,
//                                 Config with 20 profiles) / a bare Boost.JSON parse of the same text
//   appcore.proxies_decode_ratio  a 5,000-proxy getProxies reply into Group records / its bare parse
//   appcore.invoke_rtt_ratio      getTraffic through CoreClient::invoke on the Qt loop / a bare
//                                 blocking request-and-read loop on the same core socket
// Usage: bench_appcore --core path/to/VantorelCore

#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/core_client.h"
#include "core/core_facade.h"
#include "core/proxies_decode.h"
#include "model/config.h"
#include "model/values.h"
#include "model/zelvo_config.h"
#include "runtime/async.h"

namespace app = vantorel::app;
using Clock = std::chrono::steady_clock;

namespace {

// The best of a few runs of f, in seconds.
template <class F>
double best(int runs, F&& f) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    // Keeps the minimum, not the mean: other load on the machine can only lengthen a run, so the
    // shortest is closest to the true cost.
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

// Builds both settings objects once, outside the timings, then times one loop through the models
// and one through the parser alone. If their 200 passes took 60 ms and 20 ms, the result would be
// 3.00.
double settingsRatio() {
  app::ZelvoConfig engine;
  auto rules = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 200; ++i) rules->push_back(fmt::format("DOMAIN-SUFFIX,site{}.example.com,DIRECT", i));
  engine.setRules(rules);
  app::Config config;
  for (int i = 0; i < 20; ++i) {
    app::Profile p = app::newProfile(fmt::format("https://sub.example.com/p/{}?token=t{}", i, i));
    p.id = std::to_string(1700000000000LL + i);
    p.label = fmt::format("Profile {}", i);
    for (int g = 0; g < 10; ++g) p.selectedMap.set(fmt::format("group {}", g), fmt::format("node {}", g));
    config.saveProfile(p);
  }
  const std::string engineText = app::toJsonText(engine.toJson());
  const std::string configText = app::toJsonText(config.toJson());
  // Both loops make the same number of passes, so n cancels out of the ratio; changing it in one
  // alone would skew the figure.
  const int n = 200;
  const double full = best(5, [&] {
    for (int i = 0; i < n; ++i) {
      auto e = app::ZelvoConfig::fromJson(app::parseJsonText(app::toJsonText(engine.toJson())));
      auto c = app::Config::fromJson(app::parseJsonText(app::toJsonText(config.toJson())));
      // A read that fails could return early and look fast, so it ends the program instead of
      // yielding a figure.
      if (!e || !c) std::abort();
    }
  });
  const double bare = best(5, [&] {
    for (int i = 0; i < n; ++i) {
      auto a = boost::json::parse(engineText);
      auto b = boost::json::parse(configText);
      if (!a.is_object() || !b.is_object()) std::abort();
    }
  });
  return full / bare;
}

std::string proxiesReply() {
  boost::json::object all;
  boost::json::array globalAll;
  const int groups = 50, proxies = 5000;
  for (int i = 0; i < proxies; ++i) {
    std::string name = fmt::format("节点 {:04}", i);
    all[name] = {{"name", name}, {"type", "Shadowsocks"}, {"udp", true}, {"history", boost::json::array()}};
  }
  for (int g = 0; g < groups; ++g) {
    std::string name = fmt::format("group {}", g);
    boost::json::array members;
    // Shares the proxies out with no overlap, 100 to a group: group 3 gets numbers 300 to 399.
    // This covers them all only while the proxy count is a multiple of the group count.
    for (int m = 0; m < proxies / groups; ++m)
      members.emplace_back(fmt::format("节点 {:04}", g * (proxies / groups) + m));
    all[name] = {{"name", name},    {"type", "Selector"}, {"now", members[0]}, {"all", members},
                 {"hidden", false}, {"icon", ""},         {"testUrl", ""}};
    globalAll.emplace_back(name);
  }
  for (int i = 0; i < proxies; ++i) globalAll.emplace_back(fmt::format("节点 {:04}", i));
  all["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"}, {"now", "group 0"}, {"all", globalAll},
                   {"hidden", false},  {"icon", ""},         {"testUrl", ""}};
  return boost::json::serialize(all);
}

double proxiesRatio() {
  const std::string text = proxiesReply();
  const double decode = best(5, [&] {
    auto groups = app::core::decodeProxies(text);
    // The 50 groups plus GLOBAL; plain proxies do not count as groups. A new group count in
    // proxiesReply must be matched here.
    if (groups.size() != 51) std::abort();
  });
  const double bare = best(5, [&] {
    auto v = boost::json::parse(text);
    if (!v.is_object()) std::abort();
  });
  return decode / bare;
}

// Sends the next request only after the previous reply, so one is in flight at a time, as in
// bareLoop. The client is held by reference and has to outlive the task.
app::Task<> invokeLoop(app::core::CoreClient& client, int n) {
  for (int i = 0; i < n; ++i) {
    std::string r = co_await client.invoke<std::string>(app::ActionMethod::getTraffic);
    if (r.empty()) std::abort();
  }
}

// Requests written and replies read with blocking calls on the same connection, nothing else.
void bareLoop(int fd, int n) {
  // Kept across requests: bytes read past one reply's newline stay here for the next pass.
  std::string buf;
  char chunk[4096];
  for (int i = 0; i < n; ++i) {
    const std::string line =
        fmt::format("{{\"method\":\"getTraffic\",\"data\":null,\"default-value\":\"\",\"id\":\"getTraffic#{}\"}}\n", i);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        buf.erase(0, nl + 1);
        break;
      }
      // Waits up to five seconds for data. On a non-blocking descriptor, a read without this wait
      // would return -1 and abort the run.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000);
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) std::abort();
      buf.append(chunk, static_cast<size_t>(got));
    }
  }
}

// Runs both loops against one core over one connection, so the ratio does not pick up differences
// between processes or sockets. stopCore comes last because both loops need the core running.
double invokeRatio(const QString& core) {
  // Declared before the client, so it is destroyed after it and the directory outlives the client.
  QTemporaryDir home;
  app::core::CoreClient client(core);
  app::core::CoreFacade facade(client);
  if (!QCoro::waitFor(facade.initZelvo(home.path().toStdString()))) std::abort();
  const int n = 3000;
  QCoro::waitFor(invokeLoop(client, 200));  // warm
  const double invoke = best(3, [&] { QCoro::waitFor(invokeLoop(client, n)); });
  // Borrowed from the client, so it is not closed here. bareLoop does not return to the Qt loop,
  // so no handler of that loop can take its replies meanwhile.
  const int fd = static_cast<int>(client.connectionDescriptor());
  if (fd < 0) std::abort();
  const double bare = best(3, [&] { bareLoop(fd, n); });
  QCoro::waitFor(client.stopCore());
  return invoke / bare;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  QString core;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--core") core = argv[i + 1];
  std::printf("appcore.settings_json_ratio %.2f\n", settingsRatio());
  std::printf("appcore.proxies_decode_ratio %.2f\n", proxiesRatio());
  // Without a core path the first two figures are still printed and the exit status is 0.
  if (!core.isEmpty()) std::printf("appcore.invoke_rtt_ratio %.2f\n", invokeRatio(core));
  std::fflush(stdout);
  return 0;
}
