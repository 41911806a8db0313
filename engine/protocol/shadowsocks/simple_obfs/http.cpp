#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/text/strings.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"

namespace vantorel::simple_obfs {
namespace {

// Uses the URL alphabet but keeps the '=' padding. Three bytes become four characters, so a
// 16-byte key gives five full groups and one lone byte: 24 characters ending in "==".
std::string base64URL(const unsigned char* p, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

bool validHost(const std::string& h) {
  if (h.empty()) return false;
  return std::none_of(h.begin(), h.end(),
                      [](unsigned char c) { return c <= ' ' || c == '/' || c == '?' || c == '#' || c == 0x7F; });
}

class HTTPObfs final : public net::ForwardConn<> {
 public:
  HTTPObfs(net::ConnPtr c, std::string host, std::string port)
      : ForwardConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!firstRequest_) co_return co_await conn_->Write(b);
    if (!validHost(host_)) co_return Fail(Errorf("parse \"http://%s/\": invalid host", host_));
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::string head = "GET / HTTP/1.1\r\nHost: ";
    head += port_ == "80" ? host_ : host_ + ":" + port_;
    head += "\r\nUser-Agent: curl/7." + std::to_string(rng() % 54) + "." + std::to_string(rng() % 2) + "\r\n";
    if (!b.empty()) head += "Content-Length: " + std::to_string(b.size()) + "\r\n";
    head +=
        "Connection: Upgrade\r\nSec-Websocket-Key: " + base64URL(key, sizeof key) + "\r\nUpgrade: websocket\r\n\r\n";
    auto out = buf::Buffer::New(head.size() + b.size());
    out.Write(std::as_bytes(std::span(head)));
    out.Write(b);
    firstRequest_ = false;
    auto w = co_await conn_->Write(out.Bytes());
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!rest_.IsNull()) co_return serve(b);
    if (!firstResponse_) co_return co_await conn_->Read(b);
    // The fake response head is read whole, up to a fixed bound, before anything is handed on.
    rest_ = buf::Buffer::New(kMaxResponseHead);
    for (;;) {
      auto r = co_await conn_->Read(rest_.Free());
      if (!r) {
        rest_.Release();
        co_return Fail(r.error());
      }
      rest_.Extend(*r);
      auto bytes = rest_.Bytes();
      std::string_view sv(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      // The search starts at the front of the buffer after each read, so an end mark split between
      // two reads is still found.
      auto end = sv.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        firstResponse_ = false;
        rest_.Advance(end + 4);
        // The head ended exactly where the data did, so this call still owes the caller a read
        // from the connection.
        if (rest_.Empty()) {
          rest_.Release();
          co_return co_await conn_->Read(b);
        }
        co_return serve(b);
      }
      if (rest_.FreeLen() == 0) {
        rest_.Release();
        co_return Fail(net::ErrEOF());
      }
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool ReaderPossiblyReplaceable() const override { return true; }

 private:
  size_t serve(std::span<std::byte> b) {
    size_t n = std::min(b.size(), rest_.Len());
    std::memcpy(b.data(), rest_.Bytes().data(), n);
    rest_.Advance(n);
    if (rest_.Empty()) rest_.Release();
    return n;
  }

  std::string host_, port_;
  buf::Buffer rest_;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

}  // namespace

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}

}  // namespace vantorel::simple_obfs
