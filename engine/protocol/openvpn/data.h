#pragma once
// The data channel: IP packets to OpenVPN data packets and back, with the AEAD family (AES-GCM,
// ChaCha20-Poly1305) or AES-CBC with an HMAC, numbered by a packet id and checked against a
// 64-id replay window. Encrypt and Decrypt run at once from two tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/openvpn/keys.h"

namespace vantorel::openvpn {

inline constexpr uint32_t kNoPeerID = 0xFFFFFF;
// The last packet id a session may send: a tunnel ends before its ids (and with them the AEAD
// nonces) could repeat, and the next dial handshakes anew.
inline constexpr uint32_t kMaxSendPacketID = 0xFFFFFFFFu - 0xFFFFu;

const Error& ErrPacketIDExhausted();  // "openvpn packet id space exhausted"

class DataChannel {
 public:
  // "create send cipher: %w", "create recv cipher: %w", "openvpn implicit IV keys are too short",
  // "unsupported openvpn auth %q", "openvpn HMAC keys are too short", ...
  static Result<std::unique_ptr<DataChannel>> New(const KeyMaterial& keys, std::string_view cipher,
                                                  std::string_view auth, uint32_t peerID);
  ~DataChannel();

  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> packet);
  Result<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> packet);
  // The same into the caller's buffers, which the packet path reuses: a sealed packet of n payload
  // bytes takes at most SealedSize(n) bytes ("short buffer" below), an opened one at most the
  // packet's own length (its IP packet is returned, inside out).
  size_t SealedSize(size_t n) const;
  Result<size_t> EncryptTo(std::span<const uint8_t> packet, std::span<uint8_t> out);
  Result<std::span<uint8_t>> DecryptTo(std::span<const uint8_t> packet, std::span<uint8_t> out);

  // For tests: the next id Encrypt uses is id + 1.
  void SetSendPacketID(uint32_t id);
  // For tests: fixed CBC IVs.
  void SetIVSource(std::function<void(std::span<uint8_t>)> fn) { ivSource_ = std::move(fn); }
  // The replay window (after authentication).
  Result<void> acceptPacketID(uint32_t x);

  struct Impl;

 private:
  DataChannel() = default;
  Result<uint32_t> nextPacketID();
  Result<void> fillCBCIV(std::span<uint8_t> iv);
  Result<size_t> encryptAEAD(std::span<const uint8_t> p, std::span<uint8_t> out);
  Result<size_t> encryptCBC(std::span<const uint8_t> p, std::span<uint8_t> out);
  Result<std::span<uint8_t>> decryptAEAD(std::span<const uint8_t> p, size_t h, std::span<uint8_t> out);
  Result<std::span<uint8_t>> decryptCBC(std::span<const uint8_t> p, size_t h, std::span<uint8_t> out);

  std::unique_ptr<Impl> impl_;
  bool aead_ = false;
  std::vector<uint8_t> header_;
  std::mutex mu_;
  uint32_t sendPacketID_ = 0;
  uint32_t recvHighest_ = 0;
  uint64_t recvWindow_ = 0;
  bool recvSeen_ = false;
  std::mutex randMu_;
  std::vector<uint8_t> randBuf_;
  size_t randOffset_ = 0;
  std::function<void(std::span<uint8_t>)> ivSource_;
};

}  // namespace vantorel::openvpn
