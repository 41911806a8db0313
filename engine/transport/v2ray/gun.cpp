#include "transport/v2ray/gun.h"

#include <array>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/tls/conn.h"

namespace vantorel::v2ray::gun {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);

const Error& errInvalidLength() {
  static const Error& e = *new Error(Error::New("invalid length"));
  return e;
}

// Counts one byte per started group of 7 bits, and 1 for zero. For 300, one shift leaves 2, which
// is below 0x80, so the result is 2.
size_t uvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The 6 + L header bytes of a message with an n-byte payload, written at out.
void putHeader(std::byte* out, size_t n, size_t l) {
  // Covers the tag, the varint and the payload but not the 5 bytes of flag and length: n = 300
  // with l = 2 gives 303.
  uint32_t grpcLen = uint32_t(1 + l + n);
  out[0] = std::byte{0};
  out[1] = std::byte(grpcLen >> 24);
  out[2] = std::byte(grpcLen >> 16);
  out[3] = std::byte(grpcLen >> 8);
  out[4] = std::byte(grpcLen);
  out[5] = std::byte{0x0A};
  uint64_t v = n;
  for (size_t i = 0; i < l; ++i) {
    // Low 7 bits first, with the top bit set on all but the last byte, so 300 becomes AC 02. This
    // relies on l being uvarintLen(n).
    out[6 + i] = std::byte((v & 0x7F) | (i + 1 < l ? 0x80 : 0));
    v >>= 7;
  }
}

// The varint length that makes a message's gRPC length (bytes 1..4 of head) consistent; 1 when
// none does.
size_t varintGuess(const std::byte* head) {
  uint64_t total = (uint64_t(head[1]) << 24) | (uint64_t(head[2]) << 16) | (uint64_t(head[3]) << 8) | uint64_t(head[4]);
  for (size_t l = 1; l <= 5 && l < total; ++l) {
    if (uvarintLen(total - 1 - l) == l) return l;
  }
  return 1;
}

}  // namespace

