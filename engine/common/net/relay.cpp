#include "common/net/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"

namespace vantorel::net {
namespace {

std::atomic<uint64_t> spliceCopies{0}, bufferCopies{0};

struct Counters {
  std::vector<CountFunc> fns;
  void operator()(size_t n) const {
    for (auto& f : fns) f(n);
  }
};

bool isEOF(const Error& e) { return e.Is(ErrEOF()); }

// Whether a failed read means the source broke (a reset by its peer, a time-out, a protocol's
// error) rather than that this side closed or cancelled it.
bool brokeOff(const Error& e) { return !ClosedHere(e); }

// Which side an error of a copy came from.
struct Failed {
  bool read = false;
};

// The most one read takes: a whole number of the writer's frames when it frames its writes.
size_t readRoom(const Conn& dst) {
  size_t room = buf::kBufferSize;
  if (size_t unit = dst.WriteUnit(); unit > 0 && unit < room) room -= room % unit;
  return room;
}

// A chunk to read into, with the room dst's layers want in front of their writes (a frame
// header goes there in place of a copy of the payload behind it), within the pool's relay class
// as long as a framing writer's whole units allow.
buf::Buffer chunkFor(const Conn& dst) {
  size_t room = readRoom(dst), front = dst.FrontHeadroom();
  if (front > room / 2) front = 0;
  if (room + front > buf::kBufferSize) {
    if (dst.WriteUnit() == 0)
      room = buf::kBufferSize - front;
    else
      front = 0;
  }
  return buf::Buffer::WithHeadroom(front, front + room);
}

Task<Result<void>> copyChunk(Conn& dst, Conn& src, const Counters& rc, const Counters& wc, bool& eof, Failed& f) {
  // The chunk is taken once there is something to read: an idle connection holds none. What the
  // wait fails with the read reports.
  (void)co_await src.WaitReadable();
  auto b = chunkFor(dst);
  auto r = co_await src.ReadBuffer(b);
  if (!r) {
    if (isEOF(r.error())) {
      eof = true;
      co_return Result<void>{};
    }
    f.read = true;
    co_return Fail(r.error());
  }
  size_t n = b.Len();
  if (n == 0) co_return Result<void>{};
  rc(n);
  auto w = co_await dst.WriteBuffer(std::move(b));
  if (!w) co_return Fail(w.error());
  wc(n);
  co_return Result<void>{};
}

Task<Result<void>> bufferCopy(Conn& dst, Conn& src, const Counters& rc, const Counters& wc, Failed& f) {
  bufferCopies.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    bool eof = false;
    auto r = co_await copyChunk(dst, src, rc, wc, eof, f);
    if (!r) co_return r;
    if (eof) co_return Result<void>{};
  }
}

#ifdef __linux__
Error sysError(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// A pipe for splice, sized once when it is made. Connections are often short, so empty pipes
// are kept per thread for the next copy instead of paying pipe2, the resize and two closes each
// time; a pipe that may still hold bytes is closed, never reused.
struct splicePipe {
  int rd = -1, wr = -1;
  size_t chunk = 0;
};

class pipePool {
 public:
  ~pipePool() {
    for (auto& p : free_) closePipe(p);
  }
  std::optional<splicePipe> Get() {
    if (!free_.empty()) {
      auto p = free_.back();
      free_.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    // A larger pipe moves more per call; the default (64 KiB) still works when the system refuses.
    int psize = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return splicePipe{fds[0], fds[1], psize > 0 ? static_cast<size_t>(psize) : 65536};
  }
  void Put(const splicePipe& p) {
    if (free_.size() < kMaxFree) {
      free_.push_back(p);
    } else {
      closePipe(p);
    }
  }
  static void closePipe(const splicePipe& p) {
    ::close(p.rd);
    ::close(p.wr);
  }
  static pipePool& Local() {
    thread_local pipePool pool;
    return pool;
  }

 private:
  // Few: idle pipes still count against the per-user pipe memory limit.
  static constexpr size_t kMaxFree = 8;
  std::vector<splicePipe> free_;
};

// Makes the socket non-blocking unless Asio already did (it does before its first operation);
// saves an ioctl per socket and direction.
void ensureNonBlocking(asio::ip::tcp::socket& s) {
  if (s.native_non_blocking()) return;
  error_code ec;
  s.native_non_blocking(true, ec);
}

// Kernel-side copy between two sockets through a pipe: nothing crosses into user space.
Task<Result<void>> spliceCopy(TcpConn& dst, TcpConn& src, const Counters& rc, const Counters& wc, Failed& f) {
  // The coroutine stays on this thread: both sockets' executors run here (see CopyConn).
  auto got = pipePool::Local().Get();
  if (!got) co_return co_await bufferCopy(dst, src, rc, wc, f);
  spliceCopies.fetch_add(1, std::memory_order_relaxed);
  struct PipeGuard {
    splicePipe p;
    bool empty = true;  // false while bytes read into the pipe have not all left it
    ~PipeGuard() {
      if (empty) {
        pipePool::Local().Put(p);
      } else {
        pipePool::closePipe(p);
      }
    }
  } guard{*got};
  const splicePipe& p = guard.p;
  ensureNonBlocking(src.Socket());
  ensureNonBlocking(dst.Socket());
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    int sfd = src.NativeHandle();
    f.read = true;  // until the bytes are in the pipe
    if (sfd < 0) co_return Fail(ErrClosed());
    guard.empty = false;  // a partial splice leaves bytes in the pipe until they are written
    ssize_t n = ::splice(sfd, nullptr, p.wr, nullptr, p.chunk, kFlags);
    if (n == 0) {
      guard.empty = true;
      co_return Result<void>{};
    }
    if (n < 0) {
      int e = errno;
      // splice reports an error only when it moved nothing: the pipe is as empty as before, and
      // a connection that ends in a reset (a common end) gives its pipe back too.
      guard.empty = true;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return Fail(sysError(e));
      if (auto r = co_await src.WaitReadiness(); !r) co_return r;
      continue;
    }
    f.read = false;
    rc(static_cast<size_t>(n));
    // Drain the pipe completely, so the next read starts with an empty pipe.
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      int dfd = dst.NativeHandle();
      if (dfd < 0) co_return Fail(ErrClosed());
      ssize_t m = ::splice(p.rd, nullptr, dfd, nullptr, left, kFlags);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        wc(static_cast<size_t>(m));
        continue;
      }
      int e = m < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return Fail(sysError(e));
      if (auto r = co_await dst.WaitWritable(); !r) co_return r;
    }
    guard.empty = true;
  }
}
#endif

