/*
 * Gives stream and packet reads a deadline by running them as background tasks that leave their
 * outcome in a shared State. A read loops over that State under its mutex: it takes a stored
 * result first, else waits for a running background read, else goes to the inner connection or
 * starts a background read. The background task stores its result, clears bgRunning and wakes the
 * waiters, which go round the loop again. SetReadDeadline uses inRead from the same State to
 * decide whether the wrapper or the inner connection keeps the deadline.
 */
#include "common/net/deadline_conn.h"

#include <cstring>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"

namespace vantorel::net {
namespace {

// A deadline equal to the current time already counts as passed.
bool passed(TimePoint t) { return t != kNoDeadline && t <= Clock::now(); }

// Runs f when the scope ends, also when the awaited read throws, so that inRead cannot stay set.
// The caller's own lock must be released by then, because f takes the mutex.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

// Needs a non-null exception pointer, so it is called from inside a catch block.
Error unexpected(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Error::New(x.what());
  } catch (...) {
    return Error::New("read failed");
  }
}

// Starts a background read with the caller's lock released. co_spawn runs the body at once when
// called on its executor's thread, and a read that completes without waiting would then take the
// lock its caller still holds.
template <class F>
void spawnUnlocked(std::unique_lock<std::mutex>& lk, const asio::any_io_executor& ex, F body) {
  // The state may change before the lock is taken again, so callers go back to the top of their
  // loop afterwards.
  lk.unlock();
  asio::co_spawn(ex, std::move(body), asio::detached);
  lk.lock();
}

}  // namespace

// The state is shared because a background read keeps its own reference and may outlive the
// wrapper.
DeadlineConn::DeadlineConn(ConnPtr c) : s_(std::make_shared<State>()) { s_->inner = std::move(c); }

template <class Direct>
Task<Result<size_t>> DeadlineConn::read(std::span<std::byte> b, Direct direct) {
  auto s = s_;
  std::unique_lock lk(s->mu);
  for (;;) {
    // Checked before the deadline, so bytes that have arrived are handed out even after it has
    // passed. An error is reported once and then cleared.
    if (s->result) {
      auto& r = *s->result;
      if (!r) {
        Error e = r.error();
        s->result.reset();
        co_return Fail(e);
      }
      // What does not fit stays for later reads: with 1000 bytes stored and room for 300, this
      // returns 300 and keeps 700, and the result is dropped once it is empty.
      size_t n = std::min(b.size(), r->Len());
      if (n) std::memcpy(b.data(), r->Bytes().data(), n);
      r->Advance(n);
      if (r->Empty()) s->result.reset();
      co_return n;
    }
    if (s->bgRunning) {
      // Only the caller gives up here; the background read goes on and its result serves a later
      // read.
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      co_await s->waiters.Wait(lk, s->deadline);
      continue;
    }
    if (s->disablePipe) {
      lk.unlock();
      co_return co_await direct();
    }
    if (s->deadline != kNoDeadline) {
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      // Set before the spawn, because the body may finish during it. Set afterwards, it would
      // overwrite the body's false and leave readers waiting for a task that is gone.
      s->bgRunning = true;
      spawnUnlocked(lk, s->inner->Executor(), [s, size = b.size()]() -> Task<> {
        buf::Buffer buffer;
        Result<void> r = Fail(ErrClosed());
        try {
          // A read that outlives its deadline may wait long for the peer: it holds no buffer
          // meanwhile. What the wait fails with the read reports.
          (void)co_await s->inner->WaitReadable();
          buffer = buf::Buffer::New(size);
          r = co_await s->inner->ReadBuffer(buffer);
        } catch (...) {
          // An exception has to become a result too, or bgRunning would stay true.
          r = Fail(unexpected(std::current_exception()));
        }
        std::lock_guard g(s->mu);
        if (r) {
          s->result.emplace(std::move(buffer));
        } else {
          s->result.emplace(Fail(r.error()));
        }
        s->bgRunning = false;
        s->waiters.NotifyAll();
      });
      continue;
    }
    // Set before the mutex is released, so SetReadDeadline cannot miss a read that is about to
    // block in the inner connection.
    s->inRead = true;
    lk.unlock();
    OnExit clear{[&] {
      std::lock_guard g(s->mu);
      s->inRead = false;
    }};
    co_return co_await direct();
  }
}

