#include "protocol/sudoku/httpmask/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/net/buffered_conn.h"
#include "common/net/linger.h"
#include "common/net/pipe.h"
#include "common/net/websocket.h"
#include "common/sync.h"
#include "common/text/strings.h"
#include "transport/v2ray/websocket.h"

namespace vantorel::sudoku::httpmask {

namespace {

// One limit for the first four bytes and the rest of the header together: the deadline is set once
// and not extended as bytes arrive.
constexpr Clock::duration kFirstBytesTimeout = std::chrono::seconds(5);
constexpr size_t kReaderBuffer = 4096;
// Applies to the sum of the header lines as read, and separately to the trailers of a chunked
// body.
constexpr size_t kMaxHeaderRecord = 32768;
constexpr size_t kMaxUpload = 1 << 20;
constexpr Clock::duration kUploadWriteTimeout = std::chrono::seconds(30);
constexpr size_t kDownloadRead = 32768;
// A download that keeps streaming ends after this long, so that the client's limit on one
// response is never reached and each new download refreshes the session.
constexpr Clock::duration kMaxDownload = std::chrono::seconds(30);
// Keeps the reaper from waking again and again for tiny remainders when a session is just short of
// its limit.
constexpr Clock::duration kReapMinimum = std::chrono::milliseconds(50);

// A view, not a copy: the text has to outlive the write that uses it.
std::span<const std::byte> asBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The count from Write is dropped, so this relies on Write taking the whole text or failing. The
// text is only viewed, which is why callers keep built strings in a local across the await.
Task<Result<void>> writeAll(net::Conn& c, std::string_view s) {
  auto w = c.Write(asBytes(s));
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// A read-ahead buffer over a connection, as the header and body readers need.
class Reader {
 public:
  Reader(net::ConnPtr c, size_t size, std::string initial = {})
      : c_(std::move(c)), size_(size), buf_(std::move(initial)) {}

  size_t Buffered() const { return buf_.size() - pos_; }
  // Hands over the read-ahead so that another reader can continue at the same point in the stream;
  // afterwards this one is empty.
  std::string TakeBuffered() {
    std::string out = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return out;
  }

  // One line with its LF appended to out; a line that fills the whole buffer fails with the
  // buffer-full error (its bytes appended), as does the end of input (with what came).
  Task<Result<void>> ReadLine(std::string& out) {
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        out.append(buf_, pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        co_return Result<void>{};
      }
      // Reached only when no LF was found, so a line whose LF is the last byte of a full buffer
      // still passes. The check also guarantees that fill has room to read into.
      if (Buffered() >= size_) {
        out.append(buf_, pos_, std::string::npos);
        buf_.clear();
        pos_ = 0;
        co_return Fail(net::ErrBufferFull());
      }
      if (auto r = co_await fill(); !r) {
        // The unfinished line is handed out too, because a failed header is replayed and must not
        // lose bytes.
        out.append(buf_, pos_, std::string::npos);
        buf_.clear();
        pos_ = 0;
        co_return Fail(r.error());
      }
    }
  }

  // At least one byte (ErrEOF at the end).
  Task<Result<size_t>> Read(std::span<std::byte> b) {
    if (b.empty()) co_return 0;
    if (Buffered() == 0) {
      // With nothing buffered, a large read goes straight to the caller's memory and skips a copy.
      if (b.size() >= size_) {
        auto r = co_await c_->Read(b);
        co_return r;
      }
      if (auto r = co_await fill(); !r) co_return Fail(r.error());
    }
    size_t n = std::min(b.size(), Buffered());
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  // Moves unread bytes to the front, grows the buffer to its full size, reads into the tail and
  // cuts it back to what really arrived. It needs fewer than size_ unread bytes on entry, or the
  // tail would be empty.
  Task<Result<void>> fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(size_);
    auto r = co_await c_->Read(std::as_writable_bytes(std::span(buf_.data() + old, size_ - old)));
    // On an error the count is zero, so the buffer returns to its earlier contents and not to a
    // tail of filler bytes.
    buf_.resize(old + (r ? *r : 0));
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }

  net::ConnPtr c_;
  size_t size_;
  std::string buf_;
  size_t pos_ = 0;
};

// Strips a whole run of trailing CR and LF, so a line ended by a bare LF gives the same text as
// one ended by CRLF.
std::string trimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A request body as a connection that only reads: chunked, of a fixed length, or to the end.
class BodyConn final : public net::Conn {
 public:
  enum class Kind { Chunked, Length, ToEnd };
  BodyConn(net::ConnPtr c, Kind k, uint64_t length) : conn_(c), r_(std::move(c), 32768), kind_(k), left_(length) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (fault_) co_return Fail(*fault_);
    switch (kind_) {
      case Kind::ToEnd: co_return co_await r_.Read(b);
      case Kind::Length: {
        if (left_ == 0) co_return Fail(net::ErrEOF());
        auto r = co_await r_.Read(b.first(size_t(std::min<uint64_t>(b.size(), left_))));
        if (!r) co_return Fail(r.error().Is(net::ErrEOF()) ? unexpectedEOF() : r.error());
        left_ -= *r;
        co_return *r;
      }
      case Kind::Chunked: co_return co_await readChunked(b);
    }
    co_return Fail(net::ErrEOF());
  }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(net::ErrClosedPipe()); }
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const Error& unexpectedEOF() {
    static const Error& e = *new Error(Error::New("unexpected EOF"));
    return e;
  }

