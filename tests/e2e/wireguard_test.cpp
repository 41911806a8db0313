// The WireGuard outbound against wireguard-go: each site is a network namespace made by the test,
// linked to this one by a veth pair, running wireguard-go (configured with `wg setconf`, keys from
// `wg genkey`), nginx and dnsmasq on its tunnel address. curl and a SOCKS5 UDP client go through
// the engine's mixed port: by IP, by a name that the remote resolver asks through the tunnel, and a
// DNS query as a plain datagram. Skipped with the reason when not root or a peer is missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/resolver/resolver.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/proxy_client.h"
#include "tests/support/wg_netns.h"

namespace vantorel {
namespace {

using dialer::nstest::Run;
using structure::ValueMap;

constexpr const char* kPage = "hello from the tunnel";
constexpr const char* kEngineTunnel = "10.99.0.2";

// One wireguard-go server with nginx and dnsmasq on `tunnelIP` (a /24), reached at Endpoint().
class Site {
 public:
  static std::string Unavailable() {
    if (auto why = wgtest::WgGoServer::Unavailable(); !why.empty()) return why;
    for (const char* p : {"nginx", "dnsmasq", "curl"})
      if (!Run(std::string("command -v ") + p)) return std::string(p) + " is not installed";
    return {};
  }

  static std::unique_ptr<Site> Create(const std::string& tunnelIP) {
    static std::atomic<int> seq{0};
    int n = seq++;
    std::unique_ptr<Site> s(new Site);
    s->tunnel_ = tunnelIP;
    s->ns_ = dialer::nstest::Netns::Create("wge");
    auto keys = wgtest::GenKey();
    if (!s->ns_ || !keys) return nullptr;
    s->keys_ = *keys;
    std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(n);
    s->dir_ = "/tmp/wge" + id;
    Run("mkdir -p " + s->dir_);
    std::string net = "10." + std::to_string(120 + n % 100) + "." + std::to_string(::getpid() % 250) + ".";
    s->net_ = net;
    s->endpoint_ = net + "2";
    s->root_ = "vwe" + id;
    std::string peer = "vwp" + id;
    s->peer_ = peer;
    s->iface_ = "wge" + id;
    if (!Run("ip link add " + s->root_ + " type veth peer name " + peer + " netns " + s->ns_->Name()) ||
        !Run("ip addr add " + net + "1/24 dev " + s->root_) || !Run("ip link set " + s->root_ + " up") ||
        !s->ns_->Ip("addr add " + net + "2/24 dev " + peer) || !s->ns_->Ip("link set " + peer + " up"))
      return nullptr;
    s->wggo_ = s->spawn("env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " + s->iface_, "wg.log");
    for (int i = 0; i < 100 && !s->exec("wg show " + s->iface_); ++i) ::usleep(50000);
    if (!s->ns_->Ip("addr add " + tunnelIP + "/24 dev " + s->iface_) || !s->ns_->Ip("link set " + s->iface_ + " up") ||
        !s->ns_->Ip("route replace " + std::string(kEngineTunnel) + "/32 dev " + s->iface_))
      return nullptr;
    {
      std::ofstream f(s->dir_ + "/nginx.conf");
      f << "daemon off; pid " << s->dir_ << "/nginx.pid; error_log " << s->dir_ << "/nginx.err;\n"
        << "events {}\nhttp { access_log off; server { listen " << tunnelIP
        << ":80; location / { default_type text/plain; return 200 \"" << kPage << " " << tunnelIP << "\"; } } }\n";
    }
    s->nginx_ = s->spawn("nginx -p " + s->dir_ + " -c " + s->dir_ + "/nginx.conf", "nginx.log");
    s->dnsmasq_ = s->spawn("dnsmasq -k --conf-file=/dev/null --user=root --listen-address=" + tunnelIP +
                               " --bind-interfaces --no-resolv --no-hosts --address=/web.test/" + tunnelIP +
                               " --pid-file=" + s->dir_ + "/dnsmasq.pid",
                           "dnsmasq.log");
    // Both listen once they are up.
    for (int i = 0; i < 100; ++i) {
      if (s->exec("sh -c 'ss -ltn | grep -q " + tunnelIP + ":80 && ss -lun | grep -q " + tunnelIP + ":53'")) break;
      ::usleep(50000);
    }
    return s;
  }

  ~Site() {
    for (pid_t p : {dnsmasq_, nginx_, wggo_})
      if (p > 0) ::kill(p, SIGTERM);
    ::usleep(200000);
    if (!dir_.empty()) Run("rm -rf " + dir_);
    if (!root_.empty()) Run("ip link del " + root_);
  }

  // `wg setconf` with the site's key and port and then `peers`.
  bool SetConf(const std::string& peers) const {
    std::string path = dir_ + "/wg.conf";
    {
      std::ofstream f(path);
      f << "[Interface]\nPrivateKey = " << keys_.priv << "\nListenPort = " << wgtest::kServerPort << "\n\n" << peers;
    }
    return exec("wg setconf " + iface_ + " " + path);
  }
  // A text of `wg show <iface> <what>`.
  std::string Show(const std::string& what) const {
    return wgtest::Output("ip netns exec " + ns_->Name() + " wg show " + iface_ + " " + what).value_or("");
  }

