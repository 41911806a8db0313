// Two connection cores wired together in memory: a client and a server exchanging datagrams on
// a simulated clock, with chosen datagrams dropped.
#include "transport/quic/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>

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
struct CorePair {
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
  std::deque<Flight> wire;  // in arrival order (one delay for all)
  Duration oneWay = 10 * kMs;
  // Returns true to drop: (to server?, index of the datagram in its direction).
  std::function<bool(bool, int, const Bytes&)> drop;
  // Extra delay of a datagram (to server?, index in its direction): reorders the path.
  std::function<Duration(bool, int)> delay;
  int sentToServer = 0, sentToClient = 0;
  std::vector<Event> cev, sev;
  std::vector<std::byte> sendBuf = std::vector<std::byte>(1500 * 4);
  bool earlyClient = false;
  std::optional<Bytes> token;
  bool serverMadeOnFirst = true;
  ServerOptions serverOpts;
  size_t clientMaxReceive = 0;

  void Start() {
    ClientOptions co;
    co.TLS = ctls;
    co.Config = clientCfg;
    co.Local = caddr;
    co.Remote = saddr;
    co.Early = earlyClient;
    co.Token = token;
    co.MaxReceivePayload = clientMaxReceive;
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
    std::vector<std::byte>& buf = sendBuf;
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
          MonoTime at = now + oneWay + (delay ? delay(toServer, idx) : 0);
          auto pos =
              std::upper_bound(wire.begin(), wire.end(), at, [](MonoTime t, const Flight& f) { return t < f.at; });
          wire.insert(pos, {at, toServer, std::move(d), toServer ? caddr : saddr});
        }
      }
    }
    // Deliver.
    while (!wire.empty() && wire.front().at <= now) {
      Flight f = std::move(wire.front());
      wire.pop_front();
      moved = true;
      if (f.toServer) {
        if (!server && serverMadeOnFirst) makeServer(f.data);
        // The server opens packets in the datagram's own buffer, the client in a copy.
        if (server) server->ReceiveInPlace(now, f.from, std::as_writable_bytes(std::span(f.data)));
      } else if (client) {
        client->Receive(now, f.from,
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(f.data.data()), f.data.size()));
      }
    }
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

  // Lets pending packets and acknowledgements settle, without waiting out long timers.
  void Settle() {
    for (int i = 0; i < 2000; ++i) {
      if (Step()) continue;
      MonoTime next = kNoTimeout;
      for (auto& f : wire) next = std::min(next, f.at);
      if (client) next = std::min(next, client->NextTimeout());
      if (server) next = std::min(next, server->NextTimeout());
      if (next == kNoTimeout || next > now + 200 * kMs) return;
      Advance();
    }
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
      if (!c.StreamExists(id) && !c.IsClosed()) return false;  // not opened by the peer yet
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
           }) &&
           off == data.size();
  }

  // Writes all of data (then FIN) on one side while the other reads it to its end into out: a
  // writer is held near its reader's window, so a transfer larger than that needs both at once.
  bool Transfer(ConnectionCore& w, ConnectionCore& r, StreamID id, const std::string& data, std::string& out) {
    size_t off = 0;
    bool fin = false;
    std::vector<std::byte> b(65536);
    RunUntil([&] {
      while (off < data.size()) {
        auto n = w.StreamWrite(id, B(data).subspan(off), true);
        if (!n || *n == 0) break;
        off += *n;
      }
      while (r.StreamExists(id)) {
        auto n = r.StreamRead(id, b);
        if (!n) return true;
        out.append(reinterpret_cast<const char*>(b.data()), n->n);
        if (n->fin) return fin = true;
        if (n->n == 0) break;
      }
      return false;
    });
    return fin && off == data.size();
  }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : s) ch = char(rng());
  return s;
}