 private:
  Error fail(Error e) {
    fault_ = e;
    return e;
  }
  Task<Result<std::string>> line() {
    std::string l;
    auto r = co_await r_.ReadLine(l);
    if (!r) co_return Fail(r.error().Is(net::ErrEOF()) ? unexpectedEOF() : r.error());
    co_return trimCRLF(l);
  }
  Task<Result<size_t>> readChunked(std::span<std::byte> b) {
    for (;;) {
      if (done_) co_return Fail(net::ErrEOF());
      if (left_ > 0) {
        auto r = co_await r_.Read(b.first(size_t(std::min<uint64_t>(b.size(), left_))));
        if (!r) co_return Fail(fail(r.error().Is(net::ErrEOF()) ? unexpectedEOF() : r.error()));
        left_ -= *r;
        if (left_ == 0) needCRLF_ = true;
        co_return *r;
      }
      if (needCRLF_) {
        auto l = co_await line();
        if (!l) co_return Fail(fail(l.error()));
        if (!l->empty()) co_return Fail(fail(Error::New("malformed chunked encoding")));
        needCRLF_ = false;
      }
      auto l = co_await line();
      if (!l) co_return Fail(fail(l.error()));
      std::string_view size = text::TrimSpace(std::string_view(*l).substr(0, l->find(';')));
      if (size.empty() || size.size() > 15) co_return Fail(fail(Error::New("malformed chunked encoding")));
      uint64_t n = 0;
      for (char ch : size) {
        int v = std::isdigit((unsigned char)ch) ? ch - '0'
                : (ch >= 'a' && ch <= 'f')      ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F')      ? ch - 'A' + 10
                                                : -1;
        if (v < 0) co_return Fail(fail(Error::New("malformed chunked encoding")));
        n = n << 4 | uint64_t(v);
      }
      if (n == 0) {
        // Trailers up to the empty line, bounded like the header.
        size_t total = 0;
        for (;;) {
          auto t = co_await line();
          if (!t) co_return Fail(fail(t.error()));
          total += t->size();
          if (total > kMaxHeaderRecord) co_return Fail(fail(Error::New("http header too large")));
          if (t->empty()) break;
        }
        done_ = true;
        co_return Fail(net::ErrEOF());
      }
      left_ = n;
    }
  }

  net::ConnPtr conn_;
  Reader r_;
  Kind kind_;
  // Bytes still to come: of the current chunk when chunked, of the whole body with a fixed length.
  // Reading to the end does not use it.
  uint64_t left_;
  bool needCRLF_ = false;
  bool done_ = false;
  std::optional<Error> fault_;
};

// The body reader of a request: "invalid content-length" for a length that is no number.
Result<net::ConnPtr> newRequestBodyReader(net::ConnPtr c, const std::map<std::string, std::string>& headers) {
  auto get = [&](const char* k) {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  };
  // Chunked framing wins over a Content-Length when both are present.
  if (text::AsciiLower(get("transfer-encoding")).find("chunked") != std::string::npos) {
    return net::ConnPtr(std::make_shared<BodyConn>(std::move(c), BodyConn::Kind::Chunked, 0));
  }
  std::string cl(text::TrimSpace(get("content-length")));
  // With neither header, the body runs until the client ends its side.
  if (cl.empty()) return net::ConnPtr(std::make_shared<BodyConn>(std::move(c), BodyConn::Kind::ToEnd, 0));
  // The digit check keeps out signs and other text, and 18 digits stay below 2^64, so stoull
  // cannot throw.
  if (cl.size() > 18 || !std::all_of(cl.begin(), cl.end(), [](char ch) { return std::isdigit((unsigned char)ch); })) {
    return Fail(Error::New("invalid content-length"));
  }
  return net::ConnPtr(std::make_shared<BodyConn>(std::move(c), BodyConn::Kind::Length, std::stoull(cl)));
}

