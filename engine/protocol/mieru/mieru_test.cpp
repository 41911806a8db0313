// mieru: the key schedule, user hint, low-entropy encoding and traffic-pattern text against the
// protocol note's worked examples; the outbound's entry checks, client configuration and lazy
// start over a fake client.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "protocol/mieru/crypto.h"
#include "protocol/mieru/outbound.h"

namespace vantorel::protocol::mieru {
namespace {

// Gives two lower-case digits per byte, so expected strings must be lower case too.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Pins the digest, salt, key and hint to fixed values, then checks which clock offsets a receiver
// tolerates.
TEST(MieruCrypto, KeyScheduleAndUserHint) {
  EXPECT_EQ(hex(HashPassword("manlianpenfen", "baozi")),
            "40abac40f59da55dad6a99831a5116522fbc80e385bb1ab14dc52db368f738a4");
  const std::string salt = "a93a74ae995047bb8ec3d7f2584a97d4bfffe25c81d83d19552e1bee60cda822";
  const std::string key = "90c8c6b8832eac2182904ecb739827988ac0757c60429ac7d851b0e2cba0d9ba";
  // Times that round to 1700000040 (halves up) share its salt and key; others do not.
  struct Case {
    int64_t t;
    // The first three times fall in the window from 60 s before the step to 59 s after it.
    // 1700000100 is exactly 60 s after and rounds up to the next step; 1699999979 rounds down to
    // the one before.
    bool same;
  } cases[] = {{1700000040, true}, {1699999980, true}, {1700000099, true}, {1700000100, false}, {1699999979, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.t);
    // Comparing the match with the flag lets the same line prove both equality and difference.
    EXPECT_EQ(hex(TimeSalt(c.t)) == salt, c.same);
    EXPECT_EQ(hex(DeriveKey("baozi", "manlianpenfen", c.t)) == key, c.same);
  }
  // A receiver finds the key of a sender whose clock is up to 4 minutes off, not 7 minutes.
  auto sent = DeriveKey("baozi", "manlianpenfen", 1700000040);
  // Plays the receiver: true if any of the candidates for its clock equals the sender's key.
  auto finds = [&](int64_t receiverTime) {
    for (auto& k : CandidateKeys("baozi", "manlianpenfen", receiverTime))
      if (k == sent) return true;
    return false;
  };
  // Rounding makes the two directions differ. At +180 the receiver rounds up to a step two away,
  // at -180 it rounds to a step one away; both are within the two steps tried.
  for (int d : {0, 59, 60, 180, 240}) {
    EXPECT_TRUE(finds(1700000040 + d)) << d;
    EXPECT_TRUE(finds(1700000040 - d)) << -d;
  }
  // At +420 the receiver's step is four away and at -420 three away, so neither reaches the
  // sender's key.
  EXPECT_FALSE(finds(1700000040 + 420));
  EXPECT_FALSE(finds(1700000040 - 420));

  std::array<uint8_t, 24> nonce{};
  // Distinct byte values make an overwrite in the wrong place visible.
  for (int i = 0; i < 24; i++) nonce[i] = static_cast<uint8_t>(i);
  SetUserHint(nonce, "baozi");
  EXPECT_EQ(hex(std::span<const uint8_t>(nonce.data() + 20, 4)), "43f3abcf");
  // Byte 19 must keep its value, which shows that the hint starts at byte 20.
  EXPECT_EQ(nonce[19], 19);
  EXPECT_TRUE(CheckUserHint(nonce, "baozi"));
  EXPECT_FALSE(CheckUserHint(nonce, "baozj"));
}

// Checks the encoding against output that can be read by eye, then round trips, then the refusals.
TEST(MieruCrypto, LowEntropy) {
  const std::vector<uint8_t> src = {0x12, 0x34, 0x56, 0x78};
  for (int pad : {0, 1}) {
    // This mask exposes the low nibble of every output byte. The source's eight nibbles 1 to 8
    // therefore appear one per byte, and the high nibbles show the padding bit: 0 or f.
    auto e = LowEntropyEncode({.mode = 1, .halfMask = 0x0f0f0f0f, .rotation = 0, .padBit = pad}, src);
    ASSERT_TRUE(e);
    EXPECT_EQ(hex(*e), pad ? "f1f2f3f4f5f6f7f8" : "0102030405060708");
    auto d = LowEntropyDecode(1, 0x0f0f0f0f, 0, 4, *e);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, src);
  }
  // Every mode and rotation kind round-trips, partial last chunks included.
  std::vector<uint8_t> body(23);
  // The length 23 isn't a multiple of 4, 5, 6 or 7, so each mode ends in a partial chunk. The
  // pattern keeps the bytes distinct, so misplaced ones show.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 37 + 1);
  struct Case {
    int mode;
    uint32_t half;
    // The half-masks hold 16, 20, 24 and 28 ones, as their modes need. The rotations step right by
    // 3, left by 2, right by 15 and left by 15.
    uint8_t rotation;
  } cases[] = {{1, 0x0000ffff, 3}, {2, 0x000fffff, 0x20}, {3, 0x00ffffff, 15}, {4, 0x0fffffff, 0xf0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.mode);
    auto e = LowEntropyEncode({.mode = c.mode, .halfMask = c.half, .rotation = c.rotation, .padBit = 1}, body);
    ASSERT_TRUE(e);
    size_t chunk = static_cast<size_t>(LowEntropyChunkBytes(c.mode));
    // For 23 bytes this expects 48, 40, 32 and 32 bytes in modes 1 to 4.
    EXPECT_EQ(e->size(), (body.size() + chunk - 1) / chunk * 8);
    auto d = LowEntropyDecode(c.mode, c.half, c.rotation, body.size(), *e);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, body);
  }
  // Refusals: a padding bit flipped, wrong ones count, bad mode or rotation, lengths apart.
  auto good = *LowEntropyEncode({.mode = 1, .halfMask = 0x0f0f0f0f, .padBit = 0}, src);
  auto flipped = good;
  // Bit 6 of a byte lies outside the 0x0f mask, so this alters padding and leaves the data bits
  // intact.
  flipped[3] ^= 0x40;
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 0, 4, flipped));
  // This half-mask has 15 ones where mode 1 needs 16.
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0e, 0, 4, good));
  EXPECT_FALSE(LowEntropyDecode(5, 0x0f0f0f0f, 0, 4, good));
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 17, 4, good));
  // Five source bytes would need two chunks, 16 encoded bytes, but only 8 are given.
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 0, 5, good));
  // A partial chunk's unused data positions are padding too.
  auto part = *LowEntropyEncode({.mode = 1, .halfMask = 0x0f0f0f0f, .padBit = 0}, std::vector<uint8_t>{0xab});
  // The one source byte fills the lowest eight data positions, which are the low nibbles of the
  // last two output bytes.
  EXPECT_EQ(hex(part), "0000000000000a0b");
  // This bit is a one in the mask but lies beyond the eight data bits in use, so it reaches the
  // decoder's second padding check rather than the first.
  part[0] |= 0x01;
  EXPECT_FALSE(LowEntropyDecode(1, 0x0f0f0f0f, 0, 1, part));
}

