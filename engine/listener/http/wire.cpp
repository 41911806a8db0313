#include "listener/http/wire.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vantorel::listener::http {

namespace {

std::string_view asText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::span<const std::byte> wireBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Makes at least one byte available in src's buffer; what has gathered for the other side goes
// out before the wait.
Task<Result<void>> fill(net::BufferedConn& src, Gather* out = nullptr) {
  if (src.Buffered() > 0) co_return Result<void>{};
  if (out) {
    // The peer may need the gathered bytes before it sends anything more; waiting without this
    // flush could stall both sides.
    if (auto f = co_await out->Flush(); !f) co_return f;
  }
  auto p = co_await src.Peek(1);
  if (p.data.empty()) co_return Fail(p.err ? *p.err : net::ErrEOF());
  co_return Result<void>{};
}

// Reads one line ending in "\n" (returned with it), at most `limit` bytes.
Task<Result<std::string>> readLine(net::BufferedConn& src, size_t limit, Gather* out) {
  std::string acc;
  for (;;) {
    if (auto r = co_await fill(src, out); !r) co_return Fail(r.error());
    // Asking for just what is buffered means this peek has no need to wait; fill has ensured at
    // least one byte.
    auto p = co_await src.Peek(src.Buffered());
    auto d = asText(p.data);
    auto nl = d.find('\n');
    size_t take = nl == std::string_view::npos ? d.size() : nl + 1;
    acc.append(d.substr(0, take));
    (void)co_await src.Discard(take);
    if (nl != std::string_view::npos) co_return acc;
    if (acc.size() > limit) co_return Fail(ErrHeadTooLarge());
  }
}

}  // namespace

const Error& ErrHeadTooLarge() {
  // The object is deliberately not deleted, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const Error& e = *new Error(Error::New("header too large"));
  return e;
}

const Error& ErrMalformedChunked() {
  static const Error& e = *new Error(Error::New("malformed chunked encoding"));
  return e;
}

Task<Result<void>> Gather::Append(std::string_view s) {
  pending_.append(s);
  if (pending_.size() >= kFlushAt) co_return co_await Flush();
  co_return Result<void>{};
}

