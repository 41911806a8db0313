#pragma once
// Keeps one piece of content current (a provider's proxy list or rule set): loads it through a
// vehicle, turns the bytes into a value with the owner's parser, and hands each new value to the
// owner's hook. Unchanged bytes are recognised by their MD5 (and, over HTTP, by the server's ETag)
// and cost no parse and no write. An HTTP vehicle is pulled again every `interval`, sooner after
// failures (back-off from min(interval, 10 s) doubling up to interval); a file vehicle is reloaded
// when the file changes. A downloaded copy is kept at the vehicle's path, written only after it
// parsed, so a bad download never replaces a good copy.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/utils/hash.h"
#include "common/watcher/watcher.h"
#include "component/resource/vehicle.h"
#include "component/slowdown/slowdown.h"

namespace vantorel::resource {

using SystemTime = std::chrono::system_clock::time_point;

namespace detail {
// Sets a file's access and modification times; failures are ignored.
void Touch(const std::string& path, SystemTime t);
// Status of a path: exists, and its modification time.
std::optional<SystemTime> ModTime(const std::string& path);
// After a new content of `bytes` bytes was installed: a large one gives the allocator's free memory
// back to the system, in the background. Parsing a big rule set builds and drops many small
// blocks, and the previous value has just been dropped; the allocator keeps all of that unless
// told, so each refresh of a list of a million domains would leave the process several hundred
// MiB larger (applying a configuration gives memory back the same way).
void ReleaseAfterLoad(size_t bytes);
}  // namespace detail

template <class V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  // Bytes into a value; an error leaves everything as it was.
  using Parser = std::function<Result<V>(std::string_view data)>;
  // Installs a new value in the owner. Runs while loads are serialised: it must not call back
  // into the fetcher.
  using OnUpdate = std::function<void(const V&)>;
  // The value a load installed; none when nothing new was installed (unchanged content).
  using Loaded = std::optional<V>;

