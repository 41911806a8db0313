#pragma once
// The async connection of quic.h over the sans-I/O core. A driver task on the endpoint's executor
// owns the core: it feeds it the datagrams the endpoint hands over, runs its timers (one timer
// armed for NextTimeout), drains Send into the socket in GSO batches and turns the core's events
// into wake-ups of the streams, acceptors and dialers waiting for them. Every operation of
// Connection and of the streams runs on that executor: callers from other executors are carried
// over and resume on their own.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/asio.h"
#include "transport/quic/connection.h"
#include "transport/quic/endpoint.h"

namespace vantorel::quic {

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  // Wake-ups of one stream.
  struct StreamSlot {
    Signal read, write;
  };

  ConnImpl(EndpointPtr ep, std::unique_ptr<ConnectionCore> core, ConfigPtr config, std::string tokenKey);
  ~ConnImpl() override;

  // Starts the driver (on the executor, once).
  void Start();
  // A datagram for the core (executor only) that came through the endpoint's socket `via`; the
  // driver sends what it answers, to each peer address through the socket it last sent to.
  void OnDatagram(MonoTime now, const NetAddr& from, std::span<const std::byte> d, size_t via = 0);
  // Datagrams to `to` leave through socket `via` (until `to` sends through another one).
  void NotePath(const NetAddr& to, size_t via);
  // The socket is gone: the connection ends at once with err.
  void OnSocketDone(const Error& err);
  // An ICMP error (errno `err`) about a datagram we sent to `to` (executor only): a client whose
  // server's port is closed ends with ErrPeerUnreachable.
  void OnUnreachable(const NetAddr& to, int err);
  // Routes `cid` to this connection until it ends (executor only).
  void AddRoute(const ConnectionID& cid);
  // Wakes the driver to send and re-arm its timer (executor only).
  void Kick();
  // Runs fn on the executor: inline when already there, else posted.
  void Dispatch(std::function<void()> fn);

  // Server side, set by the listener before Start.
  std::function<void(const std::shared_ptr<ConnImpl>&)> OnHandshake;
  std::function<void(const std::shared_ptr<ConnImpl>&)> OnTerminated;

  // Client dial: done when usable (handshake complete, or 0-RTT with early).
  Task<Result<void>> WaitDialed(const Context& ctx, bool early);
  // Ends the connection now (a dial given up): CONNECTION_CLOSE, then the driver winds down.
  void Abandon(const Error& cause);

  // ---- Connection ----
  Task<Result<StreamPtr>> OpenStreamSync(const Context& ctx) override;
  Task<Result<StreamPtr>> OpenStream() override;
  Task<Result<SendStreamPtr>> OpenUniStreamSync(const Context& ctx) override;
  Task<Result<SendStreamPtr>> OpenUniStream() override;
  Task<Result<StreamPtr>> AcceptStream(const Context& ctx) override;
  Task<Result<ReceiveStreamPtr>> AcceptUniStream(const Context& ctx) override;
  Task<Result<void>> SendDatagram(std::span<const std::byte> payload) override;
  Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) override;
  Result<void> CloseWithError(uint64_t code, std::string_view reason) override;
  Context Ctx() const override { return ctx_; }
  Task<Result<void>> HandshakeComplete(const Context& ctx) override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  ConnectionState State() const override;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                     size_t length) const override;
  void SetCongestionControl(CongestionControlPtr controller) override;
  Clock::time_point LastReceived() const override { return FromMono(lastReceived_.load(std::memory_order_relaxed)); }
  asio::any_io_executor Executor() const override { return ex_; }

  // ---- For the streams (executor only) ----
  ConnectionCore& Core() { return *core_; }
  std::shared_ptr<StreamSlot> Slot(StreamID id);
  void DropSlot(StreamID id);
  bool Ended() const { return ended_; }
  // The error operations fail with once the connection ended.
  Error EndError() const;
  const ConfigPtr& Config() const { return config_; }

 private:
  Task<> drive();
  Task<> flush();
  Task<Result<void>> sendBatch(const SendBatch& b);
  void sendCloseNow();
  // The socket datagrams to `to` leave through.
  size_t viaFor(const NetAddr& to) const;
  void handleEvents();
  void finish();
  void refreshCache();
  // Refreshes what senders on other threads read to hand a datagram over without waiting.
  void refreshDatagramCache();
  // Hands a datagram from another thread to the executor without waiting for it; false when it
  // must take the waiting path (too large or unknown size limit, no room, connection ending).
  bool postDatagram(std::span<const std::byte> payload);
  void notifyAll();
  // Waits on s until notified, ctx is done, or `until`.
  Task<> waitUnder(Signal& s, const Context* ctx, Clock::time_point until = Clock::time_point::max());
  template <class T>
  Task<Result<T>> onExecutor(Task<Result<T>> t);
  Task<Result<StreamPtr>> openOn(const Context* ctx, bool bidi);
  Task<Result<StreamPtr>> acceptOn(const Context& ctx, bool bidi);

  asio::any_io_executor ex_;
  EndpointPtr ep_;
  std::unique_ptr<ConnectionCore> core_;
  ConfigPtr config_;
  std::string tokenKey_;
  Context ctx_;
  CancelFunc cancel_;

  // Driver state.
  asio::steady_timer timer_;
  bool started_ = false, kicked_ = false, waiting_ = false, ended_ = false, handshakeReported_ = false;
  bool earlyUsable_ = false;
  std::optional<Error> socketError_, abandoned_;
  buf::Buffer sendBuf_;
  // A CONNECTION_CLOSE at the start of sendBuf_ that sendCloseNow could not send (its size).
  size_t pendingClose_ = 0;
  NetAddr pendingCloseTo_;
  std::vector<ConnectionID> cids_;
  // Over an endpoint of several sockets: the socket each recent peer address last sent through,
  // newest first (a peer that moves, as a hopping client does, leaves a short trail).
  struct PathVia {
    AddrPort addr;
    size_t via = 0;
  };
  static constexpr size_t kPathsKept = 4;
  std::vector<PathVia> paths_;

  Signal handshake_, streamsAvail_, acceptBidi_, acceptUni_, datagrams_, datagramRoom_;
  std::deque<StreamID> pendingBidi_, pendingUni_;
  std::unordered_map<StreamID, std::shared_ptr<StreamSlot>> slots_;

  // Read from any thread.
  std::atomic<MonoTime> lastReceived_{0};
  // The datagram payload limit (0: none yet, or datagrams off) and the send queue's free places
  // as last seen on the executor, and the datagrams posted to it not yet queued.
  std::atomic<int64_t> datagramLimit_{0};
  std::atomic<int64_t> datagramQueueRoom_{0};
  std::atomic<int64_t> datagramsPosted_{0};
  mutable std::mutex mu_;
  NetAddr local_, remote_;
  ConnectionState state_;
};

}  // namespace vantorel::quic
