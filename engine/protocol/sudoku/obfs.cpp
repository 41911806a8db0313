#include "protocol/sudoku/obfs.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTOREL_SUDOKU_SSSE3 1
#endif

namespace vantorel::sudoku {

namespace {

// A zero state would make xorshift emit zeros forever.
constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ull;
constexpr size_t kObfsRawBuf = 65536;
constexpr uint8_t kMarkerKind = 0x40, kPadKind = 0x80;
constexpr size_t kPackedRawBuf = 98304;

// All 24 orders of four positions, in lexicographic order.
const std::array<std::array<uint8_t, 4>, 24>& orders() {
  static const auto o = [] {
    std::array<std::array<uint8_t, 4>, 24> out{};
    std::array<uint8_t, 4> p{0, 1, 2, 3};
    size_t i = 0;
    do out[i++] = p;
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }();
  return o;
}

Result<void> passCloseWrite(net::Conn& c) {
  auto r = c.CloseWrite();
  if (!r && r.error().Is(net::ErrNotSupported())) return {};
  return r;
}

size_t rawLimit(size_t bufSize, size_t want, size_t factor) {
  if (bufSize > 64 && (bufSize - 64) / factor >= want) return factor * want + 64;
  return bufSize;
}

// The orders as bit shifts into a group packed with its first byte lowest.
const std::array<std::array<uint8_t, 4>, 24>& orderShifts() {
  static const auto o = [] {
    auto out = orders();
    for (auto& od : out)
      for (auto& k : od) k = uint8_t(8 * k);
    return out;
  }();
  return o;
}

// The padding rate in units of 2^-bits, rounded up so that a rate above zero still pads.
inline uint32_t rateIn(uint64_t threshold, int bits) {
  uint64_t unit = uint64_t(1) << (32 - bits);
  return uint32_t(std::min<uint64_t>((threshold + unit - 1) / unit, uint64_t(1) << bits));
}

// Runs of a stream side by side. xorshift's state step is linear over GF(2), so the state a
// fixed number of draws ahead is a 64x64 bit matrix of the state, applied here column by column.
// The encoders split a write's bulk into runs of kLaneDraws draws and start each run from the
// state that many draws after the previous run's start: the draws (and so the bytes) are those
// of one run from the first state, while the processor works on two runs' draws at once instead
// of waiting on one chain of dependent draws.
constexpr size_t kLaneDraws = 2048;

// The bytes the pure encoder's vector runs may store past their most (each byte's output is
// stored sixteen bytes at a time).
constexpr size_t kPureSlack = 16;

class StreamJump {
 public:
  explicit StreamJump(size_t draws) {
    for (size_t i = 0; i < 64; ++i) {
      uint64_t s = uint64_t(1) << i;
      for (size_t k = 0; k < draws; ++k) (void)SudokuRand::Next(s);
      col_[i] = s;
    }
  }
  uint64_t operator()(uint64_t s) const {
    uint64_t r = 0;
    for (size_t i = 0; i < 64; ++i) r ^= col_[i] & (uint64_t(0) - ((s >> i) & 1));
    return r;
  }

 private:
  std::array<uint64_t, 64> col_{};
};

const StreamJump& laneJump() {
  static const StreamJump j(kLaneDraws);
  return j;
}

// Encodes `units` units as two runs of `lane` units side by side: the first from st, writing at
// o, the second from the state kLaneDraws draws on, writing at o + room (room: the most one run
// can write), then moved behind the first. `step(in, o, pos, st)` encodes one unit of `size`
// input bytes with the draws it takes from st and returns the new position. st ends as after
// all the draws in order; the count written.
template <class Step>
size_t encodeInLanes(const uint8_t* in, size_t units, size_t size, size_t lane, size_t room, uint8_t* o, uint64_t& st,
                     Step step) {
  size_t pos = 0, done = 0;
  const StreamJump& jump = laneJump();
  for (; units - done >= 2 * lane; done += 2 * lane) {
    uint64_t a = st, b = jump(st);
    const uint8_t *ia = in + done * size, *ib = ia + lane * size;
    uint8_t *oa = o + pos, *ob = oa + room;
    size_t pa = 0, pb = 0;
    for (size_t k = 0; k < lane; ++k) {
      pa = step(ia + k * size, oa, pa, a);
      pb = step(ib + k * size, ob, pb, b);
    }
    std::memmove(oa + pa, ob, pb);
    pos += pa + pb;
    st = b;
  }
  for (; done < units; ++done) pos = step(in + done * size, o, pos, st);
  return pos;
}

#ifdef VANTOREL_SUDOKU_SSSE3
// The packed encoder's bulk, sixteen or thirty-two bytes at a time: the same draws and the same
// bytes as its scalar step (encodeInLanes), from four runs of the generator, one per 64-bit lane.

// Looks the 6-bit (or smaller) values of idx up in N tables of sixteen bytes (entry 16 q + i is
// t[q][i]): an index outside table q saturates to a byte with its high bit set, for which the
// shuffle gives 0.
template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256i lookup64(__m256i idx, const __m256i* t) {
  const __m256i sixteen = _mm256_set1_epi8(16), bias = _mm256_set1_epi8(0x70);
  __m256i r = _mm256_shuffle_epi8(t[0], _mm256_adds_epu8(idx, bias));
  for (int q = 1; q < N; ++q) {
    idx = _mm256_sub_epi8(idx, sixteen);
    r = _mm256_or_si256(r, _mm256_shuffle_epi8(t[q], _mm256_adds_epu8(idx, bias)));
  }
  return r;
}

// The same for 6-bit values of idx (below 64) in four tables: bits 4 and 5 of each value pick
// among the four shuffles (a blend looks at each byte's top bit).
__attribute__((target("avx2"), always_inline)) inline __m256i lookup64x4(__m256i idx, const __m256i* t) {
  __m256i bit4 = _mm256_slli_epi16(idx, 3), bit5 = _mm256_slli_epi16(idx, 2);
  __m256i low = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[0], idx), _mm256_shuffle_epi8(t[1], idx), bit4);
  __m256i high = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[2], idx), _mm256_shuffle_epi8(t[3], idx), bit4);
  return _mm256_blendv_epi8(low, high, bit5);
}

// Sixteen bytes of t (fewer when n is smaller, the rest 0) in both halves of a register.
__attribute__((target("avx2"))) inline __m256i table16(const uint8_t* t, size_t n) {
  alignas(16) uint8_t b[16] = {};
  std::memcpy(b, t, std::min<size_t>(n, 16));
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(b)));
}

// The four 6-bit codes of each three bytes of in[0, 3 * blocks) as their wire bytes (enc) at out,
// four a block. In steps of eight blocks, four in each half of a register; the last step reads
// through a copy, so that nothing past the input is read; blocks left over (fewer than eight)
// are the caller's.
__attribute__((target("avx2"))) size_t packCodesAVX2(const uint8_t* in, size_t blocks, const uint8_t* enc,
                                                     uint8_t* out) {
  __m256i encT[4];
  for (int q = 0; q < 4; ++q) encT[q] = table16(enc + 16 * q, 16);
  const __m256i spread = _mm256_broadcastsi128_si256(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i m0 = _mm256_set1_epi32(0x0fc0fc00), k0 = _mm256_set1_epi32(0x04000040);
  const __m256i m1 = _mm256_set1_epi32(0x003f03f0), k1 = _mm256_set1_epi32(0x01000010);
  size_t steps = blocks / 8;
  for (size_t m = 0; m < steps; ++m) {
    const uint8_t* p = in + 24 * m;
    alignas(32) uint8_t last[32] = {};
    if (m + 1 == steps) {
      std::memcpy(last, p, 12);
      std::memcpy(last + 16, p + 12, 12);
    }
    __m256i v = m + 1 < steps
                    ? _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12), reinterpret_cast<const __m128i*>(p))
                    : _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
    // Each block's bytes a b c as the words (a b, b c), whose fields are the codes: a >> 2 and
    // (b c) >> 6 by a high product, (a b) >> 4 and c moved up by a low one.
    __m256i w = _mm256_shuffle_epi8(v, spread);
    __m256i codes = _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(w, m0), k0),
                                    _mm256_mullo_epi16(_mm256_and_si256(w, m1), k1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * m), lookup64x4(codes, encT));
  }
  return steps * 8;
}