std::string ServiceNameToPath(std::string_view name) {
  if (name.starts_with("/")) return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

// ---- Conn ----------------------------------------------------------------------------------------
struct Conn::State {
  std::mutex mu;
  // Signalled when a writer arrives, when init finishes and when the conn closes, which are the
  // events that writer() and Init wait for.
  net::Waiters waiters;
  enum class Init { Idle, Running, Done } init = Init::Idle;
  InitFunc initFn;
  std::optional<Error> initErr;
  net::ConnPtr reader, writer;
  bool closed = false;
  std::function<void()> closeHook;
  NetAddr local, remote;
  // The deadline: a context whose end closes the conn.
  std::optional<Context> deadlineCtx;
  CancelFunc deadlineCancel;
  CancelRegistration deadlineReg;
};

Conn::Conn(asio::any_io_executor ex, InitFunc init, net::ConnPtr writer, std::function<void()> closeHook)
    : ex_(std::move(ex)), s_(std::make_shared<State>()) {
  s_->initFn = std::move(init);
  s_->writer = std::move(writer);
  s_->closeHook = std::move(closeHook);
}

Conn::~Conn() { (void)Close(); }

// The closed flag is tested under the lock that stores the writer. A stream that opens after Close
// has run is therefore closed here, since Close has already taken what it will close.
void Conn::SetWriter(net::ConnPtr w) {
  bool closed;
  {
    std::lock_guard lk(s_->mu);
    closed = s_->closed;
    if (!closed) {
      s_->writer = w;
      s_->waiters.NotifyAll();
    }
  }
  if (closed) (void)w->Close();
}

void Conn::SetAddrs(NetAddr local, NetAddr remote) {
  std::lock_guard lk(s_->mu);
  s_->local = std::move(local);
  s_->remote = std::move(remote);
}

NetAddr Conn::LocalAddr() const {
  std::lock_guard lk(s_->mu);
  return s_->local;
}

NetAddr Conn::RemoteAddr() const {
  std::lock_guard lk(s_->mu);
  return s_->remote;
}

Task<Result<void>> Conn::Init() {
  // A copy, so that the state and the mutex held by lk outlive the Conn if it is destroyed during
  // a wait.
  auto s = s_;
  std::unique_lock lk(s->mu);
  if (s->init == State::Init::Idle) {
    s->init = State::Init::Running;
    // Moved into this frame and kept there until the task ends, because a coroutine lambda reaches
    // its captures through the lambda object. Moving it out also drops what it captured once Init
    // is over.
    InitFunc fn = std::move(s->initFn);
    lk.unlock();
    // This stands as the result when the conn was built without an init function.
    Result<net::ConnPtr> r = Fail(net::ErrClosed());
    if (fn) {
      auto t = fn(*this);
      r = co_await std::move(t);
    }
    net::ConnPtr toClose;
    lk.lock();
    if (s->closed) {
      // Closed while the request ran: whatever came of it, the tunnel is gone.
      if (r) toClose = std::move(*r);
      s->initErr = net::ErrClosed();
    } else if (!r) {
      s->initErr = r.error();
      // Writes pending and to come report the init error.
      toClose = std::move(s->writer);
    } else {
      s->reader = std::move(*r);
    }
    s->init = State::Init::Done;
    s->waiters.NotifyAll();
    lk.unlock();
    // Called without the mutex, so that whatever the close sets off can lock this state.
    if (toClose) (void)toClose->Close();
    lk.lock();
  }
  while (s->init != State::Init::Done) co_await s->waiters.Wait(lk);
  if (s->initErr) co_return Fail(*s->initErr);
  co_return Result<void>{};
}

size_t Conn::takePending(std::span<std::byte> to) {
  size_t n = std::min(to.size(), pendLen_ - pendAt_);
  if (n) std::memcpy(to.data(), pend_.data() + pendAt_, n);
  pendAt_ += n;
  return n;
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> b) {
  if (auto r = co_await Init(); !r) co_return Fail(r.error());
  if (b.empty()) co_return size_t{0};
  net::ConnPtr rd;
  {
    std::lock_guard lk(s_->mu);
    rd = s_->reader;
  }
  if (!rd) co_return Fail(net::ErrClosed());
  for (;;) {
    if (remain_ > 0) {
      auto to = b.first(std::min(b.size(), remain_));
      Result<size_t> n = takePending(to);
      if (*n == 0) n = co_await rd->Read(to);
      if (n) remain_ -= *n;
      co_return n;
    }
    // Flag, length and field tag, none of them checked: the varint alone gives the length. An
    // end inside them is a clean end of stream.
    std::byte head[6];
    for (size_t got = 0; got < sizeof(head);) {
      auto to = std::span(head).subspan(got);
      Result<size_t> n = takePending(to);
      if (*n == 0) n = co_await rd->Read(to);
      if (!n) {
        if (n.error().Is(net::ErrEOF())) co_return Fail(net::ErrEOF());
        co_return Fail(n.error());
      }
      got += *n;
    }
    // The gRPC length tells how long the varint is when the peer wrote it consistently, so the
    // varint is read in one go rather than a byte at a time. A wrong guess reads past the varint:
    // those bytes are kept for the reads after it.
    uint64_t v = 0;
    std::array<std::byte, 10> vb;
    size_t want = varintGuess(head), got = 0, i = 0;
    for (;; ++i) {
      if (i == got) {
        if (i == vb.size()) co_return Fail(errInvalidLength());
        auto to = std::span(vb).subspan(got, std::max(want, got + 1) - got);
        auto n = co_await rd->Read(to);
        if (!n) co_return Fail(errInvalidLength());
        got += *n;
      }
      uint8_t x = uint8_t(vb[i]);
      if (x < 0x80) {
        if (i == 9 && x > 1) co_return Fail(errInvalidLength());
        v |= uint64_t(x) << (7 * i);
        break;
      }
      v |= uint64_t(x & 0x7F) << (7 * i);
    }
    // Nothing is pending here: a guess reads at most 4 bytes past the varint, and the head took
    // them.
    if (size_t past = got - (i + 1)) {
      std::memcpy(pend_.data(), vb.data() + i + 1, past);
      pendAt_ = 0;
      pendLen_ = past;
    }
    remain_ = size_t(v);  // an empty message is skipped
  }
}

Task<Result<void>> Conn::WaitReadable() {
  if (pendAt_ < pendLen_) co_return Result<void>{};
  net::ConnPtr rd;
  {
    std::lock_guard lk(s_->mu);
    if (s_->init != State::Init::Done) co_return Result<void>{};
    rd = s_->reader;
  }
  if (!rd) co_return Result<void>{};
  co_return co_await rd->WaitReadable();
}

// Init being Done ends the wait even without a writer, so a failed request wakes pending writes
// instead of leaving them suspended. A recorded init error takes precedence; ErrClosedPipe is the
// answer when there is none.
Task<Result<net::ConnPtr>> Conn::writer() {
  auto s = s_;
  std::unique_lock lk(s->mu);
  while (!s->writer && !s->closed && s->init != State::Init::Done) co_await s->waiters.Wait(lk);
  if (s->writer && !s->closed) co_return s->writer;
  if (s->initErr) co_return Fail(*s->initErr);
  co_return Fail(net::ErrClosedPipe());
}

// n is the payload size to report on success; b itself is longer by the header.
Task<Result<size_t>> Conn::writeMessage(buf::Buffer b, size_t n) {
  auto w = co_await writer();
  if (!w) co_return Fail(w.error());
  auto r = co_await (*w)->WriteBuffer(std::move(b));
  if (!r) {
    // A stream that failed because the request did: report why.
    if (auto ir = co_await Init(); !ir) co_return Fail(ir.error());
    co_return Fail(r.error());
  }
  co_return n;
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> b) {
  const size_t n = b.size(), l = uvarintLen(n);
  auto m = buf::Buffer::New(6 + l + n);
  // Header and payload share one buffer, so the message reaches the writer in a single call.
  m.Extend(6 + l + n);
  putHeader(m.Raw(), n, l);
  if (n) std::memcpy(m.Raw() + 6 + l, b.data(), n);
  co_return co_await writeMessage(std::move(m), n);
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  // Taken before the header goes in, since the varint must count the payload alone.
  const size_t n = b.Len(), l = uvarintLen(n);
  // A 300-byte payload needs 6 + 2 = 8 bytes of front room to be framed in place. With less, Write
  // copies it into a new buffer.
  if (b.Start() < 6 + l) {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  putHeader(b.ExtendHeader(6 + l).data(), n, l);
  auto r = co_await writeMessage(std::move(b), n);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

namespace {
// Holding c keeps the Conn alive while the writer() task, which uses its members, is suspended. If
// no writer ever comes, there is nothing to end.
Task<> endWrites(std::shared_ptr<Conn> c, Task<Result<net::ConnPtr>> writer) {
  auto w = co_await std::move(writer);
  if (w) (void)(*w)->CloseWrite();
}
}  // namespace

// Returns before anything has been ended: the work runs on ex_, so the call is possible while the
// stream is still being opened, and its outcome is not reported. The Conn must be owned by a
// shared_ptr.
Result<void> Conn::CloseWrite() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, endWrites(self, writer()), asio::detached);
  return {};
}

Result<void> Conn::Close() { return end(false); }
Result<void> Conn::Abort() { return end(true); }

Result<void> Conn::end(bool reset) {
  net::ConnPtr w, rd;
  std::function<void()> hook;
  CancelFunc cancel;
  CancelRegistration reg;
  {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return {};
    s_->closed = true;
    w = std::move(s_->writer);
    rd = std::move(s_->reader);
    hook = std::move(s_->closeHook);
    cancel = std::move(s_->deadlineCancel);
    reg = std::move(s_->deadlineReg);
    s_->deadlineCtx.reset();
    s_->waiters.NotifyAll();
  }
  reg.Stop();
  if (cancel) cancel();
  std::vector<Error> errs;
  if (w) {
    if (auto r = reset ? w->Abort() : w->Close(); !r) errs.push_back(r.error());
  }
  if (rd && rd != w) {
    if (auto r = rd->Close(); !r) errs.push_back(r.error());
  }
  if (hook) hook();
  if (errs.empty()) return {};
  return Fail(Error::Join(errs));
}

Result<void> Conn::SetDeadline(net::TimePoint t) {
  std::optional<Context> ctx;
  CancelFunc cancel;
  CancelRegistration reg;
  if (t != net::kNoDeadline) {
    auto [c, cf] = WithDeadline(Context::Background(), t);
    ctx = c;
    cancel = std::move(cf);
    // Weak, because the registration is stored in the conn's own state and a strong pointer there
    // would keep the conn alive.
    std::weak_ptr<Conn> weak = weak_from_this();
    reg = c.OnCancel([weak](const Error& e) {
      // Replacing or clearing a deadline cancels its old context, and that must not close the
      // tunnel; only expiry does.
      if (!e.Is(ErrDeadlineExceeded())) return;
      if (auto conn = weak.lock()) (void)conn->Close();
    });
  }
  {
    std::lock_guard lk(s_->mu);
    if (!s_->closed) {
      // For kNoDeadline the locals are empty, so the swap clears the stored deadline and leaves
      // the old one here to be cancelled.
      std::swap(s_->deadlineCtx, ctx);
      std::swap(s_->deadlineCancel, cancel);
      std::swap(s_->deadlineReg, reg);
    }
  }
  // The timer replaced (or the new one, on a closed conn) is dropped.
  reg.Stop();
  if (cancel) cancel();
  return {};
}

// ---- Transport -----------------------------------------------------------------------------------
struct Transport::DialState {
  bool done = false;
  std::optional<Error> err;
  net::Waiters waiters;
};

Transport::Transport(DialFunc dial, std::optional<v2ray::TLSConfig> tls, Config cfg)
    : dial_(std::move(dial)), tls_(std::move(tls)), cfg_(std::move(cfg)), ctx_(Context::Background()) {
  headers_ = {{"content-type", "application/grpc"},
              {"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
}

Transport::~Transport() { (void)Close(); }

size_t Transport::NumConns() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

Task<Result<http::H2ClientConnPtr>> Transport::dialConn() {
  auto [dctx, cancel] = WithTimeout(ctx_, kDialTimeout);
  std::string network = "tcp", address = cfg_.Host;
  auto raw = co_await dial_(dctx, network, address);
  if (!raw) {
    cancel();
    co_return Fail(raw.error());
  }
  net::ConnPtr c = std::move(*raw);
  if (tls_) {
    auto t = co_await v2ray::StreamTLSConn(dctx, c, *tls_);
    if (!t) {
      (void)c->Close();
      cancel();
      co_return Fail(t.error());
    }
    if (!tls_->Reality) {
      auto* tc = dynamic_cast<tls::Conn*>(t->get());
      std::string proto = tc ? tc->State().NegotiatedProtocol : std::string();
      if (proto != "h2") {
        (void)(*t)->Close();
        cancel();
        co_return Fail(Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2"));
      }
    }
    c = std::move(*t);
  }
  cancel();
  http::H2ClientOptions o;
  o.ReadIdleTimeout = std::chrono::seconds(std::max(cfg_.PingInterval, 0));
  o.InitialStreamWindow = kStreamWindow;
  o.InitialConnWindow = kConnWindow;
  o.MaxReadFrameSize = kMaxFrame;
  auto h = http::NewH2ClientConn(c, o);
  if (!h) {
    (void)c->Close();
    co_return Fail(h.error());
  }
  co_return std::move(*h);
}

// Drops lost connections, then takes the first one with room for another stream. Failing that, it
// joins the dial under way or starts one. After a shared dial succeeds, the loop searches again
// instead of taking the new connection directly, because other waiters may have filled it by then.
Task<Result<http::H2ClientConnPtr>> Transport::getConn() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    std::erase_if(conns_, [](const http::H2ClientConnPtr& c) { return c->Closed(); });
    for (auto& c : conns_) {
      if (c->CanTakeNewRequest()) co_return c;
    }
    if (!dialing_) break;
    // One dial at a time: the requests that came meanwhile share its outcome.
    auto d = dialing_;
    while (!d->done) co_await d->waiters.Wait(lk);
    if (d->err) co_return Fail(*d->err);
  }
  auto d = std::make_shared<DialState>();
  // Set before the unlock, so that a request arriving during the dial finds it and waits rather
  // than dialing too.
  dialing_ = d;
  lk.unlock();
  auto r = co_await dialConn();
  lk.lock();
  dialing_ = nullptr;
  d->done = true;
  // Close cannot reach a connection that is still being dialed, so one that arrives afterwards is
  // closed here and the waiters get ErrClosed.
  if (r && closed_) {
    (void)(*r)->Close();
    r = Fail(net::ErrClosed());
  }
  if (r) {
    conns_.push_back(*r);
  } else {
    d->err = r.error();
  }
  d->waiters.NotifyAll();
  co_return r;
}

namespace {
// A tunnel's response head: 200, and no grpc-status other than 0 (a call refused at once comes
// as a head that carries its status and ends the stream).
Result<void> checkHead(const http::H2ResponseHead& h) {
  if (h.Status != 200) {
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(h.Status));
    return Fail(Errorf("grpc: unexpected response status %d %s", h.Status, std::string(text)));
  }
  if (auto st = http::H2HeaderValue(h.Header, "grpc-status"); st && *st != "0") {
    auto msg = http::H2HeaderValue(h.Header, "grpc-message");
    return Fail(Errorf("grpc: call failed with grpc-status %s%s", std::string(*st),
                       msg && !msg->empty() ? ": " + std::string(*msg) : std::string()));
  }
  return {};
}
}  // namespace

Task<Result<net::ConnPtr>> Transport::runRequest(Conn& c) {
  for (int attempt = 0;; ++attempt) {
    auto h2 = co_await getConn();
    if (!h2) co_return Fail(h2.error());
    const auto& tc = (*h2)->Conn();
    c.SetAddrs(tc->LocalAddr(), tc->RemoteAddr());
    http::H2Request req;
    req.Method = "POST";
    req.Scheme = "https";
    req.Authority = cfg_.Host;
    req.Path = ServiceNameToPath(cfg_.ServiceName.empty() ? std::string_view("GunService") : cfg_.ServiceName);
    req.Header = headers_;
    req.StreamBody = true;
    auto st = co_await (*h2)->OpenStream(ctx_, std::move(req));
    if (!st) {
      // The connection filled up or went away between the pick and the request: once more.
      if (attempt == 0 && !ctx_.Done()) continue;
      co_return Fail(st.error());
    }
    c.SetWriter(*st);
    Context rctx = ctx_;
    CancelFunc rcancel;
    const bool unproven = !answered_.load();
    if (unproven) std::tie(rctx, rcancel) = WithTimeout(ctx_, kFirstResponseTimeout);
    auto head = co_await (*st)->Response(rctx);
    // Asked before rcancel, which ends rctx too: only the wait's own end is its time-out.
    const bool timedOut = !head && unproven && rctx.Done() && !ctx_.Done();
    if (rcancel) rcancel();
    if (!head) {
      if (timedOut) {
        co_return Fail(Errorf("grpc: no response from %s within %d s", cfg_.Host,
                              int(std::chrono::duration_cast<std::chrono::seconds>(kFirstResponseTimeout).count())));
      }
      co_return Fail(head.error());
    }
    if (auto ok = checkHead(*head); !ok) {
      (void)(*st)->Close();
      co_return Fail(ok.error());
    }
    answered_.store(true);
    co_return net::ConnPtr(std::move(*st));
  }
}

namespace {

// The tunnel's request, on a task of its own (the conn lives in this frame until it is done).
Task<> runInit(ConnPtr c) { (void)co_await c->Init(); }

}  // namespace

Task<Result<ConnPtr>> Transport::Dial() {
  auto ex = co_await asio::this_coro::executor;
  count_->fetch_add(1);
  auto self = shared_from_this();
  auto c = std::make_shared<Conn>(
      ex, [self](Conn& c) { return self->runRequest(c); }, nullptr, [count = count_] { count->fetch_sub(1); });
  Spawn(ex, runInit(c));
  co_return c;
}

Result<void> Transport::Close() {
  std::vector<http::H2ClientConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    conns.swap(conns_);
  }
  // closed_ is already set by now, so a getConn woken by the cancellation refuses instead of
  // dialing again.
  cancel_();
  for (auto& c : conns) (void)c->Close();
  return {};
}

