#include "transport/v2ray/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/deadline_conn.h"
#include "common/net/listener.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/net/websocket.h"
#include "common/net/wrappers.h"
#include "common/structure/decoder.h"
#include "common/structure/marshal.h"
#include "component/http/client.h"
#include "component/tls/client.h"

namespace vantorel::v2ray {
namespace {

namespace bh = boost::beast::http;

// ---- base64 -------------------------------------------------------------------------------------

std::string stdBase64(std::span<const std::byte> in) {
  return structure::detail::encodeBase64(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

// ---- heads --------------------------------------------------------------------------------------

const Error& errHandshakeHeadTooLarge() {
  static const Error& e = *new Error(Error::New("websocket error: handshake head too large"));
  return e;
}

template <class Parser>
Result<void> parseHandshakeHead(Parser& p, const std::string& text) {
  p.eager(false);
  p.header_limit(static_cast<uint32_t>(text.size() + 1));
  boost::beast::error_code ec;
  p.put(asio::buffer(text), ec);
  if (ec == bh::error::need_more && p.is_header_done()) ec = {};
  if (ec || !p.is_header_done()) {
    return Fail(Errorf("websocket error: malformed handshake head: %s", ec ? ec.message() : std::string("incomplete")));
  }
  return {};
}

// Reads up to and including the empty line that ends a head, at most limit bytes. With
// `response`, a first line that is no status line fails as soon as it is in: a server that
// answers something else (another protocol's banner) may never send the empty line.
Task<Result<std::string>> readHandshakeHeadText(net::BufferedConn& c, size_t limit, bool response = false) {
  std::string acc;
  bool lineChecked = !response;
  for (;;) {
    if (c.Buffered() == 0) {
      auto p = co_await c.Peek(1);
      if (p.data.empty()) co_return Fail(p.err ? *p.err : net::ErrEOF());
    }
    auto p = co_await c.Peek(c.Buffered());
    std::string_view d(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    size_t tail = std::min<size_t>(3, acc.size());
    std::string window = acc.substr(acc.size() - tail);
    window.append(d);
    if (auto pos = window.find("\r\n\r\n"); pos != std::string::npos) {
      size_t take = pos + 4 - tail;
      if (acc.size() + take > limit) co_return Fail(errHandshakeHeadTooLarge());
      acc.append(d.substr(0, take));
      (void)co_await c.Discard(take);
      co_return acc;
    }
    acc.append(d);
    (void)co_await c.Discard(d.size());
    if (acc.size() > limit) co_return Fail(errHandshakeHeadTooLarge());
    if (auto nl = acc.find('\n'); !lineChecked && nl != std::string::npos) {
      lineChecked = true;
      bh::response_parser<bh::empty_body> parser;
      std::string line = acc.substr(0, nl + 1);
      if (!line.ends_with("\r\n")) line.insert(line.size() - 1, "\r");
      if (auto r = parseHandshakeHead(parser, line + "\r\n"); !r) co_return Fail(r.error());
    }
  }
}

template <class Fields>
Header headerOfFields(const Fields& fields) {
  Header h;
  for (const auto& f : fields) h[http::CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  return h;
}

std::string firstValue(const Header& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() || it->second.empty() ? std::string() : it->second.front();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- frames -------------------------------------------------------------------------------------

constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA;

uint32_t maskingKey() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return static_cast<uint32_t>(r() >> 32);
}

// The key as it applies from payload offset pos on.
uint32_t rotateMaskingKey(uint32_t key, uint64_t pos) {
  unsigned s = static_cast<unsigned>(pos & 3) * 8;
  return s == 0 ? key : (key >> s) | (key << (32 - s));
}

size_t frameHeaderLen(uint64_t n, bool masked) {
  size_t h = n <= 125 ? 2 : n < 65536 ? 4 : 10;
  return masked ? h + 4 : h;
}

// Puts a final frame header for the buffer's content in front of it (room must be there) and
// masks the content in place when a key is given.
void putFrameHeader(buf::Buffer& b, uint8_t opcode, std::optional<uint32_t> key) {
  uint64_t n = b.Len();
  if (key) net::MaskWebSocket(*key, b.Bytes());
  auto h = b.ExtendHeader(frameHeaderLen(n, key.has_value()));
  h[0] = std::byte(0x80 | opcode);
  uint8_t maskBit = key ? 0x80 : 0;
  size_t i = 2;
  if (n <= 125) {
    h[1] = std::byte(maskBit | n);
  } else if (n < 65536) {
    h[1] = std::byte(maskBit | 126);
    h[2] = std::byte(n >> 8);
    h[3] = std::byte(n);
    i = 4;
  } else {
    h[1] = std::byte(maskBit | 127);
    for (int k = 0; k < 8; ++k) h[2 + k] = std::byte(n >> (56 - 8 * k));
    i = 10;
  }
  if (key) std::memcpy(h.data() + i, &*key, 4);  // little-endian: byte 0 masks payload byte 0
}

bool validCloseCode(uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

const Error& errFrameUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

// Writers of one connection take turns frame by frame (data from the writing task, pongs and
// close answers from the reading task).
class WriteTurn {
 public:
  Task<> Lock() {
    std::unique_lock lk(mu_);
    while (busy_) co_await waiters_.Wait(lk);
    busy_ = true;
  }
  bool TryLock() {
    std::lock_guard lk(mu_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void Unlock() {
    std::lock_guard lk(mu_);
    busy_ = false;
    waiters_.NotifyAll();
  }

 private:
  std::mutex mu_;
  bool busy_ = false;
  net::Waiters waiters_;
};

struct TurnGuard {
  WriteTurn& t;
  ~TurnGuard() { t.Unlock(); }
};

struct FrameShared {
  net::BufferedConnPtr conn;
  bool client = false;
  WriteTurn turn;
  std::atomic<bool> closed{false};
  std::atomic<bool> closeSent{false};   // a close frame went out (no second one follows)
  std::atomic<bool> writeEnded{false};  // half-closed: no data frame follows
  // A server's half-close waits on this before its close frame (on the connection's executor).
  std::shared_ptr<asio::steady_timer> linger;

  // A buffer for payload n with room for a frame header and what the connection below asks for.
  buf::Buffer newFrameBuffer(size_t n) const {
    size_t front = conn->FrontHeadroom() + kWebsocketFrontHeadroom;
    return buf::Buffer::WithHeadroom(front, front + n + conn->RearHeadroom());
  }
  Task<Result<void>> send(buf::Buffer b, uint8_t opcode) {
    // After our close frame nothing but that close frame may follow.
    if (opcode != kOpClose && (closeSent.load() || writeEnded.load())) co_return Fail(net::ErrClosed());
    putFrameHeader(b, opcode, client ? std::optional<uint32_t>(maskingKey()) : std::nullopt);
    co_await turn.Lock();
    TurnGuard g{turn};
    auto w = conn->WriteBuffer(std::move(b));
    co_return co_await std::move(w);
  }
};

// Close: a close frame (1000) when no other write is under way, then the connection goes.
Task<> closeFramed(std::shared_ptr<FrameShared> s) {
  if (s->linger) s->linger->cancel();
  if (!s->closeSent.exchange(true) && s->turn.TryLock()) {
    auto b = s->newFrameBuffer(2);
    std::byte code[2] = {std::byte(1000 >> 8), std::byte(1000 & 0xFF)};
    b.Write(code);
    putFrameHeader(b, kOpClose, s->client ? std::optional<uint32_t>(maskingKey()) : std::nullopt);
    auto w = s->conn->WriteBuffer(std::move(b));
    (void)co_await std::move(w);
    s->turn.Unlock();
  }
  (void)s->conn->Close();
}

// How long a server's half-close waits for the client's end (v2ray's own wait with only the
// uplink open).
constexpr auto kServerCloseLinger = std::chrono::seconds(2);

// Half-close: a close frame (1000) after the writes under way; the connection stays for reading.
// A server holds its close frame back until the client ends its side (Close, which sends it
// then) or kServerCloseLinger passes: clients such as v2ray take a close frame right behind the
// last data for a failure and drop what they have not passed on yet. Their own servers likewise
// end a stream only once the client has, or after seconds with only the client's side open.
Task<> closeWriteFramed(std::shared_ptr<FrameShared> s) {
  if (!s->client) {
    auto t = std::make_shared<asio::steady_timer>(s->conn->Executor(), kServerCloseLinger);
    s->linger = t;
    (void)co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    if (s->closed.load()) co_return;
  }
  if (s->closeSent.exchange(true)) co_return;
  auto b = s->newFrameBuffer(2);
  std::byte code[2] = {std::byte(1000 >> 8), std::byte(1000 & 0xFF)};
  b.Write(code);
  auto w = s->send(std::move(b), kOpClose);
  (void)co_await std::move(w);
}

class WebsocketConn final : public net::Conn {
 public:
  WebsocketConn(net::ConnPtr c, bool client) : s_(std::make_shared<FrameShared>()) {
    s_->conn = net::NewBufferedConn(std::move(c));
    // Room for several records of the connection below: peers that send small frames get them
    // read, and relayed, many at a time.
    s_->conn->SetBufferSize(buf::kBufferSize);
    s_->client = client;
  }
  ~WebsocketConn() override = default;

  // One read returns the payload of as many data frames as are already buffered and fit in b
  // (a peer sending small frames then costs one read and one relayed write per buffer, not per
  // frame); it waits for the connection only while it has nothing to return yet.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (fault_) co_return Fail(*fault_);
    if (b.empty()) co_return 0;
    auto first = co_await readFrames(b, false);
    if (!first) co_return Fail(first.error());
    size_t done = *first;
    while (done < b.size()) {
      auto more = co_await readFrames(b.subspan(done), true);
      if (!more || *more == 0) break;  // a failure shows on the next read
      done += *more;
    }
    co_return done;
  }

  // A frame's header and payload both come through the buffered connection below.
  Task<Result<void>> WaitReadable() override {
    if (fault_) return Conn::WaitReadable();
    return s_->conn->WaitReadable();
  }

  // Payload of the current or next data frame into b. With onlyBuffered it returns 0 instead of
  // waiting for the connection, and leaves control frames and other kinds to the next read.
  Task<Result<size_t>> readFrames(std::span<std::byte> b, bool onlyBuffered) {
    if (fault_) co_return Fail(*fault_);
    auto& c = *s_->conn;
    for (;;) {
      if (onlyBuffered) {
        if (remaining_ > 0 && skipping_) co_return 0;
        bool ready = co_await bufferedDataFrame(c);
        if (!ready) co_return 0;
      }
      if (remaining_ > 0 && skipping_) {
        // Frames of unknown kinds are skipped as they arrive, never held whole.
        std::byte scratch[1024];
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, remaining_));
        auto r = co_await c.Read(std::span(scratch, want));
        if (!r) co_return Fail(ended(r.error().Is(net::ErrEOF()) ? errFrameUnexpectedEOF() : r.error()));
        remaining_ -= *r;
        continue;
      }
      if (remaining_ > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(b.size(), remaining_));
        if (onlyBuffered) want = std::min(want, c.Buffered());
        auto r = co_await c.Read(b.first(want));
        if (!r) co_return Fail(ended(r.error().Is(net::ErrEOF()) ? errFrameUnexpectedEOF() : r.error()));
        if (masked_) net::MaskWebSocket(rotateMaskingKey(key_, pos_), b.first(*r));
        pos_ += *r;
        remaining_ -= *r;
        co_return *r;
      }
      auto h = co_await nextFrame();
      if (!h) co_return Fail(ended(h.error()));
      if (h->opcode & 0x8) {
        if (auto r = co_await control(*h); !r) co_return Fail(r.error());
        continue;
      }
      remaining_ = h->length;
      masked_ = h->masked;
      key_ = h->key;
      pos_ = 0;
      skipping_ = !(h->opcode == kOpBinary || h->opcode == kOpText || h->opcode == kOpContinuation);
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto f = s_->newFrameBuffer(b.size());
    f.Write(b);
    auto w = s_->send(std::move(f), kOpBinary);
    if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
    co_return b.size();
  }

  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (b.Start() < kWebsocketFrontHeadroom) {
      auto f = s_->newFrameBuffer(b.Len());
      f.Write(b.Bytes());
      b = std::move(f);
    }
    auto w = s_->send(std::move(b), kOpBinary);
    co_return co_await std::move(w);
  }

  Result<void> Close() override {
    if (s_->closed.exchange(true)) return {};
    (void)s_->conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
    asio::co_spawn(s_->conn->Executor(), closeFramed(s_), asio::detached);
    return {};
  }
  // Each WebSocket has the connection below to itself: a reset of the stream is a reset of that
  // connection, with no close frame, so that the peer reads a failure rather than a clean end.
  Result<void> Abort() override {
    if (s_->closed.exchange(true)) return {};
    s_->closeSent = true;
    // A half-close's wait ends too (its timer lives on the connection's executor).
    asio::post(s_->conn->Executor(), [s = s_] {
      if (s->linger) s->linger->cancel();
    });
    return s_->conn->Abort();
  }
  // WebSocket's half-close: our close frame (1000) says no more data follows, and reading goes on
  // until the peer's own close frame or the end of the connection. Half-closing the connection
  // below instead would cut the framing under the peer's reader.
  Result<void> CloseWrite() override {
    if (s_->closed.load() || s_->closeSent.load() || s_->writeEnded.exchange(true)) return {};
    asio::co_spawn(s_->conn->Executor(), closeWriteFramed(s_), asio::detached);
    return {};
  }
  NetAddr LocalAddr() const override { return s_->conn->LocalAddr(); }
  NetAddr RemoteAddr() const override { return s_->conn->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return s_->conn->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return s_->conn->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return s_->conn->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return s_->conn.get(); }
  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom + s_->conn->FrontHeadroom(); }
  asio::any_io_executor Executor() const override { return s_->conn->Executor(); }

 private:
  // Whether reading on needs no wait: payload of the current data frame is buffered, or the whole
  // header of a next data frame is.
  Task<bool> bufferedDataFrame(net::BufferedConn& c) const {
    if (c.Buffered() == 0) co_return false;
    if (remaining_ > 0) co_return true;
    if (c.Buffered() < 2) co_return false;
    auto peek = co_await c.Peek(2);  // buffered: no read
    auto p = peek.data;
    if (p.size() < 2) co_return false;
    auto op = static_cast<uint8_t>(p[0]) & 0x0F;
    if (op != kOpBinary && op != kOpText && op != kOpContinuation) co_return false;
    auto b1 = static_cast<uint8_t>(p[1]);
    uint8_t len7 = b1 & 0x7F;
    size_t total = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    co_return c.Buffered() > total;
  }

  struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint32_t key = 0;
    uint64_t length = 0;
    std::array<std::byte, 125> control{};  // a control frame's payload, unmasked
  };

  // The next frame header, taken from the stream together with the payload of a control frame
  // (nothing is consumed until all of that is there, so a failed read can be repeated). End of
  // stream before its first byte is ErrEOF. A control frame over 125 bytes or fragmented is a
  // fault.
  Task<Result<FrameHeader>> nextFrame() {
    auto& c = *s_->conn;
    auto p = co_await c.Peek(2);
    if (p.data.size() < 2) {
      if (p.data.empty()) co_return Fail(p.err ? *p.err : net::ErrEOF());
      co_return Fail(p.err && !p.err->Is(net::ErrEOF()) ? *p.err : errFrameUnexpectedEOF());
    }
    FrameHeader h;
    auto b0 = static_cast<uint8_t>(p.data[0]), b1 = static_cast<uint8_t>(p.data[1]);
    h.fin = b0 & 0x80;
    h.opcode = b0 & 0x0F;
    h.masked = b1 & 0x80;
    uint8_t len7 = b1 & 0x7F;
    size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    size_t total = 2 + ext + (h.masked ? 4 : 0);
    p = co_await c.Peek(total);
    if (p.data.size() < total) co_return Fail(p.err && !p.err->Is(net::ErrEOF()) ? *p.err : errFrameUnexpectedEOF());
    h.length = len7;
    if (ext) {
      h.length = 0;
      for (size_t i = 0; i < ext; ++i) h.length = h.length << 8 | static_cast<uint8_t>(p.data[2 + i]);
    }
    // A 64-bit length has its most significant bit clear (RFC 6455, section 5.2).
    if (ext == 8 && (h.length >> 63) != 0)
      co_return Fail(fault(Error::New("websocket error: frame length of 2^63 or more")));
    if (h.masked) std::memcpy(&h.key, p.data.data() + 2 + ext, 4);
    if (h.opcode & 0x8) {
      if (!h.fin) co_return Fail(fault(Error::New("websocket error: fragmented control frame")));
      if (h.length > 125) {
        co_return Fail(fault(Errorf("websocket error: control frame payload of %d bytes (at most 125)", h.length)));
      }
      size_t n = static_cast<size_t>(h.length);
      p = co_await c.Peek(total + n);
      if (p.data.size() < total + n)
        co_return Fail(p.err && !p.err->Is(net::ErrEOF()) ? *p.err : errFrameUnexpectedEOF());
      if (n > 0) std::memcpy(h.control.data(), p.data.data() + total, n);
      if (h.masked) net::MaskWebSocket(h.key, std::span(h.control.data(), n));
      total += n;
    }
    (void)co_await c.Discard(total);
    co_return h;
  }

  // The end of the peer's stream stays: later reads report it without reading again.
  Error ended(Error e) {
    if (e.Is(net::ErrEOF()) || e.Is(errFrameUnexpectedEOF())) fault_ = e;
    return e;
  }

  // A fault of the peer's framing: reads fail with it from now on and the connection goes.
  Error fault(Error e) {
    fault_ = e;
    (void)s_->conn->Close();
    return e;
  }

  Task<Result<void>> sendControl(uint8_t opcode, std::span<const std::byte> payload) {
    auto b = s_->newFrameBuffer(payload.size());
    b.Write(payload);
    auto w = s_->send(std::move(b), opcode);
    co_return co_await std::move(w);
  }

  Task<Result<void>> control(const FrameHeader& h) {
    std::span<const std::byte> data(h.control.data(), static_cast<size_t>(h.length));
    switch (h.opcode) {
      case kOpPing: co_return co_await sendControl(kOpPong, data);
      case kOpPong: co_return Result<void>{};
      case kOpClose: co_return co_await closeReceived(data);
      default: co_return Fail(fault(Errorf("websocket error: unknown control frame opcode %d", int(h.opcode))));
    }
  }

  Task<Result<void>> closeReceived(std::span<const std::byte> data) {
    std::optional<Error> bad;
    uint16_t code = 1005;  // no status in the frame
    std::string reason;
    if (data.size() == 1) {
      bad = Error::New("websocket error: close frame payload of 1 byte");
    } else if (data.size() >= 2) {
      code = static_cast<uint16_t>(uint16_t(data[0]) << 8 | uint16_t(data[1]));
      reason.assign(reinterpret_cast<const char*>(data.data() + 2), data.size() - 2);
      if (!validCloseCode(code)) {
        bad = Errorf("websocket error: invalid close code %d", code);
      } else if (!isValidUTF8(reason)) {
        bad = Error::New("websocket error: close reason is not valid UTF-8");
      }
    }
    if (bad) {
      std::string text = bad->Message().substr(0, 123);
      std::vector<std::byte> answer(2 + text.size());
      answer[0] = std::byte(1002 >> 8);
      answer[1] = std::byte(1002 & 0xFF);
      std::memcpy(answer.data() + 2, text.data(), text.size());
      s_->closeSent = true;
      (void)co_await sendControl(kOpClose, answer);
      fault_ = *bad;
      co_return Fail(*bad);
    }
    // The answer, unless our own close frame went out already (a half-close).
    if (!s_->closeSent.exchange(true))
      (void)co_await sendControl(kOpClose, data.first(std::min<size_t>(2, data.size())));
    // A normal close (1000, going away 1001, none given 1005) is the end of the stream, as
    // callers that tell an end from a failure take it.
    std::vector<Error> causes;
    if (code == 1000 || code == 1001 || code == 1005) causes.push_back(net::ErrEOF());
    fault_ = Error::WithDetail(text::Sprintf("ws closed: %d %s", code, reason), WebsocketClose{code, reason},
                               std::move(causes));
    co_return Fail(*fault_);
  }

  std::shared_ptr<FrameShared> s_;
  // Reading state (one reading task at a time).
  uint64_t remaining_ = 0;
  bool masked_ = false;
  uint32_t key_ = 0;
  uint64_t pos_ = 0;
  bool skipping_ = false;  // the current frame is of an unknown kind
  std::optional<Error> fault_;
};

// ---- client handshake ---------------------------------------------------------------------------

// The answer to an upgrade request: 101 with Connection and Upgrade (compared without case); for
// WebSocket the accept value, checked only at debug log level (it authenticates nothing: the
// protocol inside does, and servers reached today may get it wrong).
Result<void> checkUpgradeResponse(const UpgradeResponse& r, const std::string& key, bool upgradeOnly) {
  if (r.StatusCode != 101 || !equalFoldASCII(r.Get("Connection"), "upgrade") ||
      !equalFoldASCII(r.Get("Upgrade"), "websocket")) {
    return Fail(Errorf("unexpected status: %s", r.Status));
  }
  if (upgradeOnly || log::CurrentLevel() != log::LogLevel::Debug) return {};
  auto accept = r.Get("Sec-Websocket-Accept");
  if (accept.size() != 28) return Fail(Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size()));
  if (accept != net::GetWebSocketSecAccept(key)) return Fail(Error::New("unexpected Sec-Websocket-Accept"));
  return {};
}

Task<Result<void>> readAndCheckResponse(net::BufferedConnPtr c, std::string key, bool upgradeOnly) {
  auto r = co_await ReadResponseHead(*c);
  if (!r) co_return Fail(r.error());
  co_return checkUpgradeResponse(*r, key, upgradeOnly);
}

Task<Result<net::ConnPtr>> wrapWebsocketTLS(const Context& ctx, net::ConnPtr conn, const WebsocketConfig& cfg) {
  ca::TLSConfigPtr std = cfg.TLSConfig;
  if (!std) {
    std = std::make_shared<ca::TLSConfig>();
    std->NextProtos = {"http/1.1"};
  }
  if (std->ServerName.empty() && !std->InsecureSkipVerify) {
    std = std::make_shared<ca::TLSConfig>(*std);
    std->ServerName = cfg.Host;
  }
  auto fp = tls::GetFingerprint(cfg.ClientFingerprint);
  auto config = tls::UConfig(*std);
  if (cfg.ECHConfig) {
    auto r = co_await ech::ClientHandle(cfg.ECHConfig, ctx, *config);
    if (!r) co_return Fail(r.error());
  }
  tls::ConnPtr c;
  if (fp) {
    c = tls::UClient(conn, std::move(config), *fp);
    if (auto r = tls::BuildWebsocketHandshakeState(*c); !r) co_return Fail(r.error());
  } else {
    c = tls::Client(conn, std::move(config));
  }
  // A failed layer is dropped without Close, which would close conn: that is the caller's.
  auto r = co_await c->HandshakeContext(ctx);
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(c));
}

// The request head of the handshake and the key it carries (empty for the HTTP-upgrade variant).
Result<std::pair<std::string, std::string>> buildUpgradeRequest(const WebsocketConfig& cfg,
                                                                const std::string* earlyData) {
  auto u = boost::urls::parse_uri_reference(cfg.Path);
  if (!u) return Fail(Errorf("parse url %s error: %w", cfg.Path, Error::New(u.error().message())));
  std::string path(u->encoded_path());
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string query = u->has_query() ? std::string(u->encoded_query()) : std::string();

  RequestHead head;
  // Without a host the Host line names the URL's address (":port").
  head.Host = cfg.Host.empty() ? ":" + cfg.Port : cfg.Host;
  for (const auto& [name, values] : cfg.Headers) {
    auto& list = head.Headers[http::CanonicalHeaderKey(name)];
    list.insert(list.end(), values.begin(), values.end());
  }
  if (auto it = head.Headers.find("Host"); it != head.Headers.end()) {
    if (!it->second.empty() && !it->second.front().empty()) head.Host = it->second.front();
    head.Headers.erase(it);
  }
  head.Headers["Connection"] = {"Upgrade"};
  head.Headers["Upgrade"] = {"websocket"};
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::byte raw[16];
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw), sizeof raw) != 1) {
      return Fail(Errorf("rand read error: %w", Error::New("the system's random source failed")));
    }
    key = stdBase64(raw);
    head.Headers["Sec-Websocket-Version"] = {"13"};
    head.Headers["Sec-Websocket-Key"] = {key};
  }
  if (earlyData) {
    if (!cfg.EarlyDataHeaderName.empty()) {
      head.Headers[http::CanonicalHeaderKey(cfg.EarlyDataHeaderName)] = {*earlyData};
    } else {
      path += *earlyData;
    }
  }
  head.Target = query.empty() ? path : path + "?" + query;
  auto text = WriteRequestHead(head);
  if (!text) return Fail(text.error());
  return std::pair{std::move(*text), std::move(key)};
}

