/*
 * Plays the server end of an ssr connection and echoes what comes through. A stream climbs through
 * three layers built in serveOne: the obfs layer strips the disguise and answers its handshake,
 * the stream cipher decrypts, and the protocol codec checks and unpacks frames; the echo goes back
 * down the same way. A datagram skips obfs and passes cipher and codec in one call. The keys are
 * derived once per server, while each stream gets its own codec, whose counters and hashes advance
 * frame by frame. A codec must therefore see the client's first frame before it encodes a reply,
 * which holds because the target address is read first.
 */
#pragma once
// A ShadowsocksR server for the tests, written from the protocol descriptions: each obfs's server
// side, each protocol's server frames over the legacy stream ciphers, on loopback. It echoes:
// a stream's data after its target address comes back as it was sent; a datagram comes back to
// the address it named. A relay that cuts every segment into one-byte writes sits optionally in
// front of it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowstream/stream.h"
#include "protocol/shadowsocksr/obfs/obfs.h"
#include "protocol/shadowsocksr/protocol/protocol.h"
#include "transport/socks5/socks5.h"

namespace vantorel::ssrtest {

using ssr::tools::Bytes;
namespace tools = ssr::tools;

// With the defaults the obfs layer passes bytes through and no codec is made, so a test sets just
// the layers it wants to exercise.
struct ServerConfig {
  std::string cipher = "none", password = "ssr-password", obfs = "plain", obfsParam, protocol = "origin", protocolParam;
};

inline void put(Bytes& b, std::string_view s) { tools::Append(b, tools::AsBytes(s)); }

// The keys both ends derive from the configuration.
struct Keys {
  // Raw key bytes, shared by the obfs MACs, the protocol codecs and the datagram cipher.
  Bytes key;
  shadowsocks::core::CipherPtr cipher;
};
// The result of PickCipher is dereferenced unchecked, so the configuration has to hold a cipher
// name that it accepts.
inline Keys keysOf(const ServerConfig& c) {
  std::string name = c.cipher == "none" ? "dummy" : c.cipher;
  Keys k;
  k.cipher = *shadowsocks::core::PickCipher(name, {}, c.password);
  // Obfs and protocol MACs need a key even when nothing is encrypted, so 16 bytes are derived from
  // the password here.
  if (name == "dummy") {
    k.key = shadowsocks::crypto::Kdf(c.password, 16);
  } else {
    auto s = k.cipher->StreamKey();
    k.key.assign(s.begin(), s.end());
  }
  return k;
}

// --- obfs, server side -----------------------------------------------------------------------

// Reads from c into `in` until `done(in)` gives a length (> 0).
template <class F>
Task<Result<size_t>> readUntil(net::Conn& c, Bytes& in, F done) {
  // The test runs before the first read: bytes left in the buffer by an earlier step may already
  // hold a whole unit, and reading first could then wait for data that never comes. The buffer may
  // end up longer than the returned length; the caller removes what it used and keeps the rest.
  for (;;) {
    if (size_t n = done(in)) co_return n;
    std::byte b[4096];
    auto r = co_await c.Read(b);
    if (!r) co_return Fail(r.error());
    tools::Append(in, {b, *r});
  }
}

// Server side of the obfs layer. The client's opening is checked inside the first Read, which for
// TLS and random_head also sends the server's answer, so a Read has to come before the first
// Write.
class ObfsServerConn final : public net::ForwardConn<> {
 public:
  ObfsServerConn(net::ConnPtr c, ServerConfig cfg, Bytes key)
      : ForwardConn(std::move(c)), cfg_(std::move(cfg)), key_(std::move(key)) {}

