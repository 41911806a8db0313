#pragma once
// The client handshake as a state machine without I/O: it takes whole handshake messages and
// yields what to send at which encryption level and which keys to install. The record layer
// (conn.h) drives it over a stream; a QUIC transport drives it with CRYPTO frames and takes the
// secrets per level instead.
//
// TLS 1.3 (RFC 8446) with HelloRetryRequest, and TLS 1.2 (RFC 5246) with ECDHE, AEAD suites and
// the extended master secret (RFC 7627). No renegotiation, compression, RSA key exchange or CBC.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/ca/config.h"
#include "component/tls/constants.h"
#include "component/tls/crypto.h"
#include "component/tls/hello.h"
#include "component/tls/messages.h"
#include "component/tls/session.h"

namespace vantorel::tls {

// A client configuration: the standard one (trust, names, checks, client certificate) plus what
// only this engine has.
struct Config {
  ca::TLSConfig Base;
  uint16_t MinVersion = kVersionTLS12;
  uint16_t MaxVersion = kVersionTLS13;
  // An ECHConfigList: the hello's server name goes into an encrypted inner hello, and the outer
  // hello names the configuration's public name. A server that rejects it fails the handshake
  // with its retry configurations (ECHRetryConfigs of the connection): never a plain hello.
  Bytes EncryptedClientHelloConfigList;
  // The server proves itself by its certificate (VerifyConnection) and signs with an Ed25519 key
  // whether or not the hello offered that scheme (REALITY).
  bool AcceptEd25519Signature = false;
  // QUIC: no middlebox compatibility (empty session ID, no ChangeCipherSpec), TLS 1.3 only, and
  // the transport parameters extension.
  bool QUIC = false;
  Bytes QUICTransportParameters;
  // TLS 1.3 tickets of the styles that resume (their hello lists a pre-shared key): kept per
  // server name, in this cache or else the process-wide one.
  SessionCachePtr ClientSessionCache;
  bool SessionTicketsDisabled = false;
  // QUIC only: when the ticket offered allows early data, the hello offers it and the 0-RTT
  // write keys (Level::Early) follow Start at once. Ignored over TCP (the record layer sends no
  // early data).
  bool EnableEarlyData = false;
  // Rewrites the 32-byte session ID of the finished hello (not with ECH or QUIC): given the
  // encoded hello message and its session ID, it writes the session ID to send. Protocols that
  // authenticate inside the hello (a tag in the session ID) use it.
  std::function<void(std::span<const uint8_t> hello, std::span<uint8_t> sessionID)> SessionIDGenerator;
};
using ConfigPtr = std::shared_ptr<const Config>;

// The largest certificate message accepted, also after decompression.
inline constexpr size_t kMaxCertificateMessage = 256 * 1024;

enum class Level : uint8_t { Initial = 0, Early = 1, Handshake = 2, Application = 3 };

// Keys of one direction at one level.
struct TrafficKeys {
  uint16_t version = 0;
  uint16_t suite = 0;
  Bytes secret;  // TLS 1.3 traffic secret (what QUIC derives its own keys from)
  Bytes key, iv;
};

struct Action {
  enum Kind { Send, ReadKeys, WriteKeys, SendChangeCipherSpec } kind;
  Level level = Level::Initial;
  Bytes data;        // Send: handshake messages
  TrafficKeys keys;  // ReadKeys, WriteKeys
};

// The settled parameters, for the connection state.
struct HandshakeResult {
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  std::string alpn;
  std::vector<ca::X509Ptr> peerCertificates;
  bool didHelloRetry = false;
  bool didResume = false;
  Bytes quicTransportParameters;  // the peer's
  std::string serverName;         // server side: the name the client asked for
  bool echOffered = false;
  bool echAccepted = false;
  Bytes echRetryConfigs;  // client: the server's, after it rejected ECH
  // 0-RTT: the client offered early data; the server accepted it (client: EncryptedExtensions
  // said so; server: it reads the client's early data).
  bool earlyDataOffered = false;
  bool earlyDataAccepted = false;
  // Client, when early data is offered: the server's transport parameters remembered with the
  // ticket, whose limits bind what the 0-RTT packets may send.
  Bytes earlyTransportParameters;
};

// A handshake message: type, 3-byte length, body.
Bytes HandshakeMessage(uint8_t type, const Bytes& body);
// Whether a list of code points (suites, groups, schemes, versions) holds v.
inline bool Contains(const std::vector<uint16_t>& l, uint16_t v) { return std::find(l.begin(), l.end(), v) != l.end(); }
// What a TLS 1.3 CertificateVerify signs over the transcript hash.
Bytes SignedContent13(bool server, const Bytes& hash);

// The TLS 1.3 keys of a traffic secret; the next generation of a secret (key update).
TrafficKeys Keys13(const EVP_MD* md, uint16_t suite, const Bytes& secret);
TrafficKeys NextKeys13(const EVP_MD* md, uint16_t suite, Bytes& secret);
// The RFC 8446 section 7.5 exporter over an exporter_master_secret.
Bytes ExportKeyingMaterial13(const EVP_MD* md, const Bytes& exporterSecret, std::string_view label, View context,
                             size_t length);

// Either side's handshake, as the record layer drives it.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  // Queues the first flight (the client's hello; nothing for a server).
  virtual Result<void> Start() = 0;
  // One handshake message: type, its whole encoding (header included) and its body.
  virtual Result<void> Handle(uint8_t type, View whole, View body) = 0;
  // A ChangeCipherSpec record arrived.
  virtual Result<void> HandleChangeCipherSpec() = 0;
  virtual bool Done() const = 0;
  virtual std::vector<Action> TakeActions() = 0;
  // The alert to send for the last failure.
  virtual uint8_t Alert() const = 0;
  virtual const HandshakeResult& Result_() const = 0;
  // After the handshake (TLS 1.3): the next application traffic keys of a direction.
  virtual TrafficKeys NextTrafficKeys(bool write) = 0;
  virtual bool IsClient() const = 0;
  // RFC 8446 section 7.5 (TLS 1.3) or RFC 5705 (the client's TLS 1.2): keying material for label
  // and context; fails before the handshake is done.
  virtual Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const = 0;
};

