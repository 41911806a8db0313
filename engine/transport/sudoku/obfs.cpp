/*
 * Encodes a byte stream into code-table symbols mixed with random padding, and decodes it again,
 * on top of another connection. ObfsConn sends four hint bytes for each data byte; PackedConn puts
 * six data bits in each hint byte, so three bytes become four. A write is encoded into a reused
 * buffer and handed to the inner connection in one call. A read pulls a raw chunk, decodes it into
 * the caller's buffer and keeps the surplus in pending_, which later reads empty first. Each
 * connection picks its own padding threshold when it is built.
 */
#include "transport/sudoku/obfs.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

namespace vantorel::sudoku {

namespace {

// A zero state would make xorshift emit zeros forever.
constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ull;
constexpr size_t kObfsRawBuf = 32768;
constexpr size_t kPackedRawBuf = 98304;

// All 24 orders of four positions, in lexicographic order.
const std::array<std::array<uint8_t, 4>, 24>& orders() {
  static const auto o = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> p{0, 1, 2, 3};
    size_t i = 0;
    // p starts sorted, so next_permutation returns false just after the 24th order, when out is
    // full.
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return o;
}

// A missing half-close in the inner connection counts as success; other errors still reach the
// caller.
Result<void> passCloseWrite(net::Conn& c) {
  auto r = c.CloseWrite();
  if (!r && r.error().Is(net::ErrNotSupported())) return {};
  return r;
}

// Caps a raw read near what `want` decoded bytes need, which keeps the surplus small. With a
// 32768-byte buffer and factor 5, want 1000 gives 5064, while want 10000 does not fit and gives
// 32768. Dividing first keeps factor * want from overflowing.
size_t rawLimit(size_t bufSize, size_t want, size_t factor) {
  if (bufSize > 64 && (bufSize - 64) / factor >= want) return factor * want + 64;
  return bufSize;
}

// Puts a decoded byte in the caller's buffer while it has room, else in the pending buffer.
inline void deliver(std::span<std::byte> out, size_t& pos, PendingBuffer& pending, uint8_t b) {
  if (pos < out.size()) {
    out[pos++] = std::byte(b);
  } else {
    pending.Push(b);
  }
}

}  // namespace

const Error& ErrMapMiss() {
  // The object is never destroyed, so the reference stays valid even while other statics are torn
  // down at exit.
  static const Error& e = *new Error(Error::New("INVALID_SUDOKU_MAP_MISS"));
  return e;
}

SudokuRand SudokuRand::NewSeeded() {
  unsigned char b[8];
  uint64_t s = 0;
  if (RAND_bytes(b, sizeof b) == 1) {
    for (auto c : b) s = s << 8 | c;
  } else {
    s = uint64_t(std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
  }
  return SudokuRand(s);
}

SudokuRand::SudokuRand(uint64_t seed) : state_(seed ? seed : kZeroSeedReplacement) {}

uint64_t SudokuRand::Uint64() {
  // Drops a stored half, so that a later Uint32 starts from a fresh draw.
  haveCached_ = false;
  uint64_t s = state_;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state_ = s;
  return s * 0x2545F4914F6CDD1Dull;
}

uint32_t SudokuRand::Uint32() {
  if (haveCached_) {
    haveCached_ = false;
    return cached_;
  }
  // One 64-bit draw serves two calls: the high half now, the low half next time. The flag is set
  // after Uint64 because that call clears it.
  uint64_t v = Uint64();
  cached_ = uint32_t(v);
  haveCached_ = true;
  return uint32_t(v >> 32);
}

uint64_t PickPaddingThreshold(SudokuRand& r, int min, int max) {
  if (min < 0) min = 0;
  if (max < min) max = min;
  if (min > 100) min = 100;
  if (max > 100) max = 100;
  // Scales a percentage to the range of a 32-bit draw: 50 becomes 2^31, and 100 becomes 2^32,
  // which is above every possible draw.
  auto T = [](int p) { return (uint64_t(p) << 31) / 50; };
  uint64_t lo = T(min), hi = T(max);
  if (hi <= lo) return lo;
  // hi - lo is at most 2^32 and the draw is smaller than that, so the product fits in 64 bits. The
  // result is at least lo and below hi.
  return lo + (((hi - lo) * uint64_t(r.Uint32())) >> 32);
}

bool ShouldPad(SudokuRand& r, uint64_t threshold) {
  if (threshold == 0) return false;
  if (threshold >= (uint64_t(1) << 32)) return true;
  return r.Uint32() < threshold;
}

size_t PendingBuffer::Take(std::span<std::byte> out) {
  size_t n = std::min(out.size(), data_.size() - off_);
  std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

// ---- ObfsConn ----

ObfsConn::ObfsConn(net::ConnPtr conn, TablePtr owner, const Table* table, int paddingMin, int paddingMax,
                   bool record)
    : ForwardConn(std::move(conn)),
      owner_(std::move(owner)),
      table_(table),
      rng_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(rng_, paddingMin, paddingMax)),
      recording_(record),
      rawBuf_(kObfsRawBuf),
      decoder_(table) {
  writeBuf_.reserve(4096);
}

// Each byte picks at random one of its hint groups and one of the 24 orders to send it in, so
// equal bytes can look different on the wire. Without padding the output is exactly four times the
// input.
void ObfsConn::Encode(std::span<const std::byte> in, std::vector<uint8_t>& out) {
  const auto& pool = table_->PaddingPool;
  const auto& ord = orders();
  out.clear();
  if (threshold_ == 0) {
    out.reserve(in.size() * 4);
    for (auto b : in) {
      const auto& gs = table_->EncodeTable[size_t(b)];
      const auto& g = gs[size_t(rng_.Intn(int(gs.size())))];
      const auto& o = ord[size_t(rng_.Intn(24))];
      for (auto p : o) out.push_back(g[p]);
    }
    return;
  }
  // An estimate, not a bound: a byte has five chances of padding around its four hints, so it can
  // take nine bytes.
  out.reserve(in.size() * 6 + 1);
  auto pad = [&] {
    if (ShouldPad(rng_, threshold_)) out.push_back(pool[size_t(rng_.Intn(int(pool.size())))]);
  };
  for (auto b : in) {
    pad();
    const auto& gs = table_->EncodeTable[size_t(b)];
    const auto& g = gs[size_t(rng_.Intn(int(gs.size())))];
    const auto& o = ord[size_t(rng_.Intn(24))];
    for (auto p : o) {
      pad();
      out.push_back(g[p]);
    }
  }
  pad();
}

Task<Result<size_t>> ObfsConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  Encode(b, writeBuf_);
  auto r = co_await conn_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<size_t>> ObfsConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.Empty()) co_return pending_.Take(b);
  // After a miss the stream position is lost: every later read fails the same way.
  if (decoder_.Failed()) co_return Fail(ErrMapMiss());
  // A chunk may hold only padding or part of a group, so the loop reads on until at least one byte
  // is decoded. Returning 0 would tell the caller nothing.
  for (;;) {
    size_t limit = rawLimit(rawBuf_.size(), b.size(), 5);
    auto r = co_await conn_->Read(std::span(rawBuf_).first(limit));
    if (!r) co_return Fail(r.error());
    auto raw = std::span(rawBuf_).first(*r);
    // Recorded before decoding, so the raw bytes of a chunk that fails to decode are kept too.
    if (recording_) recorder_.insert(recorder_.end(), raw.begin(), raw.end());
    size_t pos = 0;
    if (!decoder_.Feed(raw, [&](uint8_t v) { deliver(b, pos, pending_, v); })) co_return Fail(ErrMapMiss());
    if (pos > 0) co_return pos;
  }
}

