#pragma once
// Every wire decision of our mieru client that mieru's public documents leave open, in one place.
// A peer that is to interoperate with this client (our test server, a later server listener)
// follows exactly these.
//
// Segments
// - AEAD: XChaCha20-Poly1305 without associated data. The 24-byte nonce is incremented after each
//   AEAD operation as one big-endian 192-bit number (wrapping); the first operation uses the nonce
//   as transmitted, user hint included. The hint is written once, into the transmitted nonce.
// - A segment whose payload length is 0 has no payload operation and no payload tag.
// - Padding 0 is never sent: a segment starts with its nonce (when it carries one) or metadata.
// - UDP: each datagram carries a fresh nonce; within the datagram the metadata uses it and the
//   payload uses it plus one, as on TCP.
// - Keys: a sender derives its key at the first segment of an underlay connection (UDP: of a
//   session) and keeps it for the connection's life; the server answers with the key that
//   authenticated the client's first segment. Receivers on the client side check no timestamp;
//   the server refuses a segment whose timestamp (whole minutes) is more than kMaxSkewMinutes away
//   from its own clock.
// - The metadata timestamp is the sender's Unix time divided by 60, rounded down.
//
// Sessions
// - One underlay per session at every multiplexing level: a TCP connection, or a UDP socket of
//   its own (the server tells sessions apart by source address and session id).
// - Session ids are random, not 0. Each direction numbers its segments from 0: the open-session
//   request (response) is sequence 0, data segments follow. Ack-only segments carry the sequence
//   number the sender will use next and are not numbered themselves.
// - Open-session request payload: a SOCKS5 request (VER 5, CMD 1 connect or 3 UDP associate,
//   RSV 0, then the destination as a SOCKS address). Response payload: a SOCKS5 reply (VER 5,
//   REP, RSV 0, bound address); the status code is kStatusOK or kStatusFailed.
// - HANDSHAKE_STANDARD: a dial returns after the open-session response. HANDSHAKE_NO_WAIT: a dial
//   returns once the request is sent; application data may follow at once, and a refusal shows
//   as the end of the stream.
// - Close: the end whose application side ends sends a close-session request (type 4); the other
//   answers with a close-session response (type 5) and both end the session. A TCP underlay is
//   closed after that; a missing response ends the session after kCloseWait.
// - Fragment number is always 0: a long write is carried as consecutive whole segments. The
//   window size is kWindow less the segments that wait for the application (UDP) or kWindow (TCP).
//
// UDP reliability
// - Acknowledgement is cumulative: `unacknowledged sequence number` = the next sequence number the
//   receiver expects in order. Every received numbered segment is answered by an ack-only segment
//   (type 8 / 9); data segments carry the same field.
// - The sender keeps at most the peer's last window (at most kWindow; one when it is 0) of
//   unacknowledged segments; the receiver tells a reopened window at once. One that stays
//   unacknowledged is sealed again (fresh nonce, timestamp and acknowledgement) and resent after
//   kRetransmitInitial, doubling up to kRetransmitMax, or at once after kFastResendAcks acks that
//   still ask for it; a session without any progress
//   for kGiveUp ends with an error. A receiver keeps at most kWindow out-of-order segments.
//
// Shaping
// - Paddings 1 and 2 are random bytes of a uniformly random length up to kMaxPadding each (the
//   traffic-pattern text pins no padding fields). Session segments have no padding 1.
// - Nonce pattern: PRINTABLE rewrites a random number of leading bytes in [minLen, maxLen]
//   (unset: 12, 12) with bytes 0x20 to 0x7E; PRINTABLE_SUBSET the same with letters and digits;
//   FIXED puts one random custom prefix first (none: random). On UDP only the first datagram of
//   a session is rewritten unless applyToAllUDPPacket.
// - tcpFragment: each segment is sent in two writes split at a random point, with a random pause
//   of up to maxSleepMs (unset: kDefaultFragmentSleepMs) between them.
// - The seed and unlockAll have no effect: the generation of implicit values is unpublished.
// - The client sends no low-entropy segments (the pattern text pins no low-entropy field); it
//   accepts them from the server.
// - The UDP MTU is the default 1400; a UDP data segment carries at most kUDPMaxFragment bytes.
// - A port range picks a uniformly random port of the range for each underlay.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantorel::protocol::mieru::choices {

inline constexpr uint8_t kStatusOK = 0;
inline constexpr uint8_t kStatusFailed = 1;

inline constexpr int kMaxSkewMinutes = 4;
inline constexpr size_t kMaxPadding = 32;
inline constexpr int kDefaultFragmentSleepMs = 10;

inline constexpr uint32_t kWindow = 64;
inline constexpr auto kRetransmitInitial = std::chrono::milliseconds(200);
inline constexpr auto kRetransmitMax = std::chrono::milliseconds(1600);
inline constexpr int kFastResendAcks = 3;
inline constexpr auto kGiveUp = std::chrono::seconds(15);
inline constexpr auto kOpenTimeout = std::chrono::seconds(10);
inline constexpr auto kCloseWait = std::chrono::seconds(5);

inline constexpr size_t kMTU = 1400;
// MTU less the IPv6 and UDP headers, nonce, metadata with tag, payload tag and both paddings.
inline constexpr size_t kUDPMaxFragment = kMTU - 48 - 24 - 48 - 16 - 2 * kMaxPadding;

}  // namespace vantorel::protocol::mieru::choices
