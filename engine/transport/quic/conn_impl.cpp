/*
 * Drives one QUIC connection: datagrams and operations change the core's state and kick the driver
 * loop, which turns core events into wake-ups, flushes outgoing batches, then sleeps until the
 * core's next timeout or another kick. Waiting operations share one pattern: test the condition,
 * wait on a signal, test again, so a spurious wake-up is harmless. The core, queues and signals
 * are touched on the executor alone, without locks; other threads get atomics or copies under mu_.
 * Start must come after construction, since routes and the driver need shared_from_this. When the
 * loop ends, finish wakes the waiters and removes the routes.
 */
#include "transport/quic/conn_impl.h"

#include <algorithm>
#include <cerrno>

#include "common/net/waiters.h"
#include "transport/quic/stream_impl.h"

namespace vantorel::quic {

namespace {
// One flush sends at most this many batches before letting the read loop run.
constexpr int kBatchesPerTurn = 16;
// Batches reuse one buffer, so each write must complete before the core fills it again; flush
// awaits every send for that reason.
constexpr size_t kSendBufferSize = 64 * 1024;
// The least time a CONNECTION_CLOSE is given to leave before an owned socket is closed under it.
constexpr auto kCloseWriteBound = std::chrono::seconds(2);

// The fallback when no more exact cause is known. It is allocated once and not freed, so the
// reference stays valid even during static destruction.
const Error& errConnectionGone() {
  static const Error& e = *new Error(Error::New("quic: connection closed"));
  return e;
}
}  // namespace

// The order of the members matters: ex_ is declared before ep_, so it reads the executor while ep
// is still set. Swapped, it would go through a pointer already moved from.
ConnImpl::ConnImpl(EndpointPtr ep, std::unique_ptr<ConnectionCore> core, ConfigPtr config, std::string tokenKey)
    : ex_(ep->Executor()),
      ep_(std::move(ep)),
      core_(std::move(core)),
      config_(std::move(config)),
      tokenKey_(std::move(tokenKey)),
      ctx_(Context::Background()),
      timer_(ex_) {
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
  local_ = core_->LocalAddr();
  if (!local_.IsValid()) local_ = ep_->Sock()->LocalAddr();
  remote_ = core_->RemoteAddr();
  state_ = core_->State();
  lastReceived_.store(core_->LastReceived(), std::memory_order_relaxed);
}

// The driver's frame holds a reference, so this cannot run while the driver does. The cancel
// matters for a connection that was never started: finish() did not run there, and its context
// would otherwise stay open.
ConnImpl::~ConnImpl() {
  if (cancel_) cancel_();
}

// fn may have run before this returns or may run later, so callers must not rely on its effects,
// and whatever fn captures has to outlive the call.
void ConnImpl::Dispatch(std::function<void()> fn) {
  if (net::InThread(ex_)) {
    fn();
  } else {
    PostUnlessStopped(ex_, std::move(fn));
  }
}

void ConnImpl::Start() {
  if (started_) return;
  started_ = true;
  sendBuf_ = buf::Buffer::New(kSendBufferSize);
  // Path-MTU discovery may go up to what the local route carries (loopback, jumbo frames).
  auto remote = core_->RemoteAddr();
  // A limit of 0 leaves the core's own setting alone. The socket is looked up by path, because
  // NotePath may have been called before Start.
  if (size_t lim = ep_->Sock(viaFor(remote))->PathPayloadLimit(remote)) core_->SetPathPayloadLimit(lim);
  // Our first connection ID routes to us (a server's original DCID was routed by the listener).
  auto self = shared_from_this();
  auto scid = core_->SourceConnectionID();
  if (!scid.Empty()) AddRoute(scid);
  asio::co_spawn(
      ex_, [self]() -> Task<> { co_await self->drive(); }, asio::detached);
}

void ConnImpl::AddRoute(const ConnectionID& cid) {
  // Remembered so that finish() can remove every route still held.
  cids_.push_back(cid);
  ep_->AddRoute(cid, shared_from_this());
}

// Kicks coalesce: several during one flush cause a single further turn. When the driver is not
// asleep the flag alone is enough, as the loop tests it before it waits; cancelling the timer is
// needed just to end a wait in progress.
void ConnImpl::Kick() {
  if (kicked_) return;
  kicked_ = true;
  if (waiting_) timer_.cancel();
}

void ConnImpl::OnDatagram(MonoTime now, const NetAddr& from, std::span<const std::byte> d, size_t via) {
  if (ended_) return;
  // With a single socket paths_ stays empty and viaFor answers 0, so there is nothing to track.
  if (ep_->Sockets() > 1) NotePath(from, via);
  core_->Receive(now, from, d);
  lastReceived_.store(core_->LastReceived(), std::memory_order_relaxed);
  Kick();
}

void ConnImpl::OnUnreachable(const NetAddr& to, int err) {
  // Only a closed port means the server is gone; unreachable hosts and networks may come back.
  if (ended_ || err != ECONNREFUSED || !core_->IsClient()) return;
  auto remote = core_->RemoteAddr();
  // Unmap makes an IPv4 address equal to its IPv6-mapped form, as a dual-stack socket may report
  // either. An error about an address other than the current peer's is ignored.
  if (to.ap.addr.Unmap() != remote.ap.addr.Unmap() || to.ap.port != remote.ap.port) return;
  OnSocketDone(Errorf("%s: %w", remote.String(), ErrPeerUnreachable()));
}

void ConnImpl::NotePath(const NetAddr& to, size_t via) {
  // The common case, a peer that stays on its path, ends here without a search or the lock.
  if (!paths_.empty() && paths_[0].addr == to.ap && paths_[0].via == via) return;
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathVia& p) { return p.addr == to.ap; });
  if (it == paths_.end()) {
    if (paths_.size() < kPathsKept) paths_.emplace_back();
    // Either the entry just added or, when the list is full, the oldest one, which is overwritten.
    // The iterator is taken anew because emplace_back may have moved the elements.
    it = paths_.end() - 1;
  }
  // Moves the entry to the front and keeps the order of the rest. With A, B, C, D kept, hearing
  // from C gives C, A, B, D; a new E takes D's place and gives E, A, B, C.
  std::rotate(paths_.begin(), it, it + 1);
  paths_[0] = PathVia{to.ap, via};
  std::lock_guard lk(mu_);
  local_ = ep_->Sock(via)->LocalAddr();
}