  // Hands out decoded bytes left from earlier before touching the connection. A TLS record without
  // payload leaves nothing to hand out, so the loop takes the next record instead of returning a
  // length of 0.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!prelude_) {
      if (auto p = co_await prelude(); !p) co_return Fail(p.error());
      prelude_ = true;
    }
    for (;;) {
      // A caller's buffer may be smaller than the decoded data: 12 bytes read through a 5-byte
      // buffer come out as 5, 5 and 2, and then the store is reset.
      if (off_ < data_.size()) {
        size_t n = std::min(b.size(), data_.size() - off_);
        std::memcpy(b.data(), data_.data() + off_, n);
        off_ += n;
        if (off_ == data_.size()) data_.clear(), off_ = 0;
        co_return n;
      }
      if (!isTLS()) co_return co_await conn_->Read(b);
      // Application-data records.
      auto n = co_await readUntil(*conn_, in_, [](const Bytes& in) -> size_t {
        // A record is complete once its 5-byte header and the big-endian length in bytes 3 and 4
        // are covered: a length of 0x0010 asks for 21 bytes in all.
        if (in.size() < 5) return 0;
        size_t l = tools::BE16(in.data() + 3);
        return in.size() >= 5 + l ? 5 + l : 0;
      });
      if (!n) co_return Fail(n.error());
      // After the handshake only application data (type 0x17) is expected; another record type
      // fails the connection.
      if (in_[0] != std::byte{0x17}) co_return Fail(Error::New("test server: not application data"));
      data_.assign(in_.begin() + 5, in_.begin() + static_cast<long>(*n));
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(*n));
    }
  }

  // Returns the caller's byte count, not the larger framed size, because the layers above count
  // their own bytes.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    Bytes out;
    // The HTTP response head goes out once, in the same write as the first answer.
    if (isHTTP() && !answered_) {
      put(out,
          "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
          "Server: nginx\r\nVary: Accept-Encoding\r\n\r\n");
    }
    answered_ = true;
    if (isTLS()) {
      // Each record carries at most 4000 bytes, so 10000 bytes leave as records of 4000, 4000 and
      // 2000. An empty write makes no record.
      for (size_t at = 0; at < b.size(); at += 4000) {
        size_t n = std::min<size_t>(4000, b.size() - at);
        out.insert(out.end(), {std::byte{0x17}, std::byte{3}, std::byte{3}});
        tools::PutBE16(out, static_cast<uint16_t>(n));
        tools::Append(out, b.subspan(at, n));
      }
    } else {
      tools::Append(out, b);
    }
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  // Names net::Conn's version to step past ForwardConn's. Buffer traffic has to go through the
  // Read and Write above, or it would miss the framing.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  bool isHTTP() const { return cfg_.obfs == "http_simple" || cfg_.obfs == "http_post"; }
  // A prefix match, so every obfs name that begins this way shares one handshake and record
  // format.
  bool isTLS() const { return cfg_.obfs.starts_with("tls1.2_ticket"); }
  ssr::obfs::Base base() const { return {"", 0, key_, 0, cfg_.obfsParam, &tools::Entropy::System()}; }

  // Checks the client's opening and sends the answer where the obfs has one. Payload that arrived
  // with the opening must not be lost: HTTP moves it to data_, since Read never looks at in_ for
  // that obfs, while TLS leaves it in in_, where Read looks for records.
  Task<Result<void>> prelude() {
    if (isHTTP()) {
      auto n = co_await readUntil(*conn_, in_, [](const Bytes& in) -> size_t {
        std::string_view s(reinterpret_cast<const char*>(in.data()), in.size());
        size_t e = s.find("\r\n\r\n");
        return e == std::string_view::npos ? 0 : e + 4;
      });
      if (!n) co_return Fail(n.error());
      std::string head(reinterpret_cast<const char*>(in_.data()), *n);
      std::string want = cfg_.obfs == "http_post" ? "POST /" : "GET /";
      if (!head.starts_with(want)) co_return Fail(Error::New("test server: bad request line"));
      // The first payload bytes travel percent-encoded in the request path. For "GET /%05%ab" the
      // loop starts at index 5, takes 0x05, steps to 8, takes 0xab, and stops at the first
      // character that is not a percent sign.
      for (size_t i = want.size(); head[i] == '%'; i += 3)
        data_.push_back(std::byte(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
      // What follows the blank line continues the payload, so it goes behind the bytes taken from
      // the path.
      data_.insert(data_.end(), in_.begin() + static_cast<long>(*n), in_.end());
      in_.clear();
    } else if (cfg_.obfs == "random_head") {
      auto n = co_await readUntil(*conn_, in_, [](const Bytes& in) -> size_t {
        // The head does not state its length, so each possible end from 8 to 103 bytes is tried.
        // The right one is where the last four bytes, little-endian, are the complement of the
        // CRC32 of the bytes before them.
        for (size_t k = 8; k <= in.size() && k <= 103; ++k) {
          if (tools::LE32(in.data() + k - 4) == 0xFFFFFFFFu - tools::CRC32(std::span(in).first(k - 4))) return k;
        }
        return 0;
      });
      if (!n) co_return Fail(n.error());
      // Drops the whole buffer, including anything behind the head. This relies on the client
      // holding its data back until it has the server's head.
      in_.clear();
      Bytes head = ssr::obfs::RandomHead(tools::Entropy::System());
      auto w = co_await conn_->Write(head);
      if (!w) co_return Fail(w.error());
    } else if (isTLS()) {
      auto recordEnd = [](const Bytes& in) -> size_t {
        if (in.size() < 5) return 0;
        size_t l = tools::BE16(in.data() + 3);
        return in.size() >= 5 + l ? 5 + l : 0;
      };
      auto n = co_await readUntil(*conn_, in_, recordEnd);
      if (!n) co_return Fail(n.error());
      auto hello = std::span<const std::byte>(in_).first(*n);
      // The session id ends at byte 76: 5 bytes of record header, 4 of handshake header, 2 of
      // version, 32 of random, 1 of id length and 32 of id. The slices below depend on this
      // minimum.
      if (*n < 76) co_return Fail(Error::New("test server: short hello"));
      Bytes id(hello.begin() + 44, hello.begin() + 76);
      // The client's random field starts at byte 11. Its first 22 bytes are signed together with
      // the session id, and the last 10, from byte 33, are the MAC.
      if (ssr::obfs::TLSMac(base(), id, hello.subspan(11, 22)) != tail10(hello.subspan(33))) {
        co_return Fail(Error::New("test server: hello MAC"));
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<long>(*n));
      Bytes hs = serverHandshake(id);
      if (auto w = co_await conn_->Write(hs); !w) co_return Fail(w.error());
      // ChangeCipherSpec, then the Finished record signed over the 33 bytes before its MAC.
      auto f = co_await readUntil(*conn_, in_, [](const Bytes& in) -> size_t { return in.size() >= 43 ? 43 : 0; });
      if (!f) co_return Fail(f.error());
      // The 43 bytes are a 6-byte ChangeCipherSpec record, a 5-byte record header and a 32-byte
      // body whose last 10 bytes are the MAC. Only the first type byte is compared directly; the
      // MAC covers the rest.
      if (in_[0] != std::byte{0x14} ||
          ssr::obfs::TLSMac(base(), id, std::span(in_).first(33)) != tail10(std::span(in_).subspan(33))) {
        co_return Fail(Error::New("test server: finish MAC"));
      }
      // Removes exactly the finish, so application data that came in the same read stays for Read.
      in_.erase(in_.begin(), in_.begin() + 43);
    }
    co_return Result<void>{};
  }

  // Copies the first 10 bytes of the span, so the caller passes one that starts at the MAC and
  // holds at least 10 bytes.
  static std::array<std::byte, 10> tail10(std::span<const std::byte> s) {
    std::array<std::byte, 10> a{};
    std::memcpy(a.data(), s.data(), 10);
    return a;
  }

  // Builds the whole server answer as one block, because the MAC at its very end covers all the
  // bytes before it. The client's session id is echoed and also goes into both MACs.
  Bytes serverHandshake(const Bytes& id) {
    auto& rand = tools::Entropy::System();
    Bytes hello{std::byte{3}, std::byte{3}};
    tools::PutLE32(hello, 0);
    Bytes r18(18);
    rand.Bytes(r18);
    tools::Append(hello, r18);
    // The random field is signed the way the client signs its own: 4 zero bytes and 18 random ones
    // make the 22 signed bytes, and the 10-byte MAC fills the field up to 32.
    auto mac = ssr::obfs::TLSMac(base(), id, std::span(hello).subspan(2, 22));
    tools::Append(hello, mac);
    hello.push_back(std::byte{0x20});
    tools::Append(hello, id);
    for (uint8_t x : {0xc0, 0x2f, 0x00, 0x00, 0x05, 0xff, 0x01, 0x00, 0x01, 0x00}) hello.push_back(std::byte(x));
    Bytes out{std::byte{0x16}, std::byte{3}, std::byte{3}};
    // The record length counts the 4-byte handshake header as well. The hello body is 77 bytes
    // here, so the record says 81 and the handshake header 77, with the top byte of its three-byte
    // length written as zero.
    tools::PutBE16(out, static_cast<uint16_t>(hello.size() + 4));
    out.insert(out.end(), {std::byte{2}, std::byte{0}});
    tools::PutBE16(out, static_cast<uint16_t>(hello.size()));
    tools::Append(out, hello);
    // A session ticket record, then ChangeCipherSpec and a Finished of 32 or 40 bytes.
    Bytes ticket(96);
    rand.Bytes(ticket);
    // The record length of 100 is the 4-byte handshake header plus the 96 ticket bytes.
    out.insert(out.end(), {std::byte{0x16}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{100}, std::byte{4},
                           std::byte{0}, std::byte{0}, std::byte{96}});
    tools::Append(out, ticket);
    out.insert(out.end(), {std::byte{0x14}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{1}, std::byte{1}});
    size_t fin = rand.Intn(2) ? 40 : 32;
    out.insert(out.end(), {std::byte{0x16}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte(fin)});
    // Ten bytes of the Finished body are kept for the MAC, which leaves 22 or 30 random ones.
    Bytes r(fin - 10);
    rand.Bytes(r);
    tools::Append(out, r);
    // Signs everything from the first record through the random bytes just added, so nothing may
    // be inserted or changed in the block after this.
    tools::Append(out, ssr::obfs::TLSMac(base(), id, out));
    return out;
  }

  ServerConfig cfg_;
  Bytes key_;
  bool prelude_ = false, answered_ = false;
  // in_ holds bytes as they came from the wire and not yet consumed; data_ holds decoded payload
  // not yet handed out, with off_ marking how far Read has got in it.
  Bytes in_, data_;
  size_t off_ = 0;
};

// --- protocols, server side ---------------------------------------------------------------------

inline Error serverErr(std::string_view what) { return Error::New("test server: " + std::string(what)); }

// Decrypts a single block under a key derived from the Base64 text of the user key plus the
// protocol name as salt. The input must hold at least 16 bytes.
inline Bytes aesDecryptBlock(std::span<const std::byte> userKey, std::string_view salt, std::span<const std::byte> in) {
  auto key = shadowsocks::crypto::Kdf(tools::Base64(userKey) + std::string(salt), 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {}, out[32];
  int n = 0;
  EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  // With padding on, OpenSSL would hold back the last block until the final call, and the only
  // block here would never come out.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_DecryptUpdate(c, out, &n, reinterpret_cast<const unsigned char*>(in.data()), 16);
  EVP_CIPHER_CTX_free(c);
  return Bytes(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + 16);
}

// The user key a multi-user server holds for the configuration's parameter.
inline Bytes serverUserKey(const ServerConfig& c, const Bytes& key, bool hashMD5, bool hashSHA1) {
  // Without a colon there is no separate user and the server key itself is used. Otherwise the key
  // is the text between the first and second colon: "7:abc:x" gives "abc", and so does "7:abc".
  size_t colon = c.protocolParam.find(':');
  if (colon == std::string::npos) return key;
  std::string k = c.protocolParam.substr(colon + 1);
  k = k.substr(0, k.find(':'));
  if (hashMD5) {
    auto d = tools::MD5Sum(tools::AsBytes(k));
    return {d.begin(), d.end()};
  }
  if (hashSHA1) {
    auto d = tools::SHA1Sum(tools::AsBytes(k));
    return {d.begin(), d.end()};
  }
  auto b = tools::AsBytes(k);
  return {b.begin(), b.end()};
}

// Server codec of auth_sha1_v4. Decode returns how many bytes it consumed; an incomplete frame is
// left uncounted and has to be passed in again with more data behind it.
class SHA1V4Server final : public ssr::protocol::Instance {
 public:
  SHA1V4Server(Bytes key, Bytes iv) : key_(std::move(key)), iv_(std::move(iv)) {}
  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    while (in.size() - used >= 4) {
      const std::byte* f = in.data() + used;
      size_t l = tools::BE16(f);
      if (in.size() - used < l) break;
      if (!authed_) {
        // The first frame proves the key twice: a CRC32 over its length, the protocol name and the
        // key, then ten bytes of HMAC-SHA1 under IV plus key over the rest of the frame.
        Bytes check(f, f + 2);
        put(check, "auth_sha1_v4");
        tools::Append(check, key_);
        if (tools::CRC32(check) != tools::LE32(f + 2)) return Fail(serverErr("auth crc"));
        Bytes mk = iv_;
        tools::Append(mk, key_);
        auto mac = tools::HmacSHA1(mk, {f, l - 10});
        if (std::memcmp(mac.data(), f + l - 10, 10) != 0) return Fail(serverErr("auth mac"));
        // The padding length counts its own field, and 0xFF announces a two-byte length behind it.
        // Twelve more bytes sit before the payload: a length byte of 5 puts the payload at 6 + 5 +
        // 12 = 23.
        size_t pos = 6 + (uint8_t(f[6]) != 0xFF ? uint8_t(f[6]) : tools::BE16(f + 7)) + 12;
        tools::Append(out, {f + pos, l - 10 - pos});
        authed_ = true;
      } else {
        // Later frames carry no keyed check: the low half of a CRC32 guards the length and an
        // Adler32 guards the whole frame.
        if ((tools::CRC32({f, 2}) & 0xFFFF) != tools::LE16(f + 2)) return Fail(serverErr("crc"));
        if (tools::Adler32({f, l - 4}) != tools::LE32(f + l - 4)) return Fail(serverErr("adler"));
        size_t pos = 4 + (uint8_t(f[4]) != 0xFF ? uint8_t(f[4]) : tools::BE16(f + 5));
        tools::Append(out, {f + pos, l - 4 - pos});
      }
      used += l;
    }
    return used;
  }
  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    // Pieces and padding stay within the 8191-byte frame limit.
    for (size_t at = 0; at < data.size(); at += 7800) {
      auto p = data.subspan(at, std::min<size_t>(7800, data.size() - at));
      size_t start = out.size();
      size_t r = tools::Entropy::System().Intn(300);
      // Counts the full frame: 2 length bytes, 2 of CRC, 1 or 3 for the padding length and 4 of
      // Adler32, hence 9 or 11. A full 7800-byte piece with r = 299 gives 8110.
      tools::PutBE16(out, static_cast<uint16_t>(p.size() + r + (r < 128 ? 9 : 11)));
      tools::PutLE16(out, static_cast<uint16_t>(tools::CRC32(std::span(out).subspan(start, 2)) & 0xFFFF));
      if (r < 128) {
        out.push_back(std::byte(r + 1));
      } else {
        out.push_back(std::byte{0xFF});
        // The stored padding length includes the three bytes of its own field, so r = 200 is
        // written as 203; the short form above adds 1 in the same way.
        tools::PutBE16(out, static_cast<uint16_t>(r + 3));
      }
      out.resize(out.size() + r);
      tools::Append(out, p);
      // Has to come last, since the checksum covers the header, the padding and the payload of
      // this frame.
      tools::PutLE32(out, tools::Adler32(std::span(out).subspan(start)));
    }
    return {};
  }

 private:
  Bytes key_, iv_;
  bool authed_ = false;
};