// Splits handshake bytes into whole messages, per encryption level (QUIC delivers them as CRYPTO
// frame data, the record layer as record contents). A message announcing more than maxMessage
// bytes is refused.
class HandshakeReader {
 public:
  explicit HandshakeReader(size_t maxMessage = kMaxCertificateMessage) : max_(maxMessage) {}
  // Appends bytes received at a level.
  Result<void> Add(Level level, View data);
  // The next whole message at a level (views valid until the next call on this level).
  bool Next(Level level, uint8_t& type, View& whole, View& body);
  // Bytes of an incomplete message waiting at a level (must be none when its keys change).
  size_t Pending(Level level) const;

 private:
  struct Buf {
    Bytes data;
    size_t off = 0;
  };
  size_t max_;
  std::array<Buf, 4> bufs_;
};

class ClientHandshake final : public Handshaker {
 public:
  ClientHandshake(ConfigPtr config, HelloSpec spec);
  ~ClientHandshake() override;

  // Builds the ClientHello (once); its parts stay open to change until Start.
  Result<void> BuildHello();
  HelloState& Hello() { return hello_; }
  HelloSpec& Spec() { return spec_; }
  // Re-encodes the hello after its layout changed (same random, session ID and key shares).
  Result<void> Rebuild();

  // Queues the ClientHello.
  Result<void> Start() override;
  Result<void> Handle(uint8_t type, View whole, View body) override;
  Result<void> HandleChangeCipherSpec() override;
  bool Done() const override { return state_ == State::Done; }
  std::vector<Action> TakeActions() override { return std::move(actions_); }
  uint8_t Alert() const override { return alert_; }
  const HandshakeResult& Result_() const override { return result_; }
  TrafficKeys NextTrafficKeys(bool write) override;
  bool IsClient() const override { return true; }
  Result<Bytes> ExportKeyingMaterial(std::string_view label, View context, size_t length) const override;
  // The session (ticket) offered in the hello, if any: its remembered ALPN and QUIC transport
  // parameters.
  const ClientSessionPtr& OfferedSession() const { return session_; }
  // A TLS 1.3 NewSessionTicket after the handshake: kept for a later connection to resume with.
  Result<void> HandleNewSessionTicket(View body);
  // Whether the hello offers a ticket.
  bool OffersSession() const { return session_ != nullptr; }