size_t ConnImpl::viaFor(const NetAddr& to) const {
  for (const auto& p : paths_)
    if (p.addr == to.ap) return p.via;
  // A peer address not heard from (a probe of an old path that moved on): the newest socket.
  return paths_.empty() ? 0 : paths_[0].via;
}

void ConnImpl::OnSocketDone(const Error& err) {
  // The first error wins, so a later one cannot replace the cause that EndError reports.
  if (ended_ || socketError_) return;
  socketError_ = err;
  Kick();
}

void ConnImpl::Abandon(const Error& cause) {
  Dispatch([self = shared_from_this(), cause] {
    if (self->ended_) return;
    // Sent once, then the connection ends without its closing period.
    self->abandoned_ = cause;
    self->core_->Close(Now(), 0, "");
    self->Kick();
  });
}

// The core's close error comes first because it carries the code and reason; the socket's error
// and the reason for abandoning stand in when the core has none.
Error ConnImpl::EndError() const {
  if (auto e = core_->CloseError()) return *e;
  if (socketError_) return *socketError_;
  if (abandoned_) return *abandoned_;
  return errConnectionGone();
}

Task<> ConnImpl::drive() {
  auto self = shared_from_this();
  // By default a cancelled coroutine throws at its next co_await, which would leave the loop
  // without running finish().
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    handleEvents();
    // abandoned_ is deliberately not tested here: the close that Abandon asked the core for still
    // needs the flush below.
    if (core_->IsTerminated() || socketError_) break;
    co_await flush();
    if (datagramRoom_.Waiting() && !core_->DatagramQueueFull()) datagramRoom_.Notify();
    // Again, because sending can raise events and datagrams may have come in while flush was
    // suspended; left in the core, they would wait until the next wake-up.
    handleEvents();
    refreshCache();
    if (core_->IsTerminated() || socketError_ || abandoned_) break;
    // Read after flush, since sending changes which timers the core needs.
    MonoTime next = core_->NextTimeout();
    // A kick that came during flush skips the sleep. No other handler of this executor runs
    // between this test and the wait, so a kick cannot fall in between and be lost.
    if (!kicked_) {
      timer_.expires_at(FromMono(next));
      waiting_ = true;
      co_await timer_.async_wait(kUseTuple);
      waiting_ = false;
    }
    kicked_ = false;
    if (next != kNoTimeout) {
      MonoTime now = Now();
      // A kick may end the wait early. With the deadline 50 ms away and a kick after 10 ms, the
      // core's timer is not run; the loop goes round and arms it again.
      if (now >= next) core_->OnTimeout(now);
    }
  }
  finish();
}

