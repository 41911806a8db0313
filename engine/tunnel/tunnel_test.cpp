#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/forward_conn.h"
#include "common/net/waiters.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/dns_bridge.h"
#include "tunnel/process.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"
#include "tunnel/udp_nat.h"
#include "tunnel/udp_sender.h"

namespace vantorel::tunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantorel::testing::AsProxy;
using vantorel::testing::DomainSuffixRule;
using vantorel::testing::EchoServer;
using vantorel::testing::IPCIDRRule;
using vantorel::testing::MatchRule;
using vantorel::testing::NewDirect;
using vantorel::testing::NewGroup;
using vantorel::testing::TestAdapter;
using vantorel::testing::TestLoop;

// The literal must parse: the result is dereferenced without a check.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Collects log payloads. Lines are delivered asynchronously: Until waits for a marker line logged
// after the code under test, so everything logged before it has arrived.
class LogCapture {
 public:
  // Subscribing happens here, so a capture must be created before the action whose lines it should
  // hold.
  LogCapture() : sub_(log::Subscribe()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }
  std::vector<std::string> Lines() {
    // Shared by all captures, so no marker text is used twice and one capture cannot stop at
    // another's marker.
    static std::atomic<int> seq{0};
    std::string marker = "--- capture mark " + std::to_string(seq.fetch_add(1));
    log::Debugln("%s", marker);
    for (;;) {
      // If no event comes within ten seconds the loop ends too, and the caller gets what has
      // arrived so far.
      auto ev = sub_->ReceiveFor(std::chrono::seconds(10));
      if (!ev || ev->Payload == marker) break;
      lines_.push_back(ev->Payload);
    }
    // The list grows over the capture's life: a second call returns the earlier lines again plus
    // the new ones. The marker itself is not stored.
    return lines_;
  }
  // Counts lines that contain part, not occurrences within a line. It calls Lines, so it can be
  // called repeatedly on one capture and still sees everything since the capture began.
  int Count(const std::string& part) {
    int n = 0;
    for (auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// A blocking client socket connected to a listener whose accepted side becomes a TcpConn on the
// loop, as a listener would hand it to the tunnel.
struct Client {
  int fd = -1;
  net::ConnPtr accepted;
  uint16_t port = 0;
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(const std::string& s) const { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until n bytes or the end of the stream.
  std::string Recv(size_t n) const {
    std::string out;
    char b[4096];
    while (out.size() < n) {
      ssize_t r = ::read(fd, b, std::min(sizeof b, n - out.size()));
      if (r <= 0) break;
      out.append(b, size_t(r));
    }
    return out;
  }
  bool AtEOF() const {
    char c;
    return ::read(fd, &c, 1) == 0;
  }
  bool AtReset() const {
    char c;
    return ::read(fd, &c, 1) < 0 && errno == ECONNRESET;
  }
};

// Builds both ends of one TCP connection on the calling thread. This works without a second thread
// because connect completes against the listen backlog, before accept4 is called.
std::unique_ptr<Client> connectClient(TestLoop& loop) {
  auto c = std::make_unique<Client>();
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so the kernel picks a free one; getsockname then writes it back into a
  // for the connect below.
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  len = sizeof local;
  ::getsockname(c->fd, reinterpret_cast<sockaddr*>(&local), &len);
  // The client's own port in host order. Tests need it to find this connection's log lines.
  c->port = ntohs(local.sin_port);
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  // The asio socket takes over the descriptor s, so only the client end is closed by hand.
  asio::ip::tcp::socket sock(loop.Io(), asio::ip::tcp::v4(), s);
  c->accepted = net::TcpConn::New(std::move(sock));
  return c;
}

// Describes the connection as a SOCKS5 inbound would. An address literal goes into DstIP and
// leaves Host empty; any other text goes into Host and leaves DstIP unset, so "echo.test" must
// still be resolved on the way.
constant::MetadataPtr metadataFor(const Client& c, const std::string& host, uint16_t dstPort) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = ip("127.0.0.1");
  m->SrcPort = c.port;
  if (auto a = IPAddr::Parse(host)) {
    m->DstIP = *a;
  } else {
    m->Host = host;
  }
  m->DstPort = dstPort;
  return m;
}

// Hosts table filled directly by a test. The flag in the result says whether the entry is of the
// kind asked for: an address entry is returned with true for isDomain false, and with false for
// isDomain true. An unknown name gives no value and false.
class hostsTable final : public resolver::Hosts {
 public:
  std::map<std::string, resolver::HostValue> entries;
  std::pair<std::optional<resolver::HostValue>, bool> Search(const std::string& name, bool isDomain) const override {
    auto it = entries.find(name);
    if (it == entries.end()) return {std::nullopt, false};
    if (isDomain) return {it->second, it->second.IsDomain};
    return {it->second, !it->second.IsDomain};
  }
};

// fake-ip mode with the range 198.18.0.0/16 and the given records.
class fakeEnhancer final : public resolver::Enhancer {
 public:
  std::map<IPAddr, std::string> records;
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const IPAddr& a) const override { return a.Is4() && a.As4()[0] == 198 && a.As4()[1] == 18; }
  std::optional<std::string> FindHostByIP(const IPAddr& a) const override {
    auto it = records.find(a);
    // An address inside the fake range can still lack a record; that is the case the tunnel
    // reports as missing.
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
};

// Answers every name with one address; `during` runs inside the look-up.
class fixedResolver final : public resolver::Resolver {
 public:
  explicit fixedResolver(IPAddr a) : addr_(std::move(a)) {}
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string) override {
    lookups.fetch_add(1);
    auto d = std::move(during);  // runs once, kept alive by this frame while it runs
    // A moved-from std::function has an unspecified state, so it is cleared explicitly. Without
    // this a look-up nested inside d could run the hook again.
    during = nullptr;
    if (d) co_await d();
    resolver::IPs out;
    out.push_back(addr_);
    co_return out;
  }
  Task<Result<resolver::IPs>> LookupIPv4(const Context& ctx, std::string host) override {
    // Goes through LookupIP, so a v4 look-up also counts once in lookups and also runs the hook.
    auto t = LookupIP(ctx, std::move(host));
    co_return co_await std::move(t);
  }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override {
    // Fails without touching lookups, so the counter holds only look-ups that went through
    // LookupIP.
    co_return Fail(resolver::ErrIPVersion());
  }
  bool Invalid() const override { return true; }

  std::function<Task<void>()> during;
  std::atomic<int> lookups{0};

 private:
  IPAddr addr_;
};

// A dispatcher with the HTTP sniffer on `port` that routes by the sniffed name; disabled when
// port is 0.
SnifferDispatcherPtr httpSniffer(uint16_t port) {
  sniffer::Config cfg;
  cfg.Enable = port != 0;
  cfg.ParsePureIp = true;
  if (port) {
    sniffer::SnifferConfig sc;
    sc.OverrideDest = true;
    // A range from port to port holds just that one port, so connections to other ports are not
    // sniffed.
    sc.Ports = utils::IntRanges<uint16_t>{utils::Range<uint16_t>(port, port)};
    cfg.Sniffers[sniffer::Type::HTTP] = sc;
  }
  return sniffer::NewDispatcher(cfg).first;
}

// Gives each test a running tunnel whose outbounds all end in one direct adapter. Since GLOBAL and
// Proxy are groups around direct_, its dial counter and its replaceable dial function cover
// traffic sent through them as well.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = std::make_shared<Tunnel>();
    // A new tunnel starts suspended and would refuse every connection.
    t_->SetStatus(TunnelStatus::Running);
    direct_ = NewDirect();
    // The group is what makes log lines read Proxy[DIRECT]: the group's name, then the member
    // chosen.
    proxy_ = NewGroup("Proxy", AsProxy(direct_));
    installProxies();
  }
  void TearDown() override {
    // These are process-wide, so whatever a test leaves here would be seen by the next one.
    // JoinHook matters most: tests give it lambdas that refer to their own local variables.
    resolver::SetDefaultHosts(nullptr);
    resolver::SetEnhancer(nullptr);
    resolver::SetDefaultResolver(nullptr);
    SetProcessFinder({});
    statistic::JoinHook = nullptr;
  }
  void installProxies(std::vector<std::shared_ptr<TestAdapter>> extra = {}) {
    ProxyTable p{{"DIRECT", AsProxy(direct_)},
                 {"GLOBAL", AsProxy(NewGroup("GLOBAL", AsProxy(direct_)))},
                 {"Proxy", AsProxy(proxy_)}};
    // Entries are keyed by the adapter's own name, so an extra with a built-in name replaces the
    // built-in one. The update replaces the whole table, so each call starts again from the three
    // defaults.
    for (auto& a : extra) p[a->Name()] = AsProxy(a);
    t_->UpdateProxies(std::move(p), {});
  }
  // Hands c to the tunnel on the loop; the future is ready when the tunnel is done with it.
  std::future<void> handle(Client& c, constant::MetadataPtr m) {
    return asio::co_spawn(loop_.Io(), t_->HandleTCPConn(c.accepted, std::move(m)), asio::use_future);
  }
  // Blocks until the walk is finished, which keeps the captured references valid. m is changed in
  // place: afterwards it holds the address or process found on the way.
  Result<Route> resolve(constant::Metadata& m) {
    return loop_.Run([&]() -> Task<Result<Route>> {
      auto task = t_->ResolveMetadata(m);
      co_return co_await std::move(task);
    });
  }

