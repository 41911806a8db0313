#pragma once
// Writes the binary rule-set container (zstd over header and body) for tests, fuzz seeds and
// benchmarks; the engine itself only reads it.

#include <zstd.h>

#include <optional>
#include <sstream>
#include <string>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"

namespace vantorel::rules::provider::mrs {

inline void putU64(std::ostream& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.put(char((v >> (i * 8)) & 0xff));
}

// The IP range body: version 1, count, then (from, to) as 16-byte addresses.
inline std::string IpCidrBody(const cidr::IpCidrSet& set) {
  std::ostringstream out;
  auto ranges = set.Ranges();
  out.put(1);
  putU64(out, ranges.size());
  for (const auto& [from, to] : ranges) {
    auto f = from.As16(), t = to.As16();
    out.write(reinterpret_cast<const char*>(f.data()), 16);
    out.write(reinterpret_cast<const char*>(t.data()), 16);
  }
  return out.str();
}

inline std::string DomainBody(const trie::DomainSet& set) {
  std::ostringstream out;
  set.WriteBin(out);
  return out.str();
}

// Header fields as they stand (so tests can write wrong ones), then the body, compressed.
inline std::string Container(std::string_view magic, uint8_t behavior, int64_t count, std::string_view extra,
                             std::string_view body, std::optional<int64_t> extraLen = std::nullopt) {
  std::ostringstream out;
  out.write(magic.data(), std::streamsize(magic.size()));
  out.put(char(behavior));
  putU64(out, uint64_t(count));
  putU64(out, uint64_t(extraLen.value_or(int64_t(extra.size()))));
  out.write(extra.data(), std::streamsize(extra.size()));
  out.write(body.data(), std::streamsize(body.size()));
  std::string raw = out.str();
  std::string z(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3);
  z.resize(ZSTD_isError(n) ? 0 : n);
  return z;
}

}  // namespace vantorel::rules::provider::mrs
