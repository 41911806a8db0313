// Packets from a TUN device into the system stack's input path: header checks, the flow table,
// address rewriting, UDP hand-over and local echo replies. Each input goes in twice: as a packet,
// and as a frame of a device with offloads (a virtio-net header of the input's first bytes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "listener/tun/system.h"
#include "netstack/packet.h"

namespace {

using namespace vantorel;
using namespace vantorel::listener::tun;

class nullHandler final : public Handler {
 public:
  bool ShouldHijackDns(const AddrPort& d) const override { return d.port == 53; }
  Task<Result<void>> NewConnection(Context, net::ConnPtr, AddrPort, AddrPort) override { co_return Result<void>{}; }
  void NewPacket(Context, std::string, buf::Buffer, AddrPort, AddrPort, std::function<PacketWriterPtr()>) override {}
  Result<PingDestinationPtr> PrepareConnection(std::string_view, AddrPort, AddrPort, Clock::duration) override {
    return PingDestinationPtr{};
  }
  void NewError(const Context&, const Error&) override {}
};

StackPtr makeStack() {
  StackOptions o;
  o.Inet4 = {*IPAddr::Parse("198.18.0.1"), 30};
  o.Inet6 = {*IPAddr::Parse("fdfe:dcba:9876::1"), 126};
  o.Handler = std::make_shared<nullHandler>();
  return NewSystemStack(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static StackPtr stack = makeStack();
  std::vector<uint8_t> b(data, data + size);
  // The queue a written packet goes to: any bytes, read within bounds (ASan checks).
  (void)netstack::FlowHash(std::span(b.data(), b.size()));
  if (auto p = netstack::Parse(b)) {
    auto copy = b;
    auto q = *p;
    if (q.Proto == netstack::kProtoTCP || q.Proto == netstack::kProtoUDP) {
      netstack::RewriteFlow(copy, q, {q.Dst, 1}, {q.Src, 2});
      if (!netstack::Parse(copy)) __builtin_trap();  // a rewritten packet stays well-formed
    } else if (q.IsEchoRequest()) {
      netstack::MakeEchoReply(copy, q);
    }
  }
  auto frame = b;
  listener::tun::detail::FeedSystemStackForTest(*stack, b);
  listener::tun::detail::FeedSystemStackForTest(*stack, frame, true);
  return 0;
}