// Decodes one full text field by field, then covers malformed text and a decoded form that
// validation refuses.
TEST(MieruPattern, DocumentedExample) {
  auto p = DecodeTrafficPattern("CCoQARoECAEQCiIYCAMQASoIMDAwMTAyMDMqCDA0MDUwNjA3");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Seed, 42);
  EXPECT_EQ(p->UnlockAll, true);
  ASSERT_TRUE(p->TcpFragment);
  EXPECT_EQ(p->TcpFragment->Enable, true);
  EXPECT_EQ(p->TcpFragment->MaxSleepMs, 10);
  ASSERT_TRUE(p->NonceOpt);
  EXPECT_EQ(p->NonceOpt->Type, 3);
  EXPECT_EQ(p->NonceOpt->ApplyToAllUDPPacket, true);
  EXPECT_EQ(p->NonceOpt->CustomHexStrings, (std::vector<std::string>{"00010203", "04050607"}));
  EXPECT_TRUE(ValidateTrafficPattern(*p));

  EXPECT_FALSE(DecodeTrafficPattern("not base64!"));
  EXPECT_FALSE(DecodeTrafficPattern("Cg=="));  // a length-delimited field cut short
  TrafficPattern bad;
  // Built by hand rather than decoded, so the refusal must come from ValidateTrafficPattern. The
  // custom string, 13 bytes in hex, is the one value set.
  bad.NonceOpt = TrafficPattern::Nonce{.CustomHexStrings = {"00112233445566778899aabbcc"}};
  EXPECT_FALSE(ValidateTrafficPattern(bad));
}

}  // namespace
}  // namespace vantorel::protocol::mieru