// For each mask of four kept padding slots, the shuffle that moves a block's kept bytes of
// (pad, code) x 4 to the front: in the low eight bytes, and (high) for the block in the upper
// eight bytes of a register.
struct SlotShuffles {
  std::array<uint64_t, 16> low{}, high{};
  std::array<uint8_t, 16> len{};
  SlotShuffles() {
    for (unsigned m = 0; m < 16; ++m) {
      uint64_t lo = 0, hi = 0;
      unsigned k = 0;
      auto put = [&](unsigned from) {
        lo |= uint64_t(from) << (8 * k);
        hi |= uint64_t(from + 8) << (8 * k);
        ++k;
      };
      for (unsigned q = 0; q < 4; ++q) {
        if (m >> q & 1) put(2 * q);
        put(2 * q + 1);
      }
      len[m] = uint8_t(k);
      for (; k < 8; ++k) {
        lo |= uint64_t(0x80) << (8 * k);
        hi |= uint64_t(0x80) << (8 * k);
      }
      low[m] = lo;
      high[m] = hi;
    }
  }
};

const SlotShuffles& slotShuffles() {
  static const SlotShuffles s;
  return s;
}

// The blocks of a group that each of the four runs takes: groups of the first size while they
// fill, then the smaller ones, so that few blocks are left to the scalar step.
constexpr std::array<size_t, 3> kVecLaneBlocks = {256, 64, 16};

// The jumps over each size's draws (two a block).
const std::array<StreamJump, 3>& vecLaneJumps() {
  static const std::array<StreamJump, 3> j = {StreamJump(2 * kVecLaneBlocks[0]), StreamJump(2 * kVecLaneBlocks[1]),
                                              StreamJump(2 * kVecLaneBlocks[2])};
  return j;
}

// xorshift64* on four states at once (the 64-bit product from three 32-bit ones).
__attribute__((target("avx2"), always_inline)) inline __m256i next4(__m256i& s) {
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
  s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
  const __m256i lo = _mm256_set1_epi64x(0x4F6CDD1D), hi = _mm256_set1_epi64x(0x2545F491);
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), lo), _mm256_mul_epu32(s, hi));
  return _mm256_add_epi64(_mm256_mul_epu32(s, lo), _mm256_slli_epi64(cross, 32));
}

struct Packed {
  size_t blocks, pos;
};

// Encodes units in groups of 4 L (L from kVecLaneBlocks, two draws a unit): run j takes the
// group's j-th quarter from the state 2 j L draws on, with the four states in one register.
// step.Prepare(done, L) readies a group from unit `done`; step.template Unit<L>(k, s, p) encodes
// unit k of each quarter from s, writing run j at p[j] and moving it on. Each run writes to a
// region of its own (room a unit, plus slack bytes), moved behind the previous run's bytes
// after the group. Whole groups only; st, done and pos end as after their draws.
template <size_t Size, class Step>
__attribute__((target("avx2,popcnt"), always_inline)) inline void inFourRunsOf(size_t units, size_t room, size_t slack,
                                                                               uint8_t* o, uint64_t& st, Step& step,
                                                                               size_t& done, size_t& pos) {
  constexpr size_t L = kVecLaneBlocks[Size];
  const size_t region = room * L + slack;
  const StreamJump& jump = vecLaneJumps()[Size];
  for (; units - done >= 4 * L; done += 4 * L) {
    step.Prepare(done, L);
    alignas(32) uint64_t starts[4] = {st};
    for (int j = 1; j < 4; ++j) starts[j] = jump(starts[j - 1]);
    __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(starts));
    uint8_t* const w[4] = {o + pos, o + pos + region, o + pos + 2 * region, o + pos + 3 * region};
    uint8_t* p[4] = {w[0], w[1], w[2], w[3]};
    for (size_t k = 0; k < L; ++k) step.template Unit<L>(k, s, p);
    _mm256_store_si256(reinterpret_cast<__m256i*>(starts), s);
    st = starts[3];
    size_t a0 = size_t(p[0] - w[0]), a1 = size_t(p[1] - w[1]), a2 = size_t(p[2] - w[2]), a3 = size_t(p[3] - w[3]);
    std::memmove(w[0] + a0, w[1], a1);
    std::memmove(w[0] + a0 + a1, w[2], a2);
    std::memmove(w[0] + a0 + a1 + a2, w[3], a3);
    pos += a0 + a1 + a2 + a3;
  }
}

template <class Step>
__attribute__((target("avx2,popcnt"), always_inline)) inline Packed inFourRuns(size_t units, size_t room, size_t slack,
                                                                               uint8_t* o, uint64_t& st, Step& step) {
  static_assert(kVecLaneBlocks.size() == 3);
  size_t pos = 0, done = 0;
  inFourRunsOf<0>(units, room, slack, o, st, step, done, pos);
  inFourRunsOf<1>(units, room, slack, o, st, step, done, pos);
  inFourRunsOf<2>(units, room, slack, o, st, step, done, pos);
  return {done, pos};
}

// The packed encoder's padded blocks: the group's codes first (packCodesAVX2); then per block,
// per slot q a 16-bit draw of the first draw against the rate and a 16-bit pick of the second
// from the pool (pool: at most 48 bytes), as the scalar step.
template <int PoolTables>
struct PackedStep {
  const uint8_t* in;
  const uint8_t* enc;
  const SlotShuffles& sh = slotShuffles();
  __m256i poolT[PoolTables], rateM1, poolN16;
  alignas(16) uint8_t codes[4 * 4 * kVecLaneBlocks[0]];

  __attribute__((target("avx2"), always_inline)) void Prepare(size_t done, size_t lane) {
    packCodesAVX2(in + 3 * done, 4 * lane, enc, codes);
  }
  template <size_t L>
  __attribute__((target("avx2"), always_inline)) void Unit(size_t k, __m256i& s, uint8_t* w[4]) {
    __m256i d = next4(s), p = next4(s);
    __m256i keep = _mm256_cmpeq_epi16(_mm256_min_epu16(d, rateM1), d);
    unsigned mm = unsigned(_mm256_movemask_epi8(_mm256_packs_epi16(keep, keep)));
    __m256i pick = _mm256_packus_epi16(_mm256_mulhi_epu16(p, poolN16), _mm256_setzero_si256());
    __m256i pad = lookup64<PoolTables>(pick, poolT);
    __m128i pads = _mm_unpacklo_epi64(_mm256_castsi256_si128(pad), _mm256_extracti128_si256(pad, 1));
    uint32_t c[4];
    for (size_t j = 0; j < 4; ++j) std::memcpy(&c[j], codes + 4 * (j * L + k), 4);
    __m128i cs = _mm_setr_epi32(int(c[0]), int(c[1]), int(c[2]), int(c[3]));
    unsigned m0 = mm & 15, m1 = mm >> 4 & 15, m2 = mm >> 16 & 15, m3 = mm >> 20 & 15;
    __m128i s01 = _mm_set_epi64x(int64_t(sh.high[m1]), int64_t(sh.low[m0]));
    __m128i s23 = _mm_set_epi64x(int64_t(sh.high[m3]), int64_t(sh.low[m2]));
    __m128i r01 = _mm_shuffle_epi8(_mm_unpacklo_epi8(pads, cs), s01);
    __m128i r23 = _mm_shuffle_epi8(_mm_unpackhi_epi8(pads, cs), s23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w[0]), r01);
    _mm_storeh_pd(reinterpret_cast<double*>(w[1]), _mm_castsi128_pd(r01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w[2]), r23);
    _mm_storeh_pd(reinterpret_cast<double*>(w[3]), _mm_castsi128_pd(r23));
    w[0] += sh.len[m0];
    w[1] += sh.len[m1];
    w[2] += sh.len[m2];
    w[3] += sh.len[m3];
  }
};

