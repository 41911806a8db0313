// The WireGuard outbound against wireguard-go: each site is a network namespace made by the test,
// linked to this one by a veth pair, running wireguard-go (configured with `wg setconf`, keys from
// `wg genkey`), nginx and dnsmasq on its tunnel address. curl and a SOCKS5 UDP client go through
// the engine's mixed port: by IP, by a name that the remote resolver asks through the tunnel, and a
// DNS query as a plain datagram. Skipped with the reason when not root or a peer is missing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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
#include "protocol/wireguard/device/device.h"
#include "protocol/wireguard/device/test_support.h"
#include "tests/support/log_tap.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/proxy_client.h"
#include "tests/support/reserve.h"
#include "tests/support/wg_netns.h"

namespace vantorel {
namespace {

using dialer::nstest::Run;
using structure::ValueMap;

constexpr const char* kPage = "hello from the tunnel";
constexpr const char* kEngineTunnel = "10.99.0.2";

// This process's number for the third byte of its sites' subnets (0..249), reserved for it so that
// test processes running at once never share one; -1 when all are taken.
int SubnetOfProcess() {
  static const int n = testing::ReserveNumber("wg-subnet-", 250);
  return n;
}

// One wireguard-go server with nginx and dnsmasq on `tunnelIP` (a /24), reached at Endpoint().
class Site {
 public:
  static std::string Unavailable() {
    if (auto why = wgtest::WgGoServer::Unavailable(); !why.empty()) return why;
    for (const char* p : {"nginx", "dnsmasq", "curl"})
      if (!Run(std::string("command -v ") + p)) return std::string(p) + " is not installed";
    return {};
  }

