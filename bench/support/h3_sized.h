#pragma once
// Our HTTP/3 server as the QUIC benchmarks run it: /N answers N bytes (as gtlsserver does), on
// 127.0.0.1:port until the process is killed. A hook may see every accepted connection first
// (the congestion benchmark installs its controller there).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "component/ca/keypair.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"

namespace vantorel::bench {

// The body of /N: N bytes, written in large pieces.
inline Task<> ServeSizedBody(http3::ResponseWriterPtr w) {
  static const std::vector<std::byte> chunk(256 * 1024, std::byte{'a'});
  std::string_view path = w->Req().Path;
  uint64_t n = 0;
  bool ok = path.size() >= 2;
  if (ok) {
    auto r = std::from_chars(path.data() + 1, path.data() + path.size(), n);
    ok = r.ec == std::errc() && r.ptr == path.data() + path.size();
  }
  http3::Headers h;
  if (!ok) {
    (void)co_await w->WriteHead(404, h);
    co_return;
  }
  h.push_back({"content-length", std::to_string(n)});
  if (!co_await w->WriteHead(200, h)) co_return;
  while (n > 0) {
    size_t k = size_t(std::min<uint64_t>(n, chunk.size()));
    std::span<const std::byte> piece(chunk.data(), k);
    if (!co_await w->Write(piece)) co_return;
    n -= k;
  }
}

using AcceptHook = std::function<void(quic::Connection&, const quic::Config&)>;

// Serves until killed with `base`'s QUIC settings; a message on failure to start.
inline std::string ServeSized(uint16_t port, const std::string& certFile, const std::string& keyFile,
                              AcceptHook onAccept = {}, const quic::Config& base = {}) {
  auto kp = ca::LoadX509KeyPair(certFile, keyFile);
  if (!kp) return kp.error().Message();
  auto tlsCfg = std::make_shared<tls::ServerConfig>();
  tlsCfg->Certificate = *kp;
  tlsCfg->NextProtos = {std::string(http3::kALPN)};
  auto qcfg = std::make_shared<quic::Config>(base);
  qcfg->MaxIncomingStreams = 1000;
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto ln = quic::Listen(net::UdpConn::New(std::move(s)), tlsCfg, qcfg);
  if (!ln) return ln.error().Message();
  auto srv = http3::NewServer({.Handle = ServeSizedBody});
  if (!srv) return srv.error().Message();
  Spawn(io, [s = *srv, l = *ln, qcfg, onAccept]() -> Task<> {
    Context bg = Context::Background();
    if (!onAccept) {
      (void)co_await s->Serve(bg, l);
      co_return;
    }
    for (;;) {
      auto c = co_await l->Accept(bg);
      if (!c) co_return;
      onAccept(**c, *qcfg);
      Spawn((*c)->Executor(), [s, c = *c, bg]() -> Task<> { (void)co_await s->ServeConn(bg, c); });
    }
  });
  io.run();
  return "";
}

}  // namespace vantorel::bench
