#include "netstack/tcp.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/keepalive/keepalive.h"
#include "netstack/chunk_queue.h"
#include "netstack/ring.h"
#include "netstack/segment.h"

namespace vantorel::netstack::tcpip {

namespace {

using namespace std::chrono_literals;

constexpr auto kInitialRTO = 1s;
constexpr auto kMinRTO = 200ms;
constexpr auto kMaxRTO = 60s;
constexpr int kMaxRetries = 10;  // about two minutes of back-off before a flow is given up
constexpr int kMaxSynAckRetries = 5;
constexpr int kMaxSynRetries = 6;   // an active open gives up after about a minute
constexpr auto kTimeWait = 2s;      // the device's peer is local: no segment lives long
constexpr auto kCloseLinger = 60s;  // a closed flow's unsent data and FIN get this long
constexpr int kDefaultKeepAliveCount = 9;
constexpr size_t kMaxOutOfOrder = 16;  // ranges held beyond a hole
constexpr size_t kFlushEvery = 64;     // packets of input between two flushes at most
// In-order data of this many full segments is acknowledged at once; less at the end of the burst
// it came in (at most kFlushEvery packets later) when its last segment carries PSH, else once
// Options::DelayedAck has passed.
constexpr uint32_t kAckEverySegments = 8;
constexpr int kOurWindowShift = 5;

const Error& errReset() {
  static const Error& e = *new Error(Error::New("connection reset by peer"));
  return e;
}
const Error& errTimedOut() {
  static const Error& e = *new Error(Error::New("connection timed out"));
  return e;
}
const Error& errRefused() {
  static const Error& e = *new Error(Error::New("connection refused"));
  return e;
}
const Error& errInUse() {
  static const Error& e = *new Error(Error::New("address already in use"));
  return e;
}
const Error& errBrokenPipe() {
  static const Error& e = *new Error(Error::New("broken pipe"));
  return e;
}

// The buffer a segment is built in and handed to the output, per thread, so that segments are
// built and written without allocating. The output may feed another stack (or this one) on the
// same thread before it returns, and the segment it is given, whose payload that stack is about
// to read, must outlive every segment built meanwhile: each nested output gets a buffer of its own.
class Scratch {
 public:
  Scratch() {
    auto& s = state();
    if (s.bufs.size() <= s.depth) s.bufs.emplace_back(65536 + 128);
    buf_ = s.bufs[s.depth++];
  }
  ~Scratch() { --state().depth; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::span<uint8_t> Buf() const { return buf_; }

 private:
  struct State {
    std::deque<std::vector<uint8_t>> bufs;  // a deque: a buffer in use never moves
    size_t depth = 0;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  std::span<uint8_t> buf_;
};

uint32_t randomISS() {
  thread_local std::mt19937 r{std::random_device{}()};
  return static_cast<uint32_t>(r());
}

bool isMulticast(const IPAddr& a) {
  auto b = a.Bytes();
  return a.Is4() ? (b[0] & 0xf0) == 0xe0 || a.V4Uint() == 0xffffffffu : b[0] == 0xff;
}

// The segment size a path MTU report cannot take us under (the least every IPv4 host takes, and
// IPv6's minimum MTU less the headers).
constexpr uint32_t kMinMSS4 = 536;
constexpr uint32_t kMinMSS6 = 1220;

Clock::duration clampRTO(Clock::duration d) { return std::clamp<Clock::duration>(d, kMinRTO, kMaxRTO); }

}  // namespace

enum class State : uint8_t {
  SynSent,
  SynRcvd,
  Established,
  FinWait1,
  FinWait2,
  Closing,
  TimeWait,
  CloseWait,
  LastAck,
  Closed
};

class Endpoint;

struct InputBatch::Shared {
  std::mutex mu;
  std::vector<std::shared_ptr<Endpoint>> left;  // flows whose window updates wait for the feeder
  bool waiting = false, woken = false, closed = false;
  std::function<void()> wake;

  // Takes the flow's window update; false once the feeder is gone (the flow sends it itself).
  // wake is called under the lock, so it never runs once the feeder has gone.
  bool Leave(std::shared_ptr<Endpoint> ep) {
    std::lock_guard lk(mu);
    if (closed) return false;
    left.push_back(std::move(ep));
    if (waiting && !woken) {
      woken = true;
      wake();
    }
    return true;
  }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Options o) : opt(std::move(o)) {
    if (!opt.Executor) opt.Executor = [] { return Runtime::Default().Next(); };
    uint32_t mtu = std::clamp<uint32_t>(opt.MTU, 1280, 65535);
    mss4 = static_cast<uint16_t>(mtu - 40);
    mss6 = static_cast<uint16_t>(mtu - 60);
  }

  void Output(std::span<const uint8_t> b) {
    if (opt.Output) opt.Output(b);
  }
  void Remove(const FlowKey& k, const Endpoint* e) {
    std::lock_guard lk(mu);
    if (auto it = flows.find(k); it != flows.end() && it->second.get() == e) flows.erase(it);
  }
  // Answers a segment of no known flow with a reset (a reset itself gets nothing).
  void Refuse(const Packet& p, const Segment& s) {
    if (s.Has(kTCPRst)) return;
    SegmentHeader h{.src = p.DstAP(), .dst = p.SrcAP()};
    if (s.Has(kTCPAck)) {
      h.seq = s.ack;
      h.flags = kTCPRst;
    } else {
      h.ack = s.seq + s.Len();
      h.flags = kTCPRst | kTCPAck;
    }
    Scratch out;
    if (size_t n = BuildSegment(out.Buf(), h, {})) Output(out.Buf().first(n));
  }

