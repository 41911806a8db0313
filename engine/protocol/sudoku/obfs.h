#pragma once
// The two obfuscating streams over a code table: ObfsConn sends every byte as one hint group of
// four bytes in random order with padding mixed in (the uplink, and the downlink when it is
// "pure"); PackedConn packs six bits per wire byte (the denser downlink). Both read whatever the
// peer wrote, skipping padding. Writes are one at a time (the layers above serialise them).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/net/forward_conn.h"
#include "protocol/sudoku/table.h"

namespace vantorel::sudoku {

const Error& ErrMapMiss();  // "INVALID_SUDOKU_MAP_MISS"

// The per-connection generator of padding, group and order choices (xorshift64*, not secret).
class SudokuRand {
 public:
  static SudokuRand NewSeeded();
  explicit SudokuRand(uint64_t seed);
  uint64_t Uint64() {
    haveCached_ = false;
    return Next(state_);
  }
  uint32_t Uint32();
  int Intn(int n) { return n < 2 ? 0 : int((uint64_t(Uint32()) * uint64_t(n)) >> 32); }
  // Uint64 over a state held in a local, for loops that store bytes (through which the
  // compiler would otherwise reload and store the member at every draw). Take hands the state
  // out (as Uint64, dropping the cached half); Put gives it back.
  static uint64_t Next(uint64_t& s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
  uint64_t TakeState() {
    haveCached_ = false;
    return state_;
  }
  void PutState(uint64_t s) { state_ = s; }

 private:
  uint64_t state_;
  uint32_t cached_ = 0;
  bool haveCached_ = false;
};

// The padding rate, drawn once per connection between the two percentages (units of 2^-32).
uint64_t PickPaddingThreshold(SudokuRand& r, int min, int max);
bool ShouldPad(SudokuRand& r, uint64_t threshold);

// Decoded bytes that did not fit the caller's buffer. Its storage is kept and never cleared, as
// every byte handed out was written first.
class PendingBuffer {
 public:
  bool Empty() const { return off_ == size_; }
  size_t Take(std::span<std::byte> out);
  // Room for up to n decoded bytes (the buffer must be empty); Commit keeps the first n.
  uint8_t* Fill(size_t n) {
    if (cap_ < n) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      cap_ = n;
    }
    size_ = n;
    off_ = 0;
    return data_.get();
  }
  void Commit(size_t n) { size_ = n; }
  void Reset() { size_ = off_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0, size_ = 0, off_ = 0;
};

// A layout's hint bytes as a bitmap in the form the vector gather looks it up: for each high
// nibble, the bits of the low nibbles 0-7 and 8-15.
struct HintBitmap {
  alignas(16) std::array<uint8_t, 16> low{}, high{};
  explicit HintBitmap(const ByteLayout& l);
};

// Copies the hint bytes of raw[0, n) to h (which has room for n + 16) in order, dropping the
// rest; the count copied. Sixteen bytes at a time where the processor can.
size_t GatherHints(const ByteLayout& l, const HintBitmap& bits, const uint8_t* raw, size_t n, uint8_t* h);

// Maps the groups of four hint bytes h[0, 4 * groups) to their bytes at out (room for `groups`;
// past the count returned its bytes are unspecified); the count mapped before the first group
// that is not a key (all of them when every one is).
size_t DecodeGroups(const GridDecoder& grids, const uint8_t* h, size_t groups, uint8_t* out);

// Collects hint bytes into groups of four and maps each group to its byte; the group being
// collected survives between calls. A group that is not in the table fails every later call too.
class HintDecoder {
 public:
  explicit HintDecoder(const Table* t) : table_(t), bits_(t->Layout()) {}
  bool Failed() const { return failed_; }
  template <class F>
  bool Feed(std::span<const std::byte> raw, F&& out) {
    if (failed_) return false;
    const auto& layout = table_->Layout();
    for (auto rb : raw) {
      uint8_t c = uint8_t(rb);
      if (!layout.IsHint(c)) continue;
      buf_[size_t(count_++)] = c;
      if (count_ < 4) continue;
      int v = table_->DecodeGrids.GetGroup(buf_.data());
      if (v < 0) {
        failed_ = true;
        return false;
      }
      count_ = 0;
      out(uint8_t(v));
    }
    return true;
  }
  // The bulk form of Feed: decodes into out, which has room for raw.size() / 4 + 1 bytes; the
  // count written, or -1 on a group that is not in the table. Two passes without a branch on the
  // random padding: the hints are gathered, then looked up four at a time.
  long Decode(std::span<const std::byte> raw, uint8_t* out) {
    if (failed_) return -1;
    const auto& layout = table_->Layout();
    const GridDecoder& grids = table_->DecodeGrids;
    // In blocks small enough for the first-level cache, which leaves the next level to the map.
    constexpr size_t kBlock = 4096;
    uint8_t h[kBlock + 4 + 16];
    long n = 0;
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data());
    for (size_t at = 0; at < raw.size(); at += kBlock) {
      size_t end = std::min(raw.size(), at + kBlock);
      std::memcpy(h, buf_.data(), size_t(count_));
      size_t k = size_t(count_) + GatherHints(layout, bits_, in + at, end - at, h + count_);
      size_t groups = k / 4, done = DecodeGroups(grids, h, groups, out + n);
      n += long(done);
      if (done < groups) {
        failed_ = true;
        return -1;
      }
      count_ = int(k - groups * 4);
      std::memcpy(buf_.data(), h + groups * 4, size_t(count_));
    }
    return n;
  }