Task<Result<void>> ConnImpl::sendBatch(const SendBatch& b) {
  const size_t via = viaFor(*b.to);
  if (!core_->IsClosed()) co_return co_await ep_->Send(std::span<const SendBatch>(&b, 1), via);
  // A CONNECTION_CLOSE: over a wrapped socket the write may wait on a proxy. It gets until the
  // closing period ends (at least kCloseWriteBound); then an owned socket is closed, which ends it.
  auto sent = std::make_shared<bool>(false);
  asio::steady_timer bound(ex_);
  // The later of the two: a closing period ending in 300 ms still gives the write 2 s, one ending
  // in 5 s gives it 5 s.
  bound.expires_at(std::max(FromMono(core_->NextTimeout()), Clock::now() + kCloseWriteBound));
  bound.async_wait([weak = std::weak_ptr<Endpoint>(ep_), sent](const std::error_code& ec) {
    // Cancelling cannot recall a handler already queued with success, so the shared flag tells it
    // that the write is over. It is shared because the handler may run after this coroutine's
    // frame is gone. The weak pointer keeps the timer from holding the endpoint alive.
    if (ec || *sent) return;
    if (auto ep = weak.lock(); ep && ep->OwnsSocket()) ep->Stop();
  });
  auto r = co_await ep_->Send(std::span<const SendBatch>(&b, 1), via);
  *sent = true;
  bound.cancel();
  co_return r;
}

Task<> ConnImpl::flush() {
  int turns = 0;
  // This has to go before any call to the core's Send, which would write over the bytes waiting at
  // the start of sendBuf_.
  if (pendingClose_ > 0 && !socketError_) {
    // The close sendCloseNow built but could not send at once.
    SendBatch b{std::span<const std::byte>(sendBuf_.Raw(), pendingClose_), 0, &pendingCloseTo_};
    pendingClose_ = 0;
    auto r = co_await sendBatch(b);
    // Only a closed socket ends the connection; another send failure is treated like a packet lost
    // on the way.
    if (!r && r.error().Is(net::ErrClosed())) socketError_ = r.error();
  }
  while (!socketError_) {
    // At least 1, as the next line divides by it.
    size_t mds = std::max<size_t>(core_->MaxDatagramSize(), 1);
    // As many datagrams as fit one batch. When a single one is larger than kMaxBatchBytes the
    // quotient is 0, and the inner max still lets one through.
    size_t maxD = std::min(Socket::kMaxSegments, std::max<size_t>(Socket::kMaxBatchBytes / mds, 1));
    auto res = core_->Send(Now(), sendBuf_.Free(), maxD);
    if (res.count == 0 || res.bytes == 0) break;
    // All datagrams but the last have the segment size: 3000 bytes at 1200 are sent as 1200, 1200
    // and 600. A lone datagram passes 0, meaning no segmentation. The batch points into res, which
    // lives in this frame until the send completes.
    SendBatch b{std::span<const std::byte>(sendBuf_.Raw(), res.bytes), res.count > 1 ? res.segmentSize : 0, &res.to};
    auto r = co_await sendBatch(b);
    if (!r) {
      if (r.error().Is(net::ErrClosed())) socketError_ = r.error();
      // Stops after any failure instead of spinning on a socket that refuses; the driver's next
      // turn tries again.
      break;
    }
    // Between batches too, so that senders refill the queue while a long flush is still going on.
    if (datagramRoom_.Waiting() && !core_->DatagramQueueFull()) datagramRoom_.Notify();
    if (++turns >= kBatchesPerTurn) {
      turns = 0;
      // Resumes behind the handlers already queued, so received datagrams reach the core before
      // more is sent.
      co_await asio::post(ex_, asio::use_awaitable);
    }
  }
}

