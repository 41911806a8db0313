/*
 * Parses a padding scheme into an immutable factory and draws record sizes from it. A scheme text
 * is hashed, split into entries and checked for its stop value before the holder receives it, so
 * sessions sharing the holder see either the old scheme or the complete new one. Sizes are drawn
 * again on each request.
 */
#include "protocol/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace vantorel::anytls::padding {

const std::string_view DefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// The whole text must be a number: "", "12x" and " 12" fail.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Uniform in [0, n), n > 0, from the system's secure source.
int64_t secureBelow(uint64_t n) {
  // The largest multiple of n that fits, so that the remainder is not biased. For n = 300 it ends
  // in ...551600, and the 16 values from there to ...551615 are drawn again; they would favour
  // remainders 0 to 15.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::terminate();
    if (r < limit) return int64_t(r % n);
  }
}

}  // namespace

std::string Md5Hex(std::span<const std::byte> b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(uint32_t n) const {
  std::vector<int> out;
  auto key = std::to_string(n);
  if (!scheme.Has(key)) return out;
  std::string line = scheme.Get(key);
  std::string_view rest = line;
  size_t items = 0;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Malformed items count towards the limit too, although they add no size.
    if (++items > kMaxItems) break;
    if (item == "c") {
      out.push_back(CheckMark);
    } else if (auto dash = item.find('-');
               dash != std::string_view::npos && item.find('-', dash + 1) == std::string_view::npos) {
      int64_t a = 0, b = 0;
      if (parseInt(item.substr(0, dash), a) && parseInt(item.substr(dash + 1), b)) {
        // The bounds may come in either order: 400-100 equals 100-400.
        int64_t lo = std::min(a, b), hi = std::max(a, b);
        if (lo > 0 && lo <= kMaxSize) {
          hi = std::min(hi, kMaxSize);
          // The upper bound is exclusive: 100-400 gives 100 to 399. Equal bounds, as in 9-9, must
          // skip the draw, since secureBelow(0) would divide by zero.
          out.push_back(int(lo == hi ? lo : lo + secureBelow(uint64_t(hi - lo))));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

FactoryPtr NewPaddingFactory(std::span<const std::byte> raw) {
  auto f = std::make_shared<PaddingFactory>();
  // Taken over the raw bytes, so the same entries in another order give another digest.
  f->Md5 = Md5Hex(raw);
  f->scheme = StringMapFromBytes(raw);
  if (f->scheme.Empty()) return nullptr;
  int64_t stop = 0;
  if (!parseInt(f->scheme.Get("stop"), stop)) return nullptr;
  f->RawScheme.assign(raw.begin(), raw.end());
  f->Stop = uint32_t(stop);
  return f;
}

FactoryPtr NewPaddingFactory(std::string_view raw) {
  return NewPaddingFactory(std::as_bytes(std::span(raw.data(), raw.size())));
}

bool UpdatePaddingScheme(std::span<const std::byte> raw, Holder& holder) {
  auto f = NewPaddingFactory(raw);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

bool UpdatePaddingScheme(std::string_view raw, Holder& holder) {
  return UpdatePaddingScheme(std::as_bytes(std::span(raw.data(), raw.size())), holder);
}

}  // namespace vantorel::anytls::padding
