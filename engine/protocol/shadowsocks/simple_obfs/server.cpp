// The server halves of simple-obfs: the client's disguise is taken off what it sends, and what the
// server sends is dressed to match (a WebSocket upgrade answer, or a TLS 1.2 server hello followed
// by records). The client's head is read within fixed bounds before anything is handed on.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/simple_obfs/obfs.h"

namespace vantorel::simple_obfs {
namespace {

// The Error is allocated once and not freed, so the reference stays valid even while other statics
// are being destroyed at exit.
const Error& errBadHead() {
  static const Error& e = *new Error(Error::New("simple-obfs: not a client of this obfuscation"));
  return e;
}

// Copies nothing: the view is good only while the bytes behind it stay in place.
std::string_view text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Hands out `rest` first, then the connection's bytes.
class Leftover {
 public:
  bool Has() const { return !rest_.IsNull(); }
  void Set(buf::Buffer b) {
    // An empty buffer is dropped, and Serve releases the buffer with its last byte. So Has() means
    // at least one byte is waiting, and Serve into a non-empty span does not return 0, which a
    // reader could take for the end.
    if (b.Empty()) return;
    rest_ = std::move(b);
  }
  size_t Serve(std::span<std::byte> b) {
    size_t n = std::min(b.size(), rest_.Len());
    std::memcpy(b.data(), rest_.Bytes().data(), n);
    rest_.Advance(n);
    if (rest_.Empty()) rest_.Release();
    return n;
  }

