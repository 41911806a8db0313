#pragma once
// TCP segments on the wire: the checked view of an incoming segment's header and options, and
// the writing of whole outgoing IP packets that carry one segment.

#include <cstdint>
#include <optional>
#include <span>

#include "netstack/packet.h"

namespace vantorel::netstack::tcpip {

// Sequence numbers compare modulo 2^32.
inline bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

inline constexpr uint8_t kFlagPsh = 0x08;

struct Segment {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::span<const uint8_t> payload;
  // Options of an opening segment: 0 / -1 when absent.
  uint16_t mss = 0;
  int wscale = -1;

  bool Has(uint8_t f) const { return (flags & f) != 0; }
  // The sequence space the segment takes: its payload, SYN and FIN.
  uint32_t Len() const {
    return static_cast<uint32_t>(payload.size()) + (Has(kTCPSyn) ? 1 : 0) + (Has(kTCPFin) ? 1 : 0);
  }
};

// The segment of a parsed TCP packet; none when its checksum is wrong or its options run past
// the header. Of a partial checksum (the local kernel's, with offloads) only the pseudo-header
// sum can be checked; the payload's length is the packet's as ever.
std::optional<Segment> ParseSegment(std::span<const uint8_t> b, const Packet& p);

struct SegmentHeader {
  AddrPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // sent when not 0
  int wscale = -1;   // sent when not negative
};

// Writes the whole packet (IP header, TCP header, payload a then b) into out and returns its
// length, or 0 when it does not fit. With partial, the checksum field gets only the pseudo-header
// sum, for the device to finish.
size_t BuildSegment(std::span<uint8_t> out, const SegmentHeader& h, std::span<const uint8_t> a,
                    std::span<const uint8_t> b = {}, bool partial = false);

}  // namespace vantorel::netstack::tcpip
