#include "component/sniffer/dispatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/sync.h"
#include "component/sniffer/errors.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/testdata/hello.h"
#include "tests/support/net_util.h"

extern char** environ;

namespace vantorel::sniffer {
namespace {

using net::nettest::RunTask;
using net::nettest::TcpPair;
using testing::BuildClientHello;
using testing::Bytes;
using testing::CryptoFrame;
using testing::Record;
using testing::SealInitial;

IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Matches whole names only, so a subdomain of a listed name does not match. The transparent
// std::less<> lets contains() take the string_view without building a std::string.
struct NameSet final : constant::DomainMatcher {
  std::set<std::string, std::less<>> names;
  explicit NameSet(std::set<std::string, std::less<>> n) : names(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return names.contains(d); }
};
// Compares addresses as text, so an entry has to be spelled the way IPAddr::String() prints it.
struct AddrSet final : constant::IpMatcher {
  std::set<std::string> addrs;
  explicit AddrSet(std::set<std::string> a) : addrs(std::move(a)) {}
  bool MatchIp(const IPAddr& a) const override { return addrs.contains(a.String()); }
};

// Debug lines of the logger while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::LogLevel::Debug);
    log::SetOutput(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        },
        false);
  }
  // The sink holds a pointer to this object, so it is replaced here, before mu_ and lines_ are
  // destroyed and a later log line could reach them.
  ~LogCapture() {
    log::SetOutput(stdout);
    log::SetLevel(log::LogLevel::Info);
  }
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

utils::IntRanges<uint16_t> anyPort() { return {utils::Range<uint16_t>(1, 65535)}; }

// Built from iterators because the record holds zero bytes. The table test calls this once to send
// and again to compare, so equal names must give equal bytes.
std::string tlsRecord(const std::string& sni) {
  auto rec = Record(BuildClientHello({.sni = sni}));
  return std::string(rec.begin(), rec.end());
}

constant::Metadata tcpMeta(const char* dst, uint16_t port, std::string host = "") {
  constant::Metadata m;
  m.SrcIP = ip("10.0.0.7");
  m.SrcPort = 50000;
  m.DstIP = ip(dst);
  m.DstPort = port;
  m.Host = std::move(host);
  return m;
}

// Sends `first` (if any) from a fresh client, sniffs the server side; the result, with what the
// server end reads next (the peeked bytes must still be there) and whether it was closed.
struct Outcome {
  bool sniffed = false;
  bool peeked = false;
  std::string next;
};
// d and m are references held across suspensions, so both must outlive the task; m receives what
// the sniff writes. A first of nullopt makes a silent client. The greeting is written before
// TCPSniff starts.
Task<Outcome> sniffOnce(Dispatcher& d, constant::Metadata& m, std::optional<std::string> first) {
  auto [client, server] = co_await TcpPair();
  if (first) {
    auto data = std::as_bytes(std::span(first->data(), first->size()));
    (void)co_await client->Write(data);
  }
  auto bc = net::NewBufferedConn(server);
  Outcome out;
  out.sniffed = co_await d.TCPSniff(bc, m);
  out.peeked = bc->Peeked();
  // Asks for exactly as many bytes as were sent, so bytes consumed by the sniff instead of peeked
  // would be missed here. A silent client has nothing to read.
  if (first && !first->empty()) out.next = co_await net::nettest::ReadN(*bc, first->size());
  (void)client->Close();
  (void)bc->Close();
  co_return out;
}

DispatcherPtr make(Config c) {
  auto [d, err] = NewDispatcher(c);
  EXPECT_FALSE(err.has_value());
  return d;
}

