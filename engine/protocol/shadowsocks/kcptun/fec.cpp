/*
 * Numbers outgoing datagrams in groups and adds parity to them, then rebuilds lost data datagrams
 * on the receiving side. The encoder copies each data datagram into its cache and, when a group's
 * data is complete, computes the parity datagrams and hands them out. The decoder queues arrivals
 * by sequence number, finds the new one's group from seq % total, and reconstructs when enough of
 * the group is present. Both ends need the same shard counts, since group borders are never sent
 * and follow from the sequence number alone.
 */
#include "protocol/shadowsocks/kcptun/fec.h"

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/kcptun/crypt.h"
#include "protocol/shadowsocks/kcptun/kcp.h"

namespace vantorel::kcptun {

namespace {
// Groups the decoder keeps, and how long it keeps a datagram.
constexpr size_t kGroupsHeld = 3;
constexpr uint32_t kExpireMs = 60000;

}  // namespace

// Returns 0, which is neither type, when the header is incomplete.
uint16_t FecType(std::span<const uint8_t> p) {
  if (p.size() < kFecHeaderSize) return 0;
  return uint16_t(p[4] | p[5] << 8);
}

FecEncoder::FecEncoder(std::shared_ptr<const ReedSolomon> rs)
    : rs_(std::move(rs)), data_(rs_->DataShards()), total_(rs_->DataShards() + rs_->ParityShards()) {
  // The largest multiple of the group size that fits 32 bits, so numbering restarts at a group
  // border. With 10 + 3 shards it is 4294967287: the last number is 4294967286, place 12 of its
  // group, and the next is 0.
  paws_ = 0xFFFFFFFFu / uint32_t(total_) * uint32_t(total_);
  cache_.resize(static_cast<size_t>(total_));
}

void FecEncoder::mark(uint8_t* p, uint16_t type) {
  p[0] = uint8_t(next_);
  p[1] = uint8_t(next_ >> 8);
  p[2] = uint8_t(next_ >> 16);
  p[3] = uint8_t(next_ >> 24);
  p[4] = uint8_t(type);
  p[5] = uint8_t(type >> 8);
}

void FecEncoder::Encode(std::span<uint8_t> pkt, const std::function<void(std::span<uint8_t>)>& emit) {
  mark(pkt.data(), kFecTypeData);
  ++next_;
  // The size counts its own two bytes: 100 bytes of segments make a 108-byte pkt and a size of
  // 102.
  size_t size = pkt.size() - kFecHeaderSize;
  pkt[kFecHeaderSize] = uint8_t(size);
  pkt[kFecHeaderSize + 1] = uint8_t(size >> 8);
  auto& shard = cache_[size_t(count_)];
  // A copy is kept because parity is computed only once the group is full.
  shard.assign(pkt.begin(), pkt.end());
  ++count_;
  maxSize_ = std::max(maxSize_, pkt.size());
  if (count_ < data_) return;

  std::vector<std::span<uint8_t>> shards(static_cast<size_t>(total_));
  for (int i = 0; i < total_; ++i) {
    cache_[size_t(i)].resize(maxSize_, 0);  // zero tail for data, room for parity
    // Parity leaves the FEC header out, as a lost datagram's header can be worked out from its
    // place in the group.
    shards[size_t(i)] = std::span<uint8_t>(cache_[size_t(i)]).subspan(kFecHeaderSize);
  }
  if (rs_->Encode(shards)) {
    for (int i = data_; i < total_; ++i) {
      auto& p = cache_[size_t(i)];
      mark(p.data(), kFecTypeParity);
      // Sequence numbers wrap only after a parity datagram, at a whole group.
      next_ = (next_ + 1) % paws_;
      // The span points into cache_, which the next group reuses, so emit has to use or copy the
      // bytes before then.
      emit(p);
    }
  }
  count_ = 0;
  maxSize_ = 0;
}

FecDecoder::FecDecoder(std::shared_ptr<const ReedSolomon> rs)
    : rs_(std::move(rs)),
      data_(rs_->DataShards()),
      total_(rs_->DataShards() + rs_->ParityShards()),
      limit_(kGroupsHeld * size_t(total_)) {}

// Each call queues one datagram and completes at most its own group. A datagram arriving after its
// group was removed is queued again, and normally leaves through the limit or the age check at the
// end.
std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> pkt, uint32_t now) {
  std::vector<std::vector<uint8_t>> recovered;
  if (pkt.size() < kFecHeaderSizePlus2 || pkt.size() > kMtuLimit) return recovered;
  uint32_t seq = Le32(pkt.data());
  uint16_t type = FecType(pkt);
  if (type != kFecTypeData && type != kFecTypeParity) return recovered;

  // Insert in order, from the back; a duplicate changes nothing.
  size_t at = 0;
  for (size_t i = rx_.size(); i-- > 0;) {
    if (rx_[i].seq == seq) return recovered;
    if (SeqDiff(seq, rx_[i].seq) > 0) {
      at = i + 1;
      break;
    }
  }
  Elem e{seq, type, now, std::vector<uint8_t>(pkt.begin() + kFecHeaderSize, pkt.end())};
  rx_.insert(rx_.begin() + static_cast<ptrdiff_t>(at), std::move(e));

  uint32_t n = uint32_t(total_);
  uint32_t begin = seq - seq % n, end = begin + n - 1;
  // At most seq % n members of the group can lie before this one, so the group cannot start
  // earlier. With n = 13, seq 29 has place 3 in group 26 to 38; inserted at index 5, the search
  // starts at index 2.
  ptrdiff_t sb = ptrdiff_t(at) - ptrdiff_t(seq % n);
  size_t searchBegin = sb < 0 ? 0 : size_t(sb);
  size_t searchEnd = std::min(searchBegin + size_t(total_) - 1, rx_.size() - 1);

  if (searchEnd + 1 - searchBegin >= size_t(data_)) {
    // The pointers refer into rx_, which must not change until the shards are copied out.
    std::vector<const Elem*> slot(size_t(total_), nullptr);
    size_t shards = 0, dataShards = 0, first = 0, maxLen = 0;
    for (size_t i = searchBegin; i <= searchEnd; ++i) {
      uint32_t s = rx_[i].seq;
      if (SeqDiff(s, end) > 0) break;
      if (SeqDiff(s, begin) < 0) continue;
      slot[s % n] = &rx_[i];
      if (shards == 0) first = i;
      ++shards;
      if (rx_[i].type == kFecTypeData) ++dataShards;
      maxLen = std::max(maxLen, rx_[i].data.size());
    }
    // With all data present nothing needs rebuilding and the group is simply removed.
    if (dataShards == size_t(data_) || shards >= size_t(data_)) {
      if (dataShards < size_t(data_)) {
        std::vector<std::vector<uint8_t>> bufs(static_cast<size_t>(total_));
        std::vector<std::span<uint8_t>> spans(static_cast<size_t>(total_));
        std::vector<bool> present(static_cast<size_t>(total_), false);
        for (size_t k = 0; k < size_t(total_); ++k) {
          // Shards must be equally long, so shorter ones are zero-padded as the encoder did. A
          // rebuilt datagram therefore keeps that padding, and its size field tells where the
          // content ends.
          bufs[k].assign(maxLen, 0);
          if (slot[k]) {
            std::memcpy(bufs[k].data(), slot[k]->data.data(), slot[k]->data.size());
            present[k] = true;
          }
          spans[k] = bufs[k];
        }
        // std::vector<bool> packs bits and cannot back a span of bool, so the flags are copied
        // into a plain array.
        std::unique_ptr<bool[]> flags(new bool[size_t(total_)]);
        for (size_t k = 0; k < size_t(total_); ++k) flags[k] = present[k];
        if (rs_->ReconstructData(spans, std::span<const bool>(flags.get(), size_t(total_)))) {
          for (size_t k = 0; k < size_t(data_); ++k) {
            if (!present[k]) recovered.push_back(std::move(bufs[k]));
          }
        }
      }
      // The group is done with: its datagrams go (they lie together in the ordered queue).
      rx_.erase(rx_.begin() + static_cast<ptrdiff_t>(first), rx_.begin() + static_cast<ptrdiff_t>(first + shards));
    }
  }

  // One datagram is added per call, so dropping one, the lowest in sequence, is enough to hold the
  // limit: 39 for 10 + 3 shards.
  if (rx_.size() > limit_) rx_.erase(rx_.begin());
  size_t expired = 0;
  while (expired < rx_.size() && SeqDiff(now, rx_[expired].ts) > int32_t(kExpireMs)) ++expired;
  if (expired) rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(expired));
  return recovered;
}

}  // namespace vantorel::kcptun