// Server codec of auth_aes128_md5 and auth_aes128_sha1, which differ here in the HMAC hash and the
// salt of the encrypted block. Lengths are little-endian, unlike those of SHA1V4Server.
class AES128Server final : public ssr::protocol::Instance {
 public:
  AES128Server(Bytes key, Bytes iv, Bytes userKey, bool sha1)
      : key_(std::move(key)), iv_(std::move(iv)), userKey_(std::move(userKey)), sha1_(sha1) {}
  // Truncates the HMAC to its first n bytes; n must not exceed 16 with MD5 or 20 with SHA-1.
  Bytes mac(std::span<const std::byte> k, std::span<const std::byte> d, size_t n) const {
    Bytes m;
    if (sha1_) {
      auto h = tools::HmacSHA1(k, d);
      m.assign(h.begin(), h.begin() + static_cast<long>(n));
    } else {
      auto h = tools::HmacMD5(k, d);
      m.assign(h.begin(), h.begin() + static_cast<long>(n));
    }
    return m;
  }
  // The frame number is part of the MAC key, so a lost, repeated or reordered frame fails its
  // check.
  Bytes frameKey(uint32_t id) const {
    Bytes k = userKey_;
    tools::PutLE32(k, id);
    return k;
  }
  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    Bytes k1 = iv_;
    tools::Append(k1, key_);
    while (in.size() - used > 4) {
      const std::byte* f = in.data() + used;
      if (!authed_) {
        // The fixed head is 31 bytes: 1 byte with a 6-byte MAC, then 20 bytes with a 4-byte MAC.
        // Of those 20, the last 16 are the encrypted block that holds the total and padding
        // lengths.
        if (in.size() - used < 31) break;
        if (mac(k1, {f, 1}, 6) != Bytes(f + 1, f + 7)) return Fail(serverErr("check mac"));
        if (mac(k1, {f + 7, 20}, 4) != Bytes(f + 27, f + 31)) return Fail(serverErr("block mac"));
        auto block = aesDecryptBlock(userKey_, sha1_ ? "auth_aes128_sha1" : "auth_aes128_md5", {f + 11, 16});
        size_t total = tools::LE16(block.data() + 12), r = tools::LE16(block.data() + 14);
        // The head has been checked but no state has changed, so the next call simply checks it
        // again once more data is there.
        if (in.size() - used < total) break;
        if (mac(userKey_, {f, total - 4}, 4) != Bytes(f + total - 4, f + total)) return Fail(serverErr("auth mac"));
        // Payload sits between the 31-byte head plus padding and the 4-byte MAC, so a total of 100
        // with r = 20 leaves 45 bytes.
        tools::Append(out, {f + 31 + r, total - 35 - r});
        authed_ = true;
        used += total;
        continue;
      }
      auto k = frameKey(recv_);
      if (mac(k, {f, 2}, 2) != Bytes(f + 2, f + 4)) return Fail(serverErr("length mac"));
      size_t l = tools::LE16(f);
      if (in.size() - used < l) break;
      if (mac(k, {f, l - 4}, 4) != Bytes(f + l - 4, f + l)) return Fail(serverErr("frame mac"));
      // Counted only once the frame is whole and verified; an incomplete one must be tried again
      // under the same number.
      ++recv_;
      size_t pos = 4 + (uint8_t(f[4]) != 0xFF ? uint8_t(f[4]) : tools::LE16(f + 5));
      tools::Append(out, {f + pos, l - 4 - pos});
      used += l;
    }
    return used;
  }
  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    for (size_t at = 0; at < data.size(); at += 7800) {
      auto p = data.subspan(at, std::min<size_t>(7800, data.size() - at));
      size_t start = out.size();
      size_t r = tools::Entropy::System().Intn(300);
      // One number per piece, used for both the length MAC and the closing frame MAC, so a write
      // of 10000 bytes uses two numbers.
      auto k = frameKey(pack_++);
      tools::PutLE16(out, static_cast<uint16_t>(p.size() + r + (r < 128 ? 9 : 11)));
      tools::Append(out, mac(k, std::span(out).subspan(start, 2), 2));
      if (r < 128) {
        out.push_back(std::byte(r + 1));
      } else {
        out.push_back(std::byte{0xFF});
        tools::PutLE16(out, static_cast<uint16_t>(r + 3));
      }
      out.resize(out.size() + r);
      tools::Append(out, p);
      tools::Append(out, mac(k, std::span(out).subspan(start), 4));
    }
    return {};
  }
  // Client datagrams: payload, user id, MAC under the user key; replies: payload, MAC under the key.
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    if (d.size() < 8 || mac(userKey_, d.first(d.size() - 4), 4) != Bytes(d.end() - 4, d.end())) {
      return Fail(serverErr("datagram mac"));
    }
    // Cuts off the 4-byte user id and the 4-byte MAC. The result is a view into the caller's
    // buffer, not a copy.
    return d.first(d.size() - 8);
  }
  Result<void> EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    tools::Append(out, payload);
    tools::Append(out, mac(key_, payload, 4));
    return {};
  }

 private:
  Bytes key_, iv_, userKey_;
  bool sha1_;
  bool authed_ = false;
  // Each direction numbers its frames on its own, from 1; the client's authentication frame is not
  // counted.
  uint32_t recv_ = 1, pack_ = 1;
};

