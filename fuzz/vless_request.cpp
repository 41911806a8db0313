// The VLESS server's request reader and dispatch over what a client sent: version, user id,
// addons, command and destination, then whatever the command leads to (a stream read to its
// end, datagrams read until the stream ends, or a multiplex session). The one known user has the
// id 00 01 02 .. 0f and the Vision flow, so a request may name it, any other flow, or none.
#include <cstdint>
#include <span>

#include "input_conn.h"
#include "protocol/vless/server.h"

using namespace vantorel;

namespace {

// Takes everything it is handed and reads it to the end.
class drain final : public mux::ServerHandler {
 public:
  Task<Result<void>> NewConnection(Context ctx, net::ConnPtr conn, NetAddr source, NetAddr dest) override {
    if (!dest.ap.IsValid() && dest.host.empty()) __builtin_trap();
    std::byte b[512];
    while (co_await conn->Read(b)) {
    }
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(Context ctx, net::PacketConnPtr pc, NetAddr source, NetAddr dest) override {
    for (;;) {
      auto p = co_await pc->WaitReadFrom();
      if (!p) break;
      if (!p->data.IsNull() && p->data.Len() > 65535) __builtin_trap();
    }
    co_return Result<void>{};
  }
  void NewError(const Context&, const Error&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RunToEnd([&](asio::any_io_executor ex) -> Task<> {
    {
      auto in = std::make_shared<fuzzing::InputConn>(std::span(data, size), ex);
      auto q = co_await vless::server::ReadRequest(*in);
      if (q) {
        if (q->addons.Flow.size() > 255) __builtin_trap();
        bool mux = q->command == 3;
        bool hasDest = q->destination.ap.IsValid() || !q->destination.host.empty();
        if (mux == hasDest) __builtin_trap();
      }
    }
    drain h;
    vless::server::Service s(&h);
    s.UpdateUsers({"u"}, {"00010203-0405-0607-0809-0a0b0c0d0e0f"}, {"xtls-rprx-vision"});
    auto in = std::make_shared<fuzzing::InputConn>(std::span(data, size), ex);
    NetAddr source;
    (void)co_await s.NewConnection(Context::Background(), in, source);
  });
  return 0;
}