TEST(Dispatcher, WhichConnectionsAreSniffedAndWhatIsWritten) {
  auto force = std::make_shared<NameSet>(std::set<std::string, std::less<>>{"forced.test"});
  auto skipDst = std::make_shared<AddrSet>(std::set<std::string>{"9.9.9.9"});
  auto skipSrc = std::make_shared<AddrSet>(std::set<std::string>{"10.0.0.99"});
  auto skipName = std::make_shared<NameSet>(std::set<std::string, std::less<>>{"skipped.example"});
  struct Case {
    const char* name;
    Config cfg;
    constant::Metadata meta;
    std::string sni;
    bool want;
    std::string host;   // Host afterwards
    std::string sniff;  // SniffHost afterwards
    bool dstIPKept;
  };
  Config pure;
  pure.ParsePureIp = true;
  pure.Sniffers[Type::TLS] = {.OverrideDest = true, .Ports = anyPort()};
  pure.SkipDstAddress = {skipDst};
  pure.SkipSrcAddress = {skipSrc};
  pure.SkipDomain = {skipName};
  pure.ForceDomain = {force};
  Config keep = pure;
  keep.Sniffers[Type::TLS].OverrideDest = false;
  Config mapping = pure;
  mapping.ParsePureIp = false;
  mapping.ForceDnsMapping = true;

  auto withMode = [](constant::Metadata m, constant::DNSMode mode) {
    m.DNSMode = mode;
    return m;
  };
  auto fromSrc = [](constant::Metadata m, const char* src) {
    m.SrcIP = ip(src);
    return m;
  };
  std::vector<Case> cases = {
      {"pure IP, override", pure, tcpMeta("93.184.216.34", 443), "example.org", true, "example.org", "example.org",
       false},
      {"pure IP, no override", keep, tcpMeta("93.184.216.34", 443), "example.org", true, "", "example.org", true},
      {"has a host, not forced", pure, tcpMeta("1.2.3.4", 443, "other.test"), "example.org", false, "other.test", "",
       true},
      {"forced host", pure, tcpMeta("1.2.3.4", 443, "forced.test"), "example.org", true, "example.org", "example.org",
       false},
      {"skipped destination beats force", pure, tcpMeta("9.9.9.9", 443, "forced.test"), "example.org", false,
       "forced.test", "", true},
      {"skipped source", pure, fromSrc(tcpMeta("1.2.3.4", 443), "10.0.0.99"), "example.org", false, "", "", true},
      {"mapped address with force-dns-mapping", mapping,
       withMode(tcpMeta("1.2.3.4", 443, "mapped.test"), constant::DNSMode::Mapping), "example.org", true, "example.org",
       "example.org", false},
      {"skipped name", pure, tcpMeta("1.2.3.4", 443), "skipped.example", false, "", "", true},
      {"IP literal as name", pure, tcpMeta("1.2.3.4", 443), "5.6.7.8", false, "", "", true},
  };
  asio::io_context io;
  for (auto& c : cases) {
    auto d = make(c.cfg);
    auto m = c.meta;
    auto out = RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, m, tlsRecord(c.sni)); });
    EXPECT_EQ(out.sniffed, c.want) << c.name;
    EXPECT_EQ(m.Host, c.host) << c.name;
    EXPECT_EQ(m.SniffHost, c.sniff) << c.name;
    EXPECT_EQ(m.DstIP.IsValid(), c.dstIPKept) << c.name;
    if (c.want) {
      EXPECT_EQ(m.DNSMode, constant::DNSMode::Normal) << c.name;
      EXPECT_TRUE(out.peeked);
    }
    EXPECT_EQ(out.next, tlsRecord(c.sni)) << c.name << ": the client's bytes must reach the remote side";
  }
}