// Server codec of the auth_chain protocols. The hash of each frame masks the length and seeds the
// padding of the next one in that direction, so frames must be handled strictly in order and the
// random generators drawn from in the same sequence as at the client.
class ChainServer final : public ssr::protocol::Instance {
 public:
  ChainServer(Bytes key, Bytes iv, Bytes userKey, bool variantB, int overhead)
      : key_(std::move(key)), iv_(std::move(iv)), userKey_(std::move(userKey)), b_(variantB), overhead_(overhead) {
    // Only the variant with size lists needs them. They are drawn from the key alone, so both ends
    // get equal lists, 4 to 11 sizes in the first and 8 to 23 in the second.
    if (!b_) return;
    tools::XorShift128Plus g;
    g.InitFromBin(key_);
    auto fill = [&](std::vector<uint64_t>& l, uint64_t n) {
      // The chained remainders keep sizes below 1440 and make small ones more frequent: a draw of
      // 2100 becomes 60.
      for (uint64_t i = 0; i < n; ++i) l.push_back(g.Next() % 2340 % 2040 % 1440);
      // Sorted because rlen searches the lists by binary search.
      std::sort(l.begin(), l.end());
    };
    fill(l1_, g.Next() % 8 + 4);
    fill(l2_, g.Next() % 16 + 8);
  }

