// The OpenVPN outbound against Debian's openvpn 2.6 as the server, each in a network namespace
// made by the test and linked to this one by a veth pair, with a CA and certificates made by
// openssl here, nginx and dnsmasq on the server's tunnel address. curl and a SOCKS5 UDP client go
// through the engine's mixed port. Skipped with the reason when not root or a program is missing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "tests/support/log_tap.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/netns.h"
#include "tests/support/proxy_client.h"
#include "tests/support/reserve.h"
#include "tests/support/sockets.h"

namespace vantorel {
namespace {

using dialer::nstest::Run;
using structure::ValueMap;

constexpr const char* kPage = "hello through openvpn";

// A file that cannot be opened reads as an empty string, so callers see missing text and not an
// error.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The certificates of tests/support/openvpn_pki.sh (shared with the benchmark); made once per
// process, in a folder that goes with it.
struct Pki {
  // Holds the process id, so that two test processes running at once do not write over each
  // other's certificates.
  std::string dir;
  bool ok = false;
  // The function-local static runs make() on the first call only. A failed run is kept too: ok
  // stays false and the script is not tried again.
  static const Pki& Get() {
    static Pki p = make();
    return p;
  }
  std::string File(const std::string& name) const { return readFile(dir + "/" + name); }

 private:
  static Pki make() {
    Pki p;
    p.dir = ca::testing::TempDir("ovpnpki").string();
    const char* src = std::getenv("VANTOREL_SOURCE_DIR");
    p.ok = Run(std::string(src ? src : "..") + "/tests/support/openvpn_pki.sh " + p.dir);
    return p;
  }
};

// Read by both ends: startServer() writes the server's configuration from it and entry() the
// client's, so protocol, cipher, digest and tls-crypt agree. certName, userLogin and extra reach
// only the server.
struct ServerOptions {
  std::string proto = "udp";  // or "tcp"
  std::string cipher = "AES-128-GCM";
  std::string auth = "SHA256";
  bool tlsCrypt = false;
  bool userLogin = false;
  std::string certName = "server";  // the server's certificate
  // Appended as it stands at the end of the file, so each line needs its own "\n".
  std::string extra;                // more lines of the server's configuration
};

// One openvpn server in a namespace, with nginx and dnsmasq on its tunnel address.
class Site {
 public:
  // Returns the reason to skip, or an empty string when the tests can run. The certificates come
  // last because making them needs openssl, which the loop has just looked for.
  static std::string Unavailable() {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) return why;
    for (const char* p : {"openvpn", "nginx", "dnsmasq", "curl", "openssl"})
      if (!Run(std::string("command -v ") + p)) return std::string(p) + " is not installed";
    if (!Pki::Get().ok) return "openssl could not make the test certificates";
    return {};
  }