template <int PoolTables>
__attribute__((target("avx2,popcnt"))) Packed packPaddedAVX2(const uint8_t* in, size_t blocks, uint8_t* o, uint64_t& st,
                                                             uint32_t rate, const uint8_t* pool, size_t poolN,
                                                             const uint8_t* enc) {
  PackedStep<PoolTables> step{in, enc};
  for (int q = 0; q < PoolTables; ++q) step.poolT[q] = table16(pool + 16 * q, poolN - 16 * q);
  step.rateM1 = _mm256_set1_epi16(short(rate - 1));
  step.poolN16 = _mm256_set1_epi16(short(poolN));
  return inFourRuns(blocks, 8, 0, o, st, step);
}

// For each mask of five kept padding slots, the shuffle that puts a byte's kept bytes of pad,
// hint, pad, hint, pad, hint, pad, hint, pad in order from one register that holds its four
// hints and its five pads, 0x80 (nothing) past the end: one table per place of the hints and of
// the pads in that register (kPureSources).
struct PureSource {
  uint8_t hints, pads;
};
constexpr std::array<PureSource, 2> kPureSources = {PureSource{8, 0}, PureSource{0, 8}};

struct PureSlotShuffles {
  std::array<std::array<std::array<uint8_t, 16>, 32>, kPureSources.size()> of{};
  std::array<uint8_t, 32> len{};
  PureSlotShuffles() {
    for (size_t v = 0; v < kPureSources.size(); ++v) {
      for (unsigned m = 0; m < 32; ++m) {
        auto& sh = of[v][m];
        sh.fill(0x80);
        unsigned k = 0;
        for (unsigned q = 0; q < 5; ++q) {
          if (m >> q & 1) sh[k++] = uint8_t(kPureSources[v].pads + q);
          if (q < 4) sh[k++] = uint8_t(kPureSources[v].hints + q);
        }
        len[m] = uint8_t(k);
      }
    }
  }
};

// The pure encoder's padded bytes: per byte a group and an order (16 bits each of the first
// draw), then for each of the five slots around its four hints a 12-bit draw against the rate
// and a 6-bit pick from the 64 padding choices, from the bits the scalar step takes.
// The pure step's constant tables, side by side (one base register for the loop).
struct PureConsts {
  // Per run and order, the places of its four bytes in the group, in that run's lane.
  std::array<std::array<uint32_t, 24>, 4> orderBytes{};
  PureSlotShuffles sh;
  PureConsts() {
    for (size_t j = 0; j < 4; ++j)
      for (size_t i = 0; i < 24; ++i)
        for (size_t q = 0; q < 4; ++q) orderBytes[j][i] |= uint32_t(4 * j + orders()[i][q]) << (8 * q);
  }
};

const PureConsts& pureConsts() {
  static const PureConsts c;
  return c;
}

struct PureStep {
  const uint8_t* in;
  const uint32_t* cells;  // the table's EncodeCells
  const Table& t;         // its EncodeCellStart, EncodeCount and EncodeRow (at one base)
  const PureConsts& c = pureConsts();
  // padT: the 64 padding choices; below: 16 times the rate, less one, in every 16-bit lane.
  __m256i padT[4], below;
  const uint8_t* at = nullptr;

  void Prepare(size_t done, size_t) { at = in + done; }
  // Run j's byte k: its group's cells into lane j, the places of its order in that lane, its row.
  template <size_t L, int j>
  __attribute__((target("avx2"), always_inline)) uint32_t take(uint64_t r, size_t k, __m128i& cv,
                                                               const uint8_t** row) const {
    uint8_t b = at[size_t(j) * L + k];
    uint32_t g = cells[t.EncodeCellStart[b] + uint32_t(((r & 0xFFFF) * t.EncodeCount[b]) >> 16)];
    cv = _mm_insert_epi32(cv, int(g), j);
    row[j] = t.EncodeRow[b].data();
    return c.orderBytes[j][(((r >> 16) & 0xFFFF) * 24) >> 16];
  }
  template <size_t L>
  __attribute__((target("avx2"), always_inline)) void Unit(size_t k, __m256i& s, uint8_t* w[4]) {
    __m256i r = next4(s), d = next4(s);
    alignas(32) uint64_t rs[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(rs), r);
    // Run j's group (its four cells) put into a register lane by lane: four stores and a load
    // of the vector would wait for the stores to retire (no forwarding from several).
    __m128i cv = _mm_setzero_si128();
    const uint8_t* row[4];
    uint32_t ob0 = take<L, 0>(rs[0], k, cv, row), ob1 = take<L, 1>(rs[1], k, cv, row);
    uint32_t ob2 = take<L, 2>(rs[2], k, cv, row), ob3 = take<L, 3>(rs[3], k, cv, row);
    // Runs 0 and 2's cells in their order at bytes 8-11, runs 1 and 3's at bytes 0-3 (where the
    // pads of its register leave room), then each run's hint bytes looked up in its byte's row:
    // the other bytes are of no use.
    __m128i orderA = _mm_shuffle_epi8(cv, _mm_insert_epi32(_mm_cvtsi32_si128(int(ob1)), int(ob0), 2));
    __m128i orderB = _mm_shuffle_epi8(cv, _mm_insert_epi32(_mm_cvtsi32_si128(int(ob3)), int(ob2), 2));
    auto rowOf = [&](int j) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[j])); };
    const __m128i hints[4] = {_mm_shuffle_epi8(rowOf(0), orderA), _mm_shuffle_epi8(rowOf(1), orderA),
                              _mm_shuffle_epi8(rowOf(2), orderB), _mm_shuffle_epi8(rowOf(3), orderB)};
    // Each run's 128 bits of draws in a register lane (runs 0 and 2 in lo, 1 and 3 in hi): the
    // slots' bits are r 32-63 and d 0-57, at 32 to 121 of r | d << 64. The low half of r (taken
    // above) makes room for bits 6-37 of d, so that every slot's twelve bits lie within two bytes.
    __m256i rd = _mm256_blend_epi32(r, _mm256_srli_epi64(d, 6), 0x55);
    __m256i lo = _mm256_unpacklo_epi64(rd, d), hi = _mm256_unpackhi_epi64(rd, d);
    // Slot q's twelve bits into 16-bit word q, topmost (bits 4-15): a slot pads when the word
    // is below 16 times the rate (the four bits under it cannot lift it past).
    const __m256i rateWords =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(4, 5, 6, 7, 8, 9, 2, 3, 13, 14, -1, -1, -1, -1, -1, -1));
    const __m256i rateShift = _mm256_setr_epi16(16, 4, 1, 16, 16, 0, 0, 0, 16, 4, 1, 16, 16, 0, 0, 0);
    __m256i kLo = _mm256_mullo_epi16(_mm256_shuffle_epi8(lo, rateWords), rateShift);
    __m256i kHi = _mm256_mullo_epi16(_mm256_shuffle_epi8(hi, rateWords), rateShift);
    kLo = _mm256_cmpeq_epi16(_mm256_min_epu16(kLo, below), kLo);
    kHi = _mm256_cmpeq_epi16(_mm256_min_epu16(kHi, below), kHi);
    // Run j's slots at bits 8 j to 8 j + 4.
    uint32_t mm = uint32_t(_mm256_movemask_epi8(_mm256_packs_epi16(kLo, kHi)));
    // Slot q's six pick bits into word q (a high product by a power of two shifts each its
    // own way); run j's five picks at bytes 8 j to 8 j + 4 (runs 2 and 3 in the upper half).
    const __m256i pickWords =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(5, 6, 7, 8, 9, 10, 11, 12, 14, 15, -1, -1, -1, -1, -1, -1));
    const __m256i pickShift = _mm256_setr_epi16(4096, 1024, 256, 64, 4096, 0, 0, 0, 4096, 1024, 256, 64, 4096, 0, 0, 0);
    const __m256i m6 = _mm256_set1_epi16(0x3F);
    __m256i pLo = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(lo, pickWords), pickShift), m6);
    __m256i pHi = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(hi, pickWords), pickShift), m6);
    __m256i pads = lookup64x4(_mm256_packus_epi16(pLo, pHi), padT);
    // Each run's hints and pads in one register (as kPureSources), then put in order.
    __m128i padLow = _mm256_castsi256_si128(pads), padHigh = _mm256_extracti128_si256(pads, 1);
    const __m128i src[4] = {_mm_blend_epi32(padLow, hints[0], 0xC), _mm_blend_epi32(padLow, hints[1], 0x3),
                            _mm_blend_epi32(padHigh, hints[2], 0xC), _mm_blend_epi32(padHigh, hints[3], 0x3)};
    constexpr size_t kSource[4] = {0, 1, 0, 1};
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
      size_t m = mm >> (8 * j) & 31;
      const auto* order = reinterpret_cast<const __m128i*>(c.sh.of[kSource[j]][m].data());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w[j]), _mm_shuffle_epi8(src[j], _mm_loadu_si128(order)));
      w[j] += c.sh.len[m];
    }
  }
};