  // Must stay the first member: echo_ is built from its io context, and members are destroyed in
  // reverse, so the loop outlives everything that runs on it.
  TestLoop loop_;
  EchoServer echo_{loop_.Io()};
  TunnelPtr t_;
  std::shared_ptr<TestAdapter> direct_, proxy_;
};

TEST(TunnelModeTest, Texts) {
  struct Case {
    std::string text;
    bool ok;
    TunnelMode want;
  } cases[] = {{"GLOBAL", true, TunnelMode::Global},
               {"Rule", true, TunnelMode::Rule},
               {"direct", true, TunnelMode::Direct},
               {"rule ", false, TunnelMode::Direct},
               {"", false, TunnelMode::Direct}};
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::Direct;
    auto r = UnmarshalText(c.text, m);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "invalid mode");
    }
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(MarshalText(TunnelMode::Global), "global");
  EXPECT_EQ(StatusMapping().at("inner"), TunnelStatus::Inner);
  EXPECT_EQ(String(TunnelStatus::Running), "running");
  FindProcessMode f = FindProcessMode::Strict;
  EXPECT_TRUE(UnmarshalText("ALWAYS", f));
  EXPECT_EQ(f, FindProcessMode::Always);
  EXPECT_FALSE(UnmarshalText("sometimes", f));
  EXPECT_EQ(f, FindProcessMode::Always);

  Tunnel fresh;  // before the first configuration nothing is let in
  EXPECT_EQ(fresh.Status(), TunnelStatus::Suspend);
  EXPECT_EQ(fresh.Mode(), TunnelMode::Rule);
  EXPECT_EQ(fresh.FindProcessMode(), FindProcessMode::Strict);
}

TEST(FixMetadataTest, IPLiteralHostBecomesAddress) {
  struct Case {
    std::string host;
    std::string dst;
    std::string wantHost;
    std::string wantDst;
  } cases[] = {{"1.2.3.4", "", "", "1.2.3.4"},
               {"::ffff:1.2.3.4", "", "", "1.2.3.4"},
               {"example.com", "::ffff:5.6.7.8", "example.com", "5.6.7.8"},
               {"2001:db8::1", "", "", "2001:db8::1"}};
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    // An empty text does not parse, so ip must not be called with it; DstIP then stays unset.
    if (!c.dst.empty()) m.DstIP = ip(c.dst.c_str());
    FixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host;
    EXPECT_EQ(m.DstIP.String(), c.wantDst) << c.host;
  }
}