// Reads up to limit bytes of the body (less at its end).
Task<Result<std::string>> readUpTo(net::Conn& c, size_t limit) {
  std::string out;
  std::byte tmp[16384];
  // Never asks for more than is left of the limit, so the result cannot exceed it. A caller that
  // wants to notice an oversized body passes one byte more than it accepts.
  while (out.size() < limit) {
    auto r = co_await c.Read(std::span(tmp, std::min(sizeof tmp, limit - out.size())));
    if (!r) {
      if (r.error().Is(net::ErrEOF())) break;
      co_return Fail(r.error());
    }
    out.append(reinterpret_cast<const char*>(tmp), *r);
  }
  co_return out;
}

// The two bytes "hi" become "2", CRLF, "hi", CRLF. Empty data would give "0", CRLF, CRLF, which
// ends the whole response, so callers must not frame an empty write.
std::string chunk(std::span<const std::byte> data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  out += "\r\n";
  return out;
}

// The token alone names a session; 16 random bytes give 22 characters that need no escaping in a
// query. A failing generator is reported, with no fallback to weaker randomness.
Result<std::string> newSessionToken() {
  std::array<std::byte, 16> b;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1) {
    return Fail(Error::New("crypto/rand: failed to read random data"));
  }
  return EncodeRawURLBase64(b);
}

}  // namespace

// ---- connections --------------------------------------------------------------------------------

