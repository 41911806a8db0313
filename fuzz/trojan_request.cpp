// A Trojan server's request reader over what a client sent: the first input byte picks whether
// the stream starts with the password key (a stream of its own) or is a multiplexed stream (no
// key, no line ends). An accepted request has a known command and a whole address that copies
// unchanged; what follows a UDP request is read as packet frames until the stream ends.
#include <cstdint>
#include <span>
#include <vector>

#include "input_conn.h"
#include "protocol/trojan/server.h"
#include "protocol/trojan/trojan.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool inMux = data[0] & 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto in = std::make_shared<fuzzing::InputConn>(stream, ex);
    if (!inMux) {
      auto key = co_await trojan::server::ReadKey(*in);
      if (!key) co_return;
      if (key->size() != trojan::kKeyLength) __builtin_trap();
    }
    auto req = co_await trojan::server::ReadRequest(*in, inMux);
    if (!req) co_return;
    auto c = req->command;
    if (c != trojan::Command::Connect && c != trojan::Command::UDP && c != trojan::Command::Mux) __builtin_trap();
    if (!req->target || socks5::Addr(req->target.Bytes()) != req->target) __builtin_trap();
    if (c != trojan::Command::UDP) co_return;
    trojan::PacketConn pc(in);
    for (;;) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
      if (p->data.Len() > 16384) __builtin_trap();
    }
  });
  return 0;
}