  Result<size_t> Decode(Bytes& out, std::span<std::byte> in) override {
    size_t used = 0;
    if (!authed_) {
      // The client's head is 36 bytes: 4 bytes with 8 of their HMAC, then 20 bytes with 4 of
      // theirs. The 20 bytes are verified but not decrypted.
      if (in.size() < 36) return 0;
      Bytes k1 = iv_;
      tools::Append(k1, key_);
      auto lc = tools::HmacMD5(k1, in.first(4));
      if (std::memcmp(lc.data(), in.data() + 4, 8) != 0) return Fail(serverErr("chain client hash"));
      auto ls = tools::HmacMD5(userKey_, in.subspan(12, 20));
      if (std::memcmp(ls.data(), in.data() + 32, 4) != 0) return Fail(serverErr("chain server hash"));
      // The full 16-byte hashes are kept though only parts were sent: the first starts the
      // client's chain, the second the server's. Until this has run, Encode has neither a seed nor
      // a keystream.
      lastClient_ = lc;
      lastServer_ = ls;
      enc_ = rc4(lc);
      // Same key as for sending, but a separate keystream object, since each direction advances at
      // its own pace.
      dec_ = rc4(lc);
      authed_ = true;
      used = 36;
    }
    while (in.size() - used >= 4) {
      std::byte* f = in.data() + used;
      // The length is masked with the last two bytes of the previous hash: 0x1234 on the wire with
      // a mask of 0x1030 means 0x0204, or 516 bytes.
      size_t p = tools::LE16(f) ^ tools::LE16(lastClient_.data() + 14);
      size_t r = rlen(p, lastClient_, gc_);
      // Stopping here loses nothing: rlen seeds the generator anew whenever it draws, so the next
      // attempt finds the same padding length.
      if (in.size() - used < p + r + 4) break;
      Bytes k = userKey_;
      tools::PutLE32(k, recv_);
      auto h = tools::HmacMD5(k, {f, p + r + 2});
      if (std::memcmp(h.data(), f + p + r + 2, 2) != 0) return Fail(serverErr("chain frame mac"));
      lastClient_ = h;
      // Padding surrounds the payload, and the split is the next draw from the generator rlen has
      // just used. With r = 100 and a remainder of 37 the payload starts at byte 39, and 63 bytes
      // of padding follow it.
      size_t pos = 2 + (p && r ? static_cast<size_t>((gc_.Next() % 8589934609ull) % r) : 0);
      // Decrypts in place, so this must wait until the HMAC over the encrypted bytes has been
      // taken, and must run once per frame to keep the keystream aligned.
      dec_->XOR(f + pos, f + pos, p);
      tools::Append(out, {f + pos, p});
      ++recv_;
      used += p + r + 4;
    }
    return used;
  }

