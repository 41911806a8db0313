#include "protocol/trojan/trojan.h"

#include <openssl/sha.h>

#include <cstring>

namespace vantorel::trojan {

namespace {

constexpr std::byte kCRLF[2] = {std::byte{'\r'}, std::byte{'\n'}};

const Error& sentinel(const char* text) { return *new Error(Error::New(text)); }

// Create it after Lock has been awaited; it then unlocks on every co_return.
struct Unlocker {
  net::AsyncMutex& m;
  ~Unlocker() { m.Unlock(); }
};

uint16_t be16(const std::byte* p) { return uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }

// The UDP endpoint of an IP address; none for a name (or anything else).
std::optional<NetAddr> udpAddrOf(socks5::AddrView a) {
  socks5::Addr addr(a);
  if (addr.Type() != socks5::AtypIPv4 && addr.Type() != socks5::AtypIPv6) return std::nullopt;
  return addr.ToNetAddr("udp");
}

}  // namespace

const Error& ErrReadAddr() {
  static const Error& e = sentinel("read addr error");
  return e;
}
const Error& ErrParseAddr() {
  static const Error& e = sentinel("parse addr error");
  return e;
}
const Error& ErrReadLength() {
  static const Error& e = sentinel("read length error");
  return e;
}
const Error& ErrPacketInvalid() {
  static const Error& e = sentinel("packet invalid");
  return e;
}
const Error& ErrReadCRLF() {
  static const Error& e = sentinel("read crlf error");
  return e;
}
const Error& ErrReadPacket() {
  static const Error& e = sentinel("read packet error");
  return e;
}

PasswordKey Key(std::string_view password) {
  unsigned char digest[SHA224_DIGEST_LENGTH];
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  PasswordKey key;
  // The high half of each byte goes first: be gives 'b', then 'e'. The 28 digest bytes fill all 56
  // places.
  for (size_t i = 0; i < SHA224_DIGEST_LENGTH; ++i) {
    key[2 * i] = std::byte(kHex[digest[i] >> 4]);
    key[2 * i + 1] = std::byte(kHex[digest[i] & 0x0F]);
  }
  return key;
}

Task<Result<void>> WriteHeader(net::Conn& w, const PasswordKey& key, Command command, const socks5::Addr& target) {
  // Sized for the longest address, 259 bytes, so the header always fits: 56 + 2 + 1 + 259 + 2 =
  // 320.
  auto b = buf::Buffer::New(kKeyLength + 2 + 1 + socks5::kMaxAddrLen + 2);
  b.Write(key);
  b.Write(kCRLF);
  std::byte cmd[1] = {std::byte(command)};
  b.Write(cmd);
  b.Write(target.Bytes());
  b.Write(kCRLF);
  co_return co_await w.WriteBuffer(std::move(b));
}

Task<Result<size_t>> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const std::byte> payload,
                                 size_t* written) {
  size_t done = 0;
  if (written) *written = 0;
  // One packet even for an empty payload.
  do {
    // 20000 bytes go out as 8192, 8192 and 3616, each behind the full address.
    size_t n = std::min(payload.size() - done, kMaxPacketPayload);
    auto b = buf::Buffer::New(addr.Len() + 4 + n);
    b.Write(addr.Bytes());
    std::byte len[2] = {std::byte(n >> 8), std::byte(n & 0xFF)};
    b.Write(len);
    b.Write(kCRLF);
    b.Write(payload.subspan(done, n));
    auto r = co_await w.WriteBuffer(std::move(b));
    if (!r) co_return Fail(r.error());
    done += n;
    if (written) *written = done;
  } while (done < payload.size());
  co_return done;
}

Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<std::byte> buf) {
  // Checked before anything is read, so a buffer that is too small leaves the stream untouched.
  if (buf.size() < socks5::kMaxAddrLen) co_return Fail(ErrReadAddr());
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) co_return Fail(ErrReadAddr());
  // The address sits at the front of buf and must be converted before the payload overwrites it.
  auto from = udpAddrOf(*a);
  if (!from) co_return Fail(ErrParseAddr());
  std::byte len[2];
  if (auto x = co_await socks5::ReadFull(r, len); !x) co_return Fail(ErrReadLength());
  size_t length = be16(len);
  if (length > kMaxPacketPayload) co_return Fail(ErrPacketInvalid());
  std::byte crlf[2];  // not checked
  if (auto x = co_await socks5::ReadFull(r, crlf); !x) co_return Fail(ErrReadCRLF());
  // With 300 bytes and room for 259, 41 are reported as remaining; the caller must take them off
  // the stream before the next packet.
  size_t n = std::min(length, buf.size());
  if (n > 0) {
    if (auto x = co_await socks5::ReadFull(r, buf.first(n)); !x) co_return Fail(ErrReadPacket());
  }
  co_return ReadPacketResult{std::move(*from), n, length - n};
}

Task<Result<std::pair<size_t, NetAddr>>> PacketConn::ReadFrom(std::span<std::byte> b) {
  co_await readMu_.Lock();
  Unlocker u{readMu_};
  // The rest of a long datagram is raw payload with no header, so it may be read into a buffer of
  // less than 259 bytes.
  if (remain_ > 0) {
    size_t want = std::min(remain_, b.size());
    auto r = co_await stream_->Read(b.first(want));
    if (!r) co_return Fail(r.error());
    // A read may return less than asked for, so the count drops by what really came.
    remain_ -= *r;
    NetAddr from = remainFrom_;
    if (remain_ == 0) remainFrom_ = {};
    co_return std::pair<size_t, NetAddr>{*r, std::move(from)};
  }
  auto p = co_await ReadPacket(*stream_, b);
  if (!p) co_return Fail(p.error());
  if (p->remain > 0) {
    remain_ = p->remain;
    remainFrom_ = p->from;
  }
  co_return std::pair<size_t, NetAddr>{p->n, std::move(p->from)};
}

Task<Result<net::Packet>> PacketConn::WaitReadFrom() {
  co_await readMu_.Lock();
  Unlocker u{readMu_};
  auto a = co_await socks5::ReadAddr0(*stream_);
  if (!a) co_return Fail(a.error());
  auto from = udpAddrOf(a->Bytes());
  if (!from) co_return Fail(ErrParseAddr());
  // Destroying the buffer gives it back to the pool on every path but the one that hands it on.
  auto data = buf::NewPacket();
  // Length and CR LF are read into the front of the packet buffer, which the payload then
  // overwrites; the length has to be decoded first.
  auto head = data.Free().first(4);
  if (auto r = co_await socks5::ReadFull(*stream_, head); !r) co_return Fail(r.error());
  size_t length = be16(head.data());
  if (length == 0) co_return net::Packet{{}, std::move(*from)};
  if (length > data.Cap()) co_return Fail(ErrPacketInvalid());
  if (auto r = co_await socks5::ReadFull(*stream_, data.Free().first(length)); !r) co_return Fail(r.error());
  data.Extend(length);
  co_return net::Packet{std::move(data), std::move(*from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  auto addr = socks5::ParseAddrToSocksAddr(to);
  if (!addr) co_return Fail(socks5::ErrAddressInvalid());
  co_return co_await trojan::WritePacket(*stream_, addr, b);
}

}  // namespace vantorel::trojan
