#include "transport/mux/protocol.h"

#include <atomic>
#include <cstring>
#include <random>

#include "common/net/waiters.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace vantorel::mux {

namespace {

// The remainder runs from 0 to 511, so the result is 256 to 767 and fits the 16-bit length fields.
// Each thread has its own generator, so no lock is needed.
uint16_t randomPadding() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(256 + rng() % 512);
}

// High byte first: 443 is stored as 01 BB.
void put16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xFF);
}
uint16_t get16(const std::byte* p) { return uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }

// Reads and drops exactly n bytes through a fixed buffer: 2500 goes as 1024, 1024 and 452. Zero
// reads nothing.
Task<Result<void>> discard(net::Conn& c, size_t n) {
  std::byte tmp[1024];
  while (n > 0) {
    size_t k = std::min(n, sizeof tmp);
    if (auto r = co_await socks5::ReadFull(c, {tmp, k}); !r) co_return Fail(r.error());
    n -= k;
  }
  co_return Result<void>{};
}

class PrefixConn final : public net::ForwardConn<> {
 public:
  PrefixConn(net::ConnPtr c, std::vector<std::byte> prefix) : ForwardConn(std::move(c)), prefix_(std::move(prefix)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (prefix_.empty()) co_return co_await conn_->Write(b);
    auto out = buf::Buffer::New(prefix_.size() + b.size());
    out.Write(prefix_);
    out.Write(b);
    prefix_.clear();
    if (auto r = co_await conn_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
    co_return b.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    // Once the prefix has left, the session's frames go down without a copy.
    if (prefix_.empty()) co_return co_await conn_->WriteBuffer(std::move(b));
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  bool ReaderReplaceable() const override { return true; }

 private:
  std::vector<std::byte> prefix_;
};

// Frames the first 16 writes in each direction as data length, padding length, data, padding, with
// two bytes for each length. Later bytes are raw, so both ends have to agree on where the
// sixteenth frame ends.
class PaddingConn final : public net::ForwardConn<> {
 public:
  static constexpr int kFrames = 16;
  explicit PaddingConn(net::ConnPtr c) : ForwardConn(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // A frame's padding is skipped on the read after its data, so data is delivered without
    // waiting for the padding. With lengths 2 and 300, one read returns the 2 bytes; the next
    // drops 300 and then parses a new header.
    while (readFrames_ < kFrames && dataLeft_ == 0) {
      if (padLeft_ > 0) {
        if (auto r = co_await discard(*conn_, padLeft_); !r) co_return Fail(r.error());
        padLeft_ = 0;
        // After the sixteenth frame's padding the stream is raw, so reading another header would
        // eat payload.
        if (++readFrames_ == kFrames) break;
        continue;
      }
      std::byte h[4];
      if (auto r = co_await socks5::ReadFull(*conn_, h); !r) co_return Fail(r.error());
      dataLeft_ = get16(h);
      padLeft_ = get16(h + 2);
      if (dataLeft_ == 0 && padLeft_ == 0) ++readFrames_;
    }
    if (dataLeft_ == 0) co_return co_await conn_->Read(b);
    // Capped at the frame's remaining data, so padding can't reach the caller: with 2 bytes left,
    // a 5-byte buffer gets at most 2. A shorter read leaves the rest for the next call.
    auto r = co_await conn_->Read(b.first(std::min(b.size(), dataLeft_)));
    if (!r) co_return Fail(r.error());
    dataLeft_ -= *r;
    co_return *r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    auto r = co_await Read(b.Free());
    if (!r) co_return Fail(r.error());
    b.Extend(*r);
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t done = 0;
    // Pieces above 65535 bytes are writes of their own.
    do {
      // Once the frames are used up, whatever is left goes out raw in one write. If the sixteenth
      // frame took 65535 of 100000 bytes, the other 34465 leave here.
      if (writeFrames_.load() >= kFrames) {
        if (auto r = co_await conn_->Write(b.subspan(done)); !r) co_return Fail(r.error());
        co_return b.size();
      }
      // The length field has 16 bits, so larger input is split. The loop tests at its end, so an
      // empty write still sends a frame, holding padding alone.
      size_t n = std::min<size_t>(b.size() - done, 65535);
      uint16_t pad = randomPadding();
      auto out = buf::Buffer::New(4 + n + pad);
      std::byte h[4];
      put16(h, uint16_t(n));
      put16(h + 2, pad);
      out.Write(h);
      out.Write(b.subspan(done, n));
      // The padding is zeroed in place before Extend makes it part of the buffer. With n 2 and pad
      // 300 the buffer holds 306 bytes.
      std::memset(out.Free().data(), 0, pad);
      out.Extend(pad);
      // Counted before the await, so a write starting meanwhile sees this frame as taken.
      ++writeFrames_;
      if (auto r = co_await conn_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
      done += n;
    } while (done < b.size());
    co_return b.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

 private:
  int readFrames_ = 0;
  // What remains of the current frame. These are plain fields that Read keeps across its awaits,
  // so reads on one connection must not overlap.
  size_t dataLeft_ = 0, padLeft_ = 0;
  std::atomic<int> writeFrames_{0};
};

class ClientStream final : public net::ForwardConn<> {
 public:
  ClientStream(net::ConnPtr c, std::vector<std::byte> request)
      : ForwardConn(std::move(c)), request_(std::move(request)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!responded_) {
      if (!sent_.load()) {
        if (auto r = co_await flush({}); !r) co_return Fail(r.error());
      }
      if (auto r = co_await ReadStreamResponse(*conn_); !r) co_return Fail(r.error());
      responded_ = true;
    }
    co_return co_await conn_->Read(b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    auto r = co_await Read(b.Free());
    if (!r) co_return Fail(r.error());
    b.Extend(*r);
    co_return Result<void>{};
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (sent_.load()) co_return co_await conn_->Write(b);
    if (auto r = co_await flush(b); !r) co_return Fail(r.error());
    co_return b.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    // Once the request has left, buffers go down whole (the session may frame them in place).
    if (sent_.load()) co_return co_await conn_->WriteBuffer(std::move(b));
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  bool NeedHandshake() const override { return !sent_.load(); }

 private:
  // Sends the request with b, once; a concurrent caller waits until it has left.
  Task<Result<void>> flush(std::span<const std::byte> b) {
    co_await mu_.Lock();
    Result<size_t> r = 0;
    // Checked again under the lock: a caller that waited while another sent the request now sends
    // just its own bytes, or nothing if it came from Read.
    if (!sent_.load()) {
      auto out = buf::Buffer::New(request_.size() + b.size());
      out.Write(request_);
      out.Write(b);
      r = co_await conn_->Write(out.Bytes());
      // Set after the write succeeds, so other writers can't take the lock-free path and overtake
      // the request. After a failure the request is still due.
      if (r) sent_.store(true);
    } else if (!b.empty()) {
      r = co_await conn_->Write(b);
    }
    // The lock is released by hand, so errors are kept in r and returned after this point.
    mu_.Unlock();
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

  std::vector<std::byte> request_;
  std::atomic<bool> sent_{false};
  bool responded_ = false;
  net::AsyncMutex mu_;
};

class ServerStream final : public net::ForwardConn<> {
 public:
  explicit ServerStream(net::ConnPtr c) : ForwardConn(std::move(c)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (written_) co_return co_await conn_->Write(b);
    auto out = buf::Buffer::New(1 + b.size());
    out.Write(std::array<std::byte, 1>{std::byte{0}});
    out.Write(b);
    written_ = true;
    if (auto r = co_await conn_->WriteBuffer(std::move(out)); !r) co_return Fail(r.error());
    co_return b.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (written_) co_return co_await conn_->WriteBuffer(std::move(b));
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  bool ReaderReplaceable() const override { return true; }

 private:
  bool written_ = false;
};

}  // namespace

// Matching is exact and case-sensitive, so "SMUX" is an error, while empty text selects H2Mux.
Result<Protocol> ParseProtocol(std::string_view text) {
  if (text == "smux") return Protocol::Smux;
  if (text == "yamux") return Protocol::Yamux;
  if (text == "h2mux" || text.empty()) return Protocol::H2Mux;
  return Fail(Errorf("unknown protocol: %s", std::string(text)));
}

// Without padding this is two bytes, version 0 and the protocol. With padding the version is 1,
// followed by a flag, a length and that many zeros: a length of 300 is written 01 2C and makes 305
// bytes in all.
std::vector<std::byte> EncodePreface(Protocol protocol, bool padding) {
  std::vector<std::byte> out{std::byte(padding ? 1 : 0), std::byte(protocol)};
  if (padding) {
    uint16_t n = randomPadding();
    out.push_back(std::byte{1});
    out.push_back(std::byte(n >> 8));
    out.push_back(std::byte(n & 0xFF));
    out.resize(out.size() + n, std::byte{0});
  }
  return out;
}

// Consumes exactly the preface, leaving conn at the first session byte. The protocol number is
// returned unchecked, and the padding layer is reported, not installed.
Task<Result<Preface>> ReadPreface(net::Conn& conn) {
  std::byte h[2];
  if (auto r = co_await socks5::ReadFull(conn, h); !r) co_return Fail(r.error());
  Preface p{uint8_t(h[0]), uint8_t(h[1]), false};
  if (p.version > 1) co_return Fail(Errorf("unsupported version: %d", int(p.version)));
  if (p.version == 1) {
    std::byte f[1];
    if (auto r = co_await socks5::ReadFull(conn, f); !r) co_return Fail(r.error());
    // Version 1 may still say no padding; then no length follows.
    p.padding = f[0] != std::byte{0};
    if (p.padding) {
      if (auto r = co_await socks5::ReadFull(conn, h); !r) co_return Fail(r.error());
      if (auto r = co_await discard(conn, get16(h)); !r) co_return Fail(r.error());
    }
  }
  co_return p;
}

net::ConnPtr NewPrefixConn(net::ConnPtr conn, std::vector<std::byte> prefix) {
  return std::make_shared<PrefixConn>(std::move(conn), std::move(prefix));
}
net::ConnPtr NewPaddingConn(net::ConnPtr conn) { return std::make_shared<PaddingConn>(std::move(conn)); }

Result<std::vector<std::byte>> EncodeStreamRequest(const StreamRequest& r) {
  // Room for the largest request: flags 2, family and name length 2, name 255, port 2. It is cut
  // to size below, so example.com:443 takes 17 bytes.
  std::vector<std::byte> out(2 + 2 + 255 + 2);
  put16(out.data(), r.flags);
  auto n = uot::WriteAddr(uot::AddrForm::Socks, r.destination, std::span(out).subspan(2));
  if (!n) return Fail(n.error());
  out.resize(2 + *n);
  return out;
}

Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& conn) {
  std::byte f[2];
  if (auto r = co_await socks5::ReadFull(conn, f); !r) co_return Fail(r.error());
  StreamRequest req;
  req.flags = get16(f);
  auto a = co_await uot::ReadAddr(conn, uot::AddrForm::Socks);
  if (!a) co_return Fail(a.error());
  req.destination = std::move(*a);
  // The address form carries no network, so it is derived from the flags.
  req.destination.network = (req.flags & kFlagUDP) ? "udp" : "tcp";
  co_return req;
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 200 becomes C8 01, and
// 0 is a single zero byte.
void PutUvarint(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

Task<Result<uint64_t>> ReadUvarint(net::Conn& conn) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    std::byte b[1];
    if (auto r = co_await socks5::ReadFull(conn, b); !r) co_return Fail(r.error());
    uint8_t c = uint8_t(b[0]);
    // The tenth byte has room for bit 63 alone, so a value above 1 would overflow.
    if (shift == 63 && c > 1) break;
    v |= uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) co_return v;
  }
  co_return Fail(Error::New("varint overflows a 64-bit integer"));
}

// Status 1, the length as a varint, then the text, as ReadStreamResponse reads it.
std::vector<std::byte> EncodeErrorResponse(std::string_view message) {
  std::vector<std::byte> out{std::byte{1}};
  PutUvarint(out, message.size());
  for (char c : message) out.push_back(std::byte(c));
  return out;
}

Task<Result<void>> ReadStreamResponse(net::Conn& conn) {
  std::byte s[1];
  if (auto r = co_await socks5::ReadFull(conn, s); !r) co_return Fail(r.error());
  // Success takes just this byte, so the payload behind it is left for the caller. Any other
  // status is a refusal and ends in an error, either the peer's message or the failure to read it.
  if (s[0] == std::byte{0}) co_return Result<void>{};
  auto n = co_await ReadUvarint(conn);
  if (!n) co_return Fail(n.error());
  // The message is shown, not kept: a hostile length is cut short, not allocated.
  constexpr uint64_t kMaxMessage = 4096;
  std::string msg(std::min(*n, kMaxMessage), '\0');
  if (auto r = co_await socks5::ReadFull(conn, std::as_writable_bytes(std::span(msg))); !r) co_return Fail(r.error());
  co_return Fail(Errorf("remote error: %s", msg));
}

net::ConnPtr NewClientStream(net::ConnPtr stream, std::vector<std::byte> request) {
  return std::make_shared<ClientStream>(std::move(stream), std::move(request));
}
net::ConnPtr NewServerStream(net::ConnPtr stream) { return std::make_shared<ServerStream>(std::move(stream)); }

}  // namespace vantorel::mux
