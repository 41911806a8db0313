#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/asio.h"

namespace vantorel {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> parent;
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void(const Error&)>>> callbacks;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool hasValue = false;
  bool cancellable = false;  // Background and value-only contexts forward to the parent
  CancelRegistration parentReg;
  CancelRegistration timerReg;
  uint64_t timerId = 0;  // the deadline's entry on the timer thread, when one is filed
  // The callback being run by cancel(), and on which thread: Stop() from another thread waits for
  // it, so that nothing a callback captured outlives the registration's owner.
  uint64_t runningId = 0;
  std::thread::id runningOn;
  std::condition_variable ran;

  ~State();

  void cancel(const Error& cause) {
    std::unique_lock lk(mu);
    if (done) return;
    done = true;
    err = cause;
    // Callbacks run one by one and stay in the list until their turn, so a Stop() that comes first
    // still removes its own.
    while (!callbacks.empty()) {
      auto [id, cb] = std::move(callbacks.front());
      callbacks.erase(callbacks.begin());
      runningId = id;
      runningOn = std::this_thread::get_id();
      lk.unlock();
      cb(cause);
      cb = nullptr;  // what it captured goes before Stop() may return
      lk.lock();
      runningId = 0;
      ran.notify_all();
    }
    lk.unlock();
    parentReg.Stop();
  }
  // The nearest ancestor (or self) that can be cancelled; value-only contexts defer to it.
  State* owner() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }
};

namespace {
// Deadlines of all contexts run on one small timer thread, so that a context does not depend on
// which executor created it. Filing and withdrawing a deadline take a lock and wake nobody: the
// thread is woken only for a deadline earlier than all it waits for (rarely, since most contexts of
// one kind share one time-out), and a withdrawn one at most makes it look once more and sleep on.
class TimerService {
 public:
  TimerService() : thread_([this] { run(); }) {}

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context::State> w) {
    std::lock_guard lk(mu_);
    uint64_t id = ++nextId_;
    bool earliest = due_.empty() || at < due_.begin()->first.first;
    due_.emplace(Key{at, id}, std::move(w));
    if (earliest) cv_.notify_one();
    return id;
  }
  void Remove(Clock::time_point at, uint64_t id) {
    std::lock_guard lk(mu_);
    due_.erase(Key{at, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = due_.begin();
      // A copy: wait_until reads the time again after waking, and the entry may be withdrawn (and
      // freed) while the lock is released.
      Clock::time_point at = it->first.first;
      if (at > Clock::now()) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto w = std::move(it->second);
      due_.erase(it);
      lk.unlock();
      // Its callbacks run here, unlocked: they may withdraw or file deadlines themselves.
      if (auto sp = w.lock()) sp->cancel(ErrDeadlineExceeded());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> due_;
  uint64_t nextId_ = 0;
  std::thread thread_;
};
// Never destroyed: engine threads may still set deadlines while the process exits.
TimerService& timers() {
  static TimerService& t = *new TimerService;
  return t;
}
}  // namespace

Context::State::~State() {
  if (timerId) timers().Remove(*deadline, timerId);
}

bool CancelRegistration::Stop() {
  auto sp = std::static_pointer_cast<Context::State>(state_.lock());
  state_.reset();
  if (!sp) return false;
  std::unique_lock lk(sp->mu);
  for (auto it = sp->callbacks.begin(); it != sp->callbacks.end(); ++it) {
    if (it->first == id_) {
      sp->callbacks.erase(it);
      return true;
    }
  }
  if (sp->runningId == id_ && sp->runningOn != std::this_thread::get_id())
    sp->ran.wait(lk, [&] { return sp->runningId != id_; });
  return false;
}

Context Context::Background() {
  // Copied by tasks on the runtime's threads up to the end of the process, through its exit.
  static const auto& bg = *new std::shared_ptr<State>(std::make_shared<State>());
  return Context(bg);
}

bool Context::Done() const {
  State* o = s_->owner();
  if (!o) return false;
  std::lock_guard lk(o->mu);
  return o->done;
}

std::optional<Error> Context::Err() const {
  State* o = s_->owner();
  if (!o) return std::nullopt;
  std::lock_guard lk(o->mu);
  return o->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->deadline) return s->deadline;
  return std::nullopt;
}

const std::any* Context::Value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->hasValue && s->key == key) return &s->value;
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void(const Error&)> fn) const {
  CancelRegistration reg;
  State* o = s_->owner();
  if (!o) return reg;  // never cancelled
  std::unique_lock lk(o->mu);
  if (o->done) {
    Error e = *o->err;
    lk.unlock();
    fn(e);
    return reg;
  }
  reg.id_ = o->nextId++;
  o->callbacks.emplace_back(reg.id_, std::move(fn));
  reg.state_ = o->shared_from_this();
  return reg;
}

void Context::Cancel(const Error& cause) const {
  if (State* o = s_->owner()) o->cancel(cause);
}

Task<> Context::Wait() const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  std::weak_ptr<asio::steady_timer> wt = timer;
  auto reg = OnCancel([ex, wt](const Error&) {
    asio::post(ex, [wt] {
      if (auto t = wt.lock()) t->cancel();
    });
  });
  co_await timer->async_wait(kUseTuple);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->cancellable = true;
  std::weak_ptr<Context::State> w = s;
  s->parentReg = parent.OnCancel([w](const Error& e) {
    if (auto sp = w.lock()) sp->cancel(e);
  });
  Context ctx(s);
  return {ctx, [w] {
            if (auto sp = w.lock()) sp->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  ctx.s_->deadline = deadline;
  if (deadline <= Clock::now()) {
    ctx.Cancel(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  const uint64_t id = timers().Add(deadline, ctx.s_);
  ctx.s_->timerId = id;
  // Withdraw the deadline as soon as the context is done, whatever the reason.
  ctx.s_->timerReg = ctx.OnCancel([deadline, id](const Error&) { timers().Remove(deadline, id); });
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->key = std::move(key);
  s->value = std::move(value);
  s->hasValue = true;
  return Context(s);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto reg = std::make_shared<CancelRegistration>(ctx.OnCancel([fn = std::move(fn)](const Error&) { fn(); }));
  return [reg] { return reg->Stop(); };
}

Task<bool> SleepUnder(const Context& ctx, Clock::duration d) {
  if (ctx.Done()) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await Await(ctx, [&](auto tok) { return t.async_wait(tok); });
  co_return !ec && !ctx.Done();
}

Error ContextError(const Context& ctx, error_code ec) {
  if (auto e = ctx.Err()) return *e;
  return Error::FromCode(ec);
}

}  // namespace vantorel
