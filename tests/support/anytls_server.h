#pragma once
// Our AnyTLS server end behind a test inbound on 127.0.0.1: TLS with a fresh certificate, the
// preface checked against the users' passwords, one server session per connection, and every
// stream's destination served by the shared listener handler (UDP-over-TCP included) through a
// tunnel that dials directly. Also a recording TCP relay that keeps the client's bytes of each
// connection, to look at the TLS records a client sends.

#include <mutex>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "component/ca/test_certs.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "protocol/anytls/session.h"
#include "tests/support/direct_tunnel.h"
#include "transport/socks5/socks5.h"

namespace vantorel::testing {

class AnyTLSServer {
 public:
  explicit AnyTLSServer(std::vector<std::string> passwords,
                        std::string_view scheme = anytls::padding::DefaultPaddingScheme)
      : st_(std::make_shared<State>()) {
    for (const auto& p : passwords) st_->users.push_back(anytls::session::DigestPassword(p));
    st_->padding = std::make_shared<anytls::padding::Holder>();
    (void)anytls::padding::UpdatePaddingScheme(scheme, *st_->padding);
    st_->tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    frame::ListenerConfig lc;
    lc.Tunnel = st_->tunnel;
    lc.Type = constant::Type::ANYTLS;
    auto h = frame::ListenerHandler::New(lc);
    if (!h) return;
    st_->handler = *h;
    auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    frame::SecurityOptions so;
    so.Certificate = cert.certPEM;
    so.PrivateKey = cert.keyPEM;
    auto sec = frame::StreamSecurity::New(so, st_->tunnel);
    if (!sec) return;
    std::weak_ptr<State> weak = st_;
    auto f = frame::Frame::Listen("127.0.0.1:0", *sec, [weak](net::ConnPtr c) -> Task<> {
      if (auto st = weak.lock()) co_await serve(st, c);
      (void)c->Close();
    });
    if (f) frame_ = *f;
  }
  ~AnyTLSServer() {
    if (frame_) (void)frame_->Close();
  }
  bool Ok() const { return frame_ != nullptr; }
  uint16_t Port() const { return frame_->AddrList()[0].ap.port; }
  int Sessions() const { return st_->sessions.load(); }
  int Refused() const { return st_->refused.load(); }

 private:
  struct State {
    std::vector<anytls::session::PasswordDigest> users;
    anytls::padding::HolderPtr padding;
    std::shared_ptr<listener::testutil::DirectTunnel> tunnel;
    frame::ListenerHandlerPtr handler;
    std::atomic<int> sessions{0}, refused{0};
  };

  static Task<> serve(std::shared_ptr<State> st, net::ConnPtr c) {
    auto who = co_await anytls::session::ReadPreface(*c, st->users);
    if (!who) {
      // Counts every failed preface read, whatever the reason. The connection is closed by the
      // accept callback after this returns.
      ++st->refused;
      co_return;
    }
    ++st->sessions;
    auto handler = st->handler;
    auto onStream = [handler](anytls::session::StreamPtr s) -> Task<> {
      // The destination address comes first on the stream and must be consumed here, so that the
      // handler sees just the payload after it.
      auto target = co_await socks5::ReadAddr0(*s);
      if (!target) {
        (void)s->Close();
        co_return;
      }
      (void)co_await s->HandshakeSuccess();
      auto bytes = target->Bytes();
      co_await handler->HandleSocket(bytes, s, {});
      (void)s->Close();
    };
    auto sess = anytls::session::Session::NewServer(c, onStream, st->padding);
    co_await sess->Serve();
  }

  std::shared_ptr<State> st_;
  frame::FramePtr frame_;
};

// Relays 127.0.0.1:Port() to the target, keeping what each client sent.
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t target) : st_(std::make_shared<State>()) {
    st_->target = target;
    auto ex = Runtime::Default().Next();
    st_->acceptor =
        std::make_unique<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = st_->acceptor->local_endpoint().port();
    Spawn(ex, [st = st_]() -> Task<> { co_await accept(st); });
  }
  ~RecordingRelay() {
    auto st = st_;
    asio::post(st->acceptor->get_executor(), [st] { st->acceptor->close(); });
  }
  uint16_t Port() const { return port_; }
  // The client's bytes of each connection so far.
  std::vector<std::string> Sent() const {
    std::lock_guard lk(st_->mu);
    return st_->sent;
  }

 private:
  struct State {
    uint16_t target = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    mutable std::mutex mu;
    std::vector<std::string> sent;
  };
  // Copies one direction until a read or write fails. Bytes are recorded before they are
  // forwarded, so whatever the target has received is already in Sent(). A null st means no
  // recording, and idx is then unused.
  static Task<> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, std::shared_ptr<State> st, size_t idx) {
    std::vector<char> b(65536);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(b), kUseTuple);
      if (ec) break;
      if (st) {
        std::lock_guard lk(st->mu);
        st->sent[idx].append(b.data(), n);
      }
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(b.data(), n), kUseTuple);
      if (wec) break;
    }
    error_code ignored;
    // Passes the end of data on as a half-close, leaving the opposite direction free to finish.
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  static Task<> accept(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      size_t idx;
      {
        std::lock_guard lk(st->mu);
        // Entries are added in accept order and never removed, so the index stays valid when the
        // vector reallocates, where a reference to the string would not. With two entries present,
        // the next connection gets index 2.
        idx = st->sent.size();
        st->sent.emplace_back();
      }
      auto ex = s.get_executor();
      Spawn(ex, [st, idx, c = std::make_shared<asio::ip::tcp::socket>(std::move(s))]() -> Task<> {
        auto up = std::make_shared<asio::ip::tcp::socket>(c->get_executor());
        auto ep = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), st->target);
        auto [cec] = co_await up->async_connect(ep, kUseTuple);
        // Dropping the last reference to the client socket closes it; its entry in sent stays,
        // empty.
        if (cec) co_return;
        auto ex = c->get_executor();
        // Both directions share ownership of the two sockets, so neither socket is destroyed while
        // the other pump still uses it.
        Spawn(ex, [c, up]() -> Task<> { co_await pump(*up, *c, nullptr, 0); });
        co_await pump(*c, *up, st, idx);
      });
    }
  }

  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

}  // namespace vantorel::testing