  static std::unique_ptr<Site> Create(const ServerOptions& o) {
    static std::atomic<int> seq{0};
    int n = seq++;
    std::unique_ptr<Site> s(new Site);
    s->opts_ = o;
    s->ns_ = dialer::nstest::Netns::Create("ovpn");
    if (!s->ns_) return nullptr;
    std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(n);
    s->dir_ = "/tmp/ovpne" + id;
    Run("mkdir -p " + s->dir_);
    // The third byte is this process's alone: test processes running at once never share a subnet.
    static const int subnet = testing::ReserveNumber("ovpn-subnet-", 250);
    if (subnet < 0) return nullptr;
    std::string net = "10." + std::to_string(150 + n % 50) + "." + std::to_string(subnet) + ".";
    s->endpoint_ = net + "2";
    s->tunnelNet_ = "10.7." + std::to_string(n % 250) + ".";
    s->root_ = "vor" + id;
    std::string peer = "vop" + id;
    if (!Run("ip link add " + s->root_ + " type veth peer name " + peer + " netns " + s->ns_->Name()) ||
        !Run("ip addr add " + net + "1/24 dev " + s->root_) || !Run("ip link set " + s->root_ + " up") ||
        !s->ns_->Ip("addr add " + net + "2/24 dev " + peer) || !s->ns_->Ip("link set " + peer + " up"))
      return nullptr;
    if (!s->startServer()) return nullptr;
    std::string tip = s->TunnelIP();
    {
      std::ofstream f(s->dir_ + "/nginx.conf");
      f << "daemon off; pid " << s->dir_ << "/nginx.pid; error_log " << s->dir_ << "/nginx.err;\n"
        << "events {}\nhttp { access_log off; server { listen " << tip
        << ":80; location / { default_type text/plain; return 200 \"" << kPage << "\"; } } }\n";
    }
    s->nginx_ = s->spawn("nginx -p " + s->dir_ + " -c " + s->dir_ + "/nginx.conf", "nginx.log");
    s->dnsmasq_ = s->spawn("dnsmasq -k --conf-file=/dev/null --user=root --listen-address=" + tip +
                               " --bind-interfaces --no-resolv --no-hosts --address=/web.test/" + tip,
                           "dnsmasq.log");
    for (int i = 0; i < 100; ++i) {
      if (s->exec("sh -c 'ss -ltn | grep -q " + tip + ":80 && ss -lun | grep -q " + tip + ":53'")) break;
      ::usleep(50000);
    }
    return s;
  }

  ~Site() {
    // The check matters: the ids start at -1, and kill(-1, ...) would signal every process this
    // one may signal.
    for (pid_t p : {dnsmasq_, nginx_, server_})
      if (p > 0) ::kill(p, SIGTERM);
    ::usleep(200000);
    if (!dir_.empty()) Run("rm -rf " + dir_);
    // Removing one end of a veth pair removes the other. The namespace itself goes later, when ns_
    // is destroyed after this body.
    if (!root_.empty()) Run("ip link del " + root_);
  }

  // Stops the server and starts it again with the same configuration.
  bool Restart() {
    if (server_ > 0) ::kill(server_, SIGTERM);
    // Signal 0 only asks whether the process still exists. The old server has to release its
    // address and port before the new one binds them.
    for (int i = 0; i < 100 && ::kill(server_, 0) == 0; ++i) ::usleep(50000);
    return startServer();
  }

  // Stops the server process and lets it go on (SIGSTOP, SIGCONT): it answers nothing meanwhile.
  void Pause() const { ::kill(server_, SIGSTOP); }
  void Resume() const { ::kill(server_, SIGCONT); }

  std::string TunnelIP() const { return tunnelNet_ + "1"; }
  const std::string& Endpoint() const { return endpoint_; }
  std::string Log() const { return readFile(dir_ + "/server.log"); }
  // Data-channel sessions the server completed.
  int Sessions() const {
    // Both logs are read because a restart begins a new server.log; sessions from before it are in
    // server.log.old.
    auto log = readFile(dir_ + "/server.log") + readFile(dir_ + "/server.log.old");
    int n = 0;
    for (size_t at = 0; (at = log.find("Peer Connection Initiated", at)) != std::string::npos; ++at) n++;
    return n;
  }

 private:
  Site() = default;
  // Only the first command of cmd runs in the namespace, so callers wrap pipelines and "&&" in sh
  // -c.
  bool exec(const std::string& cmd) const { return Run("ip netns exec " + ns_->Name() + " " + cmd); }
  // Starts cmd in the background and returns its process id, or -1 when the id file cannot be
  // opened. "ip netns exec" replaces itself with the command, so the id is the program's own and
  // can be signalled directly.
  pid_t spawn(const std::string& cmd, const std::string& log) const {
    std::string pidFile = dir_ + "/" + log + ".pid";
    Run("{ ip netns exec " + ns_->Name() + " " + cmd + " >" + dir_ + "/" + log + " 2>&1 & echo $! >" + pidFile + "; }");
    pid_t pid = -1;
    std::ifstream(pidFile) >> pid;
    return pid;
  }

