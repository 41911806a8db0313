#pragma once
// Client Initials sealed by a fuzz harness, so that the frames it chose get past packet protection.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "component/tls/quic_keys.h"
#include "transport/quic/packet.h"

namespace vantorel::fuzzing {

// A client Initial from `scid` to `dcid` (padded to 1,200 bytes) carrying `payload` as its
// frames, sealed with the Initial keys of `dcid`; its size, 0 when it does not fit in `cap`.
inline size_t SealClientInitial(std::span<const uint8_t> dcid, std::span<const uint8_t> scid,
                                std::span<const uint8_t> payload, uint64_t pn, uint8_t* out, size_t cap) {
  using namespace vantorel::quic;
  tls::quic::InitialKeys keys;
  if (!tls::quic::MakeInitialKeys(tls::quic::kVersion1, dcid, keys)) return 0;
  LongHeader h;
  h.type = PacketType::kInitial;
  h.dcid = *ConnectionID::From(dcid);
  h.scid = *ConnectionID::From(scid);
  h.pn = pn;
  h.pnLen = 4;
  size_t pnOffset = 0;
  size_t hdr = WriteLongHeader({out, cap}, h, pnOffset);
  if (!hdr || cap < hdr + tls::quic::kTagLen) return 0;
  size_t room = cap - hdr - tls::quic::kTagLen;
  size_t len = std::min(payload.size(), room);
  std::memcpy(out + hdr, payload.data(), len);
  size_t padded = std::max<size_t>(len, 1200 - hdr - tls::quic::kTagLen);
  if (padded > room) padded = room;
  std::memset(out + hdr + len, 0, padded - len);
  return ProtectPacket({out, hdr + padded + tls::quic::kTagLen}, pnOffset, 4, padded, pn, keys.client.packet,
                       keys.client.header);
}

}  // namespace vantorel::fuzzing