Task<Result<net::ConnPtr>> handshakeIO(net::ConnPtr conn, const WebsocketConfig& cfg, std::string request,
                                       std::string key) {
  auto w = co_await conn->Write(std::as_bytes(std::span(request)));
  if (!w) co_return Fail(w.error());
  auto bconn = net::NewBufferedConn(conn);
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    co_return net::NewEarlyConn(bconn, [bconn, key] { return readAndCheckResponse(bconn, key, true); });
  }
  auto resp = co_await ReadResponseHead(*bconn);
  if (!resp) co_return Fail(resp.error());
  if (auto r = checkUpgradeResponse(*resp, key, cfg.V2rayHttpUpgrade); !r) co_return Fail(r.error());
  if (cfg.V2rayHttpUpgrade) co_return net::ConnPtr(bconn);
  co_return net::NewDeadlineConn(std::make_shared<WebsocketConn>(bconn, true));
}

// The client handshake over conn, with the early-data text when there is one.
Task<Result<net::ConnPtr>> websocketClientHandshake(const Context& ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                                    const std::string* earlyData) {
  auto request = buildUpgradeRequest(cfg, earlyData);
  if (!request) co_return Fail(request.error());
  if (cfg.TLS) {
    auto task = wrapWebsocketTLS(ctx, conn, cfg);
    auto t = co_await std::move(task);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  auto done = net::SetupContextForConn(ctx, conn);
  auto task = handshakeIO(conn, cfg, std::move(request->first), std::move(request->second));
  auto r = co_await std::move(task);
  if (auto e = done()) co_return Fail(*e);
  co_return r;
}

// ---- deferred handshake -------------------------------------------------------------------------

// The client with early data: nothing is sent until the first write, whose first bytes travel in
// the upgrade request.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(net::ConnPtr conn, WebsocketConfig cfg)
      : conn_(std::move(conn)), cfg_(std::move(cfg)), s_(std::make_shared<State>()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~EarlyDataConn() override { cancel_(); }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (ctx_.Done()) co_return Fail(net::ErrClosedPipe());
    if (auto f = framed()) co_return co_await f->Write(b);
    size_t n = static_cast<size_t>(std::min<uint64_t>(b.size(), static_cast<uint64_t>(cfg_.MaxEarlyData)));
    auto f = co_await dial(b.first(n));
    if (!f) co_return Fail(f.error());
    if (n < b.size()) {
      auto w = co_await (*f)->Write(b.subspan(n));
      if (!w) co_return Fail(w.error());
    }
    co_return b.size();
  }

  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (ctx_.Done()) co_return Fail(net::ErrClosedPipe());
    if (auto f = framed()) {
      auto w = f->WriteBuffer(std::move(b));
      co_return co_await std::move(w);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(b.Len(), static_cast<uint64_t>(cfg_.MaxEarlyData)));
    auto f = co_await dial(b.Bytes().first(n));
    if (!f) co_return Fail(f.error());
    b.Advance(n);
    if (!b.Empty()) {
      auto w = (*f)->WriteBuffer(std::move(b));
      co_return co_await std::move(w);
    }
    co_return Result<void>{};
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto f = co_await waitDialled();
    if (!f) co_return Fail(f.error());
    co_return co_await (*f)->Read(b);
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    auto f = co_await waitDialled();
    if (!f) co_return Fail(f.error());
    co_return co_await (*f)->ReadBuffer(b);
  }
  Task<Result<void>> WaitReadable() override {
    auto f = framed();
    if (!f) return Conn::WaitReadable();
    return f->WaitReadable();
  }

  Result<void> Close() override {
    auto f = end();
    return f ? f->Close() : conn_->Close();
  }
  Result<void> Abort() override {
    auto f = end();
    return f ? f->Abort() : conn_->Abort();
  }
  // Before the first write nothing was sent and nothing can come back: the whole connection goes.
  Result<void> CloseWrite() override {
    auto f = framed();
    return f ? f->CloseWrite() : Close();
  }
  NetAddr LocalAddr() const override {
    auto f = framed();
    return f ? f->LocalAddr() : conn_->LocalAddr();
  }
  NetAddr RemoteAddr() const override {
    auto f = framed();
    return f ? f->RemoteAddr() : conn_->RemoteAddr();
  }
  Result<void> SetDeadline(net::TimePoint t) override {
    if (auto f = framed()) return f->SetDeadline(t);
    return SetReadDeadline(t);
  }
  // Before the dial a read deadline ends the wait for it; a write deadline waits for the dial.
  Result<void> SetReadDeadline(net::TimePoint t) override {
    if (auto f = framed()) return f->SetReadDeadline(t);
    std::lock_guard lk(s_->mu);
    s_->readDeadline = t;
    s_->waiters.NotifyAll();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    if (auto f = framed()) return f->SetWriteDeadline(t);
    return {};
  }
  net::Conn* Upstream() const override {
    auto f = framed();
    return f ? f.get() : conn_.get();
  }
  bool NeedHandshake() const override { return !framed(); }
  size_t FrontHeadroom() const override {
    auto f = framed();
    return f ? f->FrontHeadroom() : kWebsocketFrontHeadroom + conn_->FrontHeadroom();
  }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  struct State {
    std::mutex mu;
    net::ConnPtr framed;
    bool closed = false;
    net::TimePoint readDeadline = net::kNoDeadline;
    net::Waiters waiters;
  };

  net::ConnPtr framed() const {
    std::lock_guard lk(s_->mu);
    return s_->framed;
  }

  // No dial from now on, and waiting readers give up: the framed stream, if one was dialled.
  net::ConnPtr end() {
    cancel_();
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->waiters.NotifyAll();
    return s_->framed;
  }

  Task<Result<net::ConnPtr>> dial(std::span<const std::byte> early) {
    auto text = EncodeEarlyData(early);
    auto task = websocketClientHandshake(ctx_, conn_, cfg_, &text);
    auto r = co_await std::move(task);
    auto s = s_;
    std::lock_guard lk(s->mu);
    if (!r || s->closed) {
      s->closed = true;
      s->waiters.NotifyAll();
      (void)conn_->Close();
      if (!r) co_return Fail(Errorf("failed to dial WebSocket: %w", r.error()));
      co_return Fail(net::ErrClosedPipe());
    }
    s->framed = *r;
    s->waiters.NotifyAll();
    co_return *r;
  }

  Task<Result<net::ConnPtr>> waitDialled() {
    auto s = s_;
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->framed) co_return s->framed;
      if (s->closed) co_return Fail(net::ErrClosedPipe());
      if (s->readDeadline != net::kNoDeadline && Clock::now() >= s->readDeadline)
        co_return Fail(net::ErrDeadlineExceeded());
      co_await s->waiters.Wait(lk, s->readDeadline);
    }
  }

  net::ConnPtr conn_;
  WebsocketConfig cfg_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<State> s_;
};

