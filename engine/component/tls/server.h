#pragma once
// The server handshake of TLS 1.3 as a state machine without I/O, driven by the same record
// layer as the client (conn.h). It answers one ClientHello with the first flight (ServerHello,
// EncryptedExtensions, Certificate, CertificateVerify, Finished) and checks the client's
// Finished; with ECH keys it opens an Encrypted Client Hello and answers the inner hello. It asks
// once for another key share (HelloRetryRequest, with ECH too), sends tickets after the
// handshake, resumes them (psk_dhe_ke) and, in QUIC, accepts 0-RTT once per ticket.
// With client authentication on it asks for the client's certificate and checks its proof of
// the key. Not built yet: TLS 1.2, early data over TCP.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "component/ca/keypair.h"
#include "component/tls/handshake.h"

namespace vantorel::tls {

// One ECH server key: the ECHConfig it serves, its HPKE private key, and whether the config
// goes into retry configurations.
struct ECHServerKey {
  Bytes Config;
  Bytes PrivateKey;
  bool SendAsRetry = false;
};
using ECHKeyList = std::shared_ptr<const std::vector<ECHServerKey>>;

// The record of tickets that admitted early data: each admits it once while it lives. Thread-safe;
// one serves a server configuration or the process.
class EarlyDataReplayGuard {
 public:
  // A full record refuses early data (the handshake still resumes) until entries expire.
  explicit EarlyDataReplayGuard(size_t maxEntries = 1 << 18) : max_(maxEntries) {}
  // True the first time an id is seen before expires; false after (and when the record is full).
  bool Admit(const Bytes& id, std::chrono::system_clock::time_point expires);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen_;
  std::chrono::system_clock::time_point nextSweep_{};
};
using EarlyDataReplayGuardPtr = std::shared_ptr<EarlyDataReplayGuard>;
const EarlyDataReplayGuardPtr& DefaultReplayGuard();

// What a server's certificate choice sees of the hello it answers (the inner one after ECH).
struct ClientHelloRequest {
  const ClientHelloInfo& info;
  View message;  // the whole handshake message, header included
};

struct ServerConfig {
  // The certificate served when GetCertificate is unset or returns none.
  ca::KeyPairPtr Certificate;
  std::function<Result<ca::KeyPairPtr>(const ClientHelloRequest&)> GetCertificate;
  // ALPN protocols in the server's order of preference; a client offering none of them fails.
  std::vector<std::string> NextProtos;
  // The ECH keys for one hello; unset: ECH is not served.
  std::function<ECHKeyList()> GetEncryptedClientHelloKeys;
  // An Ed25519 certificate signs even when the hello did not offer the scheme (REALITY's proof
  // certificate, whose clients check the proof instead of the offer).
  bool SignEd25519Unoffered = false;
  // Key exchange groups in preference order.
  std::vector<uint16_t> Groups = {kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};
  std::vector<uint16_t> CipherSuites = {kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384,
                                        kTLS_CHACHA20_POLY1305_SHA256};

  // QUIC: TLS 1.3 only, no ChangeCipherSpec; the client must send its transport parameters
  // (HandshakeResult::quicTransportParameters) and name a protocol of NextProtos; ours go into
  // EncryptedExtensions.
  bool QUIC = false;
  Bytes QUICTransportParameters;

  // Tickets, sent after the handshake at the application level: sealed with this 32-byte key
  // (AES-256-GCM), so the server keeps no state; empty: a random key per process.
  Bytes SessionTicketKey;
  bool SessionTicketsDisabled = false;
  std::chrono::seconds TicketLifetime{24 * 3600};  // at most 7 days

  // 0-RTT (QUIC only; over TCP a clear error): tickets allow early data (max_early_data_size
  // 0xffffffff, as QUIC requires), which is accepted for a
  // resumed session with the ticket's ALPN and suite, once per ticket, and when the ticket's
  // QUICTicketContext equals ours (the QUIC layer puts there what its remembered transport
  // parameters must match).
  bool Allow0RTT = false;
  Bytes QUICTicketContext;
  EarlyDataReplayGuardPtr ReplayGuard;  // null: the process-wide one

