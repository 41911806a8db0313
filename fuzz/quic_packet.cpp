// QUIC datagrams as a server receives them: the coalesced packets' headers, routing by connection
// ID, Retry and version negotiation checks, and unprotection with the Initial keys of each
// packet's destination ID (which only the sample packets pass). Then the input, as the payload of
// an Initial we protect ourselves, must unprotect back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "transport/quic/packet.h"

using namespace vantorel::quic;
namespace tq = vantorel::tls::quic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cidLen = data[0] % (kMaxCIDLen + 1);
  std::span<const uint8_t> dgram(data + 1, size - 1);

  auto peeked = PeekDestinationConnectionID(dgram, cidLen);
  CoalescedPackets walk(dgram, cidLen);
  std::span<const uint8_t> pkt;
  Header h;
  bool first = true;
  while (walk.Next(pkt, h)) {
    if (pkt.size() != h.packetLen || pkt.empty()) __builtin_trap();
    if (first && (!peeked || !(*peeked == h.dcid))) __builtin_trap();
    first = false;
    switch (h.type) {
      case PacketType::kVersionNegotiation: (void)VersionNegotiationOffers(h, tq::kVersion1); continue;
      case PacketType::kRetry: (void)VerifyRetry(pkt, h.dcid); continue;
      default: break;
    }
    if (h.pnOffset + 4 + tq::kSampleLen > pkt.size()) {
      if (h.type != PacketType::kOneRTT) __builtin_trap();  // long headers are checked for it
      continue;
    }
    tq::InitialKeys keys;
    if (!tq::MakeInitialKeys(tq::kVersion1, h.dcid.Span(), keys)) __builtin_trap();
    std::vector<uint8_t> work(pkt.begin(), pkt.end());
    Unmasked u;
    if (!RemoveHeaderProtection(work, h.pnOffset, kNoPacketNumber, keys.client.header, u)) continue;
    if (u.headerLen > work.size()) __builtin_trap();
    std::span<uint8_t> plain;
    if (OpenPayload(work, u, keys.client.packet, plain) &&
        (plain.data() < work.data() || plain.data() + plain.size() > work.data() + work.size()))
      __builtin_trap();
  }

  // Protect the input as an Initial payload and open it again.
  if (dgram.size() > 1500) return 0;
  static const uint8_t kDCID[] = {1, 2, 3, 4, 5, 6, 7, 8};
  tq::InitialKeys keys;
  if (!tq::MakeInitialKeys(tq::kVersion1, kDCID, keys)) __builtin_trap();
  uint64_t pn = data[0];
  LongHeader lh{.type = PacketType::kInitial,
                .dcid = *ConnectionID::From(kDCID),
                .pn = pn,
                .pnLen = PacketNumberLength(pn, kNoPacketNumber)};
  std::vector<uint8_t> out(64 + dgram.size() + 16 + 4);
  size_t pnOffset = 0;
  size_t hl = WriteLongHeader(out, lh, pnOffset);
  if (hl == 0) __builtin_trap();
  size_t payloadLen = std::max(dgram.size(), MinPayloadForSample(lh.pnLen));
  std::memset(out.data() + hl, 0, payloadLen);
  if (!dgram.empty()) std::memcpy(out.data() + hl, dgram.data(), dgram.size());
  size_t n = ProtectPacket(out, pnOffset, lh.pnLen, payloadLen, pn, keys.client.packet, keys.client.header);
  if (n == 0) __builtin_trap();
  out.resize(n);
  if (ParseHeader(out, 0, h) != ParseStatus::kOk || h.packetLen != n) __builtin_trap();
  Unmasked u;
  std::span<uint8_t> plain;
  if (!RemoveHeaderProtection(out, h.pnOffset, kNoPacketNumber, keys.client.header, u) || u.pn != pn ||
      !OpenPayload(out, u, keys.client.packet, plain) || plain.size() != payloadLen ||
      (!dgram.empty() && std::memcmp(plain.data(), dgram.data(), dgram.size()) != 0))
    __builtin_trap();
  return 0;
}