void ConnImpl::refreshDatagramCache() {
  datagramLimit_.store(core_->MaxDatagramPayload(), std::memory_order_relaxed);
  datagramQueueRoom_.store(int64_t(core_->DatagramQueueRoom()), std::memory_order_relaxed);
}

void ConnImpl::refreshCache() {
  refreshDatagramCache();
  auto r = core_->RemoteAddr();
  std::lock_guard lk(mu_);
  // An address that is not valid leaves the last known one in place for RemoteAddr.
  if (!(r == remote_) && r.IsValid()) remote_ = std::move(r);
}

void ConnImpl::handleEvents() {
  if (!core_->HasEvents()) return;
  auto self = shared_from_this();
  for (auto& ev : core_->TakeEvents()) {
    switch (ev.kind) {
      case Event::HandshakeDone:
      case Event::HandshakeConfirmed: {
        {
          // The lock ends before the callback below: OnHandshake may call State(), which takes the
          // same non-recursive mutex and would deadlock.
          std::lock_guard lk(mu_);
          state_ = core_->State();
        }
        handshake_.Notify();
        // Both handshake events come through here, and a 0-RTT server may have reported already at
        // its first stream; the flag keeps it to one call.
        if (core_->HandshakeComplete() && !handshakeReported_) {
          handshakeReported_ = true;
          if (OnHandshake) OnHandshake(self);
        }
        break;
      }
      case Event::EarlyDataUsable:
        earlyUsable_ = true;
        handshake_.Notify();
        break;
      case Event::EarlyDataRejected: {
        std::lock_guard lk(mu_);
        state_ = core_->State();
        break;
      }
      case Event::NewStream:
        // A server taking 0-RTT hands the connection over with its first early stream.
        if (!core_->IsClient() && !handshakeReported_ && config_ && config_->Allow0RTT) {
          handshakeReported_ = true;
          if (OnHandshake) OnHandshake(self);
        }
        // Bit 1 of the ID: unidirectional.
        if (ev.stream & 0x2) {
          pendingUni_.push_back(ev.stream);
          acceptUni_.Notify();
        } else {
          pendingBidi_.push_back(ev.stream);
          acceptBidi_.Notify();
        }
        break;
      case Event::StreamsAvailable: streamsAvail_.Notify(); break;
      case Event::StreamReadable:
      case Event::StreamReset:
        // A lookup and not Slot(), which would create an entry again for a stream that has already
        // dropped its own. A reset wakes the reader as data does; the reader then finds the error
        // itself.
        if (auto it = slots_.find(ev.stream); it != slots_.end()) it->second->read.Notify();
        break;
      case Event::StreamWritable:
      case Event::StreamStopSending:
        if (auto it = slots_.find(ev.stream); it != slots_.end()) it->second->write.Notify();
        break;
      case Event::DatagramReceived: datagrams_.Notify(); break;
      case Event::NewToken:
        if (config_ && config_->TokenStore && !ev.data.empty()) config_->TokenStore->Put(tokenKey_, std::move(ev.data));
        break;
      case Event::ConnectionIDAdded:
        // A client skips this event and the next, so the routes it has stay until finish().
        if (!core_->IsClient()) AddRoute(ev.cid);
        break;
      case Event::ConnectionIDRetired:
        if (!core_->IsClient()) {
          ep_->RemoveRoute(ev.cid, this);
          // Forgotten here so that finish() does not remove the route a second time.
          std::erase(cids_, ev.cid);
        }
        break;
      case Event::Closed:
        if (cancel_) {
          {
            std::lock_guard lk(mu_);
            // The state is stored before the context is cancelled, so whoever the cancellation
            // wakes reads the final one.
            state_ = core_->State();
          }
          ctx_.Cancel(ev.error ? *ev.error : EndError());
        }
        // Waiters fail from now on, while the driver stays on through the closing period; finish()
        // comes once the core has terminated.
        notifyAll();
        break;
    }
  }
}