Task<Result<void>> copyConn(Conn& dst, Conn& src, Failed& f);

}  // namespace

namespace detail {
uint64_t SpliceCopies() { return spliceCopies.load(); }
uint64_t BufferCopies() { return bufferCopies.load(); }
}  // namespace detail

Task<Result<void>> CopyConn(Conn& dst, Conn& src) {
  Failed f;
  co_return co_await copyConn(dst, src, f);
}

namespace {
Task<Result<void>> copyConn(Conn& dst, Conn& src, Failed& f) {
  Counters rc, wc;
  Conn* d = &dst;
  for (;;) {
    Conn* up = d->Upstream();
    if (!up) break;
    if (d->WriterReplaceable()) {
      d = up;
    } else if (auto f = d->UnwrapWriter()) {
      wc.fns.push_back(std::move(f));
      d = up;
    } else {
      break;
    }
  }
  Conn* s = &src;
  for (;;) {
    // What a wrapper holds is older than anything below it: hand it on first.
    while (auto cached = s->ReadCached()) {
      size_t n = cached->Len();
      if (n == 0) break;
      rc(n);
      if (auto w = co_await d->WriteBuffer(std::move(*cached)); !w) co_return w;
      wc(n);
    }
    Conn* up = s->Upstream();
    if (up && s->ReaderReplaceable()) {
      s = up;
      continue;
    }
    if (up) {
      if (auto f = s->UnwrapReader()) {
        rc.fns.push_back(std::move(f));
        s = up;
        continue;
      }
    }
    if (s->ReaderPossiblyReplaceable()) {
      bool eof = false;
      if (auto r = co_await copyChunk(*d, *s, rc, wc, eof, f); !r) co_return r;
      if (eof) co_return Result<void>{};
      continue;
    }
    break;
  }
#ifdef __linux__
  auto* ts = dynamic_cast<TcpConn*>(s);
  auto* td = dynamic_cast<TcpConn*>(d);
  // splice works on the descriptors directly, so it runs only where both sockets live: then no
  // Close can swap a descriptor away between two of its calls.
  if (ts && td && InThread(ts->Executor()) && InThread(td->Executor()))
    co_return co_await spliceCopy(*td, *ts, rc, wc, f);
#endif
  co_return co_await bufferCopy(*d, *s, rc, wc, f);
}
}  // namespace

