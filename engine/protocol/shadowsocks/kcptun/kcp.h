#pragma once
// The KCP protocol: an ARQ over datagrams with selective and cumulative acknowledgements, fast
// resend, window probing and an optional congestion window. This is the state machine alone: it
// is fed datagram payloads with Input, hands what it sends to its output function, and is driven
// by Flush at the update interval. Not thread-safe: its owner serialises every call.
//
// Each segment is 24 bytes of little-endian header (conv u32, cmd u8, frg u8, wnd u16, ts u32,
// sn u32, una u32, len u32) and len bytes of data; a datagram carries one or more segments.

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace vantorel::kcptun {

inline constexpr uint32_t kKcpOverhead = 24;
inline constexpr uint32_t kKcpSnOffset = 12;
enum KcpCmd : uint8_t { kCmdPush = 81, kCmdAck = 82, kCmdWask = 83, kCmdWins = 84 };

// Little-endian fields, and the signed distance between two wrapping counters.
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t SeqDiff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// Milliseconds on a monotonic clock, wrapping at 2^32 (the segments' ts field).
uint32_t KcpNow();

class Kcp {
 public:
  // Called with each datagram to send: `reserved` bytes of room in front, then the segments. The
  // span is valid only during the call.
  using Output = std::function<void(std::span<uint8_t>)>;

  Kcp(uint32_t conv, Output output);

  uint32_t Conv() const { return conv_; }
  // Room the owner keeps in front of every datagram (its own headers), inside the MTU.
  bool ReserveBytes(uint32_t n);
  // False (unchanged) when the MTU leaves no room for a segment of 50 bytes.
  bool SetMtu(uint32_t mtu);
  uint32_t Mss() const { return mss_; }
  void NoDelay(int nodelay, int interval, int resend, int nc);
  void WndSize(int snd, int rcv);
  void SetStream(bool on) { stream_ = on; }
  uint32_t Interval() const { return interval_; }

  // Size of the next message to Recv, or -1 when none is complete.
  int PeekSize() const;
  // Copies the next message into b: its size, -1 when none, -2 when b is too small.
  int Recv(std::span<uint8_t> b);
  // Queues b for sending (stream mode joins it to the last unsent segment). -1 for an empty
  // buffer, -2 for a message needing more than 255 fragments (message mode only).
  int Send(std::span<const uint8_t> b);
  // Feeds one datagram's segments. `regular`: a datagram as received (not rebuilt by FEC), whose
  // window and timing are trusted. 0, or negative for a malformed datagram or another conv
  // (segments before the fault were taken).
  int Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay);
  // Sends acknowledgements, probes and what the windows allow; returns the milliseconds until
  // the next flush is due.
  uint32_t Flush(bool ackOnly = false);

  // Segments queued or in flight.
  size_t WaitSnd() const { return sndBuf_.size() + sndQueue_.size(); }
  uint32_t SndWnd() const { return sndWnd_; }
  uint32_t RmtWnd() const { return rmtWnd_; }
  // A segment was sent dead_link times without an acknowledgement.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    uint32_t conv = 0;
    uint8_t cmd = 0, frg = 0;
    uint16_t wnd = 0;
    uint32_t ts = 0, sn = 0, una = 0;
    uint32_t rto = 0, xmit = 0, resendts = 0, fastack = 0;
    bool acked = false;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t sn, ts;
  };

  static uint8_t* encode(uint8_t* p, const Segment& s, uint32_t len);
  uint16_t wndUnused() const;
  void updateAck(int32_t rtt);
  void shrinkBuf();
  void parseAck(uint32_t sn);
  void parseFastack(uint32_t sn, uint32_t ts);
  int parseUna(uint32_t una);
  bool parseData(Segment&& s);
  void moveToQueue();

  uint32_t conv_;
  Output output_;
  uint32_t mtu_ = 1400, mss_ = 1400 - kKcpOverhead, reserved_ = 0;
  uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rxRttvar_ = 0, rxSrtt_ = 0;
  uint32_t rxRto_ = 200, rxMinrto_ = 100;
  uint32_t sndWnd_ = 32, rcvWnd_ = 32, rmtWnd_ = 32, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = 100;
  uint32_t nodelay_ = 0;
  uint32_t tsProbe_ = 0, probeWait_ = 0;
  uint32_t deadLink_ = 20, incr_ = 0;
  int fastresend_ = 0;
  bool nocwnd_ = false, stream_ = false, dead_ = false;

  std::deque<Segment> sndQueue_, rcvQueue_, sndBuf_, rcvBuf_;
  std::vector<Ack> acklist_;
  std::vector<uint8_t> buffer_;
};

}  // namespace vantorel::kcptun