void ConnImpl::notifyAll() {
  handshake_.Notify();
  streamsAvail_.Notify();
  acceptBidi_.Notify();
  acceptUni_.Notify();
  datagrams_.Notify();
  datagramRoom_.Notify();
  for (auto& [id, s] : slots_) {
    s->read.Notify();
    s->write.Notify();
  }
}

void ConnImpl::finish() {
  if (ended_) return;
  // Set before the waiters are woken: each tests it again, and would go back to sleep for good if
  // it still found the connection running.
  ended_ = true;
  auto self = shared_from_this();
  ctx_.Cancel(EndError());
  notifyAll();
  for (auto& cid : cids_) ep_->RemoveRoute(cid, this);
  cids_.clear();
  // A server's endpoint keeps running, since other connections may use it.
  if (core_->IsClient()) ep_->Stop();
  // No send can be using the buffer, as the driver has left flush. sendCloseNow checks for a null
  // buffer.
  sendBuf_.Release();
  if (OnTerminated) OnTerminated(self);
  // Dropping the callbacks frees what they captured, which could otherwise hold references back to
  // this connection.
  OnHandshake = nullptr;
  OnTerminated = nullptr;
}

// Creates the slot on first use. Holders share it, so it outlives DropSlot for as long as a stream
// keeps its pointer.
std::shared_ptr<ConnImpl::StreamSlot> ConnImpl::Slot(StreamID id) {
  auto& s = slots_[id];
  if (!s) s = std::make_shared<StreamSlot>();
  return s;
}

void ConnImpl::DropSlot(StreamID id) { slots_.erase(id); }

// Returns without saying what ended the wait; callers must test their condition, the connection
// and ctx again.
Task<> ConnImpl::waitUnder(Signal& s, const Context* ctx, Clock::time_point until) {
  CancelRegistration reg;
  if (ctx) {
    std::weak_ptr<ConnImpl> weak = weak_from_this();
    // The callback may run on whichever thread cancels, so it posts the wake-up instead of
    // touching the signal there.
    reg = ctx->OnCancel([weak, &s](const Error&) {
      if (auto self = weak.lock()) {
        // The waiter is still registered when this runs: it unregisters (reg's destructor)
        // before it returns, on this same executor.
        asio::post(self->ex_, [self, &s] { s.Notify(); });
      }
    });
  }
  // Tested after registering: a context cancelled earlier is caught here, and one cancelled later
  // posts a notify that cannot run before this coroutine suspends in Wait. The other order would
  // leave a gap.
  if (ctx && ctx->Done()) co_return;
  co_await s.Wait(until);
}

// The task does not start until awaited, so its body runs wholly on the executor even though
// another thread created it. keep holds the connection while it runs there.
template <class T>
Task<Result<T>> ConnImpl::onExecutor(Task<Result<T>> t) {
  if (net::InThread(ex_)) co_return co_await std::move(t);
  std::shared_ptr<void> keep = shared_from_this();
  co_return co_await net::RunOn(ex_, keep, std::move(t));
}

