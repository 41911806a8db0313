#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "component/iface/iface.h"

namespace vantorel::loopback {
namespace {

// A direct connection with a given local endpoint; counts closes.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(NetAddr local, NetAddr remote = {}) : local_(std::move(local)), remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closes++;
    return {};
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  int closes = 0;

 private:
  NetAddr local_;
  NetAddr remote_;
};

class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(NetAddr local) : local_(std::move(local)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrClosed()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return local_; }
  asio::any_io_executor Executor() const override { return {}; }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata&) override { co_return Result<void>{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  NetAddr local_;
};

NetAddr tcp(const char* s) { return NetAddr::Tcp(*AddrPort::Parse(s)); }
NetAddr udp(const char* s) { return NetAddr::Udp(*AddrPort::Parse(s)); }

constant::Metadata request(const char* src, uint16_t port) {
  constant::Metadata m;
  m.SrcIP = *IPAddr::Parse(src);
  m.SrcPort = port;
  m.Host = "example.com";
  m.DstPort = 443;
  return m;
}

// Sets DISABLE_LOOPBACK_DETECTOR for one test and restores the unset state after.
class SwitchGuard {
 public:
  explicit SwitchGuard(const char* value) {
    setenv("DISABLE_LOOPBACK_DETECTOR", value, 1);
    detail::ReloadSwitch();
  }
  ~SwitchGuard() {
    unsetenv("DISABLE_LOOPBACK_DETECTOR");
    detail::ReloadSwitch();
  }
};

TEST(LoopbackDetectorTest, StreamRequestFromLiveDirectConnectionIsRefused) {
  Detector d = NewDetector();
  ASSERT_TRUE(d);
  auto inner = std::make_shared<FakeConn>(tcp("10.0.0.2:50000"));
  auto conn = d.NewConn(inner);
  EXPECT_NE(conn.get(), inner.get());

  auto r = d.CheckConn(request("10.0.0.2", 50000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: example.com:443");
  EXPECT_TRUE(r.error().Is(ErrReject()));
  // The same source written IPv4-mapped is the same endpoint.
  EXPECT_FALSE(d.CheckConn(request("::ffff:10.0.0.2", 50000)));
  EXPECT_TRUE(d.CheckConn(request("10.0.0.2", 50001)));
  EXPECT_TRUE(d.CheckConn(request("10.0.0.3", 50000)));

  (void)conn->Close();
  (void)conn->Close();
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(d.CheckConn(request("10.0.0.2", 50000)));
}

// Linux hands one ephemeral port to connections to different destinations, so an unrelated client
// can share a live direct connection's source endpoint: only a request arriving at that
// connection's far end (as the destination a TUN device captured, or the listener it reached) is
// the engine's own traffic coming back.
TEST(LoopbackDetectorTest, SharedSourcePortIsRefusedOnlyAtTheFarEnd) {
  Detector d = NewDetector();
  auto conn = d.NewConn(std::make_shared<FakeConn>(tcp("127.0.0.1:40000"), tcp("127.0.0.1:7890")));

  auto viaListener = request("127.0.0.1", 40000);
  viaListener.InIP = *IPAddr::Parse("127.0.0.1");
  viaListener.InPort = 7890;
  EXPECT_FALSE(d.CheckConn(viaListener));

  auto captured = request("127.0.0.1", 40000);
  captured.Host.clear();
  captured.DstIP = *IPAddr::Parse("127.0.0.1");
  captured.DstPort = 7890;
  EXPECT_FALSE(d.CheckConn(captured));

  auto unrelated = request("127.0.0.1", 40000);  // same source, to another listener and destination
  unrelated.InIP = *IPAddr::Parse("127.0.0.1");
  unrelated.InPort = 1080;
  EXPECT_TRUE(d.CheckConn(unrelated));
  (void)conn->Close();
}

TEST(LoopbackDetectorTest, ConnectionWithoutLocalAddressPassesUnregistered) {
  Detector d = NewDetector();
  auto inner = std::make_shared<FakeConn>(NetAddr{});
  EXPECT_EQ(d.NewConn(inner).get(), inner.get());
  auto pinner = std::make_shared<FakePacketConn>(NetAddr{});
  EXPECT_EQ(d.NewPacketConn(pinner).get(), pinner.get());
  constant::Metadata noSource;
  EXPECT_TRUE(d.CheckConn(noSource));
  EXPECT_TRUE(d.CheckPacketConn(noSource));
}

// The first up interface address of this machine that is not loopback, if there is one.
std::optional<IPAddr> ownAddress() {
  auto all = iface::Interfaces();
  if (!all) return std::nullopt;
  for (const auto& [name, i] : *all) {
    if (!i->Up()) continue;
    for (const auto& p : i->Addresses)
      if (p.addr.Is4() && !p.addr.IsLoopback()) return p.addr;
  }
  return std::nullopt;
}

TEST(LoopbackDetectorTest, PacketRequestFromOwnAddressAndRegisteredPortIsRefused) {
  Detector d = NewDetector();
  auto pc = d.NewPacketConn(std::make_shared<FakePacketConn>(udp("0.0.0.0:53000")));

  auto r = d.CheckPacketConn(request("127.0.0.1", 53000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject()));
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: example.com:443");
  if (auto own = ownAddress()) {
    EXPECT_FALSE(d.CheckPacketConn(request(own->String().c_str(), 53000))) << own->String();
  }
  EXPECT_TRUE(d.CheckPacketConn(request("203.0.113.5", 53000)));  // another host
  EXPECT_TRUE(d.CheckPacketConn(request("127.0.0.1", 53001)));

  (void)pc->Close();
  EXPECT_TRUE(d.CheckPacketConn(request("127.0.0.1", 53000)));
}

TEST(LoopbackDetectorTest, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool disabled;
  };
  for (auto c : {Case{"true", true}, Case{"1", true}, Case{"T", true}, Case{"yes", false}, Case{"0", false}}) {
    SCOPED_TRACE(c.value);
    SwitchGuard g(c.value);
    Detector d = NewDetector();
    EXPECT_EQ(static_cast<bool>(d), !c.disabled);
    auto inner = std::make_shared<FakeConn>(tcp("10.0.0.2:50000"));
    auto conn = d.NewConn(inner);
    EXPECT_EQ(conn.get() == inner.get(), c.disabled);
    EXPECT_EQ(static_cast<bool>(d.CheckConn(request("10.0.0.2", 50000))), c.disabled);
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace vantorel::loopback
