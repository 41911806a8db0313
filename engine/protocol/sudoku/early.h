#pragma once
// The early handshake: inside an HTTP-mask tunnel the client hello rides in the request that
// opens the tunnel and the server hello in its answer. Both are sealed and obfuscated in memory
// exactly as on the wire (KIP message inside the pre-shared record layer inside the obfuscation
// layer); afterwards both ends put the obfuscation layer and a record layer under the session keys
// straight onto the tunnel connection, and the server's own handshake is skipped.
//
// Wiring: the outbound's fresh tunnel dials take NewClientHTTPMaskEarlyHandshake of their
// configuration as the tunnel's early hook; the listener's tunnel server takes
// NewHTTPMaskServerEarlyHandshake (the process-wide replay protector checks each hello).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "protocol/sudoku/config.h"
#include "protocol/sudoku/handshake.h"
#include "protocol/sudoku/httpmask/mask.h"

namespace vantorel::sudoku {

struct EarlyCodecConfig {
  std::string PSK;  // the client or the server AEAD seed of the key
  std::string AEAD;
  bool EnablePureDownlink = true;
  int PaddingMin = 0;
  int PaddingMax = 0;
};

namespace internal {
struct X25519Key;
}

class EarlyClientState {
 public:
  // "nil table" without a table.
  static Task<Result<std::shared_ptr<EarlyClientState>>> New(EarlyCodecConfig cfg, TablePtr table, uint32_t tableHint,
                                                             bool hasTableHint, std::array<std::byte, 8> userHash,
                                                             uint32_t features);
  ~EarlyClientState();

  std::vector<std::byte> RequestPayload;

  // The server hello from the tunnel's answer: the session keys. A refused answer leaves the
  // state not ready.
  Task<Result<void>> ProcessResponse(std::vector<std::byte> response);
  bool Ready() const { return responseSet_; }
  // The tunnel connection under the session keys; "early handshake not completed" before a
  // successful ProcessResponse.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) const;

  EarlyClientState();

 private:
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<std::byte, 16> nonce_{};
  std::unique_ptr<internal::X25519Key> ephemeral_;
  std::array<std::byte, 32> sessionC2S_{}, sessionS2C_{};
  bool responseSet_ = false;
};

struct EarlyServerState {
  std::vector<std::byte> ResponsePayload;
  std::string UserHash;  // 16 lower-case hex characters
  EarlyCodecConfig cfg;
  TablePtr table;  // the session's table (the client's hint)
  std::array<std::byte, 32> sessionC2S{}, sessionS2C{};
  ~EarlyServerState();

  // The tunnel connection under the session keys.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) const;
};

// Whether a hello (user hash, nonce, time) may pass; missing: every hello passes.
using EarlyReplayCheck = std::function<bool(const std::string& userHash, const std::array<std::byte, 16>& nonce,
                                            std::chrono::system_clock::time_point now)>;

// The server's side of one request: tries each table in order; the first table's error when none
// decodes it.
Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg, EarlyReplayCheck allow,
                                                                          std::vector<TablePtr> tables,
                                                                          std::vector<std::byte> request);

// The tunnel hooks.
Task<Result<httpmask::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(EarlyCodecConfig cfg, TablePtr table,
                                                                                uint32_t tableHint, bool hasTableHint,
                                                                                std::array<std::byte, 8> userHash,
                                                                                uint32_t features);
// From the client's configuration: its table (picked as for the full handshake), the client AEAD
// seed, the key's user hash and every feature.
Task<Result<httpmask::ClientEarlyHandshakePtr>> NewClientHTTPMaskEarlyHandshake(const ProtocolConfig& cfg);
// From the server's configuration, checking each hello with the process-wide replay protector.
httpmask::TunnelServerEarlyHandshake NewHTTPMaskServerEarlyHandshake(const ProtocolConfig& cfg);

}  // namespace vantorel::sudoku