// Reads the core directly, so it must be awaited on the executor.
Task<Result<void>> ConnImpl::WaitDialed(const Context& ctx, bool early) {
  auto self = shared_from_this();
  for (;;) {
    // Tested first: a handshake that completed on a connection since closed is no use to a dialer.
    // HandshakeComplete tests the other way round and succeeds in that case.
    if (ended_ || core_->IsClosed()) co_return Fail(EndError());
    if (core_->HandshakeComplete()) co_return Result<void>{};
    if (early && earlyUsable_) co_return Result<void>{};
    if (ctx.Done()) co_return Fail(*ctx.Err());
    co_await waitUnder(handshake_, &ctx);
  }
}

Task<Result<void>> ConnImpl::HandshakeComplete(const Context& ctx) {
  auto self = shared_from_this();
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<void>> {
    for (;;) {
      // A client is content with its handshake complete; a server waits until it is confirmed.
      bool done = self->core_->IsClient() ? self->core_->HandshakeComplete() : self->core_->HandshakeConfirmed();
      if (done) co_return Result<void>{};
      if (self->ended_ || self->core_->IsClosed()) co_return Fail(self->EndError());
      if (ctx.Done()) co_return Fail(*ctx.Err());
      co_await self->waitUnder(self->handshake_, &ctx);
    }
  };
  auto t = body(self, ctx);
  co_return co_await onExecutor(std::move(t));
}

// A null ctx means do not wait. With a peer limit of two streams, a third fails at once with
// ErrTooManyOpenStreams, while with a ctx it waits for credit and tries again.
Task<Result<StreamPtr>> ConnImpl::openOn(const Context* ctx, bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    if (ended_) co_return Fail(EndError());
    auto r = core_->OpenStream(bidi);
    if (r) {
      Kick();
      // The two flags are whether the stream can receive and send: one we open can always send.
      // acceptOn passes them the other way round.
      co_return StreamPtr(std::make_shared<StreamImpl>(self, *r, bidi, true));
    }
    if (!r.error().Is(ErrTooManyOpenStreams()) || !ctx) co_return Fail(r.error());
    if (ctx->Done()) co_return Fail(*ctx->Err());
    co_await waitUnder(streamsAvail_, ctx);
  }
}

Task<Result<StreamPtr>> ConnImpl::OpenStreamSync(const Context& ctx) {
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<StreamPtr>> {
    co_return co_await self->openOn(&ctx, true);
  };
  auto t = body(shared_from_this(), ctx);
  co_return co_await onExecutor(std::move(t));
}

Task<Result<StreamPtr>> ConnImpl::OpenStream() {
  auto t = openOn(nullptr, true);
  co_return co_await onExecutor(std::move(t));
}

Task<Result<SendStreamPtr>> ConnImpl::OpenUniStreamSync(const Context& ctx) {
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<StreamPtr>> {
    co_return co_await self->openOn(&ctx, false);
  };
  auto t = body(shared_from_this(), ctx);
  auto r = co_await onExecutor(std::move(t));
  if (!r) co_return Fail(r.error());
  co_return SendStreamPtr(std::move(*r));
}

Task<Result<SendStreamPtr>> ConnImpl::OpenUniStream() {
  auto t = openOn(nullptr, false);
  auto r = co_await onExecutor(std::move(t));
  if (!r) co_return Fail(r.error());
  co_return SendStreamPtr(std::move(*r));
}