TEST(QuicConnection, HandshakeAndStreamBothWays) {
  CorePair p;
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(CorePair::Has(p.cev, Event::HandshakeDone));
  EXPECT_TRUE(CorePair::Has(p.cev, Event::HandshakeConfirmed));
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
  ASSERT_TRUE(p.RunUntil([&] { return CorePair::Has(p.sev, Event::NewStream); }));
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

// Many streams in both directions under small windows and chosen losses: every byte arrives in
// order, with its FIN, whatever was dropped (handshake flights included).
TEST(QuicConnection, ManyStreamsUnderLossAndFlowControl) {
  struct Case {
    const char* name;
    std::function<bool(bool, int, const Bytes&)> drop;
    // Extra delay of a datagram (to server?, index in its direction): reorders the path.
    std::function<Duration(bool, int)> delay;
  };
  std::vector<Case> cases = {
      {"no loss", nullptr},
      {"client Initial lost", [](bool toServer, int i, const Bytes&) { return toServer && i == 0; }},
      {"server first flight lost", [](bool toServer, int i, const Bytes&) { return !toServer && i < 2; }},
      {"every 5th to the server", [](bool toServer, int i, const Bytes&) { return toServer && i % 5 == 4; }},
      {"every 3rd both ways", [](bool, int i, const Bytes&) { return i % 3 == 2; }},
      // The first datagram each way is lost, then one in three: the datagrams with each side's
      // handshake data keep falling on dropped places.
      {"first of every three both ways", [](bool, int i, const Bytes&) { return i % 3 == 0; }},
      // Half of all datagrams, the server's first and the client's second: of each pair of
      // handshake probes only one arrives, so both must carry the unacknowledged CRYPTO data.
      {"every other datagram, out of step",
       [](bool toServer, int i, const Bytes&) { return i % 2 == (toServer ? 1 : 0); }},
      // The first of every two both ways: each side's first flight and then every other
      // datagram are lost, and the server's Handshake flight arrives only with its Initial probes.
      {"first of every two both ways", [](bool, int i, const Bytes&) { return i % 2 == 0; }},
      // The second of every two both ways: a side's ACK goes in the first packet of what it sends
      // and is lost, and the ACK-only packets answering the peer's data are lost too; the ACK
      // must go again in the packets that follow, or it arrives only in probes, each RTT sample
      // a PTO period long, and the transfer slows round after round.
      {"second of every two both ways", [](bool, int i, const Bytes&) { return i % 2 == 1; }},
      // The server's first flight lost and the client's Finished with it a round later.
      {"second of three to the server, first of three to the client",
       [](bool toServer, int i, const Bytes&) { return i % 3 == (toServer ? 1 : 0); }},
      {"bursts of 6 to the client", [](bool toServer, int i, const Bytes&) { return !toServer && i % 20 >= 14; }},
      {"random 7% both ways",
       [rng = std::make_shared<std::mt19937>(11)](bool, int, const Bytes&) { return (*rng)() % 100 < 7; }},
      // Part of the server's handshake flight arrives: the client can acknowledge it only once
      // it has its Handshake keys (it must not spin on an ACK it cannot send meanwhile).
      {"random 25% both ways",
       [rng = std::make_shared<std::mt19937>(25)](bool, int, const Bytes&) { return (*rng)() % 100 < 25; }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CorePair p;
    p.drop = tc.drop;
    for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) {
      cfg->InitialStreamReceiveWindow = 16 * 1024;
      cfg->MaxStreamReceiveWindow = 64 * 1024;
      cfg->InitialConnectionReceiveWindow = 48 * 1024;
      cfg->MaxConnectionReceiveWindow = 128 * 1024;
      cfg->MaxIncomingStreams = 4;  // more streams than the limit: MAX_STREAMS must follow
    }
    if (!p.Handshake()) {
      ADD_FAILURE() << "no handshake: " << p.client->DebugString() << "\n" << (p.server ? p.server->DebugString() : "");
      continue;  // the other cases still tell what they find
    }
    constexpr int kStreams = 10;
    std::map<StreamID, std::string> sent, echoed;
    std::map<StreamID, size_t> off;
    std::map<StreamID, std::string> atServer, atClient;
    std::set<StreamID> serverDone, clientDone;
    int opened = 0;
    bool ok = p.RunUntil(
        [&] {
          // The client opens streams as the limit allows and writes to each.
          if (opened < kStreams && !p.client->CanOpenStream(true)) {
            auto refused = p.client->OpenStream(true);
            EXPECT_TRUE(!refused && refused.error().Is(ErrTooManyOpenStreams()));
          }
          while (opened < kStreams && p.client->CanOpenStream(true)) {
            auto id = p.client->OpenStream(true);
            if (!id) break;
            sent[*id] = Pattern(40'000 + 7'000 * opened, uint32_t(opened));
            off[*id] = 0;
            opened++;
          }
          for (auto& [id, data] : sent) {
            if (off[id] == data.size()) continue;
            auto r = p.client->StreamWrite(id, B(data).subspan(off[id]), true);
            if (r) off[id] += *r;
          }
          // The server reads each stream to its end and echoes it back reversed.
          std::vector<std::byte> b(8192);
          for (auto& [id, data] : sent) {
            if (serverDone.count(id) || !p.server->StreamExists(id)) continue;
            for (;;) {
              auto r = p.server->StreamRead(id, b);
              if (!r || (r->n == 0 && !r->fin)) break;
              atServer[id].append(reinterpret_cast<const char*>(b.data()), r->n);
              if (r->fin) {
                serverDone.insert(id);
                std::string rev(atServer[id].rbegin(), atServer[id].rend());
                echoed[id] = rev;
                break;
              }
            }
          }
          for (auto& [id, data] : echoed) {
            size_t& o = off[id + 1000000];
            if (o == data.size()) continue;
            auto r = p.server->StreamWrite(id, B(data).subspan(o), true);
            if (r) o += *r;
          }
          for (auto& [id, data] : sent) {
            if (clientDone.count(id)) continue;
            for (;;) {
              auto r = p.client->StreamRead(id, b);
              if (!r || (r->n == 0 && !r->fin)) break;
              atClient[id].append(reinterpret_cast<const char*>(b.data()), r->n);
              if (r->fin) {
                clientDone.insert(id);
                break;
              }
            }
          }
          return int(clientDone.size()) == kStreams;
        },
        200000);
    ASSERT_TRUE(ok) << "done " << clientDone.size() << " opened " << opened << " server done " << serverDone.size()
                    << " first " << atServer.begin()->second.size() << " off " << off.begin()->second << " closed "
                    << p.client->IsClosed() << (p.client->CloseError() ? p.client->CloseError()->Message() : "")
                    << (p.server->CloseError() ? p.server->CloseError()->Message() : "") << "\n"
                    << p.client->DebugString() << "\n"
                    << p.server->DebugString();
    for (auto& [id, data] : sent) {
      EXPECT_EQ(atServer[id] == data, true) << id;
      EXPECT_EQ(atClient[id] == std::string(data.rbegin(), data.rend()), true) << id;
    }
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  }
}

// One side's path drops every third datagram, starting with the one that carries its frames.
// Each round the sender sends the frames, a PTO later two probes, and, once the probes are
// acknowledged and the first packet declared lost, the frames again: three datagrams a round, so
// the frames always fall in the dropped place. The probes must carry the unacknowledged frames,
// or nothing ever arrives, whichever side's frames they are (stream data, or the window update
// the rest of the data waits for).
TEST(QuicConnection, ProbesCarryUnacknowledgedFrames) {
  struct Case {
    const char* name;
    bool clientFrames;  // the client's packets are the dropped ones (else the server's)
  };
  for (const Case& tc : {Case{"client's stream data", true}, Case{"server's window update", false}}) {
    SCOPED_TRACE(tc.name);
    CorePair p;
    for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) {
      cfg->InitialStreamReceiveWindow = 16 * 1024;
      cfg->MaxStreamReceiveWindow = 16 * 1024;
    }
    ASSERT_TRUE(p.Handshake());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    // For the window update: the client's data fills the stream window over a clean path first,
    // and the rest waits for the credit the server gives once it reads.
    std::string data = Pattern(tc.clientFrames ? 100 : 24 * 1024, 3);
    if (!tc.clientFrames) {
      auto w = p.client->StreamWrite(*id, B(data), true);
      ASSERT_TRUE(w && *w == data.size());
    }
    p.Settle();
    int first = -1;
    p.drop = [&](bool toServer, int i, const Bytes&) {
      if (toServer != tc.clientFrames) return false;
      if (first < 0) first = i;
      return (i - first) % 3 == 0;
    };
    if (tc.clientFrames) {
      auto w = p.client->StreamWrite(*id, B(data), true);
      ASSERT_TRUE(w && *w == data.size());
    }
    std::string got;
    bool fin = false;
    bool ok = p.RunUntil(
        [&] {
          std::vector<std::byte> b(8192);
          while (!fin && p.server->StreamExists(*id)) {
            auto r = p.server->StreamRead(*id, b);
            if (!r || (r->n == 0 && !r->fin)) break;
            got.append(reinterpret_cast<const char*>(b.data()), r->n);
            fin = r->fin;
          }
          return fin;
        },
        3000);
    EXPECT_TRUE(ok) << "got " << got.size() << " of " << data.size() << "\n"
                    << p.client->DebugString() << "\n"
                    << p.server->DebugString();
    EXPECT_EQ(got == data, true);
  }
}

