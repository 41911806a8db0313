#pragma once
// KCP sessions over a UDP socket, as a stream connection: the KCP state machine (kcp.h), the FEC
// layer (fec.h) and the packet cipher (crypt.h) put together the way the tunnel's peers lay out
// their datagrams: [cipher header][FEC header][KCP segments][cipher trailer].
//
// A client session owns its packet connection and reads it; a listener reads one packet
// connection for many peers and feeds each peer's session. Every datagram is untrusted: one that
// fails its checksum or decryption, is too short, or carries malformed segments is dropped.
// Each session's state sits behind a mutex never held across a suspension; its tasks (the update
// timer, the client's reader, the sender) run on the packet connection's executor.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "common/sync.h"
#include "protocol/shadowsocks/kcptun/crypt.h"
#include "protocol/shadowsocks/kcptun/fec.h"
#include "protocol/shadowsocks/kcptun/kcp.h"

namespace vantorel::kcptun {

class Listener;

// Feeds one datagram's payload (after the cipher) to kcp: a FEC datagram goes through dec (none:
// only its data is used), and what dec rebuilds is checked and fed too. Malformed input is dropped.
void FeedDatagram(Kcp& kcp, FecDecoder* dec, std::span<const uint8_t> payload, bool ackNoDelay, uint32_t nowMs);

class Session final : public net::Conn, public std::enable_shared_from_this<Session> {
 public:
  // A client session towards remote over pc, which it owns (closed with the session). dataShards
  // or parityShards 0: no FEC. crypt null: no cipher header ("null").
  static std::shared_ptr<Session> Dial(net::PacketConnPtr pc, NetAddr remote, uint32_t conv, int dataShards,
                                       int parityShards, PacketCryptPtr crypt);
  ~Session() override;

  void SetStreamMode(bool on);
  // Off: each write is flushed at once; on: writes wait for the update timer.
  void SetWriteDelay(bool on);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int snd, int rcv);
  // Largest datagram; above 1500 is cut to 1500; false (unchanged) when too small.
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on);
  // Bytes per second this session sends at most (0: no limit).
  void SetRateLimit(int bytesPerSecond);
  uint32_t Conv() const { return conv_; }
  // Closed, or ended by an error (a socket error, or a peer that stopped acknowledging).
  bool Ended() const;
  std::optional<Error> Err() const;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

  // Test and fuzz hook: feeds one received datagram as the socket would.
  void PacketInput(std::span<uint8_t> datagram);

 private:
  friend class Listener;
  Session(net::PacketConnPtr pc, NetAddr remote, uint32_t conv, int dataShards, int parityShards, PacketCryptPtr crypt,
          std::weak_ptr<Listener> listener);
  void start(bool reader);
  // One datagram's payload after the cipher; takes the lock.
  void kcpInput(std::span<uint8_t> payload);
  // KCP's output: called with mu_ held.
  void output(std::span<uint8_t> pkt);
  void queueDatagram(std::span<const uint8_t> pkt);
  void notifyLocked();
  void fail(const Error& e);
  // Starts the sender when datagrams wait and it is not running (call without mu_).
  void kick();
  Task<> sender();
  Task<> updater();
  Task<> reader();

  net::PacketConnPtr pc_;
  const NetAddr remote_;
  const uint32_t conv_;
  PacketCryptPtr crypt_;
  std::weak_ptr<Listener> listener_;
  const bool owner_;
  size_t head_ = 0, tail_ = 0;  // cipher header and trailer

  mutable std::mutex mu_;
  Kcp kcp_;
  std::unique_ptr<FecEncoder> fecEnc_;
  std::unique_ptr<FecDecoder> fecDec_;
  std::vector<uint8_t> pending_;  // read from KCP, not yet taken by Read
  size_t pendingOff_ = 0;
  std::deque<buf::Buffer> tx_;
  bool sending_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
  bool writeDelay_ = false, ackNoDelay_ = false;
  int rateLimit_ = 0;
  net::TimePoint rdl_ = net::kNoDeadline, wdl_ = net::kNoDeadline;
  net::Waiters readers_, writers_;
  std::shared_ptr<asio::steady_timer> timer_;
};
using SessionPtr = std::shared_ptr<Session>;

// Serves KCP sessions arriving on one packet connection (which it reads but does not own).
class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> Serve(net::PacketConnPtr pc, PacketCryptPtr crypt, int dataShards, int parityShards,
                                         size_t maxSessions = kDefaultMaxSessions);
  ~Listener();
  // Sessions a listener holds at once: any UDP sender can open one, so past this new peers are
  // ignored until a session ends.
  static constexpr size_t kDefaultMaxSessions = 1024;

  // The next new session; the listener's error once it has ended.
  Task<Result<SessionPtr>> Accept();
  // Ends the listener and every session it holds; the packet connection stays open.
  void Close();
  size_t NumSessions() const;
  // Test and fuzz hook: one datagram from `from`, as the reading task would feed it.
  void PacketInput(std::span<uint8_t> datagram, const NetAddr& from);

 private:
  friend class Session;
  Listener(net::PacketConnPtr pc, PacketCryptPtr crypt, int ds, int ps, size_t maxSessions);
  Task<> reader();
  void remove(const std::string& key, const Session* s);
  void fail(const Error& e);

  net::PacketConnPtr pc_;
  PacketCryptPtr crypt_;
  const int ds_, ps_;
  const size_t max_;
  Channel<SessionPtr> accept_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
  std::optional<Error> err_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Socket options on the innermost socket of pc (errors are the caller's to ignore).
Result<void> SetDSCP(net::PacketConn& pc, int dscp);
Result<void> SetSocketBuffers(net::PacketConn& pc, int bytes);

}  // namespace vantorel::kcptun
