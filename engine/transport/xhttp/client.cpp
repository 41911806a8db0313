#include "transport/xhttp/client.h"

#include <openssl/rand.h>

#include <boost/url/parse.hpp>

#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/sync.h"
#include "transport/xhttp/browser_headers.h"

namespace vantorel::xhttp {
namespace {

// How long Close gives a packet-up connection's last batch.
constexpr auto kLastBatchWait = std::chrono::seconds(1);

// Allocated once and not freed, so the reference stays valid even while other static objects are
// destroyed at exit.
const Error& errUseOfClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

Error modeNotImplemented(std::string_view mode) { return Errorf("xhttp mode %s is not implemented yet", mode); }

// The rest of a response body, dropped; then closed.
Task<void> drain(ReadCloserPtr body) {
  std::vector<std::byte> buf(16 * 1024);
  // The loop ends at the first failed read, so the end of the body has to arrive as a failure; a
  // read of zero bytes just goes round again.
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) break;
  }
  (void)body->Close();
}

// The write end of a stream mode's body pipe. A failed upload closes it with its error, which
// later writes report.
class pipeWriter final : public WriteCloser {
 public:
  explicit pipeWriter(std::shared_ptr<net::PipeConn> p) : p_(std::move(p)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (auto e = error()) co_return Fail(*e);
    auto n = co_await p_->Write(b);
    // A write that was waiting in the pipe when the upload failed comes back with the pipe's own
    // error; this second look replaces it with the cause. With no recorded error, as after a plain
    // Close, the pipe's result goes out unchanged.
    if (!n) {
      if (auto e = error()) co_return Fail(*e);
    }
    co_return n;
  }
  Result<void> Close() override { return p_->Close(); }
  // The body's end: the request's body ends (END_STREAM, the last chunk) once what was written
  // has gone, and its response, the download, goes on.
  Result<void> CloseWrite() override { return p_->Close(); }
  // Records the error before closing the pipe, because a writer woken by the close must already
  // find it. The first error stays, whatever later calls bring.
  void CloseWithError(Error e) {
    {
      std::lock_guard lk(mu_);
      if (!err_) err_ = std::move(e);
    }
    (void)p_->Close();
  }

 private:
  std::optional<Error> error() {
    std::lock_guard lk(mu_);
    return err_;
  }
  std::shared_ptr<net::PipeConn> p_;
  std::mutex mu_;
  std::optional<Error> err_;
};