 private:
  buf::Buffer rest_;
};

class HTTPObfsServer final : public net::ForwardConn<> {
 public:
  explicit HTTPObfsServer(net::ConnPtr c) : ForwardConn(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (rest_.Has()) co_return rest_.Serve(b);
    if (!firstRequest_) co_return co_await conn_->Read(b);
    // The head read so far stays across a failed read (a read deadline may stop one anywhere).
    if (head_.IsNull()) head_ = buf::Buffer::New(kMaxResponseHead);
    auto& head = head_;
    for (;;) {
      auto r = co_await conn_->Read(head.Free());
      if (!r) co_return Fail(r.error());
      head.Extend(*r);
      auto sv = text(head.Bytes());
      // Searched from the front after each read, since the four bytes of the end mark may arrive
      // in different reads.
      auto end = sv.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        // The method is judged once the head is whole. firstRequest_ is still set on refusal, so a
        // later Read does not fall through to the plain path above.
        if (!sv.starts_with("GET ") && !sv.starts_with("POST ")) co_return Fail(errBadHead());
        firstRequest_ = false;
        head.Advance(end + 4);
        rest_.Set(std::move(head));
        // Nothing came behind the head, so the caller's read is met from the connection itself.
        if (!rest_.Has()) co_return co_await conn_->Read(b);
        co_return rest_.Serve(b);
      }
      if (head.FreeLen() == 0) co_return Fail(errBadHead());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!firstResponse_) co_return co_await conn_->Write(b);
    firstResponse_ = false;
    unsigned char key[20], b64[32] = {};
    RAND_bytes(key, sizeof key);
    int n = EVP_EncodeBlock(b64, key, sizeof key);
    std::string accept(reinterpret_cast<const char*>(b64), size_t(n));
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.18.0\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    auto out = buf::Buffer::New(head.size() + b.size());
    out.Write(std::as_bytes(std::span(head)));
    out.Write(b);
    auto w = co_await conn_->Write(out.Bytes());
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  Leftover rest_;
  buf::Buffer head_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

// The caller must have checked that at + 1 is inside the span. Bytes 0x02 0x14 give 532.
uint16_t be16(std::span<const std::byte> b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

class TLSObfsServer final : public net::ForwardConn<> {
 public:
  explicit TLSObfsServer(net::ConnPtr c) : ForwardConn(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (rest_.Has()) co_return rest_.Serve(b);
    for (;;) {
      if (remain_ > 0) {
        // Capped at the record's end, so a read does not run into the next header. A 10-byte
        // record read through a 4-byte buffer comes out as 4, 4 and 2.
        size_t n = std::min(remain_, b.size());
        auto r = co_await conn_->Read(b.first(n));
        if (!r) co_return Fail(r.error());
        remain_ -= *r;
        co_return *r;
      }
      // A read deadline may stop a read anywhere: the record header and the client hello read
      // so far stay, and the next read goes on in them.
      auto& h = header_;
      // headerGot_ stays at 5 while the hello is being read, so a resumed call skips this loop and
      // takes the same length from header_ again.
      while (headerGot_ < h.size()) {
        auto r = co_await conn_->Read(std::span(h).subspan(headerGot_));
        if (!r) co_return Fail(r.error());
        headerGot_ += *r;
      }
      size_t len = be16(h, 3);
      if (firstRequest_) {
        // The limit is 17408 bytes. A hello from MakeClientHelloMsg with a full 16384-byte chunk
        // is 16596 bytes plus the server name, which leaves 812 for the name.
        if (uint8_t(h[0]) != 0x16 || len > kChunkSize + 1024) co_return Fail(errBadHead());
        if (hello_.IsNull()) hello_ = buf::Buffer::New(len);
        while (hello_.Len() < len) {
          // Asks for no more than the hello still lacks; the bytes after it belong to the next
          // record's header.
          auto r = co_await conn_->Read(hello_.Free().first(len - hello_.Len()));
          if (!r) co_return Fail(r.error());
          hello_.Extend(*r);
        }
        firstRequest_ = false;
        headerGot_ = 0;
        auto hello = std::move(hello_);
        auto payload = ClientHelloTicket(hello.Bytes(), &sessionID_);
        if (!payload) co_return Fail(errBadHead());
        // The ticket is a view into hello, so its offset is taken before the buffer is trimmed.
        // Cutting both ends leaves the payload where it was read, without a copy. For our client's
        // hello the offset is 137.
        size_t off = size_t(payload->data() - hello.Bytes().data());
        hello.Advance(off);
        hello.Truncate(payload->size());
        rest_.Set(std::move(hello));
        if (rest_.Has()) co_return rest_.Serve(b);
        // The ticket was empty, so there is nothing to serve yet; go on to the next record.
        continue;
      }
      headerGot_ = 0;
      if (uint8_t(h[0]) != 0x17) co_return Fail(errBadHead());
      // A length of 0 sends the loop round to the next header, so an empty record does not surface
      // as a read of 0 bytes.
      remain_ = len;
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t total = b.size();
    // Runs at least once, so an empty first Write still sends the server hello, followed by an
    // empty record. A 20000-byte write goes out as records of 16384 and 3616 bytes.
    do {
      auto chunk = b.first(std::min(b.size(), kChunkSize));
      b = b.subspan(chunk.size());
      // Room for the 96-byte server hello, the 6-byte change cipher spec record, one 5-byte record
      // header and the chunk. Later records use less.
      auto out = buf::Buffer::New(102 + 5 + chunk.size());
      if (firstResponse_) {
        firstResponse_ = false;
        writeServerHello(out);
        out.Write(std::as_bytes(std::span<const uint8_t>({0x14, 0x03, 0x03, 0x00, 0x01, 0x01})));
        // The first payload travels in a handshake record (0x16), where later ones use application
        // data (0x17). The client skips 96 + 6 + 3 = 105 bytes and reads this record's length
        // next, so these sizes must stay in step with TLSObfs::Read.
        const uint8_t h[5] = {0x16, 0x03, 0x03, uint8_t(chunk.size() >> 8), uint8_t(chunk.size())};
        out.Write(std::as_bytes(std::span(h)));
      } else {
        const uint8_t h[5] = {0x17, 0x03, 0x03, uint8_t(chunk.size() >> 8), uint8_t(chunk.size())};
        out.Write(std::as_bytes(std::span(h)));
      }
      out.Write(chunk);
      auto w = co_await conn_->Write(out.Bytes());
      if (!w) co_return Fail(w.error());
    } while (!b.empty());
    co_return total;
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  // 96 bytes: a TLS 1.2 server hello echoing the client's session id.
  void writeServerHello(buf::Buffer& out) const {
    std::vector<uint8_t> v = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
    size_t at = v.size();
    v.resize(at + 32);
    RAND_bytes(v.data() + at, 32);
    v.push_back(0x20);
    at = v.size();
    v.resize(at + 32);
    std::memcpy(v.data() + at, sessionID_.data(), 32);
    for (uint8_t x : {0xcc, 0xa8, 0x00, 0x00, 0x0f, 0xff, 0x01, 0x00, 0x01, 0x00,
                      0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00}) {
      v.push_back(x);
    }
    out.Write(std::as_bytes(std::span(v)));
  }

  Leftover rest_;
  std::array<std::byte, 5> header_{};
  size_t headerGot_ = 0;
  buf::Buffer hello_;
  // Payload bytes of the current record not yet read from the connection; 0 means a header comes
  // next.
  size_t remain_ = 0;
  std::array<std::byte, 32> sessionID_{};
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

}  // namespace

// Walks the message field by field, checking before each read that the bytes are there. The result
// is a view into hello, so it lasts no longer than that buffer. sessionID may be null; an id
// shorter than 32 bytes is filled up with zeros.
std::optional<std::span<const std::byte>> ClientHelloTicket(std::span<const std::byte> hello,
                                                            std::array<std::byte, 32>* sessionID) {
  // handshake type and length, version, random
  size_t at = 4 + 2 + 32;
  if (hello.size() < at + 1 || uint8_t(hello[0]) != 0x01) return std::nullopt;
  size_t sid = uint8_t(hello[at]);
  // The last 2 covers the cipher suite length, which is read below without a further check.
  if (sid > 32 || hello.size() < at + 1 + sid + 2) return std::nullopt;
  if (sessionID) {
    sessionID->fill(std::byte{0});
    std::memcpy(sessionID->data(), hello.data() + at + 1, sid);
  }
  at += 1 + sid;
  // The claimed length may carry at past the end; the size check that follows catches it before
  // anything is read there. In our client's hello at goes from 71 to 129.
  at += 2 + be16(hello, at);  // cipher suites
  if (hello.size() < at + 1) return std::nullopt;
  at += 1 + uint8_t(hello[at]);  // compression methods
  if (hello.size() < at + 2) return std::nullopt;
  size_t end = at + 2 + be16(hello, at);
  at += 2;
  if (end > hello.size()) return std::nullopt;
  // Fewer than four bytes cannot hold an extension's type and length, so such a tail ends the
  // search.
  while (at + 4 <= end) {
    uint16_t type = be16(hello, at), len = be16(hello, at + 2);
    at += 4;
    if (at + len > end) return std::nullopt;
    if (type == 0x0023) return hello.subspan(at, len);
    at += len;
  }
  return std::nullopt;
}

net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn) { return std::make_shared<HTTPObfsServer>(std::move(conn)); }
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn) { return std::make_shared<TLSObfsServer>(std::move(conn)); }

}  // namespace vantorel::simple_obfs