// Go's strconv.Atoi: an optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> parseEdValue(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Query escaping of a value: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string queryEscapeValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "ed=<n>" in the path's query: early data of up to n bytes in Sec-WebSocket-Protocol, and the
// parameter leaves the path (the rest of the query is encoded anew, sorted by name).
void applyEarlyDataParameter(WebsocketConfig& cfg) {
  auto parsed = boost::urls::parse_uri_reference(cfg.Path);
  if (!parsed) return;
  boost::urls::url u(*parsed);
  std::optional<int64_t> ed;
  bool seen = false;
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto p : u.params()) {
    if (p.key == "ed") {
      if (!seen) ed = p.value.empty() ? std::nullopt : parseEdValue(p.value);
      seen = true;
    } else {
      rest.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
    }
  }
  if (!ed) return;
  cfg.MaxEarlyData = *ed;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : rest) {
    if (!q.empty()) q += '&';
    q += queryEscapeValue(k);
    q += '=';
    q += queryEscapeValue(v);
  }
  if (q.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(q);
  }
  cfg.Path = std::string(u.buffer());
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

std::string EncodeEarlyData(std::span<const std::byte> data) {
  auto s = stdBase64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// Both alphabets, with or without fill: "+" and "/" are read as "-" and "_", and "=" is dropped.
std::optional<std::vector<std::byte>> DecodeEarlyData(std::string_view text) {
  std::string std;
  std.reserve(text.size() + 3);
  for (char ch : text) {
    if (ch == '-') {
      std += '+';
    } else if (ch == '_') {
      std += '/';
    } else if (ch != '=') {
      std += ch;
    }
  }
  if (std.size() % 4 == 1 || std.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std.append((4 - std.size() % 4) % 4, '=');
  auto r = structure::detail::decodeBase64("", std);
  if (!r) return std::nullopt;
  std::vector<std::byte> out(r->size());
  if (!r->empty()) std::memcpy(out.data(), r->data(), r->size());
  return out;
}

std::string UpgradeRequest::Get(const std::string& name) const { return firstValue(Headers, name); }
std::string UpgradeResponse::Get(const std::string& name) const { return firstValue(Headers, name); }

Task<Result<UpgradeRequest>> ReadRequestHead(net::BufferedConn& c, size_t limit) {
  auto text = co_await readHandshakeHeadText(c, limit);
  if (!text) co_return Fail(text.error());
  bh::request_parser<bh::empty_body> p;
  if (auto r = parseHandshakeHead(p, *text); !r) co_return Fail(r.error());
  const auto& m = p.get();
  co_return UpgradeRequest{std::string(m.method_string()), std::string(m.target()), headerOfFields(m)};
}

Task<Result<UpgradeResponse>> ReadResponseHead(net::BufferedConn& c, size_t limit) {
  auto text = co_await readHandshakeHeadText(c, limit, true);
  if (!text) co_return Fail(text.error());
  bh::response_parser<bh::empty_body> p;
  if (auto r = parseHandshakeHead(p, *text); !r) co_return Fail(r.error());
  const auto& m = p.get();
  UpgradeResponse resp;
  resp.StatusCode = static_cast<int>(m.result_int());
  resp.Status = std::to_string(resp.StatusCode) + " " + std::string(m.reason());
  resp.Headers = headerOfFields(m);
  co_return resp;
}

bool IsV2rayHttpUpdate(const UpgradeRequest& req) {
  return req.Get("Upgrade") == "websocket" && req.Get("Sec-Websocket-Key").empty();
}

net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool isClient) {
  return std::make_shared<WebsocketConn>(std::move(conn), isClient);
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(const Context& ctx, net::ConnPtr conn, const WebsocketConfig& config) {
  WebsocketConfig cfg = config;
  applyEarlyDataParameter(cfg);
  if (cfg.MaxEarlyData <= 0) {
    auto task = websocketClientHandshake(ctx, std::move(conn), cfg, nullptr);
    co_return co_await std::move(task);
  }
  co_return net::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), std::move(cfg)));
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const UpgradeRequest& req,
                                                       std::span<const std::byte> buffered) {
  bool upgradeOnly = IsV2rayHttpUpdate(req);
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n";
  if (!upgradeOnly) {
    resp += "Sec-Websocket-Accept: ";
    resp += net::GetWebSocketSecAccept(req.Get("Sec-Websocket-Key"));
    resp += "\r\n";
  }
  resp += "Upgrade: websocket\r\n\r\n";
  auto w = co_await conn->Write(std::as_bytes(std::span(resp)));
  if (!w) co_return Fail(Errorf("flush response: %w", w.error()));
  conn = net::WarpConnWithBioReader(std::move(conn), buffered);
  if (!upgradeOnly) conn = net::NewDeadlineConn(std::make_shared<WebsocketConn>(std::move(conn), false));
  auto protocol = req.Get("Sec-Websocket-Protocol");
  if (!protocol.empty()) {
    if (auto ed = DecodeEarlyData(protocol); ed && !ed->empty()) conn = net::NewCachedConn(std::move(conn), *ed);
  }
  co_return conn;
}

}  // namespace vantorel::v2ray
