#include "protocol/trusttunnel/service.h"

#include <openssl/crypto.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/deadline_conn.h"
#include "common/net/linger.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/http/h2conn.h"
#include "component/tls/server.h"
#include "protocol/trusttunnel/conn.h"
#include "protocol/trusttunnel/packet.h"
#include "protocol/trusttunnel/protocol.h"
#include "transport/congestion/controller.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::trusttunnel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A client has this long to send its request head (the TLS handshake included).
constexpr std::chrono::seconds kHeaderTimeout{60};

const Error& errAuthFailed() {
  static const Error& e = *new Error(Error::New("authorization failed"));
  return e;
}

// The write guard of a TCP tunnel: once the handler call has returned, writes fail.
class guardedConn final : public net::Conn {
 public:
  explicit guardedConn(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (closed_.load()) return failWrite();
    return c_->Write(b);
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (closed_.load()) return failBuffer();
    return c_->WriteBuffer(std::move(b));
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return c_.get(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  void CloseWrapper() { closed_.store(true); }

 private:
  static Task<Result<size_t>> failWrite() { co_return Fail(net::ErrClosed()); }
  static Task<Result<void>> failBuffer() { co_return Fail(net::ErrClosed()); }
  net::ConnPtr c_;
  std::atomic<bool> closed_{false};
};

// An authority "host:port" as an address; none when it is not one.
std::optional<NetAddr> parseAuthority(std::string_view a, const char* network) {
  auto hp = SplitHostPort(a);
  if (!hp || hp->host.empty()) return std::nullopt;
  unsigned port = 0;
  if (hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535) return std::nullopt;
  NetAddr out;
  out.network = network;
  if (auto ip = IPAddr::Parse(hp->host)) {
    out.ap = AddrPort{ip->Unmap(), uint16_t(port)};
  } else {
    out.host = hp->host;
    out.hostPort = uint16_t(port);
  }
  return out;
}

// The service is kept while its connections are served.
Task<> serveQUICConn(std::shared_ptr<void> keep, http3::ServerPtr server, Context ctx, quic::ConnectionPtr conn) {
  (void)keep;
  (void)co_await server->ServeConn(ctx, conn);
}

NetAddr unmapped(NetAddr a) {
  if (a.ap.IsValid()) a.ap.addr = a.ap.addr.Unmap();
  return a;
}

}  // namespace

// One request: its head, how to answer, and the stream that carries the tunnel both ways.
struct Service::Exchange {
  std::string method;
  std::string authority;
  std::string authorization;
  NetAddr remote, local;
  asio::any_io_executor ex;
  // Sends the response head (no body follows for statuses other than 200) and flushes it.
  std::function<Task<Result<void>>(int status)> respond;
  net::ConnPtr stream;
};

struct Service::h3State {
  quic::ListenerPtr listener;
  http3::ServerPtr server;
  quic::ConfigPtr quicConfig;
};

std::shared_ptr<Service> Service::New(ServiceOptions options) {
  return std::shared_ptr<Service>(new Service(std::move(options)));
}

Service::Service(ServiceOptions o) : opts_(std::move(o)) {
  auto [c, cancel] = WithCancel(opts_.Ctx);
  ctx_ = c;
  cancel_ = cancel;
}

Service::~Service() { cancel_(); }

std::optional<std::string> Service::Verify(std::string_view authorization) const {
  auto cred = ParseBasicAuth(authorization);
  if (!cred) return std::nullopt;
  auto it = opts_.Users.find(cred->user);
  if (it == opts_.Users.end()) return std::nullopt;
  const auto& want = it->second;
  if (want.size() != cred->password.size() || CRYPTO_memcmp(want.data(), cred->password.data(), want.size()) != 0) {
    return std::nullopt;
  }
  return cred->user;
}

void Service::enter() {
  std::lock_guard lk(mu_);
  ++active_;
}

void Service::leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

Result<void> Service::Start(net::ListenerPtr tcp, net::PacketConnPtr udp, ServiceTLS tls) {
  tls_ = std::move(tls);
  auto self = shared_from_this();
  if (tcp) {
    tcp_ = tcp;
    asio::co_spawn(tcp->Executor(), acceptTCP(self, tcp), asio::detached);
  }
  if (udp) {
    udp_ = udp;
    if (!tls_.QUIC) return Fail(Error::New("trusttunnel: HTTP/3 needs a TLS configuration"));
    auto tc = std::make_shared<tls::ServerConfig>(*tls_.QUIC);
    tc->NextProtos = {std::string(http3::kALPN)};
    tc->Allow0RTT = true;
    auto qc = std::make_shared<quic::Config>();
    qc->MaxIdleTimeout = 74s;
    // Bounded, as HTTP/2's 100: a peer cannot hold an unbounded number of tunnels on one connection.
    qc->MaxIncomingStreams = kMaxQUICStreams;
    qc->Allow0RTT = true;
    auto ln = quic::Listen(udp, tc, qc);
    if (!ln) return Fail(ln.error());
    std::weak_ptr<Service> weak = self;
    http3::ServerOptions so;
    so.Handle = [weak](http3::ResponseWriterPtr w) -> Task<> {
      auto me = weak.lock();
      if (!me) co_return;
      auto x = std::make_shared<Exchange>();
      const auto& req = w->Req();
      x->method = req.Method;
      x->authority = req.Authority;
      x->authorization = std::string(http3::HeaderValue(req.Header, "proxy-authorization").value_or(""));
      x->remote = w->RemoteAddr();
      x->local = w->LocalAddr();
      x->ex = w->Executor();
      x->respond = [w](int status) -> Task<Result<void>> { co_return co_await w->WriteHead(status, {}); };
      x->stream = w;
      me->enter();
      co_await me->serveExchange(x);
      me->leave();
      (void)w->Close();
    };
    auto srv = http3::NewServer(std::move(so));
    if (!srv) {
      (void)(*ln)->Close();
      return Fail(srv.error());
    }
    h3_ = std::make_shared<h3State>();
    h3_->listener = *ln;
    h3_->server = *srv;
    h3_->quicConfig = qc;
    asio::co_spawn(udp->Executor(), acceptQUIC(self), asio::detached);
  }
  return {};
}

Task<> Service::acceptTCP(std::shared_ptr<Service> self, net::ListenerPtr l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      bool closed = false;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (!closed) log::Errorln("HTTP server close: %s", c.error().Message());
      co_return;
    }
    asio::co_spawn((*c)->Executor(), serveConn(self, *c), asio::detached);
  }
}

