#pragma once
// Fixture vectors of the Shadowsocks crypto tests: lines of whitespace-separated fields under
// tests/fixtures/shadowsocks/, made once by the generator scripts there, and the byte pattern
// the generators use for keys, nonces and messages.

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel::transporttest {

inline std::string toHex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[uint8_t(x) >> 4];
    s += d[uint8_t(x) & 15];
  }
  return s;
}

// The bytes (i + start) % 251.
inline std::vector<std::byte> pattern(size_t n, size_t start = 0) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte((i + start) % 251);
  return v;
}

// The lines of `file` whose first field is `kind`, split into fields.
inline std::vector<std::vector<std::string>> fixtureRows(const std::string& file, const std::string& kind) {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/shadowsocks/" + file);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    if (!fields.empty() && fields[0] == kind) rows.push_back(fields);
  }
  return rows;
}

}  // namespace vantorel::transporttest
