#pragma once
// The server side of an endpoint: new connections from Initials, Retry with address-validation
// tokens, version negotiation, stateless resets, and the queue of connections ready to accept.

#include <deque>
#include <memory>
#include <unordered_set>

#include "transport/quic/conn_impl.h"
#include "transport/quic/endpoint.h"

namespace vantorel::quic {

// Address-validation tokens: Retry tokens (the client's address and port, the time and the
// original destination connection ID) and NEW_TOKEN tokens for later connections (the client's
// address without the port, which a new socket changes, and the time). Sealed with AES-128-GCM
// under a key derived from the reset key; the kind goes first, in the clear and authenticated.
enum class TokenKind : uint8_t { Retry = 0, NewToken = 1 };

class TokenSealer {
 public:
  static constexpr auto kRetryLifetime = std::chrono::seconds(10);
  static constexpr auto kNewTokenLifetime = std::chrono::hours(24);

  explicit TokenSealer(std::span<const uint8_t> resetKey);
  Bytes Seal(TokenKind kind, const NetAddr& client, const ConnectionID& odcid,
             std::chrono::system_clock::time_point now) const;
  struct Opened {
    TokenKind kind;
    ConnectionID odcid;  // Retry tokens only
  };
  // The token's content when this server made it for this client and it has not expired.
  std::optional<Opened> Open(std::span<const uint8_t> token, const NetAddr& client,
                             std::chrono::system_clock::time_point now) const;

 private:
  std::array<uint8_t, 16> key_{};
};

class ListenerImpl final : public Listener, public UnroutedHandler, public std::enable_shared_from_this<ListenerImpl> {
 public:
  // Connections that finished their handshake and wait for Accept; more are refused.
  static constexpr size_t kAcceptQueue = 128;
  // Connections whose handshake runs; Initials beyond are dropped.
  static constexpr size_t kMaxHandshaking = 1024;
  // Stateless resets sent per second at most.
  static constexpr int kResetsPerSecond = 64;

  ListenerImpl(EndpointPtr ep, tls::ServerConfigPtr tls, ConfigPtr config);
  ~ListenerImpl() override;
  void Start();

  Task<Result<ConnectionPtr>> Accept(const Context& ctx) override;
  Result<void> Close() override;
  NetAddr Addr() const override { return addr_; }
  // Retry packets sent so far (executor only; for tests).
  size_t RetriesSent() const { return retries_; }

  Task<> OnUnrouted(MonoTime now, const RecvDatagram& d) override;
  void OnEndpointDone(const Error& err) override;

 private:
  void closeOn();
  Task<> sendOne(size_t n, const NetAddr& to);
  Task<> newConnection(MonoTime now, const RecvDatagram& d, const Header& h);
  void onHandshake(const std::shared_ptr<ConnImpl>& c);
  void onTerminated(const std::shared_ptr<ConnImpl>& c);

  EndpointPtr ep_;
  asio::any_io_executor ex_;
  tls::ServerConfigPtr tls_;
  ConfigPtr config_;
  TokenSealer sealer_;
  NetAddr addr_;
  // Executor only.
  bool closed_ = false;
  std::optional<Error> endErr_;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
  std::unordered_set<const ConnImpl*> handshaking_;
  std::deque<std::shared_ptr<ConnImpl>> queue_;
  Signal acceptSig_;
  std::array<uint8_t, 1500> scratch_{};
  int64_t resetSecond_ = 0;
  int resetsThisSecond_ = 0;
  size_t retries_ = 0;
};

}  // namespace vantorel::quic