// The padded bytes of the pure encoder, four runs at once.
__attribute__((target("avx2,popcnt"))) Packed encodePureAVX2(const uint8_t* in, size_t n, uint8_t* o, uint64_t& st,
                                                             uint32_t rate, const Table& t, const uint8_t* padPick) {
  PureStep step{in, t.EncodeCells.data(), t};
  for (int q = 0; q < 4; ++q) step.padT[q] = table16(padPick + 16 * q, 16);
  step.below = _mm256_set1_epi16(short(16 * rate - 1));
  return inFourRuns(n, 9, kPureSlack, o, st, step);
}

using PackPaddedFn = Packed (*)(const uint8_t*, size_t, uint8_t*, uint64_t&, uint32_t, const uint8_t*, size_t,
                                const uint8_t*);

bool haveAVX2() { return Vector().avx2; }

// The vector form for a pool of this size on this processor, or null.
PackPaddedFn packPaddedFor(size_t poolN) {
  if (!haveAVX2() || poolN == 0) return nullptr;
  if (poolN <= 16) return &packPaddedAVX2<1>;
  if (poolN <= 32) return &packPaddedAVX2<2>;
  if (poolN <= 48) return &packPaddedAVX2<3>;
  return nullptr;
}
#endif

}  // namespace

HintBitmap::HintBitmap(const ByteLayout& l) {
  for (size_t hi = 0; hi < 16; ++hi) {
    for (size_t lo = 0; lo < 8; ++lo) {
      low[hi] = uint8_t(low[hi] | uint8_t(l.hintTable[hi * 16 + lo]) << lo);
      high[hi] = uint8_t(high[hi] | uint8_t(l.hintTable[hi * 16 + 8 + lo]) << lo);
    }
  }
}

namespace {

size_t gatherScalar(const bool* hint, const uint8_t* raw, size_t n, uint8_t* h) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = raw[i];
    h[k] = c;  // padding is overwritten by the next byte
    k += size_t(hint[c]);
  }
  return k;
}

#ifdef VANTOREL_SUDOKU_SSSE3
// For each 8-bit mask, the shuffle that moves the bytes it selects to the front.
struct CompactShuffles {
  alignas(16) std::array<uint64_t, 256> of{};
  CompactShuffles() {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t v = 0;
      unsigned k = 0;
      for (unsigned j = 0; j < 8; ++j)
        if (m >> j & 1) v |= uint64_t(j) << (8 * k++);
      for (; k < 8; ++k) v |= uint64_t(0x80) << (8 * k);
      of[m] = v;
    }
  }
};

const CompactShuffles& compactShuffles() {
  static const CompactShuffles s;
  return s;
}

struct Gathered {
  size_t used, k;
};

// Per 16 bytes: each byte's bit looked up in the bitmap (the high nibble picks a row, the low
// one a bit), the hint mask taken, and each half's hints shuffled to h + k. With Codes (the
// packed decoder), each hint's code goes there instead of the byte (looked up by nibble, the
// bytes outside that rule put in), and the loop stops before sixteen bytes that hold the marker.
// Whole sixteens only: the bytes used and the new k.
template <bool Codes>
__attribute__((target("ssse3,popcnt"), always_inline)) inline Gathered gatherBlocks(const HintBitmap& bits,
                                                                                    const NibbleCodes* nc,
                                                                                    uint8_t marker, const uint8_t* raw,
                                                                                    size_t n, uint8_t* h, size_t k) {
  const CompactShuffles& shuffles = compactShuffles();
  alignas(16) static const uint8_t pow2[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(bits.low.data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(bits.high.data()));
  const __m128i bit = _mm_load_si128(reinterpret_cast<const __m128i*>(pow2));
  const __m128i nibble = _mm_set1_epi8(0x0F), seven = _mm_set1_epi8(7), mark = _mm_set1_epi8(char(marker));
  __m128i codeLow = _mm_setzero_si128(), codeHigh = codeLow, odd0 = codeLow, odd1 = codeLow, code0 = codeLow,
          code1 = codeLow;
  if constexpr (Codes) {
    codeLow = _mm_load_si128(reinterpret_cast<const __m128i*>(nc->low.data()));
    codeHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(nc->high.data()));
    odd0 = _mm_set1_epi8(char(nc->odd[0]));
    odd1 = _mm_set1_epi8(char(nc->odd[1]));
    code0 = _mm_set1_epi8(char(nc->oddCode[0]));
    code1 = _mm_set1_epi8(char(nc->oddCode[1]));
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    if constexpr (Codes) {
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, mark))) break;
    }
    __m128i lo = _mm_and_si128(v, nibble), hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    __m128i inHigh = _mm_cmpgt_epi8(lo, seven);
    __m128i row = _mm_or_si128(_mm_andnot_si128(inHigh, _mm_shuffle_epi8(low, hi)),
                               _mm_and_si128(inHigh, _mm_shuffle_epi8(high, hi)));
    __m128i b = _mm_shuffle_epi8(bit, lo);
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(row, b), b)));
    if constexpr (Codes) {
      v = _mm_xor_si128(_mm_shuffle_epi8(codeHigh, hi), _mm_shuffle_epi8(codeLow, lo));
      __m128i e0 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i)), odd0);
      __m128i e1 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i)), odd1);
      v = _mm_or_si128(_mm_andnot_si128(e0, v), _mm_and_si128(e0, code0));
      v = _mm_or_si128(_mm_andnot_si128(e1, v), _mm_and_si128(e1, code1));
    }
    __m128i s0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&shuffles.of[m & 0xFF]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(h + k), _mm_shuffle_epi8(v, s0));
    k += unsigned(_mm_popcnt_u32(m & 0xFF));
    __m128i s1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&shuffles.of[m >> 8]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(h + k), _mm_shuffle_epi8(_mm_srli_si128(v, 8), s1));
    k += unsigned(_mm_popcnt_u32(m >> 8));
  }
  return {i, k};
}

