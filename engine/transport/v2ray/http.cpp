#include "transport/v2ray/http.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/net/forward_conn.h"
#include "component/http/client.h"

namespace vantorel::v2ray {
namespace {

bool httpTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero, so a zero byte has to be excluded explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validHeaderName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) { return httpTokenChar(c); });
}

// A Host value: no blanks, controls or characters that would end the line.
bool validHostValue(std::string_view h) {
  // Bytes above 0x7F pass, and so does an empty value.
  return std::none_of(h.begin(), h.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

// A value on one line: CR and LF become blanks; other bytes pass.
void appendHeaderValue(std::string& out, std::string_view v) {
  // Replacing byte for byte keeps a value from starting a header line of its own: "a\r\nb" becomes
  // "a", two blanks, "b".
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

std::mt19937_64& obfsRng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

const std::string& pickOne(const std::vector<std::string>& list) {
  // The list must not be empty, or size() - 1 wraps around; callers check first. Both bounds are
  // inclusive.
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(obfsRng())];
}

class HTTPObfsConn final : public net::ForwardConn<> {
 public:
  HTTPObfsConn(net::ConnPtr c, HTTPConfig cfg) : ForwardConn(std::move(c)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (requestWritten_) co_return co_await conn_->Write(b);
    // Content-Length covers this first chunk only: a first write of 100 bytes announces 100, and
    // later writes follow with no framing.
    auto head = requestHead(b.size());
    if (!head) co_return Fail(head.error());
    // Head and payload share one buffer so that they leave in a single write.
    auto out = buf::Buffer::New(head->size() + b.size());
    out.Write(std::as_bytes(std::span(*head)));
    out.Write(b);
    auto w = co_await conn_->Write(out.Bytes());
    if (!w) co_return Fail(w.error());
    // Set only after success, so a failed first write leaves the next one to build a head again.
    // The count returned leaves out the head, which the caller knows nothing about.
    requestWritten_ = true;
    co_return b.size();
  }

  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (requestWritten_) {
      auto w = conn_->WriteBuffer(std::move(b));
      co_return co_await std::move(w);
    }
    auto w = co_await Write(b.Bytes());
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!reader_) {
      auto r = net::NewBufferedConn(conn_);
      if (auto s = co_await SkipResponseHead(*r); !s) co_return Fail(s.error());
      // Later reads must stay on this buffered reader, because it may already hold body bytes that
      // arrived together with the head.
      reader_ = std::move(r);
    }
    co_return co_await reader_->Read(b);
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    if (!reader_) co_return co_await net::Conn::ReadBuffer(b);
    co_return co_await reader_->ReadBuffer(b);
  }

  std::optional<buf::Buffer> ReadCached() override {
    if (!reader_) return std::nullopt;
    return reader_->ReadCached();
  }
  // The reader may be bypassed only once the head is gone and the buffer is empty; otherwise the
  // buffered bytes would be lost.
  bool ReaderReplaceable() const override { return reader_ && reader_->Buffered() == 0; }
  bool ReaderPossiblyReplaceable() const override { return !ReaderReplaceable(); }
  bool WriterReplaceable() const override { return requestWritten_; }

 private:
  Result<std::string> requestHead(size_t bodyLen) const {
    RequestHead h;
    h.Method = cfg_.Method.empty() ? "GET" : cfg_.Method;
    h.Target = EscapePath(cfg_.Path.empty() ? std::string("/") : pickOne(cfg_.Path));
    h.Host = cfg_.Host;
    if (auto it = cfg_.Headers.find("Host"); it != cfg_.Headers.end() && !it->second.empty())
      h.Host = pickOne(it->second);
    for (const auto& [name, values] : cfg_.Headers) {
      if (values.empty()) continue;
      h.Headers[http::CanonicalHeaderKey(name)] = {pickOne(values)};
    }
    h.ContentLength = bodyLen;
    return WriteRequestHead(h);
  }

  HTTPConfig cfg_;
  net::BufferedConnPtr reader_;  // set once the response head is skipped
  bool requestWritten_ = false;
};

}  // namespace