Result<void> ObfsConn::CloseWrite() { return passCloseWrite(*conn_); }

// ---- PackedConn ----

PackedConn::PackedConn(net::ConnPtr conn, TablePtr owner, const Table* table, int paddingMin, int paddingMax)
    : ForwardConn(std::move(conn)),
      owner_(std::move(owner)),
      table_(table),
      rng_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(rng_, paddingMin, paddingMax)),
      padMarker_(table->Layout().padMarker),
      rawBuf_(kPackedRawBuf) {
  // The marker is left out of the random padding because Read drops its partial bits when it meets
  // one.
  for (auto p : table->PaddingPool)
    if (p != padMarker_) padPool_.push_back(p);
  if (padPool_.empty()) padPool_.push_back(padMarker_);
  writeBuf_.reserve(4096);
}

void PackedConn::group(std::vector<uint8_t>& out, uint8_t v) {
  if (threshold_ != 0 && rng_.Uint32() < threshold_) {
    // Multiplying by the pool size and keeping the upper 32 bits maps the draw to an index below
    // that size: with 10 entries, a draw of 2^31 gives 5.
    out.push_back(padPool_[size_t((uint64_t(padPool_.size()) * rng_.Uint32()) >> 32)]);
  }
  out.push_back(table_->Layout().encodeGroup[v & 0x3F]);
}

// Adds eight bits and sends every full group of six, high bits first, leaving fewer than six
// behind. From an empty buffer, 0xAB sends 42 (101010) and keeps the two bits 11.
void PackedConn::packByte(std::vector<uint8_t>& out, uint8_t b) {
  bitBuf_ = bitBuf_ << 8 | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    group(out, uint8_t(bitBuf_ >> (bitCount_ - 6)));
    bitCount_ -= 6;
    bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
  }
}

void PackedConn::maybePad(std::vector<uint8_t>& out) {
  if (threshold_ != 0 && rng_.Uint32() < threshold_) {
    out.push_back(padPool_[size_t((uint64_t(padPool_.size()) * rng_.Uint32()) >> 32)]);
  }
}

