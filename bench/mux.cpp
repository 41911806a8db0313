// The stream multiplexer. A bulk client's data goes to a sink on loopback through the SOCKS5
// outbound to a SOCKS5 server built on the shared inbound handler (whose tunnel goes Direct), once
// plainly and once as a stream of an smux session over the same chain: the ratio is what the
// multiplexer costs one stream. Then small streams opened, echoed and closed on one session, and
// the heap an idle stream costs both ends of a session.
//
// Usage: bench_mux [--bytes N]
// Prints: mux.ratio_vs_plain, mux.gbps_1, plain.gbps_1, mux.streams_per_s, mux.bytes_per_idle_stream.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "frame/handler.h"
#include "inbound/accept.h"
#include "inbound/listen.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/threads.h"
#include "tests/support/mixed_engine.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

// An echo on loopback: one byte back for every byte.
void runEcho(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      char b[4096];
      for (;;) {
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0 || !writeAll(c, b, size_t(n))) break;
      }
      ::close(c);
    }).detach();
  }
}

constant::ProxyPtr socksProxy(uint16_t port, const std::string& smux) {
  std::string yaml = fmt::format("{{name: bench, type: socks5, server: 127.0.0.1, port: {}{}}}", port,
                                 smux.empty() ? "" : ", smux: " + smux);
  auto entry = structure::FromYAML(yaml);
  auto p = adapter::ParseProxy(*entry->If<structure::ValueMap>());
  if (!p) die("proxy");
  return *p;
}

size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Heap bytes per idle stream, both ends of one session counted.
double bytesPerIdleStream(int streams) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto client = smux::Session::Client(a, {});
  auto server = smux::Session::Server(b, {.Version = 0});
  std::vector<smux::StreamPtr> held;
  held.reserve(size_t(streams) * 2);
  size_t before = heapInUse();
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        for (int i = 0; i < streams; ++i) {
          auto s = co_await client->OpenStream();
          if (!s) co_return;
          held.push_back(*s);
          auto t = co_await server->AcceptStream();
          if (!t) co_return;
          held.push_back(*t);
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  size_t after = heapInUse();
  return double(after - before) / double(streams);
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();
  int echoFd = listenOn(0);
  uint16_t echoPort = portOf(echoFd);
  std::thread(runEcho, echoFd).detach();

  // The server: SOCKS5 on the shared handler, in front of an engine that goes Direct.
  vantorel::testing::MixedEngine server;
  frame::ListenerConfig cfg;
  cfg.Tunnel = server.Tunnel();
  cfg.Type = constant::Type::SHADOWSOCKS;
  auto handler = *frame::ListenerHandler::New(cfg);
  auto acc = inbound::Listen("tcp", "127.0.0.1:0");
  uint16_t serverPort = acc->local_endpoint().port();
  auto acceptor = inbound::TCPAcceptor::Start(std::move(*acc), [handler](net::ConnPtr c) -> Task<> {
    auto req = co_await socks5::ServerHandshake(*c, nullptr);
    if (!req) co_return;
    auto target = req->addr;
    co_await handler->HandleSocket(target.Bytes(), c, {});
  });
  vantorel::log::SetLevel(vantorel::log::LogLevel::Silent);

  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  auto plainProxy = socksProxy(serverPort, "");
  auto muxProxy = socksProxy(serverPort, "{enabled: true, protocol: smux}");
  OutboundRelay plain(rt, sinkPort, plainProxy->Adapter());
  OutboundRelay viaMux(rt, sinkPort, muxProxy->Adapter());

  measure(plain.Port(), bytes / 16, 1);
  measure(viaMux.Port(), bytes / 16, 1);
  double p = measure(plain.Port(), bytes, 1);
  double m = measure(viaMux.Port(), bytes, 1);
  std::printf("plain.gbps_1 %.2f\n", p);
  std::printf("mux.gbps_1 %.2f\n", m);
  std::printf("mux.ratio_vs_plain %.3f\n", m / p);
  std::fflush(stdout);

  // Small streams, one after another, on the wrapper's one session: open, one byte there and
  // back, close.
  auto adapter = muxProxy->Adapter();
  constant::Metadata md;
  md.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1});
  md.DstPort = echoPort;
  constexpr int kSmall = 5000;
  auto start = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(
      rt.NextContext(),
      [&]() -> Task<int> {
        int ok = 0;
        auto bg = Context::Background();
        for (int i = 0; i < kSmall; ++i) {
          auto c = co_await adapter->DialContext(bg, md);
          if (!c) continue;
          std::byte x[1] = {std::byte{'x'}};
          auto w = co_await (*c)->Write(x);
          if (w) {
            auto r = co_await (*c)->Read(x);
            if (r) ++ok;
          }
          (void)(*c)->Close();
        }
        co_return ok;
      },
      asio::use_future);
  int ok = fut.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mux.streams_per_s %.0f\n", ok / secs);
  std::printf("mux.bytes_per_idle_stream %.0f\n", bytesPerIdleStream(10000));
  std::fflush(stdout);
  std::_Exit(0);
}