// Provider whose proxy list is set directly by the test. Updates and health checks succeed at once
// and do nothing.
class fakeProvider final : public constant::provider::ProxyProvider {
 public:
  std::vector<constant::ProxyPtr> proxies;
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return "sub"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  int Count() const override { return int(proxies.size()); }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, unsigned) override {}
  void Touch() override {}
  uint32_t Version() const override { return 1; }
};

TEST_F(TunnelTest, ProxiesWithProvidersAndSnapshots) {
  auto a1 = std::make_shared<TestAdapter>("A", constant::AdapterType::Http);
  auto a2 = std::make_shared<TestAdapter>("A", constant::AdapterType::Socks5);
  auto provider = std::make_shared<fakeProvider>();
  provider->proxies = {AsProxy(a2)};
  t_->UpdateProxies({{"A", AsProxy(a1)}, {"DIRECT", AsProxy(direct_)}}, {{"sub", provider}});
  auto before = t_->ProxyTableSnapshot();

  auto all = t_->ProxiesWithProviders();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("A")->Type(), constant::AdapterType::Socks5);  // the provider's wins

  t_->UpdateProxies({}, {});
  t_->UpdateProxies({}, {});
  EXPECT_EQ(all.size(), 2u);      // the caller's copy is its own
  EXPECT_EQ(before->size(), 2u);  // a reader keeps the table it took
  EXPECT_TRUE(t_->ProxiesWithProviders().empty());
  EXPECT_TRUE(t_->Providers()->empty());
}

TEST_F(TunnelTest, SniffingSwitch) {
  t_->UpdateSniffer(httpSniffer(0));
  EXPECT_FALSE(t_->Sniffing());
  t_->SetSniffing(true);  // no enabled dispatcher: ignored
  EXPECT_FALSE(t_->Sniffing());
  // Installing an enabled dispatcher switches sniffing on by itself, with no call to SetSniffing.
  t_->UpdateSniffer(httpSniffer(80));
  EXPECT_TRUE(t_->Sniffing());
  t_->SetSniffing(false);
  EXPECT_FALSE(t_->Sniffing());
  t_->UpdateSniffer(nullptr);
  EXPECT_FALSE(t_->Sniffing());
}

// A connection routed each way reaches the echo server and logs its line exactly.
TEST_F(TunnelTest, RoutesAndLogs) {
  t_->UpdateRules({DomainSuffixRule("nomatch.test", "Proxy"), IPCIDRRule("127.0.0.0/8", "Proxy")}, {}, {});
  struct Case {
    TunnelMode mode;
    std::string specialProxy;
    bool rules;
    std::string line;  // after "[TCP] 127.0.0.1:<client> --> 127.0.0.1:<echo>"
  } cases[] = {
      {TunnelMode::Rule, "", true, " match IPCIDR(127.0.0.0/8) using Proxy[DIRECT]"},
      {TunnelMode::Rule, "", false, " doesn't match any rule using DIRECT"},
      {TunnelMode::Global, "", true, " using GLOBAL"},
      {TunnelMode::Direct, "", true, " using DIRECT"},
      {TunnelMode::Global, "Proxy", true, " using Proxy[DIRECT]"},
  };
  for (const auto& c : cases) {
    if (!c.rules) t_->UpdateRules({}, {}, {});
    t_->SetMode(c.mode);
    LogCapture logs;
    auto client = connectClient(loop_);
    auto m = metadataFor(*client, "127.0.0.1", echo_.Port());
    m->SpecialProxy = c.specialProxy;
    auto done = handle(*client, m);
    client->Send("ping");
    EXPECT_EQ(client->Recv(4), "ping");
    ::shutdown(client->fd, SHUT_WR);
    EXPECT_TRUE(client->AtEOF());
    done.get();
    std::string want =
        "[TCP] 127.0.0.1:" + std::to_string(client->port) + " --> 127.0.0.1:" + std::to_string(echo_.Port()) + c.line;
    EXPECT_EQ(logs.Count(want), 1) << want;
  }
}

// An outbound stream whose reads fail with an error of its own (not an end or a reset).
class failingReads final : public net::ForwardConn<> {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(Error::New("boom")); }
  Task<Result<void>> ReadBuffer(buf::Buffer&) override { co_return Fail(Error::New("boom")); }
};

// The connection's line is written once the relay runs, and still before what the relay's end
// tells: here the outbound side breaks at once.
TEST_F(TunnelTest, ConnectionLineComesBeforeTheRelaysError) {
  direct_->dial = [](const Context& ctx, const constant::Metadata& m) -> Task<Result<constant::ConnPtr>> {
    std::string address = vantorel::testing::DialAddress(m);
    auto c = co_await dialer::DialContext(ctx, "tcp", address);
    if (!c) co_return Fail(c.error());
    constant::ConnPtr out =
        std::make_shared<vantorel::testing::ChainConn>(std::make_shared<failingReads>(std::move(*c)), address);
    co_return out;
  };
  LogCapture logs;
  auto client = connectClient(loop_);
  client->Send("hi");
  auto done = handle(*client, metadataFor(*client, "127.0.0.1", echo_.Port()));
  // The outbound broke: the client learns it by a reset, not by an orderly end.
  EXPECT_TRUE(client->AtReset());
  done.get();
  const std::string flow =
      "[TCP] 127.0.0.1:" + std::to_string(client->port) + " --> 127.0.0.1:" + std::to_string(echo_.Port());
  std::vector<std::string> tunnelLines;
  for (const auto& l : logs.Lines()) {
    if (l.starts_with(flow)) tunnelLines.push_back(l);
  }
  EXPECT_THAT(tunnelLines, ::testing::ElementsAre(flow + " doesn't match any rule using DIRECT",
                                                  flow + " using DIRECT error: boom"));
}