  Result<void> Encode(Bytes& out, std::span<const std::byte> data) override {
    // Declared outside the condition because data points into it for the rest of the call.
    Bytes first;
    // The first reply starts with two random bytes that count as payload, so 3000 bytes of data
    // are cut as 3002, into pieces of 2800 and 202.
    if (pack_ == 1) {
      first.resize(2);
      tools::Entropy::System().Bytes(first);
      tools::Append(first, data);
      data = first;
    }
    for (size_t at = 0; at < data.size(); at += 2800) {
      auto p = data.subspan(at, std::min<size_t>(2800, data.size() - at));
      size_t start = out.size();
      tools::PutLE16(out, static_cast<uint16_t>(p.size() ^ tools::LE16(lastServer_.data() + 14)));
      size_t r = rlen(p.size(), lastServer_, gs_);
      // Bytes of padding that go ahead of the payload; the other r - s follow it. This draw must
      // come right after rlen, as in Decode.
      size_t s = r && !p.empty() ? static_cast<size_t>((gs_.Next() % 8589934609ull) % r) : r;
      out.resize(out.size() + s);
      size_t at2 = out.size();
      tools::Append(out, p);
      enc_->XOR(out.data() + at2, out.data() + at2, p.size());
      out.resize(out.size() + r - s);
      Bytes k = userKey_;
      tools::PutLE32(k, pack_++);
      // Taken over the masked length, the padding and the encrypted payload. Two bytes of it are
      // sent and all 16 are kept for the next frame.
      lastServer_ = tools::HmacMD5(k, std::span(out).subspan(start));
      tools::Append(out, std::span(lastServer_).first(2));
    }
    return {};
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    size_t n = d.size();
    if (n < 9 || tools::HmacMD5(userKey_, d.first(n - 1))[0] != d[n - 1]) return Fail(serverErr("chain datagram mac"));
    // The trailer is 8 bytes: 3 that seed the padding length and the keystream, 4 left unread
    // here, and the check byte. With n = 100 and a padding of 30, the payload is the first 62
    // bytes.
    auto m = tools::HmacMD5(key_, d.subspan(n - 8, 3));
    size_t r = udpLen(m);
    if (n < 8 + r) return Fail(serverErr("chain datagram length"));
    auto payload = d.first(n - 8 - r);
    rc4(m)->XOR(payload.data(), payload.data(), payload.size());
    return payload;
  }
  Result<void> EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    std::byte rnd[7];
    tools::Entropy::System().Bytes(rnd);
    auto m = tools::HmacMD5(key_, rnd);
    size_t r = udpLen(m);
    tools::Append(out, payload);
    // Works from the start of the output, so it must be empty on entry. The seed bytes go behind
    // the padding in clear, as the receiver needs them to find the payload's end.
    rc4(m)->XOR(out.data(), out.data(), payload.size());
    out.resize(out.size() + r);
    tools::Append(out, rnd);
    out.push_back(tools::HmacMD5(userKey_, out)[0]);
    return {};
  }

 private:
  // Returns a fresh keystream from its first byte, keyed by the user key and the given hash.
  shadowsocks::crypto::KeystreamPtr rc4(std::span<const std::byte> x) {
    return *shadowsocks::crypto::NewRC4(shadowsocks::crypto::Kdf(tools::Base64(userKey_) + tools::Base64(x), 16));
  }
  static size_t udpLen(std::span<const std::byte> m) {
    tools::XorShift128Plus g;
    g.InitFromBin(m);
    return static_cast<size_t>(g.Next() % 127);
  }
  // Longer payloads get a smaller bound: 1000 bytes draw at most 126 bytes of padding, 100 bytes
  // up to 1020.
  static uint64_t tail(size_t n, uint64_t v) { return v % (n > 1300 ? 31 : n > 900 ? 127 : n > 400 ? 521 : 1021); }
  // Padding length for a payload of n bytes. It depends only on the previous hash, n and the fixed
  // lists, which lets the receiver compute it before the frame is complete. Payloads above the
  // limit get none and draw nothing.
  size_t rlen(size_t n, std::span<const std::byte> last, tools::XorShift128Plus& g) {
    if (!b_) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(last, static_cast<uint16_t>(n));
      return static_cast<size_t>(tail(n, g.Next()));
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(last, static_cast<uint16_t>(n));
    uint64_t want = n + static_cast<uint64_t>(overhead_);
    // Finds the first listed size that fits, then moves on by a random step. With sizes 100, 300,
    // 700, 1200 and want = 200, pos is 1; a step of 2 picks 1200 and gives 1000 bytes of padding,
    // and a step of 3 leaves the list for the second one.
    size_t pos = static_cast<size_t>(std::lower_bound(l1_.begin(), l1_.end(), want) - l1_.begin());
    uint64_t f = pos + g.Next() % l1_.size();
    if (f < l1_.size()) return static_cast<size_t>(l1_[f] - want);
    pos = static_cast<size_t>(std::lower_bound(l2_.begin(), l2_.end(), want) - l2_.begin());
    f = pos + g.Next() % l2_.size();
    if (f < l2_.size()) return static_cast<size_t>(l2_[f] - want);
    // Past the end of the second list there is no padding unless the step was the largest possible
    // one; that case alone goes on to another draw.
    if (f < pos + l2_.size() - 1) return 0;
    return static_cast<size_t>(tail(n, g.Next()));
  }

  Bytes key_, iv_, userKey_;
  bool b_;
  int overhead_;
  std::vector<uint64_t> l1_, l2_;
  bool authed_ = false;
  std::array<std::byte, 16> lastClient_{}, lastServer_{};
  shadowsocks::crypto::KeystreamPtr enc_, dec_;
  // One generator for client frames and one for server frames, because a frame's two uses of it,
  // length and split, must not be disturbed by the other direction.
  tools::XorShift128Plus gc_, gs_;
  uint32_t recv_ = 1, pack_ = 1;
};

