// Two connection cores wired together in memory: a client and a server exchanging datagrams on
// a simulated clock, with chosen datagrams dropped.
#include "transport/quic/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "component/ca/test_certs.h"
#include "component/tls/server.h"
#include "component/tls/session.h"
#include "transport/quic/frame.h"
#include "transport/quic/packet.h"
#include "transport/quic/rtt.h"

namespace vantorel::quic {
namespace {

constexpr Duration kMs = kMillisecond;

std::span<const std::byte> B(const std::string& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }
std::span<const std::byte> B(const Bytes& s) { return {reinterpret_cast<const std::byte*>(s.data()), s.size()}; }

struct Certs {
  ca::testing::TestCert ca;
  ca::KeyPairPtr pair;
};
const Certs& certs() {
  static const Certs* c = [] {
    auto* c = new Certs{ca::testing::MakeCert("QUIC Core Test CA", "", nullptr, true), nullptr};
    auto leaf = ca::testing::MakeCert("quic.test", "DNS:quic.test", &c->ca, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    c->pair = kp;
    return c;
  }();
  return *c;
}

std::shared_ptr<tls::Config> clientTLS(tls::SessionCachePtr cache = nullptr) {
  auto c = std::make_shared<tls::Config>();
  c->Base.ServerName = "quic.test";
  c->Base.NextProtos = {"h3"};
  c->Base.RootCAs = std::make_shared<ca::CertPool>();
  c->Base.RootCAs->AddCert(certs().ca.cert);
  c->ClientSessionCache = cache ? cache : std::make_shared<tls::SessionCache>();
  return c;
}

std::shared_ptr<tls::ServerConfig> serverTLS() {
  auto s = std::make_shared<tls::ServerConfig>();
  s->Certificate = certs().pair;
  s->NextProtos = {"h3"};
  s->SessionTicketKey = Bytes(32, 9);
  s->ReplayGuard = std::make_shared<tls::EarlyDataReplayGuard>();
  s->Allow0RTT = true;
  return s;
}

NetAddr addr(const char* s) { return NetAddr::Udp(*AddrPort::Parse(s)); }

// A client and a server core joined by a lossy in-memory path.
struct Pair {
  MonoTime now = 1'000'000'000;
  std::unique_ptr<ConnectionCore> client, server;
  std::shared_ptr<Config> clientCfg = std::make_shared<Config>(), serverCfg = std::make_shared<Config>();
  std::shared_ptr<tls::Config> ctls = clientTLS();
  std::shared_ptr<tls::ServerConfig> stls = serverTLS();
  NetAddr caddr = addr("10.0.0.1:5000"), saddr = addr("10.0.0.2:443");
  // Datagrams in flight: (arrival time, to server?, bytes, from).
  struct Flight {
    MonoTime at;
    bool toServer;
    Bytes data;
    NetAddr from;
  };
  std::vector<Flight> wire;
  Duration oneWay = 10 * kMs;
  // Returns true to drop: (to server?, index of the datagram in its direction).
  std::function<bool(bool, int, const Bytes&)> drop;
  int sentToServer = 0, sentToClient = 0;
  std::vector<Event> cev, sev;
  bool earlyClient = false;
  std::optional<Bytes> token;
  bool serverMadeOnFirst = true;
  ServerOptions serverOpts;

  void Start() {
    ClientOptions co;
    co.TLS = ctls;
    co.Config = clientCfg;
    co.Local = caddr;
    co.Remote = saddr;
    co.Early = earlyClient;
    co.Token = token;
    auto c = ConnectionCore::NewClient(now, co);
    ASSERT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }

  void makeServer(const Bytes& first) {
    Header h;
    ASSERT_EQ(ParseHeader(first, kOurConnectionIDLength, h), ParseStatus::kOk);
    ServerOptions so = serverOpts;
    so.TLS = stls;
    so.Config = serverCfg;
    so.Local = saddr;
    so.Remote = caddr;
    if (so.OriginalDestinationCID.Empty()) so.OriginalDestinationCID = h.dcid;
    so.ClientSourceCID = h.scid;
    auto s = ConnectionCore::NewServer(now, so);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  // Sends what each side has, delivers what arrived by now; returns whether anything moved.
  bool Step() {
    bool moved = false;
    std::vector<std::byte> buf(1500 * 4);
    for (ConnectionCore* c : {client.get(), server.get()}) {
      if (!c) continue;
      for (;;) {
        SendResult r = c->Send(now, buf, 4);
        if (r.count == 0) break;
        moved = true;
        for (size_t i = 0; i < r.count; ++i) {
          size_t off = i * r.segmentSize;
          size_t len = std::min(r.segmentSize, r.bytes - off);
          Bytes d(reinterpret_cast<uint8_t*>(buf.data()) + off, reinterpret_cast<uint8_t*>(buf.data()) + off + len);
          bool toServer = c == client.get();
          int idx = toServer ? sentToServer++ : sentToClient++;
          if (drop && drop(toServer, idx, d)) continue;
          wire.push_back({now + oneWay, toServer, std::move(d), toServer ? caddr : saddr});
        }
      }
    }
    // Deliver.
    std::vector<Flight> later;
    for (auto& f : wire) {
      if (f.at > now) {
        later.push_back(std::move(f));
        continue;
      }
      moved = true;
      if (f.toServer) {
        if (!server && serverMadeOnFirst) makeServer(f.data);
        if (server) server->Receive(now, f.from, std::span<const std::byte>(reinterpret_cast<const std::byte*>(f.data.data()), f.data.size()));
      } else if (client) {
        client->Receive(now, f.from, std::span<const std::byte>(reinterpret_cast<const std::byte*>(f.data.data()), f.data.size()));
      }
    }
    wire = std::move(later);
    if (client)
      for (auto& e : client->TakeEvents()) cev.push_back(std::move(e));
    if (server)
      for (auto& e : server->TakeEvents()) sev.push_back(std::move(e));
    return moved;
  }

  // Advances the clock to the next event (arrival or timer) and fires due timers.
  void Advance() {
    MonoTime next = kNoTimeout;
    for (auto& f : wire) next = std::min(next, f.at);
    if (client) next = std::min(next, client->NextTimeout());
    if (server) next = std::min(next, server->NextTimeout());
    if (next == kNoTimeout) return;
    if (next > now) now = next;
    if (client && client->NextTimeout() <= now) client->OnTimeout(now);
    if (server && server->NextTimeout() <= now) server->OnTimeout(now);
  }

  // Runs until cond holds or the step limit; true when it held.
  bool RunUntil(const std::function<bool()>& cond, int steps = 20000) {
    for (int i = 0; i < steps; ++i) {
      if (cond()) return true;
      if (!Step()) Advance();
    }
    return cond();
  }

  bool Handshake() {
    Start();
    return RunUntil([&] { return client->HandshakeConfirmed() && server && server->HandshakeConfirmed(); });
  }

  static bool Has(const std::vector<Event>& ev, Event::Kind k) {
    for (auto& e : ev)
      if (e.kind == k) return true;
    return false;
  }

  // Reads a stream to its end (or until the limit of steps), appending to out.
  bool ReadAll(ConnectionCore& c, StreamID id, std::string& out) {
    bool fin = false;
    RunUntil([&] {
      std::vector<std::byte> b(65536);
      for (;;) {
        auto r = c.StreamRead(id, b);
        if (!r) return true;
        out.append(reinterpret_cast<const char*>(b.data()), r->n);
        if (r->fin) {
          fin = true;
          return true;
        }
        if (r->n == 0) return false;
      }
    });
    return fin;
  }

  // Writes all of data (then FIN), stepping while the send buffer is full.
  bool WriteAll(ConnectionCore& c, StreamID id, const std::string& data) {
    size_t off = 0;
    return RunUntil([&] {
      while (off < data.size()) {
        auto r = c.StreamWrite(id, B(data).subspan(off), true);
        if (!r) return true;
        if (*r == 0) return false;
        off += *r;
      }
      return true;
    }) && off == data.size();
  }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : s) ch = char(rng());
  return s;
}

TEST(QuicConnection, HandshakeAndStreamBothWays) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(Pair::Has(p.cev, Event::HandshakeDone));
  EXPECT_TRUE(Pair::Has(p.cev, Event::HandshakeConfirmed));
  EXPECT_EQ(p.client->State().TLS.alpn, "h3");
  EXPECT_EQ(p.server->State().TLS.alpn, "h3");
  auto ek1 = p.client->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  auto ek2 = p.server->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  ASSERT_TRUE(ek1 && ek2);
  EXPECT_EQ(*ek1, *ek2);

  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0);
  std::string req = "GET /index.html";
  ASSERT_TRUE(p.WriteAll(*p.client, *id, req));
  ASSERT_TRUE(p.RunUntil([&] { return Pair::Has(p.sev, Event::NewStream); }));
  std::string got;
  ASSERT_TRUE(p.ReadAll(*p.server, *id, got));
  EXPECT_EQ(got, req);
  std::string resp = Pattern(300'000, 1);
  ASSERT_TRUE(p.WriteAll(*p.server, *id, resp));
  std::string back;
  ASSERT_TRUE(p.ReadAll(*p.client, *id, back));
  EXPECT_EQ(back == resp, true);
  // Both directions ended: the stream is gone on both sides once acknowledged.
  EXPECT_TRUE(p.RunUntil([&] { return !p.client->StreamExists(*id) && !p.server->StreamExists(*id); }));
}

}  // namespace
}  // namespace vantorel::quic