__attribute__((target("ssse3,popcnt"))) size_t gatherSSSE3(const HintBitmap& bits, const uint8_t* raw, size_t n,
                                                           uint8_t* h) {
  return gatherBlocks<false>(bits, nullptr, 0, raw, n, h, 0).k;
}

__attribute__((target("ssse3,popcnt"))) Gathered gatherCodesSSSE3(const HintBitmap& bits, const NibbleCodes& nc,
                                                                  uint8_t marker, const uint8_t* raw, size_t n,
                                                                  uint8_t* h, size_t k) {
  return gatherBlocks<true>(bits, &nc, marker, raw, n, h, k);
}
#endif

}  // namespace

size_t GatherHints(const ByteLayout& l, const HintBitmap& bits, const uint8_t* raw, size_t n, uint8_t* h) {
  size_t done = 0, k = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
  if (Vector().ssse3 && n >= 16) {
    done = n / 16 * 16;
    k = gatherSSSE3(bits, raw, done, h);
  }
#else
  (void)bits;
#endif
  return k + gatherScalar(l.hintTable.data(), raw + done, n - done, h + k);
}

namespace {

template <bool BMI2 = false>
inline size_t decodeGroupsWith(const GridDecoder& grids, const uint8_t* h, size_t groups, uint8_t* out) {
  for (size_t i = 0; i < groups; ++i) {
    int v;
    if constexpr (BMI2) {
      v = grids.GetGroupBMI2(h + 4 * i);
    } else {
      v = grids.GetGroup(h + 4 * i);
    }
    if (v < 0) return i;
    out[i] = uint8_t(v);
  }
  return groups;
}

#ifdef VANTOREL_SUDOKU_SSSE3
// The look-up counts bits once per group: one instruction where the processor has it, a library
// call otherwise.
__attribute__((target("popcnt"))) size_t decodeGroupsPopcnt(const GridDecoder& grids, const uint8_t* h, size_t groups,
                                                            uint8_t* out) {
  return decodeGroupsWith(grids, h, groups, out);
}

__attribute__((target("bmi,bmi2,popcnt"))) size_t decodeGroupsBMI2(const GridDecoder& grids, const uint8_t* h,
                                                                   size_t groups, uint8_t* out) {
  return decodeGroupsWith<true>(grids, h, groups, out);
}

// Eight groups at a time, one to a 32-bit lane (GridDecoder::Lanes): each byte's sort code
// (cell << 2 | digit) by nibble, the lane's four codes sorted (three compare-exchange steps),
// which puts the cells in order and their digits lowest cell first, and the cell set's rank from
// per-position tables of binomials; then per group three small look-ups: the digits' pattern and
// relabelling, the canonical grid of the cell set and pattern, the byte of its relabelling. A
// run with a group that is no key (a byte that is no key byte, a cell twice, no such grid or one
// no byte has) goes through the plain look-up, which also finds where the first one is.
__attribute__((target("avx2,bmi,bmi2,popcnt"))) size_t decodeGroupsAVX2(const GridDecoder& grids, const uint8_t* h,
                                                                        size_t groups, uint8_t* out) {
  const GridDecoder::Lanes& z = grids.VectorLanes();
  const __m256i codeHigh = table16(z.codeHigh.data(), 16), codeLow = table16(z.codeLow.data(), 16),
                keyLow = table16(z.keyLow.data(), 16), keyHigh = table16(z.keyHigh.data(), 16);
  const __m256i c2 = table16(z.choose2.data(), 16), c3lo = table16(z.choose3[0].data(), 16),
                c3hi = table16(z.choose3[1].data(), 16), c4lo = table16(z.choose4[0].data(), 16),
                c4hi = table16(z.choose4[1].data(), 16);
  const __m256i pow2 = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                        64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i odd0 = _mm256_set1_epi8(char(z.odd[0])), odd1 = _mm256_set1_epi8(char(z.odd[1]));
  const __m256i code0 = _mm256_set1_epi8(char(z.oddCode[0])), code1 = _mm256_set1_epi8(char(z.oddCode[1]));
  const __m256i nibble = _mm256_set1_epi8(0x0F), seven = _mm256_set1_epi8(7);
  // Within each lane: the partner of each byte in the three steps, and the bytes that keep the
  // larger of the pair.
  const __m256i lanesAt =
      _mm256_setr_epi32(0, 0x04040404, 0x08080808, 0x0C0C0C0C, 0, 0x04040404, 0x08080808, 0x0C0C0C0C);
  const __m256i swap1 = _mm256_add_epi8(_mm256_set1_epi32(0x02030001), lanesAt),
                swap2 = _mm256_add_epi8(_mm256_set1_epi32(0x01000302), lanesAt),
                swap3 = _mm256_add_epi8(_mm256_set1_epi32(0x03010200), lanesAt);
  const __m256i max1 = _mm256_set1_epi32(int32_t(0xFF00FF00)), max2 = _mm256_set1_epi32(int32_t(0xFFFF0000)),
                max3 = _mm256_set1_epi32(0x00FF0000);
  const __m256i at1 = _mm256_set1_epi32(0x0000FF00), at2 = _mm256_set1_epi32(0x00FF0000),
                at3 = _mm256_set1_epi32(int32_t(0xFF000000)), high2 = _mm256_set1_epi32(int32_t(0xFFFF0000));
  const __m256i digitWeights = _mm256_set1_epi32(0x40100401), ones8 = _mm256_set1_epi8(1),
                ones16 = _mm256_set1_epi16(1), all = _mm256_set1_epi32(-1);
  const uint32_t* canon = z.canon;
  const uint8_t* sets = z.sets;
  const uint16_t* values = z.values.data();
  // In runs of groups: the lanes' words first (rank << 8 | digits, or kNoSet for a group that
  // cannot be a key), then their look-ups, a few loads per group independent of the other
  // groups' (in one loop, each eight groups' chain of steps and look-ups kept few of them in
  // flight; gathers for the look-ups were slower still).
  constexpr size_t kRun = 512;
  alignas(32) uint32_t word[kRun];
  const __m256i none = _mm256_set1_epi32(int32_t(GridDecoder::Lanes::kNoSet << 8));
  size_t i = 0;
  while (i + 8 <= groups) {
    size_t run = std::min(kRun, (groups - i) / 8 * 8);
    for (size_t at = 0; at < run; at += 8) {
      const uint8_t* in = h + 4 * (i + at);
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
      __m256i lo = _mm256_and_si256(x, nibble), hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
      __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(keyLow, hi), _mm256_shuffle_epi8(keyHigh, hi),
                                       _mm256_cmpgt_epi8(lo, seven));
      __m256i bit = _mm256_shuffle_epi8(pow2, lo);
      __m256i key = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
      __m256i k = _mm256_xor_si256(_mm256_shuffle_epi8(codeHigh, hi), _mm256_shuffle_epi8(codeLow, lo));
      k = _mm256_blendv_epi8(k, code0, _mm256_cmpeq_epi8(x, odd0));
      k = _mm256_blendv_epi8(k, code1, _mm256_cmpeq_epi8(x, odd1));
      __m256i s = _mm256_shuffle_epi8(k, swap1);
      k = _mm256_blendv_epi8(_mm256_min_epu8(k, s), _mm256_max_epu8(k, s), max1);
      s = _mm256_shuffle_epi8(k, swap2);
      k = _mm256_blendv_epi8(_mm256_min_epu8(k, s), _mm256_max_epu8(k, s), max2);
      s = _mm256_shuffle_epi8(k, swap3);
      k = _mm256_blendv_epi8(_mm256_min_epu8(k, s), _mm256_max_epu8(k, s), max3);
      __m256i cells = _mm256_and_si256(_mm256_srli_epi16(k, 2), nibble);
      // Four distinct cells: each above the one before.
      __m256i rising = _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_srli_epi32(cells, 8), cells), at3);
      __m256i good = _mm256_cmpeq_epi32(_mm256_and_si256(key, rising), all);
      __m256i digits =
          _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(k, _mm256_set1_epi8(3)), digitWeights), ones16);
      // c0 + C(c1, 2) + C(c2, 3) + C(c3, 4): the low bytes of the terms in one word, the high in another.
      __m256i low = _mm256_blendv_epi8(cells, _mm256_shuffle_epi8(c2, cells), at1);
      low = _mm256_blendv_epi8(low, _mm256_shuffle_epi8(c3lo, cells), at2);
      low = _mm256_blendv_epi8(low, _mm256_shuffle_epi8(c4lo, cells), at3);
      __m256i high = _mm256_and_si256(
          _mm256_blendv_epi8(_mm256_shuffle_epi8(c3hi, cells), _mm256_shuffle_epi8(c4hi, cells), at3), high2);
      __m256i rank =
          _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(low, ones8), ones16),
                           _mm256_slli_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(high, ones8), ones16), 8));
      _mm256_store_si256(reinterpret_cast<__m256i*>(word + at),
                         _mm256_blendv_epi8(none, _mm256_or_si256(_mm256_slli_epi32(rank, 8), digits), good));
    }
    uint32_t bad = 0;
    for (size_t j = 0; j < run; ++j) {
      uint32_t c = canon[word[j] & 0xFF];
      uint32_t grid = sets[(word[j] >> 8) * 8 + (c & 7)];
      uint32_t v = values[grid * 24 + (c >> 8)];
      out[i + j] = uint8_t(v);
      bad |= v;
    }
    // A group that is no key: the plain look-up answers for the run, and finds where it is.
    if (bad & GridDecoder::Lanes::kNotAByte) {
      size_t n = decodeGroupsBMI2(grids, h + 4 * i, run, out + i);
      if (n < run) return i + n;
    }
    i += run;
  }
  return i + decodeGroupsBMI2(grids, h + 4 * i, groups - i, out + i);
}
#endif

}  // namespace

