#pragma once
// The Hysteria2 details its published description leaves to each implementation, chosen here
// and nowhere else: padding sizes and alphabet, the bounds of what we read from a peer, how UDP
// packets are cut into fragments and how long a receiver waits for the missing ones.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::hysteria2 {

// ---- Padding ---------------------------------------------------------------------------------
// Header padding (Hysteria-Padding) is drawn from this alphabet; its length uniformly from the
// range. Stream padding (TCP request and response) is random bytes of a length from its range.
inline constexpr std::string_view kPaddingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kAuthRequestPaddingMin = 256, kAuthRequestPaddingMax = 2048;
inline constexpr size_t kAuthResponsePaddingMin = 256, kAuthResponsePaddingMax = 2048;
inline constexpr size_t kTCPRequestPaddingMin = 64, kTCPRequestPaddingMax = 512;
inline constexpr size_t kTCPResponsePaddingMin = 128, kTCPResponsePaddingMax = 1024;

// ---- Bounds of what a peer sends ---------------------------------------------------------------
// Longer fields fail the stream (TCP) or drop the datagram (UDP).
inline constexpr uint64_t kMaxAddressLength = 2048;
inline constexpr uint64_t kMaxMessageLength = 2048;
inline constexpr uint64_t kMaxPaddingLength = 4096;

// ---- UDP fragments ---------------------------------------------------------------------------
// A packet larger than one datagram is cut into as few fragments as the datagram limit allows,
// each with the full header and address and a slice of the payload (all slices but the last of
// equal size). A message never needs more than 255 fragments.
inline constexpr size_t kMaxFragments = 255;
// The receiver keeps the fragments of at most this many packets per session, for at most this
// long after the first one came, and drops a packet whose fragments add up to more than a UDP
// payload. A new packet id on a session with no room evicts the oldest incomplete packet.
inline constexpr size_t kMaxPendingPackets = 16;
inline constexpr auto kFragmentWait = std::chrono::seconds(5);
inline constexpr size_t kMaxReassembledSize = 65535;

// ---- Client ----------------------------------------------------------------------------------
// The authentication exchange must finish within this time.
inline constexpr auto kAuthTimeout = std::chrono::seconds(10);
// Datagrams waiting for a UDP session's reader; more are dropped.
inline constexpr size_t kSessionQueue = 256;

}  // namespace vantorel::hysteria2
