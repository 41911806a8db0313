#pragma once
// Test helper: an XHTTP server handler on loopback TCP, plain (HTTP/1.1 and h2c) or over the
// engine's TLS server with ALPN "h2" and "http/1.1" and a self-signed certificate for localhost
// and 127.0.0.1, or on loopback UDP behind the engine's HTTP/3 server (QUIC, ALPN "h3", the same
// certificate). It runs on a thread of its own; the connection handler runs there too, unless
// HandlerExecutor places the handlers of HTTP/2 requests elsewhere.
//
//   XhttpTestServer srv(cfg, EchoConnHandler());        // plain
//   XhttpTestServer srv(cfg, handler, {.TLS = true});   // TLS
//   XhttpTestServer srv(cfg, handler, {.QUIC = true});  // HTTP/3
//   ... dial 127.0.0.1:srv.Port() (TCP, or UDP for HTTP/3) ...

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/text/strings.h"
#include "component/ca/test_certs.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "transport/http3/http3.h"
#include "transport/xhttp/http_server.h"
#include "transport/xhttp/server.h"

namespace vantorel::xhttp::testing {

// Echoes every read back until the connection ends, then closes it.
inline xhttp::ConnHandler EchoConnHandler() {
  return [](net::ConnPtr c) -> Task<void> {
    std::vector<std::byte> b(32 << 10);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      if (!co_await c->Write(std::span(b).first(*n))) break;
    }
    (void)c->Close();
  };
}

// One HTTP/3 request as the XHTTP handler sees an exchange.
class H3TestExchange final : public xhttp::Exchange {
 public:
  explicit H3TestExchange(http3::ResponseWriterPtr w) : w_(std::move(w)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    const auto& r = w_->Req();
    req_.Method = r.Method;
    if (auto target = boost::urls::parse_uri_reference(r.Path)) req_.URL = boost::urls::url(*target);
    req_.Host = r.Authority;
    for (const auto& f : r.Header) {
      auto& vs = req_.Header[http::CanonicalHeaderKey(f.Name)];
      if (f.Name == "cookie" && !vs.empty())
        vs.front() += "; " + f.Value;
      else
        vs.push_back(f.Value);
    }
    req_.RemoteAddr = w_->RemoteAddr().String();
    req_.LocalAddr = w_->LocalAddr();
    if (auto cl = http3::HeaderValue(r.Header, "content-length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) req_.ContentLength = n;
    }
  }
  ~H3TestExchange() override { cancel_(); }

  const xhttp::Request& Req() const override { return req_; }
  const Context& Ctx() const override { return ctx_; }
  http::Header& Header() override { return header_; }
  bool HeaderWritten() const override { return headSent_; }
  asio::any_io_executor Executor() const override { return w_->Executor(); }
  Task<Result<void>> WriteHeader(int status) override {
    if (headSent_) co_return Result<void>{};
    headSent_ = true;
    http3::Headers h;
    for (const auto& [k, vs] : header_) {
      std::string name = text::AsciiLower(k);
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
      for (const auto& v : vs) h.push_back({name, v});
    }
    co_return co_await w_->WriteHead(status, h);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!headSent_) {
      if (auto r = co_await WriteHeader(200); !r) co_return Fail(r.error());
    }
    if (b.empty()) co_return size_t{0};
    co_return co_await w_->Write(b);
  }
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (bodyClosed_) co_return Fail(net::ErrClosedPipe());
    co_return co_await w_->Read(b);
  }
  void CloseBody() override { bodyClosed_ = true; }
  Result<void> CloseWrite() override { return w_->CloseWrite(); }
  Result<void> Abort() override { return w_->Abort(); }

 private:
  http3::ResponseWriterPtr w_;
  xhttp::Request req_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  http::Header header_;
  bool headSent_ = false, bodyClosed_ = false;
};

struct XhttpTestServerOptions {
  bool TLS = false;
  // HTTP/3 over QUIC on a UDP port instead of TCP (TLS and ALPN as QUIC has them).
  bool QUIC = false;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  xhttp::ServerOptions Server;
  xhttp::HTTPHandler Fallback;
  // Instead of TLS: a handshake each accepted connection goes through first (REALITY's server
  // side, for one); a failure closes the connection.
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> Front;
  // HTTP/2: where each request's handler runs (the inbound spreads them over the runtime); empty:
  // the server's thread.
  std::function<asio::any_io_executor()> HandlerExecutor;
};