// The packets coalesced in a datagram, by type: "I" Initial, "H" Handshake, "0" 0-RTT, "1" 1-RTT.
std::string PacketTypes(const Bytes& d) {
  std::string out;
  CoalescedPackets walk(d, kOurConnectionIDLength);
  std::span<const uint8_t> pkt;
  Header h;
  while (walk.Next(pkt, h)) {
    switch (h.type) {
      case PacketType::kInitial: out += 'I'; break;
      case PacketType::kHandshake: out += 'H'; break;
      case PacketType::k0RTT: out += '0'; break;
      default: out += '1'; break;
    }
  }
  return out;
}

// A PTO probes every space with ack-eliciting data in flight, coalesced in the same datagrams:
// the server's Initial and Handshake flights, the client's Finished and its first 1-RTT packets.
// Each side's first datagram that carries the space probed is lost, and everything the other
// side sends until the probes are out, so the probes are the PTO's own.
TEST(QuicConnection, ProbesCoalesceTheSpacesInFlight) {
  struct Case {
    const char* name;
    bool clientProbes;
    char lostWith;  // the packet type in the lost datagram
    std::string probes;
  };
  for (const Case& tc : {Case{"server's Initial and Handshake", false, 'I', "IH"},
                         Case{"client's Handshake and 1-RTT", true, 'H', "H1"}}) {
    SCOPED_TRACE(tc.name);
    CorePair p;
    std::vector<std::string> probes;
    bool lost = false;
    p.drop = [&](bool toServer, int, const Bytes& d) {
      if (probes.size() == 2) return false;
      if (toServer != tc.clientProbes) return lost;  // the other side stays silent meanwhile
      if (!lost) return lost = PacketTypes(d).find(tc.lostWith) != std::string::npos;
      probes.push_back(PacketTypes(d));
      return false;
    };
    ASSERT_TRUE(p.Handshake());
    ASSERT_EQ(probes.size(), 2u);
    for (const std::string& types : probes) EXPECT_EQ(types, tc.probes);
  }
}

// The client's Finished is lost after a round trip measured over a lost server flight (a second
// long): the server's PTO repeats its flight long before the client's own PTO, and the client
// answers the repeated flight with its Finished at once.
TEST(QuicConnection, RepeatedFlightBringsTheFinishedAgain) {
  CorePair p;
  MonoTime repeated = 0;
  bool finishedLost = false;
  p.drop = [&](bool toServer, int i, const Bytes& d) {
    if (i == 0) return true;  // the first datagram each way
    if (toServer && !finishedLost && PacketTypes(d).find('H') != std::string::npos) return finishedLost = true;
    if (!toServer && finishedLost && !repeated) repeated = p.now;
    return false;
  };
  ASSERT_TRUE(p.Handshake());
  ASSERT_TRUE(finishedLost);
  ASSERT_NE(repeated, 0);
  // The repeated flight's way there and the Finished's way back, and the HANDSHAKE_DONE's.
  EXPECT_LE(p.now - repeated, 3 * p.oneWay + kMs);
}

// A fast reader gets a bigger window: a transfer with a 16 KiB initial window takes far fewer
// round trips than the initial window alone would allow (simulated time).
TEST(QuicConnection, WindowGrowsForAFastReader) {
  CorePair p;
  for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) {
    cfg->InitialStreamReceiveWindow = 16 * 1024;
    cfg->MaxStreamReceiveWindow = 4 * 1024 * 1024;
    cfg->InitialConnectionReceiveWindow = 24 * 1024;
    cfg->MaxConnectionReceiveWindow = 8 * 1024 * 1024;
  }
  ASSERT_TRUE(p.Handshake());
  auto id = p.server->OpenStream(false);
  ASSERT_TRUE(id);
  std::string data = Pattern(3 << 20, 5);
  MonoTime start = p.now;
  size_t off = 0;
  std::string got;
  bool fin = false;
  ASSERT_TRUE(p.RunUntil(
      [&] {
        if (off < data.size()) {
          auto r = p.server->StreamWrite(*id, B(data).subspan(off), true);
          if (r) off += *r;
        }
        std::vector<std::byte> b(65536);
        while (p.client->StreamExists(*id)) {
          auto r = p.client->StreamRead(*id, b);
          if (!r || (r->n == 0 && !r->fin)) break;
          got.append(reinterpret_cast<const char*>(b.data()), r->n);
          if (r->fin) fin = true;
        }
        return fin;
      },
      400000));
  EXPECT_EQ(got == data, true);
  // 3 MiB at a fixed 16 KiB per 20 ms round trip would take 3.8 s.
  Duration rtt = 2 * p.oneWay;
  EXPECT_LT(p.now - start, 60 * rtt);
}

