#pragma once
// IP packets as the TUN device delivers them: the checked view of one packet's headers, the
// checksum arithmetic and the few packets the stacks write themselves (UDP datagrams, ICMP echo
// replies). Every packet from the device is untrusted: Parse checks each length and header field
// before anything reads past it, and refuses what the stacks do not handle (fragments, IPv6
// extension headers, options that do not fit). IPv4 fragments are split and joined here for the
// stacks that carry datagrams larger than their MTU.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/netip.h"

namespace vantorel::netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// Where the fields of one packet lie. Offsets are from the packet's first byte and lie within
// `Length`; bytes past `Length` (padding the device may add) are not part of the packet.
struct Packet {
  int Version = 0;  // 4 or 6
  uint8_t Proto = 0;
  IPAddr Src, Dst;
  size_t Length = 0;      // the IP total length
  size_t L4Offset = 0;    // first byte of the transport header
  size_t DataOffset = 0;  // first byte of the transport payload
  uint16_t SrcPort = 0, DstPort = 0;
  uint8_t TCPFlags = 0;
  uint8_t ICMPType = 0, ICMPCode = 0;
  uint16_t ICMPId = 0, ICMPSeq = 0;
  // The transport checksum field holds only the pseudo-header sum, the rest being left to the
  // device (a packet of the local kernel with offloads on).
  bool PartialChecksum = false;

  bool IsEchoRequest() const {
    return (Proto == kProtoICMP && ICMPType == 8) || (Proto == kProtoICMPv6 && ICMPType == 128);
  }
  bool IsEchoReply() const {
    return (Proto == kProtoICMP && ICMPType == 0) || (Proto == kProtoICMPv6 && ICMPType == 129);
  }
  AddrPort SrcAP() const { return {Src, SrcPort}; }
  AddrPort DstAP() const { return {Dst, DstPort}; }
};

// A TCP or UDP flow as the client sees it: its own address and the destination.
struct FlowKey {
  AddrPort src, dst;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept {
    size_t h = k.src.addr.Hash() * 31 + k.dst.addr.Hash();
    return h * 65537 + (size_t(k.src.port) << 16 | k.dst.port);
  }
};

// A hash of a raw packet's addresses and (TCP, UDP) ports that both directions of a flow share;
// reads only what lies within b. A flow written on one device queue keeps arriving on it.
uint32_t FlowHash(std::span<const uint8_t> b);

// The packet's headers, or none when it is malformed or of a kind the stacks do not take
// (only TCP, UDP, ICMP echo/ICMPv6 echo; no fragments, no IPv6 extension headers).
std::optional<Packet> Parse(std::span<const uint8_t> b);

// One's-complement sum of b added to sum (not folded).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> b);
// Folds and complements.
uint16_t ChecksumFinish(uint32_t sum);
// The sum of the pseudo-header of a transport checksum.
uint32_t PseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t length);

// Writes an IPv4 (without options) or IPv6 header for l4len transport bytes into the front of out,
// which must hold at least 40 bytes; returns the header's length. src and dst are of one family.
size_t WriteIPHeader(std::span<uint8_t> out, const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t l4len);

// Rewrites the addresses and ports of a parsed TCP or UDP packet in place, fixing the IP header
// and transport checksums incrementally (of a partial checksum, only the pseudo-header's part:
// the addresses). Both new addresses must be of the packet's family.
void RewriteFlow(std::span<uint8_t> b, Packet& p, const AddrPort& src, const AddrPort& dst);

// A whole UDP datagram from src to dst carrying payload, checksums computed; empty when the
// addresses are of different families or the payload is too large for one packet.
std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);

// The IPv4 packet cut into fragments of at most mtu bytes each (RFC 791), all with identification
// id; empty when it is no IPv4 packet with a 20-byte header, or mtu leaves no room for data.
std::vector<std::vector<uint8_t>> FragmentIPv4(std::span<const uint8_t> packet, size_t mtu, uint16_t id);

// Whether b is an IPv4 fragment (more fragments follow, or its offset is not 0).
bool IsIPv4Fragment(std::span<const uint8_t> b);

// Joins IPv4 fragments into their packets. A packet waits at most kTimeout for its pieces, at
// most kMaxPending packets wait at once (the oldest goes for a newer), and one whose pieces
// overlap, disagree on its end or run past 65,535 bytes is dropped whole (RFC 5722's rule, which
// keeps a forged piece from rewriting a datagram). Thread-safe.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTimeout = std::chrono::seconds(30);
  static constexpr size_t kMaxPending = 64;

  // Feeds one fragment (untrusted); the whole packet once its last missing piece came.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> fragment, Clock::time_point now);
  size_t Pending() const;

 private:
  struct Key {
    uint32_t src, dst;
    uint16_t id;
    uint8_t proto;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    Clock::time_point born;
    std::vector<uint8_t> header;  // of the piece at offset 0, once it came
    std::vector<uint8_t> data;
    std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end) of the data
    size_t have = 0;
    std::optional<size_t> end;  // known from the last piece
  };
  mutable std::mutex mu_;
  std::map<Key, Entry> pending_;
};

// Turns an echo request in place into the echo reply from its destination.
void MakeEchoReply(std::span<uint8_t> b, Packet& p);

// An ICMP or ICMPv6 echo reply from src to dst with id, sequence and data.
std::vector<uint8_t> BuildEchoReply(const IPAddr& src, const IPAddr& dst, uint16_t id, uint16_t seq,
                                    std::span<const uint8_t> data);

}  // namespace vantorel::netstack
