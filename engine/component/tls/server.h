#pragma once
// The server handshake of TLS 1.3 as a state machine without I/O, driven by the same record
// layer as the client (conn.h). It answers one ClientHello with the first flight (ServerHello,
// EncryptedExtensions, Certificate, CertificateVerify, Finished) and checks the client's
// Finished; with ECH keys it opens an Encrypted Client Hello and answers the inner hello.
// Not built yet: TLS 1.2, HelloRetryRequest, client certificates, resumption and early data.

#include <functional>
#include <memory>
#include <string>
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
  // PrivateKey made into a key object once, when the keys are loaded; null: made per hello.
  std::shared_ptr<EVP_PKEY> Key;
};
using ECHKeyList = std::shared_ptr<const std::vector<ECHServerKey>>;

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

 private:
  enum class State { WaitClientHello, WaitFinished, Done };
  Error fail(uint8_t alert, Error e);
  Result<void> clientHello(View whole, View body);
  // Opens the hello's ECH extension with the server's keys; false when it does not open (the
  // outer hello is answered then, with retry configurations).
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
  Bytes clientHS_, clientAP_, serverAP_, masterSecret_;
  Bytes retryConfigs_;
};

}  // namespace vantorel::tls