// Resets and STOP_SENDING carry their codes to the other side, as events and as stream errors.
TEST(QuicConnection, ResetAndStopSendingCodes) {
  CorePair p;
  ASSERT_TRUE(p.Handshake());
  auto a = p.client->OpenStream(true);
  auto b = p.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(p.client->StreamWrite(*a, B(std::string("partial"))));
  ASSERT_TRUE(p.client->StreamWrite(*b, B(std::string("hello"))));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamExists(*a) && p.server->StreamExists(*b); }));
  p.client->StreamReset(*a, 7);
  p.server->StreamStopSending(*b, 9);
  auto find = [](const std::vector<Event>& ev, Event::Kind k, StreamID id) -> const Event* {
    for (auto& e : ev)
      if (e.kind == k && e.stream == id) return &e;
    return nullptr;
  };
  ASSERT_TRUE(
      p.RunUntil([&] { return find(p.sev, Event::StreamReset, *a) && find(p.cev, Event::StreamStopSending, *b); }));
  EXPECT_EQ(find(p.sev, Event::StreamReset, *a)->code, 7u);
  EXPECT_EQ(find(p.cev, Event::StreamStopSending, *b)->code, 9u);
  std::vector<std::byte> buf(64);
  auto r = p.server->StreamRead(*a, buf);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<StreamError>(), nullptr);
  EXPECT_EQ(r.error().As<StreamError>()->Code, 7u);
  EXPECT_TRUE(r.error().As<StreamError>()->Remote);
  auto w = p.client->StreamWrite(*b, B(std::string("more")));
  ASSERT_FALSE(w);
  ASSERT_NE(w.error().As<StreamError>(), nullptr);
  EXPECT_EQ(w.error().As<StreamError>()->Code, 9u);
  // The client answered STOP_SENDING with a reset of the same code.
  ASSERT_TRUE(p.RunUntil([&] { return find(p.sev, Event::StreamReset, *b) != nullptr; }));
  EXPECT_EQ(find(p.sev, Event::StreamReset, *b)->code, 9u);
}

// What the peer sent of a stream that ends unread goes back to the connection window: the final
// size of a stream the peer resets, and what arrives after we stopped reading one, also when the
// peer then ends it in order rather than resets it (its end was acknowledged before our
// STOP_SENDING arrived). The windows do not grow here, so a few streams that kept their credit
// would stall the sibling stream for good; the sibling's bytes arrive whole.
TEST(QuicConnection, StreamsEndedUnreadGiveBackTheirCredit) {
  CorePair p;
  for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) {
    cfg->InitialStreamReceiveWindow = cfg->MaxStreamReceiveWindow = 32 * 1024;
    cfg->InitialConnectionReceiveWindow = cfg->MaxConnectionReceiveWindow = 64 * 1024;
  }
  // The datagram of the server's that carries a STOP_SENDING comes late (when set).
  std::optional<int> late;
  p.delay = [&](bool toServer, int idx) -> Duration { return !toServer && late == idx ? 100 * kMs : 0; };
  ASSERT_TRUE(p.Handshake());
  auto sibling = p.client->OpenStream(true);
  ASSERT_TRUE(sibling);
  std::string first = Pattern(1000, 1);
  ASSERT_TRUE(p.client->StreamWrite(*sibling, B(first)));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamReadable(*sibling) == first.size(); }));
  auto count = [](const std::vector<Event>& ev, Event::Kind k, StreamID id) {
    return std::count_if(ev.begin(), ev.end(), [&](const Event& e) { return e.kind == k && e.stream == id; });
  };
  std::vector<std::byte> buf(64);
  // Each round leaves 20 KB unread: eight of them are more than the connection window.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::string part = Pattern(20 * 1024, 10 + round);
    auto reset = p.client->OpenStream(true);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(p.client->StreamWrite(*reset, B(part)));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamReadable(*reset) == part.size(); }));
    p.client->StreamReset(*reset, 0x10c);
    ASSERT_TRUE(p.RunUntil([&] { return count(p.sev, Event::StreamReset, *reset) > 0; }));
    auto r = p.server->StreamRead(*reset, buf);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<StreamError>(), nullptr) << r.error().Message();
    EXPECT_EQ(r.error().As<StreamError>()->Code, 0x10cu);
    EXPECT_TRUE(r.error().As<StreamError>()->Remote);

    // Stopped before its bytes (and end) arrive, all in one flight.
    auto stopped = p.client->OpenStream(true);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(p.client->StreamWrite(*stopped, B(std::string("x"))));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamExists(*stopped); }));
    p.Settle();
    ASSERT_TRUE(p.client->StreamWrite(*stopped, B(part).first(10 * 1024), true));
    p.Step();  // the flight leaves
    late = p.sentToClient;
    p.server->StreamStopSending(*stopped, 5);
    ASSERT_TRUE(p.server->StreamCloseWrite(*stopped));
    ASSERT_TRUE(p.RunUntil([&] { return !p.server->StreamExists(*stopped); }));
    late.reset();
    EXPECT_EQ(count(p.sev, Event::StreamReset, *stopped), 0) << "the window had room: the client ended it in order";
  }
  std::string rest = Pattern(256 * 1024, 2);
  ASSERT_TRUE(p.WriteAll(*p.client, *sibling, rest));
  std::string got;
  ASSERT_TRUE(p.ReadAll(*p.server, *sibling, got));
  EXPECT_TRUE(got == first + rest) << got.size();
}