 private:
  const Table* table_;
  HintBitmap bits_;
  std::array<uint8_t, 4> buf_{};
  int count_ = 0;
  bool failed_ = false;
};

// Anything that can hand back every raw byte it read so far (for the fallback replay).
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual std::vector<std::byte> GetBufferedAndRecorded() const = 0;
};

class ObfsConn final : public net::ForwardConn<>, public Recorder {
 public:
  // `table` belongs to `owner` (a direction of it).
  ObfsConn(net::ConnPtr conn, TablePtr owner, const Table* table, int paddingMin, int paddingMax, bool record);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override;

  void StopRecording() {
    recording_ = false;
    std::vector<std::byte>().swap(recorder_);
  }
  std::vector<std::byte> GetBufferedAndRecorded() const override { return recorder_; }
  // The bytes one Write of `in` puts on the wire (exposed for tests and the fuzz targets).
  void Encode(std::span<const std::byte> in, std::vector<uint8_t>& out);
  // A fixed generator state, so that a test can pin the bytes (the padding rate was drawn
  // already; equal bounds make it fixed too).
  void SeedForTest(uint64_t seed) { rng_ = SudokuRand(seed); }

 private:
  // Encode into out[0, the count returned), growing out when it is short: out keeps its size
  // between writes, so that its bytes are not cleared each time.
  size_t encode(std::span<const std::byte> in, std::vector<uint8_t>& out);

  TablePtr owner_;
  const Table* table_;
  SudokuRand rng_;
  uint64_t threshold_;
  // The padding byte for each 6-bit pick (the pool spread over 64 values).
  std::array<uint8_t, 64> padPick_{};
  bool recording_;
  std::vector<std::byte> recorder_;
  std::vector<std::byte> rawBuf_;
  PendingBuffer pending_;
  HintDecoder decoder_;
  std::vector<uint8_t> writeBuf_;
};

class PackedConn final : public net::ForwardConn<> {
 public:
  PackedConn(net::ConnPtr conn, TablePtr owner, const Table* table, int paddingMin, int paddingMax);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override;
  // Trailing padding (every Write already ends on a byte boundary).
  Task<Result<void>> Flush();
  void Encode(std::span<const std::byte> in, std::vector<uint8_t>& out);
  void SeedForTest(uint64_t seed) { rng_ = SudokuRand(seed); }

 private:
  // Each writes at o + pos and returns the new position.
  size_t group(uint8_t* o, size_t pos, uint8_t v);
  size_t packByte(uint8_t* o, size_t pos, uint8_t b);
  // The group of the bits left (with the marker after it), then the trailing padding.
  size_t closeAndPad(uint8_t* o, size_t pos);
  // Encode into out[0, the count returned), growing out when it is short (as ObfsConn's).
  size_t encode(std::span<const std::byte> in, std::vector<uint8_t>& out);
  // Decodes n wire bytes into out (room for n + 3), keeping a partial group; the count written.
  size_t unpack(const uint8_t* raw, size_t n, uint8_t* out);
  uint8_t padByte() { return padPool_[size_t(rng_.Intn(int(padPool_.size())))]; }

  TablePtr owner_;
  const Table* table_;
  SudokuRand rng_;
  uint64_t threshold_;
  uint8_t padMarker_;
  std::vector<uint8_t> padPool_;
  uint64_t bitBuf_ = 0;
  int bitCount_ = 0;
  // Codes of the group being received (fewer than four).
  std::array<uint8_t, 4> carry_{};
  int carryN_ = 0;
  // Per wire byte: its 6-bit code for a hint, kMarkerKind for the marker, kPadKind otherwise.
  std::array<uint8_t, 256> kind_{};
  // The hint bytes for the vector loop (the codes are the layout's NibbleCodes).
  HintBitmap bits_;
  std::vector<std::byte> rawBuf_;
  PendingBuffer pending_;
  std::vector<uint8_t> writeBuf_;
};

// Reads through one stream and writes through another over the same connection; Close runs the
// close actions, then closes the connection.
class DirectionalConn final : public net::ForwardConn<> {
 public:
  DirectionalConn(net::ConnPtr raw, net::ConnPtr reader, net::ConnPtr writer)
      : ForwardConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return reader_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return writer_->Write(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override {
    auto r = conn_->CloseWrite();
    if (!r && r.error().Is(net::ErrNotSupported())) return {};
    return r;
  }
  void SetWriter(net::ConnPtr w) { writer_ = std::move(w); }
  const net::ConnPtr& Reader() const { return reader_; }

 private:
  net::ConnPtr reader_, writer_;
};

}  // namespace vantorel::sudoku