size_t DecodeGroups(const GridDecoder& grids, const uint8_t* h, size_t groups, uint8_t* out) {
#ifdef VANTOREL_SUDOKU_SSSE3
  const VectorFeatures& v = Vector();
  if (v.avx2 && v.bmi2 && grids.VectorLanes().ok) return decodeGroupsAVX2(grids, h, groups, out);
  if (v.bmi2) return decodeGroupsBMI2(grids, h, groups, out);
  if (v.popcnt) return decodeGroupsPopcnt(grids, h, groups, out);
#endif
  return decodeGroupsWith(grids, h, groups, out);
}

const Error& ErrMapMiss() {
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

uint32_t SudokuRand::Uint32() {
  if (haveCached_) {
    haveCached_ = false;
    return cached_;
  }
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
  auto T = [](int p) { return (uint64_t(p) << 31) / 50; };
  uint64_t lo = T(min), hi = T(max);
  if (hi <= lo) return lo;
  return lo + (((hi - lo) * uint64_t(r.Uint32())) >> 32);
}

bool ShouldPad(SudokuRand& r, uint64_t threshold) {
  if (threshold == 0) return false;
  if (threshold >= (uint64_t(1) << 32)) return true;
  return r.Uint32() < threshold;
}

size_t PendingBuffer::Take(std::span<std::byte> out) {
  size_t n = std::min(out.size(), size_ - off_);
  std::memcpy(out.data(), data_.get() + off_, n);
  off_ += n;
  if (off_ == size_) Reset();
  return n;
}

// ---- ObfsConn ----

ObfsConn::ObfsConn(net::ConnPtr conn, TablePtr owner, const Table* table, int paddingMin, int paddingMax, bool record)
    : ForwardConn(std::move(conn)),
      owner_(std::move(owner)),
      table_(table),
      rng_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(rng_, paddingMin, paddingMax)),
      recording_(record),
      rawBuf_(kObfsRawBuf),
      decoder_(table) {
  writeBuf_.reserve(4096);
  const auto& pool = table_->PaddingPool;
  if (!pool.empty()) {
    for (size_t i = 0; i < padPick_.size(); ++i) padPick_[i] = pool[(i * pool.size()) >> 6];
  }
}

void ObfsConn::Encode(std::span<const std::byte> in, std::vector<uint8_t>& out) { out.resize(encode(in, out)); }

size_t ObfsConn::encode(std::span<const std::byte> in, std::vector<uint8_t>& out) {
  const auto& ord = orderShifts();
  const uint32_t* groups = table_->EncodeGroups.data();
  const uint32_t* start = table_->EncodeStart.data();
  const uint32_t* count = table_->EncodeCount.data();
  // Written through a raw pointer with few generator draws and no branch on the random choices:
  // per byte a group and an order (16 bits each), and for each of the five padding slots around
  // its four hints a 12-bit draw against the rate and a 6-bit pick from the pool. The
  // generator's state and the output position stay in registers.
  uint32_t rate = table_->PaddingPool.empty() ? 0 : rateIn(threshold_, 12);
  if (threshold_ == 0 || rate == 0) {
    if (in.empty()) return 0;  // no draw, so the generator's cached half stays
    if (out.size() < in.size() * 4) out.resize(in.size() * 4);
    uint64_t st = rng_.TakeState();
    uint8_t* o = out.data();
    for (auto b : in) {
      uint64_t r = SudokuRand::Next(st);
      uint32_t g = groups[start[size_t(b)] + uint32_t((uint64_t(uint32_t(r)) * count[size_t(b)]) >> 32)];
      const auto& od = ord[size_t((uint64_t(uint32_t(r >> 32)) * 24) >> 32)];
      o[0] = uint8_t(g >> od[0]);
      o[1] = uint8_t(g >> od[1]);
      o[2] = uint8_t(g >> od[2]);
      o[3] = uint8_t(g >> od[3]);
      o += 4;
    }
    rng_.PutState(st);
    return in.size() * 4;
  }
  if (size_t most = in.size() * 9 + 1 + 4 * kPureSlack; out.size() < most) out.resize(most);
  uint64_t st = rng_.TakeState();
  const uint8_t* pad = padPick_.data();
  // Per byte two draws: a group and an order (16 bits each), then for each of the five padding
  // slots around its four hints a 12-bit draw against the rate and a 6-bit pick from the pool.
  auto step = [&](const uint8_t* ip, uint8_t* o, size_t pos, uint64_t& s) {
    uint8_t b = *ip;
    uint64_t r = SudokuRand::Next(s), d = SudokuRand::Next(s);
    uint32_t g = groups[start[b] + uint32_t(((r & 0xFFFF) * count[b]) >> 16)];
    const auto& od = ord[size_t((((r >> 16) & 0xFFFF) * 24) >> 16)];
    // One slot from 18 random bits: the low 12 against the rate, the high 6 pick.
    auto slot = [&](uint64_t bits) {
      o[pos] = pad[(bits >> 12) & 0x3F];
      pos += (bits & 0xFFF) < rate;
    };
    // Slots: 28 bits left in r, 64 in d: 18 bits each for five.
    uint64_t s0 = r >> 32, s1 = (r >> 50) | (d << 14);
    slot(s0);
    o[pos++] = uint8_t(g >> od[0]);
    slot(s1);
    o[pos++] = uint8_t(g >> od[1]);
    slot(d >> 4);
    o[pos++] = uint8_t(g >> od[2]);
    slot(d >> 22);
    o[pos++] = uint8_t(g >> od[3]);
    slot(d >> 40);
    return pos;
  };
  const auto* ip = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t* o = out.data();
  size_t vec = 0, pos = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
  if (haveAVX2()) {
    auto r = encodePureAVX2(ip, in.size(), o, st, rate, *table_, pad);
    vec = r.blocks;
    pos = r.pos;
  }
#endif
  pos += encodeInLanes(ip + vec, in.size() - vec, 1, kLaneDraws / 2, kLaneDraws / 2 * 9, o + pos, st, step);
  uint64_t last = SudokuRand::Next(st);
  o[pos] = pad[(last >> 12) & 0x3F];
  pos += (last & 0xFFF) < rate;
  rng_.PutState(st);
  return pos;
}