// A stream whose reader stops: its writer is held near the reader's window (the stream's, or the
// connection's when that is the smaller), not at the whole send budget (a slow download through a
// server held megabytes a stream), and each window update the reader gives lets the writer on,
// until every byte has arrived.
TEST(QuicConnection, WriterOfAStalledStreamWaitsNearThePeersWindow) {
  constexpr size_t kWindow = 64 * 1024, kLarge = 16 << 20;
  for (bool connection : {false, true}) {
    SCOPED_TRACE(connection ? "connection window" : "stream window");
    CorePair p;
    p.clientCfg->InitialStreamReceiveWindow = p.clientCfg->MaxStreamReceiveWindow = connection ? kLarge : kWindow;
    p.clientCfg->InitialConnectionReceiveWindow = p.clientCfg->MaxConnectionReceiveWindow =
        connection ? kWindow : kLarge;
    ASSERT_TRUE(p.Handshake());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->StreamWrite(*id, B(std::string("get"))));
    ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamReadable(*id) == 3; }));
    std::string data = Pattern(6 << 20, 7);  // more than the 4 MiB a stream may hold at most
    size_t taken = 0;
    auto write = [&] {
      while (taken < data.size()) {
        auto r = p.server->StreamWrite(*id, B(data).subspan(taken), true);
        if (!r || *r == 0) return;
        taken += *r;
      }
    };
    write();
    p.Settle();
    write();
    EXPECT_GT(taken, kWindow);
    EXPECT_LE(taken, kWindow + (3 << 19)) << "unread bytes held for the stream";
    std::string got;
    std::vector<std::byte> b(16384);
    bool fin = false;
    ASSERT_TRUE(p.RunUntil([&] {
      if (std::count_if(p.sev.begin(), p.sev.end(),
                        [&](const Event& e) { return e.kind == Event::StreamWritable && e.stream == *id; })) {
        p.sev.clear();
        write();
      }
      while (auto r = p.client->StreamRead(*id, b)) {
        got.append(reinterpret_cast<const char*>(b.data()), r->n);
        fin = r->fin;
        if (r->n == 0) break;
      }
      return fin;
    }));
    EXPECT_TRUE(got == data) << got.size();
  }
}

// A thousand streams the client aborts (RESET_STREAM and STOP_SENDING, as a cut connection does)
// while the server reads them: each read fails with the peer's code, the server's half is reset
// in answer, and both sides forget every one of them (the server's stream limit of 100 lets the
// client go on only as they are), while a sibling stream carries its bytes through.
TEST(QuicConnection, AbortedStreamsLeaveNoState) {
  CorePair p;
  ASSERT_TRUE(p.Handshake());
  auto sibling = p.client->OpenStream(true);
  ASSERT_TRUE(sibling);
  std::string sent = Pattern(100, 3);
  ASSERT_TRUE(p.client->StreamWrite(*sibling, B(sent)));
  std::vector<StreamID> ids;
  std::vector<std::byte> buf(4096);
  size_t failedReads = 0, seen = 0;
  std::string piece = Pattern(1000, 4);
  while (ids.size() < 1000) {
    ASSERT_TRUE(p.RunUntil([&] { return p.client->CanOpenStream(true); })) << ids.size();
    // A batch of streams at a time, each with a little data, then aborted.
    std::vector<StreamID> batch;
    while (batch.size() < 50 && p.client->CanOpenStream(true)) {
      auto id = p.client->OpenStream(true);
      ASSERT_TRUE(id);
      ASSERT_TRUE(p.client->StreamWrite(*id, B(piece)));
      batch.push_back(*id);
    }
    p.Step();
    for (StreamID id : batch) {
      p.client->StreamReset(id, 0x10c);
      p.client->StreamStopSending(id, 0x10c);
      ids.push_back(id);
    }
    // The server reads each stream it was told of until the reset fails the read.
    ASSERT_TRUE(p.RunUntil([&] {
      for (; seen < p.sev.size(); ++seen) {
        const Event& e = p.sev[seen];
        if (e.kind != Event::StreamReset || e.stream == *sibling) continue;
        for (;;) {
          auto r = p.server->StreamRead(e.stream, buf);
          if (r && r->n > 0) continue;
          if (!r && r.error().As<StreamError>() && r.error().As<StreamError>()->Code == 0x10c) failedReads++;
          break;
        }
      }
      return failedReads == ids.size();
    })) << failedReads
        << " of " << ids.size();
  }
  p.Settle();
  size_t left = 0;
  for (StreamID id : ids) left += p.client->StreamExists(id) + p.server->StreamExists(id);
  EXPECT_EQ(left, 0u);
  std::string got;
  ASSERT_TRUE(p.client->StreamCloseWrite(*sibling));
  ASSERT_TRUE(p.ReadAll(*p.server, *sibling, got));
  EXPECT_EQ(got, sent);
}

// Key updates, started by either side, keep data flowing; a second one waits for the first to
// be acknowledged.
TEST(QuicConnection, KeyUpdate) {
  CorePair p;
  ASSERT_TRUE(p.Handshake());
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->StreamWrite(*id, B(std::string("before"))));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamReadable(*id) == 6; }));
  p.Settle();
  ASSERT_TRUE(p.client->InitiateKeyUpdate());
  EXPECT_FALSE(p.client->InitiateKeyUpdate());  // not before the peer follows
  ASSERT_TRUE(p.client->StreamWrite(*id, B(std::string("after"))));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->StreamReadable(*id) == 11; }));
  // The server answered the update; its own may follow once a packet of the new phase was
  // acknowledged.
  ASSERT_TRUE(p.server->StreamWrite(*id, B(std::string("ack me"))));
  p.Settle();
  ASSERT_TRUE(p.server->InitiateKeyUpdate());
  std::string big = Pattern(200'000, 3);
  ASSERT_TRUE(p.WriteAll(*p.server, *id, big));
  std::string got;
  ASSERT_TRUE(p.ReadAll(*p.client, *id, got));
  EXPECT_EQ(got == "ack me" + big, true);
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
}