// The upload side of a packet-up connection: bytes collect in a batch from its first byte until
// its timer fires, then go out as one numbered request; a batch that reaches the post size goes
// as soon as the interval since the previous post began has passed. Sends never overlap:
// writers wait while one runs.
class PacketUpWriter final : public WriteCloser, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(asio::any_io_executor ex, const Context& parent, std::shared_ptr<const Config> cfg, int32_t postSize,
                 Range interval, std::string sessionId, HTTPTransportPtr transport)
      : ex_(std::move(ex)),
        cfg_(std::move(cfg)),
        postSize_(size_t(std::max(postSize, 1))),
        interval_(interval),
        sessionId_(std::move(sessionId)),
        transport_(std::move(transport)) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }

  // Returns b.size() once all bytes are in the batch, not once they are sent. The failure of a
  // full batch is reported by the write that filled it, that of a timer's batch by a later write.
  // The object must be owned by a shared_ptr, since self keeps it alive across the waits.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto self = shared_from_this();
    std::unique_lock lk(mu_);
    if (err_) co_return Fail(*err_);
    if (ended_) co_return Fail(net::ErrClosedPipe());
    size_t done = 0;
    while (done < b.size()) {
      while (sending_) co_await waiters_.Wait(lk);
      if (err_) co_return Fail(*err_);
      if (ended_) co_return Fail(net::ErrClosedPipe());
      if (!timerArmed_) armTimer();
      // Takes what still fits. With a post size of 10, 6 bytes waiting and 25 to write, the rounds
      // take 4, 10, 10 and 1; the first three each fill a batch, and the last byte waits for the
      // timer. The inner min keeps the unsigned subtraction from wrapping.
      size_t n = std::min(b.size() - done, postSize_ - std::min(postSize_, buf_.size()));
      buf_.append(reinterpret_cast<const char*>(b.data()) + done, n);
      done += n;
      if (buf_.size() >= postSize_) {
        // A full batch goes once the interval since the previous post began has passed, not
        // a whole interval after its first byte: bulk uploads run at a post per interval.
        auto due = lastPost_ + std::chrono::milliseconds(std::max(interval_.Rand(), 0));
        // The lock must not be held over the sleep, or the timer and CloseWrite could not get in.
        // If the timer sends the batch meanwhile, flush(0) finds the buffer empty, or sends what
        // has gathered since.
        lk.unlock();
        if (auto now = Clock::now(); due > now) (void)co_await SleepUnder(ctx_, due - now);
        co_await flush(0);
        lk.lock();
        if (err_) co_return Fail(*err_);
      }
    }
    co_return b.size();
  }

  // The uploads carry no end of their own: the last batch goes at once, in a task of its own,
  // and the transport (which the download may share) stays open; later writes fail.
  bool EndReachesPeer() const override { return false; }
  Result<void> CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      if (ended_ || closing_) return {};
      ended_ = true;
    }
    asio::co_spawn(
        ex_, [](std::shared_ptr<PacketUpWriter> self) -> Task<void> { co_await self->flush(0); }(shared_from_this()),
        asio::detached);
    return {};
  }

  // The last batch gets a second to go, in a task of its own (closing must not block); then the
  // upload context ends, aborting a request still under way, and the transport closes.
  Result<void> Close() override {
    // Only the first call does the work; the exchange decides this even when two calls race.
    if (closing_.exchange(true)) return {};
    auto self = shared_from_this();
    // Room for one value lets the flushing task leave its result and end even when the waiting
    // task has already given up.
    auto sent = std::make_shared<Channel<bool>>(ex_, 1);
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<PacketUpWriter> self, std::shared_ptr<Channel<bool>> sent) -> Task<void> {
          co_await self->flush(0);
          sent->TrySend(true);
        }(self, sent),
        asio::detached);
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<PacketUpWriter> self, std::shared_ptr<Channel<bool>> sent) -> Task<void> {
          // The wait covers the whole of flush(0), including a request already under way that it
          // must wait out first. Cancelling before the flush is done or the time is up would abort
          // the last batch.
          auto r = co_await WithTimer(sent->Receive(), kLastBatchWait);
          if (!r) log::Debugln("[xhttp] packet-up: the last batch was not sent within 1s of close, dropped");
          self->cancel_();
          self->transport_->Close();
        }(self, sent),
        asio::detached);
    return {};
  }

 private:
  // Called with mu_ held, for the first byte of a batch. Each timer gets its own generation, at
  // least 1, so it can't be mistaken for the 0 of a direct flush.
  void armTimer() {
    timerArmed_ = true;
    uint64_t gen = ++timerGen_;
    // A weak pointer, so that a sleeping timer does not keep an abandoned writer alive.
    std::weak_ptr<PacketUpWriter> w = weak_from_this();
    auto ms = std::chrono::milliseconds(std::max(interval_.Rand(), 0));
    asio::co_spawn(
        ex_,
        [](std::weak_ptr<PacketUpWriter> w, Context ctx, Clock::duration d, uint64_t gen) -> Task<void> {
          if (!co_await SleepUnder(ctx, d)) co_return;
          if (auto self = w.lock()) co_await self->flush(gen);
        }(w, ctx_, ms, gen),
        asio::detached);
  }

  // gen: the timer that runs it (0: Close). A timer that was stopped meanwhile does nothing.
  Task<bool> flush(uint64_t gen) {
    auto self = shared_from_this();
    std::unique_lock lk(mu_);
    while (sending_) co_await waiters_.Wait(lk);
    // Example: the timer has generation 1, a full batch goes first and raises it to 2, and the
    // next byte arms generation 3. When the old timer wakes, 1 is not 3, so it leaves the new
    // batch alone. The check has to follow the wait above, since the generation can change during
    // it.
    if (gen != 0 && (gen != timerGen_ || !timerArmed_)) co_return true;
    timerArmed_ = false;
    ++timerGen_;
    // After an error nothing more is sent, and an empty buffer uses up no sequence number.
    if (err_ || buf_.empty()) co_return true;
    std::string payload;
    payload.swap(buf_);
    // Set before the lock is released: this flag, not the mutex, keeps other flushes and writers
    // out during the request. It also makes the unlocked use of seq_ in write sound, as just one
    // write runs at a time.
    sending_ = true;
    lastPost_ = Clock::now();
    lk.unlock();
    auto r = co_await write(std::move(payload));
    lk.lock();
    sending_ = false;
    // The error stays for good, since a missing numbered post can't be made up for by later ones.
    // All waiters are woken because writers and flushes share the same queue.
    if (!r) err_ = r.error();
    waiters_.NotifyAll();
    co_return true;
  }

  // One upload request; its sequence number is used up even when the request fails to build.
  Task<Result<void>> write(std::string payload) {
    std::string seq = std::to_string(seq_++);
    ClientRequest req;
    req.Head.Method = cfg_->GetNormalizedUplinkHTTPMethod();
    auto u = RequestURL(*cfg_);
    if (!u) co_return Fail(u.error());
    req.Head.URL = std::move(*u);
    req.Head.Host = cfg_->Host;
    if (auto f = FillPacketRequest(*cfg_, req, sessionId_, seq, std::move(payload)); !f) co_return Fail(f.error());
    auto resp = co_await transport_->RoundTrip(ctx_, std::move(req));
    if (!resp) co_return Fail(resp.error());
    int code = (*resp)->StatusCode;
    // Status and code are copied before the body is drained; the code is judged after that, so a
    // refused post has its body read and closed too.
    std::string status = (*resp)->Status;
    co_await drain((*resp)->Body);
    // Exactly 200 is accepted; even a 204 ends the upload side with an error.
    if (code != 200) co_return Fail(Errorf("xhttp packet-up bad status: %s", status));
    co_return Result<void>{};
  }

  asio::any_io_executor ex_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  size_t postSize_;
  Range interval_;
  std::string sessionId_;
  HTTPTransportPtr transport_;
  std::mutex mu_;
  net::Waiters waiters_;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
  bool sending_ = false;
  // Starts at the clock's epoch, so the first full batch normally finds its due time already past.
  Clock::time_point lastPost_{};  // when the latest post began
  std::optional<Error> err_;
  bool ended_ = false;  // CloseWrite: no more writes
  std::atomic<bool> closing_{false};
};

}  // namespace

