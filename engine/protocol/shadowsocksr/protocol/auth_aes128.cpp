// auth_aes128_md5 and auth_aes128_sha1: an authentication packet with an AES-encrypted block and
// a user id; data frames with a 2-byte MAC over their length and a 4-byte MAC over the frame,
// keyed with the user key and a frame counter; datagrams with the user id and a 4-byte MAC.
#include <cmath>
#include <cstring>

#include "protocol/shadowsocksr/protocol/plugin.h"

namespace vantorel::ssr::protocol {
namespace auth_aes128 {

// With the largest padding padLength gives such a piece, 31 bytes, and 9 bytes of framing, a full
// piece makes a frame of 8140, below the 8191 that Decode accepts.
constexpr size_t kMaxPiece = 8100;

const Error& errMac() {
  static const Error& e = *new Error(Error::New("auth_aes128 decode data wrong mac"));
  return e;
}
const Error& errLength() {
  static const Error& e = *new Error(Error::New("auth_aes128 decode data wrong length"));
  return e;
}
const Error& errChecksum() {
  static const Error& e = *new Error(Error::New("auth_aes128 decode data wrong checksum"));
  return e;
}

struct Hash {
  // Only a view is kept, so the text must outlive the connections; NewAuthAES128 passes string
  // literals.
  std::string_view salt;
  bool sha1;
  // The leading n bytes of the HMAC (n at most 16).
  void Mac(std::byte* out, size_t n, std::span<const std::byte> key, std::span<const std::byte> data) const {
    if (sha1) {
      auto h = tools::HmacSHA1(key, data);
      std::memcpy(out, h.data(), n);
    } else {
      auto h = tools::HmacMD5(key, data);
      std::memcpy(out, h.data(), n);
    }
  }
  void AppendMac(Bytes& out, size_t n, std::span<const std::byte> key, std::span<const std::byte> data) const {
    // The MAC is finished in a local array before out grows, because data may be a view into out,
    // which the append can reallocate.
    std::byte m[16];
    Mac(m, n, key, data);
    tools::Append(out, {m, n});
  }
};

Bytes md5Key(std::span<const std::byte> b) {
  auto d = tools::MD5Sum(b);
  return {d.begin(), d.end()};
}
Bytes sha1Key(std::span<const std::byte> b) {
  auto d = tools::SHA1Sum(b);
  return {d.begin(), d.end()};
}

// A length from max down-weighted linearly towards its top (d < 0 favours short paddings).
size_t trapezoid(int max, double d, const tools::Entropy& rand) {
  // u is uniform in [0, 1) with 53 random bits, as many as a double holds.
  double u = static_cast<double>(rand.Intn(uint64_t{1} << 53)) * 0x1p-53;
  double v = u;
  // Solves d*v*v + (1 - d)*v = u for v, which inverts the distribution. For d = -0.3, u = 0.5 and
  // max = 1000, v is about 0.427 and the result 426. A d near zero would divide by zero, so it
  // keeps the uniform value.
  if (std::fabs(d) > 1e-6) v = (std::sqrt((1 - d) * (1 - d) + 4 * d * u) - (1 - d)) / (2 * d);
  return static_cast<size_t>(static_cast<double>(max) * v);
}

// p is the piece and n the whole write, so bulk writes go unpadded. Otherwise the size is judged
// against 1451: p = 500 draws from 951 weighted to the short side, p = 1000 evenly from 0 to 450,
// p = 2000 from 911, and p from 2911 up gets at most 31.
size_t padLength(size_t p, size_t n, int overhead, const tools::Entropy& rand) {
  if (static_cast<long>(n) >= 32768 - overhead) return 0;
  long rev = 1451 - static_cast<long>(p);
  if (rev == 0) return 0;
  if (rev < 0) {
    if (rev > -1460) return trapezoid(static_cast<int>(rev + 1460), -0.3, rand);
    return static_cast<size_t>(rand.Intn(32));
  }
  if (p <= 900) return trapezoid(static_cast<int>(rev), -0.3, rand);
  return static_cast<size_t>(rand.Intn(static_cast<uint64_t>(rev)));
}

// Filled once by NewAuthAES128 and then held as const, so connections can read it from several
// threads without a lock.
struct Shared {
  Base base;
  Hash hash;
  UserData user;
};

class Packet final : public Instance {
 public:
  explicit Packet(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  // Datagram instances have no stream form, so the stream calls fail and touch no buffer.
  Result<size_t> Decode(Bytes&, std::span<std::byte>) override { return Fail(errLength()); }
  Result<void> Encode(Bytes&, std::span<const std::byte>) override { return Fail(errLength()); }

  Result<void> EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    size_t start = out.size();
    tools::Append(out, payload);
    // The layout is payload, user id, then a MAC over both. start is needed because out may
    // already hold earlier bytes, which must not be signed.
    tools::Append(out, s_->user.userID);
    s_->hash.AppendMac(out, 4, s_->user.userKey, std::span(out).subspan(start));
    return {};
  }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    if (d.size() < 4) return Fail(errLength());
    std::byte m[4];
    // Replies are signed with the shared key, not the user key, and carry no user id, so only the
    // 4 MAC bytes are removed.
    s_->hash.Mac(m, 4, s_->base.Key, d.first(d.size() - 4));
    if (std::memcmp(m, d.data() + d.size() - 4, 4) != 0) return Fail(errChecksum());
    return d.first(d.size() - 4);
  }