Task<Result<size_t>> PreBufferedConn::Read(std::span<std::byte> b) {
  // Replayed bytes come first, and a read that takes some of them does not go on to the
  // connection. It may therefore return less than asked, but it cannot block while data is at
  // hand.
  if (pos_ < buf_.size()) {
    if (b.empty()) co_return 0;
    size_t n = std::min(b.size(), buf_.size() - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    // Frees the replay memory once used up, as the connection may live much longer than its first
    // bytes.
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->Read(b);
}

// A transport that has no half close counts as success; other errors are passed on.
Result<void> PreBufferedConn::CloseWrite() {
  auto r = conn_->CloseWrite();
  if (!r && r.error().Is(net::ErrNotSupported())) return {};
  return r;
}

// Looks only at the outermost object: once such a connection is wrapped in another type, the
// answer is false. Null also gives false.
bool IsHTTPMaskRejected(const net::ConnPtr& c) {
  auto* p = dynamic_cast<const PreBufferedConn*>(c.get());
  return p && p->Rejected();
}

// ---- wire texts ---------------------------------------------------------------------------------

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// An empty body is replaced by the reason phrase, so a 200 carries "OK" with length 2. The length
// is taken after trimming, which keeps it equal to the bytes sent.
std::string SimpleHTTPResponse(int code, std::string_view body) {
  std::string b = trimCRLF(body.empty() ? ReasonPhrase(code) : body);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     code, ReasonPhrase(code), b.size(), b);
}

// There is no Content-Length because the length isn't known yet. Whatever follows on the
// connection must be framed as chunks.
const std::string_view kTunnelResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

// Writes the form that ParseAuthorizeResponse reads: the "token=" line, then "ed=" on a second
// line only if the early handshake has an answer.
std::string TokenHTTPResponse(std::string_view token, std::span<const std::byte> early) {
  std::string body = "token=" + trimCRLF(token);
  if (!early.empty()) body += "\ned=" + EncodeRawURLBase64(early);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// ---- server -------------------------------------------------------------------------------------

struct TunnelServer::Request {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;  // lower-case names, first value wins
  std::string record;                          // the header as read
  std::string rest;                            // bytes read beyond it
  std::string path;                            // parsed target path
  std::string rawQuery;                        // its query, not decoded

  std::string header(const char* k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string query(const char* k) const { return QueryValue(rawQuery, k); }
  // The request token: the Authorization header, else the "auth" query value.
  std::string authValue() const {
    // A header that is present wins even if it would not verify; the query value is then not
    // tried.
    std::string a = header("authorization");
    if (!a.empty()) return a;
    return query("auth");
  }
  // Must be taken before anything is written to the client; whoever gets these bytes in front of
  // the connection sees the request as if untouched.
  std::string replay() const { return record + rest; }
};

namespace {

// Parses the target as a request URI (an origin form or an absolute URI).
bool parseTarget(TunnelServer::Request& req) {
  auto t = ParseRequestTarget(req.target);
  if (!t) return false;
  req.path = t->path.empty() ? "/" : std::move(t->path);
  req.rawQuery = std::move(t->rawQuery);
  return true;
}

// The request header through a 4096-byte reader; record and rest hold every byte read.
Task<Result<void>> readHTTPHeader(Reader& r, TunnelServer::Request& req) {
  // Moves the read-ahead into rest, so record and rest together hold the full input on failures as
  // well.
  auto fail = [&](Error e) -> Result<void> {
    req.rest = r.TakeBuffered();
    return Fail(std::move(e));
  };
  // Appends to record first and cuts the line out of it, so even a partial line is kept for
  // replay. The size check comes before the read result and therefore wins when both fail.
  auto next = [&](std::string& line) -> Task<Result<void>> {
    size_t start = req.record.size();
    auto res = co_await r.ReadLine(req.record);
    line = req.record.substr(start);
    if (req.record.size() > kMaxHeaderRecord) co_return Fail(Error::New("http header too large"));
    co_return res;
  };
  std::string line;
  if (auto res = co_await next(line); !res) co_return fail(res.error());
  std::string rl = trimCRLF(line);
  // Splits at the first two spaces only; anything after the second belongs to proto.
  size_t a = rl.find(' ');
  size_t b = a == std::string::npos ? std::string::npos : rl.find(' ', a + 1);
  if (b == std::string::npos) co_return fail(Error::New("invalid request line"));
  req.method = rl.substr(0, a);
  req.target = rl.substr(a + 1, b - a - 1);
  req.proto = rl.substr(b + 1);
  for (;;) {
    if (auto res = co_await next(line); !res) co_return fail(res.error());
    std::string l = trimCRLF(line);
    if (l.empty()) break;
    size_t colon = l.find(':');
    // A line without a colon or without a name is skipped and does not fail the request; it still
    // stays in record.
    if (colon == std::string::npos) continue;
    std::string name = text::AsciiLower(text::TrimSpace(std::string_view(l).substr(0, colon)));
    if (name.empty()) continue;
    // emplace does not overwrite, so the first of several equal names is the one that counts.
    req.headers.emplace(name, std::string(text::TrimSpace(std::string_view(l).substr(colon + 1))));
  }
  // These bytes may be the start of the body or the first WebSocket frames, and must be put in
  // front of the connection before it is read again.
  req.rest = r.TakeBuffered();
  co_return Result<void>{};
}

// Whether the "upgrade" and "connection" headers ask for a WebSocket.
bool looksLikeWebSocketUpgrade(const TunnelServer::Request& req) {
  if (text::AsciiLower(text::TrimSpace(req.header("upgrade"))) != "websocket") return false;
  // Connection is a list, so "keep-alive, Upgrade" has to match as well.
  for (auto& item : text::Split(req.header("connection"), ',')) {
    if (text::AsciiLower(text::TrimSpace(item)) == "upgrade") return true;
  }
  return false;
}

}  // namespace

// The object has to be owned by a shared_ptr, because sessionAuthorize calls shared_from_this for
// the reaper.
std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions opts) {
  return std::make_shared<TunnelServer>(std::move(opts));
}

TunnelServer::TunnelServer(TunnelServerOptions opts)
    : mode_(NormalizeTunnelMode(opts.Mode)),
      pathRoot_(NormalizePathRoot(opts.PathRoot)),
      passThroughOnReject_(opts.PassThroughOnReject),
      auth_(TunnelAuth::New(opts.AuthKey, opts.AuthSkew)),
      pullReadTimeout_(opts.PullReadTimeout > Clock::duration::zero() ? opts.PullReadTimeout
                                                                      : std::chrono::seconds(10)),
      sessionTTL_(opts.SessionTTL > Clock::duration::zero() ? opts.SessionTTL : std::chrono::seconds(120)),
      earlyHandshake_(std::move(opts.EarlyHandshake)) {}

Task<HandleOutcome> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return HandleOutcome{HandleResult::Done, nullptr, Error::New("nil conn")};
  (void)c->SetReadDeadline(Clock::now() + kFirstBytesTimeout);
  std::string first(4, '\0');
  size_t got = 0;
  // Asks for no more than the four bytes needed to tell HTTP from a raw stream, looping because a
  // read may return fewer.
  while (got < 4) {
    auto r = co_await c->Read(std::as_writable_bytes(std::span(first.data() + got, 4 - got)));
    if (!r) {
      (void)c->SetReadDeadline(net::kNoDeadline);
      // With no bytes at all there is nothing to pass on, so the error is reported; one to three
      // bytes are replayed to the next protocol.
      if (got == 0) co_return HandleOutcome{HandleResult::Done, nullptr, r.error()};
      first.resize(got);
      co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, first), std::nullopt};
    }
    got += *r;
  }
  if (!LooksLikeHTTPRequestStart(asBytes(first))) {
    (void)c->SetReadDeadline(net::kNoDeadline);
    co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, first), std::nullopt};
  }
  Request req;
  // Starts with the four bytes already read, so the request line is complete.
  Reader reader(c, kReaderBuffer, first);
  auto hr = co_await readHTTPHeader(reader, req);
  (void)c->SetReadDeadline(net::kNoDeadline);
  // A header that can't be read is not answered here but replayed, together with the bytes read so
  // far.
  if (!hr) {
    co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, req.replay()),
                            std::nullopt};
  }
  std::string mode = text::AsciiLower(text::TrimSpace(req.header("x-sudoku-tunnel")));
  // Without the mode header the token itself tells the mode, since the mode is part of what it
  // signs. Exactly one of the two checks must pass; otherwise the mode stays empty and the request
  // is treated as ordinary traffic. A WebSocket tunnel is not detected this way and needs the
  // header.
  if (mode.empty() && auth_ && parseTarget(req)) {
    if (auto p = StripPathRoot(pathRoot_, req.path); p && IsAllowedBasePath(*p)) {
      auto now = std::chrono::system_clock::now();
      std::string v = req.authValue();
      bool s = auth_->Verify(v, "stream", req.method, *p, now);
      bool pl = auth_->Verify(v, "poll", req.method, *p, now);
      if (s != pl) mode = s ? "stream" : "poll";
    }
  }
  if (mode.empty()) {
    co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, req.replay()),
                            std::nullopt};
  }
  if (mode_ == "legacy") co_return co_await refuse(c, req, 404, "not found");
  if (mode == "ws" && (mode_ == "ws" || mode_ == "auto")) co_return co_await handleWS(c, req);
  if ((mode == "poll" || mode == "stream") && (mode_ == mode || mode_ == "auto")) {
    co_return co_await handleSessionMode(c, req, mode);
  }
  co_return co_await refuse(c, req, 404, "not found");
}

