/*
 * Turns a configured method name and password into a Method object that wraps streams and packet
 * connections. CreateMethod settles "none" first, hands the 2022 names to New2022Method and looks
 * the rest up in kRows, whose row tells how long a key to derive and which maker turns it into a
 * cipher. The method keeps that keyed cipher and shares it with the streams and packet codecs it
 * creates. A stream starts with the SOCKS form of the destination as its pending header, while
 * datagrams go through ClientPacketConn with a codec of the method's family.
 */
#include "protocol/shadowsocks/client/method.h"

#include <cstring>

#include "protocol/shadowsocks/client/packet_conn.h"
#include "protocol/shadowsocks/client/ss2022.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/shadowsocks/shadowaead/packet.h"
#include "protocol/shadowsocks/shadowstream/stream.h"

namespace vantorel::shadowsocks::client {

// The object is allocated once and not deleted, so the reference stays valid even while other
// statics are being destroyed. Failures wrap it with %w, which keeps it recognisable behind the
// added name.
const Error& ErrUnknownMethod() {
  static const Error& e = *new Error(Error::New("unknown method"));
  return e;
}
const Error& ErrMissingPassword() {
  static const Error& e = *new Error(Error::New("missing password"));
  return e;
}
Task<Result<net::ConnPtr>> Method::DialConn(net::ConnPtr conn, const socks5::Addr& destination) const {
  // Reuses the early form so that each method defines its header in one place. For a 2022 stream
  // the same empty write also builds the salt, the timestamp and the padding.
  auto c = DialEarlyConn(std::move(conn), destination);
  // An empty write sends just the pending header.
  auto w = co_await c->Write({});
  if (!w) co_return Fail(w.error());
  co_return c;
}

namespace {

std::vector<std::byte> addrBytes(const socks5::Addr& a) { return {a.Bytes().begin(), a.Bytes().end()}; }

// "none": the address leads the stream in clear.
class PrefixConn final : public net::ForwardConn<> {
 public:
  PrefixConn(net::ConnPtr c, std::vector<std::byte> prefix) : ForwardConn(std::move(c)), prefix_(std::move(prefix)) {}
  // Joins the pending address and the first payload into one write: a 7-byte IPv4 address and 100
  // bytes of payload leave as 107 bytes, yet 100 is returned because callers count only their own
  // data. The prefix is cleared after the write succeeds, so a failure leaves it pending.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (prefix_.empty()) co_return co_await conn_->Write(b);
    auto out = buf::Buffer::New(prefix_.size() + b.size());
    out.Write(prefix_);
    out.Write(b);
    auto w = co_await conn_->Write(out.Bytes());
    if (!w) co_return Fail(w.error());
    prefix_.clear();
    co_return b.size();
  }
  // Calls net::Conn's version by name instead of ForwardConn's, because a buffer handed straight
  // to conn_ would leave without the prefix while that is still pending.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool ReaderReplaceable() const override { return true; }
  // Reads pass through untouched from the start, but bypassing this object for writes before the
  // prefix has gone out would lose the destination.
  bool WriterReplaceable() const override { return prefix_.empty(); }
  bool NeedHandshake() const override { return !prefix_.empty() || ForwardConn::NeedHandshake(); }

