// auth_chain_a and auth_chain_b: every frame is chained to the previous one of its direction.
// Its length is masked with the last MAC, its padding length and the payload's place inside the
// padding come from xorshift128+ seeded with that MAC, and the payload is RC4-encrypted under a
// per-connection key. auth_chain_b draws its padding lengths from two lists made from the key.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/shadowsocks/crypto/kdf.h"

#include "protocol/shadowsocksr/protocol/plugin.h"

namespace vantorel::ssr::protocol {
namespace auth_chain {

// Payloads over 1440 bytes get no padding, so a full piece stays below the 4096 limit that Decode
// places on payload plus padding.
constexpr size_t kMaxPiece = 2800;
// Applied to the generator's value before the modulus by the padding length, as servers do.
constexpr uint64_t kPositionModulus = 8589934609ull;

const Error& errLength() {
  static const Error& e = *new Error(Error::New("auth_chain decode data wrong length"));
  return e;
}
const Error& errChecksum() {
  static const Error& e = *new Error(Error::New("auth_chain decode data wrong checksum"));
  return e;
}

using shadowsocks::crypto::KeystreamPtr;

struct Shared {
  Base base;
  std::string salt;
  UserData user;
  bool variantB = false;
  std::vector<uint64_t> sizes1, sizes2;  // auth_chain_b's lists, from the key alone
};

// x makes the key differ per use: a stream passes the MAC of its authentication packet, a datagram
// the MAC of its own random bytes.
KeystreamPtr rc4For(const Shared& s, std::span<const std::byte> x) {
  auto key = shadowsocks::crypto::Kdf(tools::Base64(s.user.userKey) + tools::Base64(x), 16);
  auto k = shadowsocks::crypto::NewRC4(key);
  // PickProtocol refuses auth_chain when RC4 is missing, so this cannot fail here.
  if (!k) std::abort();
  return std::move(*k);
}

// The larger the payload, the smaller the range: 1000 bytes draw from 0 to 126, 200 bytes from 0
// to 1020.
uint64_t tail(size_t n, uint64_t v) {
  if (n > 1300) return v % 31;
  if (n > 900) return v % 127;
  if (n > 400) return v % 521;
  return v % 1021;
}

// Both ends must reach the same value, so it depends only on the payload length, the previous MAC
// and the shared settings. g is left just after its last draw, and callers take the payload's
// position from the next one; an extra draw here would break the stream.
size_t randLength(const Shared& s, size_t n, std::span<const std::byte> last, tools::XorShift128Plus& g) {
  if (!s.variantB) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(last, static_cast<uint16_t>(n));
    return static_cast<size_t>(tail(n, g.Next()));
  }
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(last, static_cast<uint16_t>(n));
  uint64_t want = n + static_cast<uint64_t>(s.base.Overhead);
  auto pick = [&](const std::vector<uint64_t>& l, size_t& pos, uint64_t& f) {
    // Entries from pos on are at least want, so the subtractions below cannot wrap. With the list
    // 100, 400, 900, 1300 and want = 450, pos is 2; a draw of 1 picks 1300 and gives 850 bytes, a
    // draw of 2 runs past the end and moves on to the second list.
    pos = static_cast<size_t>(std::lower_bound(l.begin(), l.end(), want) - l.begin());
    f = pos + g.Next() % l.size();
  };
  size_t pos = 0;
  uint64_t f = 0;
  pick(s.sizes1, pos, f);
  if (f < s.sizes1.size()) return static_cast<size_t>(s.sizes1[f] - want);
  pick(s.sizes2, pos, f);
  if (f < s.sizes2.size()) return static_cast<size_t>(s.sizes2[f] - want);
  // Past both lists, only the highest possible draw gets a padding from tail; the others mean
  // none.
  if (f < pos + s.sizes2.size() - 1) return 0;
  return static_cast<size_t>(tail(n, g.Next()));
}

class Packet final : public Instance {
 public:
  explicit Packet(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
  Result<size_t> Decode(Bytes&, std::span<std::byte>) override { return Fail(errLength()); }
  Result<void> Encode(Bytes&, std::span<const std::byte>) override { return Fail(errLength()); }

  Result<void> EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    const auto& rand = *s_->base.Rand;
    std::byte rnd[3];
    rand.Bytes(rnd);
    // The MAC of 3 random bytes seeds the padding length, keys RC4 and masks the user id. Those
    // bytes travel in clear, so the server can rebuild all three.
    auto m = tools::HmacMD5(s_->base.Key, rnd);
    tools::XorShift128Plus g;
    g.InitFromBin(m);
    size_t r = static_cast<size_t>(g.Next() % 127);
    size_t start = out.size();
    tools::Append(out, payload);
    rc4For(*s_, m)->XOR(out.data() + start, out.data() + start, payload.size());
    size_t at = out.size();
    out.resize(at + r);
    rand.Bytes(std::span(out).subspan(at));
    tools::Append(out, rnd);
    for (int i = 0; i < 4; ++i) out.push_back(s_->user.userID[i] ^ m[i]);
    // A single checksum byte ends the datagram. 100 payload bytes with 30 of padding make 138: 3
    // random bytes, 4 of masked id and this one are added.
    out.push_back(tools::HmacMD5(s_->user.userKey, std::span(out).subspan(start))[0]);
    return {};
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    size_t n = d.size();
    if (n < 9) return Fail(errLength());
    if (tools::HmacMD5(s_->user.userKey, d.first(n - 1))[0] != d[n - 1]) return Fail(errChecksum());
    // In replies the seed is the 7 bytes before the checksum, where requests use 3. The trailer is
    // thus 8 bytes plus the padding derived from the seed.
    auto m = tools::HmacMD5(s_->base.Key, d.subspan(n - 8, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(m);
    size_t r = static_cast<size_t>(g.Next() % 127);
    // The padding length is computed, not sent, so it must be compared with the size before the
    // subtraction below could wrap.
    if (n < 8 + r) return Fail(errLength());
    auto payload = d.first(n - 8 - r);
    rc4For(*s_, m)->XOR(payload.data(), payload.data(), payload.size());
    return payload;
  }

 private:
  std::shared_ptr<const Shared> s_;
};

class Stream final : public Instance {
 public:
  Stream(std::shared_ptr<const Shared> s, AuthSnapshot auth, std::span<const std::byte> iv)
      : s_(std::move(s)), auth_(auth), iv_(iv.begin(), iv.end()) {
    // The user key and a frame counter: one copy per direction, as a reader and a writer may
    // run on two threads at once.
    sendKey_ = s_->user.userKey;
    sendKey_.resize(sendKey_.size() + 4);
    recvKey_ = sendKey_;
  }

  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    EncodeStream(
        data, sent_, kMaxPiece, *s_->base.Rand, [&](auto head) { packAuth(out, head); },
        [&](auto p) { packData(out, p); });
    return {};
  }

  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    // Server frames answer the authentication packet; nothing before it can be genuine.
    if (!decrypter_ && !in.empty()) return Fail(errChecksum());
    while (in.size() - used >= 4) {  // an empty frame without padding is 4 bytes
      std::byte* f = in.data() + used;
      setCounter(recvKey_, recvID_);
      // The mask is the last two bytes of the previous MAC, of which only the first two were sent.
      // A lost or altered frame therefore makes every later length unreadable.
      size_t p = tools::LE16(f) ^ tools::LE16(lastServer_.data() + 14);
      // The generator is seeded anew from lastServer_ whenever a padding is drawn, so reaching
      // this frame again after a partial read gives the same r.
      size_t r = randLength(*s_, p, lastServer_, randomServer_);
      // The length is not yet verified at this point, and the limit bounds how much input a wrong
      // one can make the reader wait for.
      if (p + r >= 4096) return Fail(errLength());
      if (in.size() - used < p + r + 4) break;
      auto h = tools::HmacMD5(recvKey_, {f, p + r + 2});
      if (std::memcmp(h.data(), f + p + r + 2, 2) != 0) return Fail(errChecksum());
      lastServer_ = h;
      size_t pos = 2;
      // This draw must directly follow those of randLength. With r = 50 and a remainder of 12 the
      // payload starts at byte 14, after 2 length bytes and 12 of padding.
      if (p > 0 && r > 0) pos += static_cast<size_t>((randomServer_.Next() % kPositionModulus) % r);
      // The RC4 keystream runs on across frames, so each payload must be decrypted exactly once
      // and in order. That is why the MAC is checked and the frame known to be complete first.
      decrypter_->XOR(f + pos, f + pos, p);
      size_t skip = 0;
      if (recvID_ == 1) {
        // The server's first frame starts with 2 bytes that are not data; a shorter one is malformed.
        if (p < 2) return Fail(errLength());
        skip = 2;
      }
      tools::Append(out, {f + pos + skip, p - skip});
      ++recvID_;
      used += p + r + 4;
    }
    return used;
  }