namespace {
// Writes a plain answer and ends the connection.
Task<HandleOutcome> answer(net::ConnPtr c, int code, std::string_view text);
}  // namespace

Task<HandleOutcome> TunnelServer::refuse(net::ConnPtr c, const Request& req, int code, std::string_view text) {
  if (passThroughOnReject_) {
    co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, req.replay(), true),
                            std::nullopt};
  }
  co_return co_await answer(std::move(c), code, text);
}

namespace {

Task<HandleOutcome> answer(net::ConnPtr c, int code, std::string_view text) {
  std::string resp = SimpleHTTPResponse(code, text);
  if (co_await writeAll(*c, resp) && code >= 400) {
    // A refusal: the request may have a body, still coming.
    co_await net::LingerClose(*c);
  } else {
    (void)c->Close();
  }
  co_return HandleOutcome{};
}

// The one-request stream: the request body is read, every write is one chunk of the response.
class BodyStreamConn final : public net::Conn {
 public:
  BodyStreamConn(net::ConnPtr c, net::ConnPtr body) : conn_(std::move(c)), body_(std::move(body)) {}
  ~BodyStreamConn() override { (void)conn_->Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return body_->Read(b); }
  // One chunk per write, sent at once; its write error is returned.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Returns before framing, since an empty chunk would tell the client that the response is
    // over.
    if (b.empty()) co_return 0;
    if (closed_) co_return Fail(net::ErrClosed());
    std::string framed = chunk(b);
    auto r = co_await writeAll(*conn_, framed);
    if (!r) co_return Fail(r.error());
    // Reports the caller's byte count, not the larger framed size.
    co_return b.size();
  }
  // The last chunk and the final CRLF, then the connection goes.
  Result<void> Close() override {
    // A second Close does nothing, so the end marker is sent at most once; writes after the first
    // one fail.
    if (closed_) return {};
    closed_ = true;
    auto c = conn_;
    // Close cannot await, so the end marker is written by a separate coroutine that holds its own
    // reference to the connection. The 5 s deadline bounds it if the client no longer reads.
    asio::co_spawn(
        c->Executor(),
        [](net::ConnPtr c) -> Task<> {
          (void)c->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
          (void)co_await writeAll(*c, "0\r\n\r\n");
          (void)c->Close();
        }(c),
        asio::detached);
    return {};
  }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  net::ConnPtr conn_;
  net::ConnPtr body_;
  bool closed_ = false;
};

}  // namespace

