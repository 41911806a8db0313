/*
 * Runs KCP conversations over a packet connection: bytes given to Write become KCP segments, get
 * optional FEC and encryption and leave as datagrams, and arriving datagrams go through the
 * reverse steps until Read returns their bytes. A dialed Session owns its socket and reads it,
 * while a Listener reads one shared socket and hands datagrams to the session kept for their
 * sender's address. In a session mu_ guards the KCP state and the tx_ queue; output made under the
 * lock is queued there, and kick then starts the one sender task that writes it. An updater task
 * flushes KCP on a timer until the session ends through Close or, on an error, through fail.
 */
#include "protocol/shadowsocks/kcptun/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ranges>

#include "common/net/pipe.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"

namespace vantorel::kcptun {

namespace {

// How many new sessions may wait for Accept; beyond that, the datagram that would open another one
// is dropped.
constexpr size_t kSessionBacklog = 128;

// Allocated once and not freed, so the reference stays valid even for a task that still runs while
// the program exits.
const Error& errDeadLink() {
  static const Error& e = *new Error(Error::New("kcp: peer stopped acknowledging (dead link)"));
  return e;
}

// Null makes the session run without FEC. That is the result for counts of zero or less and also
// for counts that ReedSolomon::New refuses.
std::shared_ptr<ReedSolomon> fecCodec(int ds, int ps) {
  if (ds <= 0 || ps <= 0) return nullptr;
  auto rs = ReedSolomon::New(ds, ps);
  if (!rs) return nullptr;
  return std::shared_ptr<ReedSolomon>(std::move(*rs));
}

// The system UDP socket when pc is a plain one (no proxy or wrapper between); else null.
net::UdpConn* plainUdp(net::PacketConn& pc) {
  auto* u = dynamic_cast<net::UdpConn*>(&pc);
  return u && u->NativeHandle() >= 0 ? u : nullptr;
}

// Unlike plainUdp this looks through wrappers, since a socket option acts on the descriptor
// whatever lies above it, whereas sending past a wrapper would skip its work.
int nativeFd(net::PacketConn& pc) {
  for (net::PacketConn* p = &pc; p; p = p->Upstream()) {
    if (int fd = p->NativeHandle(); fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

Result<void> SetDSCP(net::PacketConn& pc, int dscp) {
  int fd = nativeFd(pc);
  if (fd < 0) return Fail(net::ErrNotSupported());
  // DSCP is the upper six bits of the TOS byte, so 46 becomes 184.
  int tos = dscp << 2;
  int r4 = setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  int r6 = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  // One of the two options may be refused just because of the socket's address family, so only a
  // failure of both is an error.
  if (r4 != 0 && r6 != 0) return Fail(Errorf("kcp: set DSCP: %s", std::strerror(errno)));
  return {};
}

Result<void> SetSocketBuffers(net::PacketConn& pc, int bytes) {
  int fd = nativeFd(pc);
  if (fd < 0) return Fail(net::ErrNotSupported());
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Fail(Errorf("kcp: set socket buffers: %s", std::strerror(errno)));
  }
  return {};
}

// ---- Session ----

Session::Session(net::PacketConnPtr pc, NetAddr remote, uint32_t conv, int ds, int ps, PacketCryptPtr crypt,
                 std::weak_ptr<Listener> listener)
    : pc_(std::move(pc)),
      remote_(std::move(remote)),
      conv_(conv),
      crypt_(std::move(crypt)),
      listener_(std::move(listener)),
      owner_(listener_.expired()),
      kcp_(conv, [this](std::span<uint8_t> p) { output(p); }) {
  if (crypt_) {
    head_ = crypt_->HeaderSize();
    tail_ = crypt_->TrailerSize();
  }
  if (auto rs = fecCodec(ds, ps)) {
    fecEnc_ = std::make_unique<FecEncoder>(rs);
    fecDec_ = std::make_unique<FecDecoder>(rs);
  }
  // KCP sees the datagram less the cipher's bytes; the FEC header is its reserved room.
  kcp_.SetMtu(uint32_t(1400 - head_ - tail_));
  if (fecEnc_) kcp_.ReserveBytes(uint32_t(kFecHeaderSizePlus2));
}

Session::~Session() {
  // Sessions of a Listener share one socket, and closing it here would cut off the others.
  if (owner_) (void)pc_->Close();
}

std::shared_ptr<Session> Session::Dial(net::PacketConnPtr pc, NetAddr remote, uint32_t conv, int ds, int ps,
                                       PacketCryptPtr crypt) {
  std::shared_ptr<Session> s(new Session(std::move(pc), std::move(remote), conv, ds, ps, std::move(crypt), {}));
  s->start(true);
  return s;
}

// Must run once a shared_ptr owns the session, because shared_from_this throws before that; the
// constructor therefore starts no tasks. Each task holds self and so keeps the session alive until
// it ends. Sessions of a Listener pass reader = false, as the Listener reads the socket for them.
void Session::start(bool reader) {
  timer_ = std::make_shared<asio::steady_timer>(Executor());
  auto self = shared_from_this();
  Spawn(Executor(), [self]() { return self->updater(); });
  if (reader) Spawn(Executor(), [self]() { return self->reader(); });
}

void Session::SetStreamMode(bool on) {
  std::lock_guard lk(mu_);
  kcp_.SetStream(on);
}
void Session::SetWriteDelay(bool on) {
  std::lock_guard lk(mu_);
  writeDelay_ = on;
}
void Session::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_.NoDelay(nodelay, interval, resend, nc);
}
void Session::SetWindowSize(int snd, int rcv) {
  std::lock_guard lk(mu_);
  kcp_.WndSize(snd, rcv);
}
// mtu counts the whole datagram, and KCP gets what the cipher leaves: with 20 bytes of head_ and
// no tail_, 1350 becomes 1330. A value above kMtuLimit is lowered to it, and one that leaves no
// room is refused.
bool Session::SetMtu(int mtu) {
  if (mtu > int(kMtuLimit)) mtu = int(kMtuLimit);
  if (mtu <= int(head_ + tail_)) return false;
  std::lock_guard lk(mu_);
  return kcp_.SetMtu(uint32_t(mtu - int(head_ + tail_)));
}
void Session::SetACKNoDelay(bool on) {
  std::lock_guard lk(mu_);
  ackNoDelay_ = on;
}
// Counts bytes per second, as sender divides the datagram length by it. Zero or less turns the
// limit off, and a running sender sees a change with its next batch.
void Session::SetRateLimit(int bps) {
  std::lock_guard lk(mu_);
  rateLimit_ = bps > 0 ? bps : 0;
}

bool Session::Ended() const {
  std::lock_guard lk(mu_);
  return closed_ || err_.has_value();
}

std::optional<Error> Session::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Result<void> Session::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  rdl_ = t;
  // Wakes waiting readers so that they wait again with the new deadline; a Read that began without
  // one would otherwise sleep on.
  readers_.NotifyAll();
  return {};
}

Result<void> Session::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  wdl_ = t;
  writers_.NotifyAll();
  return {};
}

// The caller holds mu_, which guards tx_. The packet is copied between room for the cipher's
// header and trailer, so pkt is free for reuse on return, and Seal then works on the copy in
// place.
void Session::queueDatagram(std::span<const uint8_t> pkt) {
  auto b = buf::Buffer::New(head_ + pkt.size() + tail_);
  auto out = b.Free();
  std::memcpy(out.data() + head_, pkt.data(), pkt.size());
  b.Extend(head_ + pkt.size() + tail_);
  if (crypt_) crypt_->Seal(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.Bytes().data()), b.Len()));
  tx_.push_back(std::move(b));
}

