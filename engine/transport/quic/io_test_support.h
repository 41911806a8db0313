#pragma once
// Shared pieces of the QUIC I/O tests: loopback sockets, a test CA with a leaf for "quic.test",
// localhost and 127.0.0.1 (also written to files for the peers), and matching TLS settings.

#include <filesystem>
#include <thread>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "component/ca/test_certs.h"
#include "component/tls/handshake.h"
#include "component/tls/server.h"
#include "transport/quic/quic.h"

namespace vantorel::quic::iotest {

inline std::shared_ptr<net::UdpConn> LoopbackUdp(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return net::UdpConn::New(std::move(s));
}

// Hides the socket behind a wrapper that handles reads and writes itself, as a proxy would.
class Opaque final : public net::PacketConn {
 public:
  explicit Opaque(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override { return pc_->WriteTo(b, to); }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }
  int NativeHandle() const override { return pc_->NativeHandle(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
};

// Dial over a fresh loopback socket to a peer that may still be starting: a port with no socket yet
// answers with ICMP, which ends a dial at once, so the dial is made again until ctx ends.
inline Task<Result<ConnectionPtr>> DialStartingPeer(const Context& ctx, asio::any_io_executor ex, NetAddr remote,
                                                    tls::ConfigPtr tlsc, ConfigPtr cfg, bool early) {
  for (;;) {
    auto r = co_await Dial(ctx, LoopbackUdp(ex), true, remote, tlsc, cfg, early);
    if (r || !r.error().Is(ErrPeerUnreachable()) || ctx.Done()) co_return r;
    asio::steady_timer t(ex, std::chrono::milliseconds(100));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Reads c to its end.
inline Task<Result<std::vector<std::byte>>> ReadAll(net::Conn& c) {
  std::vector<std::byte> out;
  std::vector<std::byte> b(65536);
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) {
      if (r.error().Is(net::ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    out.insert(out.end(), b.begin(), b.begin() + *r);
  }
}

// Made once per process and never destroyed (tests of several suites share it).
struct Certs {
  ca::testing::TestCert ca, leaf;
  ca::KeyPairPtr pair;
  std::filesystem::path dir;  // ca.crt, leaf.crt, leaf.key

  static const Certs& Get() {
    static const Certs* c = [] {
      auto* c = new Certs;
      c->ca = ca::testing::MakeCert("QUIC Test CA", "", nullptr, true);
      c->leaf = ca::testing::MakeCert("quic.test", "DNS:quic.test,DNS:localhost,IP:127.0.0.1", &c->ca, false);
      auto kp = std::make_shared<ca::KeyPair>();
      kp->Certificate = {c->leaf.cert};
      kp->Leaf = c->leaf.cert;
      kp->PrivateKey = c->leaf.key;
      c->pair = kp;
      c->dir = ca::testing::TempDir("quicio");
      ca::testing::WriteFile(c->dir / "ca.crt", c->ca.certPEM);
      ca::testing::WriteFile(c->dir / "leaf.crt", c->leaf.certPEM);
      ca::testing::WriteFile(c->dir / "leaf.key", c->leaf.keyPEM);
      return c;
    }();
    return *c;
  }
};

// ALPN "hq-interop" when alpn is empty (no list literal as a default: g++ 12 coroutines choke on it).
inline std::shared_ptr<tls::Config> ClientTLS(std::vector<std::string> alpn = {}) {
  if (alpn.empty()) alpn.push_back("hq-interop");
  auto c = std::make_shared<tls::Config>();
  c->Base.ServerName = "quic.test";
  c->Base.NextProtos = std::move(alpn);
  c->Base.RootCAs = std::make_shared<ca::CertPool>();
  c->Base.RootCAs->AddCert(Certs::Get().ca.cert);
  c->ClientSessionCache = std::make_shared<tls::SessionCache>();
  return c;
}

inline std::shared_ptr<tls::ServerConfig> ServerTLS(std::vector<std::string> alpn = {}) {
  if (alpn.empty()) alpn.push_back("hq-interop");
  auto s = std::make_shared<tls::ServerConfig>();
  s->Certificate = Certs::Get().pair;
  s->NextProtos = std::move(alpn);
  s->SessionTicketKey = Bytes(32, 7);
  return s;
}

// Sends back what a stream brings until it ends, then ends its own side.
inline Task<> EchoStream(StreamPtr s, size_t chunk = 8192) {
  std::vector<std::byte> b(chunk);
  for (;;) {
    auto r = co_await s->Read(b);
    if (!r) break;
    auto w = co_await s->Write(std::span(b).first(*r));
    if (!w) co_return;
  }
  (void)s->CloseWrite();
}

// An io_context on a thread of its own, for the side of a test that is ours.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    guard.reset();
    io.stop();
    t.join();
  }
  template <class F>
  auto Run(F f) {
    return asio::co_spawn(io, std::move(f), asio::use_future).get();
  }
};

}  // namespace vantorel::quic::iotest