  // Writes the configuration from opts_, starts openvpn and waits until it is ready; used for the
  // first start and by Restart().
  bool startServer() {
    const auto& pki = Pki::Get();
    const auto& o = opts_;
    std::ofstream f(dir_ + "/server.conf");
    // The IPv6 prefix reuses the third octet: for "10.7.249." substr(5, 3) is "249", giving
    // fd00:7:249::/64. data-ciphers lists a single cipher, so negotiation cannot settle on another
    // one from the case table.
    f << "dev tun\nproto " << (o.proto == "tcp" ? "tcp-server" : "udp") << "\nlocal " << endpoint_
      << "\nport 1194\ntopology subnet\nserver " << tunnelNet_ << "0 255.255.255.0\n"
      << "server-ipv6 fd00:7:" << tunnelNet_.substr(5, tunnelNet_.size() - 6) << "::/64\n"
      << "ca " << pki.dir << "/ca.crt\ncert " << pki.dir << "/" << o.certName << ".crt\nkey " << pki.dir << "/"
      << o.certName << ".key\ndh none\ndata-ciphers " << o.cipher << "\nauth " << o.auth
      << "\ndisable-dco\nverb 3\npush \"dhcp-option DNS " << TunnelIP() << "\"\n";
    if (o.tlsCrypt) f << "tls-crypt " << pki.dir << "/tc.key\n";
    // Clients may come without a certificate and are judged by the script alone; openvpn runs such
    // a script only from script-security 2 upwards.
    if (o.userLogin)
      f << "verify-client-cert none\nusername-as-common-name\nscript-security 2\nauth-user-pass-verify " << pki.dir
        << "/check.sh via-file\n";
    f << o.extra;
    f.close();
    // spawn() truncates server.log, so its text is saved first for Sessions().
    Run("cat " + dir_ + "/server.log >> " + dir_ + "/server.log.old 2>/dev/null");
    server_ = spawn("openvpn --config " + dir_ + "/server.conf", "server.log");
    std::string tip = TunnelIP();
    // Ready means that the tunnel address is present and the log reports completion; gives up
    // after 200 tries, at least ten seconds.
    for (int i = 0; i < 200; ++i) {
      if (exec("sh -c 'ip addr | grep -q \"inet " + tip + "/\"'") &&
          Log().find("Initialization Sequence Completed") != std::string::npos)
        return true;
      ::usleep(50000);
    }
    return false;
  }

  ServerOptions opts_;
  std::unique_ptr<dialer::nstest::Netns> ns_;
  std::string endpoint_, tunnelNet_, root_, dir_;
  pid_t server_ = -1, nginx_ = -1, dnsmasq_ = -1;
};

// A DNS query for web.test (A), id 0x4242.
std::string dnsQuery() {
  // The lengths are explicit because the bytes contain zeros, at which a plain C string would end.
  // The name takes 1 + 3 + 1 + 4 + 1 = 10 bytes.
  std::string q("\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string("\x03web\x04test\x00", 10);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

class OpenVPNE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Site::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
  }

  ValueMap entry(const Site& s, const ServerOptions& o, bool certLogin = true) const {
    const auto& pki = Pki::Get();
    ValueMap m{{"name", "ovpn"}, {"type", "openvpn"},        {"server", s.Endpoint()},
               {"port", 1194},   {"proto", o.proto},         {"cipher", o.cipher},
               {"auth", o.auth}, {"ca", pki.File("ca.crt")}, {"udp", true}};
    if (certLogin) {
      m.Set("cert", pki.File("client.crt"));
      m.Set("key", pki.File("client.key"));
    } else {
      m.Set("username", std::string("alice"));
      m.Set("password", std::string("s3cret"));
    }
    if (o.tlsCrypt) m.Set("tls-crypt", pki.File("tc.key"));
    return m;
  }

  // Routing changes only after a successful parse; on an error the engine keeps its earlier route.
  Result<constant::ProxyPtr> install(const ValueMap& option) {
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    engine_.RouteAllTo(*p);
    return p;
  }

  // A failure becomes "curl exit N", which can never equal kPage, so one comparison checks both
  // the exit status and the body.
  std::string curl(const std::string& url, int maxTime = 30) {
    int st = 0;
    auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(engine_.Port()) + " " + url, &st, maxTime);
    return st == 0 ? out : "curl exit " + std::to_string(st);
  }

