// tls1.2_ticket_auth (and _fastauth, the same on the wire): the stream poses as a TLS 1.2 session
// resumed with a ticket. The ClientHello carries a MAC-signed random; data written before the
// server's handshake is held and leaves after the finishing records; then every piece of data
// travels in application-data records both ways.
#include <algorithm>
#include <cstring>

#include "protocol/shadowsocksr/obfs/obfs.h"
#include "protocol/shadowsocksr/obfs/send_lock.h"

namespace vantorel::ssr::obfs {
namespace {

// The object sits on the heap and is not freed, so no destructor runs at exit while a coroutine
// may still hand the error out. The local static is set up once even when several threads arrive
// together.
const Error& errTooShort() {
  static const Error& e = *new Error(Error::New("tls1.2_ticket_auth too short data"));
  return e;
}
const Error& errHmac() {
  static const Error& e = *new Error(Error::New("tls1.2_ticket_auth hmac verifying failed"));
  return e;
}
const Error& errMagic() {
  static const Error& e = *new Error(Error::New("tls1.2_ticket_auth incorrect magic number"));
  return e;
}
const Error& errTooLong() {
  static const Error& e = *new Error(Error::New("tls1.2_ticket_auth server handshake too long"));
  return e;
}

void putBytes(Bytes& v, std::initializer_list<uint8_t> bs) {
  for (uint8_t b : bs) v.push_back(std::byte(b));
}

// An application-data record around d.
void packData(Bytes& out, std::span<const std::byte> d) {
  putBytes(out, {0x17, 0x03, 0x03});
  // The field has 16 bits and the cast drops anything higher, so callers must keep d within 65535
  // bytes: packHeld splits what is larger, and Write cuts pieces of at most 4195.
  tools::PutBE16(out, static_cast<uint16_t>(d.size()));
  tools::Append(out, d);
}

// Records of one pre-handshake write: one record when it fits the 16-bit length, else pieces of
// at most 16384 bytes.
void packHeld(Bytes& out, std::span<const std::byte> b) {
  // A write of 100000 bytes becomes six records of 16384 and one of 1696, while 65535 bytes stay
  // one record. An empty span produces no record.
  size_t piece = b.size() <= 0xFFFF ? b.size() : 16384;
  while (!b.empty()) {
    size_t n = std::min(piece, b.size());
    packData(out, b.first(n));
    b = b.subspan(n);
  }
}

std::string serverName(const Base& b) {
  std::string h = b.Param.empty() ? b.Host : b.Param;
  if (h.empty() || (h.back() >= '0' && h.back() <= '9')) return {};
  std::vector<std::string> list;
  size_t start = 0;
  for (size_t at; (at = h.find(',', start)) != std::string::npos; start = at + 1)
    list.push_back(h.substr(start, at - start));
  list.push_back(h.substr(start));
  return list[b.Rand->Intn(list.size())];
}

// Write moves status_ forward under mu_, while the parsing state belongs to Read and has no lock,
// so one reader at a time is assumed. The two sides meet once, when Read has verified the server
// and calls Write with an empty span.
class TLS12TicketConn final : public net::ForwardConn<> {
 public:
  TLS12TicketConn(net::ConnPtr c, const Base& b, std::shared_ptr<const Bytes> id)
      : ForwardConn(std::move(c)), b_(b), id_(std::move(id)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // The lock stays held across the write to conn_, so the records of two concurrent writers
    // cannot interleave and none can overtake the finishing records.
    auto lock = co_await SendLock::Take(mu_);
    size_t n = b.size();
    if (status_ == 8) {
      const auto& rand = *b_.Rand;
      Bytes out;
      // Pieces cut in the loop have at least 100 bytes, so n / 100 + 1 bounds the number of 5-byte
      // headers: 5000 bytes reserve 5000 + 5 * 51 = 5255.
      out.reserve(n + 5 * (n / 100 + 1));
      while (b.size() > 2048) {
        // Pieces run from 100 to 4195 bytes, which varies the record sizes. The loop stops at 2048
        // or less, and that rest leaves as one record.
        size_t k = std::min(b.size(), 100 + static_cast<size_t>(rand.Intn(4096)));
        packData(out, b.first(k));
        b = b.subspan(k);
      }
      if (!b.empty()) packData(out, b);
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
      co_return n;
    }
    // Early data is framed at once, so releasing it later is a plain append. The caller is told
    // that n bytes were written although they still wait in held_.
    if (!b.empty()) packHeld(held_, b);
    if (status_ == 0) {
      status_ = 1;
      Bytes hello = TLSClientHello(b_, *id_);
      auto w = co_await conn_->Write(hello);
      if (!w) co_return Fail(w.error());
      co_return n;
    }
    if (b.empty()) {
      // The reader has verified the server's handshake: finish ours and release the held data.
      status_ = 8;
      // The finishing records must precede the held data, and one write carries both. status_ is
      // already 8 here, but later writers wait for the lock and so stay behind the held data.
      Bytes out = TLSFinish(b_, *id_);
      tools::Append(out, held_);
      held_ = {};
      auto w = co_await conn_->Write(out);
      if (!w) co_return Fail(w.error());
    }
    co_return n;
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    for (;;) {
      if (decodedOff_ < decoded_.size()) {
        size_t k = std::min(b.size(), decoded_.size() - decodedOff_);
        std::memcpy(b.data(), decoded_.data() + decodedOff_, k);
        decodedOff_ += k;
        if (decodedOff_ == decoded_.size()) {
          decoded_.clear();
          decodedOff_ = 0;
        }
        co_return k;
      }
      // This is tested only once decoded_ is drained, so payload that was already unpacked still
      // reaches the caller before the lasting error does.
      if (broken_) co_return Fail(*broken_);
      size_t have = in_.size();
      // The buffer grows so that conn_ can write straight behind the unparsed bytes, and is then
      // trimmed to what arrived. On failure the old size returns, which keeps a partial record
      // intact.
      in_.resize(have + kMaxHead);
      auto r = co_await conn_->Read(std::span(in_).subspan(have));
      if (!r) {
        in_.resize(have);
        co_return Fail(r.error());
      }
      in_.resize(have + *r);
      if (!handshaken_) {
        // The server's handshake may arrive in several segments: it is checked once whole.
        size_t hs = TLSServerHandshakeLen(in_);
        if (hs == 0) {
          if (in_.size() >= kMaxHead) co_return Fail(fail(errTooLong()));
          continue;
        }
        // The minimum keeps the fixed offsets below in range: the random and its MAC end at byte
        // 43, and the last 10 bytes are cut from the end.
        if (hs < 76) co_return Fail(fail(errTooShort()));
        auto all = std::span<const std::byte>(in_).first(hs);
        // Past 5 bytes of record header, 4 of handshake header and 2 of version, the server's
        // random starts at 11: 22 bytes, then their 10-byte MAC at 33. The second check covers the
        // whole flight except its own last 10 bytes.
        if (TLSMac(b_, *id_, all.subspan(11, 22)) != tail10(all.subspan(33, 10)) ||
            TLSMac(b_, *id_, all.first(hs - 10)) != tail10(all.subspan(hs - 10))) {
          co_return Fail(fail(errHmac()));
        }
        // Bytes after the handshake may already be application records, so they stay in in_ for
        // the loop below.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(hs));
        handshaken_ = true;
        // Read does not hold mu_, so Write can take it here. This call is what sends the finishing
        // records and the held data.
        auto f = co_await Write({});
        if (!f) co_return Fail(f.error());
      }
      size_t used = 0;
      while (in_.size() - used >= 5) {
        const std::byte* p = in_.data() + used;
        if (p[0] != std::byte{0x17} || p[1] != std::byte{0x03} || p[2] != std::byte{0x03}) {
          co_return Fail(fail(errMagic()));
        }
        size_t len = tools::BE16(p + 3);
        // An incomplete record stays in in_ until a later read brings the rest.
        if (in_.size() - used < 5 + len) break;
        tools::Append(decoded_, {p + 5, len});
        used += 5 + len;
      }
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  static std::array<std::byte, 10> tail10(std::span<const std::byte> s) {
    std::array<std::byte, 10> a{};
    std::memcpy(a.data(), s.data(), 10);
    return a;
  }
  // A malformed server stream ends the connection: buffered input is dropped for good.
  Error fail(const Error& e) {
    // The copy outlives this call, so later reads fail with the same error and do not try to find
    // a record boundary again.
    broken_ = e;
    in_.clear();
    return e;
  }

  Base b_;
  std::shared_ptr<const Bytes> id_;
  net::AsyncMutex mu_;
  int status_ = 0;  // under mu_: 0 nothing sent, 1 hello sent, 8 finished
  Bytes held_;      // under mu_
  // The reader's.
  bool handshaken_ = false;
  Bytes in_, decoded_;
  size_t decodedOff_ = 0;
  std::optional<Error> broken_;
};

}  // namespace

// The key is the shared key followed by the client id, which ties a MAC to this client's session.
// Of the 20-byte digest only the first 10 are used.
std::array<std::byte, 10> TLSMac(const Base& base, std::span<const std::byte> clientID, std::span<const std::byte> x) {
  Bytes key = base.Key;
  tools::Append(key, clientID);
  auto h = tools::HmacSHA1(key, x);
  std::array<std::byte, 10> out{};
  std::memcpy(out.data(), h.data(), 10);
  return out;
}

Bytes TLSClientHello(const Base& base, std::span<const std::byte> clientID) {
  const auto& rand = *base.Rand;
  std::string name = serverName(base);
  size_t l = name.size();
  Bytes ext;
  putBytes(ext, {0xff, 0x01, 0x00, 0x01, 0x00});
  putBytes(ext, {0x00, 0x00});
  tools::PutBE16(ext, static_cast<uint16_t>(l + 5));
  tools::PutBE16(ext, static_cast<uint16_t>(l + 3));
  ext.push_back(std::byte{0});
  tools::PutBE16(ext, static_cast<uint16_t>(l));
  tools::Append(ext, tools::AsBytes(name));
  putBytes(ext, {0x00, 0x17, 0x00, 0x00});
  size_t t = (8 + static_cast<size_t>(rand.Intn(17))) * 16;
  putBytes(ext, {0x00, 0x23});
  tools::PutBE16(ext, static_cast<uint16_t>(t));
  size_t at = ext.size();
  ext.resize(at + t);
  rand.Bytes(std::span(ext).subspan(at));
  putBytes(ext, {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05,
                 0x03, 0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
  putBytes(ext, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
  putBytes(ext, {0x00, 0x12, 0x00, 0x00});
  putBytes(ext, {0x75, 0x50, 0x00, 0x00});
  putBytes(ext, {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
  putBytes(ext, {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

  Bytes body;
  putBytes(body, {0x03, 0x03});
  uint32_t now = rand.UnixTime();
  for (int s = 24; s >= 0; s -= 8) body.push_back(std::byte((now >> s) & 0xFF));
  at = body.size();
  body.resize(at + 18);
  rand.Bytes(std::span(body).subspan(at));
  auto mac = TLSMac(base, clientID, std::span(body).subspan(2, 22));
  tools::Append(body, mac);
  body.push_back(std::byte{0x20});
  tools::Append(body, clientID);
  putBytes(body, {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0,
                  0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
  putBytes(body, {0x01, 0x00});
  tools::PutBE16(body, static_cast<uint16_t>(ext.size()));
  tools::Append(body, ext);

  Bytes out;
  out.reserve(body.size() + 9);
  putBytes(out, {0x16, 0x03, 0x01});
  tools::PutBE16(out, static_cast<uint16_t>(body.size() + 4));
  putBytes(out, {0x01, 0x00});
  tools::PutBE16(out, static_cast<uint16_t>(body.size()));
  tools::Append(out, body);
  return out;
}

Bytes TLSFinish(const Base& base, std::span<const std::byte> clientID) {
  Bytes out;
  // A complete change-cipher-spec record comes first, then the header of a 32-byte handshake
  // record, filled by 22 random bytes and a 10-byte MAC.
  putBytes(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
  size_t at = out.size();
  out.resize(at + 22);
  base.Rand->Bytes(std::span(out).subspan(at));
  // The MAC covers all 33 bytes written so far, including the change-cipher-spec record, so it has
  // to be computed last.
  tools::Append(out, TLSMac(base, clientID, out));
  return out;
}

// Walks whole records and returns the end of the one following change-cipher-spec, or 0 while
// bytes are lacking. Records of 91, 1 (type 0x14) and 32 bytes end at 96, 102 and 139, so 139 is
// returned. Extra records before the 0x14 one are simply passed over.
size_t TLSServerHandshakeLen(std::span<const std::byte> b) {
  size_t at = 0;
  bool afterCCS = false;
  while (b.size() - at >= 5) {
    size_t end = at + 5 + tools::BE16(b.data() + at + 3);
    if (end > b.size()) return 0;
    if (afterCCS) return end;
    afterCCS = b[at] == std::byte{0x14};
    at = end;
  }
  return 0;
}

net::ConnPtr NewTLS12TicketConn(net::ConnPtr c, const Base& b, std::shared_ptr<const Bytes> clientID) {
  return std::make_shared<TLS12TicketConn>(std::move(c), b, std::move(clientID));
}

}  // namespace vantorel::ssr::obfs