TEST(QuicConnection, Datagrams) {
  CorePair p;
  p.clientCfg->EnableDatagrams = true;
  p.serverCfg->EnableDatagrams = true;
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(p.client->State().SupportsDatagrams);
  int64_t max = p.client->MaxDatagramPayload();
  ASSERT_GT(max, 1000);
  std::string big(size_t(max) + 1, 'x');
  auto r = p.client->SendDatagram(B(big));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<DatagramTooLargeError>(), nullptr);
  EXPECT_EQ(r.error().As<DatagramTooLargeError>()->MaxDatagramPayloadSize, max);
  std::string fits(size_t(max), 'y');
  ASSERT_TRUE(p.client->SendDatagram(B(fits)));
  ASSERT_TRUE(p.client->SendDatagram(B(std::string("small"))));
  std::vector<Bytes> got;
  ASSERT_TRUE(p.RunUntil([&] {
    while (auto d = p.server->ReceiveDatagram()) got.push_back(*d);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].size(), size_t(max));
  EXPECT_EQ(std::string(got[1].begin(), got[1].end()), "small");
  // The client owes the server an acknowledgement, which goes again with what it sends until
  // the server has seen it: a datagram that fills a packet goes all the same.
  {
    CorePair f;
    for (auto* cfg : {f.clientCfg.get(), f.serverCfg.get()}) {
      cfg->EnableDatagrams = true;
      cfg->DisablePathMTUDiscovery = true;
    }
    ASSERT_TRUE(f.Handshake());
    auto sid = f.server->OpenStream(false);
    ASSERT_TRUE(sid);
    ASSERT_TRUE(f.server->StreamWrite(*sid, B(std::string("hello")), true));
    ASSERT_TRUE(f.RunUntil([&] { return f.client->StreamExists(*sid); }));
    ASSERT_TRUE(f.client->SendDatagram(B(std::string(size_t(f.client->MaxDatagramPayload()), 'z'))));
    EXPECT_TRUE(f.RunUntil([&] { return f.server->ReceiveDatagram().has_value(); }));
  }
  // Without the peer's support: a clear error, not a silent drop.
  CorePair q;
  q.clientCfg->EnableDatagrams = true;
  ASSERT_TRUE(q.Handshake());
  EXPECT_FALSE(q.client->SendDatagram(B(std::string("x"))));
}

// Closing: an application close reaches the peer with its code and reason; silence ends both
// sides by the idle time-out; a stateless reset ends the client.
TEST(QuicConnection, CloseIdleAndStatelessReset) {
  {
    CorePair p;
    ASSERT_TRUE(p.Handshake());
    p.client->Close(p.now, 0x42, "bye");
    ASSERT_TRUE(p.RunUntil([&] { return p.server->IsClosed(); }));
    auto e = p.server->CloseError();
    ASSERT_TRUE(e);
    auto* app = e->As<ApplicationError>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->Code, 0x42u);
    EXPECT_EQ(app->Reason, "bye");
    EXPECT_TRUE(app->Remote);
    EXPECT_TRUE(p.RunUntil([&] { return p.client->IsTerminated() && p.server->IsTerminated(); }));
  }
  {
    CorePair p;
    p.clientCfg->MaxIdleTimeout = std::chrono::seconds(3);
    p.serverCfg->MaxIdleTimeout = std::chrono::seconds(5);
    ASSERT_TRUE(p.Handshake());
    ASSERT_TRUE(p.RunUntil([&] { return p.client->IsTerminated() && p.server->IsTerminated(); }));
    EXPECT_TRUE(p.client->CloseError()->Is(ErrIdleTimeout()));
    EXPECT_TRUE(p.server->CloseError()->Is(ErrIdleTimeout()));
  }
  {
    CorePair p;
    p.serverCfg->StatelessResetKey = Bytes(32, 3);
    ASSERT_TRUE(p.Handshake());
    ConnectionID scid;
    for (auto& e : p.sev)
      if (e.kind == Event::ConnectionIDAdded) {
        scid = e.cid;
        break;
      }
    StatelessResetToken tok = MakeStatelessResetToken(p.serverCfg->StatelessResetKey, scid);
    uint8_t reset[40];
    ASSERT_GT(WriteStatelessReset(reset, sizeof reset, tok), 0u);
    p.client->Receive(p.now, p.saddr, std::as_bytes(std::span(reset)));
    EXPECT_TRUE(p.client->IsTerminated());
    EXPECT_TRUE(p.client->CloseError()->Is(ErrStatelessReset()));
  }
}

// Keep-alive PINGs hold an idle connection open; without them it times out.
TEST(QuicConnection, KeepAlive) {
  CorePair p;
  for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) cfg->MaxIdleTimeout = std::chrono::seconds(3);
  p.clientCfg->KeepAlivePeriod = std::chrono::seconds(1);
  ASSERT_TRUE(p.Handshake());
  MonoTime until = p.now + 30'000 * kMs;
  p.RunUntil([&] { return p.now >= until || p.client->IsClosed(); });
  EXPECT_FALSE(p.client->IsClosed());
  EXPECT_FALSE(p.server->IsClosed());
}