  // With `wireguardGo` false the site's tunnel interface is a plain TUN interface that the test
  // attaches a device of its own to (OpenTun).
  static std::unique_ptr<Site> Create(const std::string& tunnelIP, bool wireguardGo = true) {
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
    std::string net = "10." + std::to_string(120 + n % 100) + "." + std::to_string(SubnetOfProcess()) + ".";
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
    if (wireguardGo) {
      s->wggo_ = s->spawn("env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " + s->iface_, "wg.log");
      for (int i = 0; i < 100 && !s->exec("wg show " + s->iface_); ++i) ::usleep(50000);
    } else if (!s->ns_->Ip("tuntap add dev " + s->iface_ + " mode tun")) {
      return nullptr;
    }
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
  const dialer::nstest::Netns& Ns() const { return *ns_; }
  // The site's end of the veth pair and a scratch directory removed with the site.
  const std::string& Veth() const { return peer_; }
  const std::string& Dir() const { return dir_; }
  const std::string& Iface() const { return iface_; }

  // Starts cmd in the namespace in the background, its output in Dir()/log; its pid.
  pid_t spawn(const std::string& cmd, const std::string& log) const {
    std::string pidFile = dir_ + "/" + log + ".pid";
    Run("{ ip netns exec " + ns_->Name() + " " + cmd + " >" + dir_ + "/" + log + " 2>&1 & echo $! >" + pidFile + "; }");
    pid_t pid = -1;
    std::ifstream(pidFile) >> pid;
    return pid;
  }

 private:
  Site() = default;
  bool exec(const std::string& cmd) const { return Run("ip netns exec " + ns_->Name() + " " + cmd); }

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

// Datagrams larger than the tunnel's MTU (1,408 by default) go through in IPv4 fragments: the
// site's kernel joins the engine's, and the engine joins those of the site's answer.
TEST_F(WireGuardE2E, DatagramsLargerThanTheTunnelMTU) {
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  auto p = install(single(*site));
  ASSERT_TRUE(p) << p.error().Message();
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } echo{
      site->spawn("python3 -c 'import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind((\"10.99.0.1\", 7000))\nwhile True:\n    d, a = s.recvfrom(65535)\n    s.sendto(d, a)'",
                  "echo.log")};
  const std::string listening = "ip netns exec " + site->Ns().Name() + " sh -c 'ss -lun | grep -q 10.99.0.1:7000'";
  for (int i = 0; i < 100 && !dialer::nstest::Run(listening); ++i) ::usleep(50000);
  for (size_t size : {1380, 1400, 8192, 30000}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = char(i * 7 + i / 251);
    auto answers = testing::SocksUdpExchange(engine_.Port(), 7000, payload, size, ip4("10.99.0.1"));
    EXPECT_EQ(answers, std::vector<std::string>{payload});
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

// The tunnel's own resolver over DNS-over-TLS and DNS-over-HTTPS: unbound behind the tunnel
// serves both (and nothing in the clear), knows a name no other server knows, and curl reaches
// nginx by that name: the query went through the tunnel to unbound over TLS or HTTPS.
TEST_F(WireGuardE2E, ResolverOverTlsAndHttpsThroughTheTunnel) {
  if (!dialer::nstest::Run("command -v unbound") || !dialer::nstest::Run("command -v openssl")) {
    GTEST_SKIP() << "unbound or openssl is not installed";
  }
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  const std::string d = site->Dir();
  ASSERT_TRUE(dialer::nstest::Run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=10.99.0.1 "
      "-addext subjectAltName=IP:10.99.0.1 -keyout " +
      d + "/ub.key -out " + d + "/ub.pem >/dev/null 2>&1"));
  {
    std::ofstream f(d + "/unbound.conf");
    f << "server:\n  interface: 10.99.0.1@853\n  interface: 10.99.0.1@443\n  tls-port: 853\n  https-port: 443\n"
      << "  tls-service-key: \"" << d << "/ub.key\"\n  tls-service-pem: \"" << d << "/ub.pem\"\n"
      << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d << "\"\n  pidfile: \"\"\n"
      << "  use-syslog: no\n  logfile: \"\"\n  log-queries: yes\n  do-ip6: no\n  access-control: 10.0.0.0/8 allow\n"
      << "  local-zone: \"test.\" static\n  local-data: \"tls-only.test. 60 IN A 10.99.0.1\"\n";
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  } unbound{site->spawn("unbound -d -c " + d + "/unbound.conf", "unbound.log")};
  const std::string listening = "ip netns exec " + site->Ns().Name() + " sh -c 'ss -ltn | grep -q 10.99.0.1:443'";
  for (int i = 0; i < 100 && !dialer::nstest::Run(listening); ++i) ::usleep(50000);
  struct Case {
    const char* name;
    std::string server;
  } cases[] = {
      {"DNS over TLS", "tls://10.99.0.1#skip-cert-verify=true"},
      {"DNS over HTTPS", "https://10.99.0.1/dns-query#skip-cert-verify=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opt = single(*site);
    opt.Set("remote-dns-resolve", true);
    opt.Set("dns", structure::Value::List{c.server});
    auto p = install(opt);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(curl("http://tls-only.test/"), std::string(kPage) + " 10.99.0.1");
  }
  std::ifstream log(d + "/unbound.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("tls-only.test. A IN"), std::string::npos) << text;
}

// Persistent keep-alive: with the tunnel idle, the server still receives the engine's empty
// transport packets (its received byte count grows by whole 32-byte keep-alives).
TEST_F(WireGuardE2E, PersistentKeepAliveSeenByTheServer) {
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  auto opt = single(*site);
  opt.Set("persistent-keepalive", 1);
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(curl("http://10.99.0.1/"), std::string(kPage) + " 10.99.0.1");
  // "<public key>\t<received>\t<sent>"
  auto received = [&] {
    auto t = site->Show("transfer");
    auto a = t.find('\t');
    return a == std::string::npos ? 0ull : std::stoull(t.substr(a + 1));
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto before = received();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  auto grown = received() - before;
  EXPECT_GE(grown, 2u * 32) << "keep-alives seen: " << grown / 32;
  EXPECT_EQ(grown % 32, 0u) << "only keep-alives were expected on the idle tunnel";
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
// must clear them before its device sees the packet). The first `dropInitiations` handshake
// initiations are lost on the way.
class Relay {
 public:
  explicit Relay(const std::string& server, int dropInitiations = 0) : drop_(dropInitiations) {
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
  int Initiations() const { return initiations_.load(); }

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
          if (b[0] == 1 && n == 148 && initiations_++ < drop_) continue;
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
  const int drop_;
  std::atomic<int> initiations_{0};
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

// The first handshake initiation is lost: the first connection still goes through, since the
// next initiation comes well within the dial's own five seconds.
TEST_F(WireGuardE2E, FirstDialSurvivesALostInitiation) {
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  Relay relay(site->Endpoint(), 1);
  auto opt = single(*site);
  opt.Set("server", std::string("127.0.0.1"));
  opt.Set("port", static_cast<int>(relay.Port()));
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(curl("http://10.99.0.1/"), std::string(kPage) + " 10.99.0.1");
  EXPECT_EQ(relay.Initiations(), 2);
}

// Every initiation lost: the dial's error says that it waited for the handshake.
TEST_F(WireGuardE2E, DialWithoutAHandshakeSaysSo) {
  testing::LogTap tap;
  auto site = Site::Create("10.99.0.1");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->SetConf(enginePeer()));
  Relay relay(site->Endpoint(), 1000);
  auto opt = single(*site);
  opt.Set("server", std::string("127.0.0.1"));
  opt.Set("port", static_cast<int>(relay.Port()));
  auto p = install(opt);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(curl("http://10.99.0.1/").substr(0, 9), "curl exit");
  EXPECT_FALSE(tap.WaitFor({"dial wg", "no WireGuard handshake with 127.0.0.1:", "context deadline exceeded"}).empty())
      << tap.Text();
}

// The inner side of an engine WireGuard device serving a site: the site's TUN interface.
class KernelTun final : public wireguard::TunDevice, public std::enable_shared_from_this<KernelTun> {
 public:
  static std::shared_ptr<KernelTun> Attach(const Site& site) {
    int fd = site.Ns().Within([&]() -> int {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return -1;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, site.Iface().c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
    return fd < 0 ? nullptr : std::make_shared<KernelTun>(fd);
  }
  explicit KernelTun(int fd) : sd_(Runtime::Default().Next(), fd) {}

  Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await sd_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(ec);
    co_return n;
  }
  Result<> Write(std::span<const uint8_t> packet) override {
    if (::write(sd_.native_handle(), packet.data(), packet.size()) < 0 && errno != EAGAIN)
      return Fail(Error::New("tun write failed"));
    return {};
  }
  int MTU() const override { return 1420; }
  void Close() override {
    asio::post(sd_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->sd_.close(ec);
    });
  }

 private:
  asio::posix::stream_descriptor sd_;
};

// One UDP datagram of a capture, by direction.
struct Datagram {
  bool toServer;
  std::vector<uint8_t> payload;
};

// The UDP datagrams of a pcap file taken on an Ethernet link (IPv4 only).
std::vector<Datagram> ReadCapture(const std::string& path, const std::string& serverIP) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto server = ip4(serverIP);
  std::vector<Datagram> out;
  size_t off = 24;  // the file header
  while (off + 16 <= b.size()) {
    uint32_t len = b[off + 8] | b[off + 9] << 8 | b[off + 10] << 16 | uint32_t(b[off + 11]) << 24;
    size_t rec = off + 16;
    off = rec + len;
    if (off > b.size() || len < 14 + 20 + 8) break;
    const uint8_t* ip = &b[rec + 14];
    if (b[rec + 12] != 0x08 || b[rec + 13] != 0x00 || (ip[0] >> 4) != 4 || ip[9] != 17) continue;
    size_t ihl = (ip[0] & 15) * 4;
    if (14 + ihl + 8 > len) continue;
    const uint8_t* udp = ip + ihl;
    size_t n = std::min<size_t>(size_t(udp[4]) << 8 | udp[5], len - 14 - ihl) - 8;
    out.push_back({std::equal(server.begin(), server.end(), ip + 16), {udp + 8, udp + 8 + n}});
  }
  return out;
}

uint32_t TypeAt(const std::vector<uint8_t>& p, size_t at) {
  return p.size() < at + 4 ? 0 : p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

// Two engine devices in AmneziaWG mode: the engine's outbound as the client and, in the site's
// namespace, a device listening on the WireGuard port with the site's TUN interface as its inner
// side. A capture on the site's veth shows what goes over the wire.
TEST_F(WireGuardE2E, AmneziaWGBetweenTwoEngineDevices) {
  if (!dialer::nstest::Run("command -v tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  auto site = Site::Create("10.99.0.1", false);
  ASSERT_TRUE(site);
  auto tun = KernelTun::Attach(*site);
  ASSERT_TRUE(tun);
  auto bind = std::make_shared<wireguard::testing::UdpBind>([&](uint16_t port) {
    return site->Ns().Within([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    });
  });
  auto server = wireguard::Device::Create({.tun = tun, .bind = bind, .amnezia = true});
  struct Down {
    std::shared_ptr<wireguard::Device> d;
    ~Down() { d->Close(); }
  } down{server};
  constexpr uint32_t kS1 = 31, kS2 = 47, kS4 = 12, kJMin = 40, kJMax = 70, kH1 = 1234567, kH2 = 2345678;
  const std::string shared = "s1=" + std::to_string(kS1) + "\ns2=" + std::to_string(kS2) +
                             "\ns4=" + std::to_string(kS4) + "\nh1=" + std::to_string(kH1) +
                             "\nh2=" + std::to_string(kH2) + "\nh3=3456789\nh4=4000000-4000100\n";
  auto set = server->IpcSet("private_key=" + wgtest::Hex(site->Keys().priv) +
                            "\nlisten_port=" + std::to_string(wgtest::kServerPort) + "\n" + shared +
                            "public_key=" + wgtest::Hex(keys_.pub) + "\nallowed_ip=" + kEngineTunnel + "/32\n");
  ASSERT_TRUE(set) << set.error().Message();
  auto up = asio::co_spawn(Runtime::Default().Next(), server->Up(), asio::use_future).get();
  ASSERT_TRUE(up) << up.error().Message();

  auto client = [&](const std::string& s1, const std::string& h1) {
    auto opt = single(*site);
    opt.Set("amnezia-wg-option", ValueMap{{"jc", 3},
                                          {"jmin", static_cast<int>(kJMin)},
                                          {"jmax", static_cast<int>(kJMax)},
                                          {"s1", std::stoi(s1)},
                                          {"s2", static_cast<int>(kS2)},
                                          {"s4", static_cast<int>(kS4)},
                                          {"h1", h1},
                                          {"h2", std::to_string(kH2)},
                                          {"h3", std::string("3456789")},
                                          {"h4", std::string("4000000-4000100")}});
    return install(opt);
  };

  // A mismatched S1 or H1 fails the handshake: nothing gets through.
  for (auto [s1, h1] : {std::pair{std::to_string(kS1 + 1), std::to_string(kH1)},
                        std::pair{std::to_string(kS1), std::to_string(kH1 + 1)}}) {
    SCOPED_TRACE("s1=" + s1 + " h1=" + h1);
    auto p = client(s1, h1);
    ASSERT_TRUE(p) << p.error().Message();
    int st = 0;
    testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(engine_.Port()) + " http://10.99.0.1/", &st, 6);
    EXPECT_NE(st, 0);
  }
  EXPECT_EQ(server->IpcGet().find("last_handshake_time_sec=1"), std::string::npos);

  std::string pcap = site->Dir() + "/wire.pcap";
  pid_t dump = site->spawn("tcpdump -i " + site->Veth() + " --immediate-mode -U -s 0 -w " + pcap + " udp port " +
                               std::to_string(wgtest::kServerPort),
                           "tcpdump.log");
  for (int i = 0; i < 100; ++i) {
    std::ifstream log(site->Dir() + "/tcpdump.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.find("listening on") != std::string::npos) break;
    ::usleep(50000);
  }
  auto p = client(std::to_string(kS1), std::to_string(kH1));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(curl("http://10.99.0.1/"), std::string(kPage) + " 10.99.0.1");
  auto answer = dns("10.99.0.1");
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\x63\x00\x01", 4));
  ::usleep(300000);
  ::kill(dump, SIGINT);
  ::usleep(500000);

  // What went over the wire: junk of [Jmin, Jmax] bytes before the initiation, the handshake
  // messages padded by S1 and S2 with H1 and H2 behind the padding, transport data behind S4 with
  // a type from H4's range, and no WireGuard type in front of any datagram.
  auto wire = ReadCapture(pcap, site->Endpoint());
  size_t junk = 0, inits = 0, responses = 0, data = 0;
  bool junkFirst = false;
  for (const auto& d : wire) {
    auto& b = d.payload;
    EXPECT_FALSE(b.size() >= 4 && b[0] >= 1 && b[0] <= 4 && b[1] == 0 && b[2] == 0 && b[3] == 0)
        << "a WireGuard type in a datagram of " << b.size() << " bytes";
    // Either side may start a handshake: under load the server's own rekey can come first.
    if (b.size() == 148 + kS1 && TypeAt(b, kS1) == kH1) {
      ++inits;
    } else if (d.toServer && b.size() == 148 + kS1 && TypeAt(b, kS1) == kH1 + 1) {
      // A retry of the mismatched client above: its device may still be ending under load.
    } else if (b.size() == 92 + kS2 && TypeAt(b, kS2) == kH2) {
      ++responses;
    } else if (b.size() >= kS4 + 32 && TypeAt(b, kS4) >= 4000000 && TypeAt(b, kS4) <= 4000100) {
      ++data;
    } else if (d.toServer && b.size() >= kJMin && b.size() <= kJMax) {
      ++junk;
      junkFirst = junkFirst || inits == 0;
    } else {
      ADD_FAILURE() << "an unexpected datagram of " << b.size() << " bytes";
    }
  }
  EXPECT_GE(junk, 3u);
  EXPECT_TRUE(junkFirst);
  EXPECT_GE(inits, 1u);
  EXPECT_GE(responses, 1u);
  EXPECT_GE(data, 4u);
}
}  // namespace
}  // namespace vantorel