// ---- WaitReadCloser -------------------------------------------------------------------------------

void WaitReadCloser::setup(ReadCloserPtr body, std::optional<Error> err) {
  ReadCloserPtr toClose;
  {
    std::lock_guard lk(mu_);
    // The first call settles the outcome and wakes the readers. If that outcome was an error, as
    // after Close, a body arriving later has no owner and is closed below, outside the lock.
    if (!ready_) {
      ready_ = true;
      body_ = std::move(body);
      err_ = std::move(err);
      waiters_.NotifyAll();
      return;
    }
    if (body && err_) toClose = std::move(body);
  }
  if (toClose) (void)toClose->Close();
}

Task<Result<size_t>> WaitReadCloser::Read(std::span<std::byte> b) {
  ReadCloserPtr body;
  {
    std::unique_lock lk(mu_);
    while (!ready_) co_await waiters_.Wait(lk);
    if (!body_) co_return Fail(err_ ? *err_ : errUseOfClosed());
    // The body is read through a copy of the pointer with the lock released, so that Close can
    // reach the body while a read is waiting.
    body = body_;
  }
  co_return co_await body->Read(b);
}

Task<Result<void>> WaitReadCloser::WaitReadable() {
  ReadCloserPtr body;
  {
    std::lock_guard lk(mu_);
    if (!ready_ || !body_) co_return Result<void>{};
    body = body_;
  }
  co_return co_await body->WaitReadable();
}

Result<void> WaitReadCloser::Close() {
  // Before a response is there, this makes waiting reads fail and has a late body closed on
  // arrival. Once a body is set it changes nothing, and the body itself is closed below.
  setup(nullptr, errUseOfClosed());
  ReadCloserPtr body;
  {
    std::lock_guard lk(mu_);
    body = body_;
  }
  if (body) return body->Close();
  return {};
}

