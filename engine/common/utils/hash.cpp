/*
 * Computes MD5 digests with OpenSSL and converts them to and from hexadecimal text and raw bytes.
 * MakeHash fills a HashType through Md5, and String writes it out through HexEncode. The two
 * Unmarshal methods check their whole input before they assign md5_, so a failed call leaves the
 * old digest in place.
 */
#include "common/utils/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vantorel::utils {

const Error& ErrInvalidHashLength() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("invalid hash length"));
  return e;
}

std::array<uint8_t, 16> Md5(std::span<const std::byte> data) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("MD5 digest unavailable");
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xF]);
  }
  return s;
}

HashType MakeHash(std::span<const std::byte> data) {
  HashType h;
  h.md5_ = Md5(data);
  return h;
}

HashType MakeHash(std::string_view data) { return MakeHash(std::as_bytes(std::span(data.data(), data.size()))); }

std::string HashType::String() const { return HexEncode(md5_); }

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<void> HashType::UnmarshalText(std::string_view text) {
  // The division rounds down, so 32 and 33 characters both pass; a 33rd one is reported after the
  // loop, as a bad digit or as an odd length.
  if (text.size() / 2 != kSize) return Fail(ErrInvalidHashLength());
  std::array<uint8_t, kSize> out{};
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    for (size_t j = i; j < i + 2; ++j) {
      if (hexValue(text[j]) < 0) {
        return Fail(Errorf("invalid hex byte: U+%04X '%c'", unsigned(uint8_t(text[j])), text[j]));
      }
    }
    // Two digits make one byte: "9f" gives 9 << 4 | 15 = 0x9F.
    out[i / 2] = uint8_t(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
  }
  if (text.size() % 2 != 0) {
    if (hexValue(text.back()) < 0) {
      return Fail(Errorf("invalid hex byte: U+%04X '%c'", unsigned(uint8_t(text.back())), text.back()));
    }
    static const Error& odd = *new Error(Error::New("odd length hex string"));
    return Fail(odd);
  }
  md5_ = out;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != kSize) return Fail(ErrInvalidHashLength());
  std::copy(b.begin(), b.end(), md5_.begin());
  return {};
}

// An all-zero digest is the default state and counts as no hash.
bool HashType::IsValid() const {
  for (uint8_t c : md5_) {
    if (c) return true;
  }
  return false;
}

}  // namespace vantorel::utils