// A host of the hosts table is dialled by its address; the published record keeps the host.
TEST_F(TunnelTest, HostsEntryDialledByAddress) {
  auto hosts = std::make_shared<hostsTable>();
  hosts->entries["echo.test"] = resolver::HostValue{false, {ip("127.0.0.1")}, ""};
  resolver::SetDefaultHosts(hosts);
  constant::MetadataPtr published;
  // Keeps the record's metadata pointer, so it can still be inspected after the connection has
  // ended.
  statistic::JoinHook = [&](const statistic::TrackerPtr& tr) { published = tr->Info()->Metadata; };
  std::string dialled;
  // Notes the address the adapter would dial, then does the real dial. sys is held by value inside
  // the lambda, so it lives as long as the adapter keeps the function.
  direct_->dial = [&dialled, sys = TestAdapter::SystemDial()](const Context& ctx, const constant::Metadata& m) {
    dialled = vantorel::testing::DialAddress(m);
    return sys(ctx, m);
  };
  LogCapture logs;
  auto client = connectClient(loop_);
  auto done = handle(*client, metadataFor(*client, "echo.test", echo_.Port()));
  client->Send("hi");
  EXPECT_EQ(client->Recv(2), "hi");
  ::close(client->fd);
  client->fd = -1;
  // dialled and published are written on the loop thread; waiting here is what makes it sound to
  // read them below.
  done.get();
  EXPECT_EQ(dialled, "127.0.0.1:" + std::to_string(echo_.Port()));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->Host, "echo.test");
  EXPECT_EQ(published->DstIP.String(), "127.0.0.1");
  EXPECT_EQ(published->DNSMode, constant::DNSMode::Hosts);
  EXPECT_EQ(logs.Count("--> echo.test:" + std::to_string(echo_.Port()) + " doesn't match any rule using DIRECT"), 1);
}

// The client's first bytes go out with the outbound's handshake and start the upload count.
TEST_F(TunnelTest, EarlyDataCountsAsUpload) {
  direct_->dial = TestAdapter::SystemDial(/*needHandshake=*/true);
  // -1 tells a hook that never ran from a count of zero.
  int64_t uploadAtJoin = -1;
  statistic::JoinHook = [&](const statistic::TrackerPtr& tr) { uploadAtJoin = tr->Info()->UploadTotal.Load(); };
  auto client = connectClient(loop_);
  std::string first(120, 'x');
  client->Send(first);  // already there when the tunnel takes the connection
  auto done = handle(*client, metadataFor(*client, "127.0.0.1", echo_.Port()));
  EXPECT_EQ(client->Recv(120), first);
  // If the early bytes were sent a second time by the relay, they would turn up here in place of
  // "more".
  client->Send("more");
  EXPECT_EQ(client->Recv(4), "more");
  ::close(client->fd);
  client->fd = -1;
  done.get();
  // The full 120 bytes are already counted when the connection is registered, before the relay has
  // moved anything.
  EXPECT_EQ(uploadAtJoin, 120);
}

TEST_F(TunnelTest, DialRetries) {
  auto failing = std::make_shared<TestAdapter>("Fail", constant::AdapterType::Http);
  installProxies({failing});
  struct Case {
    Error err;
    bool withRule;
    int attempts;
    std::string line;
  } cases[] = {
      {Error::New("boom"), false, 10, "[TCP] dial Fail 127.0.0.1:%d --> 127.0.0.1:9 error: boom"},
      {Errorf("%w: %s", resolver::ErrIPNotFound(), std::string("x.test")), true, 1,
       "[TCP] dial Fail (match Match/) 127.0.0.1:%d --> 127.0.0.1:9 error: couldn't find ip: x.test"},
      {Errorf("%w to: %s", loopback::ErrReject(), std::string("127.0.0.1:9")), false, 1,
       "[TCP] dial Fail 127.0.0.1:%d --> 127.0.0.1:9 error: reject loopback connection to: 127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    failing->dials = 0;
    auto err = c.err;
    failing->dial = [err](const Context&, const constant::Metadata&) -> Task<Result<constant::ConnPtr>> {
      co_return Fail(err);
    };
    if (c.withRule) {
      t_->UpdateRules({MatchRule("Fail")}, {}, {});
    } else {
      t_->UpdateRules({}, {}, {});
    }
    LogCapture logs;
    auto client = connectClient(loop_);
    auto m = metadataFor(*client, "127.0.0.1", 9);
    if (!c.withRule) m->SpecialProxy = "Fail";
    handle(*client, m).get();
    EXPECT_EQ(failing->dials.load(), c.attempts);
    EXPECT_EQ(logs.Count(text::Sprintf(c.line, client->port)), c.attempts) << c.line;
    EXPECT_EQ(logs.Count("using"), 0);  // no routing line without a connection
    EXPECT_TRUE(client->AtReset());     // as a refused connect tells it, not as an answer that ended
  }
}

// The dial's 5 s deadline holds for a dial that never ends by itself, counted from the dial's
// start, also when no attempt waited before it stalled (its timer is armed at the first wait).
TEST_F(TunnelTest, StalledDialEndsAtTheDeadline) {
  auto stalling = std::make_shared<TestAdapter>("Stall", constant::AdapterType::Http);
  installProxies({stalling});
  stalling->dial = [&](const Context& ctx, const constant::Metadata&) -> Task<Result<constant::ConnPtr>> {
    if (stalling->dials.load() == 1) co_return Fail(Error::New("refused"));  // at once, without a wait
    co_await ctx.Wait();
    co_return Fail(*ctx.Err());
  };
  LogCapture logs;
  auto client = connectClient(loop_);
  auto m = metadataFor(*client, "127.0.0.1", 9);
  m->SpecialProxy = "Stall";
  const auto start = Clock::now();
  auto done = handle(*client, m);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_EQ(stalling->dials.load(), 2);
  EXPECT_EQ(logs.Count("error: context deadline exceeded"), 1);
  EXPECT_TRUE(client->AtReset());
}

TEST_F(TunnelTest, StatusGate) {
  struct Case {
    TunnelStatus status;
    constant::Type type;
    bool passes;
    // Set while the connection is handled: an apply that ends (the engine's own connections
    // wait for it; the others are closed at once).
    std::optional<TunnelStatus> then;
  } cases[] = {{TunnelStatus::Suspend, constant::Type::SOCKS5, false, TunnelStatus::Running},
               {TunnelStatus::Suspend, constant::Type::INNER, true, TunnelStatus::Inner},
               {TunnelStatus::Inner, constant::Type::SOCKS5, false},
               {TunnelStatus::Inner, constant::Type::INNER, true},
               {TunnelStatus::Running, constant::Type::SOCKS5, true}};
  for (const auto& c : cases) {
    t_->SetStatus(c.status);
    direct_->dials = 0;
    LogCapture logs;
    auto client = connectClient(loop_);
    auto m = metadataFor(*client, "127.0.0.1", echo_.Port());
    m->Type = c.type;
    auto done = handle(*client, m);
    if (c.then) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      t_->SetStatus(*c.then);
    }
    if (c.passes) {
      client->Send("x");
      EXPECT_EQ(client->Recv(1), "x");
      ::shutdown(client->fd, SHUT_WR);
    }
    EXPECT_TRUE(client->AtEOF());
    done.get();
    EXPECT_EQ(direct_->dials.load(), c.passes ? 1 : 0);
    EXPECT_EQ(logs.Lines().empty(), !c.passes);
  }
}

