#include "frame/frame.h"

#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/conn.h"
#include "common/net/linger.h"
#include "common/runtime.h"
#include "component/ca/fingerprint.h"
#include "component/ca/server_tls.h"
#include "component/ca/tls_conn.h"
#include "component/ech/key.h"
#include "component/http/h2conn.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "frame/quic_tls.h"
#include "inbound/accept.h"
#include "inbound/listen.h"
#include "ntp/clock.h"
#include "transport/v2ray/gun.h"
#include "transport/v2ray/websocket.h"
#include "transport/xhttp/http_server.h"

namespace vantorel::frame {

Result<std::shared_ptr<const StreamSecurity>> StreamSecurity::New(const SecurityOptions& o,
                                                                  constant::TunnelPtr tunnel) {
  auto s = std::make_shared<StreamSecurity>();
  bool cert = !o.Certificate.empty() && !o.PrivateKey.empty();
  auto mode = ca::EffectiveClientAuth(o.ClientAuthType, o.ClientAuthCert);
  bool engineTLS = !o.EchKey.empty() || (o.PreferEngineTLS && mode == ca::ClientAuthType::NoClientCert);
  if (cert && engineTLS) {
    // OpenSSL serves no ECH, and hides the records Vision works on: these connections run on the
    // engine's TLS 1.3 server.
    auto loader = ca::NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
    if (!loader) return Fail(loader.error());
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->GetCertificate = [l = std::move(*loader)](const tls::ClientHelloRequest&) { return l(); };
    cfg->NextProtos = o.NextProtos;
    if (!o.EchKey.empty()) {
      if (auto r = ech::LoadECHKey(o.EchKey, *cfg); !r) return Fail(r.error());
    }
    if (auto r = SetClientAuth(*cfg, mode, o.ClientAuthCert); !r) return Fail(r.error());
    s->engine_ = cfg;
    s->kind_ = Kind::ECH;
  } else if (cert) {
    auto t = ca::ServerTLS::New({.Certificate = o.Certificate,
                                 .PrivateKey = o.PrivateKey,
                                 .ClientAuthType = o.ClientAuthType,
                                 .ClientAuthCert = o.ClientAuthCert,
                                 .NextProtos = o.NextProtos});
    if (!t) return Fail(t.error());
    s->openssl_ = *t;
    s->kind_ = Kind::TLS;
  } else if (mode == ca::ClientAuthType::VerifyClientCertIfGiven ||
             mode == ca::ClientAuthType::RequireAndVerifyClientCert) {
    // Checked even without a certificate, as a server with TLS would.
    auto pool = ca::LoadCertificates(o.ClientAuthCert);
    if (!pool) return Fail(pool.error());
  }
  if (!o.RealityConfig.PrivateKey.empty()) {
    if (cert) return Fail(Error::New("certificate is unavailable in reality"));
    if (mode != ca::ClientAuthType::NoClientCert) return Fail(Error::New("client-auth is unavailable in reality"));
    auto b = reality::Build(o.RealityConfig, std::move(tunnel));
    if (!b) return Fail(b.error());
    s->reality_ = *b;
    s->kind_ = Kind::Reality;
  }
  return std::shared_ptr<const StreamSecurity>(std::move(s));
}

Task<Result<net::ConnPtr>> StreamSecurity::Secure(Context ctx, net::ConnPtr conn) const {
  switch (kind_) {
    case Kind::Plain: co_return conn;
    case Kind::TLS: {
      auto r = co_await openssl_->Accept(ctx, conn);
      if (!r) {
        (void)conn->Close();
        co_return Fail(r.error());
      }
      co_return net::ConnPtr(*r);
    }
    case Kind::ECH: {
      auto c = std::make_shared<tls::Conn>(conn, engine_);
      auto r = co_await c->HandshakeContext(ctx);
      if (!r) {
        (void)conn->Close();
        co_return Fail(r.error());
      }
      co_return net::ConnPtr(c);
    }
    case Kind::Reality: co_return co_await reality_->Handshake(std::move(ctx), std::move(conn));
  }
  co_return Fail(Error::New("unknown stream security"));
}

Result<void> SetHeaderDeadline(net::Conn& conn) { return conn.SetReadDeadline(Clock::now() + kHeaderTimeout); }
Result<void> ClearHeaderDeadline(net::Conn& conn) { return conn.SetReadDeadline(net::kNoDeadline); }

namespace {
constexpr std::string_view kHeaderConnKey = "header-conn";
}  // namespace

Context WithHeaderConn(const Context& ctx, const net::ConnPtr& conn) {
  return WithValue(ctx, std::string(kHeaderConnKey), std::any(std::weak_ptr<net::Conn>(conn)));
}

void LiftHeaderDeadline(const Context& ctx) {
  if (const std::any* v = ctx.Value(std::string(kHeaderConnKey))) {
    if (const auto* w = std::any_cast<std::weak_ptr<net::Conn>>(v)) {
      if (auto c = w->lock()) (void)ClearHeaderDeadline(*c);
    }
  }
}

vantorel::inbound::Additions DefaultAdditions(vantorel::inbound::Additions given, const std::string& defaultInName) {
  if (!given.empty() || defaultInName.empty()) return given;
  return {vantorel::inbound::WithInName(defaultInName), vantorel::inbound::WithSpecialRules("")};
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape %q", std::string(s.substr(i))));
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return Fail(Errorf("invalid URL escape %q", std::string(s.substr(i, 3))));
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace

namespace {

// The URL as an error may quote it: the user information (a password) left out.
std::string withoutUserInfo(std::string_view text) {
  auto start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto at = text.substr(0, text.find_first_of("/?#", start)).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

}  // namespace

Result<ServerURL> ParseServerURL(std::string_view text) {
  auto s = text;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    auto frag = unescape(s.substr(h + 1));
    if (!frag) return Fail(Errorf("parse %q: %w", withoutUserInfo(text), frag.error()));
    s = s.substr(0, h);
  }
  if (auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
  if (auto slash = s.find_first_of("/?"); slash != std::string_view::npos) s = s.substr(0, slash);
  ServerURL out;
  if (auto at = s.rfind('@'); at != std::string_view::npos) {
    auto user = s.substr(0, at);
    s = s.substr(at + 1);
    auto colon = user.find(':');
    // The user information is a secret: its errors quote neither it nor the escape in it.
    auto name = unescape(user.substr(0, colon));
    if (!name) return Fail(Errorf("parse %q: invalid URL escape in the user name", withoutUserInfo(text)));
    out.user = std::move(*name);
    if (colon != std::string_view::npos) {
      auto pw = unescape(user.substr(colon + 1));
      if (!pw) return Fail(Errorf("parse %q: invalid URL escape in the password", withoutUserInfo(text)));
      out.password = std::move(*pw);
    }
  }
  out.addr = std::string(s);
  return out;
}

struct Frame::Socket {
  inbound::TCPAcceptorPtr acceptor;
};

Frame::~Frame() = default;

Result<std::shared_ptr<Frame>> Frame::Listen(const std::string& listen, StreamSecurityPtr security, Handler handler,
                                             bool servedWhereAccepted) {
  std::shared_ptr<Frame> f(new Frame());
  auto h = std::make_shared<Handler>(std::move(handler));
  size_t from = 0;
  for (;;) {
    auto comma = listen.find(',', from);
    std::string addr = listen.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    auto acc = vantorel::inbound::ListenContext(Context::Background(), "tcp", addr);
    if (!acc) {
      (void)f->Close();
      return Fail(acc.error());
    }
    auto onConn = [security, h](net::ConnPtr raw) -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kHeaderTimeout);
      auto c = co_await security->Secure(ctx, raw);
      cancel();
      if (!c) co_return;  // closed by Secure, nothing to log
      co_await (*h)(std::move(*c));
    };
    auto s = std::make_shared<Socket>();
    inbound::TCPAcceptor::Options o;
    o.servedWhereAccepted = servedWhereAccepted;
    s->acceptor = inbound::TCPAcceptor::Start(std::move(*acc), std::move(onConn), o);
    f->sockets_.push_back(std::move(s));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return f;
}

Frame::Handler ServeEach(std::function<Task<>(net::ConnPtr)> serve, std::function<Task<>(net::ConnPtr)> direct) {
  auto f = serve ? std::move(serve) : std::move(direct);
  return [f = std::move(f)](net::ConnPtr c) -> Task<> {
    co_await f(c);
    (void)c->Close();
  };
}

std::vector<NetAddr> Frame::AddrList() const {
  std::vector<NetAddr> out;
  for (const auto& s : sockets_) out.push_back(s->acceptor->Addr());
  return out;
}

Result<void> Frame::Close() {
  std::optional<Error> last;
  for (const auto& s : sockets_) {
    if (s->acceptor->Closed()) {
      last = net::ErrClosed();
      continue;
    }
    s->acceptor->Close();
  }
  if (last) return Fail(*last);
  return {};
}

// ---- HTTP front ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Task<> writeStatus(net::Conn& c, int status, std::string_view reason, std::string_view body) {
  auto text = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)co_await c.Write(std::as_bytes(std::span(text)));
}

