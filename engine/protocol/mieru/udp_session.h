#pragma once
// What a mieru session over UDP does alike at both ends (see choices.h): numbered segments kept by
// the reliability state and sealed anew for each sending (with the current time, acknowledgement
// and window, so a late retransmission carries a fresh timestamp), the acknowledgement answering
// what arrives, retransmission and its give-up, and the hand-off of the peer's bytes to the
// application apart from the receiving task, so that acks keep flowing while the application is
// slow.
//
// `Side`, the session, derives from UdpSessionCore<Side> and provides
//   Metadata meta(uint8_t type) const;       type, timestamp and session id
//   int64_t unixNow() const;                 the clock of the timestamps (Unix seconds)
//   bool finished() const; void finish();    ends the session (closing the application's stream)
//   Task<bool> deliver(const Segment&);      a segment in order; false ends the session
// and may hide these defaults:
//   outgoing(bytes): the application's bytes before they go out as data (the server takes its
//     SOCKS5 reply from them); mayClose(): whether the end of the application's stream is told to
//     the peer (else the session just ends); expired(now): an end of its own (the server's idle
//     time); gaveUp(): told before a session without progress ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/net/pipe.h"
#include "common/sync.h"
#include "protocol/mieru/choices.h"
#include "protocol/mieru/reliable.h"
#include "protocol/mieru/segment.h"

namespace vantorel::protocol::mieru {

// The segment types one end sends, and the data and acknowledgement types of the other.
struct UdpDirection {
  uint8_t data, ack, peerData, peerLowEntropy, peerAck;
};
inline constexpr UdpDirection kClientToServer{kDataClientToServer, kAckClientToServer, kDataServerToClient,
                                              kLowEntropyServerToClient, kAckServerToClient};
inline constexpr UdpDirection kServerToClient{kDataServerToClient, kAckServerToClient, kDataClientToServer,
                                              kLowEntropyClientToServer, kAckClientToServer};

template <class Side>
class UdpSessionCore {
 protected:
  UdpSessionCore(asio::any_io_executor ex, net::PacketConnPtr pc, NetAddr peer, SegmentWriter writer, UdpDirection dir)
      : pc_(std::move(pc)),
        peer_(std::move(peer)),
        writer_(std::move(writer)),
        dir_(dir),
        windowWake_(ex),
        appWake_(ex) {}

  // What outgoing() hands back: the bytes to send as data, then stop (the end of the stream is
  // then told as if the application had closed it).
  struct Outgoing {
    std::span<const uint8_t> data;
    bool stop = false;
  };

  // Defaults of the hooks.
  Task<Outgoing> outgoing(std::span<const uint8_t> b) { co_return Outgoing{b}; }
  bool mayClose() const { return true; }
  bool expired(Clock::time_point) const { return false; }
  void gaveUp() {}

  // A segment of this session from the peer: its acknowledgement, then whatever is now in order,
  // then our acknowledgement. false: the session ended.
  Task<bool> receive(Segment s) {
    if (IsDataType(s.meta.type)) {
      bool progress = rel_.Acknowledged(s.meta.unackSeq);
      bool wider = !rel_.MaySend();
      rel_.PeerWindow(s.meta.window);
      if (progress || (wider && rel_.MaySend())) windowWake_.cancel();
      if (rel_.TakeFastResend()) co_await resendDue(Clock::now());
    }
    if (s.meta.type == dir_.peerAck) co_return true;
    // While the application lags, data waits at the peer (unacknowledged) rather than here.
    bool room = !IsDataType(s.meta.type) || appQueue_.size() < choices::kWindow;
    rel_.Keep(std::move(s), room);
    bool alive = true;
    while (alive) {
      auto next = rel_.NextInOrder();
      if (!next) break;
      alive = co_await side().deliver(*next);
    }
    if (!side().finished()) co_await sendUnnumbered(side().meta(dir_.ack));
    co_return alive;
  }

  // For deliver(): the peer's data and its close-session request, queued for the application
  // once the session is open (before, either ends it); none for the other types.
  std::optional<bool> deliverStream(const Segment& s, bool open) {
    if (s.meta.type == dir_.peerData || s.meta.type == dir_.peerLowEntropy) {
      if (!open) return false;
      if (!s.payload.empty()) {
        appQueue_.push_back(s.payload);
        appWake_.cancel();
      }
      return true;
    }
    if (s.meta.type != kCloseSessionRequest) return std::nullopt;
    peerEnded_ = true;
    if (!open) return false;
    appQueue_.push_back(std::nullopt);
    appWake_.cancel();
    return true;
  }

