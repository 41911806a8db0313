#pragma once
// A Hysteria2 server for tests: our QUIC listener and the server side of the protocol on
// loopback, with a certificate for hysteria2.test from a CA of its own. TCP requests go to
// 127.0.0.1 at the port they name (whatever the host); each UDP session gets a loopback socket of its own. A wrong
// credential gets the HTTP/3 server's 404, as any web server would answer. The socket may be
// wrapped in Salamander or gecko.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "component/tls/server.h"
#include "protocol/hysteria2/gecko/gecko.h"
#include "protocol/hysteria2/gecko/salamander.h"
#include "protocol/hysteria2/serve_conn.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/quic.h"

namespace vantorel::testing {

// One server socket on several loopback ports, as a NAT redirect of a port range gives a server:
// datagrams from every port are read as one stream, and the answer to a peer leaves from the port
// that peer last sent to.
class MultiPortConn final : public net::PacketConn {
 public:
  MultiPortConn(asio::any_io_executor ex, size_t n) : ex_(ex), queue_(std::make_shared<Channel<In>>(ex, 1024)) {
    for (size_t i = 0; i < n; ++i) {
      socks_.push_back(quic::iotest::LoopbackUdp(ex));
      Spawn(ex, pump(socks_.back(), i, queue_));
    }
  }
  ~MultiPortConn() override { (void)Close(); }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (auto& s : socks_) out.push_back(s->LocalAddr().ap.port);
    return out;
  }
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto in = co_await queue_->Receive();
    if (!in) co_return Fail(net::ErrClosed());
    {
      std::lock_guard lk(mu_);
      via_[in->from.String()] = in->sock;
      seen_->insert(in->from.String());
    }
    size_t n = std::min(b.size(), in->data.size());
    std::memcpy(b.data(), in->data.data(), n);
    co_return std::pair{n, in->from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    size_t i = 0;
    {
      std::lock_guard lk(mu_);
      if (auto it = via_.find(to.String()); it != via_.end()) i = it->second;
    }
    auto s = socks_[i];
    co_return co_await s->WriteTo(b, to);
  }
  Result<void> Close() override {
    queue_->Close();
    for (auto& s : socks_) (void)s->Close();
    return {};
  }
  NetAddr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  struct In {
    std::vector<std::byte> data;
    NetAddr from;
    size_t sock;
  };
  static Task<> pump(net::PacketConnPtr s, size_t i, std::shared_ptr<Channel<In>> q) {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await s->ReadFrom(b);
      if (!r) co_return;
      In in{std::vector<std::byte>(b.begin(), b.begin() + ptrdiff_t(r->first)), r->second, i};
      if (!co_await q->Send(std::move(in))) co_return;
    }
  }
  asio::any_io_executor ex_;
  std::vector<net::PacketConnPtr> socks_;
  std::shared_ptr<Channel<In>> queue_;
  std::mutex mu_;
  std::map<std::string, size_t> via_;

 public:
  // Every peer address seen (a hopping client sends from a new socket at each hop).
  std::shared_ptr<std::set<std::string>> seen_ = std::make_shared<std::set<std::string>>();
  std::mutex& Mutex() { return mu_; }
};

class Hysteria2Server {
 public:
  struct Options {
    std::string Password = "hysteria2 test password";
    std::string RxText = "0";
    bool UDP = true;
    // "salamander" or "gecko" with ObfsPassword on the listening socket; empty: none.
    std::string Obfs;
    std::string ObfsPassword;
    // The CA that signs the server's certificate (servers of one test share one); none: its own.
    const ca::testing::TestCert* CA = nullptr;
    // Listen on this many ports (a hopping client's range); 1: one plain socket.
    size_t Ports = 1;
  };