// The path of a request target without its query.
std::string_view pathOf(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace

std::string HTTPFront::ServicePath(const std::string& name) { return v2ray::gun::ServiceNameToPath(name); }

Result<std::shared_ptr<const HTTPFront>> HTTPFront::New(std::string wsPath, std::string grpcServiceName,
                                                        Handler handler) {
  if (wsPath.empty() && grpcServiceName.empty()) return std::shared_ptr<const HTTPFront>();
  if (!wsPath.empty() && wsPath.front() != '/') {
    return Fail(Error::New(fmt::format("ws-path \"{}\": a path must begin with \"/\"", wsPath)));
  }
  std::shared_ptr<HTTPFront> f(new HTTPFront());
  f->wsPath_ = std::move(wsPath);
  if (!grpcServiceName.empty()) f->grpcPath_ = ServicePath(grpcServiceName);
  f->grpcName_ = std::move(grpcServiceName);
  f->handler_ = std::move(handler);
  return std::shared_ptr<const HTTPFront>(std::move(f));
}

std::vector<std::string> HTTPFront::NextProtos(const std::vector<std::string>& before) const {
  std::vector<std::string> out;
  if (!grpcName_.empty()) out.push_back("h2");
  if (!wsPath_.empty()) out.push_back("http/1.1");
  for (const auto& p : before) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

Task<> HTTPFront::Serve(net::ConnPtr conn) const {
  auto bc = net::NewBufferedConn(conn);
  bool h2 = tls::GetTLSConnectionState(conn.get()).NegotiatedProtocol == "h2";
  if (!h2 && !grpcName_.empty()) {
    (void)SetHeaderDeadline(*bc);
    auto p = co_await bc->Peek(kH2Preface.size());
    h2 = p.data.size() == kH2Preface.size() &&
         std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()) == kH2Preface;
    if (!h2 && p.err) {
      (void)bc->Close();
      co_return;
    }
  }
  if (h2) {
    (void)ClearHeaderDeadline(*bc);
    if (grpcName_.empty()) {
      (void)bc->Close();
      co_return;
    }
    auto handler = handler_;
    auto opts = v2ray::gun::ServerOptions();
    opts.IdleTimeout = std::chrono::seconds(30);
    // The tunnels' own work (their writes to the targets) is spread over the runtime: the
    // connection's thread is busy enough reading, decrypting and framing for all of them.
    opts.HandlerExecutor = [] { return Runtime::Default().Next(); };
    auto h2c = vantorel::http::NewH2ServerConn(
        bc, opts, v2ray::gun::NewServerHandler(grpcName_, [handler](net::ConnPtr c) -> Task<void> {
          co_await handler(std::move(c));
        }));
    if (!h2c) {
      (void)bc->Close();
      co_return;
    }
    auto keep = *h2c;
    (void)co_await keep->Serve(Context::Background());
    co_return;
  }
  (void)SetHeaderDeadline(*bc);
  auto req = co_await v2ray::ReadRequestHead(*bc);
  if (!req) {
    (void)bc->Close();
    co_return;
  }
  if (wsPath_.empty() || pathOf(req->Target) != wsPath_) {
    co_await writeStatus(*bc, 404, "Not Found", "404 page not found\n");
    // The request may have a body, still coming.
    co_await net::LingerClose(*bc);
    co_return;
  }
  auto ws = co_await v2ray::StreamUpgradedWebsocketConn(bc, *req);
  (void)ClearHeaderDeadline(*bc);
  if (!ws) {
    co_await writeStatus(*bc, 500, "Internal Server Error", ws.error().Message());
    (void)bc->Close();
    co_return;
  }
  co_await handler_(std::move(*ws));
}

namespace {

// An exchange's request body as a gRPC tunnel reads it (errors other than its end as "h2: ...").
class exchangeBody final : public net::Conn {
 public:
  explicit exchangeBody(xhttp::ExchangePtr ex, NetAddr remote) : ex_(std::move(ex)), remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await ex_->ReadBody(b);
    if (!n && !n.error().Is(net::ErrEOF())) co_return Fail(Errorf("h2: %s", n.error().Message()));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return ex_->Write(b); }
  // The tunnel's end of its downloads: the response ends while the client's upload may go on, so
  // that a client waiting for that end (its target's body without a length) can send its own.
  Result<void> CloseWrite() override { return ex_->CloseWrite(); }
  Result<void> Close() override {
    ex_->CloseBody();
    return {};
  }
  Result<void> Abort() override { return ex_->Abort(); }
  NetAddr LocalAddr() const override { return ex_->Req().LocalAddr; }
  NetAddr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return ex_->Executor(); }

 private:
  xhttp::ExchangePtr ex_;
  NetAddr remote_;
};

}  // namespace