  Task<Result<void>> sendNumbered(Metadata m, std::span<const uint8_t> payload) {
    m.seq = seq_++;
    auto seg = sealNow(m, payload);
    if (!seg) co_return Fail(seg.error());
    rel_.Sent(m, payload);
    auto w = co_await pc_->WriteTo(wire(*seg), peer_);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  // Best effort, not kept for retransmission: acknowledgements and the last close-session response.
  Task<> sendUnnumbered(Metadata m) {
    m.seq = seq_;
    auto seg = sealNow(m, {});
    if (seg) (void)co_await pc_->WriteTo(wire(*seg), peer_);
  }

  // The peer's bytes to the application; none ends the application's stream.
  Task<> toApp(std::shared_ptr<net::PipeConn> app) {
    while (!side().finished()) {
      if (appQueue_.empty()) {
        appWake_.expires_at(Clock::time_point::max());
        co_await appWake_.async_wait(kUseTuple);
        continue;
      }
      auto next = std::move(appQueue_.front());
      appQueue_.pop_front();
      // The peer stops at a closed window: tell it once there is room again (should this ack be
      // lost, its probe finds the room).
      if (lastWindow_ < choices::kWindow / 4 && appQueue_.size() <= choices::kWindow / 2) {
        co_await sendUnnumbered(side().meta(dir_.ack));
      }
      if (!next) {
        (void)app->Close();
        co_return;
      }
      if (auto w = co_await app->Write(std::as_bytes(std::span(*next))); !w) {
        side().finish();
        co_return;
      }
    }
  }

  // The application's bytes as data segments within the window; at their end the close-session
  // request (kept until acknowledged or kCloseWait passes), or the response when the peer asked.
  Task<> upstream(std::shared_ptr<net::PipeConn> app) {
    std::vector<std::byte> b(choices::kUDPMaxFragment);
    for (;;) {
      while (!side().finished() && !rel_.MaySend()) {
        windowWake_.expires_at(Clock::time_point::max());
        co_await windowWake_.async_wait(kUseTuple);
      }
      if (side().finished()) co_return;
      auto n = co_await app->Read(b);
      if (!n || side().finished()) break;
      auto out = co_await side().outgoing(std::span(reinterpret_cast<const uint8_t*>(b.data()), *n));
      if (side().finished()) co_return;
      for (size_t at = 0; at < out.data.size(); at += choices::kUDPMaxFragment) {
        auto piece = out.data.subspan(at, std::min(choices::kUDPMaxFragment, out.data.size() - at));
        if (!(co_await sendNumbered(side().meta(dir_.data), piece))) {
          side().finish();
          co_return;
        }
      }
      if (out.stop) break;
    }
    if (side().finished()) co_return;
    if (!side().mayClose()) {
      side().finish();
      co_return;
    }
    auto m = side().meta(peerEnded_ ? kCloseSessionResponse : kCloseSessionRequest);
    m.status = choices::kStatusOK;
    if (peerEnded_) {
      // Best effort: the session ends here.
      co_await sendUnnumbered(m);
      side().finish();
      co_return;
    }
    closeSentAt_ = Clock::now();
    if (!(co_await sendNumbered(m, {}))) side().finish();
  }

  Task<> retransmit() {
    while (!side().finished()) {
      co_await Sleep(std::chrono::milliseconds(50));
      if (side().finished()) break;
      auto now = Clock::now();
      bool closeOver = closeSentAt_ && now - *closeSentAt_ > choices::kCloseWait;
      if (rel_.Stalled(now) || closeOver || side().expired(now)) {
        side().gaveUp();
        side().finish();
        break;
      }
      co_await resendDue(now);
    }
  }

  // Sends again what is due (the oldest at once after repeated acks asking for it).
  Task<> resendDue(Clock::time_point now) {
    std::vector<std::vector<uint8_t>> again;
    for (auto& [m, payload] : rel_.Due(now)) {
      if (auto seg = sealNow(m, payload)) again.push_back(std::move(*seg));
    }
    for (auto& d : again) (void)co_await pc_->WriteTo(wire(d), peer_);
  }

  // For finish(): wakes the waiting loops so they see the end.
  void wakeAll() {
    windowWake_.cancel();
    appWake_.cancel();
  }

  net::PacketConnPtr pc_;
  NetAddr peer_;
  Reliable rel_;
  bool peerEnded_ = false;  // the peer sent its close-session request

 private:
  Side& side() { return static_cast<Side&>(*this); }
  static std::span<const std::byte> wire(const std::vector<uint8_t>& b) { return std::as_bytes(std::span(b)); }

  Result<std::vector<uint8_t>> sealNow(Metadata m, std::span<const uint8_t> payload) {
    m.timestamp = uint32_t(side().unixNow() / 60);
    if (IsDataType(m.type)) {
      rel_.Stamp(m, appQueue_.size());
      lastWindow_ = m.window;
    }
    return writer_.Seal(m, payload);
  }

  SegmentWriter writer_;
  UdpDirection dir_;
  uint32_t seq_ = 0;
  asio::steady_timer windowWake_, appWake_;
  std::deque<std::optional<std::vector<uint8_t>>> appQueue_;
  std::optional<Clock::time_point> closeSentAt_;
  uint16_t lastWindow_ = choices::kWindow;  // the window our last acknowledgement told
};

}  // namespace vantorel::protocol::mieru
