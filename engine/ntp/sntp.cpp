/*
 * Converts between system time and 64-bit NTP timestamps and performs one SNTP exchange on a
 * connected connection. Query sends a request, records the local time before and after, refuses a
 * reply that fails one of its checks, and computes the offset from the four times. Write and read
 * share one context, so the timeout covers the whole exchange.
 */
#include "ntp/sntp.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "common/asio.h"

namespace vantorel::ntp {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr int64_t kUnixFromNtp = 2208988800;  // seconds from 1900 to 1970
constexpr size_t kPacketSize = 48;

uint64_t readBE64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | std::to_integer<uint64_t>(p[i]);
  return v;
}

void writeBE64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = std::byte(v & 0xff);
    v >>= 8;
  }
}

// Runs one operation of the connection under ctx (cancellation and deadline).
template <class T>
Task<Result<T>> underContext(const Context& ctx, Task<Result<T>> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [ep, r] = co_await Await(ctx, [&](auto tok) { return asio::co_spawn(ex, std::move(op), tok); });
  if (ep) std::rethrow_exception(ep);
  // Once the context has ended, its error replaces that of the interrupted operation, so callers
  // see the deadline or the cancellation.
  if (!r && ctx.Done()) co_return Fail(*ctx.Err());
  co_return std::move(r);
}

}  // namespace

uint64_t ToNtpTime(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.25 s gives sec 0 and
  // rem -250000000, which becomes sec -1 and rem 750000000.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec--;
  }
  uint64_t ntpSec = static_cast<uint64_t>(sec + kUnixFromNtp) & 0xffffffffULL;
  // rem is below 2^30, so the shift by 32 cannot overflow. Half a second becomes 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1'000'000'000ULL;
  return (ntpSec << 32) | frac;
}

system_clock::time_point FromNtpTime(uint64_t ts) {
  int64_t sec = static_cast<int64_t>(ts >> 32);
  uint64_t frac = ts & 0xffffffffULL;
  // The top bit selects the era: set means 1968 to 2036, clear means 2036 to 2104. A field of 0
  // becomes 4294967296, which is Unix second 2085978496.
  if ((sec & 0x80000000LL) == 0) sec += 0x100000000LL;  // era 1 (from 2036 on)
  int64_t ns = static_cast<int64_t>((frac * 1'000'000'000ULL) >> 32);
  auto d = std::chrono::seconds(sec - kUnixFromNtp) + nanoseconds(ns);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(d));
}

Task<Result<Response>> Query(const Context& parent, net::Conn& conn, Clock::duration timeout) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  // Releases the timeout context on every way out, early error returns included.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  // The transmit field carries a random nonce instead of our clock: the reply must echo it as
  // its originate time, so a datagram that does not answer this request is refused.
  std::array<std::byte, kPacketSize> req{};
  req[0] = std::byte{0x23};  // LI 0, version 4, mode 3 (client)
  uint64_t nonce = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce)) != 1) {
    co_return Fail(Error::New("ntp: no random source"));
  }
  writeBE64(req.data() + 40, nonce);

  // Reads the raw system clock, not Now(), so an offset stored earlier does not distort the new
  // measurement.
  auto t1 = system_clock::now();
  auto w = co_await underContext<size_t>(ctx, conn.Write(req));
  if (!w) co_return Fail(w.error());
  std::array<std::byte, 128> reply{};
  auto n = co_await underContext<size_t>(ctx, conn.Read(reply));
  auto t4 = system_clock::now();
  if (!n) co_return Fail(n.error());

  if (*n < kPacketSize) co_return Fail(Errorf("invalid NTP reply: %d bytes", *n));
  auto b0 = std::to_integer<unsigned>(reply[0]);
  // For example 0x24 splits into leap 0, version 4 and mode 4, the server mode.
  unsigned leap = b0 >> 6, version = (b0 >> 3) & 7, mode = b0 & 7;
  unsigned stratum = std::to_integer<unsigned>(reply[1]);
  if (mode != 4) co_return Fail(Errorf("invalid NTP reply: mode %d", mode));
  if (version < 1) co_return Fail(Errorf("invalid NTP reply: version %d", version));
  if (stratum == 0) {
    std::string code;
    // Keeps printable ASCII only, because the code ends up in an error message.
    for (int i = 12; i < 16; i++) {
      char c = static_cast<char>(reply[i]);
      if (c >= 0x20 && c < 0x7f) code.push_back(c);
    }
    co_return Fail(Errorf("NTP server sent kiss of death %s", code));
  }
  if (stratum > 15) co_return Fail(Errorf("invalid NTP reply: stratum %d", stratum));
  if (leap == 3) co_return Fail(Error::New("NTP server is not synchronized"));
  if (readBE64(reply.data() + 24) != nonce) co_return Fail(Error::New("NTP reply does not answer the request"));
  uint64_t recvTs = readBE64(reply.data() + 32), xmitTs = readBE64(reply.data() + 40);
  if (recvTs == 0 || xmitTs == 0) co_return Fail(Error::New("invalid NTP reply: zero timestamp"));

  auto t2 = FromNtpTime(recvTs), t3 = FromNtpTime(xmitTs);
  // Averaging cancels equal travel times. With t1 = 100, t2 = 105, t3 = 106 and t4 = 103 the
  // offset is (5 + 3) / 2 = 4 s, with 1 s of travel each way.
  auto offset = std::chrono::duration_cast<nanoseconds>((t2 - t1) + (t3 - t4)) / 2;
  co_return Response{offset, t3};
}

}  // namespace vantorel::ntp