  Options opt;
  uint16_t mss4 = 1460, mss6 = 1440;
  mutable std::mutex mu;  // the flow table
  std::unordered_map<FlowKey, std::shared_ptr<Endpoint>, FlowKeyHash> flows;
  bool closed = false;
  // The held-back work of the one feeder that uses Input and Flush without a batch of its own.
  InputBatch batch;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::shared_ptr<Core> core, FlowKey key, asio::any_io_executor ex)
      : core_(std::move(core)), key_(std::move(key)), ex_(std::move(ex)) {
    kaEnabled_ = !keepalive::DisableKeepAlive();
    kaIdle_ = keepalive::KeepAliveIdle() > Clock::duration::zero()
                  ? std::chrono::duration_cast<Clock::duration>(keepalive::KeepAliveIdle())
                  : Clock::duration(15s);
    kaInterval_ = keepalive::KeepAliveInterval() > Clock::duration::zero()
                      ? std::chrono::duration_cast<Clock::duration>(keepalive::KeepAliveInterval())
                      : Clock::duration(15s);
  }

  const FlowKey& Key() const { return key_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // The opening segment: answers it with SYN-ACK and starts the timers.
  void Open(const Segment& s) {
    open(s);
    // Outside the lock: when the input runs on ex_'s thread the loop may start at once.
    Spawn(ex_, [self = shared_from_this()] { return self->timerLoop(); });
  }
  void open(const Segment& s) {
    std::lock_guard lk(mu_);
    uint16_t ours = key_.src.addr.Is4() ? core_->mss4 : core_->mss6;
    uint16_t peer = s.mss ? s.mss : (key_.src.addr.Is4() ? 536 : 1220);
    mss_ = std::max<uint32_t>(std::min(ours, peer), 64);
    if (s.wscale >= 0) {
      sndShift_ = static_cast<uint8_t>(s.wscale);
      rcvShift_ = kOurWindowShift;
    }
    irs_ = s.seq;
    rcvNxt_ = s.seq + 1;
    iss_ = randomISS();
    sndUna_ = iss_;
    sndNxt_ = sndMax_ = iss_ + 1;
    sndWnd_ = s.window;  // never scaled on a SYN
    sndWl1_ = s.seq;
    sndWl2_ = iss_;
    cwnd_ = 10 * mss_;
    ssthresh_ = UINT32_MAX;
    lastRecv_ = Clock::now();
    sendSynAck();
    rtoAt_ = Clock::now() + rto_;
  }

  // An active open: sends the SYN (offering window scaling) and starts the timers.
  void Connect() {
    {
      std::lock_guard lk(mu_);
      mss_ = key_.src.addr.Is4() ? core_->mss4 : core_->mss6;
      rcvShift_ = kOurWindowShift;
      iss_ = randomISS();
      sndUna_ = iss_;
      sndNxt_ = sndMax_ = iss_ + 1;
      state_ = State::SynSent;
      synAt_ = Clock::now();
      send(iss_, kTCPSyn);
      rtoAt_ = Clock::now() + rto_;
    }
    // Outside the lock: the dialler runs on ex_, where the loop may start at once.
    Spawn(ex_, [self = shared_from_this()] { return self->timerLoop(); });
  }

  // Waits until an active open completes or fails; the context's end gives the flow up.
  Task<Result<void>> WaitConnected(Context ctx) {
    std::weak_ptr<Endpoint> weak = weak_from_this();
    auto reg = ctx.OnCancel([weak](const Error&) {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu_);
        self->writers_.NotifyAll();
      }
    });
    std::unique_lock lk(mu_);
    for (;;) {
      if (state_ != State::SynSent) break;
      if (auto e = ctx.Err()) {
        close(nullptr);
        co_return Fail(*e);
      }
      auto until = ctx.Deadline().value_or(net::kNoDeadline);
      co_await writers_.Wait(lk, until);
    }
    if (state_ == State::Established || state_ == State::CloseWait) co_return Result<void>{};
    if (err_) co_return Fail(*err_);
    co_return Fail(net::ErrClosed());
  }

  // An ICMP error: fatal only to an active open still waiting for its answer.
  void Unreachable(const Error& err) {
    std::lock_guard lk(mu_);
    if (state_ == State::SynSent) close(&err);
  }

  // Path MTU discovery (RFC 1191, RFC 8201): a router on the way cannot carry our segments.
  void PacketTooBig(uint32_t seq, uint32_t mtu) {
    std::lock_guard lk(mu_);
    if (state_ == State::Closed || state_ == State::TimeWait) return;
    // Only about a segment still in flight: anything else is stale or forged.
    if (!SeqGE(seq, sndUna_) || !SeqLT(seq, sndMax_)) return;
    bool v4 = key_.src.addr.Is4();
    uint32_t hdr = v4 ? 40 : 60;
    uint32_t mss = std::max<uint32_t>(mtu > hdr ? mtu - hdr : 0, v4 ? kMinMSS4 : kMinMSS6);
    if (mss >= mss_) return;
    mss_ = mss;
    // The handshake's segments are small: the new size serves once data flows.
    if (state_ == State::SynSent || state_ == State::SynRcvd) return;
    // Not a sign of congestion: the window stays, what is in flight goes again at the new size
    // (segments of the old one were all lost on the way).
    cwnd_ = std::max(cwnd_, mss_);
    rttTiming_ = false;
    dupAcks_ = 0;
    sndNxt_ = sndUna_;
    trySend();
    armRTO(Clock::now() + rto_);
  }

  struct Actions {
    bool accept = false;
    bool dirty = false;
  };

  // feeder: where the flow leaves its window updates (null: it sends them itself).
  Actions Input(const Segment& s, const std::shared_ptr<InputBatch::Shared>& feeder) {
    std::lock_guard lk(mu_);
    if (feeder_ != feeder) feeder_ = feeder;
    Actions a;
    input(s, a);
    if (needFlush()) {
      if (!dirty_) a.dirty = dirty_ = true;
    }
    return a;
  }