// KCP calls this from within a flush, when mu_ is already held, so it must not lock or send; it
// leaves the datagrams in tx_ for the sender.
void Session::output(std::span<uint8_t> pkt) {
  if (!fecEnc_) {
    queueDatagram(pkt);
    return;
  }
  // The encoder fills the FEC header in place and keeps its copy for the group's parity.
  std::vector<std::vector<uint8_t>> parity;
  fecEnc_->Encode(pkt, [&](std::span<uint8_t> p) { parity.emplace_back(p.begin(), p.end()); });
  // Queued after Encode so that the copy carries the finished FEC header, and before the parity so
  // that the data leaves first.
  queueDatagram(pkt);
  for (auto& p : parity) queueDatagram(p);
}

// The caller holds mu_. Writers are woken by the same test that lets Write go on, so a change to
// one must be made to the other, or writers may sleep while there is room.
void Session::notifyLocked() {
  if (kcp_.PeekSize() > 0) readers_.NotifyAll();
  size_t wait = kcp_.WaitSnd();
  if (wait < kcp_.SndWnd() && wait < kcp_.RmtWnd()) writers_.NotifyAll();
}

void FeedDatagram(Kcp& kcp, FecDecoder* dec, std::span<const uint8_t> p, bool ackNoDelay, uint32_t now) {
  uint16_t type = FecType(p);
  // Any other type means a plain KCP packet, so a peer that sends without FEC is understood as
  // well.
  if (type != kFecTypeData && type != kFecTypeParity) {
    kcp.Input(p, true, ackNoDelay);
    return;
  }
  if (p.size() < kFecHeaderSizePlus2) return;
  std::vector<std::vector<uint8_t>> rebuilt;
  // Without a decoder, data packets still reach KCP with the FEC header skipped, and parity
  // packets have no effect.
  if (dec) rebuilt = dec->Decode(p, now);
  if (type == kFecTypeData) kcp.Input(p.subspan(kFecHeaderSizePlus2), true, ackNoDelay);
  for (auto& r : rebuilt) {
    if (r.size() < 2) continue;
    // A rebuilt shard begins with a little-endian size that counts its own two bytes, and may be
    // longer than what it carries. Bytes 0x20 0x00 mean 32, so the 30 bytes after them go to KCP.
    size_t sz = size_t(r[0] | r[1] << 8);
    if (sz < 2 || sz > r.size()) continue;
    // Rebuilt datagrams carry no trustworthy timing or window: not "regular".
    kcp.Input(std::span<const uint8_t>(r).subspan(2, sz - 2), false, ackNoDelay);
  }
}