Task<> Service::acceptQUIC(std::shared_ptr<Service> self) {
  auto h3 = h3_;
  for (;;) {
    auto c = co_await h3->listener->Accept(ctx_);
    if (!c) {
      bool closed = false;
      {
        std::lock_guard lk(mu_);
        closed = closed_;
      }
      if (!closed) log::Errorln("HTTP3 server close: %s", c.error().Message());
      co_return;
    }
    quic::ConnectionPtr conn = *c;
    congestion::SetCongestionController(*conn, opts_.QUICCongestionControl, opts_.QUICCwnd, opts_.QUICBBRProfile,
                                        *h3->quicConfig);
    asio::co_spawn(conn->Executor(), serveQUICConn(self, h3->server, ctx_, conn), asio::detached);
  }
}

Task<> Service::serveConn(std::shared_ptr<Service> self, net::ConnPtr raw) {
  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)raw->Close();
      co_return;
    }
    id = nextId_++;
    // HTTP/1.1 tunnels (and connections still before their request) end only after the grace time.
    conns_[id] = [raw](bool graceful) {
      if (!graceful) (void)raw->Close();
    };
  }
  struct forget {
    Service* s;
    uint64_t id;
    ~forget() {
      std::lock_guard lk(s->mu_);
      s->conns_.erase(id);
    }
  } guard{this, id};
  (void)raw->SetReadDeadline(Clock::now() + kHeaderTimeout);
  net::ConnPtr conn = raw;
  if (tls_.Secure) {
    auto [hctx, hcancel] = WithTimeout(ctx_, kHeaderTimeout);
    auto s = co_await tls_.Secure(hctx, raw);
    hcancel();
    if (!s) co_return;
    conn = *s;
  }
  auto bc = net::NewBufferedConn(conn);
  bool h2 = false;
  for (size_t n = 1;; n = kH2Preface.size()) {
    auto p = co_await bc->Peek(n);
    std::string_view got(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    if (got.size() < n) {
      (void)bc->Close();
      co_return;
    }
    if (got != kH2Preface.substr(0, got.size())) break;
    if (n == kH2Preface.size()) {
      h2 = true;
      break;
    }
  }
  if (!h2) {
    co_await serveHTTP1(bc);
    co_return;
  }
  (void)raw->SetReadDeadline(net::kNoDeadline);
  std::weak_ptr<Service> weak = self;
  http::H2ServerOptions so;
  so.IdleTimeout = kIdleTimeout;
  so.InitialStreamWindow = 4 << 20;
  so.InitialConnWindow = 16 << 20;
  auto local = conn->LocalAddr();
  auto h2c =
      http::NewH2ServerConn(bc, so, [weak, local](http::H2ServerRequest req, http::H2ServerStreamPtr s) -> Task<void> {
        auto me = weak.lock();
        if (!me) co_return;
        auto x = std::make_shared<Exchange>();
        x->method = req.Method;
        x->authority = req.Authority;
        x->authorization = std::string(http::H2HeaderValue(req.Header, "proxy-authorization").value_or(""));
        x->remote = req.RemoteAddr;
        x->local = req.LocalAddr.IsValid() ? req.LocalAddr : local;
        x->ex = s->Executor();
        x->respond = [s](int status) -> Task<Result<void>> { co_return s->WriteHeader(status); };
        x->stream = s;
        me->enter();
        co_await me->serveExchange(x);
        me->leave();
      });
  if (!h2c) {
    (void)bc->Close();
    co_return;
  }
  auto keep = *h2c;
  {
    std::lock_guard lk(mu_);
    std::weak_ptr<http::H2ServerConn> wc = keep;
    conns_[id] = [wc](bool graceful) {
      if (auto c = wc.lock()) {
        if (graceful)
          c->GoAway();
        else
          c->Shutdown();
      }
    };
  }
  (void)co_await keep->Serve(ctx_);
}