// The server codec of a configuration for one stream (iv: the client's IV) or for datagrams.
inline ssr::protocol::InstancePtr serverCodec(const ServerConfig& c, const Bytes& key, const Bytes& iv) {
  // A null result means that the protocol adds no framing, and callers then leave the layer out.
  const auto& p = c.protocol;
  if (p == "auth_sha1_v4") return std::make_unique<SHA1V4Server>(key, iv);
  if (p == "auth_aes128_md5" || p == "auth_aes128_sha1") {
    bool sha1 = p == "auth_aes128_sha1";
    return std::make_unique<AES128Server>(key, iv, serverUserKey(c, key, !sha1, sha1), sha1);
  }
  if (p.starts_with("auth_chain")) {
    // Wire bytes added to each chunk, which the list variant counts toward its target sizes: 2 of
    // length and 2 of MAC, plus a 5-byte record header under the TLS obfs.
    int overhead = 4 + (c.obfs.starts_with("tls1.2_ticket") ? 5 : 0);
    return std::make_unique<ChainServer>(key, iv, serverUserKey(c, key, false, false), p == "auth_chain_b", overhead);
  }
  return nullptr;  // origin
}

// --- the server -------------------------------------------------------------------------------

class Server {
 public:
  // Listens on loopback (TCP and UDP on one port) on ex.
  Server(asio::any_io_executor ex, ServerConfig cfg) : cfg_(std::move(cfg)), keys_(keysOf(cfg_)), acc_(ex), udp_(ex) {
    // TCP on a free port, UDP on the same number: another test may hold that UDP port, so a
    // clash takes the next free TCP port.
    for (int tries = 0;; ++tries) {
      acc_ = asio::ip::tcp::acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      boost::system::error_code ec;
      udp_.open(asio::ip::udp::v4());
      udp_.bind({asio::ip::address_v4::loopback(), acc_.local_endpoint().port()}, ec);
      if (!ec) break;
      // The socket must be closed before the next round opens it again.
      udp_.close();
      if (tries == 50) throw boost::system::system_error(ec, "test server: no port free for TCP and UDP");
    }
    asio::co_spawn(ex, accept(), asio::detached);
    asio::co_spawn(ex, datagrams(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  // Closing makes the pending accept and receive fail, which ends both loops. Connections already
  // being served go on until their own end.
  void Stop() {
    boost::system::error_code ec;
    acc_.close(ec);
    udp_.close(ec);
  }
  // Connection tasks may outlive the server object: what they report lives apart.
  struct Stats {
    int served = 0, failed = 0;
    std::string lastError;
  };
  const Stats& stats() const { return *stats_; }

 private:
  Task<> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      s.set_option(asio::ip::tcp::no_delay(true));
      // Passes copies and the shared counters, so the connection task holds no reference to the
      // server object.
      asio::co_spawn(acc_.get_executor(), serve(cfg_, keys_, stats_, net::TcpConn::New(std::move(s))), asio::detached);
    }
  }

  // Takes its arguments by value because they must live in the coroutine's frame; serveOne borrows
  // them from there. A connection is counted when it ends, not when it is accepted.
  static Task<> serve(ServerConfig cfg, Keys keys, std::shared_ptr<Stats> stats, net::ConnPtr raw) {
    auto r = co_await serveOne(cfg, keys, raw);
    if (!r) {
      ++stats->failed;
      stats->lastError = r.error().Message();
    } else {
      ++stats->served;
    }
    (void)raw->Close();
  }

  static Task<Result<void>> serveOne(const ServerConfig& cfg, const Keys& keys, net::ConnPtr raw) {
    net::ConnPtr c = std::make_shared<ObfsServerConn>(raw, cfg, keys.key);
    c = keys.cipher->StreamConn(c);
    Bytes iv;
    // The codec's first-frame check needs the client's IV, so it is read before the codec is made;
    // this read also sets off the obfs prelude. Without such a cipher connection the IV stays
    // empty.
    if (auto* s = dynamic_cast<shadowsocks::shadowstream::Conn*>(c.get())) {
      auto v = co_await s->ObtainReadIV();
      if (!v) co_return Fail(v.error());
      iv.assign(v->begin(), v->end());
    }
    if (auto codec = serverCodec(cfg, keys.key, iv)) c = std::make_shared<ssr::protocol::Conn>(c, std::move(codec));
    auto a = co_await socks5::ReadAddr0(*c);
    if (!a) co_return Fail(a.error());
    std::byte b[16384];
    for (;;) {
      auto n = co_await c->Read(b);
      // A client closing between reads is the normal end and counts as served; an end inside the
      // address counts as failed.
      if (!n) co_return n.error().Is(net::ErrEOF()) ? Result<void>{} : Fail(n.error());
      auto w = co_await c->Write({b, *n});
      if (!w) co_return Fail(w.error());
    }
  }

  Task<> datagrams() {
    std::vector<std::byte> b(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(b), from, kUseTuple);
      if (ec) co_return;
      auto out = reply(std::span(b).first(n));
      if (!out.empty()) co_await udp_.async_send_to(asio::buffer(out), from, kUseTuple);
    }
  }