 private:
  std::vector<std::byte> prefix_;
};

// The plaintext is the datagram itself, so sealing changes nothing and opening returns the whole
// packet; ClientPacketConn still adds and parses the address.
class NoneCodec final : public PacketCodec {
 public:
  size_t Headroom() const override { return 0; }
  size_t Tailroom() const override { return 0; }
  Result<void> Seal(buf::Buffer&, uint16_t) const override { return {}; }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override { return pkt; }
};

class NoneMethod final : public Method {
 public:
  const std::string& Name() const override { return name_; }
  bool Unprotected() const override { return true; }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, const socks5::Addr& d) const override {
    return std::make_shared<PrefixConn>(std::move(conn), addrBytes(d));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const override {
    return NewClientPacketConn(std::move(pc), server, std::make_shared<NoneCodec>());
  }

 private:
  std::string name_ = "none";
};

class AeadCodec final : public PacketCodec {
 public:
  explicit AeadCodec(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  size_t Headroom() const override { return c_->SaltSize(); }
  size_t Tailroom() const override { return shadowaead::kTag; }
  // The length is taken before the buffer grows, as it marks where the plaintext sits afterwards.
  // With a 16-byte salt, a 16-byte tag and 107 bytes of content, the buffer becomes 139 bytes and
  // the plaintext is the 107 bytes from offset 16. Pack then writes over the same memory, so the
  // caller must have reserved Headroom() and Tailroom().
  Result<void> Seal(buf::Buffer& b, uint16_t) const override {
    size_t n = b.Len();
    b.ExtendHeader(c_->SaltSize());
    b.Extend(shadowaead::kTag);
    auto p = shadowaead::Pack(b.Bytes(), b.Bytes().subspan(c_->SaltSize(), n), *c_);
    if (!p) return Fail(p.error());
    return {};
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    return shadowaead::UnpackInPlace(pkt, *c_);
  }

 private:
  shadowaead::CipherPtr c_;
};

// One keyed cipher serves the streams and packet codecs made here; they hold it by shared pointer
// and so may outlive the method.
class AeadMethod final : public Method {
 public:
  AeadMethod(std::string name, shadowaead::CipherPtr c) : name_(std::move(name)), c_(std::move(c)) {}
  const std::string& Name() const override { return name_; }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, const socks5::Addr& d) const override {
    return std::make_shared<shadowaead::Conn>(std::move(conn), c_, addrBytes(d));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const override {
    return NewClientPacketConn(std::move(pc), server, std::make_shared<AeadCodec>(c_));
  }

 private:
  std::string name_;
  shadowaead::CipherPtr c_;
};

class StreamCodec final : public PacketCodec {
 public:
  explicit StreamCodec(shadowstream::CipherPtr c) : c_(std::move(c)) {}
  size_t Headroom() const override { return c_->IVSize(); }
  size_t Tailroom() const override { return 0; }
  // Works like the AEAD codec with an IV in front, but this family appends no tag, so the buffer
  // grows only towards the front.
  Result<void> Seal(buf::Buffer& b, uint16_t) const override {
    size_t n = b.Len();
    b.ExtendHeader(c_->IVSize());
    auto p = shadowstream::Pack(b.Bytes(), b.Bytes().subspan(c_->IVSize(), n), *c_);
    if (!p) return Fail(p.error());
    return {};
  }
  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    return shadowstream::UnpackInplace(pkt, *c_);
  }