Task<Result<StreamPtr>> ConnImpl::acceptOn(const Context& ctx, bool bidi) {
  auto self = shared_from_this();
  auto& q = bidi ? pendingBidi_ : pendingUni_;
  auto& sig = bidi ? acceptBidi_ : acceptUni_;
  for (;;) {
    // Queued streams come before the checks for an end, so those that arrived before a close are
    // still handed out.
    if (!q.empty()) {
      StreamID id = q.front();
      q.pop_front();
      co_return StreamPtr(std::make_shared<StreamImpl>(self, id, true, bidi));
    }
    if (ended_ || core_->IsClosed()) co_return Fail(EndError());
    if (ctx.Done()) co_return Fail(*ctx.Err());
    co_await waitUnder(sig, &ctx);
  }
}

Task<Result<StreamPtr>> ConnImpl::AcceptStream(const Context& ctx) {
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<StreamPtr>> {
    co_return co_await self->acceptOn(ctx, true);
  };
  auto t = body(shared_from_this(), ctx);
  co_return co_await onExecutor(std::move(t));
}

Task<Result<ReceiveStreamPtr>> ConnImpl::AcceptUniStream(const Context& ctx) {
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<StreamPtr>> {
    co_return co_await self->acceptOn(ctx, false);
  };
  auto t = body(shared_from_this(), ctx);
  auto r = co_await onExecutor(std::move(t));
  if (!r) co_return Fail(r.error());
  co_return ReceiveStreamPtr(std::move(*r));
}