void Session::kcpInput(std::span<uint8_t> p) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    FeedDatagram(kcp_, fecDec_.get(), p, ackNoDelay_, KcpNow());
    notifyLocked();
  }
  kick();
}

void Session::PacketInput(std::span<uint8_t> d) {
  std::span<uint8_t> payload = d;
  if (crypt_) {
    auto open = crypt_->Open(d);
    // A datagram that does not open is dropped and the session goes on, since damaged or stray
    // packets are normal on UDP.
    if (!open) return;
    payload = *open;
  }
  if (payload.size() < kKcpOverhead) return;
  kcpInput(payload);
}

// Call without mu_ held, as it takes the lock itself. sending_ is tested and set under one lock,
// so two callers at once cannot start two senders.
void Session::kick() {
  {
    std::lock_guard lk(mu_);
    if (sending_ || tx_.empty()) return;
    sending_ = true;
  }
  auto self = shared_from_this();
  Spawn(Executor(), [self]() { return self->sender(); });
}

Task<> Session::sender() {
  auto self = shared_from_this();
  std::optional<asio::steady_timer> pace;
  net::TimePoint next = Clock::now();
  for (;;) {
    std::deque<buf::Buffer> batch;
    int rate;
    {
      std::lock_guard lk(mu_);
      // The empty test and the reset of sending_ share one lock. A datagram queued later finds
      // sending_ false and its kick starts a new sender; with the steps apart it could be left in
      // tx_.
      if (tx_.empty()) {
        sending_ = false;
        if (closed_ && owner_) (void)pc_->Close();
        co_return;
      }
      batch.swap(tx_);
      rate = rateLimit_;
    }
    size_t from = 0;
    // A batch needs a bare UDP socket and a valid remote address. A rate limit rules it out
    // because datagrams are then paced one by one.
    if (net::UdpConn* u = rate == 0 && batch.size() > 1 && remote_.ap.IsValid() ? plainUdp(*pc_) : nullptr) {
      std::vector<net::UdpConn::OutDatagram> out;
      out.reserve(batch.size());
      for (auto& b : batch) out.push_back({b.Bytes(), &remote_});
      // What the socket does not take at once goes the one-by-one way below, which waits or reports.
      from = u->TrySendBatch(out);
    }
    for (auto& b : std::ranges::subrange(batch.begin() + static_cast<ptrdiff_t>(from), batch.end())) {
      // next moves on by the time each datagram takes: 1350 bytes at a rate of 1350000 add 1000
      // microseconds. After a pause next restarts from now, so idle time is not saved up for a
      // burst.
      if (rate > 0) {
        auto now = Clock::now();
        if (next > now) {
          if (!pace) pace.emplace(Executor());
          pace->expires_at(next);
          co_await pace->async_wait(kUseTuple);
        } else {
          next = now;
        }
        next += std::chrono::microseconds(int64_t(b.Len()) * 1000000 / rate);
      }
      auto r = co_await pc_->WriteTo(b.Bytes(), remote_);
      if (!r && r.error().Is(net::ErrClosed())) {
        // fail takes mu_ itself, so it has to run before the lock below. The queue is then
        // emptied, because nothing more can be sent on a closed socket.
        fail(r.error());
        std::lock_guard lk(mu_);
        tx_.clear();
        sending_ = false;
        co_return;
      }
      // Other send errors (a full socket buffer) lose the datagram: KCP resends it.
    }
  }
}

