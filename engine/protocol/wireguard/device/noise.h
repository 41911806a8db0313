#pragma once
// The WireGuard handshake (Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s) and its
// primitives. Messages are built and read here in their WireGuard layout; the device adds the
// MACs (cookie.h) and, in AmneziaWG mode, the paddings and replaced types (amnezia.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace vantorel::wireguard {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMacLen = 16;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagLen;
inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// The labels of the two MAC keys: HASH(label || public key).
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 32 bytes of key material, wiped when it goes.
struct Key {
  std::array<uint8_t, kKeyLen> b{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();
  bool IsZero() const;
  bool operator==(const Key& o) const;  // constant time
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

// Ensures libsodium is initialised; false when it cannot be.
bool CryptoReady();

void Hash(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[32]);
// Keyed BLAKE2s with a 16-byte output (the MACs and the cookie).
void Mac(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[kMacLen]);
Key PublicFromPrivate(const Key& priv);
Key GeneratePrivate();
// X25519; fails on a low-order point (an all-zero shared secret).
bool SharedSecret(const Key& priv, const Key& pub, Key& out);
void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad,
          uint8_t* out);  // out holds plain.size() + kTagLen
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out);  // out holds sealed.size() - kTagLen
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
uint32_t RandomUniform(uint32_t upper);  // [0, upper)

// The static identity of this device and its precomputed values.
struct StaticIdentity {
  Key priv;
  Key pub;
  std::array<uint8_t, 32> mac1Key{};    // HASH("mac1----" || pub): MAC1 of messages to us
  std::array<uint8_t, 32> cookieKey{};  // HASH("cookie--" || pub): cookie replies we send
  bool set = false;
  void SetPrivate(const Key& k);
};

// What one side of a completed handshake keeps: the transport keys.
struct SessionKeys {
  Key send;
  Key recv;
};

// Per-peer handshake state. One instance per peer; it is reused for each handshake.
class Handshake {
 public:
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { Clear(); }

  void SetPeer(const Key& remoteStatic, const Key& psk);
  // Precomputed DH(our static, their static); false when the peer's key is of low order.
  bool Precompute(const StaticIdentity& self);

  // Writes a 148-byte initiation without MACs (bytes 116-147 zero). Fails when the identity or
  // the peer's key is not usable.
  bool CreateInitiation(const StaticIdentity& self, uint32_t localIndex, uint8_t* msg);
  // Writes a 92-byte response without MACs to the initiation consumed last.
  bool CreateResponse(uint32_t localIndex, uint8_t* msg);
  // Reads a response to our initiation (MACs checked by the caller); false when it does not
  // authenticate.
  bool ConsumeResponse(const StaticIdentity& self, std::span<const uint8_t> msg);
  // The session keys once the handshake is complete (initiator after a response, responder after
  // creating one); the state is zeroed.
  std::optional<SessionKeys> DeriveKeys();
  void Clear();

  State state() const { return state_; }
  uint32_t localIndex() const { return localIndex_; }
  uint32_t remoteIndex() const { return remoteIndex_; }
  const Key& remoteStatic() const { return remoteStatic_; }
  const Key& psk() const { return psk_; }
  // TAI64N of the newest initiation accepted from the peer (replayed ones are refused).
  const std::array<uint8_t, 12>& lastTimestamp() const { return lastTimestamp_; }
  bool initiator() const { return initiator_; }

  // Consumes an initiation addressed to `self`: returns the initiator's static key, the
  // timestamp, the sender index and the chaining state, to be handed to the matching peer's
  // `AcceptInitiation` when the key belongs to one.
  struct Consumed {
    Key remoteStatic;
    Key remoteEphemeral;
    std::array<uint8_t, 32> hash{};
    Key chain;
    std::array<uint8_t, 12> timestamp{};
    uint32_t senderIndex = 0;
    ~Consumed();
  };
  static std::optional<Consumed> ReadInitiation(const StaticIdentity& self, std::span<const uint8_t> msg);
  // False for a replayed or older timestamp.
  bool AcceptInitiation(const Consumed& c);

 private:
  Key remoteStatic_;
  Key psk_;
  Key precomputedSS_;
  bool precomputed_ = false;
  State state_ = State::kZeroed;
  std::array<uint8_t, 32> hash_{};
  Key chain_;
  Key localEphemeral_;
  Key remoteEphemeral_;
  uint32_t localIndex_ = 0;
  uint32_t remoteIndex_ = 0;
  std::array<uint8_t, 12> lastTimestamp_{};
  bool initiator_ = false;
};

// TAI64N of now.
std::array<uint8_t, 12> Tai64nNow();

}  // namespace vantorel::wireguard