class XhttpTestServer {
 public:
  using Options = XhttpTestServerOptions;

  XhttpTestServer(xhttp::Config cfg, xhttp::ConnHandler handler, Options opts = {})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto h = xhttp::NewServerHandler(std::move(cfg), std::move(handler), opts.Fallback, opts.Server);
    if (!h) {
      error_ = h.error().Message();
      return;
    }
    handler_ = *h;
    front_ = std::move(opts.Front);
    handlerEx_ = std::move(opts.HandlerExecutor);
    if (opts.TLS && !opts.QUIC) tls_ = serverTLS(opts.ALPN);
    if (opts.QUIC) {
      if (!startQUIC()) return;
    } else {
      Spawn(io_.get_executor(), accept());
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~XhttpTestServer() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      acceptor_.close();
      if (h3_) (void)h3_->Close();
    });
    io_.stop();
    thread_.join();
  }
  XhttpTestServer(const XhttpTestServer&) = delete;
  XhttpTestServer& operator=(const XhttpTestServer&) = delete;

  // The handler's construction error, empty when it runs.
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return udp_ ? udp_->LocalAddr().ap.port : acceptor_.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  xhttp::ServerHandler& Handler() { return *handler_; }
  int Accepted() const { return accepted_.load(); }
  asio::io_context& IO() { return io_; }

 private:
  // A self-signed certificate for localhost and 127.0.0.1.
  static std::shared_ptr<tls::ServerConfig> serverTLS(std::vector<std::string> alpn) {
    auto leaf = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    auto tc = std::make_shared<tls::ServerConfig>();
    tc->Certificate = kp;
    tc->NextProtos = std::move(alpn);
    return tc;
  }

  bool startQUIC() {
    auto tc = serverTLS({"h3"});
    auto qc = std::make_shared<quic::Config>();
    qc->HandshakeIdleTimeout = std::chrono::seconds(30);  // a loaded machine
    udp_ =
        net::UdpConn::New(asio::ip::udp::socket(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    auto l = quic::Listen(udp_, tc, qc);
    if (!l) {
      error_ = l.error().Message();
      return false;
    }
    auto h = handler_->AsHTTPHandler();
    auto srv = http3::NewServer({.Handle = [h, this](http3::ResponseWriterPtr w) -> Task<> {
      accepted_++;
      co_await h(std::make_shared<H3TestExchange>(std::move(w)));
    }});
    if (!srv) {
      error_ = srv.error().Message();
      return false;
    }
    h3_ = *srv;
    Spawn(io_.get_executor(), [](http3::ServerPtr s, quic::ListenerPtr l) -> Task<void> {
      (void)co_await s->Serve(Context::Background(), std::move(l));
    }(h3_, *l));
    return true;
  }

  Task<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      accepted_++;
      Spawn(io_.get_executor(), serve(net::TcpConn::Accepted(std::move(sock))));
    }
  }
  Task<void> serve(net::ConnPtr c) {
    xhttp::HTTPServerOptions o;
    o.MaxHeadBytes = handler_->MaxHeadBytes();
    o.HandlerExecutor = handlerEx_;
    if (front_) {
      auto f = co_await front_(c);
      if (!f) {
        (void)c->Close();
        co_return;
      }
      c = *f;
    } else if (tls_) {
      auto tc = std::make_shared<tls::Conn>(c, tls_);
      if (!co_await tc->HandshakeContext(Context::Background())) {
        (void)c->Close();
        co_return;
      }
      c = tc;
    }
    co_await xhttp::ServeConn(c, handler_->AsHTTPHandler(), o);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  xhttp::ServerHandlerPtr handler_;
  std::shared_ptr<tls::ServerConfig> tls_;
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> front_;
  std::function<asio::any_io_executor()> handlerEx_;
  std::shared_ptr<net::UdpConn> udp_;
  http3::ServerPtr h3_;
  std::string error_;
  std::atomic<int> accepted_{0};  // connections; HTTP/3: requests
};

}  // namespace vantorel::xhttp::testing