  // Starts nothing. `ex` runs the pull task and the watcher's reloads (default: an engine
  // context).
  static std::shared_ptr<Fetcher> New(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                                      Parser parser, OnUpdate onUpdate, asio::any_io_executor ex = {}) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), interval, std::move(vehicle), std::move(parser),
                                                std::move(onUpdate), std::move(ex)));
  }

  ~Fetcher() { Close(); }
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  // When the content was last loaded or last found unchanged.
  SystemTime UpdatedAt() const {
    std::lock_guard lk(stateMu_);
    return updatedAt_;
  }
  utils::HashType Hash() const {
    std::lock_guard lk(stateMu_);
    return hash_;
  }
  // Failures since the last good or unchanged load.
  double Attempts() const { return backoff_.Attempt(); }

  // The first load: the local copy when it exists and parses, else the vehicle. Then starts the
  // pull task (HTTP with an interval) or the file watcher, also when the load failed.
  Task<Result<Loaded>> Initial() {
    auto self = this->shared_from_this();
    std::string path = vehicle_->Path();
    struct Local {
      std::optional<SystemTime> mtime;
      std::optional<std::string> data;
      std::optional<Error> failure;
    };
    auto readLocal = [path] {
      Local l;
      l.mtime = detail::ModTime(path);
      if (l.mtime) l.data = ReadWholeFile(path, &l.failure);
      return l;
    };
    auto readTask = RunBlocking(std::move(readLocal));
    Local local = co_await std::move(readTask);
    // What the file gave (nothing, for one that does not open) is taken as its content; the user
    // learns why the rules or nodes it should hold are missing.
    if (local.failure) log::Warnln("[Provider] %s can't read its file: %s", name_, *local.failure);
    if (local.mtime) {
      utils::HashType h = utils::MakeHash(std::string_view(local.data ? *local.data : std::string()));
      auto load = loadBuf(std::move(local.data), h, false);
      auto r = co_await std::move(load);
      {
        std::lock_guard lk(stateMu_);
        updatedAt_ = *local.mtime;
      }
      if (r) {
        bool force = std::chrono::system_clock::now() - *local.mtime > interval_;
        if (auto s = startPullLoop(force); !s) co_return Fail(s.error());
        co_return r;
      }
    }
    auto r = co_await Update();
    if (auto s = startPullLoop(false); !s) co_return Fail(s.error());
    co_return r;
  }

  // One pull through the vehicle now. Close ends a download in progress.
  Task<Result<Loaded>> Update() {
    auto self = this->shared_from_this();
    utils::HashType old = Hash();
    auto c = co_await vehicle_->Read(ctx_, old);
    if (!c) {
      backoff_.AddAttempt();
      co_return Fail(c.error());
    }
    bool updateFile = vehicle_->Type() != constant::provider::VehicleType::File;
    std::optional<std::string> data(std::move(c->data));
    auto load = loadBuf(std::move(data), c->hash, updateFile);
    co_return co_await std::move(load);
  }

  // Installs bytes the caller supplies, and writes them to the vehicle's path.
  Task<Result<Loaded>> SideUpdate(std::string data) {
    auto self = this->shared_from_this();
    utils::HashType h = utils::MakeHash(std::string_view(data));
    std::optional<std::string> d(std::move(data));
    auto load = loadBuf(std::move(d), h, true);
    co_return co_await std::move(load);
  }

  // Stops the pull task and the watcher; after it returns no value is handed to the owner.
  // Idempotent.
  void Close() {
    cancel_();
    watcher::WatcherPtr w;
    {
      std::lock_guard lk(stateMu_);
      w = std::move(watcher_);
    }
    if (w) w->Close();
    std::lock_guard lk(hookMu_);
    onUpdate_ = nullptr;
  }

 private:
  Fetcher(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, Parser parser, OnUpdate onUpdate,
          asio::any_io_executor ex)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        parser_(std::move(parser)),
        onUpdate_(std::move(onUpdate)),
        ex_(ex ? std::move(ex) : Runtime::Default().Next()),
        backoff_(2, false, std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(10)), interval) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  // Every install goes through here, one at a time.
  Task<Result<Loaded>> loadBuf(std::optional<std::string> data, utils::HashType hash, bool updateFile) {
    co_await loadMu_.Lock();
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{loadMu_};
    const SystemTime now = std::chrono::system_clock::now();
    if (hash == Hash()) {
      if (updateFile) detail::Touch(vehicle_->Path(), now);
      {
        std::lock_guard lk(stateMu_);
        updatedAt_ = now;
      }
      backoff_.Reset();
      co_return Loaded{};
    }
    if (!data) co_return Loaded{};
    const size_t size = data->size();
    auto value = parser_(*data);
    if (!value) {
      backoff_.AddAttempt();
      co_return Fail(value.error());
    }
    backoff_.Reset();
    if (updateFile) {
      auto write = vehicle_->Write(std::move(*data));
      auto w = co_await std::move(write);
      if (!w) co_return Fail(w.error());
    }
    {
      std::lock_guard lk(stateMu_);
      updatedAt_ = now;
      hash_ = hash;
    }
    {
      std::lock_guard lk(hookMu_);
      if (onUpdate_) onUpdate_(*value);
    }
    detail::ReleaseAfterLoad(size);
    co_return Loaded(std::move(*value));
  }

  Result<void> startPullLoop(bool force) {
    if (ctx_.Done()) return {};
    if (vehicle_->Type() == constant::provider::VehicleType::File) {
      std::weak_ptr<Fetcher> weak = this->weak_from_this();
      auto ex = ex_;
      auto w = watcher::New({vehicle_->Path()}, [weak, ex] { Spawn(ex, reload(weak)); });
      if (!w) return Fail(w.error());
      if (auto s = (*w)->Start(); !s) return Fail(s.error());
      std::lock_guard lk(stateMu_);
      watcher_ = std::move(*w);
      return {};
    }
    if (interval_ > std::chrono::nanoseconds::zero()) Spawn(ex_, pullLoop(this->weak_from_this(), force));
    return {};
  }

  std::chrono::nanoseconds retryDelay(std::chrono::nanoseconds d) const {
    double n = backoff_.Attempt();
    if (n > 0) d = std::min(d, backoff_.ForAttempt(n));
    return d;
  }

  static Task<> pullLoop(std::weak_ptr<Fetcher> weak, bool force) {
    Context ctx = Context::Background();
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds wait;
    {
      auto self = weak.lock();
      if (!self) co_return;
      ctx = self->ctx_;
      interval = self->interval_;
      auto age = std::chrono::system_clock::now() - self->UpdatedAt();
      wait = std::min(interval, std::chrono::duration_cast<std::chrono::nanoseconds>(interval - age));
      if (force) {
        log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
        co_await self->updateWithLog();
      }
      wait = self->retryDelay(wait);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(std::max(wait, std::chrono::nanoseconds::zero()));
      co_await Await(ctx, [&](auto tok) { return timer.async_wait(tok); });
      if (ctx.Done()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->updateWithLog();
      wait = self->retryDelay(interval);
    }
  }

  static Task<> reload(std::weak_ptr<Fetcher> weak) {
    if (auto self = weak.lock()) co_await self->updateWithLog();
  }

  Task<> updateWithLog() {
    auto r = co_await Update();
    if (!r) {
      log::Errorln("[Provider] %s pull error: %s", name_, r.error().Message());
    } else if (!*r) {
      log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
      log::Infoln("[Provider] %s's content update", name_);
    }
  }

  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const VehiclePtr vehicle_;
  const Parser parser_;
  std::mutex hookMu_;
  OnUpdate onUpdate_;
  asio::any_io_executor ex_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  net::AsyncMutex loadMu_;
  mutable std::mutex stateMu_;
  SystemTime updatedAt_{};
  utils::HashType hash_;
  watcher::WatcherPtr watcher_;
  slowdown::Backoff backoff_;
};

template <class V>
using FetcherPtr = std::shared_ptr<Fetcher<V>>;

}  // namespace vantorel::resource