Task<Result<size_t>> ObfsConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  size_t n = encode(b, writeBuf_);
  auto r = co_await conn_->Write(std::as_bytes(std::span(writeBuf_).first(n)));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<size_t>> ObfsConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.Empty()) co_return pending_.Take(b);
  // After a miss the stream position is lost: every later read fails the same way.
  if (decoder_.Failed()) co_return Fail(ErrMapMiss());
  for (;;) {
    size_t limit = rawLimit(rawBuf_.size(), b.size(), 5);
    auto r = co_await conn_->Read(std::span(rawBuf_).first(limit));
    if (!r) co_return Fail(r.error());
    auto raw = std::span(rawBuf_).first(*r);
    if (recording_) recorder_.insert(recorder_.end(), raw.begin(), raw.end());
    // Every group takes four hint bytes: the raw bytes whose groups surely fit (with the three
    // hints carried over) decode straight into the caller's buffer, the rest into the pending
    // bytes, which then fill what the buffer has left.
    size_t direct = std::min(raw.size(), b.size() * 4 - 4);
    long n = decoder_.Decode(raw.first(direct), reinterpret_cast<uint8_t*>(b.data()));
    if (n < 0) co_return Fail(ErrMapMiss());
    size_t got = size_t(n);
    if (direct < raw.size()) {
      auto rest = raw.subspan(direct);
      long m = decoder_.Decode(rest, pending_.Fill(rest.size() / 4 + 1));
      if (m < 0) {
        pending_.Reset();
        co_return Fail(ErrMapMiss());
      }
      pending_.Commit(size_t(m));
      if (!pending_.Empty()) got += pending_.Take(b.subspan(got));
    }
    if (got > 0) co_return got;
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
      bits_(table->Layout()),
      rawBuf_(kPackedRawBuf) {
  for (auto p : table->PaddingPool)
    if (p != padMarker_) padPool_.push_back(p);
  if (padPool_.empty()) padPool_.push_back(padMarker_);
  writeBuf_.reserve(4096);
  const auto& layout = table->Layout();
  for (size_t c = 0; c < 256; ++c) {
    kind_[c] = layout.IsHint(uint8_t(c))  ? uint8_t(layout.decodeGroup[c] & 0x3F)
               : uint8_t(c) == padMarker_ ? kMarkerKind
                                          : kPadKind;
  }
}

size_t PackedConn::group(uint8_t* o, size_t pos, uint8_t v) {
  if (threshold_ != 0 && rng_.Uint32() < threshold_) {
    o[pos++] = padPool_[size_t((uint64_t(padPool_.size()) * rng_.Uint32()) >> 32)];
  }
  o[pos++] = table_->Layout().encodeGroup[v & 0x3F];
  return pos;
}

size_t PackedConn::packByte(uint8_t* o, size_t pos, uint8_t b) {
  bitBuf_ = bitBuf_ << 8 | b;
  bitCount_ += 8;
  while (bitCount_ >= 6) {
    pos = group(o, pos, uint8_t(bitBuf_ >> (bitCount_ - 6)));
    bitCount_ -= 6;
    bitBuf_ &= (uint64_t(1) << bitCount_) - 1;
  }
  return pos;
}

size_t PackedConn::closeAndPad(uint8_t* o, size_t pos) {
  if (bitCount_ > 0) {
    pos = group(o, pos, uint8_t(bitBuf_ << (6 - bitCount_)));
    o[pos++] = padMarker_;
    bitBuf_ = 0;
    bitCount_ = 0;
  }
  if (threshold_ != 0 && rng_.Uint32() < threshold_) {
    o[pos++] = padPool_[size_t((uint64_t(padPool_.size()) * rng_.Uint32()) >> 32)];
  }
  return pos;
}

void PackedConn::Encode(std::span<const std::byte> in, std::vector<uint8_t>& out) { out.resize(encode(in, out)); }

size_t PackedConn::encode(std::span<const std::byte> in, std::vector<uint8_t>& out) {
  // The most a write can take: two forced pads, one after each of the first 14 bytes, each
  // group with its padding byte (a group per six bits, one more for the partial one), the
  // marker and the trailing pad. out keeps its size between writes, so that its bytes are not
  // cleared each time.
  size_t most = 2 + 14 + 2 * ((in.size() * 8 + 5) / 6 + 1) + 2;
  if (out.size() < most) out.resize(most);
  uint8_t* o = out.data();
  size_t pos = 0;
  // Protected prefix: the first bytes are interleaved with forced padding.
  o[pos++] = padByte();
  if (rng_.Intn(2) == 1) o[pos++] = padByte();
  int gap = rng_.Intn(2) + 1;
  size_t i = 0, prefix = std::min<size_t>(in.size(), 14);
  int since = 0;
  for (; i < prefix; ++i) {
    pos = packByte(o, pos, uint8_t(in[i]));
    if (++since == gap) {
      o[pos++] = padByte();
      gap = rng_.Intn(2) + 1;
      since = 0;
    }
  }
  while (bitCount_ != 0 && i < in.size()) pos = packByte(o, pos, uint8_t(in[i++]));
  const uint8_t* enc = table_->Layout().encodeGroup.data();
  // Whole 3-byte blocks through a raw pointer: four groups each, every one after a padding slot
  // taken without a branch (a 16-bit draw against the rate, a 16-bit pick from the pool).
  size_t blocks = (in.size() - i) / 3;
  uint32_t rate = threshold_ == 0 ? 0 : rateIn(threshold_, 16);
  const uint8_t* pl = padPool_.data();
  const uint64_t poolN = padPool_.size();
  const auto* ip = reinterpret_cast<const uint8_t*>(in.data()) + i;
  uint8_t* ob = o + pos;
  size_t bulk = 0;
  auto codes = [](const uint8_t* b, uint8_t vs[4]) {
    vs[0] = uint8_t(b[0] >> 2);
    vs[1] = uint8_t((b[0] & 3) << 4 | b[1] >> 4);
    vs[2] = uint8_t((b[1] & 15) << 2 | b[2] >> 6);
    vs[3] = uint8_t(b[2] & 63);
  };
  if (rate == 0) {
    size_t k = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
    if (haveAVX2()) {
      k = packCodesAVX2(ip, blocks, enc, ob);
      bulk = 4 * k;
    }
#endif
    for (; k < blocks; ++k) {
      uint8_t vs[4];
      codes(ip + 3 * k, vs);
      for (auto v : vs) ob[bulk++] = enc[v];
    }
  } else if (blocks) {
    // The generator's state in a register (the stores could alias the member), taken only when
    // there are draws, which also drop its cached half.
    uint64_t st = rng_.TakeState();
    size_t vec = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
    if (auto pack = packPaddedFor(padPool_.size())) {
      auto r = pack(ip, blocks, ob, st, rate, pl, poolN, enc);
      vec = r.blocks;
      bulk = r.pos;
    }
#endif
    auto step = [&](const uint8_t* b, uint8_t* w, size_t at, uint64_t& s) {
      uint8_t vs[4];
      codes(b, vs);
      uint64_t d = SudokuRand::Next(s), p = SudokuRand::Next(s);
      for (int q = 0; q < 4; ++q) {
        w[at] = pl[(((p >> (16 * q)) & 0xFFFF) * poolN) >> 16];
        at += ((d >> (16 * q)) & 0xFFFF) < rate;
        w[at++] = enc[vs[q]];
      }
      return at;
    };
    bulk += encodeInLanes(ip + 3 * vec, blocks - vec, 3, kLaneDraws / 2, kLaneDraws / 2 * 8, ob + bulk, st, step);
    rng_.PutState(st);
  }
  pos += bulk;
  i += 3 * blocks;
  for (; i < in.size(); ++i) pos = packByte(o, pos, uint8_t(in[i]));
  return closeAndPad(o, pos);
}

Task<Result<size_t>> PackedConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  size_t n = encode(b, writeBuf_);
  auto r = co_await conn_->Write(std::as_bytes(std::span(writeBuf_).first(n)));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> PackedConn::Flush() {
  // At most a group with its pad, the marker and the trailing pad.
  std::array<uint8_t, 4> tail{};
  size_t n = closeAndPad(tail.data(), 0);
  if (n == 0) co_return Result<void>{};
  auto r = co_await conn_->Write(std::as_bytes(std::span(tail).first(n)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

namespace {

// Turns the six-bit codes h[0, k) into bytes at out: whole groups of four give three bytes each.
// The rest (fewer than four codes) moves to the front of h, or, when the segment ends (at a
// marker), gives the bytes its bits complete and is dropped. The count written and the codes
// left (returned rather than through a reference, which would keep the caller's count in
// memory through its byte loop).
struct Drained {
  size_t written, left;
};
#ifdef VANTOREL_SUDOKU_SSSE3
// Four groups of codes at a time into their twelve bytes: a code pair into twelve bits, two pairs
// into 24, whose bytes go out highest first. Each step stores sixteen bytes, so it stops while
// the bytes still to come cover the four stored beyond its twelve; the groups done.
__attribute__((target("ssse3"))) size_t joinCodesSSSE3(const uint8_t* h, size_t groups, uint8_t* out) {
  const __m128i pair = _mm_set1_epi32(0x01400140), quad = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t g = 0;
  for (; g + 6 <= groups; g += 4) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4 * g));
    __m128i v = _mm_madd_epi16(_mm_maddubs_epi16(c, pair), quad);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * g), _mm_shuffle_epi8(v, order));
  }
  return g;
}
#endif