Task<> Session::updater() {
  auto self = shared_from_this();
  auto timer = timer_;
  uint32_t wait = 0;
  {
    std::lock_guard lk(mu_);
    wait = kcp_.Interval();
  }
  for (;;) {
    timer->expires_after(std::chrono::milliseconds(wait));
    // Close cancels the timer to end this wait early. The result is not needed, as closed_ and
    // err_ are checked next.
    co_await timer->async_wait(kUseTuple);
    bool dead = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || err_) break;
      wait = kcp_.Flush(false);
      dead = kcp_.Dead();
      notifyLocked();
    }
    kick();
    // Called outside the block above because fail takes mu_. The loop ends on its next pass, when
    // it finds err_ set.
    if (dead) fail(errDeadLink());
  }
}

Task<> Session::reader() {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await pc_->WaitReadFrom();
    if (!p) {
      fail(p.error());
      co_return;
    }
    if (Ended()) co_return;
    // A wake-up without data is not an error, so the loop waits again.
    if (p->data.IsNull()) continue;
    auto b = p->data.Bytes();
    PacketInput(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
  }
}

// The first error wins and later calls return at once. closed_ stays false, so Read can still hand
// out data that arrived before the failure, which it does not do after Close.
void Session::fail(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || err_) return;
    err_ = e;
    readers_.NotifyAll();
    writers_.NotifyAll();
  }
  if (owner_) {
    (void)pc_->Close();
  } else if (auto l = listener_.lock()) {
    // mu_ is already released here, so this path does not hold the session's lock while it takes
    // the listener's.
    l->remove(remote_.String(), this);
  }
}

