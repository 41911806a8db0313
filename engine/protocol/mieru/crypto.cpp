#include "protocol/mieru/crypto.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <string>

namespace vantorel::protocol::mieru {

namespace {

constexpr int64_t kSaltStep = 120;

// Hashes a followed directly by b, with no separator or length between them. A caller that needs
// the boundary to count must put it into the data, as HashPassword does.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key keyOfSalt(const std::array<uint8_t, 32>& hashed, const std::array<uint8_t, 32>& salt) {
  Key k{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashed.data()), static_cast<int>(hashed.size()), salt.data(),
                    static_cast<int>(salt.size()), 64, EVP_sha256(), static_cast<int>(k.size()), k.data());
  return k;
}

// Fills the eight bytes from the last to the first, so the digest doesn't depend on the host's
// byte order. The argument must already be rounded.
std::array<uint8_t, 32> saltOfRounded(int64_t rounded) {
  std::array<uint8_t, 8> be{};
  uint64_t v = static_cast<uint64_t>(rounded);
  for (int i = 7; i >= 0; i--, v >>= 8) be[i] = static_cast<uint8_t>(v);
  return sha256(be);
}

// A half-mask carries half of a chunk's bits: mode 1 has 4 source bytes, 32 bits, so 16 ones;
// modes 2 to 4 need 20, 24 and 28.
int onesOfMode(int mode) { return mode >= 1 && mode <= 4 ? 8 * (mode + 3) / 2 : -1; }

// Accepts 0 to 15 and the multiples of 16 up to 240; 17, for instance, would mix both directions
// and is refused.
bool validRotation(uint8_t r) { return r < 16 || (r % 16 == 0 && r / 16 <= 15); }

// The mask of chunk i: the initial mask rotated by i times the rotation step.
uint64_t chunkMask(uint64_t mask, uint8_t rotation, size_t i) {
  // Chunk 0 uses the mask unrotated. With rotation 3, chunk 2 is rotated right by 6; with 0x20 it
  // is rotated left by 4. Rotation keeps the number of one bits, so each chunk has the same
  // capacity.
  if (rotation == 0) return mask;
  if (rotation < 16) return std::rotr(mask, static_cast<int>((i * rotation) % 64));
  return std::rotl(mask, static_cast<int>((i * (rotation / 16)) % 64));
}

}  // namespace

std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username) {
  std::string in(password);
  // The zero byte keeps the pairs "ab", "c" and "a", "bc" from hashing the same input.
  in.push_back('\0');
  in.append(username);
  return sha256(bytes(in));
}

int64_t RoundedTime(int64_t t) {
  int64_t q = t + kSaltStep / 2;
  int64_t r = q % kSaltStep;
  // The remainder of a negative number is negative in C++; this makes it a floor. For t = -61, q
  // is -1 and r becomes 119, giving -120.
  if (r < 0) r += kSaltStep;
  return q - r;
}

std::array<uint8_t, 32> TimeSalt(int64_t unixSeconds) { return saltOfRounded(RoundedTime(unixSeconds)); }

Key DeriveKey(std::string_view username, std::string_view password, int64_t unixSeconds) {
  // HashPassword takes the password first, the reverse of this function's order; both are string
  // views, so a swap would still compile.
  return keyOfSalt(HashPassword(password, username), TimeSalt(unixSeconds));
}

std::vector<Key> CandidateKeys(std::string_view username, std::string_view password, int64_t unixSeconds) {
  auto hashed = HashPassword(password, username);
  int64_t t = RoundedTime(unixSeconds);
  std::vector<Key> out;
  // For a receiver at 1700000280 and a sender at 1700000040, the step -2 yields the sender's salt.
  // The password digest is computed once, but each candidate costs a full PBKDF2 run.
  for (int64_t k : {0, -1, 1, -2, 2}) out.push_back(keyOfSalt(hashed, saltOfRounded(t + k * kSaltStep)));
  return out;
}

void SetUserHint(std::span<uint8_t, 24> nonce, std::string_view username) {
  // The hash covers bytes 0 to 15 and the hint goes into 20 to 23, so writing it doesn't disturb
  // its own input. Changing the first 16 bytes afterwards makes the hint stale.
  auto h = sha256(bytes(username), std::span<const uint8_t>(nonce.data(), 16));
  std::memcpy(nonce.data() + 20, h.data(), 4);
}

