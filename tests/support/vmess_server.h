#pragma once
// Our VMess service behind a small TCP listener on 127.0.0.1, for end-to-end tests and
// benchmarks: its users are given, and what it decodes goes out through a tunnel of its own in
// rule mode without rules (straight out, through Direct). Header-only: its users link the whole
// engine, the support library not.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/net/buffered_conn.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/ca/keypair.h"
#include "component/ca/test_certs.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "frame/handler.h"
#include "inbound/listen.h"
#include "protocol/vmess/server.h"
#include "protocol/vmess/udp.h"
#include "transport/v2ray/websocket.h"
#include "tunnel/tunnel.h"

namespace vantorel::testing {

// How connections reach a VmessServer: with `tls`, each is first a TLS server handshake (a fresh
// certificate for localhost: CertPEM()); with `websocket`, a WebSocket upgrade (any path) whose
// stream carries VMess.
struct VmessServerStack {
  bool tls = false;
  bool websocket = false;
};

class VmessServer {
 public:
  struct User {
    std::string id;
    int alterId = 0;
  };
  // listen: "127.0.0.1:0" for any free port. Ok() is false when it could not listen.
  explicit VmessServer(const std::vector<User>& users, const std::string& listen = "127.0.0.1:0",
                       VmessServerStack stack = {})
      : s_(std::make_shared<State>()) {
    std::shared_ptr<tls::ServerConfig> tlsConfig;
    if (stack.tls) {
      auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
      auto kp = ca::X509KeyPair(cert.certPEM, cert.keyPEM);
      if (!kp) return;
      certPEM_ = cert.certPEM;
      tlsConfig = std::make_shared<tls::ServerConfig>();
      tlsConfig->Certificate = *kp;
      tlsConfig->NextProtos = {"http/1.1"};
    }
    auto acc = inbound::Listen("tcp", listen);
    if (!acc) return;
    s_->acc.emplace(std::move(*acc));
    auto& t = *s_->tunnel;
    t.UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    t.UpdateRules({}, {}, {});
    t.SetMode(tunnel::TunnelMode::Rule);
    t.SetStatus(tunnel::TunnelStatus::Running);
    frame::ListenerConfig cfg;
    cfg.Tunnel = s_->tunnel;
    cfg.Type = constant::Type::VMESS;
    // The service itself reads the packet-address form, as the VMess listener runs it.
    s_->handler = std::make_shared<frame::ListenerHandler>(cfg);
    s_->service = vmess::VmessService::New(s_->handler.get());
    std::vector<std::string> names, ids;
    std::vector<int> alterIds;
    for (const auto& u : users) {
      names.push_back("user" + std::to_string(names.size()));
      ids.push_back(u.id);
      alterIds.push_back(u.alterId);
    }
    if (!s_->service->UpdateUsers(names, ids, alterIds)) return;
    s_->service->Start(s_->acc->get_executor());
    port_ = s_->acc->local_endpoint().port();
    // Each connection on the runtime's next context; the tasks hold the state.
    Spawn(s_->acc->get_executor(), [s = s_, stack, tlsConfig]() -> Task<> {
      for (;;) {
        auto& ctx = Runtime::Default().NextContext();
        auto [ec, sock] = co_await s->acc->async_accept(ctx, kUseTuple);
        if (ec) co_return;
        boost::system::error_code ignored;
        auto from = AddrPort::FromAsio(sock.remote_endpoint(ignored));
        net::ConnPtr c = net::TcpConn::New(std::move(sock));
        Spawn(ctx.get_executor(), [s, c, from, stack, tlsConfig]() -> Task<> {
          net::ConnPtr stream = c;
          if (tlsConfig) {
            auto t = std::make_shared<tls::Conn>(c, tlsConfig);
            auto bg = Context::Background();
            if (!co_await t->HandshakeContext(bg)) co_return (void) c->Close();
            stream = t;
          }
          if (stack.websocket) {
            auto b = net::NewBufferedConn(stream);
            auto req = co_await v2ray::ReadRequestHead(*b);
            if (!req) co_return (void) c->Close();
            auto ws = co_await v2ray::StreamUpgradedWebsocketConn(b, *req);
            if (!ws) co_return (void) c->Close();
            stream = std::move(*ws);
          }
          auto r = co_await s->service->NewConnection(Context::Background(), stream, NetAddr::Tcp(from));
          if (r) s->served++;
          (void)c->Close();
        });
      }
    });
  }
  ~VmessServer() {
    if (s_->acc) asio::post(s_->acc->get_executor(), [s = s_] { s->acc->close(); });
    if (s_->service) s_->service->Close();
    s_->tunnel->UpdateProxies({}, {});
  }
  VmessServer(const VmessServer&) = delete;
  VmessServer& operator=(const VmessServer&) = delete;

  bool Ok() const { return port_ != 0; }
  // The certificate served with `tls`.
  const std::string& CertPEM() const { return certPEM_; }
  uint16_t Port() const { return port_; }
  // Connections the service finished without an error.
  int Served() const { return s_->served.load(); }

 private:
  struct State {
    std::optional<asio::ip::tcp::acceptor> acc;
    std::shared_ptr<tunnel::Tunnel> tunnel = std::make_shared<tunnel::Tunnel>();
    std::shared_ptr<frame::ListenerHandler> handler;
    std::shared_ptr<vmess::VmessService> service;
    std::atomic<int> served{0};
  };
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
  std::string certPEM_;
};

}  // namespace vantorel::testing
