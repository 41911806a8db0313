#pragma once
// The engine's OpenVPN client over one link: the handshake (hard reset, TLS in the reliable
// control channel, key method 2, push request and reply), then IP packets through the data
// channel. After the handshake a task keeps reading control packets (acknowledging them, ending
// the session on a soft reset) and a watchdog ends the session when the server fell silent for
// its pushed ping-restart time; the outbound then connects anew with its next dial.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "protocol/openvpn/config.h"
#include "protocol/openvpn/data.h"
#include "protocol/openvpn/link.h"
#include "protocol/openvpn/push.h"
#include "protocol/openvpn/reliable.h"
#include "protocol/openvpn/tls.h"

namespace vantorel::openvpn {

const Error& ErrSessionEnded();  // "openvpn session ended" (wrapped with the reason)

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "nil openvpn packet io"; tls-crypt key errors.
  static Result<std::shared_ptr<Client>> New(const ClientConfig& cfg, PacketIOPtr link);
  ~Client();

  Task<Result<PushReply>> Handshake(const Context& ctx);
  // "openvpn data channel is not ready" before the handshake.
  Task<Result<void>> WriteIPPacket(const Context& ctx, std::span<const uint8_t> packet);
  Task<Result<std::vector<uint8_t>>> ReadIPPacket(const Context& ctx);

  // The packet path of a tunnel, without a copy or an allocation per packet. Sealed packets of a
  // batch writer, kept between its calls.
  struct SealBuffers {
    std::vector<std::vector<uint8_t>> wires;
    std::vector<std::span<const uint8_t>> spans;
  };
  // Seals the packets into `scratch` and sends them together where the link allows.
  Task<Result<void>> WriteIPPackets(const Context& ctx, std::span<const std::span<const uint8_t>> packets,
                                    SealBuffers& scratch);
  // Hands the IP packets of the data packets to `sink` in batches, straight from the link's reader
  // on its executor (valid during the call only; one call at a time), until the session ends: then
  // it fails as ReadIPPacket would. Use it instead of ReadIPPacket, not beside it.
  using IPSink = std::function<void(std::span<const std::span<const uint8_t>>)>;
  Task<Result<void>> ServeIPPackets(const Context& ctx, IPSink sink);
  // One IP packet sealed and sent at once from the calling thread (any thread); false when it was
  // not (the link cannot take it now, the channel is not ready or refuses), and the caller then
  // hands it to WriteIPPackets.
  bool TrySendIPPacket(std::span<const uint8_t> packet);
  // The link's executor, where the packet path costs no hop between threads.
  asio::any_io_executor Executor() const { return mux_->Executor(); }
  void Close();
  // The session's end (Close, link failure, soft reset, ping-restart); none while it runs.
  std::optional<Error> Ended() const;

  // Tests: hard resets sent so far.
  int Retransmits() const { return retransmits_; }
  const SessionID& LocalSession() const { return control_->LocalSessionID(); }

 private:
  Client(const ClientConfig& cfg, PacketIOPtr link);
  Task<Result<void>> waitServerReset(const Context& ctx);
  Task<Result<KeyMethod2Record>> readServerKeyMethod(const Context& ctx);
  Task<Result<PushReply>> readPushReply(const Context& ctx);
  // Spawned on the link's executor: each is handed the client when made, as it may first run after
  // the caller of Handshake let go.
  Task<void> controlLoop(std::shared_ptr<Client> self);
  Task<void> watchdog(std::shared_ptr<Client> self, int pingRestart, int ping);
  void end(Error why);
  // Opens one batch of data packets and hands their IP packets to the sink.
  void openBatch(std::span<const std::span<const uint8_t>> packets, const IPSink& sink);
  Error readFailure(const Error& e);

  const ClientConfig& config_;
  std::optional<TLSCrypt> crypt_;
  std::shared_ptr<PacketMux> mux_;
  std::unique_ptr<ControlChannel> control_;
  std::unique_ptr<ControlConn> controlConn_;
  std::unique_ptr<TLSSession> tls_;
  std::unique_ptr<DataChannel> data_;
  std::atomic<bool> ready_{false};
  PushReply push_;
  Context ctx_;
  CancelFunc cancel_;
  int retransmits_ = 0;
  std::atomic<int64_t> lastRecv_{0}, lastSend_{0};  // steady-clock milliseconds
  mutable std::mutex mu_;
  std::optional<Error> ended_;
  // The opened packets of a batch (used by the link's reader only).
  std::vector<uint8_t> openBuf_;
  std::vector<std::span<const uint8_t>> opened_;
};

// The key length (bytes) the handshake derives for a cipher.
int KeyLength(std::string_view cipher);

}  // namespace vantorel::openvpn
