/*
 * Hands out streams, each on a session taken from the idle map or newly dialed. A taken session
 * leaves the idle map, and the stream's die hook puts it back once the stream ends, or closes it
 * if the pool has shut down. A second map holds every registered session until its own hook
 * removes it. Each map has its lock, and sessions are closed with neither held.
 */
#include "protocol/anytls/pool.h"

#include <vector>

#include "common/asio.h"
#include "common/runtime.h"

namespace vantorel::anytls::session {

ClientPtr Client::New(Context ctx, DialOutFunc dialOut, padding::HolderPtr padding, PoolOptions opt) {
  auto c = ClientPtr(new Client());
  auto [die, cancel] = WithCancel(ctx);
  c->die_ = die;
  c->dieCancel_ = cancel;
  c->dialOut_ = std::move(dialOut);
  c->padding_ = std::move(padding);
  constexpr auto kFloor = std::chrono::seconds(5);
  constexpr auto kDefault = std::chrono::seconds(30);
  c->idleSessionTimeout_ = opt.IdleSessionTimeout <= kFloor ? kDefault : opt.IdleSessionTimeout;
  c->checkInterval_ = opt.IdleSessionCheckInterval <= kFloor ? kDefault : opt.IdleSessionCheckInterval;
  c->minIdleSession_ = opt.MinIdleSession;
  c->now_ = std::move(opt.Now);
  // Held weakly, so the periodic routine does not keep the pool alive; the destructor's Close
  // cancels the context it runs under.
  std::weak_ptr<Client> weak = c;
  StartRoutine(Runtime::Default().Next(), c->die_, c->checkInterval_, [weak] {
    if (auto self = weak.lock()) self->IdleCleanup();
  });
  return c;
}

Client::~Client() { (void)Close(); }

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  if (idleSession_.empty()) return nullptr;
  // Keys are ~seq, so the first entry is the newest session: ~2 is smaller than ~1, which puts
  // session 2 ahead of session 1.
  auto it = idleSession_.begin();
  auto s = std::move(it->second);
  idleSession_.erase(it);
  return s;
}

Task<Result<SessionPtr>> Client::createSession(const Context& ctx) {
  auto c = co_await dialOut_(ctx);
  if (!c) co_return Fail(c.error());
  uint64_t seq = ++sessionCounter_;
  std::weak_ptr<Client> weak = weak_from_this();
  // Removes the session from both maps. The locks are taken one after the other, never nested, and
  // erasing an absent key does nothing.
  auto hook = [weak, seq] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->idleSessionLock_);
      self->idleSession_.erase(~seq);
    }
    std::lock_guard lk(self->sessionsLock_);
    self->sessions_.erase(seq);
  };
  auto s = Session::NewClient(std::move(*c), padding_, seq, std::move(hook));
  {
    // Registered before Run, so that a session ending at once finds its entry to erase.
    std::lock_guard lk(sessionsLock_);
    sessions_[seq] = s;
  }
  s->Run();
  co_return s;
}

Task<Result<StreamPtr>> Client::CreateStream(const Context& ctx) {
  if (die_.Done()) co_return Fail(net::ErrClosedPipe());
  auto s = getIdleSession();
  if (!s) {
    auto n = co_await createSession(ctx);
    if (!n) co_return Fail(Errorf("failed to create session: %w", n.error()));
    s = std::move(*n);
  }
  // A session that cannot open a stream is closed, not returned to the idle map.
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Fail(Errorf("failed to create stream: %w", st.error()));
  }
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    // A closed session must not become idle again, or a later stream would be given a dead one.
    auto sess = ws.lock();
    if (!sess || sess->IsClosed()) return;
    auto self = weak.lock();
    if (!self || self->die_.Done()) {
      // Closing runs as its own task on the session's executor, not inside the hook.
      Spawn(sess->Executor(), [sess]() -> Task<> {
        (void)sess->Close();
        co_return;
      });
      return;
    }
    // The idle time is set under the lock because the clean-up reads it under the same one.
    std::lock_guard lk(self->idleSessionLock_);
    sess->idleSince = self->now();
    self->idleSession_[~sess->Seq()] = sess;
  });
  co_return std::move(*st);
}

Result<void> Client::Close() {
  // Cancelled first, so that streams ending from now on close their session instead of parking it.
  if (dieCancel_) dieCancel_();
  // Idle sessions close now; a session still carrying a stream closes when that stream ends, so
  // connections already open run to their end.
  std::map<uint64_t, SessionPtr> idle;
  {
    // Emptied by a swap, so the closing below runs unlocked; the session hook takes this same
    // non-recursive lock.
    std::lock_guard lk(idleSessionLock_);
    idle.swap(idleSession_);
  }
  for (auto& [key, s] : idle) (void)s->Close();
  return {};
}

void Client::IdleCleanup() { IdleCleanupExpTime(now() - idleSessionTimeout_); }

void Client::IdleCleanupExpTime(Clock::time_point expTime) {
  std::vector<SessionPtr> closing;
  {
    std::lock_guard lk(idleSessionLock_);
    int kept = 0;
    // Runs from newest to oldest. With a minimum of 2, session 5 fresh and 4 and 3 expired, 5 is
    // kept, 4 is kept to reach the minimum and 3 is closed.
    for (auto it = idleSession_.begin(); it != idleSession_.end();) {
      auto& s = it->second;
      if (s->idleSince >= expTime) {
        ++kept;
        ++it;
      } else if (kept < minIdleSession_) {
        // A spared session starts a new idle period, so it counts as fresh until the timeout
        // passes again.
        s->idleSince = now();
        ++kept;
        ++it;
      } else {
        closing.push_back(std::move(s));
        it = idleSession_.erase(it);
      }
    }
  }
  for (auto& s : closing) (void)s->Close();
}

size_t Client::IdleCount() const {
  std::lock_guard lk(idleSessionLock_);
  return idleSession_.size();
}

size_t Client::SessionCount() const {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

}  // namespace vantorel::anytls::session