// Target, path and token are checked before any session is looked up. A GET without a token opens
// a session and with one pulls from it; a POST to the upload path pushes, closes or half-closes;
// other POSTs in stream mode are a tunnel in a single request.
Task<HandleOutcome> TunnelServer::handleSessionMode(net::ConnPtr c, Request& req, const std::string& mode) {
  bool poll = mode == "poll";
  // HandleConn parses the target only when it has to infer the mode, so it is done again here.
  if (!parseTarget(req)) co_return co_await refuse(c, req, 400, "bad request");
  auto p = StripPathRoot(pathRoot_, req.path);
  if (!p || !IsAllowedBasePath(*p)) co_return co_await refuse(c, req, 404, "not found");
  std::string path = *p;
  // A failed check gives the same 404 as an unknown path.
  if (!auth_ || !auth_->Verify(req.authValue(), mode, req.method, path, std::chrono::system_clock::now())) {
    co_return co_await refuse(c, req, 404, "not found");
  }
  std::string token = req.query("token");
  bool close = req.query("close") == "1";
  bool fin = req.query("fin") == "1";
  std::string method = text::AsciiLower(req.method);
  if (method == "get") {
    if (token.empty()) {
      if (path != "/session") co_return co_await refuse(c, req, 400, "bad request");
      auto early = ParseEarlyDataQuery(req.target);
      if (!early) co_return co_await refuse(c, req, 400, "bad request");
      co_return co_await sessionAuthorize(c, *early);
    }
    if (path != "/stream") co_return co_await refuse(c, req, 400, "bad request");
    // pull answers an unknown token itself with 403. With pass-through on, the lookup has to come
    // first, while the request can still be replayed.
    if (passThroughOnReject_ && !SessionHas(token)) co_return co_await refuse(c, req, 404, "not found");
    co_return co_await pull(c, token, poll);
  }
  if (method == "post") {
    if (!token.empty() && path == "/api/v1/upload") {
      if (passThroughOnReject_ && !SessionHas(token)) co_return co_await refuse(c, req, 404, "not found");
      // close is tested before fin: a request with both ends the session, while fin alone closes
      // just the upload direction and leaves downloads running.
      if (close) {
        sessionClose(token);
        co_return co_await answer(c, 200, "");
      }
      if (fin) {
        sessionCloseWrite(token);
        co_return co_await answer(c, 200, "");
      }
      auto body = newRequestBodyReader(std::make_shared<PreBufferedConn>(c, req.rest), req.headers);
      if (!body) co_return co_await answer(c, 400, "bad request");
      co_return co_await push(c, token, *body, poll);
    }
    if (poll) co_return co_await refuse(c, req, 400, "bad request");
    // The response header goes out before the body is read, so both directions can flow at once.
    if (auto w = co_await writeAll(*c, kTunnelResponseHeader); !w) {
      (void)c->Close();
      co_return HandleOutcome{HandleResult::Done, nullptr, w.error()};
    }
    auto body = newRequestBodyReader(std::make_shared<PreBufferedConn>(c, req.rest), req.headers);
    // The 200 has already been sent, so a bad length can only close the connection; an error reply
    // would land inside the chunked response.
    if (!body) {
      (void)c->Close();
      co_return HandleOutcome{HandleResult::Done, nullptr, body.error()};
    }
    co_return HandleOutcome{HandleResult::StartTunnel, std::make_shared<BodyStreamConn>(c, *body), std::nullopt};
  }
  co_return co_await refuse(c, req, 400, "bad request");
}

// The pipe's first end, wrapped if the early handshake asks for it, is returned as the tunnel; the
// second stays in the session map for later requests. The HTTP connection itself closes after the
// token reply.
Task<HandleOutcome> TunnelServer::sessionAuthorize(net::ConnPtr c, const Bytes& early) {
  auto token = newSessionToken();
  if (!token) co_return co_await answer(c, 500, "internal error");
  auto [first, second] = NewHalfPipe(c->Executor());
  net::ConnPtr tunnel = first;
  Bytes response;
  if (!early.empty() && earlyHandshake_) {
    auto prepared = co_await earlyHandshake_(early);
    if (!prepared || !*prepared) {
      (void)first->Close();
      (void)second->Close();
      if (passThroughOnReject_) {
        co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, "", true),
                                std::nullopt};
      }
      co_return co_await answer(c, 404, "not found");
    }
    response = (*prepared)->ResponsePayload();
    auto w = (*prepared)->WrapConn(first);
    auto wrapped = co_await std::move(w);
    if (!wrapped) {
      (void)first->Close();
      (void)second->Close();
      co_return co_await answer(c, 500, "internal error");
    }
    // A null wrap result means the plain pipe end is kept as the tunnel.
    if (*wrapped) tunnel = WrapEarlyHandshakeConn(*wrapped, (*prepared)->UserHash());
  }
  {
    // The session is registered before the token is sent, or a quick client could come back and
    // find it unknown.
    std::lock_guard lk(mu_);
    sessions_[*token] = Session{second, Clock::now()};
  }
  asio::co_spawn(c->Executor(), reapLater(shared_from_this(), *token), asio::detached);
  std::string answerText = TokenHTTPResponse(*token, response);
  (void)co_await writeAll(*c, answerText);
  (void)c->Close();
  // The tunnel starts even if the reply could not be written; a session that nobody returns to is
  // closed by the reaper.
  co_return HandleOutcome{HandleResult::StartTunnel, tunnel, std::nullopt};
}

