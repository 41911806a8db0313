#include "adapter/outbound/dns.h"

#include <cstring>
#include <mutex>

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "transport/socks5/socks5.h"

namespace vantorel::outbound {

namespace {

std::mutex serviceMu;
// Callers must hold serviceMu. The local static is built on first use, so it does not depend on
// the initialization order of other globals.
ServeDNSFunc& service() {
  static ServeDNSFunc f;
  return f;
}

uint8_t u8(std::byte b) { return static_cast<uint8_t>(b); }

// The length of the header and first question of a DNS message; 0 when it has none.
size_t questionEnd(std::span<const std::byte> m) {
  if (m.size() < 12) return 0;
  // A header that announces no question is still accepted and ends at its fixed 12 bytes.
  if ((u8(m[4]) << 8 | u8(m[5])) == 0) return 12;
  size_t i = 12;
  for (;;) {
    if (i >= m.size()) return 0;
    // Each label is a length byte and its text, and a zero byte ends the name. For a.com the name
    // takes 2 + 4 + 1 bytes, so i goes from 12 to 19, and type and class make the result 23.
    uint8_t l = u8(m[i]);
    if (l == 0) {
      ++i;
      break;
    }
    // A compression pointer takes two bytes and ends the name. A length byte with just one of the
    // top two bits set is no plain label and is refused.
    if ((l & 0xC0) == 0xC0) {
      i += 2;
      break;
    }
    if (l & 0xC0) return 0;
    i += 1 + l;
  }
  i += 4;  // type and class
  return i <= m.size() ? i : 0;
}

// qEnd must be a non-zero result of questionEnd(q), which guarantees the 12 header bytes patched
// here.
std::vector<std::byte> servFail(std::span<const std::byte> q, size_t qEnd) {
  std::vector<std::byte> r(q.begin(), q.begin() + qEnd);
  // The mask clears AA and TC: a query byte of 0x01 (RD) becomes 0x81.
  r[2] = std::byte(uint8_t(0x80 | (u8(q[2]) & 0x79)));  // QR, opcode and RD kept
  r[3] = std::byte(uint8_t(0x80 | 2));                  // RA, SERVFAIL
  r[4] = std::byte{0};
  r[5] = std::byte(qEnd > 12 ? 1 : 0);
  // Zeroes the answer, authority and additional counts, since no records follow the copied
  // question.
  std::memset(r.data() + 6, 0, 6);
  return r;
}

class DnsPacketConn final : public net::PacketConn, public std::enable_shared_from_this<DnsPacketConn> {
 public:
  struct Answer {
    std::vector<std::byte> data;
    NetAddr addr;
  };

  explicit DnsPacketConn(asio::any_io_executor ex) : DnsPacketConn(std::move(ex), WithCancel(Context::Background())) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto a = co_await next();
    if (!a) co_return Fail(a.error());
    // What does not fit in b is lost, as with a datagram; WaitReadFrom sizes its buffer to the
    // answer instead.
    size_t n = std::min(b.size(), a->data.size());
    std::memcpy(b.data(), a->data.data(), n);
    co_return std::pair<size_t, NetAddr>{n, a->addr};
  }

  Task<Result<net::Packet>> WaitReadFrom() override {
    auto a = co_await next();
    if (!a) co_return Fail(a.error());
    net::Packet p{buf::NewSize(a->data.size()), a->addr};
    p.data.Write(a->data);
    co_return p;
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (ctx_.Done()) co_return Fail(net::ErrClosed());
    // An oversized query is reported as sent, so the sender sees a lost datagram and not an error.
    if (b.size() > kDnsPacketSize) co_return b.size();
    std::vector<std::byte> query(b.begin(), b.end());
    Spawn(ex_, [self = shared_from_this(), query = std::move(query), to]() -> Task<> {
      // Derived from the connection's context, so Close also cancels queries in flight. Tasks run
      // independently, so answers may arrive in another order than their queries.
      auto [ctx, cancel] = WithTimeout(self->ctx_, std::chrono::seconds(5));
      std::span<const std::byte> q(query);
      auto answer = co_await RelayDnsPacket(ctx, q, kDnsPacketSize);
      cancel();
      if (!answer) co_return;
      // The address the query was sent to becomes the answer's source, as a client expects.
      Answer a{std::move(*answer), to};
      co_await self->response_.Send(std::move(a));
    });
    co_return b.size();
  }