 private:
  static void setCounter(Bytes& key, uint32_t v) {
    std::byte* c = key.data() + key.size() - 4;
    for (int i = 0; i < 4; ++i) c[i] = std::byte((v >> (8 * i)) & 0xFF);
  }

  void packAuth(Bytes& out, std::span<const std::byte> head) {
    const auto& rand = *s_->base.Rand;
    size_t start = out.size();
    out.resize(start + 4);
    rand.Bytes(std::span(out).subspan(start, 4));
    Bytes k1 = iv_;
    tools::Append(k1, s_->base.Key);
    lastClient_ = tools::HmacMD5(k1, std::span(out).subspan(start, 4));
    tools::Append(out, std::span(lastClient_).first(8));
    size_t uidAt = out.size();
    for (int i = 0; i < 4; ++i) out.push_back(s_->user.userID[i] ^ lastClient_[8 + i]);
    PutEncryptedData(out, auth_, rand.UnixTime(), s_->user.userKey, s_->salt, static_cast<uint16_t>(s_->base.Overhead),
                     0);
    lastServer_ = tools::HmacMD5(s_->user.userKey, std::span(out).subspan(uidAt, 20));
    tools::Append(out, std::span(lastServer_).first(4));
    encrypter_ = rc4For(*s_, lastClient_);
    decrypter_ = rc4For(*s_, lastClient_);
    packData(out, head);
  }