TEST_F(TunnelTest, InvalidMetadataAndMissingFakeRecord) {
  {
    LogCapture logs;
    auto client = connectClient(loop_);
    auto m = metadataFor(*client, "127.0.0.1", 80);
    m->DstIP = IPAddr();
    handle(*client, m).get();
    EXPECT_TRUE(client->AtEOF());
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("[Metadata] not valid: constant.Metadata{NetWork:0, Type:3, "));
  }
  auto enhancer = std::make_shared<fakeEnhancer>();
  resolver::SetEnhancer(enhancer);
  auto hosts = std::make_shared<hostsTable>();
  hosts->entries["echo.test"] = resolver::HostValue{false, {ip("127.0.0.1")}, ""};
  resolver::SetDefaultHosts(hosts);
  {
    LogCapture logs;
    auto client = connectClient(loop_);
    handle(*client, metadataFor(*client, "198.18.0.5", echo_.Port())).get();
    EXPECT_TRUE(client->AtEOF());
    EXPECT_EQ(direct_->dials.load(), 0);
    EXPECT_EQ(logs.Count("[Metadata PreHandle] error: fake DNS record 198.18.0.5 missing"), 1);
    EXPECT_EQ(
        logs.Count("[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:" +
                   std::to_string(client->port) + " --> 198.18.0.5:" + std::to_string(echo_.Port()) + ", give up"),
        1);
  }
  {
    // A sniffed name rescues the connection: it is routed and dialled by that name.
    t_->UpdateSniffer(httpSniffer(echo_.Port()));
    LogCapture logs;
    auto client = connectClient(loop_);
    const std::string request = "GET / HTTP/1.1\r\nHost: echo.test\r\n\r\n";
    client->Send(request);
    auto done = handle(*client, metadataFor(*client, "198.18.0.5", echo_.Port()));
    EXPECT_EQ(client->Recv(request.size()), request);
    ::shutdown(client->fd, SHUT_WR);
    EXPECT_TRUE(client->AtEOF());
    done.get();
    EXPECT_EQ(logs.Count("--> echo.test:" + std::to_string(echo_.Port()) + " doesn't match any rule using DIRECT"), 1);
  }
  {
    // A fake address with a record becomes its name.
    enhancer->records[ip("198.18.0.7")] = "echo.test";
    constant::Metadata m;
    m.DstIP = ip("198.18.0.7");
    ASSERT_TRUE(PreHandleMetadata(m));
    EXPECT_EQ(m.Host, "echo.test");
    EXPECT_FALSE(m.DstIP.IsValid());
    EXPECT_EQ(m.DNSMode, constant::DNSMode::FakeIP);
  }
}