Task<HandleOutcome> TunnelServer::push(net::ConnPtr c, const std::string& token, net::ConnPtr body, bool poll) {
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(c, 403, "forbidden");
  // In stream mode one byte over the limit is read, so 1048576 bytes pass and 1048577 are seen and
  // answered with 413.
  auto data = co_await readUpTo(*body, poll ? kMaxUpload : kMaxUpload + 1);
  if (!data) co_return co_await answer(c, 400, "bad request");
  // Writes into the session's pipe, waiting at most 30 s for the tunnel to take the data. A
  // failure closes the session, because part of the upload may be lost and the stream could not
  // continue without a gap. The 410 tells the client so.
  auto deliver = [&](std::span<const std::byte> b) -> Task<bool> {
    (void)(*s)->SetWriteDeadline(Clock::now() + kUploadWriteTimeout);
    auto w = co_await (*s)->Write(b);
    (void)(*s)->SetWriteDeadline(net::kNoDeadline);
    if (!w) {
      sessionClose(token);
      co_return false;
    }
    co_return true;
  };
  if (!poll) {
    if (data->size() > kMaxUpload) co_return co_await answer(c, 413, "too large");
    if (!data->empty() && !co_await deliver(asBytes(*data))) co_return co_await answer(c, 410, "gone");
    co_return co_await answer(c, 200, "");
  }
  // Each non-blank line is one Base64 block, delivered as soon as it is decoded. A malformed line
  // ends the request with 400, but lines before it have already reached the tunnel.
  for (auto& piece : text::Split(*data, '\n')) {
    std::string_view line = text::TrimSpace(piece);
    if (line.empty()) continue;
    auto d = DecodeStdBase64(line);
    if (!d) co_return co_await answer(c, 400, "bad request");
    if (!d->empty() && !co_await deliver(*d)) co_return co_await answer(c, 410, "gone");
  }
  co_return co_await answer(c, 200, "");
}

Task<HandleOutcome> TunnelServer::pull(net::ConnPtr c, const std::string& token, bool poll) {
  bool ended = false;
  // Separates a session whose download side has finished (410) from one that is unknown (403).
  auto s = sessionForDownload(token, ended);
  if (ended) co_return co_await answer(c, 410, "gone");
  if (!s) co_return co_await answer(c, 403, "forbidden");
  if (auto w = co_await writeAll(*c, kTunnelResponseHeader); !w) {
    (void)c->Close();
    co_return HandleOutcome{HandleResult::Done, nullptr, w.error()};
  }
  // Each read waits for the pull timeout or until this moment, whichever is sooner: with a 10 s
  // timeout, a read begun 25 s into the response gets 5 s.
  auto end = Clock::now() + kMaxDownload;
  std::vector<std::byte> buf(kDownloadRead);
  for (;;) {
    (void)(*s)->SetReadDeadline(std::min(Clock::now() + pullReadTimeout_, end));
    auto r = co_await (*s)->Read(buf);
    if (!r) {
      // A quiet poll is answered with a lone line feed, a blank line that carries no data. In
      // stream mode the response just ends.
      if (r.error().Is(net::ErrDeadlineExceeded()) && poll) {
        std::string lf = chunk(asBytes("\n"));
        (void)co_await writeAll(*c, lf);
      }
      // Only the download side is marked as finished; the session stays, so uploads still work and
      // the next download gets 410.
      if (r.error().Is(net::ErrEOF())) sessionEndDownlink(token);
      break;
    }
    std::span<const std::byte> data(buf.data(), *r);
    std::string line;
    if (poll) {
      // A full read of 32768 bytes becomes 43692 characters and a line feed, sent as one chunk of
      // size aaad. line is declared outside this block because data points into it until the chunk
      // is built.
      line = EncodeStdBase64(data) + "\n";
      data = asBytes(line);
    }
    // The client is gone: what was read for this chunk cannot be delivered, so the session ends
    // rather than losing bytes in the middle of its stream.
    std::string framed = chunk(data);
    if (auto w = co_await writeAll(*c, framed); !w) {
      sessionClose(token);
      (void)c->Close();
      co_return HandleOutcome{};
    }
    // Data delivered counts as activity, so the reaper leaves a session alone during a busy
    // download.
    sessionTouch(token);
  }
  (void)co_await writeAll(*c, "0\r\n\r\n");
  (void)c->Close();
  co_return HandleOutcome{};
}

