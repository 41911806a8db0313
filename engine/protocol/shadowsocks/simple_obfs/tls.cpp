#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "ntp/clock.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"
#include "transport/socks5/socks5.h"

namespace vantorel::simple_obfs {
namespace {

// Big-endian, and just the low 16 bits are kept, so x must not exceed 65535.
void put16(std::vector<std::byte>& v, size_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xFF));
}
void putBytes(std::vector<std::byte>& v, std::initializer_list<uint8_t> bs) {
  for (uint8_t b : bs) v.push_back(std::byte(b));
}

class TLSObfs final : public net::ForwardConn<> {
 public:
  TLSObfs(net::ConnPtr c, std::string server) : ForwardConn(std::move(c)), server_(std::move(server)) {}

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    size_t total = b.size();
    // An empty write sends nothing and leaves the hello for the next one. For 20000 bytes the
    // hello takes 16384 and a record the other 3616.
    while (!b.empty()) {
      auto chunk = b.first(std::min(b.size(), kChunkSize));
      b = b.subspan(chunk.size());
      if (firstRequest_) {
        firstRequest_ = false;
        auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
        auto hello = MakeClientHelloMsg(chunk, server_, static_cast<uint32_t>(now));
        auto w = co_await conn_->Write(hello);
        if (!w) co_return Fail(w.error());
        continue;
      }
      auto out = buf::Buffer::New(5 + chunk.size());
      std::byte h[5] = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}, std::byte(chunk.size() >> 8),
                        std::byte(chunk.size() & 0xFF)};
      out.Write(h);
      out.Write(chunk);
      auto w = co_await conn_->Write(out.Bytes());
      if (!w) co_return Fail(w.error());
    }
    co_return total;
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    for (;;) {
      if (remain_ > 0) {
        // Stays inside the record, since the bytes after it are the next header. ReadFull fills
        // the whole span, so n can be taken off remain_ at once.
        size_t n = std::min(remain_, b.size());
        if (auto r = co_await socks5::ReadFull(*conn_, b.first(n)); !r) co_return Fail(r.error());
        remain_ -= n;
        co_return n;
      }
      // The server's fake hello up to its first record's length, then 3 bytes per record.
      size_t skip = firstResponse_ ? 105 : 3;
      firstResponse_ = false;
      // The 105 bytes are a 96-byte server hello, a 6-byte change cipher spec record, and the type
      // and version of the first payload record. On later records just those last 3 bytes are
      // skipped.
      std::byte scratch[105];
      if (auto r = co_await socks5::ReadFull(*conn_, {scratch, skip}); !r) co_return Fail(r.error());
      std::byte len[2];
      if (auto r = co_await socks5::ReadFull(*conn_, len); !r) co_return Fail(r.error());
      remain_ = (size_t(uint8_t(len[0])) << 8) | uint8_t(len[1]);
      // An empty record carries nothing to hand on; read the next one.
    }
  }

  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  std::string server_;
  size_t remain_ = 0;
  bool firstRequest_ = true;
  bool firstResponse_ = true;
};

}  // namespace

std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> payload, std::string_view server,
                                          uint32_t unixTime) {
  size_t d = payload.size(), h = server.size();
  std::vector<std::byte> v;
  v.reserve(217 + d + h);
  putBytes(v, {0x16, 0x03, 0x01});
  put16(v, d + h + 212);
  putBytes(v, {0x01, 0x00});
  put16(v, d + h + 208);
  putBytes(v, {0x03, 0x03});
  for (int s = 24; s >= 0; s -= 8) v.push_back(std::byte((unixTime >> s) & 0xFF));
  size_t at = v.size();
  v.resize(at + 28);
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data() + at), 28);
  v.push_back(std::byte{0x20});
  at = v.size();
  v.resize(at + 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(v.data() + at), 32);
  putBytes(v, {0x00, 0x38});
  for (uint16_t cs : {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                      0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                      0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF}) {
    put16(v, cs);
  }
  putBytes(v, {0x01, 0x00});
  put16(v, d + h + 79);
  putBytes(v, {0x00, 0x23});
  put16(v, d);
  v.insert(v.end(), payload.begin(), payload.end());
  putBytes(v, {0x00, 0x00});
  put16(v, h + 5);
  put16(v, h + 3);
  v.push_back(std::byte{0});
  put16(v, h);
  for (char c : server) v.push_back(std::byte(c));
  putBytes(v, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  putBytes(v, {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  putBytes(v, {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  for (uint16_t sa : {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402, 0x0403, 0x0301, 0x0302, 0x0303,
                      0x0201, 0x0202, 0x0203}) {
    put16(v, sa);
  }
  putBytes(v, {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return v;
}

net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}

}  // namespace vantorel::simple_obfs