TEST_F(TunnelTest, RuleWalk) {
  auto pass = std::make_shared<TestAdapter>("PassAll", constant::AdapterType::Pass);
  auto passGroup = NewGroup("ToPass", AsProxy(pass));
  auto noUDP = std::make_shared<TestAdapter>("NoUDP", constant::AdapterType::Http);
  auto withUDP = std::make_shared<TestAdapter>("WithUDP", constant::AdapterType::Socks5);
  withUDP->supportUDP = true;
  installProxies({pass, passGroup, noUDP, withUDP});
  t_->UpdateRules(
      {DomainSuffixRule("a.test", "ToPass"), DomainSuffixRule("a.test", "Missing"), DomainSuffixRule("a.test", "NoUDP"),
       DomainSuffixRule("a.test", "WithUDP"), DomainSuffixRule("b.test", "NoUDP")},
      {{"sub", {MatchRule("Proxy")}}}, {});
  struct Case {
    std::string host;
    constant::NetWork net;
    std::string specialRules;
    std::string want;  // proxy name; "" for an error
    bool hasRule;
  } cases[] = {
      {"x.a.test", constant::NetWork::TCP, "", "NoUDP", true},  // Pass and missing targets skipped
      {"x.a.test", constant::NetWork::UDP, "", "WithUDP", true},
      {"b.test", constant::NetWork::UDP, "", "DIRECT", false},  // nothing left: DIRECT
      {"c.test", constant::NetWork::TCP, "", "DIRECT", false},
      {"x.a.test", constant::NetWork::TCP, "sub", "Proxy", true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    constant::Metadata m;
    m.Host = c.host;
    m.NetWork = c.net;
    m.DstPort = 443;
    m.SpecialRules = c.specialRules;
    auto r = resolve(m);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->proxy->Name(), c.want) << c.host;
    EXPECT_EQ(r->rule != nullptr, c.hasRule) << c.host;
    if (c.specialRules.empty() && c.host == "x.a.test") {
      EXPECT_EQ(logs.Count("ToPass match Pass rule"), 1);
      EXPECT_EQ(logs.Count("Missing"), 0);
      EXPECT_EQ(logs.Count("NoUDP UDP is not supported"), c.net == constant::NetWork::UDP ? 1 : 0);
    }
    if (!c.specialRules.empty()) {
      EXPECT_EQ(logs.Count("[Rule] use sub rules"), 1);
    }
  }
  constant::Metadata m;
  m.Host = "a.test";
  m.SpecialProxy = "Nope";
  auto r = resolve(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy Nope not found");
}

// A rule that needs the address or the process gets it looked up (once) and is asked again.
TEST_F(TunnelTest, LookupsForRules) {
  auto res = std::make_shared<fixedResolver>(ip("10.1.2.3"));
  resolver::SetDefaultResolver(res);
  std::atomic<int> finds{0};
  SetProcessFinder([&](std::string network, IPAddr, uint16_t) -> Task<Result<ProcessInfo>> {
    finds.fetch_add(1);
    EXPECT_EQ(network, "tcp");
    co_return ProcessInfo{501, "/usr/bin/curl"};
  });
  auto cidr = IPCIDRRule("10.0.0.0/8", "Proxy");
  auto byProcess = std::make_shared<vantorel::testing::TestRule>(
      constant::RuleType::ProcessName, "curl", "GLOBAL", [](constant::Metadata& m, const constant::RuleMatchHelper& h) {
        if (m.Process.empty() && h.FindProcess) h.FindProcess();
        return m.Process == "curl";
      });
  t_->UpdateRules({DomainSuffixRule("none.test", "Proxy"), byProcess, cidr}, {}, {});

  struct Case {
    FindProcessMode fpm;
    TunnelMode mode;
    std::string want;
    int finds;
  } cases[] = {
      {FindProcessMode::Strict, TunnelMode::Rule, "GLOBAL", 1},
      {FindProcessMode::Off, TunnelMode::Rule, "Proxy", 0},
      {FindProcessMode::Always, TunnelMode::Direct, "DIRECT", 1},
  };
  for (const auto& c : cases) {
    finds = 0;
    res->lookups = 0;
    t_->SetFindProcessMode(c.fpm);
    t_->SetMode(c.mode);
    constant::Metadata m;
    m.Host = "svc.test";
    m.DstPort = 80;
    m.SrcIP = ip("127.0.0.1");
    m.SrcPort = 5000;
    auto r = resolve(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->proxy->Name(), c.want);
    EXPECT_EQ(finds.load(), c.finds);
    if (c.finds) {
      EXPECT_EQ(m.Process, "curl");
      EXPECT_EQ(m.ProcessPath, "/usr/bin/curl");
      EXPECT_EQ(m.Uid, 501u);
    }
    if (c.want == "Proxy") {
      EXPECT_EQ(res->lookups.load(), 1);
      EXPECT_EQ(m.DstIP.String(), "10.1.2.3");
    }
  }

  // Inner connections never look up a process; a failed name look-up is not repeated.
  t_->SetFindProcessMode(FindProcessMode::Always);
  t_->SetMode(TunnelMode::Rule);
  finds = 0;
  constant::Metadata inner;
  inner.Type = constant::Type::INNER;
  inner.Host = "svc.test";
  ASSERT_TRUE(resolve(inner));
  EXPECT_EQ(finds.load(), 0);
}

// Configuration updates made while a rule walk waits in a look-up, and a walk nested in that
// look-up (a DNS upstream routed by the rules), neither wait for each other nor change the
// running walk's tables.
TEST_F(TunnelTest, UpdatesDuringRuleWalkDoNotBlock) {
  auto res = std::make_shared<fixedResolver>(ip("10.9.9.9"));
  resolver::SetDefaultResolver(res);
  t_->UpdateRules({IPCIDRRule("10.0.0.0/8", "Proxy")}, {}, {});
  bool nestedOK = false;
  // Runs in the middle of the outer walk, while it waits for the address its rule needs. If that
  // walk held a lock across the wait, the updates here would never return and the test would hang.
  res->during = [&]() -> Task<void> {
    t_->UpdateRules({}, {}, {});
    t_->UpdateProxies({{"DIRECT", AsProxy(direct_)}}, {});
    constant::Metadata upstream;
    upstream.Type = constant::Type::INNER;
    upstream.DstIP = ip("10.0.0.53");
    upstream.DstPort = 53;
    auto nested = t_->ResolveMetadata(upstream);
    auto r = co_await std::move(nested);
    nestedOK = r && r->proxy->Name() == "DIRECT" && !r->rule;  // the new tables
  };
  constant::Metadata m;
  m.Host = "svc.test";
  m.DstPort = 443;
  auto r = resolve(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->proxy->Name(), "Proxy");  // the tables the walk started with
  EXPECT_TRUE(nestedOK);
  EXPECT_TRUE(t_->Rules()->empty());
}

// A DNS upstream sent through the rules is routed, logged and dialled by this tunnel.
TEST_F(TunnelTest, DNSDialerThroughRules) {
  t_->UpdateRules({IPCIDRRule("127.0.0.0/8", "Proxy")}, {}, {});
  DNSDialer d(nullptr, nullptr, "RULES", NewDNSDialerTunnel(t_));
  LogCapture logs;
  std::string address = "127.0.0.1:" + std::to_string(echo_.Port());
  auto echoed = loop_.Run([&]() -> Task<std::string> {
    std::string network = "tcp";
    Context bg = Context::Background();  // outlives the dial, which keeps a reference
    auto dialing = d.DialContext(bg, network, address);
    auto c = co_await std::move(dialing);
    // The error text is returned as the result, so a failed dial shows its reason in the
    // comparison below.
    if (!c) co_return "dial: " + c.error().Message();
    const std::string msg = "query";
    auto bytes = std::as_bytes(std::span(msg.data(), msg.size()));
    auto w = co_await (*c)->Write(bytes);
    std::array<std::byte, 16> b{};
    auto r = co_await (*c)->Read(b);
    (void)(*c)->Close();
    // Checked after Close, so the connection is closed on the failing path as well.
    if (!w || !r) co_return std::string("io failed");
    co_return std::string(reinterpret_cast<const char*>(b.data()), *r);
  });
  EXPECT_EQ(echoed, "query");
  EXPECT_EQ(logs.Count("[TCP] kestrovan --> " + address + " match IPCIDR(127.0.0.0/8) using Proxy[DIRECT]"), 1);
}

// Replies a listener sent back to its client.
struct replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // payload, apparent source
  // False after ten seconds without n replies. The predicate is checked before waiting, so replies
  // that arrived earlier count. The lock is released on return, so a test must take mu again to
  // read got.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

class testPacket final : public constant::UDPPacket {
 public:
  testPacket(std::string data, uint16_t clientPort, std::shared_ptr<replies> r, std::atomic<int>& drops,
             Clock::duration idle = {})
      : data_(std::move(data)),
        client_(NetAddr::Udp({ip("127.0.0.1"), clientPort})),
        r_(std::move(r)),
        drops_(drops),
        idle_(idle) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_.data(), data_.size())); }
  void Drop() override { drops_.fetch_add(1); }
  NetAddr LocalAddr() const override { return client_; }
  Clock::duration IdleTimeout() const override { return idle_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    {
      std::lock_guard lk(r_->mu);
      r_->got.emplace_back(std::string(reinterpret_cast<const char*>(b.data()), b.size()), from.String());
    }
    r_->cv.notify_all();
    co_return b.size();
  }

 private:
  std::string data_;
  NetAddr client_;
  std::shared_ptr<replies> r_;
  std::atomic<int>& drops_;
  Clock::duration idle_;
};