TEST(Dispatcher, FailingDestinationsAreSkipped) {
  Config cfg;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::TLS] = {.OverrideDest = true, .Ports = {}};  // default port 443
  cfg.ForceDomain = {std::make_shared<NameSet>(std::set<std::string, std::less<>>{"forced.test"})};
  auto d = make(cfg);
  LogCapture logs;
  asio::io_context io;
  auto sniff = [&](constant::Metadata m, std::optional<std::string> first) {
    return RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, m, first); });
  };
  const AddrPort dst{ip("1.2.3.4"), 443};

  // No sniffer for the port: untouched.
  EXPECT_FALSE(sniff(tcpMeta("1.2.3.4", 80), std::string("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")).peeked);

  // Six unrecognised greetings, then the seventh connection passes without being looked at.
  for (int i = 0; i < 6; ++i) {
    auto out = sniff(tcpMeta("1.2.3.4", 443), std::string("SSH-2.0-OpenSSH_9.2\r\n"));
    EXPECT_FALSE(out.sniffed);
    EXPECT_TRUE(out.peeked);
  }
  // Each connection adds one. The sixth arrives with a count of 5, which only equals kMaxFailures,
  // and is still peeked; the seventh arrives with 6, is above the limit and passes unread.
  EXPECT_EQ(d->FailureCount(dst), 6);
  EXPECT_EQ(logs.Count("[Sniffer] All sniffing sniff failed with from [10.0.0.7:50000] to [1.2.3.4:443]"), 6);
  auto skipped = sniff(tcpMeta("1.2.3.4", 443), std::string("SSH-2.0-OpenSSH_9.2\r\n"));
  EXPECT_FALSE(skipped.sniffed);
  EXPECT_FALSE(skipped.peeked);
  EXPECT_EQ(logs.Count("[Sniffer] Skip sniffing[1.2.3.4:443] due to multiple failures"), 1);
  EXPECT_EQ(d->FailureCount(dst), 6);  // saturated

  // A forced host is still sniffed, and its failed parses are not recorded.
  auto forcedFail = sniff(tcpMeta("1.2.3.4", 443, "forced.test"), std::string("SSH-2.0-x\r\n"));
  EXPECT_TRUE(forcedFail.peeked);
  auto m = tcpMeta("1.2.3.4", 443, "forced.test");
  auto ok = RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, m, tlsRecord("example.org")); });
  EXPECT_TRUE(ok.sniffed);
  EXPECT_EQ(m.Host, "example.org");
  // The successful sniff removed the count.
  EXPECT_EQ(d->FailureCount(dst), 0);
  EXPECT_TRUE(sniff(tcpMeta("1.2.3.4", 443), std::string("SSH-2.0-x\r\n")).peeked);
  EXPECT_EQ(d->FailureCount(dst), 1);

  // A record longer than the connection's buffer cannot be peeked whole: a failure.
  auto big = Record(BuildClientHello({.sni = "big.example", .padding = 5000}));
  auto bigOut = sniff(tcpMeta("5.5.5.5", 443), std::string(big.begin(), big.end()));
  EXPECT_FALSE(bigOut.sniffed);
  EXPECT_EQ(logs.Count("[Sniffer] [5.5.5.5] [tls] the data length not enough, error: bufio: buffer full"), 1);
  EXPECT_EQ(d->FailureCount({ip("5.5.5.5"), 443}), 1);
}

// A silent client is recorded twice, once for the timeout and once because no sniffer succeeded,
// so three clients give 3 * 2 = 6, above the kMaxFailures of 5. For a forced host the second
// record is left out, which gives 1.
TEST(Dispatcher, SilentClientsAreClosedAndCountTwice) {
  Config cfg;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::TLS] = {};
  cfg.ForceDomain = {std::make_shared<NameSet>(std::set<std::string, std::less<>>{"forced.test"})};
  auto d = make(cfg);
  LogCapture logs;
  asio::io_context io;
  // Three silent clients at once (each waits a second), then a fourth that is not waited for.
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    std::vector<std::shared_ptr<net::TcpConn>> clients;
    for (int i = 0; i < 3; ++i) {
      auto [client, server] = co_await TcpPair();
      clients.push_back(client);
      // server and client are captured by value because the loop's bindings end with each round.
      // done and d are captured by reference, so the outer coroutine may return only after all
      // three tasks have raised done.
      asio::co_spawn(
          ex,
          [&, server = server, client = client]() -> Task<> {
            auto m = tcpMeta("1.2.3.4", 443);
            auto bc = net::NewBufferedConn(server);
            EXPECT_FALSE(co_await d->TCPSniff(bc, m));
            // The dispatcher hung up on the client.
            std::byte b[1];
            // Nothing is ever sent to the client, so this read ends only when the server end
            // closes. If the dispatcher left it open, done would stay below 3 and the test would
            // hang.
            auto r = co_await client->Read(b);
            EXPECT_FALSE(r.has_value());
            ++done;
          },
          asio::detached);
    }
    while (done < 3) co_await Sleep(std::chrono::milliseconds(20));
  });
  EXPECT_EQ(d->FailureCount({ip("1.2.3.4"), 443}), 6);
  EXPECT_EQ(logs.Count("[Sniffer] [1.2.3.4] [tls] may not have any sent data, Consider adding skip"), 3);
  auto m = tcpMeta("1.2.3.4", 443);
  auto fourth = RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, m, std::nullopt); });
  EXPECT_FALSE(fourth.peeked);

  // A forced host's silent client is recorded once.
  auto f = tcpMeta("7.7.7.7", 443, "forced.test");
  RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, f, std::nullopt); });
  EXPECT_EQ(d->FailureCount({ip("7.7.7.7"), 443}), 1);
}

