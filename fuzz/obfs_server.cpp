// The simple-obfs server halves over what a client sent: the first input byte picks HTTP or TLS.
// Reading must end in an error or end of stream, never hand out more than the input held, and
// answering must not fail on a connection that accepts every write.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool tls = data[0] & 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    auto c = tls ? simple_obfs::NewTLSObfsServer(in) : simple_obfs::NewHTTPObfsServer(in);
    std::vector<std::byte> b(1 + data[0] * 64);
    size_t total = 0;
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (*r == 0 || *r > b.size()) __builtin_trap();
      total += *r;
      if (total > stream.size()) __builtin_trap();
      auto w = co_await c->Write(std::span(b).first(*r));
      if (!w || *w != *r) __builtin_trap();
    }
  });
  return 0;
}