namespace vantorel::outbound {
namespace {

template <class T>
T run(Task<T> t) {
  // Blocks the calling thread until the task ends, and get rethrows an exception that escaped it.
  // Calling this from the runtime thread that has to run the task would deadlock.
  return asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future).get();
}

Result<MieruOption> decode(const std::string& yaml) {
  // The braces make the text a YAML flow mapping, so cases can be written as comma-separated
  // pairs.
  auto v = structure::FromYAML("{" + yaml + "}");
  if (!v) return Fail(Error::New("bad yaml"));
  MieruOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &opt); !r) return Fail(r.error());
  return opt;
}

// Leaves out both port and port-range, so each case adds its own; used alone it is the "neither
// set" case.
const std::string kBase = "name: m, server: 192.0.2.1, transport: TCP, username: u, password: p";

TEST(MieruOutbound, Validation) {
  struct Case {
    std::string yaml;
    std::string err;  // empty: valid
  } cases[] = {
      {kBase + ", port: 443", ""},
      {kBase + ", port-range: 1000-2000", ""},
      {kBase, "either port or port-range must be set"},
      {kBase + ", port: 443, port-range: 1000-2000", "port and port-range cannot be set at the same time"},
      {kBase + ", port: 70000", "port must be between 1 and 65535"},
      {kBase + ", port-range: 2000-1000", "begin port must be less than or equal to end port"},
      {kBase + ", port-range: 0-10", "begin port must be between 1 and 65535"},
      {kBase + ", port-range: 10-70000", "end port must be between 1 and 65535"},
      {kBase + ", port-range: abc", "invalid port-range format"},
      {"name: m, server: a, port: 1, transport: tcp, username: u, password: p", "transport must be TCP or UDP"},
      {"name: '', server: a, port: 1, transport: TCP, username: u, password: p", "name is empty"},
      {"name: m, server: '', port: 1, transport: TCP, username: u, password: p", "server is empty"},
      {"name: m, server: a, port: 1, transport: TCP, username: '', password: p", "username is empty"},
      {"name: m, server: a, port: 1, transport: TCP, username: u, password: ''", "password is empty"},
      {kBase + ", port: 1, multiplexing: MULTIPLEXING_MAX", "invalid multiplexing level: MULTIPLEXING_MAX"},
      {kBase + ", port: 1, handshake-mode: FAST", "invalid handshake mode: FAST"},
      {kBase + ", port: 1, traffic-pattern: '%%'", "failed to decode traffic pattern \"%%\": illegal base64 data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto o = decode(c.yaml);
    ASSERT_TRUE(o) << o.error().Message();
    auto r = validateMieruOption(*o);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  auto o = decode(kBase);
  auto n = NewMieru(*o);
  ASSERT_FALSE(n);
  EXPECT_EQ(
      n.error().Message(),
      "failed to build mieru client config: failed to validate mieru option: either port or port-range must be set");
}

TEST(MieruOutbound, ClientConfig) {
  auto o = decode(
      "name: m, server: '2001:db8::1', port-range: 1000-2000, transport: UDP, username: u, password: p, "
      "multiplexing: MULTIPLEXING_LOW, udp: true");
  ASSERT_TRUE(o);
  auto c = buildMieruClientConfig(*o);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Servers.size(), 1u);
  EXPECT_EQ(c->Servers[0].IPAddress, "2001:db8::1");
  EXPECT_FALSE(c->Servers[0].DomainName);
  ASSERT_EQ(c->Servers[0].PortBindings.size(), 1u);
  EXPECT_EQ(c->Servers[0].PortBindings[0].PortRange, "1000-2000");
  EXPECT_FALSE(c->Servers[0].PortBindings[0].Port);
  EXPECT_EQ(c->Servers[0].PortBindings[0].Protocol, mieru::TransportProtocol::UDP);
  EXPECT_EQ(c->Multiplexing, 2);
  EXPECT_FALSE(c->HandshakeMode);
  EXPECT_TRUE(c->DNSBypassDialer);
  auto m = NewMieru(*o);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:1000");
  EXPECT_EQ((*m)->Type(), constant::AdapterType::Mieru);
  EXPECT_TRUE((*m)->SupportUOT());
  EXPECT_TRUE((*m)->SupportUDP());

  auto named = decode("name: m, server: proxy.example, port: 443, transport: TCP, username: u, password: p");
  ASSERT_TRUE(named);
  auto nc = buildMieruClientConfig(*named);
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->Servers[0].DomainName, "proxy.example");
  EXPECT_EQ(nc->Servers[0].PortBindings[0].Port, 443);
  EXPECT_FALSE(nc->Multiplexing);
}