  void Flush() {
    std::lock_guard lk(mu_);
    dirty_ = false;
    if (ackPending_ && state_ != State::Closed) {
      if (!ackMayWait_) {
        sendAck();
      } else if (ackAt_ == net::kNoDeadline) {
        // Over a tunnel every acknowledgement is a packet through both ends, and its datagrams
        // mostly arrive one per burst: the end of each write, a FIN, a hole and a window update
        // are acknowledged at once, the rest waits a moment for more.
        ackAt_ = Clock::now() + core_->opt.DelayedAck;
        wakeTimer(ackAt_);
      }
    }
    if (wakeReaders_) {
      wakeReaders_ = false;
      readers_.NotifyAll();
    }
    if (wakeWriters_) {
      wakeWriters_ = false;
      writers_.NotifyAll();
    }
  }

  // The stack closes: the peer gets a reset.
  // Resets the flow; its reads and writes fail with why (the closed error by default).
  void Abort(const Error* why = nullptr) {
    std::lock_guard lk(mu_);
    if (state_ == State::Closed) return;
    if (state_ != State::TimeWait && state_ != State::SynSent) sendRst();
    close(why ? why : &net::ErrClosed());
  }

  // A new opening segment for a flow in TIME-WAIT: it may take the flow's place.
  bool Reusable(const Segment& s) {
    std::lock_guard lk(mu_);
    return state_ == State::Closed || (state_ == State::TimeWait && SeqGT(s.seq, rcvNxt_));
  }

  // ---- the connection's side ----

  Task<Result<size_t>> Read(std::span<std::byte> b) {
    if (b.empty()) co_return 0;
    std::unique_lock lk(mu_);
    if (auto r = co_await waitReadable(lk); !r) co_return Fail(r.error());
    size_t n = rcv_.Read({reinterpret_cast<uint8_t*>(b.data()), b.size()});
    afterRead();
    co_return n;
  }