// A version negotiation packet without our version ends the client's attempt; one that lists
// it is ignored (RFC 9000, section 6.2).
TEST(QuicConnection, VersionNegotiation) {
  for (bool offersOurs : {false, true}) {
    CorePair p;
    p.serverMadeOnFirst = false;
    bool answered = false;
    p.drop = [&](bool toServer, int, const Bytes& d) {
      if (!toServer || answered) return toServer;
      Header h;
      EXPECT_EQ(ParseHeader(d, kOurConnectionIDLength, h), ParseStatus::kOk);
      uint32_t versions[2] = {0x6b3343cf, offersOurs ? kVersion1 : 0xff00001d};
      uint8_t out[128];
      size_t n = WriteVersionNegotiation(out, h.scid, h.dcid, versions, 0x2a);
      p.wire.push_back({p.now + p.oneWay, false, Bytes(out, out + n), p.saddr});
      answered = true;
      return true;
    };
    p.clientCfg->HandshakeIdleTimeout = std::chrono::seconds(2);
    p.Start();
    ASSERT_TRUE(p.RunUntil([&] { return p.client->IsTerminated(); }));
    EXPECT_EQ(p.client->CloseError()->Is(ErrVersionNegotiation()), !offersOurs);
    EXPECT_EQ(p.client->CloseError()->Is(ErrHandshakeTimeout()), offersOurs);
  }
}

// The handshake does not finish: the client gives up after its handshake time-out.
TEST(QuicConnection, HandshakeTimeout) {
  CorePair p;
  p.clientCfg->HandshakeIdleTimeout = std::chrono::seconds(2);
  p.drop = [](bool toServer, int, const Bytes&) { return !toServer; };
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->IsTerminated(); }));
  EXPECT_TRUE(p.client->CloseError()->Is(ErrHandshakeTimeout()));
}

// A Retry from the listener: the client starts over with the Retry's connection ID and token,
// and both sides check the connection IDs in the transport parameters.
TEST(QuicConnection, Retry) {
  CorePair p;
  ConnectionID retrySCID = RandomConnectionID();
  Bytes retryToken = {1, 2, 3, 4, 5};
  bool retried = false;
  p.serverMadeOnFirst = false;
  p.drop = [&](bool toServer, int, const Bytes& d) {
    if (!toServer || retried) return false;
    Header h;
    if (ParseHeader(d, kOurConnectionIDLength, h) != ParseStatus::kOk || h.type != PacketType::kInitial) return false;
    retried = true;
    uint8_t out[256];
    size_t n = WriteRetry(out, kVersion1, h.scid, retrySCID, retryToken, h.dcid);
    EXPECT_GT(n, 0u);
    p.wire.push_back({p.now + p.oneWay, false, Bytes(out, out + n), p.saddr});
    p.serverOpts.OriginalDestinationCID = h.dcid;
    p.serverOpts.RetrySourceCID = retrySCID;
    p.serverOpts.AddressValidated = true;
    p.serverMadeOnFirst = true;
    return true;
  };
  ASSERT_TRUE(p.Handshake());
  EXPECT_TRUE(retried);
  auto id = p.client->OpenStream(false);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.WriteAll(*p.client, *id, "after retry"));
  std::string got;
  ASSERT_TRUE(p.ReadAll(*p.server, *id, got)) << p.client->DebugString() << "\n" << p.server->DebugString();
  EXPECT_EQ(got, "after retry");
}

// 0-RTT: a resumed client sends stream data before the handshake completes; a server that
// accepts reads it, one that refuses gets it again in 1-RTT packets.
TEST(QuicConnection, ZeroRTTAcceptedAndRejected) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "rejected");
    auto cache = std::make_shared<tls::SessionCache>();
    auto stls = serverTLS();
    {
      CorePair first;
      first.ctls = clientTLS(cache);
      first.stls = stls;
      first.serverCfg->Allow0RTT = true;
      ASSERT_TRUE(first.Handshake());
      first.Settle();  // the ticket arrives
    }
    CorePair p;
    p.ctls = clientTLS(cache);
    p.stls = stls;
    p.serverCfg->Allow0RTT = accept;
    p.earlyClient = true;
    p.Start();
    auto ev = p.client->TakeEvents();
    ASSERT_TRUE(CorePair::Has(ev, Event::EarlyDataUsable));
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(p.client->StreamWrite(*id, B(std::string("early request")), true));
    std::string got;
    ASSERT_TRUE(p.RunUntil([&] { return p.server != nullptr; }));
    ASSERT_TRUE(p.ReadAll(*p.server, *id, got));
    EXPECT_EQ(got, "early request");
    ASSERT_TRUE(p.RunUntil([&] { return p.client->HandshakeConfirmed(); }));
    EXPECT_EQ(p.client->State().Used0RTT, accept);
    EXPECT_EQ(CorePair::Has(p.cev, Event::EarlyDataRejected), !accept);
  }
}

// Path-MTU discovery raises the datagram size of a sender that is never short of data, stays
// below what the path carries, and stays off when switched off.
TEST(QuicConnection, PathMTUDiscovery) {
  struct Case {
    const char* name;
    bool disabled;
    size_t pathMTU;  // larger datagrams are dropped
    bool grows;
  };
  for (const Case& tc : {Case{"open path", false, 1500, true}, Case{"1,350-byte path", false, 1350, true},
                         Case{"switched off", true, 1500, false}}) {
    SCOPED_TRACE(tc.name);
    CorePair p;
    for (auto* cfg : {p.clientCfg.get(), p.serverCfg.get()}) {
      cfg->EnableDatagrams = true;
      cfg->DisablePathMTUDiscovery = tc.disabled;
    }
    p.drop = [&](bool, int, const Bytes& d) { return d.size() > tc.pathMTU; };
    ASSERT_TRUE(p.Handshake());
    int64_t before = p.client->MaxDatagramPayload();
    auto id = p.client->OpenStream(false);
    ASSERT_TRUE(id);
    std::string data = Pattern(2 << 20, 9), got;
    ASSERT_TRUE(p.Transfer(*p.client, *p.server, *id, data, got));
    EXPECT_EQ(got == data, true);
    int64_t after = p.client->MaxDatagramPayload();
    EXPECT_EQ(after > before, tc.grows) << before << " -> " << after;
    EXPECT_LT(after, int64_t(tc.pathMTU));
  }
}