// Starts argv with its standard streams on /dev/null.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path. It returns an error number
  // and leaves pid unspecified on failure, so pid is set to -1 for the caller to test.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(Dispatcher, RealClients) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl not installed";
  Config cfg;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::TLS] = {.OverrideDest = true, .Ports = anyPort()};
  cfg.Sniffers[Type::HTTP] = {.OverrideDest = true, .Ports = anyPort()};
  auto d = make(cfg);
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so a curl that
  // connects before async_accept runs is queued, not refused.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    std::string prefix;  // what the remote side reads first
  };
  std::vector<Case> cases = {
      {{"/usr/bin/curl", "-sk", "--max-time", "10", "--resolve", "tls.example.org:" + port + ":127.0.0.1",
        "https://tls.example.org:" + port + "/"},
       "tls.example.org",
       "\x16\x03"},
      {{"/usr/bin/curl", "-s", "--max-time", "10", "-H", "Host: web.example.org:8080",
        "http://127.0.0.1:" + port + "/"},
       "web.example.org",
       "GET / HTTP/1.1\r\n"},
  };
  for (auto& c : cases) {
    pid_t pid = spawn(c.argv);
    // Has to end the test on failure: with a pid of -1, the kill() below would signal every
    // process this user may signal.
    ASSERT_GT(pid, 0);
    constant::Metadata m = tcpMeta("127.0.0.1", acc.local_endpoint().port());
    std::string head;
    bool sniffed = RunTask(io, [&]() -> Task<bool> {
      auto sock = co_await acc.async_accept(asio::use_awaitable);
      auto bc = net::NewBufferedConn(net::TcpConn::New(std::move(sock)));
      // The client writes its greeting right after connecting, well within the sniff's wait.
      bool ok = co_await d->TCPSniff(bc, m);
      head = co_await net::nettest::ReadN(*bc, c.prefix.size());
      (void)bc->Close();
      co_return ok;
    });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(sniffed) << c.want;
    EXPECT_EQ(m.Host, c.want);
    EXPECT_FALSE(m.DstIP.IsValid());
    EXPECT_EQ(head, c.prefix);
  }
}

// DoSniff leaves the metadata alone, so a name that shows up there can only come from the wrapper.
// sent tells whether packets still reach the inner sender.
struct FakeSender final : constant::PacketSender {
  int sent = 0;
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Task<Result<void>> DoSniff(constant::Metadata&) override { co_return Result<void>{}; }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IPAddr RestoreReadFrom(const IPAddr& from) override { return from; }
  void Send(constant::PacketAdapterPtr) override { ++sent; }
};

struct FakePacket final : constant::UDPPacket {
  Bytes data;
  explicit FakePacket(Bytes d) : data(std::move(d)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data)); }
  void Drop() override {}
  NetAddr LocalAddr() const override { return NetAddr::Udp({ip("127.0.0.1"), 40000}); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
};