// Data comes before err_ and the deadline in the order of checks, so bytes that have arrived are
// still delivered after a failure or a passed deadline. A closed session returns nothing more.
Task<Result<size_t>> Session::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  auto self = shared_from_this();
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosedPipe());
    if (pendingOff_ < pending_.size()) {
      size_t n = std::min(b.size(), pending_.size() - pendingOff_);
      std::memcpy(b.data(), pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      if (pendingOff_ == pending_.size()) {
        pending_.clear();
        pendingOff_ = 0;
      }
      co_return n;
    }
    int size = kcp_.PeekSize();
    if (size > 0) {
      if (size_t(size) <= b.size()) {
        int n = kcp_.Recv(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
        co_return size_t(n);
      }
      // KCP hands over a message whole, so one larger than b is parked in pending_ and given out
      // in parts: 1000 bytes read into a 400-byte buffer come as 400, 400 and 200.
      pending_.resize(size_t(size));
      kcp_.Recv(pending_);
      pendingOff_ = 0;
      continue;
    }
    if (err_) co_return Fail(*err_);
    if (rdl_ != net::kNoDeadline && Clock::now() >= rdl_) co_return Fail(net::ErrDeadlineExceeded());
    co_await readers_.Wait(lk, rdl_);
  }
}

// Waits for room in both windows and then queues all of b, so one large write may go past the
// window and the next one waits. Bytes are counted as written once KCP has them, not when the peer
// confirms them.
Task<Result<size_t>> Session::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosedPipe());
      if (err_) co_return Fail(*err_);
      if (wdl_ != net::kNoDeadline && Clock::now() >= wdl_) co_return Fail(net::ErrDeadlineExceeded());
      size_t wait = kcp_.WaitSnd();
      if (wait < kcp_.SndWnd() && wait < kcp_.RmtWnd()) break;
      co_await writers_.Wait(lk, wdl_);
    }
    std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    size_t mss = kcp_.Mss();
    // Split so that each Send fits one segment: 2700 bytes with an mss of 1300 go as 1300, 1300
    // and 100.
    while (!p.empty()) {
      size_t n = std::min(p.size(), mss);
      kcp_.Send(p.first(n));
      p = p.subspan(n);
    }
    size_t wait = kcp_.WaitSnd();
    // With write delay on, the data waits for the updater's next flush, so small writes can share
    // a datagram, unless a window is already full.
    if (!writeDelay_ || wait >= kcp_.SndWnd() || wait >= kcp_.RmtWnd()) kcp_.Flush(false);
  }
  kick();
  co_return b.size();
}

Result<void> Session::Close() {
  bool closeNow;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // What is still queued goes out once, as the peer may be waiting for it.
    if (!err_) kcp_.Flush(false);
    closed_ = true;
    // Read after the flush, which may have filled tx_. True means that no sender is running and
    // nothing is left to send.
    closeNow = !sending_ && tx_.empty();
    readers_.NotifyAll();
    writers_.NotifyAll();
  }
  auto self = shared_from_this();
  // The updater waits on this timer in the executor, so the cancel is posted there and not made
  // from the calling thread. The task holds self until it has run.
  asio::post(Executor(), [self] {
    if (self->timer_) self->timer_->cancel();
  });
  if (owner_) {
    // The sender closes the socket once it has handed it the last datagrams.
    if (closeNow) {
      (void)pc_->Close();
    } else {
      kick();
    }
  } else {
    kick();
    if (auto l = listener_.lock()) l->remove(remote_.String(), this);
  }
  return {};
}

// ---- Listener ----

Listener::Listener(net::PacketConnPtr pc, PacketCryptPtr crypt, int ds, int ps, size_t maxSessions)
    : pc_(std::move(pc)),
      crypt_(std::move(crypt)),
      ds_(ds),
      ps_(ps),
      max_(maxSessions),
      accept_(pc_->Executor(), kSessionBacklog) {}

Listener::~Listener() = default;

