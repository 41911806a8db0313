#pragma once
// The client's session pool: one stream of this client per session at a time; a session whose
// stream ended waits as idle and the next stream takes the newest idle one. A periodic clean-up
// closes sessions idle for too long, keeping a minimum.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/context.h"
#include "protocol/anytls/session.h"

namespace vantorel::anytls::session {

// Produces an authenticated connection (the preface sent) for a new session.
using DialOutFunc = std::function<Task<Result<net::ConnPtr>>(const Context&)>;

struct PoolOptions {
  Clock::duration IdleSessionCheckInterval{0};  // 5 s or less: 30 s
  Clock::duration IdleSessionTimeout{0};        // 5 s or less: 30 s
  int MinIdleSession = 0;
  // The time source of the idle bookkeeping (tests inject theirs).
  std::function<Clock::time_point()> Now;
};

class Client final : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Context ctx, DialOutFunc dialOut, padding::HolderPtr padding, PoolOptions opt);
  ~Client();

  // A stream on the newest idle session, else on a new one.
  Task<Result<StreamPtr>> CreateStream(const Context& ctx);
  // Closes the idle sessions; a stream still open keeps working, and its session closes when it ends.
  Result<void> Close();

  // The clean-up with the expiry time given (sessions idle since before it may close).
  void IdleCleanupExpTime(Clock::time_point expTime);
  void IdleCleanup();
  size_t IdleCount() const;
  size_t SessionCount() const;
  Clock::duration IdleSessionTimeout() const { return idleSessionTimeout_; }
  Clock::duration IdleSessionCheckInterval() const { return checkInterval_; }

 private:
  Client() = default;
  SessionPtr getIdleSession();
  Task<Result<SessionPtr>> createSession(const Context& ctx);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Context die_ = Context::Background();
  CancelFunc dieCancel_;
  DialOutFunc dialOut_;
  std::atomic<uint64_t> sessionCounter_{0};
  mutable std::mutex idleSessionLock_;
  std::map<uint64_t, SessionPtr> idleSession_;  // key ~seq: newest first
  mutable std::mutex sessionsLock_;
  std::map<uint64_t, SessionPtr> sessions_;
  padding::HolderPtr padding_;
  Clock::duration idleSessionTimeout_{};
  Clock::duration checkInterval_{};
  int minIdleSession_ = 0;
  std::function<Clock::time_point()> now_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace vantorel::anytls::session
