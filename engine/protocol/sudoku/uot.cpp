/*
 * Carries UDP datagrams over one reliable stream as length-prefixed records and presents that
 * stream as a packet connection. Both readers start with readHead, which on success stops at the
 * first payload byte; they must then take exactly the announced payload, or the next read would
 * treat payload as a header. Reads take no lock, so one task may read at a time, while WriteTo
 * holds a mutex around each record.
 */
#include "protocol/sudoku/uot.h"

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "protocol/sudoku/config.h"
#include "transport/socks5/socks5.h"

namespace vantorel::sudoku {

namespace {

struct Head {
  std::string addr;
  size_t payload = 0;
};

Task<Result<Head>> readHead(net::Conn& r) {
  std::array<std::byte, 4> h;
  if (auto x = co_await socks5::ReadFull(r, h); !x) co_return Fail(x.error());
  // Lengths are big-endian: 01 02 is 258. An address length of zero is refused, while a payload
  // length of zero is a valid empty datagram.
  size_t alen = size_t(uint8_t(h[0])) << 8 | uint8_t(h[1]);
  size_t plen = size_t(uint8_t(h[2])) << 8 | uint8_t(h[3]);
  if (alen == 0) co_return Fail(Errorf("invalid address length: %d", 0));
  std::vector<std::byte> a(alen);
  if (auto x = co_await socks5::ReadFull(r, a); !x) co_return Fail(x.error());
  std::span<const std::byte> s(a);
  auto addr = DecodeAddress(s);
  if (!addr) co_return Fail(Errorf("decode address: %w", addr.error()));
  co_return Head{std::move(*addr), plen};
}

Task<Result<void>> discard(net::Conn& r, size_t n) {
  std::array<std::byte, 4096> b;
  while (n) {
    // Capped at n so that no byte of the next record is taken: 10000 goes as 4096, 4096 and 1808.
    size_t k = std::min(n, b.size());
    if (auto x = co_await socks5::ReadFull(r, std::span(b).first(k)); !x) co_return Fail(x.error());
    n -= k;
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const std::byte> payload) {
  auto a = EncodeAddress(addr);
  if (!a) co_return Fail(Errorf("encode address: %w", a.error()));
  // 65535 is the most a two-byte length can hold; a larger size would lose its high bits and put
  // the reader out of step.
  if (a->empty() || a->size() > 65535) co_return Fail(Errorf("address too long: %d", a->size()));
  if (payload.size() > 65535) co_return Fail(Errorf("payload too large: %d", payload.size()));
  // One write per record, so that a record layer below seals it whole.
  std::vector<std::byte> rec;
  rec.reserve(4 + a->size() + payload.size());
  rec.push_back(std::byte(uint8_t(a->size() >> 8)));
  rec.push_back(std::byte(uint8_t(a->size())));
  rec.push_back(std::byte(uint8_t(payload.size() >> 8)));
  rec.push_back(std::byte(uint8_t(payload.size())));
  rec.insert(rec.end(), a->begin(), a->end());
  rec.insert(rec.end(), payload.begin(), payload.end());
  if (auto r = co_await w.Write(rec); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<Datagram>> ReadDatagram(net::Conn& r) {
  auto h = co_await readHead(r);
  if (!h) co_return Fail(h.error());
  Datagram d{std::move(h->addr), std::vector<std::byte>(h->payload)};
  if (h->payload) {
    if (auto x = co_await socks5::ReadFull(r, d.payload); !x) co_return Fail(x.error());
  }
  co_return d;
}

Task<Result<std::pair<size_t, NetAddr>>> UoTPacketConn::ReadFrom(std::span<std::byte> b) {
  for (;;) {
    auto h = co_await readHead(*conn_);
    if (!h) co_return Fail(h.error());
    auto ap = AddrPort::Parse(h->addr);
    // The payload is dropped before the error goes back, so the next call starts at a record
    // boundary.
    if (b.size() < h->payload) {
      if (auto x = co_await discard(*conn_, h->payload); !x) co_return Fail(x.error());
      co_return Fail(net::ErrShortBuffer());
    }
    if (!ap) {
      if (auto x = co_await discard(*conn_, h->payload); !x) co_return Fail(x.error());
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address %s: %v", h->addr, "not an IP address");
      continue;
    }
    if (h->payload) {
      if (auto x = co_await socks5::ReadFull(*conn_, b.first(h->payload)); !x) co_return Fail(x.error());
    }
    // An IPv4-mapped IPv6 source is reported as plain IPv4, so callers see one form.
    AddrPort a{ap->addr.Unmap(), ap->port};
    co_return std::pair{h->payload, NetAddr::Udp(a)};
  }
}

Task<Result<size_t>> UoTPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (!to.IsValid()) co_return Fail(Error::New("address is nil"));
  std::string text = to.ap.IsValid() ? to.ap.String() : JoinHostPort(to.host, std::to_string(to.hostPort));
  co_await writeMu_.Lock();
  auto r = co_await WriteDatagram(*conn_, text, b);
  // Released before the result is looked at, so a write that returns an error frees the lock too.
  writeMu_.Unlock();
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

}  // namespace vantorel::sudoku