Task<Result<size_t>> DeadlineConn::Read(std::span<std::byte> b) {
  // Keeps a zero-length read from starting a background read or blocking in the inner connection.
  if (b.empty()) co_return 0;
  co_return co_await read(b, [&]() { return s_->inner->Read(b); });
}

// The inner ReadBuffer moves b's end itself, while a stored result is only copied into the free
// space. The direct flag tells the two apart so that the end moves once: if b grows from 100 to
// 150 bytes directly, 50 is returned and Extend is skipped.
Task<Result<void>> DeadlineConn::ReadBuffer(buf::Buffer& b) {
  bool direct = false;
  auto r = co_await read(b.Free(), [&]() -> Task<Result<size_t>> {
    direct = true;
    size_t before = b.Len();
    auto r = co_await s_->inner->ReadBuffer(b);
    if (!r) co_return Fail(r.error());
    co_return b.Len() - before;
  });
  if (!r) co_return Fail(r.error());
  if (!direct) b.Extend(*r);
  co_return Result<void>{};
}

Task<Result<void>> DeadlineConn::WaitReadable() {
  auto s = s_;
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->result) co_return Result<void>{};
    if (s->bgRunning) {
      // Reports success so that the read that follows returns the deadline error.
      if (passed(s->deadline)) co_return Result<void>{};
      co_await s->waiters.Wait(lk, s->deadline);
      continue;
    }
    if (s->disablePipe) {
      lk.unlock();
      co_return co_await s->inner->WaitReadable();
    }
    // Waiting in the inner connection here would not end at the deadline.
    if (s->deadline != kNoDeadline) co_return Result<void>{};
    s->inRead = true;
    lk.unlock();
    OnExit clear{[&] {
      std::lock_guard g(s->mu);
      s->inRead = false;
    }};
    co_return co_await s->inner->WaitReadable();
  }
}

Result<void> DeadlineConn::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->disablePipe && !s_->inRead) {
      s_->deadline = t;
      // Wakes a waiting read so that it waits again with the new deadline.
      s_->waiters.NotifyAll();
      return {};
    }
    // A plain read is blocked in the inner connection: from now on it is the inner connection's
    // own deadline that counts.
    s_->disablePipe = true;
    s_->deadline = t;
    s_->waiters.NotifyAll();
  }
  // Called with the mutex released, since a read that ends because of it takes the mutex on its
  // way out.
  return s_->inner->SetReadDeadline(t);
}

// Stepping over the wrapper while a background read runs or its result is stored would lose those
// bytes. After the switch to pass-through the stored deadline no longer matters, as the inner
// connection has it.
bool DeadlineConn::ReaderReplaceable() const {
  std::lock_guard lk(s_->mu);
  if (s_->bgRunning || s_->result) return false;
  if (s_->disablePipe) return true;
  return s_->deadline == kNoDeadline;
}

DeadlinePacketConn::DeadlinePacketConn(PacketConnPtr pc) : s_(std::make_shared<State>()) { s_->inner = std::move(pc); }

Task<Result<std::pair<size_t, NetAddr>>> DeadlinePacketConn::ReadFrom(std::span<std::byte> b) {
  auto s = s_;
  std::unique_lock lk(s->mu);
  for (;;) {
    if (auto* fr = std::get_if<FromResult>(&s->result)) {
      auto r = std::move(fr->r);
      s->result = std::monostate{};
      // A WaitReadFrom may be waiting for this slot to become free.
      s->waiters.NotifyAll();
      if (!r) co_return Fail(r.error());
      // A datagram is used once: what does not fit the caller's buffer is gone.
      size_t n = std::min(b.size(), r->first.Len());
      if (n) std::memcpy(b.data(), r->first.Bytes().data(), n);
      co_return std::pair{n, std::move(r->second)};
    }
    // A result still stored here belongs to WaitReadFrom.
    if (s->bgRunning || !std::holds_alternative<std::monostate>(s->result)) {
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      co_await s->waiters.Wait(lk, s->deadline);
      continue;
    }
    if (s->disablePipe) {
      lk.unlock();
      co_return co_await s->inner->ReadFrom(b);
    }
    if (s->deadline != kNoDeadline) {
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      s->bgRunning = true;
      spawnUnlocked(lk, s->inner->Executor(), [s, size = b.size()]() -> Task<> {
        auto buffer = buf::Buffer::New(size);
        FromResult res{Fail(ErrClosed())};
        try {
          auto r = co_await s->inner->ReadFrom(buffer.Free());
          if (r) {
            // ReadFrom filled the free space without moving the buffer's end.
            buffer.Extend(r->first);
            res.r = std::pair{std::move(buffer), std::move(r->second)};
          } else {
            res.r = Fail(r.error());
          }
        } catch (...) {
          res.r = Fail(unexpected(std::current_exception()));
        }
        std::lock_guard g(s->mu);
        s->result = std::move(res);
        s->bgRunning = false;
        s->waiters.NotifyAll();
      });
      continue;
    }
    s->inRead = true;
    lk.unlock();
    OnExit clear{[&] {
      std::lock_guard g(s->mu);
      s->inRead = false;
    }};
    co_return co_await s->inner->ReadFrom(b);
  }
}

