#pragma once
// Forward error correction of the KCP tunnel's datagrams. After the packet cipher's header, each
// datagram carries a 6-byte header: a little-endian sequence number and a 16-bit type, 0xf1 for
// data and 0xf2 for parity. A data datagram follows it with a 16-bit size (the size field's 2
// bytes included) and the KCP segments; every DataShards consecutive data datagrams are followed
// by ParityShards parity datagrams computed over the data datagrams' bytes after the header,
// zero-padded to the longest. Sequence numbers run over whole groups, so seq % (data + parity)
// is a datagram's place in its group.
//
// The decoder is fed untrusted datagrams: it keeps at most three groups' worth of them (older
// ones and those past a minute are dropped), ignores duplicates, and hands back the data
// datagrams it rebuilds, which the caller checks like any other.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "protocol/shadowsocks/kcptun/reedsolomon.h"

namespace vantorel::kcptun {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = kFecHeaderSize + 2;
inline constexpr uint16_t kFecTypeData = 0xf1;
inline constexpr uint16_t kFecTypeParity = 0xf2;

// The FEC type of a datagram's payload (after the cipher header): the 16 bits at offset 4. KCP
// segments have cmd 81-84 and frg there, so the values never clash.
uint16_t FecType(std::span<const uint8_t> p);

class FecEncoder {
 public:
  FecEncoder(std::shared_ptr<const ReedSolomon> rs);
  // pkt: header room, size room, then the segments. Fills header and size, and once a group's
  // data is complete hands each parity datagram (header included) to emit.
  void Encode(std::span<uint8_t> pkt, const std::function<void(std::span<uint8_t>)>& emit);

 private:
  void mark(uint8_t* p, uint16_t type);
  std::shared_ptr<const ReedSolomon> rs_;
  int data_, total_;
  uint32_t paws_, next_ = 0;
  int count_ = 0;
  size_t maxSize_ = 0;
  std::vector<std::vector<uint8_t>> cache_;
};

class FecDecoder {
 public:
  FecDecoder(std::shared_ptr<const ReedSolomon> rs);
  // pkt: one received FEC datagram (header included, at least kFecHeaderSizePlus2 bytes). Returns
  // the data datagrams rebuilt from parity, each starting with its size field.
  std::vector<std::vector<uint8_t>> Decode(std::span<const uint8_t> pkt, uint32_t nowMs);
  size_t Held() const { return rx_.size(); }

 private:
  struct Elem {
    uint32_t seq;
    uint16_t type;
    uint32_t ts;
    std::vector<uint8_t> data;  // after the header
  };
  std::shared_ptr<const ReedSolomon> rs_;
  int data_, total_;
  size_t limit_;
  std::vector<Elem> rx_;  // ordered by sequence number
};

}  // namespace vantorel::kcptun