TEST(Dispatcher, UdpFlowsGetTheQuicWrapper) {
  auto skipName = std::make_shared<NameSet>(std::set<std::string, std::less<>>{"skipped.example"});
  Config cfg;
  cfg.ParsePureIp = true;
  cfg.Sniffers[Type::QUIC] = {.OverrideDest = true, .Ports = {}};
  cfg.Sniffers[Type::TLS] = {};
  cfg.SkipDstAddress = {std::make_shared<AddrSet>(std::set<std::string>{"9.9.9.9"})};
  cfg.SkipDomain = {skipName};
  auto d = make(cfg);
  // The flag was left off, yet UDPSniff is expected to wrap flows below: it does not consult
  // Enable(), so that check belongs to its caller.
  EXPECT_FALSE(d->Enable());

  struct Case {
    const char* dst;
    uint16_t port;
    std::string sni;
    bool wrapped;
    std::string host;
  };
  std::vector<Case> cases = {
      {"1.2.3.4", 443, "quic.example", true, "quic.example"},
      {"1.2.3.4", 443, "skipped.example", true, ""},
      {"1.2.3.4", 8443, "quic.example", false, ""},  // no sniffer for the port
      {"9.9.9.9", 443, "quic.example", false, ""},   // skipped destination
  };
  asio::io_context io;
  for (auto& c : cases) {
    auto inner = std::make_shared<FakeSender>();
    auto first = std::make_shared<constant::Metadata>();
    first->NetWork = constant::NetWork::UDP;
    first->DstIP = ip(c.dst);
    first->DstPort = c.port;
    // The frame starts at offset 0 and holds the whole hello, so this one packet is enough to find
    // a name.
    auto pkt = SealInitial(CryptoFrame(0, BuildClientHello({.sni = c.sni})));
    auto adapter = constant::NewPacketAdapter(std::make_shared<FakePacket>(pkt), first);
    auto sender = d->UDPSniff(adapter, inner);
    // An unwrapped flow gets inner itself back, so the pointers tell the cases apart. The
    // skipped.example row is wrapped all the same, because its name is known only after the packet
    // is decrypted; the skip list then refuses it and the address stays.
    EXPECT_EQ(sender != inner, c.wrapped) << c.sni << " " << c.port;
    sender->Send(adapter);
    EXPECT_EQ(inner->sent, 1);
    auto m = *first;
    RunTask(io, [&]() -> Task<> { (void)co_await sender->DoSniff(m); });
    EXPECT_EQ(m.Host, c.host) << c.sni;
    EXPECT_EQ(m.DstIP.IsValid(), c.host.empty()) << c.sni;
    sender->Close();
  }
}

TEST(Dispatcher, ConstructionAndNames) {
  Config bad;
  bad.Enable = true;
  bad.Sniffers[Type::TLS] = {};
  bad.Sniffers[static_cast<Type>(7)] = {};
  LogCapture logs;
  auto [d, err] = NewDispatcher(bad);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrUnsupportedSniffer()));
  EXPECT_FALSE(d->Enable());
  EXPECT_EQ(logs.Count("Sniffer name[Unknown] is error"), 1);
  constant::Metadata m = tcpMeta("1.2.3.4", 443);
  asio::io_context io;
  auto out = RunTask(io, [&]() -> Task<Outcome> { co_return co_await sniffOnce(*d, m, tlsRecord("a.example")); });
  EXPECT_FALSE(out.sniffed);

  Config good;
  good.Enable = true;
  EXPECT_TRUE(make(good)->Enable());

  struct NameCase {
    std::string host;
    bool ok;
  };
  std::vector<NameCase> names = {
      {"example.org", true},
      {"_srv.example.org", true},
      {"example.org.", true},
      {"xn--bcher-kva.de", true},
      {".", false},
      {"", false},
      {"1.2.3.4", false},
      {"123", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {"a b.example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(250, 'a') + ".org", false},
  };
  for (const auto& n : names) EXPECT_EQ(domainCanReplace(n.host, {}), n.ok) << n.host;
}

}  // namespace
}  // namespace vantorel::sniffer
