// auth_sha1_v4: an authentication packet with a CRC-32 check and a truncated HMAC-SHA1, then
// data packets of at most 8100 bytes checked by a CRC-16 of their length and an Adler-32.
// Datagrams pass unchanged.
#include <algorithm>

#include "protocol/shadowsocksr/protocol/plugin.h"

namespace vantorel::ssr::protocol {
// Named, not anonymous: the unity build puts the plug-ins' files in one unit.
namespace auth_sha1_v4 {

constexpr std::string_view kSalt = "auth_sha1_v4";
constexpr size_t kMaxPiece = 8100;

const Error& errCRC() {
  static const Error& e = *new Error(Error::New("auth_sha1_v4 decode data wrong crc32"));
  return e;
}
const Error& errLength() {
  static const Error& e = *new Error(Error::New("auth_sha1_v4 decode data wrong length"));
  return e;
}
const Error& errAdler() {
  static const Error& e = *new Error(Error::New("auth_sha1_v4 decode data wrong adler32"));
  return e;
}

size_t randDataLength(size_t n, const tools::Entropy& rand) {
  if (n > 1200) return 0;
  return static_cast<size_t>(rand.Intn(n > 400 ? 256 : 512));
}

// The padding part: r + 1 then r bytes, or 0xFF, r + 3 (big-endian) then r bytes.
void packRandData(Bytes& out, size_t r, const tools::Entropy& rand) {
  if (r <= 127) {
    out.push_back(std::byte(r + 1));
  } else {
    out.push_back(std::byte{0xFF});
    tools::PutBE16(out, static_cast<uint16_t>(r + 3));
  }
  size_t at = out.size();
  out.resize(at + r);
  rand.Bytes(std::span(out).subspan(at));
}

class Stream final : public Instance {
 public:
  Stream(const Base& b, AuthSnapshot auth, std::span<const std::byte> iv)
      : base_(b), auth_(auth), macKey_(iv.begin(), iv.end()) {
    tools::Append(macKey_, b.Key);
  }

  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    EncodeStream(
        data, sent_, kMaxPiece, *base_.Rand, [&](auto head) { packAuth(out, head); },
        [&](auto p) { packData(out, p); });
    return {};
  }

  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    while (in.size() - used >= 5) {
      const std::byte* f = in.data() + used;
      if ((tools::CRC32({f, 2}) & 0xFFFF) != tools::LE16(f + 2)) return Fail(errCRC());
      size_t l = tools::BE16(f);
      if (l < 7 || l > 8191) return Fail(errLength());
      if (in.size() - used < l) break;
      if (tools::Adler32({f, l - 4}) != tools::LE32(f + l - 4)) return Fail(errAdler());
      size_t pos = uint8_t(f[4]) != 0xFF ? 4 + uint8_t(f[4]) : 4 + tools::BE16(f + 5);
      // A padding length that runs past the payload's end is a malformed frame, not an empty one.
      if (pos > l - 4) return Fail(errLength());
      tools::Append(out, {f + pos, l - 4 - pos});
      used += l;
    }
    return used;
  }

 private:
  void packAuth(Bytes& out, std::span<const std::byte> head) {
    size_t start = out.size();
    size_t r = randDataLength(head.size() + 12, *base_.Rand);
    size_t l = head.size() + r + (r < 128 ? 29 : 31);
    tools::PutBE16(out, static_cast<uint16_t>(l));
    Bytes check(out.end() - 2, out.end());
    tools::Append(check, tools::AsBytes(kSalt));
    tools::Append(check, base_.Key);
    tools::PutLE32(out, tools::CRC32(check));
    packRandData(out, r, *base_.Rand);
    PutAuthData(out, auth_, base_.Rand->UnixTime());
    tools::Append(out, head);
    auto mac = tools::HmacSHA1(macKey_, std::span(out).subspan(start));
    tools::Append(out, std::span(mac).first(10));
  }

  void packData(Bytes& out, std::span<const std::byte> p) {
    size_t start = out.size();
    size_t r = randDataLength(p.size(), *base_.Rand);
    size_t l = p.size() + r + (r < 128 ? 9 : 11);
    tools::PutBE16(out, static_cast<uint16_t>(l));
    tools::PutLE16(out, static_cast<uint16_t>(tools::CRC32(std::span(out).subspan(start, 2)) & 0xFFFF));
    packRandData(out, r, *base_.Rand);
    tools::Append(out, p);
    tools::PutLE32(out, tools::Adler32(std::span(out).subspan(start)));
  }

  Base base_;
  AuthSnapshot auth_;
  Bytes macKey_;
  bool sent_ = false;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(const Base& b) : base_(b) {}
  InstancePtr Stream(std::span<const std::byte> iv) override {
    return std::make_unique<auth_sha1_v4::Stream>(base_, auth_.Next(*base_.Rand), iv);
  }
  bool Weak() const override { return true; }

 private:
  Base base_;
  AuthData auth_;
};

}  // namespace auth_sha1_v4

ProtocolPtr NewAuthSHA1V4(const Base& b) { return std::make_shared<auth_sha1_v4::AuthSHA1V4>(b); }

}  // namespace vantorel::ssr::protocol
