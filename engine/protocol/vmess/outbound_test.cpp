// The VMess outbound's construction from a proxy entry (checks, their order, the UDP encoding it
// settles on), the early request over a WebSocket with early data, and the bound command-2 packet
// connection. Traffic against real servers runs in the end-to-end tests.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/structure/value.h"
#include "common/sync.h"
#include "protocol/vmess/outbound.h"
#include "tests/support/net_util.h"

namespace vantorel::outbound {
namespace {

constexpr const char* kVmessBase =
    "{name: v, type: vmess, server: example.com, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
    "alterId: 0, cipher: auto}";

// An entry with the keys of `yaml` added or replaced.
Result<std::shared_ptr<Vmess>> vmessEntry(const std::string& yaml) {
  auto v = structure::FromYAML(kVmessBase);
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  VmessOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewVmess(opt);
}

TEST(VmessOutbound, Ciphers) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: accepted
  } cases[] = {
      {"cipher: AUTO", ""},
      {"cipher: Aes-128-GCM", ""},
      {"cipher: chacha20-poly1305", ""},
      {"cipher: aes-128-cfb, alterId: 4", ""},
      {"cipher: none", ""},
      {"cipher: zero", ""},
      {"cipher: ''", "vmess: unsupported security type: "},
      {"cipher: AES-256-GCM", "vmess: unsupported security type: aes-256-gcm"},
      // The cipher is checked before REALITY and ECH.
      {"cipher: rc4, reality-opts: {public-key: short}", "vmess: unsupported security type: rc4"},
      {"reality-opts: {public-key: short}", "invalid REALITY public key"},
      {"ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
      {"reality-opts: {public-key: short}, ech-opts: {enable: true, config: '%%%'}", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto v = vmessEntry(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(v) << c.yaml << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.yaml;
      EXPECT_EQ(v.error().Message().find(c.err), 0u) << c.yaml << ": " << v.error().Message();
    }
  }
  for (const char* key : {"uuid", "alterId", "cipher"}) {
    auto m = *structure::FromYAML(kVmessBase)->If<structure::ValueMap>();
    structure::ValueMap without;
    for (const auto& [k, x] : m)
      if (k != key) without.Set(k, x);
    auto p = adapter::ParseProxy(without);
    ASSERT_FALSE(p) << key;
    EXPECT_NE(p.error().Message().find(key), std::string::npos) << p.error().Message();
  }
}

TEST(VmessOutbound, PacketEncodingAndAdapterAnswers) {
  struct Case {
    std::string yaml;
    bool xudp, packetAddr;
  } cases[] = {
      {"", false, false},
      {"packet-encoding: xudp", true, false},
      {"packet-encoding: xudp, packet-addr: true", true, false},
      {"xudp: true, packet-addr: true", true, false},
      {"packet-encoding: packet", false, true},
      {"packet-encoding: packetaddr", false, true},
      {"packet-encoding: PACKET", false, false},
      {"packet-encoding: other, packet-addr: true", false, true},
      {"packet-encoding: other, xudp: true", true, false},
  };
  for (const auto& c : cases) {
    auto v = vmessEntry(c.yaml);
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Message();
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.yaml;
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.yaml;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr) << c.yaml;
  }
  auto v = vmessEntry("udp: true, dialer-proxy: other, server: '2001:db8::1', network: h2");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vmess);
  EXPECT_TRUE((*v)->SupportUDP());
  EXPECT_TRUE((*v)->SupportUOT());
  EXPECT_EQ((*v)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*v)->ProxyInfo().SMUX);
  EXPECT_EQ((*v)->Option().HTTP2Opts.Host, std::vector<std::string>{kH2PlaceholderHost});
  EXPECT_EQ(boost::json::value_to<std::string>((*v)->MarshalJSON()->at("type")), "Vmess");
  EXPECT_TRUE((*v)->Close());
}

