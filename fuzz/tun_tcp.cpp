// Segments from a TUN device into the user-space TCP: raw packets, and segments of a client that
// follows the stack's sequence numbers loosely (so handshakes complete and data, holes, FINs,
// resets and window changes reach the endpoints), with the accepted streams read, written and
// closed in between. Everything the stack writes must be a well-formed packet. With the first
// byte's top bit, the device has offloads: client segments may come as super-segments with a
// partial checksum after a virtio-net header (a valid one or one of the input's bytes), and the
// stack's own segments of many MSS must be well-formed for the kernel to cut.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "netstack/offload.h"
#include "netstack/packet.h"
#include "netstack/segment.h"
#include "netstack/tcp.h"

namespace {

using namespace vantorel;
using namespace vantorel::netstack;
using namespace vantorel::netstack::tcpip;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  std::vector<net::ConnPtr> conns;
  uint32_t serverSeq = 0;  // the last sequence number the stack sent, and what it acknowledged
  uint32_t serverAck = 0;
  Options o;
  o.MTU = 1500;
  o.ReceiveBuffer = 8192;  // small windows: full buffers and window edges come quickly
  o.SendBuffer = 8192;
  o.Executor = [&] { return io.get_executor(); };
  o.Output = [&](std::span<const uint8_t> b) {
    auto p = netstack::Parse(b);
    if (!p || p->Proto != netstack::kProtoTCP) __builtin_trap();
    auto s = ParseSegment(b, *p);
    if (!s) __builtin_trap();  // a checksum of our own is wrong
    serverSeq = s->seq + s->Len();
    serverAck = s->ack;
  };
  if (size > 0 && (data[0] & 0x80)) {
    o.OutputSegmented = [&](std::span<const uint8_t> b, uint16_t segSize) {
      auto p = netstack::Parse(b);
      if (!p || p->Proto != netstack::kProtoTCP || segSize == 0) __builtin_trap();
      p->PartialChecksum = true;
      auto s = ParseSegment(b, *p);
      if (!s || s->payload.size() <= segSize) __builtin_trap();
      serverSeq = s->seq + s->Len();
      serverAck = s->ack;
    };
  }
  o.Accept = [&](net::ConnPtr c, AddrPort, AddrPort) { conns.push_back(std::move(c)); };
  TCPStack stack(o);

  Reader r{data, size};
  AddrPort client = *AddrPort::Parse("10.0.0.1:4000"), server = *AddrPort::Parse("10.0.0.2:80");
  AddrPort client6 = *AddrPort::Parse("[fd00::1]:4000"), server6 = *AddrPort::Parse("[fd00::2]:443");
  std::vector<uint8_t> pkt(netstack::kMaxOffloadPacket);
  std::vector<std::byte> buf(3000, std::byte{0x5a});
  while (r.n > 0) {
    switch (r.u8() % 6) {
      case 0: {  // a raw packet
        size_t len = std::min<size_t>(r.u8() * 4, r.n);
        std::vector<uint8_t> b(r.p, r.p + len);
        r.p += len, r.n -= len;
        if (auto p = netstack::Parse(b); p && p->Proto == netstack::kProtoTCP) stack.Input(b, *p);
        break;
      }
      case 1:
      case 2: {  // a client segment near the stack's numbers
        uint8_t sel = r.u8();
        bool v6 = sel & 1;
        SegmentHeader h{.src = v6 ? client6 : client, .dst = v6 ? server6 : server};
        h.flags = r.u8() & 0x3f;
        h.seq = serverAck + static_cast<int16_t>(r.u16());
        h.ack = serverSeq + static_cast<int8_t>(r.u8());
        h.window = r.u16();
        if (sel & 2) h.mss = r.u16();
        if (sel & 4) h.wscale = r.u8() % 16;
        bool offload = sel & 8;
        // A super-segment's payload: the input's bytes, then zeros.
        size_t len = offload ? r.u16() % 65000 : std::min<size_t>(r.u8() * 8, r.n);
        std::vector<uint8_t> payload(len);
        size_t have = std::min(len, r.n);
        std::copy(r.p, r.p + have, payload.begin());
        r.p += have, r.n -= have;
        size_t n = BuildSegment(pkt, h, payload, {}, offload);
        auto b = std::span(pkt).first(n);
        auto p = netstack::Parse(b);
        if (!p) break;
        if (offload) {
          netstack::VnetHeader vh;
          if (sel & 16) {
            vh = netstack::VnetHeader{r.u8(), r.u8(), r.u16(), r.u16(), r.u16(), r.u16()};
          } else {
            vh = netstack::SegmentationHeader(!v6, p->L4Offset, p->DataOffset - p->L4Offset,
                                              static_cast<uint16_t>(1 + r.u16() % 1500), p->DataOffset < p->Length);
          }
          if (!netstack::CheckVnetHeader(vh, *p)) break;
        }
        stack.Input(b, *p);
        break;
      }
      case 3:
        stack.Flush();
        io.poll();
        break;
      case 4: {  // the engine's side of a stream
        if (conns.empty()) break;
        auto& c = conns[r.u8() % conns.size()];
        switch (r.u8() % 4) {
          case 0: (void)c->CloseWrite(); break;
          case 1: (void)c->Close(); break;
          case 2: Spawn(io, [c, &buf]() -> Task<> { (void)co_await c->Write(buf); }); break;
          default:
            Spawn(io, [c]() -> Task<> {
              std::vector<std::byte> b(1000);
              (void)co_await c->Read(b);
            });
            break;
        }
        io.poll();
        break;
      }
      default: break;
    }
  }
  stack.Close();
  for (auto& c : conns) (void)c->Close();
  io.poll();
  conns.clear();
  io.poll();
  return 0;
}