 private:
  shadowstream::CipherPtr c_;
};

class StreamMethod final : public Method {
 public:
  StreamMethod(std::string name, shadowstream::CipherPtr c) : name_(std::move(name)), c_(std::move(c)) {}
  const std::string& Name() const override { return name_; }
  bool Unprotected() const override { return true; }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, const socks5::Addr& d) const override {
    return std::make_shared<shadowstream::Conn>(std::move(conn), c_, addrBytes(d));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const override {
    return NewClientPacketConn(std::move(pc), server, std::make_shared<StreamCodec>(c_));
  }

 private:
  std::string name_;
  shadowstream::CipherPtr c_;
};

// Exactly one of the two makers is set in each row. CreateMethod tests aead and otherwise calls
// stream without a check, so a row with neither would call a null pointer.
struct Row {
  std::string_view name;
  size_t keySize;
  Result<shadowaead::CipherPtr> (*aead)(std::vector<std::byte>);
  Result<shadowstream::CipherPtr> (*stream)(std::vector<std::byte>);
};

// Several names share one maker, as the three aes-*-gcm rows do with AESGCM; there the key length
// is what tells the variants apart, so keySize must match the name.
const Row kRows[] = {
    {"aes-128-ctr", 16, nullptr, shadowstream::AESCTR},
    {"aes-192-ctr", 24, nullptr, shadowstream::AESCTR},
    {"aes-256-ctr", 32, nullptr, shadowstream::AESCTR},
    {"aes-128-cfb", 16, nullptr, shadowstream::AESCFB},
    {"aes-192-cfb", 24, nullptr, shadowstream::AESCFB},
    {"aes-256-cfb", 32, nullptr, shadowstream::AESCFB},
    {"rc4-md5", 16, nullptr, shadowstream::RC4MD5},
    {"chacha20-ietf", 32, nullptr, shadowstream::Chacha20IETF},
    {"xchacha20", 32, nullptr, shadowstream::Xchacha20},
    {"chacha20", 32, nullptr, shadowstream::ChaCha20},
    {"aes-128-gcm", 16, shadowaead::AESGCM, nullptr},
    {"aes-192-gcm", 24, shadowaead::AESGCM, nullptr},
    {"aes-256-gcm", 32, shadowaead::AESGCM, nullptr},
    {"chacha20-ietf-poly1305", 32, shadowaead::Chacha20Poly1305, nullptr},
    {"xchacha20-ietf-poly1305", 32, shadowaead::XChacha20Poly1305, nullptr},
    {"chacha8-ietf-poly1305", 32, shadowaead::Chacha8Poly1305, nullptr},
    {"xchacha8-ietf-poly1305", 32, shadowaead::XChacha8Poly1305, nullptr},
    {"rabbit128-poly1305", 16, shadowaead::Rabbit128Poly1305, nullptr},
    {"aes-128-ccm", 16, shadowaead::AESCCM, nullptr},
    {"aes-192-ccm", 24, shadowaead::AESCCM, nullptr},
    {"aes-256-ccm", 32, shadowaead::AESCCM, nullptr},
    {"aes-128-gcm-siv", 16, shadowaead::AESGCMSIV, nullptr},
    {"aes-256-gcm-siv", 32, shadowaead::AESGCMSIV, nullptr},
    {"aegis-128l", 16, shadowaead::Aegis128L, nullptr},
    {"aegis-256", 32, shadowaead::Aegis256, nullptr},
    {"aez-384", 48, shadowaead::Aez384, nullptr},
    {"deoxys-ii-256-128", 32, shadowaead::DeoxysII256, nullptr},
    {"lea-128-gcm", 16, shadowaead::LeaGCM, nullptr},
    {"lea-192-gcm", 24, shadowaead::LeaGCM, nullptr},
    {"lea-256-gcm", 32, shadowaead::LeaGCM, nullptr},
    {"ascon128", 16, shadowaead::Ascon128, nullptr},
    {"ascon128a", 16, shadowaead::Ascon128a, nullptr},
};

}  // namespace

Result<shadowaead::CipherPtr> AeadCipherOf(std::string_view name, std::string_view password) {
  for (const auto& row : kRows) {
    // A stream method's name matches a row but has no AEAD maker, so it is passed over and ends as
    // an unknown method. The same happens to "none" and to the 2022 names, which have no row here.
    if (row.name != name || !row.aead) continue;
    if (password.empty()) return Fail(ErrMissingPassword());
    return row.aead(crypto::Kdf(password, row.keySize));
  }
  return Fail(Errorf("%w: %s", ErrUnknownMethod(), name));
}

Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now) {
  // Comes before any password check, so "none" works with an empty password.
  if (name == "none") return MethodPtr(std::make_shared<NoneMethod>());
  if (Is2022Method(name)) return New2022Method(name, password, std::move(now));
  for (const auto& row : kRows) {
    if (row.name != name) continue;
    // Checked after the name has matched, so a misspelled method with no password reports the
    // unknown method, not the missing password.
    if (password.empty()) return Fail(ErrMissingPassword());
    // The password is stretched to the row's length whatever its own size: aes-192-gcm asks for 24
    // bytes, aez-384 for 48.
    auto key = crypto::Kdf(password, row.keySize);
    if (row.aead) {
      auto c = row.aead(std::move(key));
      if (!c) return Fail(c.error());
      return MethodPtr(std::make_shared<AeadMethod>(std::string(name), std::move(*c)));
    }
    auto c = row.stream(std::move(key));
    if (!c) return Fail(c.error());
    return MethodPtr(std::make_shared<StreamMethod>(std::string(name), std::move(*c)));
  }
  return Fail(Errorf("%w: %s", ErrUnknownMethod(), name));
}

}  // namespace vantorel::shadowsocks::client