bool ClosedHere(const Error& e) {
  return e.Is(ErrClosed()) || e.Is(ErrClosedPipe()) || e.Is(vantorel::ErrCanceled()) ||
         e.Is(std::make_error_code(std::errc::operation_canceled)) ||
         e.Is(std::make_error_code(std::errc::bad_file_descriptor));
}

bool ClosedOrCancelled(const Error& e) {
  static const std::error_code codes[] = {
      std::make_error_code(std::errc::broken_pipe),        std::make_error_code(std::errc::connection_reset),
      std::make_error_code(std::errc::not_connected),      std::make_error_code(std::errc::operation_canceled),
      std::make_error_code(std::errc::timed_out),          std::make_error_code(std::errc::bad_file_descriptor),
      std::make_error_code(std::errc::connection_aborted),
  };
  // A closed pipe is one this side closed: a stream that cannot half-close is closed whole when
  // its client ends, and its read then fails so.
  if (e.Is(ErrEOF()) || e.Is(ErrClosed()) || e.Is(ErrClosedPipe()) || e.Is(ErrDeadlineExceeded()) ||
      e.Is(vantorel::ErrCanceled()) || e.Is(vantorel::ErrDeadlineExceeded()))
    return true;
  for (auto& c : codes)
    if (e.Is(c)) return true;
  return false;
}

void CloseWriteOrClose(Conn& c) {
  for (Conn* x = &c; x; x = x->Upstream()) {
    auto r = x->CloseWrite();
    if (r || !r.error().Is(ErrNotSupported())) return;
  }
  (void)c.Close();
}

bool NeedHandshake(const Conn* c) { return c && c->NeedHandshake(); }

Task<> Relay(ConnPtr left, ConnPtr right) { (void)co_await RelayAndReport(std::move(left), std::move(right)); }

Task<std::optional<Error>> RelayAndReport(ConnPtr left, ConnPtr right) {
  struct Closer {
    ConnPtr& l;
    ConnPtr& r;
    ~Closer() {
      (void)l->Close();
      (void)r->Close();
    }
  } closer{left, right};
  // The error reading right ended its direction with (its end of stream is none), and the one
  // writing to it failed with.
  auto failed = std::make_shared<std::optional<Error>>();
  auto writeFailed = std::make_shared<std::optional<Error>>();
  // Whether a write found a side broken (its peer reset it, or a protocol's stream failed): the
  // other direction's read of that side may then fail only as cancelled by our close of it, and it
  // passes the break on all the same. In this frame, which outlives both directions.
  std::atomic<bool> leftBroken{false}, rightBroken{false};
  auto direction = [](ConnPtr dst, ConnPtr src, std::shared_ptr<std::optional<Error>> out,
                      std::shared_ptr<std::optional<Error>> wout, std::atomic<bool>* dstBroken,
                      const std::atomic<bool>* srcBroken) -> Task<> {
    Failed f;
    auto r = co_await copyConn(*dst, *src, f);
    if (r) {
      CloseWriteOrClose(*dst);
    } else {
      if (out && f.read) *out = r.error();
      if (wout && !f.read) *wout = r.error();
      if (!f.read && brokeOff(r.error())) dstBroken->store(true);
      // A source that broke is passed on as a reset: closed in order, the destination would read
      // a clean end, and a body that runs to the end of the connection would look complete.
      if (f.read && (brokeOff(r.error()) || srcBroken->load())) {
        (void)dst->Abort();
      } else {
        (void)dst->Close();
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (direction(left, right, failed, nullptr, &leftBroken, &rightBroken) &&
            direction(right, left, nullptr, writeFailed, &rightBroken, &leftBroken));
  // A stream that failed under a write (its session ended) is closed then, and its read ends only
  // as closed here: the write's error is how it broke.
  if (*writeFailed && (!*failed || ClosedOrCancelled(**failed)) && !ClosedOrCancelled(**writeFailed))
    co_return std::move(*writeFailed);
  co_return std::move(*failed);
}

}  // namespace vantorel::net