  // Adds (or removes) an address of the site's veth end (the server's name may move to it). A
  // /32 of its own: removing the /24's primary address would take secondaries with it.
  bool AddAddress(const std::string& last, bool add = true) const {
    return ns_->Ip(std::string(add ? "addr add " : "addr del ") + net_ + last + (last == "2" ? "/24" : "/32") +
                   " dev " + peer_);
  }
  std::string Address(const std::string& last) const { return net_ + last; }

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Tunnel() const { return tunnel_; }
  const wgtest::KeyPair& Keys() const { return keys_; }

 private:
  Site() = default;
  bool exec(const std::string& cmd) const { return Run("ip netns exec " + ns_->Name() + " " + cmd); }
  // Starts cmd in the namespace in the background; its pid.
  pid_t spawn(const std::string& cmd, const std::string& log) const {
    std::string pidFile = dir_ + "/" + log + ".pid";
    Run("{ ip netns exec " + ns_->Name() + " " + cmd + " >" + dir_ + "/" + log + " 2>&1 & echo $! >" + pidFile + "; }");
    pid_t pid = -1;
    std::ifstream(pidFile) >> pid;
    return pid;
  }

  std::unique_ptr<dialer::nstest::Netns> ns_;
  wgtest::KeyPair keys_;
  std::string tunnel_, endpoint_, root_, iface_, dir_, net_, peer_;
  pid_t wggo_ = -1, nginx_ = -1, dnsmasq_ = -1;
};

// A DNS query for web.test (A), id 0x4242.
std::string dnsQuery() {
  std::string q("\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string("\x03web\x04test\x00", 10);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

std::array<uint8_t, 4> ip4(const std::string& s) {
  auto a = IPAddr::Parse(s);
  return a ? a->As4() : std::array<uint8_t, 4>{};
}

class WireGuardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Site::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
    auto k = wgtest::GenKey();
    ASSERT_TRUE(k);
    keys_ = *k;
  }

  // The site's [Peer] section for the engine.
  std::string enginePeer(const std::string& extra = "") const {
    return "[Peer]\nPublicKey = " + keys_.pub + "\nAllowedIPs = " + kEngineTunnel + "/32\n" + extra;
  }

  Result<constant::ProxyPtr> install(ValueMap option) {
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    engine_.RouteAllTo(*p);
    return p;
  }

  ValueMap single(const Site& s) const {
    return ValueMap{{"name", "wg"},
                    {"type", "wireguard"},
                    {"server", s.Endpoint()},
                    {"port", static_cast<int>(wgtest::kServerPort)},
                    {"ip", std::string(kEngineTunnel)},
                    {"private-key", keys_.priv},
                    {"public-key", s.Keys().pub},
                    {"udp", true}};
  }

  std::string curl(const std::string& url) {
    int st = 0;
    auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(engine_.Port()) + " " + url, &st, 20);
    return st == 0 ? out : "curl exit " + std::to_string(st);
  }

