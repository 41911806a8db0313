#include "protocol/trusttunnel/server.h"

#include "common/log/log.h"
#include "common/net/listener.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/marshal.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ech/key.h"
#include "component/tls/server.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "frame/quic_tls.h"
#include "inbound/listen.h"
#include "protocol/trusttunnel/service.h"

namespace vantorel::trusttunnel::server {

namespace {

using vantorel::inbound::Additions;

// The shared listener handler behind the service: the user's name becomes the inbound user.
class handlerAdapter final : public trusttunnel::Handler {
 public:
  explicit handlerAdapter(frame::ListenerHandlerPtr h) : h_(std::move(h)) {}

  // The unnamed string is not used; withUser takes the user's name from the context instead.
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, std::string, NetAddr source,
                                   NetAddr destination) override {
    co_return co_await h_->NewConnection(withUser(ctx), std::move(conn), std::move(source), std::move(destination));
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr conn, std::string, NetAddr source,
                                         NetAddr destination) override {
    co_return co_await h_->NewPacketConnection(withUser(ctx), std::move(conn), std::move(source),
                                               std::move(destination));
  }

 private:
  static Context withUser(const Context& ctx) {
    Additions adds;
    if (const std::any* v = ctx.Value(std::string(kUserContextKey))) {
      if (const auto* u = std::any_cast<std::string>(v)) adds.push_back(vantorel::inbound::WithInUser(*u));
    }
    return WithValue(ctx, std::string(frame::kAdditionsKey), std::any(std::move(adds)));
  }
  frame::ListenerHandlerPtr h_;
};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(TrustTunnelOption cfg, constant::TunnelPtr tunnel, Additions adds)
      : cfg_(std::move(cfg)), tunnel_(std::move(tunnel)), additions_(std::move(adds)) {}
  ~Listener() override { (void)Close(); }

  // TCP addresses come first, then UDP ones, so with both networks on a configured address appears
  // twice.
  std::vector<NetAddr> AddrList() const override {
    std::vector<NetAddr> out;
    for (const auto& l : tcp_) out.push_back(l->Addr());
    for (const auto& u : udp_) out.push_back(u->LocalAddr());
    return out;
  }

  // Runs once, as the destructor calls it again after an explicit Close. A failure does not stop
  // the rest from being closed, and the last error is the one returned.
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    Result<void> last;
    for (auto& s : services_) {
      if (auto r = s->Close(); !r) last = r;
    }
    // On their executors, waited for: the addresses are free again when Close returns.
    for (auto& l : tcp_) {
      if (auto r = net::CloseAndWait(l); !r) last = r;
    }
    for (auto& u : udp_) {
      if (auto r = net::CloseAndWait(u); !r) last = r;
    }
    return last;
  }

  std::string Config() const override { return structure::JSONString(cfg_); }

  Result<void> setUp() {
    frame::SecurityOptions so;
    so.Certificate = cfg_.Certificate;
    so.PrivateKey = cfg_.PrivateKey;
    so.ClientAuthType = cfg_.ClientAuthType;
    so.ClientAuthCert = cfg_.ClientAuthCert;
    so.EchKey = cfg_.EchKey;
    so.NextProtos = {"h2", "http/1.1"};
    auto sec = frame::StreamSecurity::New(so, tunnel_);
    if (!sec) return Fail(sec.error());
    security_ = std::move(*sec);
    frame::ListenerConfig lc;
    lc.Tunnel = tunnel_;
    lc.Type = constant::Type::TRUSTTUNNEL;
    lc.Additions = additions_;
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return Fail(h.error());
    handler_ = std::make_shared<handlerAdapter>(std::move(*h));
    if (security_->Plain()) return Fail(Error::New("disallow using TrustTunnel without certificates config"));
    auto networks = cfg_.Network.empty() ? std::vector<std::string>{"tcp"} : cfg_.Network;
    for (const auto& n : networks) {
      auto l = lower(n);
      if (l.starts_with("tcp"))
        tcpOn_ = true;
      else if (l.starts_with("udp"))
        udpOn_ = true;
    }
    if (udpOn_) {
      // The same certificate, ECH keys and client-certificate mode as the TLS side.
      auto qc = frame::QUICServerTLS({.Certificate = cfg_.Certificate,
                                      .PrivateKey = cfg_.PrivateKey,
                                      .ClientAuthType = cfg_.ClientAuthType,
                                      .ClientAuthCert = cfg_.ClientAuthCert,
                                      .EchKey = cfg_.EchKey,
                                      .ALPN = {"h3"}},
                                     "TrustTunnel");
      if (!qc) return Fail(qc.error());
      quicTLS_ = std::move(*qc);
    }
    return {};
  }

  Result<void> listen(const std::string& listen) {
    trusttunnel::ServiceTLS tls;
    auto sec = security_;
    tls.Secure = [sec](Context ctx, net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
      co_return co_await sec->Secure(std::move(ctx), std::move(c));
    };
    tls.QUIC = quicTLS_;
    size_t from = 0;
    for (;;) {
      auto comma = listen.find(',', from);
      std::string addr = listen.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      net::ListenerPtr tcp;
      net::PacketConnPtr udp;
      if (tcpOn_) {
        auto acc = vantorel::inbound::ListenContext(Context::Background(), "tcp", addr);
        if (!acc) return Fail(acc.error());
        auto l = std::make_shared<net::TcpListener>(std::move(*acc));
        tcp_.push_back(l);
        tcp = l;
      }
      if (udpOn_) {
        auto u = vantorel::inbound::ListenPacketContext(Context::Background(), "udp", addr);
        if (!u) return Fail(u.error());
        if (auto r = sockopt::UDPReuseaddr(**u); !r)
          log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
        udp_.push_back(*u);
        udp = *u;
      }
      trusttunnel::ServiceOptions o;
      for (const auto& u : cfg_.Users) o.Users[u.Username] = u.Password;
      o.Handler = handler_;
      o.QUICCongestionControl = cfg_.CongestionController;
      o.QUICCwnd = cfg_.CWND;
      o.QUICBBRProfile = cfg_.BBRProfile;
      auto s = trusttunnel::Service::New(std::move(o));
      services_.push_back(s);
      if (auto r = s->Start(tcp, udp, tls); !r) return Fail(r.error());
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    return {};
  }

 private:
  bool closed_ = false;
  TrustTunnelOption cfg_;
  constant::TunnelPtr tunnel_;
  Additions additions_;
  std::vector<std::shared_ptr<net::TcpListener>> tcp_;
  std::vector<std::shared_ptr<net::UdpConn>> udp_;
  frame::StreamSecurityPtr security_;
  std::shared_ptr<const tls::ServerConfig> quicTLS_;
  std::vector<trusttunnel::ServicePtr> services_;
  trusttunnel::HandlerPtr handler_;
  bool tcpOn_ = false, udpOn_ = false;
};

}  // namespace

Result<constant::MultiAddrListenerPtr> New(const TrustTunnelOption& cfg, const std::string& listen,
                                           constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  auto l = std::make_shared<Listener>(cfg, std::move(tunnel), std::move(additions));
  if (auto r = l->setUp(); !r) return Fail(r.error());
  if (auto r = l->listen(listen); !r) {
    (void)l->Close();
    return Fail(r.error());
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TrustTunnelOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  auto settings = *option;
  auto listen = b->RawAddress();
  auto start = [settings, listen](constant::TunnelPtr t, Additions adds) {
    return New(settings, listen, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "TrustTunnel", "trusttunnel", start);
}

}  // namespace vantorel::trusttunnel::server
