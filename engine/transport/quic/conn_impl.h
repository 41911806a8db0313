#pragma once
// The async connection of quic.h over the sans-I/O core. A driver task on the endpoint's executor
// owns the core: it feeds it the datagrams the endpoint hands over, runs its timers (one timer
// armed for NextTimeout), drains Send into the socket in GSO batches and turns the core's events
// into wake-ups of the streams, acceptors and dialers waiting for them. Every operation of
// Connection and of the streams runs on that executor: callers from other executors are carried
// over and resume on their own.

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
  // A datagram for the core (executor only); the driver sends what it answers.
  void OnDatagram(MonoTime now, const NetAddr& from, std::span<const std::byte> d);
  // The socket is gone: the connection ends at once with err.
  void OnSocketDone(const Error& err);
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
  void handleEvents();
  void finish();
  void refreshCache();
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

  Signal handshake_, streamsAvail_, acceptBidi_, acceptUni_, datagrams_, datagramRoom_;
  std::deque<StreamID> pendingBidi_, pendingUni_;
  std::unordered_map<StreamID, std::shared_ptr<StreamSlot>> slots_;

  // Read from any thread.
  mutable std::mutex mu_;
  NetAddr local_, remote_;
  ConnectionState state_;
};

}  // namespace vantorel::quic