// On a path that carries more than Ethernet (loopback, jumbo frames) datagrams grow past 1,452
// bytes only when the peer's socket reads them whole: it announces that as max_udp_payload_size.
TEST(QuicConnection, LargerDatagramsOnlyTowardsPeersThatReadThem) {
  constexpr size_t kPath = 9000;
  for (size_t receivable : {size_t{0}, size_t{2048}, size_t{65535}}) {
    SCOPED_TRACE(receivable);
    CorePair p;
    p.sendBuf.resize(4 * kPath);
    p.clientMaxReceive = receivable;
    p.serverOpts.MaxReceivePayload = receivable;
    p.drop = [&](bool, int, const Bytes& d) { return d.size() > kPath; };
    ASSERT_TRUE(p.Handshake());
    p.client->SetPathPayloadLimit(kPath);
    p.server->SetPathPayloadLimit(kPath);
    auto id = p.client->OpenStream(false);
    ASSERT_TRUE(id);
    std::string data = Pattern(2 << 20, 5), got;
    ASSERT_TRUE(p.Transfer(*p.client, *p.server, *id, data, got));
    EXPECT_EQ(got == data, true);
    size_t size = p.client->MaxDatagramSize();
    EXPECT_LE(size, std::max(receivable, kMaxProbeDatagram));
    EXPECT_LE(size, kPath);
    if (receivable > kMaxProbeDatagram) EXPECT_GT(size, kMaxProbeDatagram);
  }
}

// Before the client's address is validated the server sends at most three times what it
// received, however much its handshake flight would need.
TEST(QuicConnection, ServerAntiAmplification) {
  CorePair p;
  // A certificate flight bigger than 3 x 1,200 bytes.
  auto big = std::make_shared<ca::KeyPair>(*certs().pair);
  for (int i = 0; i < 6; ++i) big->Certificate.push_back(certs().ca.cert);
  p.stls->Certificate = big;
  p.ctls->Base.InsecureSkipVerify = true;
  size_t received = 0, sent = 0;
  p.drop = [&](bool toServer, int i, const Bytes& d) {
    if (toServer) {
      if (i > 0) return true;  // only the first Initial reaches the server
      received += d.size();
      return false;
    }
    sent += d.size();
    return false;
  };
  p.Start();
  p.RunUntil([&] { return p.server && p.server->IsTerminated(); });
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, 3 * received);
  EXPECT_GE(sent, 2 * received);  // the limit, not a stall, held it back
}

// The server's first datagram (its Initial) arrives after the rest of its flight: the Handshake
// packets that came first are kept until the Initial brings their keys, not dropped and
// waited for again.
TEST(QuicConnection, HandshakeFlightReordered) {
  CorePair p;
  auto big = std::make_shared<ca::KeyPair>(*certs().pair);
  for (int i = 0; i < 4; ++i) big->Certificate.push_back(certs().ca.cert);
  p.stls->Certificate = big;
  p.ctls->Base.InsecureSkipVerify = true;
  p.delay = [](bool toServer, int i) -> Duration { return !toServer && i == 0 ? 15 * kMs : 0; };
  MonoTime start = p.now;
  ASSERT_TRUE(p.Handshake());
  ASSERT_GE(p.sentToClient, 3);
  // Two round trips of 20 ms and the 15 ms delay (simulated time); waiting for the server's
  // retransmission would add a PTO.
  EXPECT_LT(p.now - start, 100 * kMs);
}

// NAT rebinding: the client's address changes; the server validates the new path and moves to it.
TEST(QuicConnection, ServerFollowsRebinding) {
  CorePair p;
  ASSERT_TRUE(p.Handshake());
  p.caddr = addr("10.0.0.1:6000");
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(p.WriteAll(*p.client, *id, "from the new port"));
  std::string got;
  ASSERT_TRUE(p.ReadAll(*p.server, *id, got));
  EXPECT_EQ(got, "from the new port");
  ASSERT_TRUE(p.RunUntil([&] { return p.server->RemoteAddr() == p.caddr; }));
  ASSERT_TRUE(p.WriteAll(*p.server, *id, "answer"));
  std::string back;
  ASSERT_TRUE(p.ReadAll(*p.client, *id, back));
  EXPECT_EQ(back, "answer");
}

// A new host is a new path: the datagram size found on the old one is not carried over.
TEST(QuicConnection, RebindingToAnotherHostRestartsPathMTUDiscovery) {
  CorePair p;
  std::vector<size_t> toClient;
  p.drop = [&](bool toServer, int, const Bytes& d) {
    if (!toServer) toClient.push_back(d.size());
    return false;
  };
  ASSERT_TRUE(p.Handshake());
  std::string big(1 << 20, 'x'), got;
  auto s1 = p.server->OpenStream(true);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(p.Transfer(*p.server, *p.client, *s1, big, got));
  ASSERT_GT(*std::max_element(toClient.begin(), toClient.end()), 1400u) << "discovery never raised the size";
  p.caddr = addr("10.0.0.9:6000");
  auto s2 = p.client->OpenStream(true);
  ASSERT_TRUE(s2);
  ASSERT_TRUE(p.WriteAll(*p.client, *s2, "moved"));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->RemoteAddr() == p.caddr; }));
  size_t mark = toClient.size();
  auto s3 = p.server->OpenStream(true);
  ASSERT_TRUE(s3);
  // The first flight of a new stream (the client does not read it) is enough.
  auto first = p.server->StreamWrite(*s3, B(big));
  ASSERT_TRUE(first && *first > 0);
  ASSERT_TRUE(p.RunUntil([&] { return toClient.size() > mark + 3; }));
  for (size_t i = mark; i < mark + 3; ++i) EXPECT_LE(toClient[i], 1280u) << "datagram " << i - mark;
}

}  // namespace
}  // namespace vantorel::quic