class UDPTest : public TunnelTest {
 protected:
  void send(const std::string& data, uint16_t clientPort, const char* dst, uint16_t dstPort,
            Clock::duration idle = {}) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->Type = constant::Type::SOCKS5;
    m->SrcIP = ip("127.0.0.1");
    m->SrcPort = clientPort;
    m->DstIP = ip(dst);
    m->DstPort = dstPort;
    t_->HandleUDPPacket(std::make_shared<testPacket>(data, clientPort, replies_, drops_, idle), m);
  }
  // Ends the flow of a client and waits until it has left the flow table.
  void endFlow(uint16_t clientPort) {
    auto [s, loaded] = t_->NatTable()->GetOrCreate("127.0.0.1:" + std::to_string(clientPort), [] { return nullptr; });
    if (s) s->Close();
    auto& table = static_cast<FlowTable&>(*t_->NatTable());
    for (int i = 0; i < 500 && table.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool dropsReach(int n) {
    for (int i = 0; i < 500 && drops_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return drops_.load() == n;
  }

  // Uses the base class's loop, which is built before this member and destroyed after it.
  vantorel::testing::UDPEchoServer udpEcho_{loop_.Io()};
  std::shared_ptr<replies> replies_ = std::make_shared<replies>();
  std::atomic<int> drops_{0};
};

TEST_F(UDPTest, FlowThroughDirect) {
  LogCapture logs;
  const std::string echo = "127.0.0.1:" + std::to_string(udpEcho_.Port());
  send("one", 40001, "127.0.0.1", udpEcho_.Port());
  // Same client port as the first packet, so it joins the existing flow: one table entry and one
  // routing line for both.
  send("two", 40001, "127.0.0.1", udpEcho_.Port());
  ASSERT_TRUE(replies_->WaitFor(2));
  {
    std::lock_guard lk(replies_->mu);
    EXPECT_EQ(replies_->got[0], std::make_pair(std::string("one"), echo));
    EXPECT_EQ(replies_->got[1], std::make_pair(std::string("two"), echo));
  }
  EXPECT_TRUE(dropsReach(2));  // every packet released once it was sent
  EXPECT_EQ(static_cast<FlowTable&>(*t_->NatTable()).Size(), 1);
  endFlow(40001);
  EXPECT_EQ(static_cast<FlowTable&>(*t_->NatTable()).Size(), 0);
  EXPECT_EQ(logs.Count("[UDP] 127.0.0.1:40001 --> " + echo + " doesn't match any rule using DIRECT"), 1);
  // Packet flows are opened through the adapter's listen function, so the dial counter stays
  // untouched.
  EXPECT_EQ(direct_->dials.load(), 0);
}

// A listener's idle time shorter than the tunnel's ends the flow on its own: the next packet of
// the client opens a new one.
TEST_F(UDPTest, PacketIdleTimeEndsTheFlow) {
  LogCapture logs;
  const auto idle = std::chrono::milliseconds(150);
  send("one", 40006, "127.0.0.1", udpEcho_.Port(), idle);
  ASSERT_TRUE(replies_->WaitFor(1));
  auto& table = static_cast<FlowTable&>(*t_->NatTable());
  for (int i = 0; i < 300 && table.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(table.Size(), 0);
  send("two", 40006, "127.0.0.1", udpEcho_.Port(), idle);
  ASSERT_TRUE(replies_->WaitFor(2));
  endFlow(40006);
  EXPECT_EQ(logs.Count("[UDP] 127.0.0.1:40006 --> "), 2);
}

// A flow to a fake address is dialled by its name; replies show the fake address as their source.
TEST_F(UDPTest, FakeIPRepliesComeFromTheFakeAddress) {
  auto enhancer = std::make_shared<fakeEnhancer>();
  enhancer->records[ip("198.18.0.9")] = "echo.test";
  resolver::SetEnhancer(enhancer);
  auto hosts = std::make_shared<hostsTable>();
  hosts->entries["echo.test"] = resolver::HostValue{false, {ip("127.0.0.1")}, ""};
  resolver::SetDefaultHosts(hosts);
  LogCapture logs;

  send("fake", 40002, "198.18.0.9", udpEcho_.Port());
  ASSERT_TRUE(replies_->WaitFor(1));
  {
    std::lock_guard lk(replies_->mu);
    EXPECT_EQ(replies_->got[0], std::make_pair(std::string("fake"), "198.18.0.9:" + std::to_string(udpEcho_.Port())));
  }
  // No record: dropped before a flow exists.
  send("lost", 40003, "198.18.0.10", udpEcho_.Port());
  EXPECT_TRUE(dropsReach(2));
  EXPECT_EQ(static_cast<FlowTable&>(*t_->NatTable()).Size(), 1);
  endFlow(40002);
  EXPECT_EQ(logs.Count("[Metadata PreHandle] error: fake DNS record 198.18.0.10 missing"), 1);
  EXPECT_EQ(logs.Count("--> echo.test:" + std::to_string(udpEcho_.Port()) + " doesn't match any rule using DIRECT"), 1);
}

// A packet connection that lives on another loop (as a stack socket lives on its tunnel's
// thread) and echoes what is written to it; each read notes whether it ran on that loop.
class homedEchoConn final : public constant::PacketConn {
 public:
  explicit homedEchoConn(asio::any_io_executor ex) : ex_(ex), q_(ex, 16) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override {
    // Fails so that a reader using this call instead of WaitReadFrom would get no replies and be
    // noticed.
    co_return Fail(Error::New("not used"));
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // Called from the tunnel's loop while the reader sits on another, hence the concurrent
    // channel. try_send never waits; the channel holds 16 and the test sends two. The destination
    // is queued too and comes back as the reply's source.
    q_.try_send(error_code{}, std::string(reinterpret_cast<const char*>(b.data()), b.size()), to);
    co_return b.size();
  }
  Task<Result<net::Packet>> WaitReadFrom() override {
    // Checked before the first suspension, so it sees the thread on which the caller started the
    // read.
    if (!net::InThread(ex_)) readsElsewhere.fetch_add(1);
    auto [ec, data, from] = co_await q_.async_receive(kUseTuple);
    // Close ends a waiting receive with an error, which is passed on as a closed connection so
    // that the reader can stop.
    if (ec) co_return Fail(net::ErrClosed());
    auto b = buf::Buffer::New(data.size());
    std::memcpy(b.Free().data(), data.data(), data.size());
    // The bytes were copied into the buffer's free space; only this makes them part of its
    // contents.
    b.Extend(data.size());
    co_return net::Packet{std::move(b), from};
  }
  Result<void> Close() override {
    q_.close();
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Udp({ip("10.0.0.2"), 4000}); }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  // Tells the reply task where its reads have to run; the test rests on this value.
  asio::any_io_executor Executor() const override { return ex_; }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata&) override { co_return Result<void>{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

  std::atomic<int> readsElsewhere{0};

 private:
  asio::any_io_executor ex_;
  asio::experimental::concurrent_channel<void(error_code, std::string, NetAddr)> q_;
};

// The reply task reads a flow's connection on the connection's own executor.
TEST_F(UDPTest, RepliesAreReadWhereTheConnectionLives) {
  // Declared before conn, so on leaving the test the connection is released before the loop it
  // lives on.
  TestLoop home;
  auto conn = std::make_shared<homedEchoConn>(home.Executor());
  direct_->listen = [conn](const Context&, const constant::Metadata&) -> Task<Result<constant::PacketConnPtr>> {
    co_return constant::PacketConnPtr(conn);
  };
  // Nothing is sent to port 9: the connection answers out of its own queue.
  send("one", 40005, "127.0.0.1", 9);
  send("two", 40005, "127.0.0.1", 9);
  ASSERT_TRUE(replies_->WaitFor(2));
  {
    std::lock_guard lk(replies_->mu);
    EXPECT_EQ(replies_->got[0].first, "one");
    EXPECT_EQ(replies_->got[1].first, "two");
  }
  EXPECT_EQ(conn->readsElsewhere.load(), 0);
  endFlow(40005);
  direct_->listen = TestAdapter::SystemListen();  // the connection goes before its loop
}

// No flow takes packets out of this sender, so the queue only fills. Drops are compared at once
// without polling, because Send and Close release packets before they return.
TEST_F(UDPTest, SenderQueueIsBounded) {
  auto sender = std::make_shared<PacketSender>(loop_.Executor());
  auto m = std::make_shared<constant::Metadata>();
  // One packet more than the queue holds: with a size of 128 the first 128 stay queued and the
  // last is released at once.
  for (size_t i = 0; i < kFlowQueueSize + 1; ++i) {
    sender->Send(constant::NewPacketAdapter(std::make_shared<testPacket>("x", 40004, replies_, drops_), m));
  }
  EXPECT_EQ(drops_.load(), 1);  // the 129th
  sender->Close();
  // Close also releases the queued packets: 128 of them plus the one turned away earlier make 129.
  EXPECT_EQ(drops_.load(), int(kFlowQueueSize) + 1);
  sender->Send(constant::NewPacketAdapter(std::make_shared<testPacket>("x", 40004, replies_, drops_), m));
  EXPECT_EQ(drops_.load(), int(kFlowQueueSize) + 2);  // closed: dropped at once
}

}  // namespace
}  // namespace vantorel::tunnel