// HTTP/1.1: one request per connection; after 200 the connection is the tunnel.
Task<> Service::serveHTTP1(net::ConnPtr conn) {
  auto bc = net::NewBufferedConn(conn);
  auto req = co_await v2ray::ReadRequestHead(*bc);
  if (!req) {
    (void)bc->Close();
    co_return;
  }
  (void)bc->SetReadDeadline(net::kNoDeadline);
  auto x = std::make_shared<Exchange>();
  x->method = req->Method;
  x->authority = req->Target;
  if (req->Method != "CONNECT") x->authority = req->Get("Host");
  x->authorization = req->Get("Proxy-Authorization");
  x->remote = conn->RemoteAddr();
  x->local = conn->LocalAddr();
  x->ex = conn->Executor();
  auto answered = std::make_shared<int>(0);
  x->respond = [bc, answered](int status) -> Task<Result<void>> {
    *answered = status;
    std::string head;
    switch (status) {
      case 200: head = "HTTP/1.1 200 OK\r\n\r\n"; break;
      case 405: head = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; break;
      case 407:
        head = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        break;
      case 501: head = "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"; break;
      default: head = "HTTP/1.1 " + std::to_string(status) + " Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    auto w = co_await bc->Write(std::as_bytes(std::span(head.data(), head.size())));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  };
  x->stream = bc;
  enter();
  co_await serveExchange(x);
  leave();
  if (*answered != 0 && *answered != 200) {
    // A refusal: the request may have a body, still coming.
    co_await net::LingerClose(*bc);
  } else {
    (void)bc->Close();
  }
}

Task<> Service::serveExchange(std::shared_ptr<Exchange> x) {
  auto self = shared_from_this();
  auto badRequest = [&x](const Error& e) {
    log::Errorln("process connection from %s: %s", x->remote.String(), e.Message());
  };
  auto user = Verify(x->authorization);
  if (!user) {
    (void)co_await x->respond(407);
    badRequest(errAuthFailed());
    co_return;
  }
  if (x->method != "CONNECT") {
    (void)co_await x->respond(405);
    badRequest(Errorf("unexpected HTTP method %s", x->method));
    co_return;
  }
  Context ctx = WithValue(ctx_, std::string(kUserContextKey), std::any(*user));
  log::Debugln("[%s] request from %s", *user, x->remote.String());
  log::Debugln("[%s] request to %s", *user, x->authority);
  NetAddr source = unmapped(x->remote);
  auto tunnel = [&x]() {
    auto c = std::make_shared<HttpConn>(x->ex);
    c->SetWriter(x->stream);
    c->Setup(x->stream, std::nullopt);
    c->SetAddrs(x->local, x->remote);
    return c;
  };
  if (x->authority == kICMPHost) {
    if (!opts_.ICMP) {
      (void)co_await x->respond(501);
      co_return;
    }
    if (!co_await x->respond(200)) co_return;
    co_await opts_.ICMP->NewICMPConnection(ctx, tunnel());
    co_return;
  }
  if (x->authority == kUDPHost) {
    if (!co_await x->respond(200)) co_return;
    auto pc = std::make_shared<PacketConn>(tunnel(), true);
    auto first = buf::Buffer::New(kPacketBufferSize);
    auto body = co_await pc->Tunnel()->Body();
    auto r = co_await ReadUplinkRecord(**body, first.Free());
    if (!r) {
      (void)pc->Close();
      log::Errorln("read first packet of %s: %s", x->remote.String(), r.error().Message());
      co_return;
    }
    first.Extend(r->first);
    NetAddr dst = unmapped(NetAddr::Udp(r->second));
    pc->SetFirst(std::move(first), dst);
    (void)co_await opts_.Handler->NewPacketConnection(ctx, pc, std::string(kProtocolName), source, dst);
    (void)pc->Close();
    co_return;
  }
  if (x->authority == kCheckHost) {
    (void)co_await x->respond(200);
    co_return;
  }
  auto dst = parseAuthority(x->authority, "tcp");
  if (!dst) {
    (void)co_await x->respond(400);
    badRequest(Errorf("bad CONNECT authority %q", x->authority));
    co_return;
  }
  if (!co_await x->respond(200)) co_return;
  auto guard = std::make_shared<guardedConn>(std::make_shared<net::DeadlineConn>(tunnel()));
  (void)co_await opts_.Handler->NewConnection(ctx, guard, std::string(kProtocolName), source, *dst);
  guard->CloseWrapper();
}

Result<void> Service::Close() {
  std::vector<std::function<void(bool)>> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [id, fn] : conns_) conns.push_back(fn);
  }
  std::vector<Error> errs;
  if (tcp_) {
    if (auto r = net::CloseAndWait(tcp_); !r) errs.push_back(r.error());
  }
  if (h3_) {
    if (auto r = h3_->listener->Close(); !r) errs.push_back(r.error());
  }
  for (auto& fn : conns) fn(true);
  bool timedOut = false;
  {
    std::unique_lock lk(mu_);
    timedOut = !cv_.wait_for(lk, kShutdownTimeout, [this] { return active_ == 0; });
    conns.clear();
    for (auto& [id, fn] : conns_) conns.push_back(fn);
  }
  for (auto& fn : conns) fn(false);
  cancel_();
  if (h3_) {
    if (auto r = h3_->server->Close(); !r) errs.push_back(r.error());
  }
  if (udp_) {
    if (auto r = net::CloseAndWait(udp_); !r) errs.push_back(r.error());
  }
  if (timedOut) errs.insert(errs.begin(), vantorel::ErrDeadlineExceeded());
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace vantorel::trusttunnel
