#pragma once
// A local port that relays each accepted connection to a sink on loopback through an outbound
// adapter: how the outbound benchmarks put the adapter between a bulk client and the sink. With no
// adapter it connects to the sink itself: the engine's relay alone.

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"

namespace vantorel::bench {

// A listening port on 127.0.0.1 whose connections are served each on the runtime's next
// context.
class LoopbackAcceptor {
 public:
  using Serve = std::function<Task<>(std::shared_ptr<asio::ip::tcp::socket> client)>;
  LoopbackAcceptor(Runtime& rt, Serve serve) : rt_(rt), serve_(std::move(serve)), acc_(rt.Context(0)) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.set_option(asio::socket_base::reuse_address(true));
    acc_.bind(ep);
    acc_.listen();
    Spawn(rt.Context(0), [this]() { return acceptLoop(); });
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  Task<> acceptLoop() {
    for (;;) {
      auto& ctx = rt_.NextContext();
      auto res = co_await acc_.async_accept(ctx, kUseTuple);
      if (std::get<0>(res)) co_return;
      auto client = std::make_shared<asio::ip::tcp::socket>(std::move(std::get<1>(res)));
      Spawn(ctx, [this, client]() { return serve_(client); });
    }
  }

  Runtime& rt_;
  Serve serve_;
  asio::ip::tcp::acceptor acc_;
};

class OutboundRelay {
 public:
  OutboundRelay(Runtime& rt, uint16_t sinkPort, constant::ProxyAdapterPtr adapter)
      : sinkPort_(sinkPort), adapter_(std::move(adapter)), acc_(rt, [this](auto client) { return serve(client); }) {}
  uint16_t Port() const { return acc_.Port(); }

 private:
  Task<> serve(std::shared_ptr<asio::ip::tcp::socket> client) {
    if (!adapter_) {
      asio::ip::tcp::socket out(co_await asio::this_coro::executor);
      auto res = co_await out.async_connect({asio::ip::address_v4::loopback(), sinkPort_}, kUseTuple);
      if (std::get<0>(res)) co_return;
      co_await net::Relay(net::TcpConn::New(std::move(*client)), net::TcpConn::New(std::move(out)));
      co_return;
    }
    constant::Metadata m;
    m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1});
    m.DstPort = sinkPort_;
    auto bg = Context::Background();
    auto out = co_await adapter_->DialContext(bg, m);
    if (!out) {
      std::fprintf(stderr, "%s: %s\n", adapter_->Name().c_str(), out.error().Message().c_str());
      co_return;
    }
    net::ConnPtr right = std::move(*out);
    if (net::NeedHandshake(right.get()) && !co_await clientSpeaksFirst(*client)) {
      // A client that waits for the server's bytes (a download): the outbound's handshake goes
      // out on its own, as the engine's tunnel sends it after its first-byte wait.
      if (auto w = co_await right->Write({}); !w) {
        std::fprintf(stderr, "%s: %s\n", adapter_->Name().c_str(), w.error().Message().c_str());
        co_return;
      }
    }
    net::ConnPtr left = net::TcpConn::New(std::move(*client));
    co_await net::Relay(left, right);
  }

  // Whether the client sends within a short wait: then its first bytes carry the handshake.
  static Task<bool> clientSpeaksFirst(asio::ip::tcp::socket& client) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto r = co_await (client.async_wait(asio::ip::tcp::socket::wait_read, kUseTuple) || t.async_wait(kUseTuple));
    co_return r.index() == 0;
  }

  uint16_t sinkPort_;
  constant::ProxyAdapterPtr adapter_;
  LoopbackAcceptor acc_;
};

}  // namespace vantorel::bench