  // As Read into b's free space; an empty buffer of at least the relay's size is handed the front
  // chunk itself instead (the relay's case), which may hold more than b had room for, so the
  // bytes reach the next writer without a copy.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) {
    if (b.FreeLen() == 0) co_return Result<void>{};
    std::unique_lock lk(mu_);
    if (auto r = co_await waitReadable(lk); !r) co_return r;
    if (b.Len() == 0 && b.Start() == 0 && b.Cap() >= buf::kBufferSize) {
      if (auto chunk = rcv_.Take(ooo_.empty()); !chunk.IsNull()) {
        b = std::move(chunk);
        afterRead();
        co_return Result<void>{};
      }
    }
    auto free = b.Free();
    b.Extend(rcv_.Read({reinterpret_cast<uint8_t*>(free.data()), free.size()}));
    afterRead();
    co_return Result<void>{};
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) {
    std::unique_lock lk(mu_);
    auto src = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    size_t done = 0;
    while (done < src.size()) {
      if (appClosed_) co_return Fail(net::ErrClosed());
      if (err_) co_return Fail(*err_);
      if (finQueued_ || (state_ != State::Established && state_ != State::CloseWait)) co_return Fail(errBrokenPipe());
      size_t room = core_->opt.SendBuffer > snd_.Size() ? core_->opt.SendBuffer - snd_.Size() : 0;
      if (room > 0) {
        size_t n = std::min(room, src.size() - done);
        snd_.Reserve(snd_.Size() + n);
        snd_.WriteAt(snd_.Size(), src.subspan(done, n));
        snd_.Commit(n);
        done += n;
        trySend();
        continue;
      }
      if (wrDeadline_ != net::kNoDeadline && wrDeadline_ <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
      co_await writers_.Wait(lk, wrDeadline_);
    }
    co_return done;
  }

  Result<void> CloseWrite() {
    std::lock_guard lk(mu_);
    if (appClosed_) return Fail(net::ErrClosed());
    shutWrite();
    return {};
  }

  Result<void> Close() {
    std::lock_guard lk(mu_);
    if (appClosed_) return {};
    appClosed_ = true;
    readers_.NotifyAll();
    writers_.NotifyAll();
    if (state_ == State::Closed || state_ == State::TimeWait) return {};
    if (state_ == State::SynSent) {
      close(nullptr);
      return {};
    }
    if (rcv_.Size() > 0) {
      // Data nobody will read: the peer learns it at once.
      sendRst();
      close(nullptr);
      return {};
    }
    shutWrite();
    armState(Clock::now() + kCloseLinger);
    return {};
  }

  Result<void> SetReadDeadline(net::TimePoint t) {
    std::lock_guard lk(mu_);
    rdDeadline_ = t;
    readers_.NotifyAll();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint t) {
    std::lock_guard lk(mu_);
    wrDeadline_ = t;
    writers_.NotifyAll();
    return {};
  }

 private:
  // Waits until bytes can be read (true) or the read must fail.
  Task<Result<void>> waitReadable(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      if (appClosed_) co_return Fail(net::ErrClosed());
      if (err_) co_return Fail(*err_);
      if (rcv_.Size() > 0) co_return Result<void>{};
      if (finRcvd_ || state_ == State::Closed) co_return Fail(net::ErrEOF());
      if (rdDeadline_ != net::kNoDeadline && rdDeadline_ <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
      co_await readers_.Wait(lk, rdDeadline_);
    }
  }
  void afterRead() {
    if (rcv_.Size() == 0 && ooo_.empty() && rcv_.Cap() > 64 * 1024) rcv_.Shrink();
    windowUpdate();
  }

  // ---- input ----

  void input(const Segment& s, Actions& a) {
    if (state_ == State::Closed) return;
    if (state_ == State::SynSent) {
      synSent(s);
      return;
    }
    uint32_t wnd = rcvWindow();
    bool inWindow = SeqGE(s.seq, rcvNxt_) && SeqLT(s.seq, rcvNxt_ + std::max<uint32_t>(wnd, 1));
    if (s.Has(kTCPRst)) {
      if (s.seq == rcvNxt_ || (state_ == State::SynRcvd && inWindow)) {
        close(state_ == State::SynRcvd || state_ == State::TimeWait ? nullptr : &errReset());
      } else if (inWindow) {
        sendAck();  // a challenge: a reset must hit the expected sequence exactly
      }
      return;
    }
    if (s.Has(kTCPSyn)) {
      if (state_ == State::SynRcvd && s.seq == irs_) {
        sendSynAck();  // the client did not hear our answer
      } else {
        sendAck();
      }
      return;
    }
    if (!s.Has(kTCPAck)) return;
    lastRecv_ = Clock::now();
    kaProbes_ = 0;
    if (state_ == State::SynRcvd) {
      if (s.ack != iss_ + 1) {
        sendRstFor(s);
        return;
      }
      sndUna_ = s.ack;
      state_ = State::Established;
      rtoAt_ = net::kNoDeadline;
      retries_ = 0;
      sndWnd_ = uint32_t(s.window) << sndShift_;
      sndWl1_ = s.seq;
      sndWl2_ = s.ack;
      a.accept = true;
    }
    if (!onAck(s)) return;
    if (state_ == State::Closed) return;
    onData(s);
  }

  // The answer to our SYN. A simultaneous open (a bare SYN) is not taken: the peer is a server.
  void synSent(const Segment& s) {
    bool ackOk = s.Has(kTCPAck) && s.ack == iss_ + 1;
    if (s.Has(kTCPAck) && !ackOk) {
      if (!s.Has(kTCPRst)) sendRstFor(s);
      return;
    }
    if (s.Has(kTCPRst)) {
      if (ackOk) close(&errRefused());
      return;
    }
    if (!s.Has(kTCPSyn) || !ackOk) return;
    uint16_t peer = s.mss ? s.mss : (key_.src.addr.Is4() ? 536 : 1220);
    mss_ = std::max<uint32_t>(std::min<uint32_t>(mss_, peer), 64);
    if (s.wscale >= 0) {
      sndShift_ = static_cast<uint8_t>(std::min(s.wscale, 14));
    } else {
      rcvShift_ = 0;  // scaling takes both sides' offer
    }
    irs_ = s.seq;
    rcvNxt_ = s.seq + 1;
    sndUna_ = s.ack;
    sndWnd_ = s.window;  // never scaled on a SYN
    sndWl1_ = s.seq;
    sndWl2_ = s.ack;
    cwnd_ = 10 * mss_;
    ssthresh_ = UINT32_MAX;
    if (retries_ == 0) sampleRTT(Clock::now() - synAt_);
    retries_ = 0;
    rtoAt_ = net::kNoDeadline;
    lastRecv_ = Clock::now();
    state_ = State::Established;
    sendAck();
    writers_.NotifyAll();  // the dialer
  }

  // False when the segment is to be dropped.
  bool onAck(const Segment& s) {
    if (SeqGT(s.ack, sndMax_)) {
      sendAck();
      return false;
    }
    uint32_t flight = sndNxt_ - sndUna_;
    if (SeqGT(s.ack, sndUna_)) {
      uint32_t acked = s.ack - sndUna_;
      snd_.Consume(std::min<size_t>(acked, snd_.Size()));
      sndUna_ = s.ack;
      if (SeqLT(sndNxt_, sndUna_)) sndNxt_ = sndUna_;
      if (rttTiming_ && SeqGE(s.ack, rttSeq_)) {
        sampleRTT(Clock::now() - rttStart_);
        rttTiming_ = false;
      }
      retries_ = 0;
      if (inRecovery_) {
        if (SeqGE(s.ack, recover_)) {
          inRecovery_ = false;
          cwnd_ = ssthresh_;
        } else {
          retransmitFirst();  // NewReno: the next hole
          cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
        }
      } else if (cwnd_ < ssthresh_) {
        // The window grows by the bytes acknowledged (RFC 3465), not by one segment for each
        // acknowledgement: one that covers many segments (a receiver's stretch or offload
        // acknowledgement) counts as much as one for each would.
        cwnd_ = std::min(cwnd_ + acked, std::max(ssthresh_, cwnd_ + mss_));
      } else {
        cwnd_ += std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t(mss_) * std::min(acked, cwnd_) / cwnd_));
      }
      cwnd_ = std::min<uint32_t>(cwnd_, 1u << 30);
      dupAcks_ = 0;
      rtoAt_ = sndNxt_ != sndUna_ ? Clock::now() + rto_ : net::kNoDeadline;
      if (snd_.Size() == 0 && snd_.Cap() > 64 * 1024) snd_.Shrink();
      wakeWriters_ = true;
      if (finAcked()) onFinAcked();
    } else if (s.ack == sndUna_ && s.payload.empty() && !s.Has(kTCPFin) && flight > 0 &&
               (uint32_t(s.window) << sndShift_) == sndWnd_) {
      if (++dupAcks_ == 3 && !inRecovery_) {
        ssthresh_ = std::max(flight / 2, 2 * mss_);
        recover_ = sndMax_;
        inRecovery_ = true;
        retransmitFirst();
        cwnd_ = ssthresh_ + 3 * mss_;
      } else if (dupAcks_ > 3 && inRecovery_) {
        cwnd_ += mss_;
      }
    }
    if (SeqLT(sndWl1_, s.seq) || (sndWl1_ == s.seq && SeqLE(sndWl2_, s.ack))) {
      sndWnd_ = uint32_t(s.window) << sndShift_;
      sndWl1_ = s.seq;
      sndWl2_ = s.ack;
    }
    trySend();
    return true;
  }

  void onFinAcked() {
    switch (state_) {
      case State::FinWait1: state_ = State::FinWait2; break;
      case State::Closing: enterTimeWait(); break;
      case State::LastAck: close(nullptr); break;
      default: break;
    }
  }

  void onData(const Segment& s) {
    bool fin = s.Has(kTCPFin);
    auto payload = s.payload;
    uint32_t seq = s.seq;
    if (payload.empty() && !fin) {
      if (seq != rcvNxt_) sendAck();  // a keep-alive probe or an old segment
      return;
    }
    bool receiving = state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2;
    if (!receiving) {
      // Only retransmissions arrive now: the FIN again, or data before it.
      if (state_ == State::TimeWait && fin) armState(Clock::now() + kTimeWait);
      sendAck();
      return;
    }
    if (SeqLT(seq, rcvNxt_)) {
      uint32_t cut = rcvNxt_ - seq;
      if (cut > payload.size() || (cut == payload.size() && !fin)) {
        sendAck();  // all of it was had already
        return;
      }
      payload = payload.subspan(cut);
      seq = rcvNxt_;
    }
    if (appClosed_ && !payload.empty()) {
      sendRst();  // nobody reads any more
      close(nullptr);
      return;
    }
    uint32_t wnd = rcvWindow();
    uint32_t off = seq - rcvNxt_;
    if (off > wnd || (off == wnd && !payload.empty())) {
      sendAck();
      return;
    }
    if (off + payload.size() > wnd) {
      payload = payload.first(wnd - off);
      fin = false;
    }
    if (!payload.empty()) {
      rcv_.Reserve(rcv_.Size() + off + payload.size());
      rcv_.WriteAt(rcv_.Size() + off, payload);
    }
    if (off != 0) {
      if (!payload.empty()) addRange(seq, seq + static_cast<uint32_t>(payload.size()));
      if (fin) oooFin_ = seq + static_cast<uint32_t>(payload.size());
      sendAck();  // a duplicate acknowledgement tells the sender about the hole
      return;
    }
    bool filled = !ooo_.empty();
    advance(static_cast<uint32_t>(payload.size()));
    if (fin) oooFin_ = rcvNxt_;
    if (oooFin_ && *oooFin_ == rcvNxt_) {
      oooFin_.reset();
      onFin();
      return;
    }
    if (!payload.empty()) {
      wakeReaders_ = true;
      // An eighth of the buffer waiting (a few of the relay's reads): the reader must not wait for
      // the end of the burst, which with super-segments may be the whole window away.
      if (rcv_.Size() >= core_->opt.ReceiveBuffer / 8) {
        wakeReaders_ = false;
        readers_.NotifyAll();
      }
    }
    // Every kAckEverySegments full segments' worth is acknowledged at once (a super-segment of the
    // device's offloads mostly holds more); the rest at the end of the burst. A burst of plain
    // segments (a tunnel's batch of datagrams) thus gets a few acknowledgements, not one per two
    // segments: each costs a packet through the tunnel both ways, and the sender's TCP counts
    // the bytes an acknowledgement covers.
    unackedBytes_ += static_cast<uint32_t>(payload.size());
    if (filled || unackedBytes_ >= kAckEverySegments * mss_) {
      sendAck();
    } else {
      ackMayWait_ = (ackMayWait_ || !ackPending_) && !s.Has(kFlagPsh);
      ackPending_ = true;
    }
  }

  // n more in-order bytes at rcvNxt_, then whatever out-of-order ranges they reach.
  void advance(uint32_t n) {
    rcv_.Commit(n);
    rcvNxt_ += n;
    while (!ooo_.empty() && SeqLE(ooo_.front().first, rcvNxt_)) {
      auto [from, to] = ooo_.front();
      ooo_.erase(ooo_.begin());
      if (SeqGT(to, rcvNxt_)) {
        rcv_.Commit(to - rcvNxt_);
        rcvNxt_ = to;
      }
    }
  }

  void addRange(uint32_t from, uint32_t to) {
    auto it = ooo_.begin();
    while (it != ooo_.end() && SeqLT(it->second, from)) ++it;
    // Merge with every range it touches.
    while (it != ooo_.end() && SeqLE(it->first, to)) {
      if (SeqLT(it->first, from)) from = it->first;
      if (SeqGT(it->second, to)) to = it->second;
      it = ooo_.erase(it);
    }
    if (ooo_.size() >= kMaxOutOfOrder) return;  // the sender will send it again
    ooo_.insert(it, {from, to});
  }

  void onFin() {
    rcvNxt_ += 1;
    finRcvd_ = true;
    wakeReaders_ = false;
    readers_.NotifyAll();
    switch (state_) {
      case State::Established: state_ = State::CloseWait; break;
      case State::FinWait1: state_ = State::Closing; break;
      case State::FinWait2: enterTimeWait(); break;
      default: break;
    }
    sendAck();
  }

  // ---- output ----

  uint32_t rcvWindow() const {
    size_t used = rcv_.Size();
    return used >= core_->opt.ReceiveBuffer ? 0 : static_cast<uint32_t>(core_->opt.ReceiveBuffer - used);
  }
  uint16_t windowField() {
    uint32_t w = rcvWindow();
    lastAdvWnd_ = w;
    return static_cast<uint16_t>(std::min<uint32_t>(w >> rcvShift_, 0xffff));
  }

  void send(uint32_t seq, uint8_t flags, std::span<const uint8_t> a = {}, std::span<const uint8_t> b = {}) {
    SegmentHeader h{.src = key_.dst, .dst = key_.src, .seq = seq, .flags = flags};
    if (flags & kTCPAck) {
      h.ack = rcvNxt_;
      h.window = windowField();
      ackPending_ = false;
      ackMayWait_ = false;
      unackedBytes_ = 0;
    }
    if (flags & kTCPSyn) {
      h.mss = key_.src.addr.Is4() ? core_->mss4 : core_->mss6;
      if (rcvShift_ > 0) h.wscale = rcvShift_;
      h.window = static_cast<uint16_t>(std::min<size_t>(core_->opt.ReceiveBuffer, 0xffff));
    }
    Scratch scratch;
    auto out = scratch.Buf();
    if (a.size() + b.size() > mss_ && core_->opt.OutputSegmented) {
      if (size_t n = BuildSegment(out, h, a, b, true))
        core_->opt.OutputSegmented(out.first(n), static_cast<uint16_t>(mss_));
      return;
    }
    if (size_t n = BuildSegment(out, h, a, b)) core_->Output(out.first(n));
  }

  // The most payload one segment takes: one MSS, or with the device's offloads as many whole
  // MSS as its largest packet holds (headers of 60 to 80 bytes besides).
  uint32_t maxSegment() const {
    if (!core_->opt.OutputSegmented) return mss_;
    size_t room = std::min<size_t>(core_->opt.SegmentedMax, 65535) - 80;
    return std::max<uint32_t>(mss_, static_cast<uint32_t>(room / mss_ * mss_));
  }
  void sendAck() { send(sndNxt_, kTCPAck); }
  void sendSynAck() { send(iss_, kTCPSyn | kTCPAck); }
  void sendRst() { send(sndNxt_, kTCPRst | kTCPAck); }
  void sendRstFor(const Segment& s) { send(s.ack, kTCPRst); }

  // Sends what the windows allow: new data, data again after a time-out, and the FIN.
  void trySend(bool probe = false) {
    if (state_ == State::SynSent || state_ == State::SynRcvd || state_ == State::Closed || state_ == State::TimeWait)
      return;
    for (;;) {
      uint32_t flight = sndNxt_ - sndUna_;
      size_t end = snd_.Size();
      uint32_t wnd = std::min(sndWnd_, cwnd_);
      if (probe && wnd == 0) wnd = 1;
      if (flight < end) {
        uint32_t room = wnd > flight ? wnd - flight : 0;
        uint32_t len = static_cast<uint32_t>(std::min<size_t>({maxSegment(), end - flight, room}));
        if (len == 0) break;
        bool last = flight + len == end;
        bool fin = last && finQueued_;
        auto [a, b] = snd_.At(flight, len);
        uint32_t seq = sndNxt_;
        send(seq, static_cast<uint8_t>(kTCPAck | (last ? kFlagPsh : 0) | (fin ? kTCPFin : 0)), a, b);
        sentNew(seq, len + (fin ? 1 : 0), fin);
        probe = false;
        continue;
      }
      if (finQueued_ && flight == end && !finAcked()) {
        uint32_t seq = sndNxt_;
        send(seq, kTCPAck | kTCPFin);
        sentNew(seq, 1, true);
      }
      break;
    }
    if (sndNxt_ == sndUna_ && snd_.Size() > 0 && sndWnd_ == 0 && rtoAt_ == net::kNoDeadline) {
      armRTO(Clock::now() + rto_);  // the persist timer: probe a closed window
    }
  }

  void sentNew(uint32_t seq, uint32_t len, bool fin) {
    sndNxt_ = seq + len;
    if (fin) {
      finSent_ = true;
      finSeq_ = sndNxt_ - 1;
    }
    bool fresh = SeqGT(sndNxt_, sndMax_);
    if (fresh) sndMax_ = sndNxt_;
    if (fresh && !rttTiming_ && retries_ == 0) {
      rttTiming_ = true;
      rttSeq_ = sndNxt_;
      rttStart_ = Clock::now();
    }
    if (rtoAt_ == net::kNoDeadline) armRTO(Clock::now() + rto_);
  }

  // The first unacknowledged segment once more.
  void retransmitFirst() {
    size_t len = std::min<size_t>(mss_, snd_.Size());
    bool fin = finSent_ && len == snd_.Size();
    if (len == 0 && !fin) return;
    auto [a, b] = snd_.At(0, len);
    send(sndUna_, static_cast<uint8_t>(kTCPAck | (fin ? kTCPFin : 0)), a, b);
    rttTiming_ = false;
  }

  void shutWrite() {
    if (finQueued_) return;
    if (state_ == State::Established) {
      state_ = State::FinWait1;
    } else if (state_ == State::CloseWait) {
      state_ = State::LastAck;
    } else {
      return;
    }
    finQueued_ = true;
    writers_.NotifyAll();
    trySend();
  }

  void windowUpdate() {
    uint32_t w = rcvWindow();
    if (state_ == State::Closed || finRcvd_) return;
    // Only while the window the peer was last told may hold it back (under half the buffer): else
    // the next acknowledgement of data carries the larger window anyway, and an update after
    // every read would cost a packet into the device, and the peer's send path run in ours.
    if (lastAdvWnd_ >= core_->opt.ReceiveBuffer / 2) return;
    if (w > lastAdvWnd_ &&
        w - lastAdvWnd_ >= std::min<uint32_t>(static_cast<uint32_t>(core_->opt.ReceiveBuffer / 2), 2 * mss_))
      leaveAck();
  }

  // An acknowledgement the flow's reader owes the peer: left to the feeder when it takes them
  // (see InputBatch), else sent at once.
  void leaveAck() {
    if (feeder_) {
      ackPending_ = true;
      ackMayWait_ = false;
      if (dirty_) return;  // already waiting for a feeder's flush, which sends it
      dirty_ = true;
      if (feeder_->Leave(shared_from_this())) return;
      dirty_ = false;
      feeder_.reset();
    }
    sendAck();
  }

  bool finAcked() const { return finSent_ && SeqGT(sndUna_, finSeq_); }

  bool needFlush() const { return ackPending_ || wakeReaders_ || wakeWriters_; }

  // ---- timers ----

  void armRTO(net::TimePoint t) {
    rtoAt_ = t;
    wakeTimer(t);
  }
  void armState(net::TimePoint t) {
    stateAt_ = t;
    wakeTimer(t);
  }
  void wakeTimer(net::TimePoint t) {
    if (t < sleepUntil_) {
      sleepUntil_ = t;
      timer_.NotifyAll();
    }
  }

  void enterTimeWait() {
    state_ = State::TimeWait;
    rtoAt_ = net::kNoDeadline;
    armState(Clock::now() + kTimeWait);
  }

  void sampleRTT(Clock::duration r) {
    if (srtt_ == Clock::duration::zero()) {
      srtt_ = r;
      rttvar_ = r / 2;
    } else {
      auto delta = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;
      srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ = clampRTO(srtt_ + std::max<Clock::duration>(4 * rttvar_, 1ms));
  }

  void onRTO() {
    rtoAt_ = net::kNoDeadline;
    if (state_ == State::SynSent) {
      if (++retries_ > kMaxSynRetries) {
        close(&errTimedOut());
        return;
      }
      rto_ = clampRTO(rto_ * 2);
      send(iss_, kTCPSyn);
      armRTO(Clock::now() + rto_);
      return;
    }
    if (state_ == State::SynRcvd) {
      if (++retries_ > kMaxSynAckRetries) {
        close(nullptr);
        return;
      }
      rto_ = clampRTO(rto_ * 2);
      sendSynAck();
      armRTO(Clock::now() + rto_);
      return;
    }
    uint32_t flight = sndNxt_ - sndUna_;
    bool zeroWindow = sndWnd_ == 0;
    if (flight == 0 && !(zeroWindow && snd_.Size() > 0)) return;
    if (!zeroWindow && ++retries_ > kMaxRetries) {
      sendRst();
      close(&errTimedOut());
      return;
    }
    if (!zeroWindow) {
      ssthresh_ = std::max(flight / 2, 2 * mss_);
      cwnd_ = mss_;
    }
    inRecovery_ = false;
    dupAcks_ = 0;
    rttTiming_ = false;
    // Go back: everything after the first unacknowledged byte is sent again as the window
    // grows back.
    sndNxt_ = sndUna_;
    rto_ = clampRTO(rto_ * 2);
    trySend(true);
    if (rtoAt_ == net::kNoDeadline) armRTO(Clock::now() + rto_);
  }

  net::TimePoint keepAliveAt() const {
    if (!kaEnabled_ || (state_ != State::Established && state_ != State::CloseWait && state_ != State::FinWait2) ||
        sndNxt_ != sndUna_)
      return net::kNoDeadline;
    return lastRecv_ + kaIdle_ + kaProbes_ * kaInterval_;
  }

  void onKeepAlive() {
    if (kaProbes_ >= kDefaultKeepAliveCount) {
      sendRst();
      close(&errTimedOut());
      return;
    }
    ++kaProbes_;
    send(sndUna_ - 1, kTCPAck);
  }

  Task<> timerLoop() {
    std::unique_lock lk(mu_);
    while (state_ != State::Closed) {
      auto now = Clock::now();
      if (rtoAt_ <= now) onRTO();
      if (state_ != State::Closed && stateAt_ <= now) {
        stateAt_ = net::kNoDeadline;
        if (state_ != State::TimeWait) sendRst();  // the linger of a closed flow ran out
        close(state_ == State::TimeWait ? nullptr : &errTimedOut());
      }
      if (state_ != State::Closed && keepAliveAt() <= now) onKeepAlive();
      if (state_ != State::Closed && ackAt_ <= now) {
        ackAt_ = net::kNoDeadline;
        if (ackPending_) sendAck();
      }
      if (state_ == State::Closed) break;
      sleepUntil_ = std::min({rtoAt_, stateAt_, keepAliveAt(), ackAt_});
      co_await timer_.Wait(lk, sleepUntil_);
      sleepUntil_ = net::TimePoint::min();  // awake: nobody needs to wake us
    }
  }

  // The end: the flow leaves the table, every waiter learns it.
  void close(const Error* err) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    if (err && !err_) err_ = *err;
    rtoAt_ = stateAt_ = net::kNoDeadline;
    readers_.NotifyAll();
    writers_.NotifyAll();
    timer_.NotifyAll();
    core_->Remove(key_, this);
  }

  std::shared_ptr<Core> core_;
  FlowKey key_;
  asio::any_io_executor ex_;
  std::mutex mu_;
  State state_ = State::SynRcvd;

  // Sending.
  uint32_t iss_ = 0, sndUna_ = 0, sndNxt_ = 0, sndMax_ = 0, sndWnd_ = 0, sndWl1_ = 0, sndWl2_ = 0;
  uint32_t mss_ = 536;
  uint8_t sndShift_ = 0, rcvShift_ = 0;
  Ring snd_;
  bool finQueued_ = false, finSent_ = false;
  uint32_t finSeq_ = 0;
  uint32_t cwnd_ = 0, ssthresh_ = 0, recover_ = 0;
  int dupAcks_ = 0;
  bool inRecovery_ = false;
  bool rttTiming_ = false;
  uint32_t rttSeq_ = 0;
  Clock::time_point rttStart_;
  Clock::duration srtt_{0}, rttvar_{0}, rto_{kInitialRTO};
  int retries_ = 0;
  Clock::time_point synAt_;

  // Receiving.
  uint32_t irs_ = 0, rcvNxt_ = 0;
  ChunkQueue rcv_;
  std::vector<std::pair<uint32_t, uint32_t>> ooo_;  // sorted, disjoint
  std::optional<uint32_t> oooFin_;
  bool finRcvd_ = false;
  uint32_t lastAdvWnd_ = 0;
  uint32_t unackedBytes_ = 0;
  bool ackPending_ = false;
  bool ackMayWait_ = false;  // the pending acknowledgement is only for data without PSH

  // The connection.
  bool appClosed_ = false;
  std::optional<Error> err_;
  net::TimePoint rdDeadline_ = net::kNoDeadline, wrDeadline_ = net::kNoDeadline;
  net::Waiters readers_, writers_, timer_;
  bool wakeReaders_ = false, wakeWriters_ = false, dirty_ = false;
  std::shared_ptr<InputBatch::Shared> feeder_;

  // Timers.
  // ackAt_: when a delayed acknowledgement goes (left set after an earlier one went: the timer
  // then finds nothing pending, and a burst does not wake it each time).
  net::TimePoint rtoAt_ = net::kNoDeadline, stateAt_ = net::kNoDeadline, ackAt_ = net::kNoDeadline;
  net::TimePoint sleepUntil_ = net::TimePoint::min();
  bool kaEnabled_ = true;
  Clock::duration kaIdle_{15s}, kaInterval_{15s};
  int kaProbes_ = 0;
  Clock::time_point lastRecv_;
};