Task<HandleOutcome> TunnelServer::handleWS(net::ConnPtr c, Request& req) {
  if (!parseTarget(req)) co_return co_await refuse(c, req, 400, "bad request");
  auto p = StripPathRoot(pathRoot_, req.path);
  if (!p || *p != "/ws") co_return co_await refuse(c, req, 404, "not found");
  if (text::AsciiLower(text::TrimSpace(req.method)) != "get") co_return co_await refuse(c, req, 400, "bad request");
  if (!looksLikeWebSocketUpgrade(req)) co_return co_await refuse(c, req, 400, "bad request");
  if (!auth_ || !auth_->Verify(req.authValue(), "ws", req.method, *p, std::chrono::system_clock::now())) {
    co_return co_await refuse(c, req, 404, "not found");
  }
  auto early = ParseEarlyDataQuery(req.target);
  if (!early) co_return co_await refuse(c, req, 400, "bad request");
  PreparedServerEarlyHandshakePtr prepared;
  if (!early->empty() && earlyHandshake_) {
    auto r = co_await earlyHandshake_(*early);
    if (!r || !*r) co_return co_await refuse(c, req, 404, "not found");
    prepared = *r;
  }
  // The RFC 6455 server handshake: version 13 with a key, else the usual 400.
  std::string key(text::TrimSpace(req.header("sec-websocket-key")));
  if (key.empty() || text::TrimSpace(req.header("sec-websocket-version")) != "13") {
    co_return co_await answer(c, 400, "");
  }
  std::string resp =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(key) + "\r\n";
  if (prepared) {
    auto payload = prepared->ResponsePayload();
    if (!payload.empty()) resp += "X-Sudoku-Early: " + EncodeRawURLBase64(payload) + "\r\n";
  }
  resp += "\r\n";
  if (auto w = co_await writeAll(*c, resp); !w) {
    (void)c->Close();
    co_return HandleOutcome{};
  }
  auto ws = v2ray::NewWebsocketConn(std::make_shared<PreBufferedConn>(c, req.rest), false);
  if (prepared) {
    auto w = prepared->WrapConn(ws);
    auto wrapped = co_await std::move(w);
    if (!wrapped) {
      (void)ws->Close();
      co_return HandleOutcome{};
    }
    if (*wrapped) {
      co_return HandleOutcome{HandleResult::StartTunnel, WrapEarlyHandshakeConn(*wrapped, prepared->UserHash()),
                              std::nullopt};
    }
  }
  co_return HandleOutcome{HandleResult::StartTunnel, ws, std::nullopt};
}

// ---- sessions -----------------------------------------------------------------------------------

bool TunnelServer::SessionHas(const std::string& token) {
  // Only a snapshot: the session may be gone a moment later, so push and pull look it up again.
  std::lock_guard lk(mu_);
  return sessions_.count(token) > 0;
}

size_t TunnelServer::SessionCount() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// A lookup also counts as activity and postpones the reaper. The lock covers only the map, not the
// use of the returned connection, which another request may close meanwhile.
std::optional<HalfPipeConnPtr> TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  it->second.lastActive = Clock::now();
  return it->second.conn;
}

void TunnelServer::sessionTouch(const std::string& token) { (void)sessionGet(token); }

// ended is left as it was for an unknown token, so callers must start it at false to tell the two
// empty results apart.
std::optional<HalfPipeConnPtr> TunnelServer::sessionForDownload(const std::string& token, bool& ended) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  ended = it->second.downlinkEnded;
  if (ended) return std::nullopt;
  it->second.lastActive = Clock::now();
  return it->second.conn;
}

void TunnelServer::sessionEndDownlink(const std::string& token) {
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end()) it->second.downlinkEnded = true;
}

void TunnelServer::sessionClose(const std::string& token) {
  HalfPipeConnPtr conn;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    // Taken out of the map under the lock but closed after it is released, so mu_ is not held
    // while Close runs. Of two callers racing here, the second finds no entry and returns.
    conn = std::move(it->second.conn);
    sessions_.erase(it);
  }
  (void)conn->Close();
}

void TunnelServer::sessionCloseWrite(const std::string& token) {
  if (auto s = sessionGet(token)) (void)(*s)->CloseWrite();
}

// One runs for each session. The unnamed parameter keeps the server alive in the coroutine's
// frame, and the token is held by value for the same reason.
Task<> TunnelServer::reapLater(std::shared_ptr<TunnelServer> /*self*/, std::string token) {
  auto wait = sessionTTL_;
  for (;;) {
    co_await Sleep(wait);
    HalfPipeConnPtr gone;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(token);
      // Someone else closed the session, so there is nothing left to reap.
      if (it == sessions_.end()) co_return;
      auto idle = Clock::now() - it->second.lastActive;
      if (idle >= sessionTTL_) {
        gone = std::move(it->second.conn);
        sessions_.erase(it);
      } else {
        // Sleeps only for what is left: with a 120 s limit and the last activity 30 s ago, the
        // next look comes after 90 s.
        wait = std::max<Clock::duration>(sessionTTL_ - idle, kReapMinimum);
      }
    }
    if (gone) {
      (void)gone->Close();
      co_return;
    }
  }
}

}  // namespace vantorel::sudoku::httpmask