std::shared_ptr<Listener> Listener::Serve(net::PacketConnPtr pc, PacketCryptPtr crypt, int ds, int ps,
                                          size_t maxSessions) {
  std::shared_ptr<Listener> l(new Listener(std::move(pc), std::move(crypt), ds, ps, maxSessions));
  // The task holds l, so the listener lives until its reader ends, even if the caller drops the
  // pointer.
  Spawn(l->pc_->Executor(), [l]() { return l->reader(); });
  return l;
}

size_t Listener::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Task<Result<SessionPtr>> Listener::Accept() {
  auto s = co_await accept_.Receive();
  if (!s) {
    std::lock_guard lk(mu_);
    // Listener::fail sets err_ before it closes the channel, so the real cause is there to return.
    co_return Fail(err_.value_or(net::ErrClosed()));
  }
  co_return std::move(*s);
}

void Listener::remove(const std::string& key, const Session* s) {
  std::lock_guard lk(mu_);
  // The pointer is compared as well as the key: when a peer starts over, its address maps to a new
  // session, which a late call from the old one must not erase.
  if (auto it = sessions_.find(key); it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

void Listener::fail(const Error& e) {
  std::map<std::string, SessionPtr> sessions;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = e;
    // The sessions are moved out and closed after the lock is released, because Session::Close
    // calls remove, which takes mu_ again.
    sessions.swap(sessions_);
  }
  accept_.Close();
  for (auto& [k, s] : sessions) (void)s->Close();
}

void Listener::Close() { fail(net::ErrClosed()); }

void Listener::PacketInput(std::span<uint8_t> d, const NetAddr& from) {
  std::span<uint8_t> p = d;
  if (crypt_) {
    auto open = crypt_->Open(d);
    if (!open) return;
    p = *open;
  }
  if (p.size() < kKcpOverhead) return;

  // The conversation and sequence number of the first segment, when the datagram carries one.
  uint32_t conv = 0, sn = 0;
  bool known = false;
  uint16_t type = FecType(p);
  if (type == kFecTypeData || type == kFecTypeParity) {
    // Parity is a mix of several packets and shows no conversation number, so it can feed a known
    // session but not open a new one.
    if (type == kFecTypeData && p.size() >= kFecHeaderSizePlus2 + kKcpOverhead) {
      conv = Le32(p.data() + kFecHeaderSizePlus2);
      sn = Le32(p.data() + kFecHeaderSizePlus2 + kKcpSnOffset);
      known = true;
    }
  } else {
    conv = Le32(p.data());
    sn = Le32(p.data() + kKcpSnOffset);
    known = true;
  }

  std::string key = from.String();
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
  }
  if (s) {
    if (!known || conv == s->Conv()) {
      // p is already opened, so it goes to kcpInput; Session::PacketInput would try to decrypt it
      // again.
      s->kcpInput(p);
      return;
    }
    // Another conversation number replaces the session only when it comes with sequence number 0,
    // the start of a conversation. Later segments of some other conversation are dropped.
    if (sn != 0) return;
    // A new conversation from the same address: the peer started over.
    (void)s->Close();
    s = nullptr;
  }
  if (!known) return;
  {
    std::lock_guard lk(mu_);
    // err_ is tested again because the lock was released since the first test, and Close may have
    // run in between.
    if (err_ || sessions_.size() >= max_) return;
    s.reset(new Session(pc_, from, conv, ds_, ps_, crypt_, weak_from_this()));
    // Offered to Accept before it enters the map, so a full backlog leaves no session behind that
    // nobody would pick up.
    if (!accept_.TrySend(s)) return;  // backlog full: the peer tries again
    sessions_[key] = s;
  }
  s->start(false);
  s->kcpInput(p);
}

Task<> Listener::reader() {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await pc_->WaitReadFrom();
    if (!p) {
      fail(p.error());
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      if (err_) co_return;
    }
    if (p->data.IsNull()) continue;
    auto b = p->data.Bytes();
    PacketInput(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()), p->from);
  }
}

}  // namespace vantorel::kcptun