  explicit Hysteria2Server(Options o) {
    ca_ = o.CA ? *o.CA : ca::testing::MakeCert("Hysteria2 Test CA", "", nullptr, true);
    leaf_ = ca::testing::MakeCert("hysteria2.test", "DNS:hysteria2.test,IP:127.0.0.1", &ca_, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf_.cert};
    kp->Leaf = leaf_.cert;
    kp->PrivateKey = leaf_.key;
    auto tlsConfig = std::make_shared<tls::ServerConfig>();
    tlsConfig->Certificate = kp;
    tlsConfig->NextProtos = {"h3"};
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    qc->MaxIncomingStreams = 1024;
    auto so = std::make_shared<hysteria2::ServerOptions>();
    auto stats = stats_;
    so->Authenticate = [password = o.Password, stats](std::string_view cred) {
      bool ok = cred == password;
      (ok ? stats->authOK : stats->authRefused)++;
      return ok;
    };
    so->RxText = o.RxText;
    so->UDP = o.UDP;
    auto ex = io_.io.get_executor();
    so->DialTCP = [ex](std::string address) -> Task<Result<net::ConnPtr>> {
      auto hp = SplitHostPort(address);
      if (!hp) co_return Fail(Errorf("no such host: %s", address));
      asio::ip::tcp::socket sock(ex);
      asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), uint16_t(std::stoi(hp->port)));
      auto [ec] = co_await sock.async_connect(to, kUseTuple);
      if (ec) co_return Fail(Error::FromCode(ec));
      co_return net::ConnPtr(net::TcpConn::New(std::move(sock)));
    };
    so->ListenUDP = [ex]() -> Result<net::PacketConnPtr> { return net::PacketConnPtr(quic::iotest::LoopbackUdp(ex)); };
    if (o.Ports > 1) {
      auto multi = std::make_shared<MultiPortConn>(ex, o.Ports);
      ports_ = multi->Ports();
      multi_ = multi;
      pc_ = multi;
    } else {
      pc_ = quic::iotest::LoopbackUdp(ex);
    }
    auto pw = std::as_bytes(std::span(o.ObfsPassword));
    if (o.Obfs == "salamander") pc_ = hysteria2::NewSalamanderConn(pc_, pw);
    if (o.Obfs == "gecko") pc_ = hysteria2::NewGeckoConn(pc_, pw, 512, 1200);
    auto l = quic::Listen(pc_, tlsConfig, qc);
    if (!l) return;
    l_ = *l;
    asio::co_spawn(io_.io, accept(l_, so, stats_), asio::detached);
  }
  ~Hysteria2Server() {
    if (l_)
      io_.Run([l = l_]() -> Task<> {
        (void)l->Close();
        co_return;
      });
  }
  bool Ok() const { return l_ != nullptr; }
  uint16_t Port() const { return l_->Addr().ap.port; }
  // With several ports: all of them.
  const std::vector<uint16_t>& Ports() const { return ports_; }
  // With several ports: how many client addresses sent to them.
  size_t PeersSeen() const {
    std::lock_guard lk(multi_->Mutex());
    return multi_->seen_->size();
  }
  const std::string& CaPem() const { return ca_.certPEM; }
  int AuthOK() const { return stats_->authOK.load(); }
  int AuthRefused() const { return stats_->authRefused.load(); }
  int Connections() const { return stats_->conns.load(); }

 private:
  struct Stats {
    std::atomic<int> authOK{0}, authRefused{0}, conns{0};
  };
  static Task<> accept(quic::ListenerPtr l, std::shared_ptr<const hysteria2::ServerOptions> so,
                       std::shared_ptr<Stats> stats) {
    for (;;) {
      auto c = co_await l->Accept(Context::Background());
      if (!c) co_return;
      stats->conns++;
      asio::co_spawn((*c)->Executor(), hysteria2::ServeConn(so, *c), asio::detached);
    }
  }

  quic::iotest::IoThread io_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  net::PacketConnPtr pc_;
  std::vector<uint16_t> ports_;
  std::shared_ptr<MultiPortConn> multi_;
  quic::ListenerPtr l_;
  ca::testing::TestCert ca_, leaf_;
};

}  // namespace vantorel::testing
