#pragma once
// The server side of an endpoint: new connections from Initials, Retry with address-validation
// tokens, version negotiation, stateless resets, and the queue of connections ready to accept.
//
// Facing the internet, an Initial costs nothing until it proves to be one: a datagram whose first
// packet does not open with the Initial keys of its own destination connection ID is dropped
// without any state (random bytes never do). Connections whose client address is not validated
// yet are bounded, in all and per source address (IPv4 address, IPv6 /64); past either bound a
// client gets a stateless Retry, which only a client at its address can answer. After a flood,
// once the handshakes have drained, the allocator gives its free pages back to the system.

#include <array>
#include <deque>
#include <memory>
#include <unordered_map>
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
  // ... of them from one source address; Initials beyond are dropped.
  static constexpr size_t kMaxHandshakingPerSource = 64;
  // Handshakes with clients whose address is not validated: past this many in all, or past
  // kMaxUnvalidatedPerSource from one source, new clients get a Retry first.
  static constexpr size_t kMaxUnvalidated = 64;
  static constexpr size_t kMaxUnvalidatedPerSource = 8;
  // Stateless resets sent per second at most.
  static constexpr int kResetsPerSecond = 64;

  ListenerImpl(EndpointPtr ep, tls::ServerConfigPtr tls, ConfigPtr config);
  ~ListenerImpl() override;
  void Start();

  Task<Result<ConnectionPtr>> Accept(const Context& ctx) override;
  Result<void> Close() override;
  NetAddr Addr() const override { return addr_; }
  // Executor only; for tests and benchmarks: Retry packets sent so far, connections kept (any
  // state), handshakes under way and those of them with unvalidated clients.
  size_t RetriesSent() const { return retries_; }
  asio::any_io_executor Executor() const { return ex_; }
  size_t Connections() const { return conns_.size(); }
  size_t Handshaking() const { return handshaking_.size(); }
  size_t Unvalidated() const { return unvalidated_; }

  Task<> OnUnrouted(MonoTime now, const RecvDatagram& d, size_t via) override;
  void OnEndpointDone(const Error& err) override;

 private:
  // Where a client comes from, as the per-source bounds count it.
  using SourceKey = std::array<uint8_t, 16>;
  struct SourceKeyHash {
    size_t operator()(const SourceKey& k) const noexcept;
  };
  struct SourceCount {
    size_t all = 0, unvalidated = 0;
  };
  struct Handshake {
    SourceKey source;
    bool validated = false;
  };
  static SourceKey sourceOf(const NetAddr& a);

  void closeOn();
  Task<> sendOne(size_t n, const NetAddr& to, size_t via);
  Task<> sendRetry(const RecvDatagram& d, const Header& h, size_t via);
  Task<> newConnection(MonoTime now, const RecvDatagram& d, const Header& h, size_t via);
  // The Initial keys of the datagram's first packet (an Initial, `h`) when it opens with them,
  // for the connection made from it; unset when it does not open.
  std::optional<tls::quic::InitialKeys> initialOpens(std::span<const uint8_t> datagram, const Header& h);
  void onHandshake(const std::shared_ptr<ConnImpl>& c);
  void onTerminated(const std::shared_ptr<ConnImpl>& c);
  // The handshake of c is over (completed or ended): its counts go.
  void handshakeEnded(const ConnImpl* c);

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
  std::unordered_map<const ConnImpl*, Handshake> handshaking_;
  // Only sources with a handshake under way have an entry.
  std::unordered_map<SourceKey, SourceCount, SourceKeyHash> sources_;
  size_t unvalidated_ = 0;
  // A bound was reached since the memory was last given back.
  bool flooded_ = false;
  std::deque<std::shared_ptr<ConnImpl>> queue_;
  Signal acceptSig_;
  std::array<uint8_t, 1500> scratch_{};
  std::vector<uint8_t> openScratch_;
  int64_t resetSecond_ = 0;
  int resetsThisSecond_ = 0;
  size_t retries_ = 0;
  size_t maxReceivePayload_ = 0;
};

}  // namespace vantorel::quic