  // The answer of a DNS query to server:53 through the SOCKS5 UDP relay; "" when none came.
  std::string dns(const std::string& server) {
    auto answers = testing::SocksUdpExchange(engine_.Port(), 53, dnsQuery(), 1, ip4(server));
    return answers.empty() ? "" : answers.front();
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  wgtest::KeyPair keys_;
};

TEST_F(WireGuardE2E, TcpNamesAndDatagramsThroughOneServer) {
  auto psk = wgtest::GenKey();
  ASSERT_TRUE(psk);
  struct Case {
    const char* name;
    std::string sitePeer;  // added to the site's [Peer]
    ValueMap extra;
  } cases[] = {
      {"plain", "", {}},
      {"pre-shared key and persistent keep-alive", "PresharedKey = " + psk->priv + "\n",
       ValueMap{{"pre-shared-key", psk->priv}, {"persistent-keepalive", 1}}},
      // AmneziaWG with every value at zero speaks plain WireGuard.
      {"amnezia-wg-option all zero", "", ValueMap{{"amnezia-wg-option", ValueMap{{"jc", 0}, {"s1", 0}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = Site::Create("10.99.0.1");
    ASSERT_TRUE(site);
    ASSERT_TRUE(site->SetConf(enginePeer(c.sitePeer)));
    auto opt = single(*site);
    opt.Set("remote-dns-resolve", true);
    opt.Set("dns", structure::Value::List{std::string("10.99.0.1")});
    for (const auto& [k, v] : c.extra) opt.Set(k, v);
    auto p = install(opt);
    ASSERT_TRUE(p) << p.error().Message();

    std::string want = std::string(kPage) + " 10.99.0.1";
    EXPECT_EQ(curl("http://10.99.0.1/"), want);
    EXPECT_EQ(curl("http://web.test/"), want);  // the name is asked of dnsmasq through the tunnel
    auto answer = dns("10.99.0.1");
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\x63\x00\x01", 4));
    EXPECT_NE(site->Show("latest-handshakes").find('\t'), std::string::npos);
  }
}

TEST_F(WireGuardE2E, TwoPeers) {
  auto a = Site::Create("10.99.0.1");
  auto b = Site::Create("10.98.0.1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetConf(enginePeer()));
  ASSERT_TRUE(b->SetConf(enginePeer()));
  auto peer = [](const Site& s, const std::string& allowed) {
    return ValueMap{{"server", s.Endpoint()},
                    {"port", static_cast<int>(wgtest::kServerPort)},
                    {"public-key", s.Keys().pub},
                    {"allowed-ips", structure::Value::List{allowed}}};
  };
  auto opt = single(*a);
  opt.Set("peers", structure::Value::List{peer(*a, "10.99.0.0/24"), peer(*b, "10.98.0.0/24")});
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(curl("http://10.99.0.1/"), std::string(kPage) + " 10.99.0.1");
  EXPECT_EQ(curl("http://10.98.0.1/"), std::string(kPage) + " 10.98.0.1");
  EXPECT_FALSE(dns("10.98.0.1").empty());
}

// The server's name in the engine's hosts table, pointing where the test says.
class MovingHosts final : public resolver::Hosts {
 public:
  MovingHosts(std::string name, IPAddr ip) : name_(std::move(name)), ip_(ip) {}
  std::pair<std::optional<resolver::HostValue>, bool> Search(const std::string& name, bool) const override {
    std::lock_guard lk(mu_);
    if (name != name_) return {std::nullopt, false};
    return {resolver::HostValue{.IPs = {ip_}}, true};
  }
  void Move(IPAddr ip) {
    std::lock_guard lk(mu_);
    ip_ = ip;
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
  IPAddr ip_;
};

TEST_F(WireGuardE2E, RefreshFollowsTheServerName) {
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  ASSERT_TRUE(site->AddAddress("3"));
  auto hosts = std::make_shared<MovingHosts>("wg.site.test", *IPAddr::Parse(site->Endpoint()));
  resolver::SetDefaultHosts(hosts);
  struct Restore {
    ~Restore() { resolver::SetDefaultHosts(nullptr); }
  } restore;
  auto opt = single(*site);
  opt.Set("server", std::string("wg.site.test"));
  opt.Set("refresh-server-ip-interval", 1);
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  std::string want = std::string(kPage) + " 10.99.0.1";
  EXPECT_EQ(curl("http://10.99.0.1/"), want);
  // The name moves and the old address goes: only a refreshed endpoint (and a bind reconnected
  // to it) still reaches the server.
  hosts->Move(*IPAddr::Parse(site->Address("3")));
  ASSERT_TRUE(site->AddAddress("2", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  (void)curl("http://10.99.0.1/");  // this attempt refreshes; its own packets may race the switch
  EXPECT_EQ(curl("http://10.99.0.1/"), want);
}

// A UDP relay in front of a site: records bytes 1-3 of what the engine sends and zeroes them
// (wireguard-go drops other values), and writes 7, 7, 7 there in what goes back (the engine's bind
// must clear them before its device sees the packet).
class Relay {
 public:
  explicit Relay(const std::string& server) {
    engineSide_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    serverSide_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(engineSide_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(engineSide_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(wgtest::kServerPort);
    inet_pton(AF_INET, server.c_str(), &s.sin_addr);
    ::connect(serverSide_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(engineSide_);
    ::close(serverSide_);
  }
  uint16_t Port() const { return port_; }
  std::set<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run() {
    sockaddr_in engine{};
    socklen_t elen = 0;
    std::vector<uint8_t> b(65536);
    while (!stop_) {
      pollfd pf[2] = {{engineSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
      if (::poll(pf, 2, 100) <= 0) continue;
      if (pf[0].revents & POLLIN) {
        elen = sizeof engine;
        ssize_t n = ::recvfrom(engineSide_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&engine), &elen);
        if (n > 3) {
          {
            std::lock_guard lk(mu_);
            seen_.insert(std::to_string(b[1]) + "," + std::to_string(b[2]) + "," + std::to_string(b[3]));
          }
          b[1] = b[2] = b[3] = 0;
          ::send(serverSide_, b.data(), static_cast<size_t>(n), 0);
        }
      }
      if (pf[1].revents & POLLIN) {
        ssize_t n = ::recv(serverSide_, b.data(), b.size(), 0);
        if (n > 3 && elen != 0) {
          b[1] = b[2] = b[3] = 7;
          ::sendto(engineSide_, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&engine), elen);
        }
      }
    }
  }
  int engineSide_ = -1, serverSide_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::thread thread_;
};

TEST_F(WireGuardE2E, ReservedBytesBothWays) {
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  Relay relay(site->Endpoint());
  auto opt = single(*site);
  opt.Set("server", std::string("127.0.0.1"));
  opt.Set("port", static_cast<int>(relay.Port()));
  opt.Set("reserved", structure::Value::List{1, 2, 3});
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(curl("http://10.99.0.1/"), std::string(kPage) + " 10.99.0.1");
  EXPECT_EQ(relay.Seen(), std::set<std::string>{"1,2,3"});
}

}  // namespace
}  // namespace vantorel
