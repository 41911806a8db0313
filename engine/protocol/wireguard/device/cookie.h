#pragma once
// MAC1 and MAC2 of handshake messages and the cookie mechanism that lets a device under load ask
// senders to prove their address before it spends a Diffie-Hellman on them.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "common/task.h"
#include "protocol/wireguard/device/noise.h"

namespace vantorel::wireguard {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// The sender's side, one per peer: adds the MACs to messages for the peer and takes the peer's
// cookie replies.
class CookieGenerator {
 public:
  void Init(const Key& peerPublic);
  // `msg` is a whole handshake message; its last 32 bytes are the two MACs.
  void AddMacs(std::span<uint8_t> msg);
  // Takes a 64-byte cookie reply; false when it does not decrypt against our last MAC1.
  bool ConsumeReply(std::span<const uint8_t> reply);

 private:
  std::array<uint8_t, 32> mac1Key_{};
  std::array<uint8_t, 32> cookieKey_{};
  std::array<uint8_t, kMacLen> lastMac1_{};
  bool haveLastMac1_ = false;
  std::array<uint8_t, kMacLen> cookie_{};
  std::optional<Clock::time_point> cookieTime_;
};

// The receiver's side, one per device: checks the MACs of handshake messages to us and builds
// cookie replies. The secret behind the cookies changes every two minutes. Thread-safe.
class CookieChecker {
 public:
  void Init(const StaticIdentity& self);
  bool CheckMac1(std::span<const uint8_t> msg) const;
  // `source` identifies the sender's address (IP bytes and port).
  bool CheckMac2(std::span<const uint8_t> msg, std::span<const uint8_t> source);
  // Writes a 64-byte cookie reply to `msg` (whose sender index it answers) into `out`.
  void CreateReply(std::span<const uint8_t> msg, uint32_t receiverIndex, std::span<const uint8_t> source, uint8_t* out);

 private:
  void CookieFor(std::span<const uint8_t> source, uint8_t out[kMacLen]);
  std::array<uint8_t, 32> mac1Key_{};
  std::array<uint8_t, 32> cookieKey_{};
  std::mutex mu_;
  Key secret_;
  std::optional<Clock::time_point> secretTime_;
};

}  // namespace vantorel::wireguard