Task<Result<void>> Gather::Flush() {
  if (pending_.empty()) co_return Result<void>{};
  auto w = co_await dst_.Write(wireBytes(pending_));
  pending_.clear();
  failed_ = failed_ || !w;
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> Gather::Write(std::span<const std::byte> b) {
  if (!pending_.empty() && pending_.size() + b.size() <= kFlushAt) co_return co_await Append(asText(b));
  if (auto f = co_await Flush(); !f) co_return f;
  auto w = co_await dst_.Write(b);
  failed_ = failed_ || !w;
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

namespace {

bool isStatusLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("HTTP/")) return false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return false;
  for (size_t i = sp + 1; i <= sp + 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.size() == sp + 4 || line[sp + 4] == ' ';
}

// ReadHead; with `response`, the first line is checked as soon as it is complete.
Task<Result<std::string>> readHead(net::BufferedConn& src, size_t limit, bool response) {
  std::string acc;
  bool lineChecked = !response;
  for (;;) {
    if (auto r = co_await fill(src); !r) co_return Fail(r.error());
    auto p = co_await src.Peek(src.Buffered());
    auto d = asText(p.data);
    size_t tail = std::min<size_t>(3, acc.size());
    std::string window = acc.substr(acc.size() - tail);
    window.append(d);
    auto pos = window.find("\r\n\r\n");
    if (pos != std::string::npos) {
      size_t take = pos + 4 - tail;
      acc.append(d.substr(0, take));
      (void)co_await src.Discard(take);
      co_return acc;
    }
    acc.append(d);
    size_t n = d.size();
    (void)co_await src.Discard(n);
    if (acc.size() > limit) co_return Fail(ErrHeadTooLarge());
    if (auto nl = acc.find('\n'); !lineChecked && nl != std::string::npos) {
      lineChecked = true;
      std::string_view line(acc.data(), nl);
      if (!isStatusLine(line)) co_return Fail(Errorf("malformed HTTP response %q", std::string(line)));
    }
  }
}

}  // namespace

Task<Result<std::string>> ReadHead(net::BufferedConn& src, size_t limit) {
  co_return co_await readHead(src, limit, false);
}

Task<Result<std::string>> ReadResponseHead(net::BufferedConn& src, size_t limit) {
  co_return co_await readHead(src, limit, true);
}

Task<Result<void>> CopyN(Gather& dst, net::BufferedConn& src, uint64_t n) {
  std::optional<buf::Buffer> b;
  while (n > 0) {
    if (src.Buffered() > 0) {
      // Already here: it goes out with whatever has gathered before it.
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, src.Buffered()));
      auto p = co_await src.Peek(take);
      if (auto a = co_await dst.Append(asText(p.data)); !a) co_return a;
      (void)co_await src.Discard(take);
      n -= take;
      continue;
    }
    // Read may wait, so gathered bytes go first; the empty Gather then lets Write below pass the
    // block through uncopied.
    if (auto f = co_await dst.Flush(); !f) co_return f;
    if (!b) b = buf::Buffer::New(buf::kBufferSize);
    // Capping the read at the remaining count keeps it from taking bytes of the next message.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, b->Cap()));
    auto r = co_await src.Read(std::span<std::byte>(b->Raw(), want));
    if (!r) co_return Fail(r.error());
    if (auto w = co_await dst.Write(std::span<const std::byte>(b->Raw(), *r)); !w) co_return w;
    n -= *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> CopyChunked(Gather& dst, net::BufferedConn& src) {
  for (;;) {
    auto line = co_await readLine(src, 4096, &dst);
    if (!line) co_return Fail(line.error());
    std::string_view l = *line;
    // The size ends at an extension or the line end: "1A;x=1\r\n" gives "1A", 26 bytes, while the
    // whole line is still forwarded.
    auto end = l.find_first_of(";\r\n");
    auto hex = l.substr(0, end);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
    uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    // Parsing must consume all the digits: "1G" stops early and a size beyond 64 bits sets ec, and
    // both are refused before the line is forwarded.
    if (hex.empty() || ec != std::errc() || ptr != hex.data() + hex.size()) co_return Fail(ErrMalformedChunked());
    if (auto w = co_await dst.Append(l); !w) co_return w;
    if (size == 0) {
      // Trailers, up to the blank line.
      for (;;) {
        auto t = co_await readLine(src, 4096, &dst);
        if (!t) co_return Fail(t.error());
        if (auto w = co_await dst.Append(*t); !w) co_return w;
        if (*t == "\r\n" || *t == "\n") co_return Result<void>{};
      }
    }
    if (auto r = co_await CopyN(dst, src, size); !r) co_return r;
    // The data must be followed directly by a line break; anything else means the framing is lost.
    auto crlf = co_await readLine(src, 2, &dst);
    if (!crlf) co_return Fail(crlf.error());
    if (*crlf != "\r\n" && *crlf != "\n") co_return Fail(ErrMalformedChunked());
    if (auto w = co_await dst.Append(*crlf); !w) co_return w;
  }
}

Task<Result<void>> CopyToEOF(Gather& dst, net::BufferedConn& src) {
  std::optional<buf::Buffer> b;
  for (;;) {
    if (src.Buffered() > 0) {
      auto p = co_await src.Peek(src.Buffered());
      size_t take = p.data.size();
      if (auto a = co_await dst.Append(asText(p.data)); !a) co_return a;
      (void)co_await src.Discard(take);
      continue;
    }
    if (auto f = co_await dst.Flush(); !f) co_return f;
    if (!b) b = buf::Buffer::New(buf::kBufferSize);
    auto r = co_await src.Read(std::span<std::byte>(b->Raw(), b->Cap()));
    if (!r) {
      // Here the end of input marks a complete body, and the flush before the read has left
      // nothing gathered.
      if (r.error().Is(net::ErrEOF())) co_return Result<void>{};
      co_return Fail(r.error());
    }
    if (auto w = co_await dst.Write(std::span<const std::byte>(b->Raw(), *r)); !w) co_return w;
  }
}

}  // namespace vantorel::listener::http
