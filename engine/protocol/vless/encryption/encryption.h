#pragma once
// VLESS encryption ("mlkem768x25519plus"): the client instance that the VLESS outbound builds once
// from its `encryption` option and asks for a handshake on every new transport connection, and the
// server instance that an inbound (and the test-side server) builds from its decryption setting.
// Both handshakes end in the record connection `CommonConn` (record.h).
//
// Client value: "mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt>.<keys and padding items>";
// server value: "mlkem768x25519plus.<mode>.<N or N-M, optional trailing s>.<keys and padding items>".
// A part of 20 or more characters is a key (base64url, no padding): client 32-byte X25519 public
// keys or 1184-byte ML-KEM-768 encapsulation keys, server 32-byte X25519 private keys or 64-byte
// ML-KEM-768 seeds, in the same order; shorter parts form the padding setting.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "protocol/vless/encryption/record.h"

namespace vantorel::vless::encryption {

// Where a handshake draws its secret randomness (R, S, key pairs, encapsulations, tickets, the
// reply to an unknown ticket). Default: OpenSSL's RAND_bytes. Tests inject fixed bytes.
using RandomSource = std::function<void(std::span<std::byte>)>;

enum class XorMode : uint8_t { Native = 0, XorPub = 1, Random = 2 };

// Fixed texts (sentinels: test with Is).
const Error& ErrUninitialized();     // "uninitialized"
const Error& ErrReplayDetected();    // "replay detected"
const Error& ErrExpiredTicket();     // "expired ticket"
const Error& Err0RTTNotAllowed();    // "0-RTT is not allowed"
const Error& ErrTooShortLength();    // "too short length"
const Error& ErrUnexpectedHash32();  // "unexpected hash32: [..]" (wrapped)
const Error& ErrX25519HighBit();     // "the highest bit of the last byte of the peer-sent X25519 public key is not 0"

// One configured key of the relay chain.
struct RelayKey {
  bool mlkem = false;
  std::vector<std::byte> publicBytes;  // 32 (X25519) or 1184 (ML-KEM-768 encapsulation key)
  std::array<std::byte, 32> hash{};    // BLAKE3 of publicBytes
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  ClientInstance() = default;
  ~ClientInstance();
  // Keys as configured (32 or 1184 bytes each), mode, seconds (1: use tickets), padding setting.
  // "already initialized", "empty nfsPKeysBytes", the key parser's or the padding errors.
  Result<void> Init(std::vector<std::vector<std::byte>> keys, XorMode mode, int seconds, std::string_view padding);
  // Runs the client handshake over conn (the transport). With a held ticket it returns at once and
  // the 0-RTT message goes with the first Write. The caller keeps conn's ownership on failure.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn);

  size_t RelaysLength() const { return relaysLength_; }
  XorMode Mode() const { return mode_; }
  // Tests: fixed randomness, and whether the processor decides AES (default: the CPU check).
  void SetRandomSource(RandomSource r) { rand_ = std::move(r); }
  void SetUseAES(bool useAES) { useAES_ = useAES; }
  // Tests and the record layer: the held ticket's state.
  bool HasUsableTicket() const;
  // Expires the held ticket when its PFS key is the one of unitedKey (a 0-RTT connection that got
  // something else than a record).
  void ExpireTicket(std::span<const std::byte> unitedKey);

 private:
  friend class CommonConn;
  std::vector<RelayKey> keys_;
  size_t relaysLength_ = 0;
  XorMode mode_ = XorMode::Native;
  int seconds_ = 0;
  PaddingSetting padding_;
  bool useAES_ = true;
  RandomSource rand_;

  mutable std::shared_mutex mu_;
  std::chrono::system_clock::time_point expire_{};
  std::array<std::byte, kPfsKeySize> pfsKey_{};
  std::array<std::byte, 16> ticket_{};
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

// Parses the client value: null (no error) for "" and "none"; "invaild vless encryption value: %s"
// (key parts printed as "<key>"), "failed to use encryption: %w".
Result<ClientInstancePtr> NewClient(std::string_view value);

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  explicit ServerInstance(asio::any_io_executor ex);
  ~ServerInstance();
  // Keys (32-byte X25519 private keys or 64-byte ML-KEM-768 seeds), mode, lifetime N and M,
  // padding setting. Starts the ticket clean-up task when tickets are on.
  Result<void> Init(std::vector<std::vector<std::byte>> keys, XorMode mode, int64_t secondsFrom, int64_t secondsTo,
                    std::string_view padding);
  // Stops the clean-up task; handshakes keep working.
  Result<void> Close();
  // Runs the server handshake over conn. When consumed is given, every byte read is appended to
  // it until the client's length record has been opened, then it is emptied (a fallback can
  // replay them). The caller keeps conn's ownership on failure.
  Task<Result<std::shared_ptr<CommonConn>>> Handshake(net::ConnPtr conn, std::vector<std::byte>* consumed = nullptr);

  size_t RelaysLength() const { return relaysLength_; }
  // The public bytes that clients configure, in order (base64url of each gives the client value).
  std::vector<std::vector<std::byte>> PublicKeys() const;
  void SetRandomSource(RandomSource r) { rand_ = std::move(r); }
  size_t TicketCount() const;
  // The largest number of tickets kept; the oldest go first beyond it.
  static constexpr size_t kMaxTickets = 1 << 16;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t relaysLength_ = 0;
  RandomSource rand_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// Parses the server value: null (no error) for "" and "none"; "invaild vless decryption value: %s"
// (key parts printed as "<key>"), "failed to use decryption: %w". The clean-up task runs on ex.
Result<ServerInstancePtr> NewServer(std::string_view value, asio::any_io_executor ex);

// Fresh key material for a configuration: the server's private part and the client's public part,
// base64url without padding (X25519: 32 / 32 bytes; ML-KEM-768: 64-byte seed / 1184 bytes).
struct KeyPairText {
  std::string serverKey, clientKey;
};
KeyPairText GenerateX25519Pair();
KeyPairText GenerateMLKEM768Pair();

}  // namespace vantorel::vless::encryption