// ---- Client --------------------------------------------------------------------------------------
Client::Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
    : maker_(std::move(maker)), maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams) {
  // With no limit at all, getTransport would never share a busy transport and would make a new one
  // for each simultaneous tunnel.
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConnections_ = 1;
}

Client::~Client() { (void)Close(); }

// Looks at the least loaded transport, the oldest on a tie, and reuses it if idle. With
// maxConnections 2 and minStreams 3, tunnels one to three share the first transport, the fourth
// finds 3 there and makes a second, and from then on the least loaded is used. maxStreams_ counts
// only when maxConnections_ is below 1.
TransportPtr Client::getTransport() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  int64_t bestN = 0;
  for (auto& t : transports_) {
    int64_t n = t->Count();
    if (!best || n < bestN) {
      best = t;
      bestN = n;
    }
  }
  bool use = false;
  if (best) {
    if (bestN == 0) {
      use = true;
    } else if (maxConnections_ >= 1) {
      use = int(transports_.size()) >= maxConnections_ || bestN < minStreams_;
    } else {
      use = maxStreams_ > 0 && bestN < maxStreams_;
    }
  }
  if (use) return best;
  // The maker runs with mu_ held, so it must not call back into this client.
  auto t = maker_();
  transports_.push_back(t);
  return t;
}

Task<Result<ConnPtr>> Client::Dial() {
  auto t = getTransport();
  co_return co_await t->Dial();
}

Result<void> Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(transports_);
  }
  // A failed close does not stop the loop; the errors are returned joined.
  std::vector<Error> errs;
  for (auto& t : all) {
    if (auto r = t->Close(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  return Fail(Error::Join(errs));
}

size_t Client::NumTransports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

}  // namespace vantorel::v2ray::gun