 private:
  enum class State {
    Start,
    WaitServerHello,
    WaitEncryptedExtensions,
    WaitCertOrRequest,
    WaitCert,
    WaitCertVerify,
    WaitFinished,
    WaitCert12,
    WaitKeyExchange12,
    WaitDone12,
    WaitCCS12,
    WaitFinished12,
    Done,
  };

  Error fail(uint8_t alert, Error e);
  Error fail(uint8_t alert, const char* what);
  Result<void> serverHello(View whole, View body);
  Result<void> helloRetry(const ServerHello& sh, View whole);
  Result<void> serverHello13(const ServerHello& sh, View whole);
  Result<void> serverHello12(const ServerHello& sh, View whole);
  Result<void> encryptedExtensions(View whole, View body);
  Result<void> certificate(View whole, View body, bool tls13);
  Result<void> certificateRequest(View whole, View body, bool tls13);
  Result<void> compressedCertificate(View whole, View body);
  Result<void> certificateVerify(View whole, View body);
  Result<void> finished13(View whole, View body);
  Result<void> keyExchange12(View whole, View body);
  Result<void> serverDone12(View whole);
  Result<void> finished12(View whole, View body);
  Result<void> verifyPeer();
  // The chain and connection checks of the configuration, for the given chain and name.
  Result<void> checkPeer(const std::vector<ca::X509Ptr>& chain, const std::string& name) const;
  // Resumption: the cache and key of this connection's tickets; picks a ticket to offer; writes
  // its binder into the encoded hello.
  SessionCache* sessionCache() const;
  std::string sessionKey() const;
  void pickSession();
  void writeBinder();
  Result<void> clientCertificate(bool tls13, Writer& out, ca::KeyPairPtr& chosen);
  Result<void> clientCertificateVerify(const ca::KeyPair& pair, bool tls13, Bytes& flight);
  TrafficKeys keys13(const Bytes& secret) const;
  TrafficKeys keys12(bool client) const;
  void send(Level level, Bytes data) { actions_.push_back({Action::Send, level, std::move(data), {}}); }
  void keys(Action::Kind k, Level level, TrafficKeys t) { actions_.push_back({k, level, {}, std::move(t)}); }
  HelloParams params() const;
  // ECH: picks a configuration and builds the inner and outer hellos.
  Result<void> buildECH();
  Result<void> encodeECH();
  bool echAcceptConfirmed(View serverHello) const;
  // Whether a HelloRetryRequest confirms the inner hello (false: it answers the outer one).
  Result<bool> echRetryAccepted(const ServerHello& sh, View whole) const;

  ConfigPtr config_;
  HelloSpec spec_;
  HelloState hello_;
  bool built_ = false;
  bool started_ = false;
  State state_ = State::Start;
  uint8_t alert_ = kAlertInternalError;
  std::vector<Action> actions_;
  HandshakeResult result_;
  Transcript transcript_;
  const EVP_MD* md_ = nullptr;
  bool sentCCS_ = false;
  Bytes cookie_;
  // ECH: the chosen configuration, the HPKE context, and the inner hello (sent encrypted).
  struct ECHState;
  std::unique_ptr<ECHState> ech_;

  // The ticket offered, and the secret that tickets of this connection derive from.
  ClientSessionPtr session_;
  Bytes resumptionSecret_;
  // TLS 1.3 secrets.
  Bytes handshakeSecret_, clientHS_, serverHS_, masterSecret_, clientAP_, serverAP_, exporterSecret_;
  bool completed_ = false;
  // Certificate request state (TLS 1.3 context, or the TLS 1.2 request).
  bool certRequested_ = false;
  Bytes certRequestContext_;
  std::vector<uint16_t> certRequestSchemes_;
  // TLS 1.2.
  std::array<uint8_t, 32> serverRandom_{};
  Bytes preMaster_, master12_;
  ServerKeyExchangeMsg ske_;
  Bytes skeBody_;
  std::unique_ptr<KeyShareKey> ecdhe12Own_;
};

}  // namespace vantorel::tls
