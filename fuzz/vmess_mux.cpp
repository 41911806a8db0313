// The mux frame readers on arbitrary bytes: the first byte's low bit picks the server session
// (every stream and packet session it opens is read to its end) or the XUDP client's datagram
// reader. Any input must end with an error or the end of stream, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "common/runtime.h"
#include "input_conn.h"
#include "protocol/vmess/udp.h"

using namespace vantorel;
using namespace vantorel::vmess;

namespace {

class Drain final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context, net::ConnPtr c, NetAddr, NetAddr) override {
    std::byte b[512];
    for (int i = 0; i < 100000; ++i) {
      auto r = co_await c->Read(b);
      if (!r) break;
      if (*r == 0 || *r > sizeof b) __builtin_trap();
      if (!co_await c->Write(std::span(b, std::min<size_t>(*r, 8)))) break;
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context, net::PacketConnPtr pc, NetAddr, NetAddr) override {
    for (int i = 0; i < 100000; ++i) {
      auto p = co_await pc->WaitReadFrom();
      if (!p) break;
      if (!co_await pc->WriteTo(p->data.Bytes(), p->from)) break;
    }
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool server = !(data[0] & 1);
  std::span<const uint8_t> stream(data + 1, size - 1);
  Drain handler;
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    auto c = std::make_shared<fuzzing::InputConn>(stream, ex);
    NetAddr src, dest = NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53"));
    if (server) {
      Context ctx = Context::Background();
      auto r = co_await v2ray::ServeMuxSession(ctx, c, handler, src, dest);
      if (r) __builtin_trap();  // a session only ends with its cause
      co_return;
    }
    // The client's reader over an unframed body: the request's payload is the input as is.
    RequestConn::Setup s;
    BodyKeys k{Security::None, 0, {}, {}, {}, {}};
    s.reader.emplace();
    if (!s.reader->Start(k)) __builtin_trap();
    s.request = k;
    auto rc = RequestConn::New(c, std::move(s), nullptr);
    if (!rc) __builtin_trap();
    XudpConn x(*rc, dest, GlobalId{});
    for (int i = 0; i < 100000; ++i) {
      auto p = co_await x.WaitReadFrom();
      if (!p) break;
    }
  });
  return 0;
}
