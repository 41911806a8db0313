#include "listener/http/wire.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vantorel::listener::http {

namespace {

std::string_view asText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const std::byte> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Makes at least one byte available in src's buffer.
Task<Result<void>> fill(net::BufferedConn& src) {
  if (src.Buffered() > 0) co_return Result<void>{};
  auto p = co_await src.Peek(1);
  if (p.data.empty()) co_return Fail(p.err ? *p.err : net::ErrEOF());
  co_return Result<void>{};
}

// Reads one line ending in "\n" (returned with it), at most `limit` bytes.
Task<Result<std::string>> readLine(net::BufferedConn& src, size_t limit) {
  std::string acc;
  for (;;) {
    if (auto r = co_await fill(src); !r) co_return Fail(r.error());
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
  static const Error e = Error::New("header too large");
  return e;
}

Task<Result<std::string>> ReadHead(net::BufferedConn& src, size_t limit) {
  std::string acc;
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
  }
}

Task<Result<void>> CopyN(net::Conn& dst, net::BufferedConn& src, uint64_t n) {
  auto b = buf::Buffer::New(buf::kBufferSize);
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, b.Cap()));
    std::span<std::byte> space(b.Raw(), want);
    auto r = co_await src.Read(space);
    if (!r) co_return Fail(r.error());
    std::span<const std::byte> out(b.Raw(), *r);
    auto w = co_await dst.Write(out);
    if (!w) co_return Fail(w.error());
    n -= *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> CopyChunked(net::Conn& dst, net::BufferedConn& src) {
  for (;;) {
    auto line = co_await readLine(src, 4096);
    if (!line) co_return Fail(line.error());
    std::string_view l = *line;
    auto end = l.find_first_of(";\r\n");
    auto hex = l.substr(0, end);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.remove_suffix(1);
    uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (hex.empty() || ec != std::errc() || ptr != hex.data() + hex.size()) {
      co_return Fail(Error::New("malformed chunked encoding"));
    }
    auto w = co_await dst.Write(asBytes(l));
    if (!w) co_return Fail(w.error());
    if (size == 0) {
      // Trailers, up to the blank line.
      for (;;) {
        auto t = co_await readLine(src, 4096);
        if (!t) co_return Fail(t.error());
        auto tw = co_await dst.Write(asBytes(*t));
        if (!tw) co_return Fail(tw.error());
        if (*t == "\r\n" || *t == "\n") co_return Result<void>{};
      }
    }
    if (auto r = co_await CopyN(dst, src, size); !r) co_return r;
    auto crlf = co_await readLine(src, 2);
    if (!crlf) co_return Fail(crlf.error());
    auto cw = co_await dst.Write(asBytes(*crlf));
    if (!cw) co_return Fail(cw.error());
  }
}

Task<Result<void>> CopyToEOF(net::Conn& dst, net::BufferedConn& src) {
  auto b = buf::Buffer::New(buf::kBufferSize);
  for (;;) {
    std::span<std::byte> space(b.Raw(), b.Cap());
    auto r = co_await src.Read(space);
    if (!r) {
      if (r.error().Is(net::ErrEOF())) co_return Result<void>{};
      co_return Fail(r.error());
    }
    std::span<const std::byte> out(b.Raw(), *r);
    auto w = co_await dst.Write(out);
    if (!w) co_return Fail(w.error());
  }
}

}  // namespace vantorel::listener::http