bool CheckUserHint(std::span<const uint8_t, 24> nonce, std::string_view username) {
  auto h = sha256(bytes(username), std::span<const uint8_t>(nonce.data(), 16));
  return std::memcmp(nonce.data() + 20, h.data(), 4) == 0;
}

int LowEntropyChunkBytes(int mode) { return mode >= 1 && mode <= 4 ? mode + 3 : -1; }

Result<std::vector<uint8_t>> LowEntropyEncode(const LowEntropyParams& p, std::span<const uint8_t> src) {
  int c = LowEntropyChunkBytes(p.mode);
  if (c < 0) return Fail(Errorf("invalid low-entropy mode %d", p.mode));
  if (std::popcount(p.halfMask) != onesOfMode(p.mode))
    return Fail(Error::New("half-mask has the wrong number of ones"));
  if (!validRotation(p.rotation)) return Fail(Errorf("invalid mask rotation %d", int(p.rotation)));
  const uint64_t mask = (uint64_t(p.halfMask) << 32) | p.halfMask;
  size_t chunks = (src.size() + c - 1) / c;
  std::vector<uint8_t> out(chunks * 8);
  for (size_t i = 0; i < chunks; i++) {
    uint64_t m = chunkMask(mask, p.rotation, i);
    size_t off = i * c;
    size_t n = std::min<size_t>(c, src.size() - off);
    uint64_t v = 0;
    for (size_t k = 0; k < n; k++) v = (v << 8) | src[off + k];
    uint64_t word = p.padBit ? ~m : 0;  // padding at every zero-bit position
    size_t bit = 0;
    const size_t dataBits = n * 8;
    for (int pos = 0; pos < 64; pos++) {
      if (!((m >> pos) & 1)) continue;
      uint64_t b = bit < dataBits ? (v >> bit) & 1 : uint64_t(p.padBit);
      word |= b << pos;
      bit++;
    }
    for (int k = 7; k >= 0; k--, word >>= 8) out[i * 8 + k] = static_cast<uint8_t>(word);
  }
  return out;
}

Result<std::vector<uint8_t>> LowEntropyDecode(int mode, uint32_t halfMask, uint8_t rotation, size_t extracted,
                                              std::span<const uint8_t> encoded) {
  int c = LowEntropyChunkBytes(mode);
  if (c < 0) return Fail(Errorf("invalid low-entropy mode %d", mode));
  if (std::popcount(halfMask) != onesOfMode(mode)) return Fail(Error::New("half-mask has the wrong number of ones"));
  if (!validRotation(rotation)) return Fail(Errorf("invalid mask rotation %d", int(rotation)));
  size_t chunks = (extracted + c - 1) / c;
  // Checked before the loop, which reads eight bytes per chunk without a further bound.
  if (encoded.size() != chunks * 8) return Fail(Error::New("low-entropy payload length disagrees"));
  const uint64_t mask = (uint64_t(halfMask) << 32) | halfMask;
  std::vector<uint8_t> out;
  out.reserve(extracted);
  int padBit = -1;
  for (size_t i = 0; i < chunks; i++) {
    uint64_t word = 0;
    for (int k = 0; k < 8; k++) word = (word << 8) | encoded[i * 8 + k];
    uint64_t m = chunkMask(mask, rotation, i);
    // The padding bit isn't a parameter: it is read from the lowest zero position of the first
    // chunk's mask, and the later chunks must agree with it. No mode allows an all-ones mask, so
    // that position exists.
    if (padBit < 0) padBit = static_cast<int>((word >> std::countr_one(m)) & 1);
    const uint64_t pad = padBit ? ~uint64_t(0) : 0;
    if ((word & ~m) != (pad & ~m)) return Fail(Error::New("low-entropy padding bits differ"));
    size_t n = std::min<size_t>(c, extracted - i * c);
    const size_t dataBits = n * 8;
    uint64_t v = 0;
    size_t bit = 0;
    for (int pos = 0; pos < 64; pos++) {
      if (!((m >> pos) & 1)) continue;
      uint64_t b = (word >> pos) & 1;
      if (bit < dataBits) {
        v |= b << bit;
      } else if (b != uint64_t(padBit)) {
        return Fail(Error::New("low-entropy padding bits differ"));
      }
      bit++;
    }
    // Takes the highest byte of the n first, undoing the encoder's big-endian packing.
    for (size_t k = 0; k < n; k++) out.push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - k))));
  }
  return out;
}

}  // namespace vantorel::protocol::mieru
