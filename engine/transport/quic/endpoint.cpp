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
  if (net::Stopped(ex)) return;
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
  // A cancel only queues the waiter's completion, so the list does not change under the loop;
  // cleared in place it keeps its room for the next waits.
  for (auto* t : waiters_) t->cancel();
  waiters_.clear();
}

Endpoint::Endpoint(SocketPtr sock, bool ownsSocket) : Endpoint(std::vector<SocketPtr>{std::move(sock)}, ownsSocket) {}

Endpoint::Endpoint(std::vector<SocketPtr> socks, bool ownsSockets) : ex_(socks.at(0)->Executor()), owns_(ownsSockets) {
  for (auto& s : socks) {
    auto p = std::make_unique<Port>();
    p->sock = std::move(s);
    ports_.push_back(std::move(p));
  }
}

Endpoint::~Endpoint() {
  if (owns_ && !stopped_)
    for (auto& p : ports_) (void)p->sock->Close();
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
  running_ = ports_.size();
  for (size_t i = 0; i < ports_.size(); ++i) {
    asio::co_spawn(
        ex_,
        [self, i]() -> Task<> {
          co_await asio::this_coro::throw_if_cancelled(false);
          co_await self->readLoop(i);
        },
        asio::bind_cancellation_slot(ports_[i]->stopSig.slot(), asio::detached));
  }
}

void Endpoint::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& p : ports_) {
    if (started_) p->stopSig.emit(asio::cancellation_type::terminal);
    if (owns_) {
      (void)p->sock->Close();
    } else {
      p->sock->Release();
    }
  }
}

Task<Result<void>> Endpoint::Send(std::span<const SendBatch> batches, size_t via) {
  auto self = shared_from_this();
  Port& p = *ports_[via];
  while (p.sending) co_await p.sendFree.Wait();
  if (stopped_ && owns_) co_return Fail(net::ErrClosed());
  p.sending = true;
  auto r = co_await p.sock->Send(batches);
  p.sending = false;
  p.sendFree.Notify();
  co_return r;
}

Task<> Endpoint::route(MonoTime now, std::span<RecvDatagram> batch, size_t via) {
  for (auto& d : batch) {
    auto u8 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size());
    if (auto cid = PeekDestinationConnectionID(u8, kOurConnectionIDLength)) {
      auto it = routes_.find(*cid);
      if (it != routes_.end()) {
        if (auto c = it->second.lock()) {
          c->OnDatagram(now, d.from, d.data, via);
          continue;
        }
        routes_.erase(it);
      }
    }
    if (auto h = handler_.lock()) co_await h->OnUnrouted(now, d, via);
    if (stopped_) co_return;
  }
}

Task<> Endpoint::readLoop(size_t via) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  const SocketPtr sock = ports_[via]->sock;
  std::optional<Error> err;
  while (!stopped_) {
    auto r = co_await sock->Receive();
    if (!r) {
      err = r.error();
      break;
    }
    if (stopped_) break;
    MonoTime now = Now();
    if (auto c = client_.lock()) {
      for (auto& d : *r) c->OnDatagram(now, d.from, d.data, via);
    } else {
      co_await route(now, *r, via);
    }
    // Let the connections the batch woke answer (ACKs) before the next batch.
    co_await asio::post(ex_, asio::use_awaitable);
  }
  if (!endErr_) endErr_ = err ? *err : net::ErrClosed();
  // One socket gone ends the endpoint: its connections may be reached through any of them.
  Stop();
  if (--running_ == 0) ended();
}

void Endpoint::ended() {
  const Error err = *endErr_;
  // The sockets are gone: connections cannot send or hear anything any more.
  if (auto c = client_.lock()) c->OnSocketDone(err);
  std::vector<std::shared_ptr<ConnImpl>> conns;
  for (auto& [cid, w] : routes_)
    if (auto c = w.lock()) conns.push_back(std::move(c));
  std::sort(conns.begin(), conns.end());
  conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
  for (auto& c : conns) c->OnSocketDone(err);
  if (auto h = handler_.lock()) h->OnEndpointDone(err);
}

}  // namespace vantorel::quic