// ---- Requests -------------------------------------------------------------------------------------

Result<boost::urls::url> RequestURL(const Config& c) {
  std::string text = "https://" + c.Host + c.NormalizedPath();
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail(Errorf("xhttp: invalid request URL %s: %s", text, u.error().message()));
  // The parse result only points into text; building a url copies it before text goes away.
  return boost::urls::url(*u);
}

// Returns 16 random bytes as 32 lower-case hex digits, high half first: the byte 0x3c becomes
// "3c". One id is made per stream-up or packet-up dial and goes into both the download request and
// the uploads.
std::string newSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) {
    // The CSPRNG never fails on Linux once seeded; fall back to the fast one all the same.
    for (auto& x : b) x = static_cast<unsigned char>(Range{0, 255}.Rand());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out += hex[x >> 4];
    out += hex[x & 15];
  }
  return out;
}

namespace {

// Draws a new padding length for each request. It must run after the URL and the headers are set:
// GetRequestHeader's result replaces the whole header map and would drop padding already placed
// there. The URL text is copied first, as the request head is about to be changed.
Result<void> applyPadding(const Config& c, ClientRequest& req) {
  auto r = c.GetNormalizedXPaddingBytes();
  if (!r) return Fail(r.error());
  std::string url(req.Head.URL.buffer());
  ApplyXPaddingToRequest(req.Head, r->Rand(), RequestPaddingPlace(c, url));
  return {};
}

}  // namespace

// Expects the URL to be set already and replaces any headers. Stream requests have no sequence
// number, hence the empty last argument. The content type is set last, over a configured one, and
// not for the download GET, which has no body.
Result<void> FillStreamRequest(const Config& c, ClientRequest& req, std::string_view sessionId, bool hasBody) {
  req.Head.Header = GetRequestHeader(c.Headers);
  if (auto r = applyPadding(c, req); !r) return r;
  ApplyDozeToRequest(c, req.Head, sessionId, "");
  if (hasBody && !c.NoGRPCHeader) HeaderSet(req.Head.Header, "Content-Type", "application/grpc");
  return {};
}

// Expects the URL to be set already and takes over the payload. Depending on the placement the
// payload becomes the body, or it is cut into chunks for cookies or headers and the body stays
// empty with length 0.
Result<void> FillPacketRequest(const Config& c, ClientRequest& req, std::string_view sessionId, std::string_view seq,
                               std::string payload) {
  std::string placement = c.GetNormalizedUplinkDataPlacement();
  if (placement == kPlacementBody || placement == kPlacementAuto) {
    req.Head.Header = GetRequestHeader(c.Headers);
    req.Head.ContentLength = int64_t(payload.size());
    req.Body = std::move(payload);
  } else {
    req.Head.ContentLength = 0;
    req.Body = std::string();
    if (placement == kPlacementCookie || placement == kPlacementHeader) {
      auto chunk = c.GetNormalizedUplinkChunkSize();
      if (!chunk) return Fail(chunk.error());
      req.Head.Header = GetRequestHeader(c.Headers);
      auto chunks = UplinkChunks(payload, *chunk);
      // The index is part of each name, so the chunks keep distinct names and their order can be
      // told from them.
      for (size_t i = 0; i < chunks.size(); ++i) {
        if (placement == kPlacementCookie) {
          AddCookie(req.Head, UplinkCookieName(c.UplinkDataKey, i), chunks[i]);
        } else {
          HeaderSet(req.Head.Header, UplinkHeaderName(c.UplinkDataKey, i), std::move(chunks[i]));
        }
      }
    }
  }
  if (auto r = applyPadding(c, req); !r) return r;
  ApplyDozeToRequest(c, req.Head, sessionId, seq);
  return {};
}

