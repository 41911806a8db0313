// Routing by geo data and rule sets in a running tunnel: curl through the mixed port is refused
// by GEOSITE, GEOIP and IP-ASN rules on fixture databases, and by a RULE-SET whose provider is
// served over HTTP by nginx, refreshed on change with its ETag honoured.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "component/geodata/geodata.h"
#include "component/geodata/proto.h"
#include "component/mmdb/mmdb.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "rules/parser.h"
#include "rules/provider/provider.h"
#include "rules/wrapper/wrapper.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

std::string source() {
  const char* s = std::getenv("VANTOREL_SOURCE_DIR");
  return s ? s : "..";
}

// nginx serving one directory on loopback, with an access log of request and status.
struct Nginx {
  testing::TempDir dir;
  std::unique_ptr<testing::Process> proc;
  uint16_t port = 0;
  std::string www() const { return dir.Path() + "/www"; }
  bool Start() {
    fs::create_directories(www());
    port = testing::FreePort();
    const std::string d = dir.Path();
    std::string conf = "worker_processes 1; daemon off; error_log " + d + "/error.log; pid " + d +
                       "/nginx.pid;\nevents {}\nhttp {\n  log_format s '$request $status';\n  access_log " + d +
                       "/access.log s;\n  client_body_temp_path " + d + "/cb; proxy_temp_path " + d +
                       "/px; fastcgi_temp_path " + d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d +
                       "/sc;\n  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + www() + "; }\n}\n";
    std::string path = dir.Write("nginx.conf", conf);
    proc = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::FindProgram("nginx"), "-p", d, "-c", path}, d + "/out.log");
    return testing::WaitForPort(port, proc.get());
  }
  // The access log once it holds line (nginx writes it after the answer has gone out), or as it
  // is after a few seconds.
  std::string AccessWith(const std::string& line) const {
    std::string log;
    for (int i = 0; i < 150; ++i) {
      std::ifstream in(dir.Path() + "/access.log");
      log.assign(std::istreambuf_iterator<char>(in), {});
      if (log.find(line) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }
};

class GeoRulesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"curl", "nginx", "perl"}) {
      if (testing::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
  }
  void SetUp() override {
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
    geodata::SetGeodataMode(false);
    geodata::ClearGeoSiteCache();
    // The fixture databases: a GeoSite list "blocked", the country and ASN databases.
    geodata::GeoSite site;
    site.countryCode = "blocked";
    site.domain.push_back({geodata::DomainType::Domain, "blocked.test", {}});
    geodata::GeoSite cn;
    cn.countryCode = "cn";
    cn.domain.push_back({geodata::DomainType::Full, "cn.test", {}});
    home_.Write("GeoSite.dat", geodata::EncodeListEntry(geodata::EncodeGeoSite(cn)) +
                                   geodata::EncodeListEntry(geodata::EncodeGeoSite(site)));
    const std::string pl = "perl " + source() + "/tests/fixtures/geo/mmdb.pl ";
    ASSERT_EQ(testing::RunShell(pl + "country " + home_.Path() + "/geoip.kelmdb 127.0.0.2/32").status, 0);
    ASSERT_EQ(testing::RunShell(pl + "geolite " + home_.Path() + "/ASN.mmdb 127.0.0.3/32").status, 0);
    mmdb::ReloadIP();
    mmdb::ReloadASN();

    engine_.emplace();
    ASSERT_TRUE(engine_->Ok()) << "the mixed listener did not start";
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                               {"REJECT", adapter::NewProxy(outbound::NewReject())}};
    engine_->Tunnel()->UpdateProxies(std::move(proxies), {});
    curl_ = "curl -sS --max-time 15 --noproxy '' -x socks5h://127.0.0.1:" + std::to_string(engine_->Port()) + " ";
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    if (sub_) log::UnSubscribe(sub_);
    engine_.reset();
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    constant::Path().SetHomeDir(oldHome_);
  }
  void install(const std::vector<std::string>& lines, tunnel::RuleProviderTable providers = {}) {
    tunnel::RuleList rules;
    for (const auto& line : lines) {
      auto p = rules::ParseRulePayload(line, true);
      auto r = rules::ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
      ASSERT_TRUE(r) << line << ": " << r.error().Message();
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    engine_->Tunnel()->UpdateRules(std::move(rules), {}, std::move(providers));
  }
  // The rule that routed a request to dest, from the routing log line.
  std::string route(const std::string& url, const std::string& dest, int* status = nullptr) {
    auto r = testing::RunShell(curl_ + url);
    if (status) *status = r.status;
    auto lines = testing::DrainLogUntil(sub_, " --> " + dest + " ");
    auto line = testing::RouteLine(lines, dest);
    auto at = line.find(" match ");
    return at == std::string::npos ? line : line.substr(at + 7);
  }

  testing::TempDir home_;
  std::string oldHome_;
  std::optional<testing::MixedEngine> engine_;
  testing::HttpServer target_;
  std::string curl_;
  log::Subscription sub_;
};

