#pragma once
// The framing steps of the 2022 edition, shared by the client and the server halves: the method
// rows, the keys (base64, identity keys before the user key), the BLAKE3 session subkeys, the
// fixed and variable stream headers, the datagram headers (separate header, main header) and the
// replay state (salts seen lately, the packet id window of a session).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::shadowsocks::ss2022 {

using Bytes = std::vector<std::byte>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr int64_t kTimeWindow = 30;  // seconds either way
inline constexpr int64_t kSaltWindow = 60;  // how long a seen salt is refused
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxChunk = 0xFFFF;
inline constexpr size_t kWriteChunk = 32734;  // what a writer puts in one chunk after the header
inline constexpr uint8_t kClientType = 0;
inline constexpr uint8_t kServerType = 1;
// Request fixed header: type, timestamp, length of the variable header.
inline constexpr size_t kRequestFixed = 1 + 8 + 2;
// The smallest main header of a datagram (type, timestamp, padding length) behind the separate
// header (session id, packet id).
inline constexpr size_t kSeparateHeader = 16;

const Error& ErrBadHeaderType();      // "bad header type"
const Error& ErrBadTimestamp();       // "bad timestamp"
const Error& ErrBadRequestSalt();     // "bad request salt"
const Error& ErrSaltNotUnique();      // "salt not unique"
const Error& ErrPacketIDNotUnique();  // "packet id not unique"
const Error& ErrSessionChanged();     // "server session changed more than once during the last minute"

struct Method {
  std::string_view name;
  size_t keySize;
  crypto::AeadKind kind;
  bool aes;
};
const Method* FindMethod(std::string_view name);
// The datagram AEAD of a ChaCha row: the 24-byte-nonce form of the stream's cipher.
crypto::AeadKind PacketKind(const Method& m);

int64_t UnixSeconds(const Clock& now);
void Put64(std::byte* p, uint64_t v);
uint64_t Get64(const std::byte* p);
size_t RandomPadding(size_t max);  // 1..max
// Fails with ErrBadTimestamp when `ts` is more than the window away from `now`.
Result<void> CheckTime(int64_t ts, int64_t now);

// The keys of a password: base64 keys separated by ":", each of the method's size; the last is
// the user key, the others identity keys (AES rows only).
Result<std::vector<Bytes>> ParseKeys(const Method& m, std::string_view password);
// The AEAD of one direction of a stream (salt) or one datagram session (session id).
Result<crypto::AeadPtr> SessionAead(const Method& m, std::span<const std::byte> key, std::span<const std::byte> salt);
// One AES block under `key` (16 or 32 bytes), in place.
void AesBlock(std::span<const std::byte> key, std::byte* block, bool decrypt);
// The identity header naming `next` under `identity` and the request salt (16 bytes at out).
void IdentityHeader(const Method& m, std::span<const std::byte> identity, std::span<const std::byte> next,
                    std::span<const std::byte> salt, std::byte* out);

// Stream headers (plaintext; the caller seals and opens them).
void PutRequestFixed(std::byte* p, int64_t time, size_t varLen);
// The length of the variable header, after the type and time checks.
Result<size_t> ParseRequestFixed(std::span<const std::byte> h, int64_t now);
// Response fixed header: type, timestamp, the request salt, the first payload's length.
inline size_t ResponseFixedSize(const Method& m) { return 1 + 8 + m.keySize + 2; }
void PutResponseFixed(std::byte* p, int64_t time, std::span<const std::byte> requestSalt, size_t firstLen);
// The first payload's length, after the type, time and request salt checks.
Result<size_t> ParseResponseFixed(std::span<const std::byte> h, std::span<const std::byte> requestSalt, int64_t now);
// Variable request header: address, padding length, padding, initial payload. Returns the
// address's length and the initial payload.
struct RequestVariable {
  size_t addrLen = 0;
  std::span<const std::byte> payload;
};
Result<RequestVariable> ParseRequestVariable(std::span<const std::byte> h);

// Seals b as chunks of at most kWriteChunk (after a direction's header) and writes them to inner.
Task<Result<size_t>> WriteChunks(net::Conn& inner, shadowaead::ChunkSealer& w, std::span<const std::byte> b);

// Datagrams. The plaintext in b is the address and payload; Seal puts the main header, the
// separate header and (AES rows) the identity headers in front of it and seals it in place.
struct PacketHeader {
  const std::byte* session = nullptr;  // 8 bytes
  uint64_t packetID = 0;
  uint8_t type = kClientType;
  int64_t time = 0;
  const std::byte* clientSession = nullptr;  // 8 bytes, server type only
  size_t padding = 0;
};
size_t PacketHeadroom(const Method& m, size_t identities);
inline constexpr size_t kPacketTailroom = 16;
Result<void> SealPacket(const Method& m, std::span<const std::byte> userKey, std::span<const Bytes> identityKeys,
                        buf::Buffer& b, const PacketHeader& h);
// Opens one datagram in place under the user key (no identity headers) and checks its main
// header's type and time.
struct OpenedPacket {
  uint64_t session = 0;
  uint64_t packetID = 0;
  std::optional<uint64_t> clientSession;  // server type only
  std::span<std::byte> body;              // address and payload
};
Result<OpenedPacket> OpenPacket(const Method& m, std::span<const std::byte> userKey, std::span<std::byte> pkt,
                                uint8_t type, int64_t now);

// Salts seen lately, refused again for a minute. Thread-safe.
class SaltPool {
 public:
  bool CheckAndAdd(std::span<const std::byte> salt, int64_t now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> seen_;
};

// Duplicate packets are refused by a sliding window over a session's packet counter.
class ReplayWindow {
 public:
  bool Check(uint64_t id);

 private:
  uint64_t last_ = 0, bits_ = 0;
};

}  // namespace vantorel::shadowsocks::ss2022