// ---- Client ---------------------------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> cfg, TransportMaker maker,
                                            TransportMaker downloadMaker, bool reality) {
  std::string mode = cfg->Mode.empty() ? std::string(kModeAuto) : cfg->Mode;
  // Auto becomes packet-up without reality; with it, stream-up when there is a separate download
  // config and stream-one otherwise. From here on mode holds a concrete name, so Dial does not
  // meet auto.
  if (mode == kModeAuto) {
    if (!reality) {
      mode = kModePacketUp;
    } else {
      mode = cfg->DownloadConfig ? kModeStreamUp : kModeStreamOne;
    }
  }
  if (mode != kModePacketUp && mode != kModeStreamUp && mode != kModeStreamOne) {
    return Fail(modeNotImplemented(mode));
  }
  // Placements that would send packets without payload, or padding no server finds, are refused
  // here rather than at every request.
  if (auto r = cfg->CheckPlacements(); !r) return Fail(r.error());
  if (cfg->DownloadConfig) {
    if (auto r = cfg->DownloadConfig->CheckPlacements(); !r) return Fail(r.error());
  }
  auto post = cfg->GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());

  std::shared_ptr<Client> c(new Client());
  std::tie(c->ctx_, c->cancel_) = WithCancel(Context::Background());
  c->mode_ = std::move(mode);
  c->postSize_ = *post;
  c->postInterval_ = *interval;
  c->maker_ = std::move(maker);
  c->downloadMaker_ = std::move(downloadMaker);
  // The makers are replaced by ones that ask a reuse manager for a transport. The download manager
  // is considered only when the upload config has a reuse part too. A failure after the upload
  // manager exists destroys c, whose destructor closes that manager.
  if (cfg->ReuseConfig) {
    auto m = ReuseManager::New(cfg->ReuseConfig.get(), c->maker_);
    if (!m) return Fail(m.error());
    c->uploadMgr_ = *m;
    c->maker_ = [m = *m] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!c->downloadMaker_) return Fail(Error::New("xhttp: download manager requires download transport maker"));
      auto dm = ReuseManager::New(cfg->DownloadConfig->ReuseConfig.get(), c->downloadMaker_);
      if (!dm) return Fail(dm.error());
      if (*dm) {
        c->downloadMgr_ = *dm;
        c->downloadMaker_ = [dm = *dm] { return dm->GetTransport(); };
      }
    }
  }
  // Moved last, because the steps above still read cfg.
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { (void)Close(); }