  // Client certificates: any mode but NoClientCert sends a CertificateRequest. A client that
  // sends none where the mode requires one fails with certificate_required; a chain whose
  // CertificateVerify does not hold fails with decrypt_error. VerifyClientCertificate (the
  // verifying modes need it) sees every chain that was proven, leaf first; its error fails the
  // handshake with access_denied. Sessions are then never resumed, and no tickets are sent: a
  // resumed session would skip the check.
  ca::ClientAuthType ClientAuth = ca::ClientAuthType::NoClientCert;
  std::function<Result<void>(const std::vector<ca::X509Ptr>& chain)> VerifyClientCertificate;

  // TLS 1.3 over TCP: the body length of each encrypted record of our first flight, in order
  // (REALITY copies another server's, so that the handshake looks like that server's on the
  // wire). The flight's messages are laid out over these records, each record filled up with
  // TLS 1.3 record padding and carrying at least one byte; what does not fit follows in records
  // of its own. Empty: one record per message.
  std::vector<size_t> FirstFlightRecords;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

class ServerHandshake final : public Handshaker {
 public:
  explicit ServerHandshake(ServerConfigPtr config);
  ~ServerHandshake() override;

  Result<void> Start() override { return {}; }
  Result<void> Handle(uint8_t type, View whole, View body) override;
  Result<void> HandleChangeCipherSpec() override;
  bool Done() const override { return state_ == State::Done; }
  std::vector<Action> TakeActions() override { return std::move(actions_); }
  uint8_t Alert() const override { return alert_; }
  const HandshakeResult& Result_() const override { return result_; }
  TrafficKeys NextTrafficKeys(bool write) override;
  bool IsClient() const override { return false; }
  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const override;

 private:
  enum class State { WaitClientHello, WaitSecondHello, WaitClientCert, WaitClientCertVerify, WaitFinished, Done };
  Error fail(uint8_t alert, Error e);
  Result<void> clientHello(View whole, View body);
  Result<void> clientFinished(View whole, View body);
  Result<void> clientCertificate(View whole, View body);
  Result<void> clientCertificateVerify(View whole, View body);
  bool clientAuth() const { return config_->ClientAuth != ca::ClientAuthType::NoClientCert; }
  // Sends a HelloRetryRequest asking for a share of group.
  Result<void> helloRetry(const ClientHelloInfo& hello, View whole, uint16_t suite, uint16_t group);
  // Checks the hello's pre-shared key offer against our ticket key; sets psk_ and tells whether
  // early data may be accepted.
  Result<bool> resume(const ClientHelloInfo& hello, View whole, uint16_t suite, const std::string& alpn);
  // Queues a NewSessionTicket at the application level.
  void sendTicket();
  // Opens the hello's ECH extension with the server's keys; false when it does not open (the
  // outer hello is answered then, with retry configurations). The second hello after a retry is
  // opened with the first one's HPKE context and must repeat its parameters.
  Result<bool> openECH(const ClientHelloInfo& outer, View body, Bytes& inner);
  TrafficKeys keys13(const Bytes& secret) const;
  void send(Level level, Bytes data) { actions_.push_back({Action::Send, level, std::move(data), {}}); }
  void keys(Action::Kind k, Level level, TrafficKeys t) { actions_.push_back({k, level, {}, std::move(t)}); }

  ServerConfigPtr config_;
  State state_ = State::WaitClientHello;
  uint8_t alert_ = kAlertInternalError;
  std::vector<Action> actions_;
  HandshakeResult result_;
  Transcript transcript_;
  const EVP_MD* md_ = nullptr;
  Bytes clientHS_, clientAP_, serverAP_, masterSecret_, exporterSecret_;
  Bytes retryConfigs_;
  // ECH accepted in the first hello: its HPKE context and parameters, for a second hello.
  struct ECHState;
  std::unique_ptr<ECHState> ech_;
  bool completed_ = false;
  // After a HelloRetryRequest: the suite and group asked for, and the first hello's session ID.
  uint16_t retrySuite_ = 0, retryGroup_ = 0;
  Bytes firstSessionID_;
  // Resumption: the pre-shared key of the ticket accepted (empty: a full handshake).
  Bytes psk_;
  // What tickets of this connection carry.
  Bytes resumptionSecret_;
  bool ticketsWanted_ = false;  // the client can resume (psk_dhe_ke)
};

}  // namespace vantorel::tls
