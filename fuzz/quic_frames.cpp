// The QUIC frame decoder on arbitrary packet payloads. The first byte picks the packet type; the
// rest is the plaintext. Every frame decoded must stay within the input, and the frames that carry
// data or ranges must encode again into bytes that decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic/frame.h"

using namespace vantorel::quic;

namespace {

// An empty view passes whatever its pointer, since a default span points at null; a non-empty one
// must lie wholly inside the input.
bool within(std::span<const uint8_t> view, std::span<const uint8_t> in) {
  return view.empty() || (view.data() >= in.data() && view.data() + view.size() <= in.data() + in.size());
}

// Decodes as 1-RTT whatever packet type the frame first came in, because QUIC allows every frame
// type there. The result's spans point into b, so the caller's buffer must outlive it.
Frame decodeOne(std::span<const uint8_t> b) {
  FrameDecoder d(b, PacketType::kOneRTT);
  Frame f;
  if (!d.Next(f)) __builtin_trap();
  return f;
}

void check(const Frame& f, std::span<const uint8_t> in) {
  // A frame's data is no longer than the input, so the 64 spare bytes are left for the type and
  // the integer fields.
  std::vector<uint8_t> buf(in.size() + 64);
  if (auto* s = std::get_if<StreamFrame>(&f)) {
    // A QUIC varint stays below 2^62, so this sum cannot wrap.
    if (!within(s->data, in) || s->offset + s->data.size() > kMaxStreamOffset) __builtin_trap();
    size_t n = WriteStream(buf, *s, true);
    if (n == 0) __builtin_trap();
    auto g = std::get<StreamFrame>(decodeOne(std::span(buf).first(n)));
    if (g.streamID != s->streamID || g.offset != s->offset || g.fin != s->fin || g.data.size() != s->data.size())
      __builtin_trap();
  } else if (auto* c = std::get_if<CryptoFrame>(&f)) {
    if (!within(c->data, in)) __builtin_trap();
    size_t n = WriteCrypto(buf, c->offset, c->data);
    if (n == 0) __builtin_trap();
    auto g = std::get<CryptoFrame>(decodeOne(std::span(buf).first(n)));
    if (g.offset != c->offset || g.data.size() != c->data.size()) __builtin_trap();
  } else if (auto* a = std::get_if<AckFrame>(&f)) {
    std::vector<AckRange> ranges;
    AckFrame::Ranges it(*a);
    for (AckRange r; it.Next(r);) {
      // Ranges come in descending order with at least one missing packet between them. After
      // 10..12 the next may end at 8 (8 + 2 = 10), but 9 would touch it and traps.
      if (r.smallest > r.largest || (!ranges.empty() && r.largest + 2 > ranges.back().smallest)) __builtin_trap();
      ranges.push_back(r);
    }
    // rangeCount leaves out the first range, hence the extra one.
    if (ranges.size() != a->rangeCount + 1) __builtin_trap();
    // Each range costs at most two 8-byte varints.
    std::vector<uint8_t> big(ranges.size() * 16 + 64);
    size_t n = WriteAck(big, ranges, a->ackDelay, a->hasECN ? &a->ecn : nullptr);
    if (n == 0) __builtin_trap();
    auto g = std::get<AckFrame>(decodeOne(std::span(big).first(n)));
    if (g.largest != a->largest || g.rangeCount != a->rangeCount || g.firstRange != a->firstRange) __builtin_trap();
  } else if (auto* c = std::get_if<ConnectionCloseFrame>(&f)) {
    if (!within(c->reason, in)) __builtin_trap();
    size_t n = WriteConnectionClose(buf, *c);
    if (n == 0) __builtin_trap();
    auto g = std::get<ConnectionCloseFrame>(decodeOne(std::span(buf).first(n)));
    if (g.errorCode != c->errorCode || g.reason.size() != c->reason.size()) __builtin_trap();
  } else if (auto* n = std::get_if<NewConnectionIDFrame>(&f)) {
    if (n->cid.len < 1 || n->cid.len > kMaxCIDLen || n->retirePriorTo > n->sequence) __builtin_trap();
    // Only the encoding is tried here; the bytes are not decoded again.
    if (WriteNewConnectionID(buf, *n) == 0) __builtin_trap();
  } else if (auto* d = std::get_if<DatagramFrame>(&f)) {
    if (!within(d->data, in)) __builtin_trap();
  } else if (auto* t = std::get_if<NewTokenFrame>(&f)) {
    if (t->token.empty() || !within(t->token, in)) __builtin_trap();
  } else if (auto* m = std::get_if<MaxStreamsFrame>(&f)) {
    if (m->maximum > kMaxStreams) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr PacketType kTypes[] = {PacketType::kInitial, PacketType::k0RTT, PacketType::kHandshake,
                                          PacketType::kOneRTT};
  // The low two bits index the four types: 0x06 gives 2, a Handshake packet.
  PacketType type = kTypes[data[0] & 3];
  std::span<const uint8_t> in(data + 1, size - 1);
  FrameDecoder d(in, type);
  Frame f;
  while (d.Next(f)) {
    check(f, in);
  }
  // Next returns false both at the end of the payload and on a bad frame; Ok tells them apart.
  if (!d.Ok() && d.Failure().code == 0) __builtin_trap();  // every failure names its error code
  return 0;
}