  Result<void> Close() override {
    // Cancelled first, so that new reads and writes already fail when the channel closes.
    cancel_();
    response_.Close();
    return {};
  }
  NetAddr LocalAddr() const override {
    return NetAddr::Udp(AddrPort{IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1}), 53});
  }
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  DnsPacketConn(asio::any_io_executor ex, std::pair<Context, CancelFunc> c)
      : ex_(ex), ctx_(std::move(c.first)), cancel_(std::move(c.second)), response_(ex, 1) {}

  Task<Result<Answer>> next() {
    if (ctx_.Done()) co_return Fail(net::ErrClosed());
    auto a = co_await response_.Receive();
    if (!a) co_return Fail(net::ErrClosed());
    co_return std::move(*a);
  }

  asio::any_io_executor ex_;
  Context ctx_;
  CancelFunc cancel_;
  Channel<Answer> response_;
};

// Serves length-prefixed queries on one end of a pipe until it fails or closes.
Task<> relayDnsConn(net::ConnPtr c) {
  std::vector<std::byte> q;
  for (;;) {
    std::array<std::byte, 2> len{};
    if (!co_await socks5::ReadFull(*c, len)) break;
    // Big-endian length: bytes 0x01 0x2C mean 300. A length under 12 cannot hold a header, so
    // RelayDnsPacket fails and the stream ends.
    size_t n = size_t(u8(len[0])) << 8 | u8(len[1]);
    q.resize(n);
    if (!co_await socks5::ReadFull(*c, q)) break;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    std::span<const std::byte> qs(q);
    auto answer = co_await RelayDnsPacket(ctx, qs, 0);
    cancel();
    if (!answer) break;
    std::vector<std::byte> out(2 + answer->size());
    out[0] = std::byte(uint8_t(answer->size() >> 8));
    out[1] = std::byte(uint8_t(answer->size()));
    std::memcpy(out.data() + 2, answer->data(), answer->size());
    if (!co_await c->Write(out)) break;
  }
  (void)c->Close();
}

}  // namespace

void SetDNSService(ServeDNSFunc f) {
  std::lock_guard lk(serviceMu);
  service() = std::move(f);
}

Task<Result<std::vector<std::byte>>> RelayDnsPacket(const Context& ctx, std::span<const std::byte> query,
                                                    size_t limit) {
  size_t qEnd = questionEnd(query);
  if (qEnd == 0) co_return Fail(Error::New("dns: invalid message"));
  ServeDNSFunc f;
  {
    // Copied under the lock and called after its release, since a std::mutex must not be held
    // across a co_await that may resume on another thread.
    std::lock_guard lk(serviceMu);
    f = service();
  }
  std::vector<std::byte> answer;
  if (f) {
    std::vector<std::byte> q(query.begin(), query.end());
    auto r = co_await f(ctx, q);
    // Anything shorter than a header counts as a failure, which also makes the writes to the first
    // bytes below valid.
    if (r && r->size() >= 12) answer = std::move(*r);
  }
  if (answer.empty()) answer = servFail(query, qEnd);
  answer[0] = query[0];
  answer[1] = query[1];
  if (limit > 0 && answer.size() > limit) {
    // Keep the header and question, drop the records, and say so.
    size_t aEnd = questionEnd(answer);
    if (aEnd == 0 || aEnd > limit) aEnd = std::min<size_t>(12, answer.size());
    answer.resize(aEnd);
    // Sets TC, which tells a client to retry over a stream, where the limit is 0 and nothing is
    // cut.
    answer[2] = std::byte(uint8_t(u8(answer[2]) | 0x02));
    std::memset(answer.data() + 6, 0, 6);
  }
  co_return answer;
}

Task<Result<constant::ConnPtr>> Dns::DialContext(const Context&, const constant::Metadata&) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = net::Pipe(ex, ex);
  // The task holds the server end and the caller the other; relayDnsConn ends once a read or write
  // on the pipe fails.
  net::ConnPtr server = b;
  Spawn(ex, [server]() -> Task<> { co_await relayDnsConn(server); });
  co_return NewConn(a, *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(const Context&, const constant::Metadata& metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata.RemoteAddress(),
               AddrPort{metadata.SrcIP.Unmap(), metadata.SrcPort}.String());
  auto ex = co_await asio::this_coro::executor;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(ex), self);
}

Task<Result<void>> Dns::ResolveUDP(const Context&, constant::Metadata& metadata) {
  // A fixed loopback placeholder, set without a lookup, because the destination does not affect
  // the answer.
  if (!metadata.DstIP.IsValid()) metadata.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 2});
  co_return Result<void>{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption o;
  o.Name = option.Name;
  o.Type = constant::AdapterType::Dns;
  o.ProviderName = option.ProviderName;
  o.UDP = true;
  o.TFO = option.TFO;
  o.MPTCP = option.MPTCP;
  o.Interface = option.Interface;
  o.RoutingMark = option.RoutingMark;
  o.Prefer = option.Prefer();
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace vantorel::outbound
