#pragma once
// The engine's clock: the system clock corrected by the offset the NTP service measured. Every
// time-sensitive component (TLS checks, REALITY, handshakes with timestamps) reads Now().

#include <chrono>

namespace vantorel::ntp {

// Stores the clock offset (positive: the NTP server is ahead of the system clock).
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();
// The system's current time plus the clock offset.
std::chrono::system_clock::time_point Now();

}  // namespace vantorel::ntp
