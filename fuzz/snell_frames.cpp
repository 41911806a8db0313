// Snell's readers on arbitrary bytes: the version 4 frame reader (under a fixed key, with the
// first byte choosing raw input or frames sealed by our writer with one flipped byte), the
// client's UDP packet reader, the server's UDP request parser and the reply reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "input_conn.h"
#include "protocol/snell/snell.h"

using namespace vantorel;

using fuzzing::Sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto rest = std::as_bytes(std::span(data + 3, size - 3));
  (void)snell::ParsePacket(rest);
  if (auto r = snell::ParseUDPRequest(rest); r) {
    if (r->payload.size() > rest.size()) __builtin_trap();
  }
  std::vector<std::byte> psk{std::byte{'k'}};
  std::vector<uint8_t> in(data + 3, data + size);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    if (data[0] & 1) {
      // Frames our writer sealed, one byte flipped: nothing after it is handed on.
      auto sink = std::make_shared<Sink>(ex);
      snell::V4Conn w(sink, psk);
      (void)co_await w.Write(rest);
      if (!sink->out.empty()) {
        size_t flip = (size_t(data[2]) * 131) % sink->out.size();
        sink->out[flip] ^= std::byte{1};
      }
      in.assign(reinterpret_cast<const uint8_t*>(sink->out.data()),
                reinterpret_cast<const uint8_t*>(sink->out.data()) + sink->out.size());
    }
    auto c = std::make_shared<fuzzing::InputConn>("", in, 1 + data[1], ex);
    if (data[0] & 2) {
      snell::Snell s(c, false);
      (void)co_await s.ReadReply();
      co_return;
    }
    net::ConnPtr r = data[0] & 4 ? net::ConnPtr(c) : net::ConnPtr(std::make_shared<snell::V4Conn>(c, psk));
    std::byte b[2048];
    for (int i = 0; i < 10000; ++i) {
      if (data[0] & 8) {
        auto p = co_await snell::ReadPacket(*r, b);
        if (!p) break;
        if (p->second > sizeof b) __builtin_trap();
      } else {
        auto n = co_await r->Read(b);
        if (!n) break;
        if (*n == 0 || *n > sizeof b) __builtin_trap();
      }
    }
  });
  return 0;
}
