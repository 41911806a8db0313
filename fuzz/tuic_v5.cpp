// The version 5 TUIC readers on what a peer sends: commands on a stream (read in pieces), one
// command per datagram, and a sequence of datagrams whose packets go through reassembly. The first
// input byte picks the mode (and, for streams, the piece size). Every decoded command must encode
// back to the bytes it came from; a reassembled packet never exceeds a UDP payload.
#include <cstdint>
#include <cstring>
#include <span>

#include "common/net/buffered_conn.h"
#include "input_conn.h"
#include "protocol/tuic/v5/frag.h"
#include "protocol/tuic/v5/protocol.h"

using namespace vantorel;
using namespace vantorel::tuic::v5;

namespace {

template <class T>
void checkRoundTrip(const T& cmd, std::span<const std::byte> from) {
  auto w = pool::GetBuffer();
  cmd.WriteTo(*w);
  if (w->Len() > from.size() || std::memcmp(w->Bytes().data(), from.data(), w->Len()) != 0) __builtin_trap();
}

void datagrams(std::span<const uint8_t> in) {
  deFragger d;
  // Each datagram: a length byte, then that many bytes.
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto dg = std::as_bytes(in.subspan(1, n));
    in = in.subspan(1 + n);
    Cursor c(dg);
    auto h = ReadCommandHead(c);
    if (!h) continue;
    auto p = ReadPacketWithHead(*h, c);
    if (!p) continue;
    if (p->DATA.Len() != p->SIZE) __builtin_trap();
    checkRoundTrip(*p, dg);
    auto whole = d.Feed(std::move(*p));
    if (whole && (whole->DATA.Len() > 65535 || whole->DATA.Len() != whole->SIZE)) __builtin_trap();
  }
}

void stream(std::span<const uint8_t> in, size_t step) {
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto conn = std::make_shared<fuzzing::InputConn>("", in, step, ex);
    auto r = net::NewBufferedConn(conn);
    for (;;) {
      auto h = co_await ReadCommandHead(*r);
      if (!h) co_return;
      switch (CommandType(h->TYPE)) {
        case CommandType::Authenticate: {
          auto a = co_await ReadAuthenticateWithHead(*h, *r);
          if (!a) co_return;
          break;
        }
        case CommandType::Connect: {
          auto c = co_await ReadConnectWithHead(*h, *r);
          if (!c) co_return;
          if (c->ADDR.SocksAddr().Len() != 3u + c->ADDR.ADDRLen) __builtin_trap();
          (void)c->ADDR.String();
          break;
        }
        case CommandType::Packet: {
          auto p = co_await ReadPacketWithHead(*h, *r);
          if (!p) co_return;
          if (p->DATA.Len() != p->SIZE) __builtin_trap();
          break;
        }
        case CommandType::Dissociate: {
          auto d = co_await ReadDissociateWithHead(*h, *r);
          if (!d) co_return;
          break;
        }
        default: {
          // A reader of another type refuses without reading.
          auto c = co_await ReadConnectWithHead(*h, *r);
          if (c) __builtin_trap();
          co_return;
        }
      }
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    datagrams(in);
  } else {
    stream(in, (data[0] >> 1) + 1);
  }
  return 0;
}