// Over a WebSocket with early data nothing leaves at dial time: the upgrade request, the VMess
// header and the first payload go together with the first write. Without early data the upgrade
// goes at once. A dial to a closed port fails naming the server.
TEST(VmessOutbound, EarlyRequestAndDialErrors) {
  asio::io_context io;
  auto acc =
      std::make_shared<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t port = acc->local_endpoint().port();
  for (int early : {2048, 0}) {
    SCOPED_TRACE(early);
    auto v = vmessEntry("server: 127.0.0.1, port: " + std::to_string(port) +
                        ", network: ws, ws-opts: {path: /v, max-early-data: " + std::to_string(early) + "}");
    ASSERT_TRUE(v) << v.error().Message();
    auto got = net::nettest::RunTask(io, [&]() -> Task<std::string> {
      auto accepted = std::make_shared<std::string>();
      auto done = std::make_shared<bool>(false);
      Spawn(io.get_executor(), [acc, accepted, done]() -> Task<> {
        auto [ec, s] = co_await acc->async_accept(kUseTuple);
        if (!ec) {
          // Whatever arrives in the first half second.
          asio::steady_timer t(s.get_executor());
          t.expires_after(std::chrono::milliseconds(500));
          // A wait that ends early (the read came first) must not reach the socket, gone by then.
          t.async_wait([&s](boost::system::error_code ec) {
            if (!ec) s.cancel();
          });
          char b[4096];
          auto [rec, n] = co_await s.async_read_some(asio::buffer(b), kUseTuple);
          if (!rec) accepted->assign(b, n);
        }
        *done = true;
      });
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.Host = "example.org";
      m.DstPort = 80;
      // The dial ends when the upgrade's answer does not come; only what was sent matters.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
      auto c = co_await (*v)->DialContext(ctx, m);
      if (c) (void)(*c)->Close();
      cancel();
      while (!*done) co_await Sleep(std::chrono::milliseconds(10));
      co_return *accepted;
    });
    if (early)
      EXPECT_EQ(got, "") << "the upgrade waited for the first write";
    else
      EXPECT_TRUE(got.starts_with("GET /v HTTP/1.1")) << got;
  }
  acc->close();
  auto closed = vmessEntry("server: 127.0.0.1, port: " + std::to_string(port));
  ASSERT_TRUE(closed);
  auto err = net::nettest::RunTask(io, [&]() -> Task<std::string> {
    constant::Metadata m;
    m.Host = "example.org";
    m.DstPort = 80;
    auto c = co_await (*closed)->DialContext(Context::Background(), m);
    co_return c ? std::string("connected") : c.error().Message();
  });
  EXPECT_TRUE(err.starts_with("127.0.0.1:" + std::to_string(port) + " connect error: ")) << err;
}

// Records what is written and answers every read with one datagram from elsewhere.
class RecordingPacketConn final : public net::PacketConn {
 public:
  explicit RecordingPacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    b[0] = std::byte{'r'};
    co_return std::pair{size_t(1), NetAddr::Udp(*AddrPort::Parse("203.0.113.1:1"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    writes.push_back(to.String() + " " + std::to_string(b.size()));
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
};

// A command-2 flow reaches only its destination: a datagram to another address is refused and
// nothing is sent; what comes back is reported from the destination.
TEST(VmessOutbound, PacketConnBoundToItsDestination) {
  asio::io_context io;
  auto inner = std::make_shared<RecordingPacketConn>(io.get_executor());
  auto dest = NetAddr::Udp(*AddrPort::Parse("198.51.100.9:53"));
  VmessPacketConn pc(inner, dest);
  auto got = net::nettest::RunTask(io, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    std::byte d[3]{};
    for (const char* to : {"198.51.100.9:53", "198.51.100.9:54", "198.51.100.10:53"}) {
      auto w = co_await pc.WriteTo(d, NetAddr::Udp(*AddrPort::Parse(to)));
      out.push_back(w ? "sent" : w.error().Message());
    }
    std::byte b[8];
    auto r = co_await pc.ReadFrom(b);
    out.push_back(r ? r->second.String() : r.error().Message());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"sent", "udp packet dropped due to mismatched remote address",
                                           "udp packet dropped due to mismatched remote address", "198.51.100.9:53"}));
  EXPECT_EQ(inner->writes, std::vector<std::string>{"198.51.100.9:53 3"});
}

}  // namespace
}  // namespace vantorel::outbound