// Cancels first, so that requests under way are told to stop before their transports go. Both
// managers are closed even if the first fails, and two errors are joined into one.
Result<void> Client::Close() {
  if (cancel_) cancel_();
  std::vector<Error> errs;
  if (uploadMgr_) {
    if (auto r = uploadMgr_->Close(); !r) errs.push_back(r.error());
  }
  if (downloadMgr_) {
    if (auto r = downloadMgr_->Close(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

// Without a download maker both directions share one transport, and the download sees it through a
// wrapper.
std::pair<HTTPTransportPtr, HTTPTransportPtr> Client::getTransport() {
  HTTPTransportPtr up = maker_();
  if (downloadMaker_) return {up, downloadMaker_()};
  return {up, std::make_shared<onlyRoundTripper>(up)};
}

Task<Result<net::ConnPtr>> Client::Dial(const Context& ctx) {
  if (mode_ == kModePacketUp) co_return co_await DialPacketUp(ctx);
  if (mode_ == kModeStreamUp) co_return co_await DialStreamUp(ctx);
  if (mode_ == kModeStreamOne) co_return co_await DialStreamOne(ctx);
  co_return Fail(modeNotImplemented(mode_));
}

// What one dial makes, closed together when it fails.
struct Client::Attempt {
  Context reqCtx = Context::Background();
  CancelFunc reqCancel;
  std::function<bool()> unlink;  // the caller's context stops cancelling the requests
  // Tells the dial how the download request fared: true from the connection hook, false from a
  // failed request. With room for one value the first outcome counts, and neither sender has to
  // wait.
  std::shared_ptr<Channel<bool>> obtained;
  std::shared_ptr<WaitReadCloser> reader = std::make_shared<WaitReadCloser>();
  std::shared_ptr<Conn> conn;

  Attempt(asio::any_io_executor ex, const Context& clientCtx, const Context& dialCtx) {
    std::tie(reqCtx, reqCancel) = WithCancel(clientCtx);
    // While the dial runs, the end of the caller's context cancels the requests. The destructor
    // undoes this, so after a successful dial the caller may end that context without breaking the
    // connection.
    unlink = AfterFunc(dialCtx, reqCancel);
    obtained = std::make_shared<Channel<bool>>(ex, 1);
  }
  ~Attempt() {
    if (unlink) unlink();
  }

  // The hook of the request that opens the download half.
  std::function<void(const NetAddr&, const NetAddr&)> onConn() {
    // Takes conn as it is now, so conn must be set before onConn is called. The weak pointer keeps
    // the request from holding the connection alive.
    std::weak_ptr<Conn> w = conn;
    auto ch = obtained;
    return [w, ch](const NetAddr& local, const NetAddr& remote) {
      if (auto c = w.lock()) c->SetAddrs(local, remote);
      ch->TrySend(true);
    };
  }

  // Sends the download request in its own task; an accepted response feeds the reader.
  void sendDownload(asio::any_io_executor ex, HTTPTransportPtr t, ClientRequest req, std::function<bool(int)> accepted,
                    std::string what) {
    asio::co_spawn(
        ex,
        [](HTTPTransportPtr t, ClientRequest req, Context ctx, std::shared_ptr<WaitReadCloser> reader,
           std::shared_ptr<Channel<bool>> ch, std::function<bool(int)> accepted, std::string what) -> Task<void> {
          auto resp = co_await t->RoundTrip(ctx, std::move(req));
          if (!resp) {
            reader->setup(nullptr, resp.error());
            ch->TrySend(false);
            co_return;
          }
          if (accepted((*resp)->StatusCode)) {
            reader->setup((*resp)->Body, std::nullopt);
          } else {
            (void)(*resp)->Body->Close();
            reader->setup(nullptr, Errorf("xhttp %s bad status: %s", what, (*resp)->Status));
          }
        }(std::move(t), std::move(req), reqCtx, reader, obtained, std::move(accepted), std::move(what)),
        asio::detached);
  }

  // Waits for the download request's connection: the conn, or the request's failure (everything
  // of the attempt closed by cleanup).
  Task<Result<net::ConnPtr>> wait(const std::function<void()>& cleanup) {
    auto ok = co_await obtained->Receive();
    if (ok && *ok) co_return net::ConnPtr(conn);
    cleanup();
    reqCancel();
    // On failure the reader serves to fetch the cause: an empty read returns the error that setup
    // stored. The cancel comes first, so that a request still under way ends and this read does
    // not wait on it.
    auto n = co_await reader->Read({});
    (void)n;
    co_return Fail(n ? errUseOfClosed() : n.error());
  }
};

Task<Result<net::ConnPtr>> Client::DialStreamOne(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  (void)down;
  Attempt a(ex, ctx_, ctx);
  auto [userEnd, bodyEnd] = net::Pipe(ex);
  auto writer = std::make_shared<pipeWriter>(userEnd);
  auto cancel = a.reqCancel;
  HTTPTransportPtr t = up;
  std::shared_ptr<net::PipeConn> body = bodyEnd;
  a.conn = std::make_shared<Conn>(ex, writer, a.reader, [body, t, cancel] {
    (void)body->Close();
    t->Close();
    cancel();
  });
  auto cleanup = [&] {
    (void)userEnd->Close();
    (void)bodyEnd->Close();
    up->Close();
  };

  ClientRequest req;
  req.Head.Method = cfg_->GetNormalizedUplinkHTTPMethod();
  auto u = RequestURL(*cfg_);
  if (!u) {
    cleanup();
    a.reqCancel();
    co_return Fail(u.error());
  }
  req.Head.URL = std::move(*u);
  req.Head.Host = cfg_->Host;
  req.BodyStream = std::make_shared<ConnHalf>(bodyEnd);
  if (auto f = FillStreamRequest(*cfg_, req, "", true); !f) {
    cleanup();
    a.reqCancel();
    co_return Fail(f.error());
  }
  req.OnConn = a.onConn();
  a.sendDownload(
      ex, up, std::move(req), [](int code) { return code >= 200 && code <= 299; }, "stream-one");
  std::function<void()> cleanupFn = cleanup;
  co_return co_await a.wait(cleanupFn);
}

Task<Result<net::ConnPtr>> Client::DialStreamUp(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  Attempt a(ex, ctx_, ctx);
  std::string session = newSessionID();
  const Config& dcfg = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  auto [userEnd, bodyEnd] = net::Pipe(ex);
  auto writer = std::make_shared<pipeWriter>(userEnd);
  auto cancel = a.reqCancel;
  std::shared_ptr<net::PipeConn> body = bodyEnd;
  a.conn = std::make_shared<Conn>(ex, writer, a.reader, [body, up, down, cancel] {
    (void)body->Close();
    up->Close();
    down->Close();
    cancel();
  });
  auto cleanup = [&] {
    (void)userEnd->Close();
    (void)bodyEnd->Close();
    up->Close();
    down->Close();
  };
  auto fail = [&](const Error& e) -> Result<net::ConnPtr> {
    cleanup();
    a.reqCancel();
    return Fail(e);
  };

  ClientRequest get;
  get.Head.Method = "GET";
  auto du = RequestURL(dcfg);
  if (!du) co_return fail(du.error());
  get.Head.URL = std::move(*du);
  get.Head.Host = dcfg.Host;
  if (auto f = FillStreamRequest(dcfg, get, session, false); !f) co_return fail(f.error());

  ClientRequest post;
  post.Head.Method = cfg_->GetNormalizedUplinkHTTPMethod();
  auto uu = RequestURL(*cfg_);
  if (!uu) co_return fail(uu.error());
  post.Head.URL = std::move(*uu);
  post.Head.Host = cfg_->Host;
  post.BodyStream = std::make_shared<ConnHalf>(bodyEnd);
  if (auto f = FillStreamRequest(*cfg_, post, session, true); !f) co_return fail(f.error());

  get.OnConn = a.onConn();
  a.sendDownload(
      ex, down, std::move(get), [](int code) { return code == 200; }, "stream-up download");
  std::function<void()> cleanupFn = cleanup;
  auto r = co_await a.wait(cleanupFn);
  if (!r) co_return r;

  // The upload goes only once the download has its connection.
  asio::co_spawn(
      ex,
      [](HTTPTransportPtr up, ClientRequest post, Context ctx, std::shared_ptr<pipeWriter> w) -> Task<void> {
        auto resp = co_await up->RoundTrip(ctx, std::move(post));
        if (!resp) {
          w->CloseWithError(resp.error());
          co_return;
        }
        int code = (*resp)->StatusCode;
        std::string status = (*resp)->Status;
        co_await drain((*resp)->Body);
        if (code < 200 || code > 299) w->CloseWithError(Errorf("xhttp stream-up upload bad status: %s", status));
      }(up, std::move(post), a.reqCtx, writer),
      asio::detached);
  co_return r;
}

Task<Result<net::ConnPtr>> Client::DialPacketUp(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  Attempt a(ex, ctx_, ctx);
  std::string session = newSessionID();
  const Config& dcfg = cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_;
  auto writer = std::make_shared<PacketUpWriter>(ex, ctx_, cfg_, postSize_.Rand(), postInterval_, session, up);
  auto cancel = a.reqCancel;
  HTTPTransportPtr d = down;
  a.conn = std::make_shared<Conn>(ex, writer, a.reader, [d, cancel] {
    d->Close();
    cancel();
  });
  auto cleanup = [&] {
    (void)writer->Close();
    down->Close();
  };

  ClientRequest get;
  get.Head.Method = "GET";
  auto du = RequestURL(dcfg);
  if (!du) {
    cleanup();
    a.reqCancel();
    co_return Fail(du.error());
  }
  get.Head.URL = std::move(*du);
  get.Head.Host = dcfg.Host;
  if (auto f = FillStreamRequest(dcfg, get, session, false); !f) {
    cleanup();
    a.reqCancel();
    co_return Fail(f.error());
  }
  get.OnConn = a.onConn();
  a.sendDownload(
      ex, down, std::move(get), [](int code) { return code == 200; }, "packet-up download");
  std::function<void()> cleanupFn = cleanup;
  co_return co_await a.wait(cleanupFn);
}

}  // namespace vantorel::xhttp
