/*
 * Moves datagrams between one UDP socket and its QUIC connections. Start spawns readLoop, which
 * gives a batch to the client connection, or lets route look up each datagram's connection ID and
 * pass unmatched ones to the handler. When the loop ends, through Stop or a receive error, it
 * informs the live connections and the handler. Client, handler and routes are weak references, so
 * the endpoint keeps none of them alive.
 */
#include "transport/quic/endpoint.h"

#include <algorithm>

#include "common/net/waiters.h"
#include "transport/quic/conn_impl.h"

namespace vantorel::quic {

MonoTime ToMono(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point FromMono(MonoTime t) {
  if (t == kNoTimeout) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}
MonoTime Now() { return ToMono(Clock::now()); }

void PostUnlessStopped(const asio::any_io_executor& ex, std::function<void()> fn) {
  // target() is null when the executor is not a plain io_context one, and then the post goes ahead
  // without the check.
  if (auto* io = ex.target<asio::io_context::executor_type>(); io && io->context().stopped()) return;
  asio::post(ex, std::move(fn));
}

Task<> Signal::Wait(Clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_at(until);
  waiters_.push_back(&t);
  struct Remove {
    std::vector<asio::steady_timer*>& w;
    asio::steady_timer* t;
    // After Notify the list no longer holds this timer. After a time-out or cancellation it does,
    // and the pointer would dangle once this frame is gone.
    ~Remove() {
      auto it = std::find(w.begin(), w.end(), t);
      if (it != w.end()) w.erase(it);
    }
  } guard{waiters_, &t};
  co_await t.async_wait(kUseTuple);
}

void Signal::Notify() {
  if (waiters_.empty()) return;
  // Takes the list out first, so a coroutine that waits again joins the next round.
  auto w = std::move(waiters_);
  waiters_.clear();
  for (auto* t : w) t->cancel();
}

// ex_ is declared before sock_ and so is initialised first, while `sock` has not yet been moved
// from.
Endpoint::Endpoint(SocketPtr sock, bool ownsSocket) : ex_(sock->Executor()), sock_(std::move(sock)), owns_(ownsSocket) {}

Endpoint::~Endpoint() {
  if (owns_ && !stopped_) (void)sock_->Close();
}

void Endpoint::AddRoute(const ConnectionID& cid, const std::shared_ptr<ConnImpl>& c) { routes_[cid] = c; }

void Endpoint::RemoveRoute(const ConnectionID& cid, const ConnImpl* c) {
  auto it = routes_.find(cid);
  if (it == routes_.end()) return;
  auto cur = it->second.lock();
  // An ID that now belongs to another live connection keeps its route.
  if (!cur || cur.get() == c) routes_.erase(it);
  if (stopWhenIdle_ && routes_.empty()) Stop();
}

void Endpoint::StopWhenIdle() {
  stopWhenIdle_ = true;
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.expired()) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
  if (routes_.empty()) Stop();
}

void Endpoint::Start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() -> Task<> {
    // Without this, Stop's cancellation would throw at the next co_await and skip the
    // notifications at the end of readLoop.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->readLoop();
  },
                 asio::bind_cancellation_slot(stopSig_.slot(), asio::detached));
}

void Endpoint::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (started_) stopSig_.emit(asio::cancellation_type::terminal);
  if (owns_) {
    (void)sock_->Close();
  } else {
    sock_->Release();
  }
}

Task<Result<void>> Endpoint::Send(std::span<const SendBatch> batches) {
  auto self = shared_from_this();
  while (sending_) co_await sendFree_.Wait();
  // Checked after the wait, since Stop may have run meanwhile. On a borrowed socket sends still go
  // out after Stop.
  if (stopped_ && owns_) co_return Fail(net::ErrClosed());
  sending_ = true;
  auto r = co_await sock_->Send(batches);
  sending_ = false;
  sendFree_.Notify();
  co_return r;
}

Task<> Endpoint::route(MonoTime now, std::span<RecvDatagram> batch) {
  for (auto& d : batch) {
    auto u8 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size());
    // Short-header packets do not carry the ID's length, so the endpoint's own fixed length is
    // supplied.
    if (auto cid = PeekDestinationConnectionID(u8, kOurConnectionIDLength)) {
      auto it = routes_.find(*cid);
      if (it != routes_.end()) {
        if (auto c = it->second.lock()) {
          c->OnDatagram(now, d.from, d.data);
          continue;
        }
        routes_.erase(it);
      }
    }
    if (auto h = handler_.lock()) co_await h->OnUnrouted(now, d);
    // OnUnrouted can suspend, and a Stop in that time drops the rest of the batch.
    if (stopped_) co_return;
  }
}

Task<> Endpoint::readLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  std::optional<Error> err;
  while (!stopped_) {
    auto r = co_await sock_->Receive();
    if (!r) {
      err = r.error();
      break;
    }
    if (stopped_) break;
    MonoTime now = Now();
    if (auto c = client_.lock()) {
      for (auto& d : *r) c->OnDatagram(now, d.from, d.data);
    } else {
      co_await route(now, *r);
    }
    // Let the connections the batch woke answer (ACKs) before the next batch.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  if (!err) err = net::ErrClosed();
  // The socket is gone: connections cannot send or hear anything any more.
  if (auto c = client_.lock()) c->OnSocketDone(*err);
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (auto& [cid, w] : routes_)
    if (auto c = w.lock()) conns.push_back(std::move(c));
  // A connection with several IDs appears once per route; sorting by pointer and removing repeats
  // tells it once. The strong references gathered first also let routes_ change during the
  // callbacks.
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->OnSocketDone(*err);
  if (auto h = handler_.lock()) h->OnEndpointDone(*err);
  stopped_ = true;
  if (owns_) (void)sock_->Close();
}

}  // namespace vantorel::quic
