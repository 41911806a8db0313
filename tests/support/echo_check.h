#pragma once
// Streams through an echoing peer: each writes a few hundred KiB of a pattern of its own, reads as
// many back and closes; any that fails or comes back changed is reported as a test failure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace vantorel::testsupport {

// dial(seed, ex) opens stream number seed, to live on ex.
using EchoDial = std::function<Task<Result<net::ConnPtr>>(uint8_t seed, asio::any_io_executor ex)>;

inline void ExpectEchoesIntact(const EchoDial& dial, uint8_t streams, size_t size = 300 * 1024) {
  auto one = [](Task<Result<net::ConnPtr>> dial, size_t size, uint8_t seed) -> Task<Result<bool>> {
    auto c = co_await std::move(dial);
    if (!c) co_return Fail(c.error());
    std::vector<std::byte> out(size), in(size);
    for (size_t i = 0; i < out.size(); i++) out[i] = std::byte(uint8_t(i * 7 + seed));
    auto w = co_await (*c)->Write(out);
    if (!w) co_return Fail(w.error());
    size_t got = 0;
    while (got < in.size()) {
      auto n = co_await (*c)->Read(std::span(in).subspan(got));
      if (!n) co_return Fail(n.error());
      got += *n;
    }
    (void)(*c)->Close();
    co_return in == out;
  };
  std::vector<std::future<Result<bool>>> fs;
  for (uint8_t i = 0; i < streams; i++) {
    auto ex = Runtime::Default().Next();
    fs.push_back(asio::co_spawn(ex, one(dial(i, ex), size, i), asio::use_future));
  }
  for (uint8_t i = 0; i < streams; i++) {
    if (fs[i].wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "stream " << int(i) << " did not finish";
      continue;
    }
    auto r = fs[i].get();
    if (!r) {
      ADD_FAILURE() << "stream " << int(i) << ": " << r.error().Message();
    } else {
      EXPECT_TRUE(*r) << "stream " << int(i) << ": the echoed bytes differ from those sent";
    }
  }
}

// Stream dials through an adapter to 127.0.0.1:port over TCP, for ExpectEchoesIntact.
inline Task<Result<net::ConnPtr>> DialTCPOn(constant::ProxyAdapterPtr a, uint16_t port) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.DstIP = *IPAddr::Parse("127.0.0.1");
  m.DstPort = port;
  auto c = co_await a->DialContext(Context::Background(), m);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}
inline EchoDial DialTCPThrough(constant::ProxyAdapterPtr a, uint16_t port) {
  return [a = std::move(a), port](uint8_t, asio::any_io_executor) { return DialTCPOn(a, port); };
}

// One datagram of `size` bytes to 127.0.0.9:53 through an adapter's UDP flow, whose peer echoes
// it from that address; the failure's text, or empty.
inline Task<std::string> DatagramEchoError(constant::ProxyAdapter& a, size_t size) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 9});
  m.DstPort = 53;
  Context bg = Context::Background();
  auto pc = co_await a.ListenPacketContext(bg, m);
  if (!pc) co_return "udp: " + pc.error().Message();
  std::vector<std::byte> dg(size), b(size + 512);
  for (size_t i = 0; i < size; i++) dg[i] = std::byte(uint8_t(i * 13 + 1));
  NetAddr to = NetAddr::Udp(AddrPort{m.DstIP, 53});
  (void)co_await (*pc)->WriteTo(dg, to);
  auto r = co_await (*pc)->ReadFrom(b);
  (void)(*pc)->Close();
  if (!r) co_return "udp read: " + r.error().Message();
  if (r->first != size || !std::equal(dg.begin(), dg.end(), b.begin()) || r->second.ap.String() != "127.0.0.9:53") {
    co_return "udp echo differs";
  }
  co_return "";
}

// A few bytes to 127.0.0.1:port through an adapter's stream and at least one back: whether the
// stream got through.
inline Task<bool> StreamEchoes(constant::ProxyAdapter& a, uint16_t port) {
  Context bg = Context::Background();
  auto [ctx, cancel] = WithTimeout(bg, std::chrono::seconds(20));
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1});
  m.DstPort = port;
  auto conn = co_await a.DialContext(ctx, m);
  bool echoed = false;
  if (conn) {
    std::array<std::byte, 9> data{};
    data.fill(std::byte{'e'});
    (void)co_await (*conn)->Write(data);
    std::array<std::byte, 64> b{};
    auto r = co_await (*conn)->Read(b);
    echoed = r && *r > 0;
    (void)(*conn)->Close();
  }
  cancel();
  co_return echoed;
}

}  // namespace vantorel::testsupport