Drained drainCodes(uint8_t* h, size_t k, uint8_t* out, bool segmentEnds, bool vector) {
  size_t groups = k / 4, pos = 0, g = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
  if (vector) {
    g = joinCodesSSSE3(h, groups, out);
    pos = 3 * g;
  }
#else
  (void)vector;
#endif
  for (; g < groups; ++g, pos += 3) {
    const uint8_t* c = h + 4 * g;
    out[pos] = uint8_t(c[0] << 2 | c[1] >> 4);
    out[pos + 1] = uint8_t(c[1] << 4 | c[2] >> 2);
    out[pos + 2] = uint8_t(c[2] << 6 | c[3]);
  }
  const uint8_t* c = h + 4 * groups;
  size_t rest = k - 4 * groups;
  if (segmentEnds) {
    if (rest >= 2) out[pos++] = uint8_t(c[0] << 2 | c[1] >> 4);
    if (rest >= 3) out[pos++] = uint8_t(c[1] << 4 | c[2] >> 2);
    return {pos, 0};
  }
  std::memmove(h, c, rest);
  return {pos, rest};
}

}  // namespace

// A plain function, not part of the coroutine: there every local lives in the coroutine frame
// and each byte stored would reload them all. Two steps without a branch on the random padding:
// the hints' codes are gathered (in blocks the first-level cache holds), then turned into bytes
// four codes at a time; a marker (rare: at most one per write) ends the partial byte.
size_t PackedConn::unpack(const uint8_t* raw, size_t n, uint8_t* out) {
  constexpr size_t kBlock = 4096;
  uint8_t h[kBlock + 4 + 16];
  size_t k = size_t(carryN_);
  std::memcpy(h, carry_.data(), k);
  const uint8_t* kind = kind_.data();
  size_t pos = 0;
#ifdef VANTOREL_SUDOKU_SSSE3
  const bool vector = Vector().ssse3;
  const NibbleCodes& codes = table_->Layout().nibbleCodes;
  const bool fast = vector && codes.ok;
#else
  const bool vector = false, fast = false;
#endif
  for (size_t at = 0; at < n; at += kBlock) {
    size_t end = std::min(n, at + kBlock);
    for (size_t i = at; i < end;) {
#ifdef VANTOREL_SUDOKU_SSSE3
      if (fast) {
        auto g = gatherCodesSSSE3(bits_, codes, padMarker_, raw + i, end - i, h, k);
        i += g.used;
        k = g.k;
      }
#endif
      // The bytes the vector loop left: the sixteen with the marker, or the tail.
      for (size_t stop = fast ? std::min(end, i + 16) : end; i < stop; ++i) {
        uint8_t v = kind[raw[i]];
        if (v == kMarkerKind) [[unlikely]] {
          auto d = drainCodes(h, k, out + pos, true, vector);
          pos += d.written;
          k = d.left;
          continue;
        }
        h[k] = v;  // padding is overwritten by the next byte
        k += size_t(v < 64);
      }
    }
    auto d = drainCodes(h, k, out + pos, false, vector);
    pos += d.written;
    k = d.left;
  }
  std::memcpy(carry_.data(), h, k);
  carryN_ = int(k);
  return pos;
}

Task<Result<size_t>> PackedConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  if (!pending_.Empty()) co_return pending_.Take(b);
  for (;;) {
    size_t limit = rawLimit(rawBuf_.size(), b.size(), 2);
    auto r = co_await conn_->Read(std::span(rawBuf_).first(limit));
    if (!r) {
      if (r.error().Is(net::ErrEOF())) carryN_ = 0;
      co_return Fail(r.error());
    }
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(rawBuf_.data());
    size_t n = *r;
    // Every code gives six bits, so m wire bytes and the (at most three) codes carried over
    // give at most 3 (m + 3) / 4 bytes: the wire bytes whose bytes surely fit decode straight
    // into the caller's buffer, the rest into the pending buffer, which then fills what the
    // buffer has left.
    size_t direct = std::min(n, b.size() * 4 / 3 >= 3 ? b.size() * 4 / 3 - 3 : 0);
    size_t pos = unpack(raw, direct, reinterpret_cast<uint8_t*>(b.data()));
    if (direct < n) {
      pending_.Commit(unpack(raw + direct, n - direct, pending_.Fill(n - direct + 3)));
      if (!pending_.Empty()) pos += pending_.Take(b.subspan(pos));
    }
    if (pos > 0) co_return pos;
  }
}

Result<void> PackedConn::CloseWrite() { return passCloseWrite(*conn_); }

}  // namespace vantorel::sudoku