// Records what the adapter asks of its client.
class FakeClient final : public mieru::Client {
 public:
  // Keeps the whole configuration, so a test can see which handles the adapter filled in.
  Result<void> Store(const mieru::ClientConfig& cfg) override {
    cfg_ = cfg;
    stores++;
    return {};
  }
  Result<mieru::ClientConfig> Load() override { return cfg_; }
  bool IsRunning() override { return running; }
  Result<void> Start() override {
    // Counts attempts, so a start that fails through startErr is counted too, while running stays
    // false.
    starts++;
    if (startErr) return Fail(*startErr);
    running = true;
    return {};
  }
  Result<void> Stop() override {
    running = false;
    return {};
  }
  Task<Result<net::ConnPtr>> DialContext(const Context&, const mieru::NetAddrSpec& dst) override {
    // Records the destination and then refuses, which lets a test check the address and the error
    // text without a network.
    dials.push_back(dst);
    co_return Fail(Error::New("refused"));
  }
  Result<net::PacketConnPtr> PacketConn(net::ConnPtr) override { return Fail(Error::New("unused")); }

  mieru::ClientConfig cfg_;
  std::atomic<bool> running{false};
  int stores = 0, starts = 0;
  std::optional<Error> startErr;
  std::vector<mieru::NetAddrSpec> dials;
};

// Follows one adapter through construction, first dial, second dial, close and restart, then a UDP
// dial; the counters carry over from step to step.
TEST(MieruOutbound, LazyStart) {
  auto o = decode(kBase + ", port: 443");
  ASSERT_TRUE(o);
  auto fake = std::make_shared<FakeClient>();
  auto m = NewMieruWithClient(*o, fake);
  ASSERT_TRUE(m);
  EXPECT_EQ(fake->starts, 0);
  // Construction stores a configuration without a dialer; the handles appear with the first start.
  EXPECT_FALSE(fake->cfg_.Dialer);

  constant::Metadata md;
  md.Host = "example.com";
  md.DstPort = 80;
  auto ctx = Context::Background();
  auto c = run((*m)->DialContext(ctx, md));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial to example.com:80 failed: refused");
  EXPECT_EQ(fake->starts, 1);
  EXPECT_TRUE(fake->cfg_.Dialer && fake->cfg_.PacketDial && fake->cfg_.Resolver);
  ASSERT_EQ(fake->dials.size(), 1u);
  EXPECT_EQ(fake->dials[0].FQDN, "example.com");
  EXPECT_EQ(fake->dials[0].Net, "tcp");

  // An empty host makes the destination fall back to the IP, here IPv6 and so 16 bytes.
  md.Host.clear();
  md.DstIP = *IPAddr::Parse("2001:db8::2");
  (void)run((*m)->DialContext(ctx, md));
  EXPECT_EQ(fake->starts, 1);  // running: not started again
  EXPECT_EQ(fake->dials[1].IP.size(), 16u);

  EXPECT_TRUE((*m)->Close());
  (void)run((*m)->DialContext(ctx, md));
  EXPECT_EQ(fake->starts, 2);  // closed: the next dial starts it again

  // UDP: the destination is resolved first and dialled as an address.
  md.NetWork = constant::NetWork::UDP;
  md.DstIP = *IPAddr::Parse("192.0.2.9");
  // The error must name the resolved address. The dial is refused, so the fake's PacketConn isn't
  // reached.
  auto p = run((*m)->ListenPacketContext(ctx, md));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "dial to 192.0.2.9:80 failed: refused");
  EXPECT_EQ(fake->dials.back().Net, "udp");
}

}  // namespace
}  // namespace vantorel::outbound