Task<> HTTPFront::ServeExchange(xhttp::ExchangePtr ex) const {
  const auto& req = ex->Req();
  std::string path(req.URL.encoded_path());
  if (!grpcName_.empty() && path == grpcPath_ && req.Method == "POST" &&
      xhttp::HeaderGet(req.Header, "Content-Type").starts_with("application/grpc")) {
    xhttp::HeaderSet(ex->Header(), "Content-Type", "application/grpc");
    xhttp::HeaderSet(ex->Header(), "TE", "trailers");
    if (!co_await ex->WriteHeader(200)) co_return;
    NetAddr remote;
    if (auto ap = AddrPort::Parse(req.RemoteAddr)) remote = NetAddr::Tcp(AddrPort{ap->addr.Unmap(), ap->port});
    // Named arguments: GCC 12 copies a temporary argument of a coroutine bit by bit.
    net::ConnPtr conn = std::make_shared<exchangeBody>(ex, remote);
    NetAddr local = req.LocalAddr;
    v2ray::gun::ConnHandler handler = handler_;
    co_await v2ray::gun::ServeTunnel(conn, conn, local, remote, handler);
    co_return;
  }
  if (!wsPath_.empty() && path == wsPath_) {
    if (auto taken = ex->Hijack()) {
      v2ray::UpgradeRequest up;
      up.Method = req.Method;
      up.Target = std::string(req.URL.encoded_target());
      up.Headers = req.Header;
      if (!req.Host.empty()) up.Headers["Host"] = {req.Host};
      auto ws = co_await v2ray::StreamUpgradedWebsocketConn(taken->conn, up, std::as_bytes(std::span(taken->buffered)));
      if (!ws) {
        co_await writeStatus(*taken->conn, 500, "Internal Server Error", ws.error().Message());
        co_return;
      }
      co_await handler_(std::move(*ws));
      co_return;
    }
  }
  co_await xhttp::WriteError(*ex, 404, "404 page not found");
}

}  // namespace vantorel::frame