  void packData(Bytes& out, std::span<const std::byte> payload) {
    const auto& rand = *s_->base.Rand;
    size_t start = out.size();
    size_t p = payload.size();
    setCounter(sendKey_, packID_++);
    // With p = 5 and mask bytes read as 0x1234, the field holds 0x1231.
    tools::PutLE16(out, static_cast<uint16_t>(p ^ tools::LE16(lastClient_.data() + 14)));
    size_t r = randLength(*s_, p, lastClient_, randomClient_);
    size_t s = 0;
    if (p > 0 && r > 0) s = static_cast<size_t>((randomClient_.Next() % kPositionModulus) % r);
    // Without payload all the padding is written in front, and the second fill below has length
    // zero.
    if (p == 0) s = r;
    size_t at = out.size();
    out.resize(at + r + p);
    std::byte* w = out.data() + at;
    rand.Bytes({w, s});
    encrypter_->XOR(w + s, payload.data(), p);
    rand.Bytes({w + s + p, r - s});
    // The MAC covers length, padding and encrypted payload. It replaces lastClient_ only here,
    // since the mask and the padding length above still need the previous one.
    lastClient_ = tools::HmacMD5(sendKey_, std::span(out).subspan(start));
    tools::Append(out, std::span(lastClient_).first(2));
  }

  std::shared_ptr<const Shared> s_;
  AuthSnapshot auth_;
  Bytes iv_, sendKey_, recvKey_;
  std::array<std::byte, 16> lastClient_{}, lastServer_{};
  KeystreamPtr encrypter_, decrypter_;
  tools::XorShift128Plus randomClient_, randomServer_;
  bool sent_ = false;
  uint32_t packID_ = 1, recvID_ = 1;
};

}  // namespace auth_chain

ProtocolPtr NewAuthChain(const Base& b, bool variantB) {
  using namespace auth_chain;
  auto s = std::make_shared<Shared>();
  s->base = b;
  s->variantB = variantB;
  s->salt = variantB ? "auth_chain_b" : "auth_chain_a";
  s->user = InitUserData(b, s->salt, nullptr);
  if (variantB) {
    tools::XorShift128Plus g;
    // The lists come from the key alone, so the server builds the same ones. One generator feeds
    // both, so the order of draws is fixed: first count, first list, second count, second list.
    g.InitFromBin(b.Key);
    auto fill = [&](std::vector<uint64_t>& l, uint64_t count) {
      // The chained remainders favour small values: 2100 stays 2100 after the first, becomes 60
      // after the second and remains 60.
      for (uint64_t i = 0; i < count; ++i) l.push_back(g.Next() % 2340 % 2040 % 1440);
      // randLength searches with lower_bound, which requires ascending order.
      std::sort(l.begin(), l.end());
    };
    // The first list gets 4 to 11 entries and the second 8 to 23, so neither is empty and the
    // modulus by the list size is valid.
    fill(s->sizes1, g.Next() % 8 + 4);
    fill(s->sizes2, g.Next() % 16 + 8);
  }
  return std::make_shared<SharedStateProtocol<Shared, auth_chain::Stream, auth_chain::Packet>>(std::move(s));
}

}  // namespace vantorel::ssr::protocol
