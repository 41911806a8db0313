#pragma once
// KIP messages ("kip", type, 2-byte length, payload; always inside the record layer), the client
// and server handshakes (X25519 under pre-shared record keys, then session keys), table picking
// and probing, replay protection, and the session message that says what the stream is for.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "protocol/sudoku/config.h"
#include "protocol/sudoku/obfs.h"
#include "protocol/sudoku/record.h"

namespace vantorel::sudoku {

enum KIPType : uint8_t {
  KIPTypeClientHello = 1,
  KIPTypeServerHello = 2,
  KIPTypeOpenTCP = 16,
  KIPTypeStartMux = 17,
  KIPTypeStartUoT = 18,
  KIPTypeIgnored = 20,
};
inline constexpr uint32_t kKIPFeaturesAll = 0x17;

const Error& ErrKIPProtocol();  // "kip protocol error"

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<std::byte> Payload;
};
Task<Result<void>> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const std::byte> payload);
Task<Result<KIPMessage>> ReadKIPMessage(net::Conn& r);

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  std::array<std::byte, 8> UserHash{};
  std::array<std::byte, 16> Nonce{};
  std::array<std::byte, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;
  std::vector<std::byte> EncodePayload() const;
};
struct KIPServerHello {
  std::array<std::byte, 16> Nonce{};
  std::array<std::byte, 32> ServerPub{};
  uint32_t SelectedFeats = 0;
  std::vector<std::byte> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::byte> b);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::byte> b);

std::array<std::byte, 8> KIPUserHashFromKey(std::string_view key);

// Two 32-byte base keys, client-to-server first.
struct DirectionalBases {
  std::array<std::byte, 32> c2s, s2c;
};
DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
DirectionalBases DeriveSessionDirectionalBases(std::string_view seed, std::span<const std::byte> secret,
                                               std::span<const std::byte> nonce);

// A server handshake failure after which the connection may go to a fallback: the raw
// connection and every byte taken from it so far, in order.
struct Suspicious {
  net::ConnPtr Conn;
  std::vector<std::byte> Recorded;
};
Error SuspiciousError(Error cause, net::ConnPtr conn, std::vector<std::byte> recorded);
// The detail of a suspicious failure (through any wrapping), or null.
inline const Suspicious* AsSuspicious(const Error& e) { return e.As<Suspicious>(); }

// The client's table: the only one, or one picked at random (its hint then goes in the hello).
struct PickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
Result<PickedTable> PickClientTable(const ProtocolConfig& c);

// Client: the handshaken record connection over raw (raw is not closed on failure).
Task<Result<std::shared_ptr<RecordConn>>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);

struct HandshakeDoze {
  std::string UserHash;
};
struct ServerHandshakeResult {
  net::ConnPtr Conn;
  HandshakeDoze Doze;
};
// Server: the handshaken connection, or an error (often suspicious).
Task<Result<ServerHandshakeResult>> ServerHandshake(net::ConnPtr raw, const ProtocolConfig& cfg);

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };
struct ServerSession {
  net::ConnPtr Conn;
  SessionType Type = SessionType::TCP;
  std::string Target;
  std::string UserHash;
};
Task<Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeDoze* doze);

// Replay protection shared by every server handshake of the process.
class ReplayProtector {
 public:
  static ReplayProtector& Global();
  bool Allow(const std::string& userHash, std::chrono::system_clock::time_point now,
             const std::array<std::byte, 16>& nonce);
  static constexpr size_t kMaxEntries = 4096;
  // Users beyond this many are not tracked apart: their nonces share one overflow set.
  static constexpr size_t kMaxUsers = 1024;

 private:
  struct NonceSet {
    std::mutex mu;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> m;
    std::chrono::system_clock::time_point lastPrune{};
    bool allow(std::chrono::system_clock::time_point now, const std::string& nonce);
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
};

// For tests and the fuzz targets: the table probe over bytes already received. Returns the index
// of the chosen table, or "need more" (nullopt) / an error.
struct ProbeState;
class TableProber {
 public:
  TableProber(const ProtocolConfig& cfg, std::vector<TablePtr> tables);
  ~TableProber();
  // Feeds new bytes; the chosen table once one is certain, none while more are needed, or the
  // error when no candidate is left.
  Result<std::optional<TablePtr>> Feed(std::span<const std::byte> raw);

 private:
  std::vector<std::unique_ptr<ProbeState>> cands_;
  std::string seed_;
  std::string method_;
};

}  // namespace vantorel::sudoku
