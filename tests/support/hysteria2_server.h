#pragma once
// A Hysteria2 server for tests: our QUIC listener and the server side of the protocol on
// loopback, with a certificate for hysteria2.test from a CA of its own. TCP requests go to
// 127.0.0.1 at the port they name (whatever the host); each UDP session gets a loopback socket of its own. A wrong
// credential gets the HTTP/3 server's 404, as any web server would answer. The socket may be
// wrapped in Salamander or gecko.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "component/tls/server.h"
#include "transport/hysteria2/gecko/gecko.h"
#include "transport/hysteria2/gecko/salamander.h"
#include "transport/hysteria2/server.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/quic.h"

namespace vantorel::testing {

class Hysteria2Server {
 public:
  struct Options {
    std::string Password = "hysteria2 test password";
    std::string RxText = "0";
    bool UDP = true;
    // "salamander" or "gecko" with ObfsPassword on the listening socket; empty: none.
    std::string Obfs;
    std::string ObfsPassword;
  };

  explicit Hysteria2Server(Options o) {
    ca_ = ca::testing::MakeCert("Hysteria2 Test CA", "", nullptr, true);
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
    pc_ = quic::iotest::LoopbackUdp(ex);
    auto pw = std::as_bytes(std::span(o.ObfsPassword));
    if (o.Obfs == "salamander") pc_ = hysteria2::NewSalamanderConn(pc_, pw);
    if (o.Obfs == "gecko") pc_ = hysteria2::NewGeckoConn(pc_, pw, 512, 1200);
    auto l = quic::Listen(pc_, tlsConfig, qc);
    if (!l) return;
    l_ = *l;
    asio::co_spawn(io_.io, accept(l_, so, stats_), asio::detached);
  }
  ~Hysteria2Server() {
    if (l_) io_.Run([l = l_]() -> Task<> {
      (void)l->Close();
      co_return;
    });
  }
  bool Ok() const { return l_ != nullptr; }
  uint16_t Port() const { return l_->Addr().ap.port; }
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
  quic::ListenerPtr l_;
  ca::testing::TestCert ca_, leaf_;
};

}  // namespace vantorel::testing