 private:
  std::shared_ptr<const Shared> s_;
};

class Stream final : public Instance {
 public:
  Stream(std::shared_ptr<const Shared> s, AuthSnapshot auth, std::span<const std::byte> iv)
      : s_(std::move(s)), auth_(auth), k1_(iv.begin(), iv.end()) {
    tools::Append(k1_, s_->base.Key);
    // The user key and a frame counter: one copy per direction, as a reader and a writer may
    // run on two threads at once.
    sendKey_ = s_->user.userKey;
    sendKey_.resize(sendKey_.size() + 4);
    recvKey_ = sendKey_;
  }

  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    // n is the size of the entire write, not of a piece, because padLength uses it to recognise
    // bulk transfers.
    size_t n = data.size();
    EncodeStream(
        data, sent_, kMaxPiece, *s_->base.Rand,
        [&](auto head) {
          if (!head.empty()) packAuth(out, head);
        },
        [&](auto p) { packData(out, p, n); });
    return {};
  }

  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    std::byte m[4];
    // Five bytes are enough to check the length and its MAC. The fields behind them are read only
    // once the whole frame is present.
    while (in.size() - used > 4) {
      const std::byte* f = in.data() + used;
      setCounter(recvKey_, recvID_);
      s_->hash.Mac(m, 2, recvKey_, {f, 2});
      // The length is authenticated before it is used, so a corrupt one fails at once and does not
      // leave the reader waiting for bytes that never come.
      if (std::memcmp(m, f + 2, 2) != 0) return Fail(errMac());
      size_t l = tools::LE16(f);
      if (l < 7 || l > 8191) return Fail(errLength());
      // recvID_ has not moved yet, so the next call repeats the length check with the same key.
      // The caller must present the bytes after used again.
      if (in.size() - used < l) break;
      s_->hash.Mac(m, 4, recvKey_, {f, l - 4});
      if (std::memcmp(m, f + l - 4, 4) != 0) return Fail(errChecksum());
      ++recvID_;
      // The padding field counts itself. Length 129 with byte 21 puts the data at 25 and leaves
      // 129 - 4 - 25 = 100 bytes; after 0xFF the next two bytes hold the count.
      size_t pos = uint8_t(f[4]) != 0xFF ? 4 + uint8_t(f[4]) : 4 + tools::LE16(f + 5);
      if (pos > l - 4) return Fail(errLength());
      tools::Append(out, {f + pos, l - 4 - pos});
      used += l;
    }
    return used;
  }

 private:
  // The counter fills the last 4 key bytes, low byte first, so a repeated or reordered frame fails
  // its MAC.
  static void setCounter(Bytes& key, uint32_t v) {
    std::byte* c = key.data() + key.size() - 4;
    for (int i = 0; i < 4; ++i) c[i] = std::byte((v >> (8 * i)) & 0xFF);
  }

  void packAuth(Bytes& out, std::span<const std::byte> head) {
    const auto& rand = *s_->base.Rand;
    size_t start = out.size();
    size_t h = head.size();
    size_t r = static_cast<size_t>(rand.Intn(h > 400 ? 512 : 1024));
    out.resize(start + 1);
    rand.Bytes(std::span(out).subspan(start, 1));
    s_->hash.AppendMac(out, 6, k1_, std::span(out).subspan(start, 1));
    size_t uidAt = out.size();
    tools::Append(out, s_->user.userID);
    // The fixed part is 1 random byte, a 6-byte MAC, 20 bytes of user id and encrypted block, and
    // two 4-byte MACs: 35 in all, to which data and padding are added.
    PutEncryptedData(out, auth_, rand.UnixTime(), s_->user.userKey, s_->hash.salt, static_cast<uint16_t>(h + r + 35),
                     static_cast<uint16_t>(r));
    s_->hash.AppendMac(out, 4, k1_, std::span(out).subspan(uidAt, 20));
    size_t padAt = out.size();
    out.resize(padAt + r);
    rand.Bytes(std::span(out).subspan(padAt));
    tools::Append(out, head);
    // This last MAC covers the packet from its first byte, padding and data included, so nothing
    // may be changed or inserted after it.
    s_->hash.AppendMac(out, 4, s_->user.userKey, std::span(out).subspan(start));
  }

  void packData(Bytes& out, std::span<const std::byte> p, size_t n) {
    const auto& rand = *s_->base.Rand;
    size_t start = out.size();
    size_t r = padLength(p.size(), n, s_->base.Overhead, rand);
    setCounter(sendKey_, packID_++);
    // Framing is 2 length bytes, 2 and 4 of MAC, and a padding field of 1 or 3. With p = 100, r =
    // 20 gives 129 and r = 200 gives 311.
    size_t l = p.size() + r + (r < 128 ? 9 : 11);
    tools::PutLE16(out, static_cast<uint16_t>(l));
    s_->hash.AppendMac(out, 2, sendKey_, std::span(out).subspan(start, 2));
    if (r <= 127) {
      // The stored value includes the field itself, so r = 127 gives 128. The marker 0xFF
      // therefore cannot be confused with a short padding.
      out.push_back(std::byte(r + 1));
    } else {
      out.push_back(std::byte{0xFF});
      tools::PutLE16(out, static_cast<uint16_t>(r + 3));
    }
    size_t padAt = out.size();
    out.resize(padAt + r);
    rand.Bytes(std::span(out).subspan(padAt));
    tools::Append(out, p);
    s_->hash.AppendMac(out, 4, sendKey_, std::span(out).subspan(start));
  }

  std::shared_ptr<const Shared> s_;
  AuthSnapshot auth_;
  Bytes k1_, sendKey_, recvKey_;
  bool sent_ = false;
  // Both counters start at 1 with the first data frame; the authentication packet does not use
  // one.
  uint32_t packID_ = 1, recvID_ = 1;
};

}  // namespace auth_aes128

ProtocolPtr NewAuthAES128(const Base& b, bool sha1) {
  using namespace auth_aes128;
  auto s = std::make_shared<Shared>();
  s->base = b;
  s->hash = Hash{sha1 ? "auth_aes128_sha1" : "auth_aes128_md5", sha1};
  // The chosen digest also sets the user key's length for a derived key: 20 bytes for SHA-1, 16
  // for MD5.
  s->user = InitUserData(b, s->hash.salt, sha1 ? sha1Key : md5Key);
  return std::make_shared<SharedStateProtocol<Shared, auth_aes128::Stream, auth_aes128::Packet>>(std::move(s));
}

}  // namespace vantorel::ssr::protocol