Task<Result<Packet>> DeadlinePacketConn::WaitReadFrom() {
  auto s = s_;
  std::unique_lock lk(s->mu);
  for (;;) {
    // The whole packet moves to the caller, buffer included, so nothing is cut to size as in
    // ReadFrom.
    if (auto* wr = std::get_if<WaitResult>(&s->result)) {
      auto r = std::move(wr->r);
      s->result = std::monostate{};
      s->waiters.NotifyAll();
      co_return r;
    }
    if (s->bgRunning || !std::holds_alternative<std::monostate>(s->result)) {
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      co_await s->waiters.Wait(lk, s->deadline);
      continue;
    }
    if (s->disablePipe) {
      lk.unlock();
      co_return co_await s->inner->WaitReadFrom();
    }
    if (s->deadline != kNoDeadline) {
      if (passed(s->deadline)) co_return Fail(ErrDeadlineExceeded());
      // Set before the spawn for the same reason as in the stream read.
      s->bgRunning = true;
      spawnUnlocked(lk, s->inner->Executor(), [s]() -> Task<> {
        WaitResult res{Fail(ErrClosed())};
        try {
          res.r = co_await s->inner->WaitReadFrom();
        } catch (...) {
          res.r = Fail(unexpected(std::current_exception()));
        }
        std::lock_guard g(s->mu);
        s->result = std::move(res);
        s->bgRunning = false;
        s->waiters.NotifyAll();
      });
      continue;
    }
    s->inRead = true;
    lk.unlock();
    OnExit clear{[&] {
      std::lock_guard g(s->mu);
      s->inRead = false;
    }};
    co_return co_await s->inner->WaitReadFrom();
  }
}

Result<void> DeadlinePacketConn::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->disablePipe && !s_->inRead) {
      s_->deadline = t;
      s_->waiters.NotifyAll();
      return {};
    }
    // Nothing sets this back, so later reads go straight to the inner connection.
    s_->disablePipe = true;
    s_->deadline = t;
    s_->waiters.NotifyAll();
  }
  return s_->inner->SetReadDeadline(t);
}

bool DeadlinePacketConn::ReaderReplaceable() const {
  std::lock_guard lk(s_->mu);
  if (s_->bgRunning || !std::holds_alternative<std::monostate>(s_->result)) return false;
  if (s_->disablePipe) return true;
  return s_->deadline == kNoDeadline;
}

namespace {
// Stops at the first connection that must see the reads itself or that wraps nothing; c must not
// be null.
const Conn* innermostReader(const Conn* c) {
  while (c->ReaderReplaceable() && c->Upstream()) c = c->Upstream();
  return c;
}
}  // namespace

bool IsPipe(const Conn* c) {
  return dynamic_cast<const PipeConn*>(c) || dynamic_cast<const PipeConn*>(innermostReader(c));
}

bool IsDeadlineConn(const Conn* c) {
  // c itself is tested first because a deadline wrapper with no deadline set is replaceable, and
  // the walk would step past it to its inner connection.
  return dynamic_cast<const DeadlineConn*>(c) || dynamic_cast<const DeadlineConn*>(innermostReader(c));
}

ConnPtr NewDeadlineConn(ConnPtr c) {
  if (IsPipe(c.get()) || IsDeadlineConn(c.get())) return c;
  return std::make_shared<DeadlineConn>(std::move(c));
}

// Wraps every time, without the check that the stream version makes.
PacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc) { return std::make_shared<DeadlinePacketConn>(std::move(pc)); }

}  // namespace vantorel::net
