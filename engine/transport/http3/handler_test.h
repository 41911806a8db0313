#pragma once
// The request handler the HTTP/3 tests serve, and small helpers around it.

#include <gtest/gtest.h>

#include "tests/support/net_util.h"
#include "transport/http3/capsule.h"
#include "transport/http3/http3.h"

namespace vantorel::http3::h3test {

using net::nettest::ReadAll;

inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

inline std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// /N: N bytes of pattern(N); /echo: the request body back; /nohead: nothing (the server answers
// 500); CONNECT with :protocol "echo-tunnel": 200, then datagrams and DATAGRAM capsules echoed.
struct TestHandler {
  std::vector<std::string> paths;
  Handler handler() {
    return [this](ResponseWriterPtr w) -> Task<> {
      auto& req = w->Req();
      paths.push_back(req.Path);
      if (req.Method == "CONNECT") {
        if (req.Protocol != "echo-tunnel") {
          const Headers none;
          co_await w->WriteHead(501, none);
          co_return;
        }
        Headers h{{"capsule-protocol", "?1"}};
        if (!co_await w->WriteHead(200, h)) co_return;
        // A datagram right behind the head: the client must be ready for it.
        co_await w->SendDatagram(bytesOf("hello"));
        auto ctx = Context::Background();
        auto dg = co_await w->ReceiveDatagram(ctx);
        if (dg) co_await w->SendDatagram(dg->Bytes());
        CapsuleReader r(w);
        for (;;) {
          auto d = co_await r.NextDatagram();
          if (!d) break;
          std::vector<uint8_t> out;
          AppendCapsule(out, kCapsuleDatagram, *d);
          if (!co_await w->Write(std::as_bytes(std::span(out)))) break;
        }
        co_return;
      }
      if (req.Path == "/nohead") co_return;
      if (req.Path == "/echo") {
        auto body = co_await ReadAll(*w);
        Headers h{{"content-length", std::to_string(body.size())}};
        co_await w->WriteHead(200, h);
        co_await w->Write(bytesOf(body));
        co_return;
      }
      size_t n = std::stoul(req.Path.substr(1));
      auto body = pattern(n);
      const Headers h{{"content-length", std::to_string(n)}};
      co_await w->WriteHead(200, h);
      for (size_t off = 0; off < n; off += 50000) {
        auto part = std::string_view(body).substr(off, 50000);
        if (!co_await w->Write(bytesOf(part))) co_return;
      }
    };
  }
};

inline Request get(std::string path) {
  Request r;
  r.Authority = "h3.test";
  r.Path = std::move(path);
  return r;
}

}  // namespace vantorel::http3::h3test