const Error& ErrResponseHeadTooLarge() {
  // Allocated once and never freed, so the reference stays valid during static destruction too.
  static const Error& e = *new Error(Error::New("http: response head too large"));
  return e;
}

net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig config) {
  return std::make_shared<HTTPObfsConn>(std::move(conn), std::move(config));
}

// Leaves c at the first body byte. For "HTTP/1.1 200 OK\r\n\r\nabc" the blank line's LF is at
// index 18, so 19 bytes are discarded and "abc" stays buffered. The line state lives outside the
// loop, so a CR and LF split between two reads still match.
Task<Result<void>> SkipResponseHead(net::BufferedConn& c, size_t limit) {
  size_t total = 0;
  bool statusLine = true;  // the status line never ends the head, even when empty
  bool lineStart = true;   // the next byte starts a line
  bool loneCR = false;     // the line so far is a lone CR
  for (;;) {
    // Waits for one byte only when nothing is buffered; the Peek below then takes what is there
    // without waiting for more.
    if (c.Buffered() == 0) {
      auto p = co_await c.Peek(1);
      if (p.data.empty()) co_return Fail(p.err ? *p.err : net::ErrEOF());
    }
    auto p = co_await c.Peek(c.Buffered());
    size_t n = p.data.size();
    for (size_t i = 0; i < n; ++i) {
      auto ch = static_cast<char>(p.data[i]);
      if (ch == '\n') {
        if (!statusLine && (lineStart || loneCR)) {
          (void)co_await c.Discard(i + 1);
          co_return Result<void>{};
        }
        statusLine = false;
        lineStart = true;
        loneCR = false;
        continue;
      }
      // True only for a CR that opens the line; any further byte clears it, so "\r\r\n" does not
      // end the head.
      loneCR = lineStart && ch == '\r';
      lineStart = false;
    }
    total += n;
    (void)co_await c.Discard(n);
    // Checked after a chunk without the end of the head, so a head that ends inside the current
    // chunk is accepted whatever its size.
    if (total > limit) co_return Fail(ErrResponseHeadTooLarge());
  }
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // '%' and '?' are not kept: "/a b?" becomes "/a%20b%3F", and an already escaped "%20" becomes
    // "%2520".
    bool keep = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                (c != 0 && std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> WriteRequestHead(const RequestHead& head) {
  if (!validHeaderName(head.Method)) return Fail(Errorf("http: invalid method %q", head.Method));
  if (!validHostValue(head.Host)) return Fail(Errorf("http: invalid Host header %q", head.Host));
  std::string out;
  out.reserve(256);
  out += head.Method;
  out += ' ';
  out += head.Target.empty() ? "/" : head.Target;
  out += " HTTP/1.1\r\nHost: ";
  out += head.Host;
  out += "\r\n";
  // Without a User-Agent entry the default is sent; an entry with no value or an empty one
  // suppresses the line.
  std::string_view ua = kDefaultUserAgent;
  if (auto it = head.Headers.find("User-Agent"); it != head.Headers.end()) {
    ua = it->second.empty() ? std::string_view() : std::string_view(it->second.front());
  }
  if (!ua.empty()) {
    out += "User-Agent: ";
    appendHeaderValue(out, ua);
    out += "\r\n";
  }
  // A length of 0 is still written; only an unset one omits the line.
  if (head.ContentLength) {
    out += "Content-Length: ";
    out += std::to_string(*head.ContentLength);
    out += "\r\n";
  }
  for (const auto& [name, values] : head.Headers) {
    // The first three are handled above and Transfer-Encoding is not sent at all. The match is
    // case-sensitive, so names should arrive in canonical form.
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (!validHeaderName(name)) return Fail(Errorf("http: invalid header field name %q", name));
    for (const auto& v : values) {
      out += name;
      out += ": ";
      appendHeaderValue(out, v);
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace vantorel::v2ray
