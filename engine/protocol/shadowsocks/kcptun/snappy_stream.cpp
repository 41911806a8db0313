#include "protocol/shadowsocks/kcptun/snappy_stream.h"

#include <snappy.h>

#include "protocol/shadowsocks/kcptun/kcp.h"

#include <array>
#include <cstring>

namespace vantorel::kcptun {

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkStored = 0x01;
constexpr uint8_t kChunkStreamID = 0xff;
constexpr uint8_t kStreamID[] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

const std::array<uint32_t, 256>& crcTable() {
  static const auto t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

// The longest chunk body the format allows: a checksum and a compressed full block.
size_t maxChunkBody() {
  static const size_t n = 4 + snappy::MaxCompressedLength(kSnappyMaxBlock);
  return n;
}

Error errCorrupt(const char* why) { return Errorf("snappy: corrupt input: %s", why); }

}  // namespace

namespace {

uint32_t crc32cTable(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = crcTable();
  for (size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The processor's CRC-32C instruction, eight bytes at a time.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c64 = __builtin_ia32_crc32di(c64, w);
  }
  uint32_t c32 = uint32_t(c64);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> b) {
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return ~crc32cHardware(0xFFFFFFFFu, b.data(), b.size());
#endif
  return ~crc32cTable(0xFFFFFFFFu, b.data(), b.size());
}

uint32_t MaskedCrc32c(std::span<const uint8_t> b) {
  uint32_t c = Crc32c(b);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

Result<bool> SnappyFrameReader::Next(std::vector<uint8_t>& out) {
  for (;;) {
    size_t avail = in_.size() - off_;
    if (avail < 4) break;
    const uint8_t* h = in_.data() + off_;
    uint8_t type = h[0];
    size_t len = size_t(h[1]) | size_t(h[2]) << 8 | size_t(h[3]) << 16;
    if (!header_ && type != kChunkStreamID) return Fail(errCorrupt("missing stream identifier"));
    if (type >= 0x02 && type <= 0x7f) return Fail(errCorrupt("unknown chunk type"));
    if (type == kChunkStreamID && len != 6) return Fail(errCorrupt("bad stream identifier"));
    if ((type == kChunkCompressed || type == kChunkStored) && len < 4) return Fail(errCorrupt("bad chunk length"));
    // Skippable chunks are held to the same bound as data chunks, as the peers do.
    if (len > maxChunkBody()) return Fail(errCorrupt("chunk too long"));
    if (avail < 4 + len) break;
    const uint8_t* body = h + 4;
    off_ += 4 + len;
    if (type >= 0x80 && type != kChunkStreamID) continue;  // padding and skippable chunks
    if (type == kChunkStreamID) {
      if (std::memcmp(body, kStreamID + 4, 6) != 0) return Fail(errCorrupt("bad stream identifier"));
      header_ = true;
      continue;
    }
    uint32_t want = Le32(body);
    const char* data = reinterpret_cast<const char*>(body + 4);
    size_t n = len - 4;
    if (type == kChunkCompressed) {
      size_t ulen = 0;
      if (!snappy::GetUncompressedLength(data, n, &ulen) || ulen > kSnappyMaxBlock) {
        return Fail(errCorrupt("bad compressed length"));
      }
      out.resize(ulen);
      if (!snappy::RawUncompress(data, n, reinterpret_cast<char*>(out.data()))) {
        return Fail(errCorrupt("decompression failed"));
      }
    } else {
      if (n > kSnappyMaxBlock) return Fail(errCorrupt("stored chunk too long"));
      out.assign(body + 4, body + 4 + n);
    }
    if (MaskedCrc32c(out) != want) return Fail(errCorrupt("checksum mismatch"));
    if (off_ == in_.size()) {
      in_.clear();
      off_ = 0;
    }
    return true;
  }
  // Keep the buffer small: drop what was consumed.
  if (off_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  return false;
}

void SnappyFrameWriter::Encode(std::span<const uint8_t> b, std::vector<uint8_t>& out) {
  if (!header_) {
    out.insert(out.end(), std::begin(kStreamID), std::end(kStreamID));
    header_ = true;
  }
  while (!b.empty()) {
    auto block = b.first(std::min(b.size(), kSnappyMaxBlock));
    b = b.subspan(block.size());
    uint32_t crc = MaskedCrc32c(block);
    scratch_.clear();
    snappy::Compress(reinterpret_cast<const char*>(block.data()), block.size(), &scratch_);
    // Stored when compression saves less than an eighth.
    bool store = scratch_.size() >= block.size() - block.size() / 8;
    size_t n = 4 + (store ? block.size() : scratch_.size());
    out.push_back(store ? kChunkStored : kChunkCompressed);
    out.push_back(uint8_t(n));
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n >> 16));
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(crc >> (8 * i)));
    if (store) {
      out.insert(out.end(), block.begin(), block.end());
    } else {
      out.insert(out.end(), scratch_.begin(), scratch_.end());
    }
  }
}

Task<Result<size_t>> CompStream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    if (outOff_ < out_.size()) {
      size_t n = std::min(b.size(), out_.size() - outOff_);
      std::memcpy(b.data(), out_.data() + outOff_, n);
      outOff_ += n;
      co_return n;
    }
    if (rerr_) co_return Fail(*rerr_);
    auto next = r_.Next(out_);
    outOff_ = 0;
    if (!next) {
      out_.clear();
      rerr_ = next.error();
      continue;
    }
    if (*next) {
      continue;
    }
    out_.clear();
    if (rbuf_.empty()) rbuf_.resize(16384);
    auto r = co_await conn_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(rbuf_.data()), rbuf_.size()));
    if (!r) {
      // End of stream inside a chunk is a truncated stream.
      if (r.error().Is(net::ErrEOF()) && r_.Buffered() > 0) {
        rerr_ = Errorf("snappy: corrupt input: truncated chunk");
      } else {
        rerr_ = r.error();
      }
      continue;
    }
    r_.Feed(std::span<const uint8_t>(rbuf_.data(), *r));
  }
}

Task<Result<size_t>> CompStream::Write(std::span<const std::byte> b) {
  std::vector<uint8_t> frame;
  w_.Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()), frame);
  auto r =
      co_await conn_->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(frame.data()), frame.size()));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

}  // namespace vantorel::kcptun