void PackedConn::Encode(std::span<const std::byte> in, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(threshold_ ? in.size() * 3 / 2 + 32 : (in.size() + 2) / 3 * 4 + 32);
  // Protected prefix: the first bytes are interleaved with forced padding.
  out.push_back(padByte());
  if (rng_.Intn(2) == 1) out.push_back(padByte());
  int gap = rng_.Intn(2) + 1;
  // Up to 14 bytes get a padding byte after every one or two of them, whatever the threshold is.
  size_t i = 0, prefix = std::min<size_t>(in.size(), 14);
  int since = 0;
  for (; i < prefix; ++i) {
    packByte(out, uint8_t(in[i]));
    if (++since == gap) {
      out.push_back(padByte());
      gap = rng_.Intn(2) + 1;
      since = 0;
    }
  }
  while (bitCount_ != 0 && i < in.size()) packByte(out, uint8_t(in[i++]));
  // Whole triples can bypass the bit buffer only because the loop above ran until it was empty.
  // After 14 prefix bytes four bits are left, and one more byte completes the groups.
  const auto& enc = table_->Layout().encodeGroup;
  for (; i + 3 <= in.size(); i += 3) {
    uint8_t b0 = uint8_t(in[i]), b1 = uint8_t(in[i + 1]), b2 = uint8_t(in[i + 2]);
    // The bytes 1, 2, 3 become the groups 0, 16, 8, 3.
    uint8_t vs[4] = {uint8_t(b0 >> 2), uint8_t((b0 & 3) << 4 | b1 >> 4), uint8_t((b1 & 15) << 2 | b2 >> 6),
                     uint8_t(b2 & 63)};
    if (threshold_ == 0) {
      for (auto v : vs) out.push_back(enc[v]);
    } else {
      for (auto v : vs) group(out, v);
    }
  }
  for (; i < in.size(); ++i) packByte(out, uint8_t(in[i]));
  if (bitCount_ > 0) {
    // Fills the last group with zero bits on the right; the marker then tells the reader to
    // discard them. A lone 0xAB goes out as 42, 48 and the marker.
    group(out, uint8_t(bitBuf_ << (6 - bitCount_)));
    out.push_back(padMarker_);
    bitBuf_ = 0;
    bitCount_ = 0;
  }
  maybePad(out);
}

Task<Result<size_t>> PackedConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  Encode(b, writeBuf_);
  auto r = co_await conn_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> PackedConn::Flush() {
  writeBuf_.clear();
  // Encode leaves no bits behind, so after a Write this normally sends one padding byte or
  // nothing.
  if (bitCount_ > 0) {
    group(writeBuf_, uint8_t(bitBuf_ << (6 - bitCount_)));
    writeBuf_.push_back(padMarker_);
    bitBuf_ = 0;
    bitCount_ = 0;
  }
  maybePad(writeBuf_);
  if (writeBuf_.empty()) co_return Result<void>{};
  auto r = co_await conn_->Write(std::as_bytes(std::span(writeBuf_)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<size_t>> PackedConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.Empty()) co_return pending_.Take(b);
  const auto& layout = table_->Layout();
  for (;;) {
    size_t limit = rawLimit(rawBuf_.size(), b.size(), 2);
    auto r = co_await conn_->Read(std::span(rawBuf_).first(limit));
    if (!r) {
      if (r.error().Is(net::ErrEOF())) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
      co_return Fail(r.error());
    }
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(rawBuf_.data());
    size_t n = *r, pos = 0;
    for (size_t k = 0; k < n;) {
      // Fast path: four hints in a row give three bytes. It needs an empty bit buffer, and room
      // for all three, since bytes written straight to b must not overtake any already in
      // pending_.
      if (readBits_ == 0 && pos + 3 <= b.size() && k + 4 <= n && layout.IsHint(raw[k]) && layout.IsHint(raw[k + 1]) &&
          layout.IsHint(raw[k + 2]) && layout.IsHint(raw[k + 3])) {
        uint8_t g0 = layout.decodeGroup[raw[k]], g1 = layout.decodeGroup[raw[k + 1]],
                g2 = layout.decodeGroup[raw[k + 2]], g3 = layout.decodeGroup[raw[k + 3]];
        b[pos++] = std::byte(uint8_t(g0 << 2 | g1 >> 4));
        b[pos++] = std::byte(uint8_t(g1 << 4 | g2 >> 2));
        b[pos++] = std::byte(uint8_t(g2 << 6 | g3));
        k += 4;
        continue;
      }
      uint8_t c = raw[k++];
      if (layout.IsHint(c)) {
        // The bits live in members, so a group split between two raw reads still joins up. For 42
        // then 48 the buffer holds 12 bits; the top eight are 0xAB and four zero bits remain for
        // the marker to clear.
        readBitBuf_ = (readBitBuf_ << 6 | layout.decodeGroup[c]) & 0x3FFF;
        readBits_ += 6;
        if (readBits_ >= 8) {
          readBits_ -= 8;
          deliver(b, pos, pending_, uint8_t(readBitBuf_ >> readBits_));
          readBitBuf_ &= (uint64_t(1) << readBits_) - 1;
        }
      } else if (c == padMarker_) {
        readBitBuf_ = 0;
        readBits_ = 0;
      }
    }
    if (pos > 0) co_return pos;
  }
}

Result<void> PackedConn::CloseWrite() { return passCloseWrite(*conn_); }

}  // namespace vantorel::sudoku
