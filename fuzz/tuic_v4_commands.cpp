// Version 4 TUIC commands as a server or client reads them: from a stream (the input arriving in
// small pieces through a buffered connection) or from one whole datagram, chosen by the first
// input byte. Any input ends in a command or an error; a command read whole writes back to the
// very bytes it was read from.
#include <cstdint>
#include <cstring>
#include <span>

#include "common/net/buffered_conn.h"
#include "input_conn.h"
#include "protocol/tuic/v4/protocol.h"

using namespace vantorel;
using namespace vantorel::tuic::v4;

namespace {

template <class T>
void checkEcho(const T& cmd, std::span<const uint8_t> in) {
  auto b = buf::NewSize(70000);
  cmd.WriteTo(b);
  if (b.Len() > in.size() || std::memcmp(b.Bytes().data(), in.data(), b.Len()) != 0) __builtin_trap();
}

Task<> readOne(Reader& r, std::span<const uint8_t> in) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return;
  switch (head->TYPE) {
    case CommandType::Authenticate: {
      auto a = co_await ReadAuthenticateWithHead(*head, r);
      if (a && head->VER == kVersion) checkEcho(*a, in);
      break;
    }
    case CommandType::Connect: {
      auto c = co_await ReadConnectWithHead(*head, r);
      if (c) {
        (void)c->ADDR.String();
        (void)c->ADDR.SocksAddr();
        if (head->VER == kVersion) checkEcho(*c, in);
      }
      break;
    }
    case CommandType::Packet: {
      auto p = co_await ReadPacketWithHead(*head, r);
      if (p) {
        if (p->DATA.size() != p->LEN) __builtin_trap();
        (void)p->ADDR.IPPort();
        if (head->VER == kVersion) checkEcho(*p, in);
      }
      break;
    }
    case CommandType::Dissociate: {
      auto d = co_await ReadDissociateWithHead(*head, r);
      if (d && head->VER == kVersion) checkEcho(*d, in);
      break;
    }
    case CommandType::Response: {
      auto x = co_await ReadResponseWithHead(*head, r);
      if (x && head->VER == kVersion) checkEcho(*x, in);
      break;
    }
    default: {
      // Other types are refused by every typed reader.
      auto c = co_await ReadConnectWithHead(*head, r);
      if (c) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool stream = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    if (stream) {
      auto conn = std::make_shared<fuzzing::InputConn>(std::string_view{}, in, 3, ex);
      auto bc = net::NewBufferedConn(conn);
      Reader r(*bc);
      co_await readOne(r, in);
    } else {
      Reader r(std::as_bytes(in));
      co_await readOne(r, in);
    }
  });
  return 0;
}