  std::string dns(const std::string& server) {
    auto ip = IPAddr::Parse(server);
    auto answers =
        testing::SocksUdpExchange(engine_.Port(), 53, dnsQuery(), 1, ip ? ip->As4() : std::array<uint8_t, 4>{});
    return answers.empty() ? "" : answers.front();
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
};

TEST_F(OpenVPNE2E, CiphersTransportsAndLogins) {
  struct Case {
    ServerOptions server;
    bool certLogin = true;
  } cases[] = {
      {{.proto = "udp", .cipher = "AES-128-GCM", .tlsCrypt = true}},
      {{.proto = "tcp", .cipher = "AES-192-GCM"}},
      {{.proto = "udp", .cipher = "AES-256-GCM"}},
      {{.proto = "tcp", .cipher = "CHACHA20-POLY1305", .tlsCrypt = true}},
      {{.proto = "udp", .cipher = "AES-256-CBC", .auth = "SHA256"}},
      {{.proto = "tcp", .cipher = "AES-256-CBC", .auth = "SHA1", .tlsCrypt = true, .userLogin = true}, false},
      {{.proto = "udp", .cipher = "CHACHA20-POLY1305", .userLogin = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.proto + " " + c.server.cipher + " " + c.server.auth +
                 (c.server.tlsCrypt ? " tls-crypt" : "") + (c.certLogin ? " cert" : " user"));
    auto site = Site::Create(c.server);
    ASSERT_TRUE(site) << "the server did not start";
    auto p = install(entry(*site, c.server, c.certLogin));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(curl("http://" + site->TunnelIP() + "/"), kPage) << site->Log();
    auto answer = dns(site->TunnelIP());
    ASSERT_GE(answer.size(), 16u);
    EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
    (void)(*p)->Close();
  }
}

TEST_F(OpenVPNE2E, ServerNotTrustedIsRefused) {
  for (const char* cert : {"foreign", "clientonly"}) {
    SCOPED_TRACE(cert);
    ServerOptions o{.certName = cert};
    auto site = Site::Create(o);
    ASSERT_TRUE(site);
    auto p = install(entry(*site, o));
    ASSERT_TRUE(p);
    // The first nine characters are enough to tell a failure from the page, whatever the exit
    // code.
    EXPECT_EQ(curl("http://" + site->TunnelIP() + "/", 40).substr(0, 9), "curl exit");
    // The refusal has to come during the handshake: a session completed and then dropped would be
    // counted here.
    EXPECT_EQ(site->Sessions(), 0);
    (void)(*p)->Close();
  }
}

TEST_F(OpenVPNE2E, SessionsEndOnSoftResetAndOnASilentServer) {
  // A soft reset from the server: the session ends and the next dial handshakes anew.
  {
    ServerOptions o{.proto = "udp", .extra = "reneg-sec 6\n"};
    auto site = Site::Create(o);
    ASSERT_TRUE(site);
    auto p = install(entry(*site, o));
    ASSERT_TRUE(p);
    ASSERT_EQ(curl("http://" + site->TunnelIP() + "/"), kPage);
    // Nine seconds outlast the six of reneg-sec, so the server's reset falls within the pause and
    // the next request needs a new session.
    std::this_thread::sleep_for(std::chrono::seconds(9));
    EXPECT_EQ(curl("http://" + site->TunnelIP() + "/"), kPage);
    EXPECT_GE(site->Sessions(), 2) << site->Log();
    (void)(*p)->Close();
  }
  // A restarted server over UDP: nothing tells the client, the pushed ping-restart ends the
  // session, and a later dial connects to the new server.
  {
    // The server pushes "ping 1" and "ping-restart 4" to the client, which therefore gives up
    // after four silent seconds.
    ServerOptions o{.proto = "udp", .extra = "keepalive 1 4\n"};
    auto site = Site::Create(o);
    ASSERT_TRUE(site);
    auto p = install(entry(*site, o));
    ASSERT_TRUE(p);
    ASSERT_EQ(curl("http://" + site->TunnelIP() + "/"), kPage);
    ASSERT_TRUE(site->Restart());
    std::string got;
    // Early tries may still go into the dead session and fail, so requests are repeated until one
    // brings the page or 30 have failed.
    for (int i = 0; i < 30 && got != kPage; ++i) {
      got = curl("http://" + site->TunnelIP() + "/", 3);
      if (got != kPage) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(got, kPage);
    (void)(*p)->Close();
  }
}

// A server that stops answering (kill -STOP) during a connection: the pushed ping-restart ends the
// session, and the connection over it ends with it at once rather than at its own time-outs.
TEST_F(OpenVPNE2E, ConnectionsEndWithTheirSession) {
  testing::LogTap tap;
  ServerOptions o{.proto = "udp", .extra = "keepalive 1 3\n"};
  auto site = Site::Create(o);
  ASSERT_TRUE(site);
  auto p = install(entry(*site, o));
  ASSERT_TRUE(p);
  ASSERT_EQ(curl("http://" + site->TunnelIP() + "/"), kPage);
  auto tip = IPAddr::Parse(site->TunnelIP());
  ASSERT_TRUE(tip);
  // SOCKS5 CONNECT to nginx on the tunnel address; one request answered, then nginx keeps the
  // connection open for the next.
  int fd = listener::testutil::Dial(engine_.Port());
  ASSERT_GE(fd, 0);
  auto a = tip->As4();
  std::string req("\x05\x01\x00\x05\x01\x00\x01", 7);
  req.append(reinterpret_cast<const char*>(a.data()), 4);
  req += std::string("\x00\x50", 2);
  ASSERT_TRUE(listener::testutil::SendAll(fd, req));
  ASSERT_EQ(listener::testutil::RecvN(fd, 12).substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  ASSERT_TRUE(listener::testutil::SendAll(fd, "GET / HTTP/1.1\r\nHost: site\r\n\r\n"));
  ASSERT_NE(listener::testutil::RecvUntil(fd, kPage).find(kPage), std::string::npos);
  site->Pause();
  // The session ends 3 s after the last packet; the socket's own read time-out is 10 s.
  EXPECT_TRUE(listener::testutil::PeerClosed(fd));
  ::close(fd);
  // The connection ended with the session's error, told with the proxy's name.
  EXPECT_FALSE(tap.WaitFor({"using ovpn error: openvpn session ended: ", "(ping-restart)"}).empty()) << tap.Text();
  site->Resume();
  (void)(*p)->Close();
}

// A client whose tls-crypt key is not the server's gets no answer at all; its dial's error says
// what it waited for rather than only "context deadline exceeded".
TEST_F(OpenVPNE2E, WrongTlsCryptKeySaysWhatTheDialWaitedFor) {
  testing::LogTap tap;
  ServerOptions o{.proto = "udp", .tlsCrypt = true};
  auto site = Site::Create(o);
  ASSERT_TRUE(site);
  auto key = Pki::Get().dir + "/other-tc.key";
  ASSERT_TRUE(dialer::nstest::Run("openvpn --genkey secret " + key + " >/dev/null 2>&1"));
  auto opt = entry(*site, o);
  opt.Set("tls-crypt", readFile(key));
  auto p = install(opt);
  ASSERT_TRUE(p);
  EXPECT_EQ(curl("http://" + site->TunnelIP() + "/", 20).substr(0, 9), "curl exit");
  EXPECT_FALSE(
      tap.WaitFor({"dial ovpn", "read hard reset response", "tls-crypt key", "context deadline exceeded"}).empty())
      << tap.Text();
  EXPECT_EQ(site->Sessions(), 0);
  (void)(*p)->Close();
}

}  // namespace
}  // namespace vantorel