  // The echo of one datagram, or nothing for one that does not open.
  Bytes reply(std::span<std::byte> d) {
    auto* stream = dynamic_cast<const shadowsocks::shadowstream::Cipher*>(streamCipher());
    std::span<std::byte> plain = d;
    if (cfg_.cipher != "none") {
      auto p = shadowsocks::shadowstream::UnpackInplace(d, *stream);
      if (!p) return {};
      plain = *p;
    }
    // Made anew for each datagram and without an IV, since the packet methods use only the keys
    // and keep nothing between calls.
    auto codec = serverCodec(cfg_, keys_.key, {});
    if (codec) {
      auto p = codec->DecodePacket(plain);
      if (!p) return {};
      plain = *p;
    }
    size_t alen = socks5::AddrLen(plain);
    if (alen == 0) return {};
    // The address header stays in front, so the reply names as its source the address the datagram
    // was sent to.
    Bytes echo(plain.begin(), plain.end());
    Bytes framed;
    if (codec) {
      (void)codec->EncodePacket(framed, echo);
    } else {
      framed = echo;
    }
    if (cfg_.cipher == "none") return framed;
    // The spare 64 bytes leave room for the IV that goes ahead of the encrypted data.
    Bytes out(framed.size() + 64);
    auto p = shadowsocks::shadowstream::Pack(out, framed, *stream);
    return p ? Bytes(p->begin(), p->end()) : Bytes{};
  }

  // Builds the cipher on first use and keeps it; stream_ owns the object and the returned pointer
  // is borrowed. CTR is tested before the general AES case, which would otherwise take those names
  // too.
  const shadowsocks::shadowstream::Cipher* streamCipher() {
    if (!stream_) {
      std::string name = cfg_.cipher;
      for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto key = keys_.key;
      if (name == "RC4-MD5")
        stream_ = *shadowsocks::shadowstream::RC4MD5(key);
      else if (name.starts_with("AES") && name.ends_with("CTR"))
        stream_ = *shadowsocks::shadowstream::AESCTR(key);
      else if (name.starts_with("AES"))
        stream_ = *shadowsocks::shadowstream::AESCFB(key);
      else if (name == "CHACHA20-IETF")
        stream_ = *shadowsocks::shadowstream::Chacha20IETF(key);
      else if (name == "CHACHA20")
        stream_ = *shadowsocks::shadowstream::ChaCha20(key);
      else
        stream_ = *shadowsocks::shadowstream::Xchacha20(key);
    }
    return stream_.get();
  }

  ServerConfig cfg_;
  Keys keys_;
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  asio::ip::tcp::acceptor acc_;
  asio::ip::udp::socket udp_;
  shadowsocks::shadowstream::CipherPtr stream_;
};

// Forwards connections to `target`, cutting everything into one-byte writes both ways.
class OneByteRelay {
 public:
  OneByteRelay(asio::any_io_executor ex, uint16_t target)
      : acc_(ex, {asio::ip::address_v4::loopback(), 0}), target_(target) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  Task<> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kUseTuple);
      if (ec) co_return;
      auto a = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto b = std::make_shared<asio::ip::tcp::socket>(acc_.get_executor());
      auto [e2] = co_await b->async_connect({asio::ip::address_v4::loopback(), target_}, kUseTuple);
      // Both sockets go out of scope here, which closes the client's connection, and the relay
      // goes on accepting.
      if (e2) continue;
      // Without this the kernel could join the single bytes into larger segments and the peer
      // would not see them cut up.
      a->set_option(asio::ip::tcp::no_delay(true));
      b->set_option(asio::ip::tcp::no_delay(true));
      // Each direction runs as its own task, and both share the two sockets, which close when the
      // last task lets go of them.
      asio::co_spawn(acc_.get_executor(), pump(a, b), asio::detached);
      asio::co_spawn(acc_.get_executor(), pump(b, a), asio::detached);
    }
  }
  static Task<> pump(std::shared_ptr<asio::ip::tcp::socket> from, std::shared_ptr<asio::ip::tcp::socket> to) {
    std::byte b[4096];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(b), kUseTuple);
      if (ec) break;
      for (size_t i = 0; i < n; ++i) {
        auto [e, w] = co_await asio::async_write(*to, asio::buffer(b + i, 1), kUseTuple);
        if (e) co_return;
      }
    }
    boost::system::error_code ec;
    // Passes on only the end of this direction, so a half-closed connection can still carry its
    // answer back.
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  asio::ip::tcp::acceptor acc_;
  uint16_t target_;
};

}  // namespace vantorel::ssrtest
