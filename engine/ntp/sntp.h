#pragma once
// One client-mode NTP exchange (RFC 5905) over a connected UDP connection: the clock offset and
// the server's transmit time.

#include <chrono>
#include <cstdint>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::ntp {

struct Response {
  // ((T2 - T1) + (T3 - T4)) / 2: positive when the server's clock is ahead of ours.
  std::chrono::nanoseconds ClockOffset{0};
  // The server's transmit time (T3).
  std::chrono::system_clock::time_point Time;
};

// How long one exchange may take.
inline constexpr Clock::duration kQueryTimeout = std::chrono::seconds(5);

// Sends one request on `conn` and reads the reply, under ctx and at most `timeout`.
Task<Result<Response>> Query(const Context& ctx, net::Conn& conn, Clock::duration timeout = kQueryTimeout);

// 64-bit NTP timestamps (seconds since 1900 and a binary fraction). Seconds below 2^31 are read
// as the era that starts in 2036.
uint64_t ToNtpTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point FromNtpTime(uint64_t ts);

}  // namespace vantorel::ntp