TEST_F(GeoRulesE2E, GeoSiteGeoIPAndASNRoute) {
  install({"GEOSITE,blocked,REJECT", "GEOIP,US,REJECT", "IP-ASN,13335,REJECT", "MATCH,DIRECT"});
  const std::string port = std::to_string(target_.Port());
  EXPECT_EQ(route("http://www.blocked.test:" + port + "/", "www.blocked.test:" + port),
            "GeoSite(blocked) using REJECT");
  EXPECT_EQ(route("http://127.0.0.2:" + port + "/", "127.0.0.2:" + port), "GeoIP(us) using REJECT");
  EXPECT_EQ(route("http://127.0.0.3:" + port + "/", "127.0.0.3:" + port), "IPASN(13335) using REJECT");
  int status = -1;
  EXPECT_EQ(route("http://127.0.0.1:" + port + "/", "127.0.0.1:" + port, &status), "Match using DIRECT");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(target_.Requests(), 1);
}

TEST_F(GeoRulesE2E, RuleSetOverHTTPRefreshesWithETags) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";
  std::ofstream(nginx.www() + "/set.txt") << "127.0.0.4/32\n";
  resource::SetETag(true);
  structure::ValueMap m;
  m.Set("type", "http");
  m.Set("behavior", "ipcidr");
  m.Set("format", "text");
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/set.txt";
  m.Set("url", url);
  m.Set("path", "rules/set.txt");
  auto provider = rules::provider::ParseRuleProvider(
      "remote", structure::Value(std::move(m)),
      [](const std::string& k, const std::string& p, const std::string& t, const std::vector<std::string>& x,
         const rules::SubRules* s) { return rules::ParseRule(k, p, t, x, s); });
  ASSERT_TRUE(provider) << provider.error().Message();
  auto run = [](Task<Result<void>> t) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(t), asio::use_future);
    io.run();
    return f.get();
  };
  ASSERT_TRUE(run((*provider)->Initial()));
  EXPECT_EQ((*provider)->Count(), 1);
  install({"RULE-SET,remote,REJECT", "MATCH,DIRECT"}, {{"remote", *provider}});
  const std::string port = std::to_string(target_.Port());
  EXPECT_EQ(route("http://127.0.0.4:" + port + "/", "127.0.0.4:" + port), "RuleSet(remote) using REJECT");

  // Unchanged on the server: the conditional request is answered 304 and nothing changes. The
  // process's cache file opens once, under the home of whichever test used it first; the ETag
  // can only be sent when that file took the record.
  const bool etagKept = !cachefile::Cache().GetETagWithHash(url).ETag.empty();
  ASSERT_TRUE(run((*provider)->Update()));
  EXPECT_EQ((*provider)->Count(), 1);
  if (etagKept) {
    const std::string log = nginx.AccessWith("GET /set.txt HTTP/1.1 304");
    EXPECT_NE(log.find("GET /set.txt HTTP/1.1 304"), std::string::npos) << log;
  }

  // Changed: the new set routes, and the local copy follows.
  std::ofstream(nginx.www() + "/set.txt", std::ios::trunc) << "127.0.0.5/32\n127.0.0.6/32\n";
  ASSERT_TRUE(run((*provider)->Update()));
  EXPECT_EQ((*provider)->Count(), 2);
  EXPECT_EQ(route("http://127.0.0.5:" + port + "/", "127.0.0.5:" + port), "RuleSet(remote) using REJECT");
  std::ifstream copy(home_.Path() + "/rules/set.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "127.0.0.5/32\n127.0.0.6/32\n");

  // Gone on the server: the pull fails and the old set stays.
  fs::remove(nginx.www() + "/set.txt");
  EXPECT_FALSE(run((*provider)->Update()));
  EXPECT_EQ((*provider)->Count(), 2);
}

}  // namespace
}  // namespace vantorel
