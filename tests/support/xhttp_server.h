#pragma once
// Test helper: an XHTTP server handler on loopback TCP, plain (HTTP/1.1 and h2c) or over the
// engine's TLS server with ALPN "h2" and "http/1.1" and a self-signed certificate for localhost
// and 127.0.0.1. It runs on a thread of its own; the connection handler runs there too.
//
//   XhttpTestServer srv(cfg, EchoConnHandler());        // plain
//   XhttpTestServer srv(cfg, handler, {.TLS = true});   // TLS
//   ... dial 127.0.0.1:srv.Port() ...

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/ca/test_certs.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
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

struct XhttpTestServerOptions {
  bool TLS = false;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  xhttp::ServerOptions Server;
  xhttp::HTTPHandler Fallback;
  // Instead of TLS: a handshake each accepted connection goes through first (REALITY's server
  // side, for one); a failure closes the connection.
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> Front;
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
    if (opts.TLS) {
      auto leaf = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
      auto kp = std::make_shared<ca::KeyPair>();
      kp->Certificate = {leaf.cert};
      kp->Leaf = leaf.cert;
      kp->PrivateKey = leaf.key;
      tls_ = std::make_shared<tls::ServerConfig>();
      tls_->Certificate = kp;
      tls_->NextProtos = opts.ALPN;
    }
    Spawn(io_.get_executor(), accept());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~XhttpTestServer() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }
  XhttpTestServer(const XhttpTestServer&) = delete;
  XhttpTestServer& operator=(const XhttpTestServer&) = delete;

  // The handler's construction error, empty when it runs.
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  xhttp::ServerHandler& Handler() { return *handler_; }
  int Accepted() const { return accepted_.load(); }
  asio::io_context& IO() { return io_; }

 private:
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
  std::string error_;
  std::atomic<int> accepted_{0};
};

}  // namespace vantorel::xhttp::testing
