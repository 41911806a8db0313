#pragma once
// The server side of an endpoint: new connections from Initials, Retry with address-validation
// tokens, version negotiation, stateless resets, and the queue of connections ready to accept.

#include <deque>
#include <memory>
#include <unordered_set>

#include "transport/quic/conn_impl.h"
#include "transport/quic/endpoint.h"

namespace vantorel::quic {

// Address-validation tokens of Retry packets: the client's address, the time and the original
// destination connection ID, sealed (AES-128-GCM) under a key derived from the reset key.
class TokenSealer {
 public:
  explicit TokenSealer(std::span<const uint8_t> resetKey);
  Bytes Seal(const NetAddr& client, const ConnectionID& odcid, std::chrono::system_clock::time_point now) const;
  // The original destination connection ID when the token was made for this client within `maxAge`.
  std::optional<ConnectionID> Open(std::span<const uint8_t> token, const NetAddr& client,
                                   std::chrono::system_clock::time_point now,
                                   std::chrono::system_clock::duration maxAge) const;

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
  static constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

  ListenerImpl(EndpointPtr ep, tls::ServerConfigPtr tls, ConfigPtr config);
  ~ListenerImpl() override;
  void Start();

  Task<Result<ConnectionPtr>> Accept(const Context& ctx) override;
  Result<void> Close() override;
  NetAddr Addr() const override { return addr_; }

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
  size_t handshaking_ = 0;
  std::deque<std::shared_ptr<ConnImpl>> queue_;
  Signal acceptSig_;
  std::array<uint8_t, 1500> scratch_{};
  int64_t resetSecond_ = 0;
  int resetsThisSecond_ = 0;
};

}  // namespace vantorel::quic
