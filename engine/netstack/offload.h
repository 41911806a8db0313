#pragma once
// The Linux device's offloads: with them on, every packet read from or written to the device has
// a virtio-net header in front, and a packet may be a TCP super-segment of up to 64 KiB whose
// checksum is left to finish ("partial": the field holds only the pseudo-header sum) and which
// the kernel cuts at `GSOSize` bytes of payload. One system call then carries what would take
// dozens of MTU-sized packets. The header comes from the device like the packet itself: every
// field is checked against the parsed packet before use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "netstack/packet.h"

namespace vantorel::netstack {

inline constexpr size_t kVnetHeaderLen = 10;  // the device's default header size

inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetDataValid = 2;
inline constexpr uint8_t kGSONone = 0;
inline constexpr uint8_t kGSOTCPv4 = 1;
inline constexpr uint8_t kGSOTCPv6 = 4;
inline constexpr uint8_t kGSOECN = 0x80;

// The largest packet the device hands or takes with offloads on.
inline constexpr size_t kMaxOffloadPacket = 65535 + 40;

struct VnetHeader {
  uint8_t Flags = 0;
  uint8_t GSOType = 0;
  uint16_t HdrLen = 0;                     // headers' length (a hint)
  uint16_t GSOSize = 0;                    // payload bytes per segment the kernel cuts
  uint16_t CsumStart = 0, CsumOffset = 0;  // where the partial checksum's sum starts and is stored

  bool Partial() const { return (Flags & kVnetNeedsCsum) != 0; }
};

// The header at the front of a frame (in the host's order, as the device's legacy header is);
// none when the frame is shorter than a header.
std::optional<VnetHeader> DecodeVnetHeader(std::span<const uint8_t> frame);
void EncodeVnetHeader(std::span<uint8_t> out, const VnetHeader& h);

// Checks a header from the device against its parsed packet: known flags only; a GSO type that
// matches the packet (TCP of its IP version; nothing else was asked for) with a segment size and
// a partial checksum; a partial checksum only where the transport's checksum field is; a header
// length within the packet. Marks p.PartialChecksum. False: the frame is to be dropped.
bool CheckVnetHeader(const VnetHeader& h, Packet& p);

// The header to write a packet back with after rewriting it: the checked header's offload
// request, nothing of the device's hints.
VnetHeader WriteBackHeader(const VnetHeader& h, const Packet& p);

// The header for a TCP segment built with a partial checksum and cut at segSize payload bytes
// (none when the payload fits one segment); ipLen and tcpLen are its headers' lengths.
VnetHeader SegmentationHeader(bool v4, size_t ipLen, size_t tcpLen, uint16_t segSize, bool segmented);

// Writes one packet with a header of hdrLen bytes (the header's fields, then zeros) in front.
void WriteFrame(int fd, size_t hdrLen, const VnetHeader& h, std::span<const uint8_t> packet);

#ifdef __linux__
// Asks the device for checksum and TCP segmentation offloads (and the header size); fails when
// the kernel refuses them.
Result<void> EnableOffloads(int fd);
// The header length of an adopted descriptor: 0 when it was opened without headers.
size_t VnetHeaderLenOf(int fd);
#endif

}  // namespace vantorel::netstack