bool ConnImpl::postDatagram(std::span<const std::byte> payload) {
  const int64_t limit = datagramLimit_.load(std::memory_order_relaxed);
  // Refusing here reports nothing; the waiting path asks the core and returns its exact error.
  if (limit <= 0 || int64_t(payload.size()) > limit || ctx_.Done()) return false;
  // Every posted datagram holds a place: the queue never drops one for a posted one.
  if (datagramsPosted_.fetch_add(1, std::memory_order_relaxed) >= datagramQueueRoom_.load(std::memory_order_relaxed)) {
    // The place is reserved first and checked after, so two threads cannot both take the last one.
    // With room for 2, three callers see 0, 1 and 2; the third gives its place back and waits
    // instead.
    datagramsPosted_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto b = buf::Buffer::New(payload.size());
  // Copied, because the caller may reuse its bytes as soon as this returns.
  b.Write(payload);
  asio::post(ex_, [self = shared_from_this(), b = std::move(b)]() mutable {
    // As a socket's datagram lost at its close; and when the limit fell (a smaller path) after
    // the caller looked, as one lost on the way.
    if (!self->ended_ && !self->core_->IsClosed() && self->core_->SendDatagram(b.Bytes())) self->Kick();
    // Its place is given back only once the room seen counts the datagram queued.
    self->refreshDatagramCache();
    self->datagramsPosted_.fetch_sub(1, std::memory_order_relaxed);
  });
  return true;
}

Task<Result<void>> ConnImpl::SendDatagram(std::span<const std::byte> payload) {
  // A sender on another thread (a UDP flow's) goes on at once when the datagram fits: no round
  // trip to the executor and back for each datagram.
  if (!net::InThread(ex_) && postDatagram(payload)) co_return Result<void>{};
  // The payload is not copied here, so the caller's bytes must stay valid until the task
  // completes.
  auto body = [](std::shared_ptr<ConnImpl> self, std::span<const std::byte> p) -> Task<Result<void>> {
    // A full queue holds the sender until the driver sends some: back-pressure instead of loss.
    while (!self->ended_ && !self->core_->IsClosed() && self->core_->DatagramQueueFull()) {
      // The driver may be asleep with the queue full. It cannot run before this coroutine
      // suspends, so its notify is not missed.
      self->Kick();
      co_await self->datagramRoom_.Wait();
    }
    if (self->ended_) co_return Fail(self->EndError());
    auto r = self->core_->SendDatagram(p);
    if (r) self->Kick();
    // Other threads see the smaller room at once, not at the driver's next turn.
    self->refreshDatagramCache();
    co_return r;
  };
  auto t = body(shared_from_this(), payload);
  co_return co_await onExecutor(std::move(t));
}

Task<Result<buf::Buffer>> ConnImpl::ReceiveDatagram(const Context& ctx) {
  auto body = [](std::shared_ptr<ConnImpl> self, Context ctx) -> Task<Result<buf::Buffer>> {
    for (;;) {
      // Datagrams already received are delivered before a close or a cancelled ctx is reported.
      if (auto d = self->core_->ReceiveDatagram()) {
        auto b = buf::Buffer::New(d->size());
        b.Write(std::as_bytes(std::span<const uint8_t>(*d)));
        co_return b;
      }
      if (self->ended_ || self->core_->IsClosed()) co_return Fail(self->EndError());
      if (ctx.Done()) co_return Fail(*ctx.Err());
      co_await self->waitUnder(self->datagrams_, &ctx);
    }
  };
  auto t = body(shared_from_this(), ctx);
  co_return co_await onExecutor(std::move(t));
}

Result<void> ConnImpl::CloseWithError(uint64_t code, std::string_view reason) {
  // The reason is copied since the lambda may run after the caller's string is gone. Success means
  // the close was requested, not that it was sent.
  Dispatch([self = shared_from_this(), code, reason = std::string(reason)] {
    if (self->ended_) return;
    self->core_->Close(Now(), code, reason);
    self->sendCloseNow();
    self->Kick();
  });
  return {};
}

void ConnImpl::sendCloseNow() {
  // Callers often close the socket right after the connection: over a plain socket the
  // CONNECTION_CLOSE goes out at once when the socket is free. Once taken from the core it is
  // sent: what does not go out here the driver sends first (over a wrapped socket, always; the
  // driver also repeats the close while closing).
  const size_t via = viaFor(core_->RemoteAddr());
  // While a send is under way sendBuf_ holds its batch, and a pending close occupies it too;
  // filling it now would corrupt either. The driver then takes the close from the core itself.
  if (!started_ || sendBuf_.IsNull() || ep_->Sending(via) || socketError_ || pendingClose_ > 0) return;
  if (!ep_->Sock(via)->Native()) return;
  auto res = core_->Send(Now(), sendBuf_.Free(), 1);
  if (res.count == 0 || res.bytes == 0) return;
  // The path is looked up again, as the core may address this packet elsewhere than its current
  // remote address.
  if (ep_->Sock(viaFor(res.to))->TrySendOne(std::span<const std::byte>(sendBuf_.Raw(), res.bytes), res.to)) return;
  pendingClose_ = res.bytes;
  pendingCloseTo_ = res.to;
}

// This and the next two getters return copies made under mu_, so any thread may call them, also
// after the end.
NetAddr ConnImpl::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

NetAddr ConnImpl::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

ConnectionState ConnImpl::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

Result<Bytes> ConnImpl::ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                             size_t length) const {
  if (net::InThread(ex_)) return core_->ExportKeyingMaterial(label, context, length);
  // Holds the answer for a connection that ended before the lambda ran. Off the executor this call
  // blocks its thread until the export is done.
  auto out = std::make_shared<Result<Bytes>>(Fail(errConnectionGone()));
  auto self = std::const_pointer_cast<ConnImpl>(shared_from_this());
  std::string l(label);
  Bytes c(context.begin(), context.end());
  if (!net::RunAndWait(ex_, [self, out, l, c, length] {
        if (!self->ended_) *out = self->core_->ExportKeyingMaterial(l, c, length);
      }))
    return Fail(Error::New("quic: the connection's executor did not run the export"));
  return *out;
}

void ConnImpl::SetCongestionControl(CongestionControlPtr controller) {
  if (!controller) return;
  // std::function needs a copyable callable, so the controller travels in a shared holder and is
  // moved out when the lambda runs.
  auto holder = std::make_shared<CongestionControlPtr>(std::move(controller));
  Dispatch([self = shared_from_this(), holder] {
    if (!self->ended_) self->core_->SetCongestionControl(std::move(*holder));
  });
}

}  // namespace vantorel::quic
