// http_simple and http_post: the first write becomes an HTTP request whose path carries the
// start of the data URL-encoded; the first read skips the server's response head.
#include <algorithm>
#include <cstring>

#include "common/text/strings.h"
#include "protocol/shadowsocksr/obfs/obfs.h"

namespace vantorel::ssr::obfs {
namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again. Turning "\n" into "\r\n" depends on this, or the loop would never end. `from` must not be
// empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The writer uses sent_ and the reader uses recvd_, rest_ and off_, so the two directions share no
// changing state here but conn_.
class HTTPConn final : public net::ForwardConn<> {
 public:
  HTTPConn(net::ConnPtr c, const Base& b, bool post) : ForwardConn(std::move(c)), b_(b), post_(post) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (sent_) co_return co_await conn_->Write(b);
    std::string req = HTTPRequest(b_, post_, b);
    auto w = co_await conn_->Write(tools::AsBytes(req));
    if (!w) co_return Fail(w.error());
    sent_ = true;
    // Reports the caller's byte count, not the longer length of the request that went out.
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    if (off_ < rest_.size()) co_return serve(b);
    if (recvd_) co_return co_await conn_->Read(b);
    // The head may come in several segments: read on, up to the bound, until its end.
    rest_.clear();
    // Each pass reads into the room after the bytes already held, then trims to what arrived: with
    // 100 held, up to 32668 more. Searching the whole buffer again finds an end mark split between
    // two segments.
    for (;;) {
      size_t have = rest_.size();
      rest_.resize(kMaxHead);
      auto r = co_await conn_->Read(std::span(rest_).subspan(have));
      if (!r) {
        // The buffer is still padded to kMaxHead here. Left in place, it would be served as data
        // by the next Read.
        rest_.clear();
        co_return Fail(r.error());
      }
      rest_.resize(have + *r);
      std::string_view sv(reinterpret_cast<const char*>(rest_.data()), rest_.size());
      size_t end = sv.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        recvd_ = true;
        off_ = end + 4;
        if (off_ < rest_.size()) co_return serve(b);
        rest_ = {};
        off_ = 0;
        co_return co_await conn_->Read(b);
      }
      if (rest_.size() == kMaxHead) {
        rest_ = {};
        co_return Fail(net::ErrEOF());
      }
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  // Needs unread bytes in rest_. Ten bytes left and a 4-byte buffer give 4, 4 and 2; the last call
  // frees the storage and resets off_, so later reads go to conn_.
  size_t serve(std::span<std::byte> b) {
    size_t n = std::min(b.size(), rest_.size() - off_);
    std::memcpy(b.data(), rest_.data() + off_, n);
    off_ += n;
    if (off_ == rest_.size()) {
      rest_ = {};
      off_ = 0;
    }
    return n;
  }

  Base b_;
  bool post_;
  bool sent_ = false, recvd_ = false;
  Bytes rest_;
  size_t off_ = 0;
};

}  // namespace

std::string HTTPRequest(const Base& base, bool post, std::span<const std::byte> b) {
  const auto& rand = *base.Rand;
  size_t n = b.size(), s = base.IVSize;
  size_t h = n;
  if (static_cast<long>(n) - static_cast<long>(s) - 30 > 64) h = s + 30 + static_cast<size_t>(rand.Intn(65));
  std::string hosts = base.Host, custom;
  bool hasCustom = false;
  if (!base.Param.empty()) {
    size_t hash = base.Param.find('#');
    if (hash != std::string::npos) {
      hosts = base.Param.substr(0, hash);
      custom = replaceAll(replaceAll(base.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
      hasCustom = true;
    } else {
      hosts = base.Param;
    }
  }
  auto list = text::Split(hosts, ',');
  std::string host = list.empty() ? std::string() : std::string(list[rand.Intn(list.size())]);

  static const char* kHex = "0123456789abcdef";
  std::string req = post ? "POST /" : "GET /";
  req.reserve(req.size() + 3 * h + 512 + (n - h));
  for (size_t i = 0; i < h; ++i) {
    auto c = uint8_t(b[i]);
    req += '%';
    req += kHex[c >> 4];
    req += kHex[c & 15];
  }
  req += " HTTP/1.1\r\nHost: " + host;
  if (base.Port != 80) req += ":" + std::to_string(base.Port);
  req += "\r\n";
  if (hasCustom) {
    req += custom + "\r\n\r\n";
  } else {
    req += "User-Agent: ";
    req += UserAgents()[rand.Intn(UserAgents().size())];
    req +=
        "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
    if (post) {
      static const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      req += "Content-Type: multipart/form-data; boundary=";
      for (int i = 0; i < 32; ++i) req += kAlnum[rand.Intn(62)];
      req += "\r\n";
    }
    req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
  }
  req.append(reinterpret_cast<const char*>(b.data()) + h, n - h);
  return req;
}

net::ConnPtr NewHTTPConn(net::ConnPtr c, const Base& b, bool post) {
  return std::make_shared<HTTPConn>(std::move(c), b, post);
}

}  // namespace vantorel::ssr::obfs