namespace {

class tcpConn final : public net::Conn {
 public:
  tcpConn(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~tcpConn() override { (void)ep_->Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return ep_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return ep_->Write(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return ep_->ReadBuffer(b); }
  Result<void> Close() override { return ep_->Close(); }
  Result<void> Abort() override {
    ep_->Abort();
    return {};
  }
  Result<void> CloseWrite() override { return ep_->CloseWrite(); }
  // The flow as the client opened it: we stand in for its destination.
  NetAddr LocalAddr() const override { return NetAddr::Tcp(ep_->Key().dst); }
  NetAddr RemoteAddr() const override { return NetAddr::Tcp(ep_->Key().src); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return ep_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return ep_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return ep_->Executor(); }

 private:
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace

TCPStack::TCPStack(Options o) : core_(std::make_shared<Core>(std::move(o))) {}

TCPStack::~TCPStack() { Close(); }

InputBatch::InputBatch() = default;

InputBatch::InputBatch(std::function<void()> wake) {
  if (!wake) return;
  shared_ = std::make_shared<Shared>();
  shared_->wake = std::move(wake);
}

InputBatch::~InputBatch() {
  if (!shared_) return;
  std::vector<std::shared_ptr<Endpoint>> left;
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
    left.swap(shared_->left);
  }
  for (auto& ep : left) ep->Flush();
}

bool InputBatch::BeginWait() {
  if (!shared_) return true;
  std::lock_guard lk(shared_->mu);
  if (!shared_->left.empty()) return false;
  shared_->waiting = true;
  shared_->woken = false;
  return true;
}

void InputBatch::EndWait() {
  if (!shared_) return;
  std::lock_guard lk(shared_->mu);
  shared_->waiting = false;
}

void TCPStack::Input(std::span<const uint8_t> b, const Packet& p) { Input(b, p, core_->batch); }

void TCPStack::Input(std::span<const uint8_t> b, const Packet& p, InputBatch& batch) {
  auto s = ParseSegment(b, p);
  if (!s) return;
  auto& c = *core_;
  FlowKey key{p.SrcAP(), p.DstAP()};
  std::shared_ptr<Endpoint> ep;
  bool fresh = false;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    if (auto it = c.flows.find(key); it != c.flows.end()) ep = it->second;
  }
  bool opening = (s->flags & (kTCPSyn | kTCPAck | kTCPRst | kTCPFin)) == kTCPSyn;
  if (ep && opening && ep->Reusable(*s)) {
    ep->Abort();
    ep.reset();
  }
  if (!ep) {
    // Only an opening segment to a unicast destination starts a flow.
    if (!opening || !c.opt.Accept || isMulticast(p.Dst) || p.SrcPort == 0 || p.DstPort == 0) {
      c.Refuse(p, *s);
      return;
    }
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    if (c.flows.size() >= c.opt.MaxFlows) {
      c.Refuse(p, *s);
      return;
    }
    ep = std::make_shared<Endpoint>(core_, key, c.opt.Executor());
    c.flows.emplace(key, ep);
    fresh = true;
  }
  if (fresh) {
    ep->Open(*s);
    return;
  }
  auto a = ep->Input(*s, batch.shared_);
  // A flow fed by two readers at once sits in the batch of the first; that one flushes it.
  if (a.dirty) batch.dirty_.push_back(ep);
  if (a.accept && c.opt.Accept) c.opt.Accept(std::make_shared<tcpConn>(ep), key.src, key.dst);
  if (++batch.sinceFlush_ >= kFlushEvery) Flush(batch);
}

void TCPStack::Flush() { Flush(core_->batch); }

void TCPStack::Flush(InputBatch& batch) {
  batch.sinceFlush_ = 0;
  auto dirty = std::move(batch.dirty_);
  batch.dirty_.clear();
  if (batch.shared_) {
    std::lock_guard lk(batch.shared_->mu);
    for (auto& ep : batch.shared_->left) dirty.push_back(std::move(ep));
    batch.shared_->left.clear();
  }
  for (auto& ep : dirty) ep->Flush();
}

Task<Result<net::ConnPtr>> TCPStack::Dial(Context ctx, AddrPort local, AddrPort remote, asio::any_io_executor ex) {
  auto& c = *core_;
  FlowKey key{remote, local};
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) co_return Fail(net::ErrClosed());
    if (c.flows.contains(key)) co_return Fail(errInUse());
    if (c.flows.size() >= c.opt.MaxFlows) co_return Fail(Error::New("too many connections"));
    ep = std::make_shared<Endpoint>(core_, key, std::move(ex));
    c.flows.emplace(key, ep);
  }
  ep->Connect();
  auto wait = ep->WaitConnected(std::move(ctx));
  auto r = co_await std::move(wait);
  if (!r) co_return Fail(r.error());
  co_return std::make_shared<tcpConn>(ep);
}

void TCPStack::Unreachable(const AddrPort& local, const AddrPort& remote, const Error& err) {
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->flows.find(FlowKey{remote, local});
    if (it == core_->flows.end()) return;
    ep = it->second;
  }
  ep->Unreachable(err);
}

void TCPStack::PacketTooBig(const AddrPort& local, const AddrPort& remote, uint32_t seq, uint32_t mtu) {
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->flows.find(FlowKey{remote, local});
    if (it == core_->flows.end()) return;
    ep = it->second;
  }
  ep->PacketTooBig(seq, mtu);
}

size_t TCPStack::Flows() const {
  std::lock_guard lk(core_->mu);
  return core_->flows.size();
}

void TCPStack::Close() { Close(net::ErrClosed()); }

void TCPStack::Close(const Error& why) {
  std::unordered_map<FlowKey, std::shared_ptr<Endpoint>, FlowKeyHash> flows;
  {
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    flows.swap(core_->flows);
  }
  for (auto& [k, ep] : flows) ep->Abort(&why);
  core_->batch.dirty_.clear();
}

}  // namespace vantorel::netstack::tcpip
